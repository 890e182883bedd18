// Sample-exact cuts of copied PCM: the window a stream copy keeps is given in microseconds,
// and a PCM packet (4096 samples from WAV) is cut to it instead of being kept or dropped
// whole, which would move the start or end by up to a packet.
#include <algorithm>
#include <cstdlib>

#include "korvex/korvex.h"
#include "korvex/korvex_input.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_opt.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqutil/checked_math.h"
#include "tqutil/common.h"
#include "tqutil/mathematics.h"

namespace {

bool is_planar_pcm(TQCodecID id)
{
    switch (id) {
    case TQ_CODEC_ID_PCM_S16LE_PLANAR:
    case TQ_CODEC_ID_PCM_S16BE_PLANAR:
    case TQ_CODEC_ID_PCM_S8_PLANAR:
    case TQ_CODEC_ID_PCM_S24LE_PLANAR:
    case TQ_CODEC_ID_PCM_S32LE_PLANAR: return true;
    default: return false;
    }
}

// Bytes of one sample of every channel, or 0 when packets of this stream cannot be cut.
int pcm_frame_bytes(const TQCodecParameters *par)
{
    int bits = tq_get_exact_bits_per_sample(par->codec_id);
    int channels = par->ch_layout.nb_channels;
    if (par->codec_type != TQMEDIA_TYPE_AUDIO || bits <= 0 || bits % 8 || channels <= 0 || par->sample_rate <= 0 ||
        is_planar_pcm(par->codec_id))
        return 0;
    return bits / 8 * channels;
}

struct CutWindow {
    int64_t start = NO_TIMESTAMP;   // microseconds in the packets' timeline
    int64_t output_end = INT64_MAX; // the output's -t/-to: the stream ends there
    int64_t input_end = INT64_MAX;  // the input's -t/-to: the demuxer ends the stream
};

// The same start as the copy rules use: the output's -ss, and an input's -ss (the input
// then starts at 0, or with -copyts where its start lands) unless -copypriorss 1 keeps what
// lies before it.
CutWindow cut_window(const OutputFile *of, const OutputStream *ost)
{
    CutWindow w;
    const int64_t out_start = of->start_time == NO_TIMESTAMP ? 0 : of->start_time;
    w.start = of->start_time;
    const InputFile *ifile = ost->ist ? ost->ist->file : nullptr;
    if (ifile && ifile->start_time != NO_TIMESTAMP && ost->copypriorss != 1) {
        int64_t in_start = transcode_settings.copyts ? ifile->start_time + ifile->ts_offset : 0;
        w.start = w.start == NO_TIMESTAMP ? in_start : std::max(w.start, in_start);
    }
    if (of->recording_time != INT64_MAX)
        w.output_end = tq_ts_sat_add(out_start, of->recording_time);
    if (ifile)
        w.input_end = demux_recording_end(ifile, transcode_settings);
    return w;
}

int64_t to_samples(int64_t us, int rate) { return tq_rescale_q(us, TQ_TIME_BASE_Q, TQRational{1, rate}); }

// A time base coarser than the samples (Matroska's milliseconds) rounds a packet's start;
// packets that follow one another without a gap start where the one before ended.
int64_t packet_first_sample(const OutputStream *ost, int64_t ts, TQRational tb, int rate)
{
    const int64_t rounded = tq_rescale_q(ts, tb, TQRational{1, rate});
    const int64_t expected = ost->pcm_next_sample;
    if (expected == NO_TIMESTAMP)
        return rounded;
    const int64_t tick = std::max<int64_t>(tq_rescale_q(1, tb, TQRational{1, rate}), 1);
    return std::llabs(expected - rounded) <= tick ? expected : rounded;
}

} // namespace

StreamCopyVerdict mux_pcm_copy_cut(OutputFile *of, OutputStream *ost, TQPacket *pkt)
{
    const TQCodecParameters *par = ost->copy_parameters;
    const int frame_bytes = par ? pcm_frame_bytes(par) : 0;
    const int64_t ts = pkt->pts != NO_TIMESTAMP ? pkt->pts : pkt->dts;
    if (!frame_bytes || ts == NO_TIMESTAMP || pkt->size <= 0 || pkt->size % frame_bytes ||
        pkt->time_base.num <= 0 || pkt->time_base.den <= 0)
        return STREAMCOPY_WRITE;
    const CutWindow w = cut_window(of, ost);
    if (w.start == NO_TIMESTAMP && w.output_end == INT64_MAX && w.input_end == INT64_MAX)
        return STREAMCOPY_WRITE;

    const int rate = par->sample_rate;
    const TQRational sample_tb = {1, rate};
    const int64_t count = pkt->size / frame_bytes;
    const int64_t first = packet_first_sample(ost, ts, pkt->time_base, rate);
    ost->pcm_next_sample = first + count;
    if (w.output_end != INT64_MAX && first >= to_samples(w.output_end, rate))
        return STREAMCOPY_END;
    int64_t keep_from = 0, keep_to = count;
    if (w.start != NO_TIMESTAMP)
        keep_from = std::clamp<int64_t>(to_samples(w.start, rate) - first, 0, count);
    for (int64_t end : {w.output_end, w.input_end})
        if (end != INT64_MAX)
            keep_to = std::clamp<int64_t>(to_samples(end, rate) - first, 0, keep_to);
    if (keep_to <= keep_from)
        return STREAMCOPY_DROP;
    if (keep_from == 0 && keep_to == count)
        return STREAMCOPY_WRITE;

    pkt->data += keep_from * frame_bytes;
    pkt->size = (int)((keep_to - keep_from) * frame_bytes);
    pkt->duration = tq_rescale_q(keep_to - keep_from, sample_tb, pkt->time_base);
    if (keep_from) {
        const int64_t start = tq_rescale_q(first + keep_from, sample_tb, pkt->time_base);
        const int64_t shift = start - ts;
        if (pkt->pts != NO_TIMESTAMP)
            pkt->pts += shift;
        if (pkt->dts != NO_TIMESTAMP)
            pkt->dts += shift;
        // The copy rules compare the packet's estimated time with the start.
        if (FramePrivateData *fd = packet_private_data_writable(pkt))
            fd->dts_estimate = tq_rescale_q(first + keep_from, sample_tb, TQ_TIME_BASE_Q);
    }
    return STREAMCOPY_WRITE;
}
