// find_stream_info: read ahead until the streams' parameters are known, then derive the
// frame rates, start times and durations the container does not state.
#include <climits>
#include <cstring>
#include <new>

#include "internal.h"
#include "tqcodec/codec.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/coded_records.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"

int demux_read_ahead(TQFormatContext *s, TQPacket *pkt);

namespace {

constexpr int kDefaultAnalyzeDuration = 5 * MICROSECONDS_PER_SECOND;
constexpr int kRatePackets = 20;  // packets of a video stream used for the frame-rate guess
constexpr int kMaxEagainInARow = 1000;

bool params_known(const TQCodecParameters *par)
{
    switch (par->codec_type) {
    case TQMEDIA_TYPE_VIDEO:
        return par->codec_id == TQ_CODEC_ID_NONE || par->codec_id == TQ_CODEC_ID_PROBE ||
               (par->width > 0 && par->height > 0 && par->format >= 0);
    case TQMEDIA_TYPE_AUDIO:
        return par->codec_id == TQ_CODEC_ID_NONE || par->codec_id == TQ_CODEC_ID_PROBE ||
               (par->sample_rate > 0 && par->ch_layout.nb_channels > 0 && par->format >= 0);
    default:
        return true;
    }
}

struct StreamProbe {
    TQCodecContext *dec = nullptr;
    bool decoded = false;
};

// Opens a decoder for a stream whose parameters are incomplete, or whose caller gave codec
// options (the entries the decoder uses are removed from them).
void open_probe_decoder(TQFormatContext *ic, TQStream *st, TQDictionary **opts, StreamProbe *p)
{
    const TQCodec *codec = nullptr;
    if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO && ic->video_codec)
        codec = ic->video_codec;
    else if (st->codecpar->codec_type == TQMEDIA_TYPE_AUDIO && ic->audio_codec)
        codec = ic->audio_codec;
    else if (st->codecpar->codec_type == TQMEDIA_TYPE_SUBTITLE && ic->subtitle_codec)
        codec = ic->subtitle_codec;
    else
        codec = tqcodec_find_decoder(st->codecpar->codec_id);
    if (!codec || (!opts && params_known(st->codecpar)))
        return;
    TQCodecContext *dec = tqcodec_alloc_context3(codec);
    if (!dec)
        return;
    // A stream this decoder cannot take fails again, and says why, when the caller opens
    // its own decoder: the probe's open speaks only at the verbose level.
    dec->log_level_offset = LOG_LEVEL_VERBOSE - LOG_LEVEL_ERROR;
    if (tqcodec_parameters_to_context(dec, st->codecpar) < 0 || tqcodec_open2(dec, codec, opts) < 0) {
        tqcodec_free_context(&dec);
        return;
    }
    dec->log_level_offset = 0;
    p->dec = dec;
}

// Completes missing parameters from the first frame a decoder gives.
void fill_from_decoder(TQStream *st, StreamProbe *p, const TQPacket *pkt)
{
    if (!p->dec || p->decoded || params_known(st->codecpar) || st->codecpar->codec_type == TQMEDIA_TYPE_SUBTITLE)
        return;
    if (tqcodec_send_packet(p->dec, pkt) < 0)
        return;
    TQFrame *frame = tq_frame_alloc();
    if (!frame)
        return;
    if (tqcodec_receive_frame(p->dec, frame) == 0) {
        TQCodecParameters *par = st->codecpar;
        p->decoded = true;
        if (par->codec_type == TQMEDIA_TYPE_VIDEO) {
            if (par->width <= 0 || par->height <= 0) {
                par->width = frame->width;
                par->height = frame->height;
            }
            if (par->format < 0)
                par->format = frame->format;
        } else if (par->codec_type == TQMEDIA_TYPE_AUDIO) {
            if (par->sample_rate <= 0)
                par->sample_rate = frame->sample_rate;
            if (par->format < 0)
                par->format = frame->format;
            if (par->ch_layout.nb_channels <= 0)
                tq_channel_layout_copy(&par->ch_layout, &frame->ch_layout);
        }
    }
    tq_frame_free(&frame);
}

void note_timing(TQStream *st, const TQPacket *pkt)
{
    TQStreamInternal *si = st->internal;
    int64_t ts = pkt->dts != NO_TIMESTAMP ? pkt->dts : pkt->pts;
    si->info_nb_packets++;
    if (ts == NO_TIMESTAMP)
        return;
    if (si->info_first_dts == NO_TIMESTAMP)
        si->info_first_dts = ts;
    int64_t d;
    if (si->info_last_dts != NO_TIMESTAMP && ts > si->info_last_dts &&
        !__builtin_sub_overflow(ts, si->info_last_dts, &d)) {
        if (!si->info_min_duration || d < si->info_min_duration)
            si->info_min_duration = d;
    }
    if (si->info_last_dts == NO_TIMESTAMP || ts > si->info_last_dts)
        si->info_last_dts = ts;
    // Samples a packet asks the decoder to drop at its start (Opus pre-skip) are never shown,
    // so the stream starts after them.
    int64_t start = pkt->pts != NO_TIMESTAMP ? pkt->pts : ts;
    size_t sd_size = 0;
    const uint8_t *sd = tq_packet_get_side_data(pkt, TQ_PKT_DATA_SKIP_SAMPLES, &sd_size);
    TQSkipSamples skip;
    if (sd && st->codecpar->sample_rate > 0 && tq_skip_samples_read(&skip, sd, sd_size) == 0 && skip.skip_samples)
        start += tq_rescale_q(skip.skip_samples, TQRational{1, st->codecpar->sample_rate}, st->time_base);
    if (st->start_time == NO_TIMESTAMP || start < st->start_time)
        st->start_time = start;
}

bool stream_wants_more(const TQStream *st, const StreamProbe &p)
{
    if (!params_known(st->codecpar) && p.dec && !p.decoded)
        return true;
    // An H.264 SPS that allows field pictures leaves the field order to the pictures'
    // timing SEI and slices: the first packet tells.
    if (st->codecpar->codec_id == TQ_CODEC_ID_H264 && st->codecpar->field_order == TQ_FIELD_UNKNOWN &&
        !st->internal->codec_config_read)
        return true;
    if (st->codecpar->codec_type == TQMEDIA_TYPE_VIDEO && !st->avg_frame_rate.num &&
        !(st->disposition & TQ_DISPOSITION_ATTACHED_PIC))
        return st->internal->info_nb_packets < kRatePackets;
    return false;
}

void guess_frame_rates(TQStream *st)
{
    TQStreamInternal *si = st->internal;
    if (st->codecpar->codec_type != TQMEDIA_TYPE_VIDEO || !st->time_base.num)
        return;
    if (!st->r_frame_rate.num) {
        if (st->codecpar->framerate.num > 0)
            st->r_frame_rate = st->codecpar->framerate;
        else if (si->info_min_duration > 0 && si->info_min_duration < INT64_MAX / INT_MAX)
            tq_reduce(&st->r_frame_rate.num, &st->r_frame_rate.den, st->time_base.den,
                      (int64_t)st->time_base.num * si->info_min_duration, INT_MAX);
    }
    int64_t span, span_tb;
    bool span_ok = si->info_nb_packets > 1 && si->info_last_dts > si->info_first_dts &&
                   !__builtin_sub_overflow(si->info_last_dts, si->info_first_dts, &span) &&
                   !__builtin_mul_overflow(span, (int64_t)st->time_base.num, &span_tb);
    if (!st->avg_frame_rate.num) {
        if (span_ok)
            tq_reduce(&st->avg_frame_rate.num, &st->avg_frame_rate.den,
                      (int64_t)(si->info_nb_packets - 1) * st->time_base.den, span_tb, 60000);
        else if (st->codecpar->framerate.num > 0)
            st->avg_frame_rate = st->codecpar->framerate;
    }
}

bool is_text_subtitle(const TQStream *st)
{
    const TQCodecDescriptor *d = tqcodec_descriptor_get(st->codecpar->codec_id);
    return st->codecpar->codec_type == TQMEDIA_TYPE_SUBTITLE && d && (d->props & TQ_CODEC_PROP_TEXT_SUB);
}

void fill_context_timing(TQFormatContext *ic)
{
    int64_t start = INT64_MAX, end = INT64_MIN;
    int64_t bit_rate = 0;
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        TQStream *st = ic->streams[i];
        if (!st->time_base.num)
            continue;
        if (st->start_time != NO_TIMESTAMP) {
            int64_t s0 = tq_rescale_q(st->start_time, st->time_base, TQ_TIME_BASE_Q);
            // A text cue's time is its place on the programme's clock, not where the
            // programme starts: the first cue at 1 s must not move every cue 1 s earlier.
            if (s0 < start && !is_text_subtitle(st))
                start = s0;
            int64_t stop;
            if (st->duration != NO_TIMESTAMP && !__builtin_add_overflow(st->start_time, st->duration, &stop)) {
                int64_t e = tq_rescale_q(stop, st->time_base, TQ_TIME_BASE_Q);
                if (e > end && e != NO_TIMESTAMP)
                    end = e;
            }
        } else if (st->duration != NO_TIMESTAMP) {
            int64_t e = tq_rescale_q(st->duration, st->time_base, TQ_TIME_BASE_Q);
            if (e > end)
                end = e;
        }
        bit_rate += st->codecpar->bit_rate;
    }
    if (ic->start_time == NO_TIMESTAMP && start != INT64_MAX)
        ic->start_time = start;
    int64_t duration;
    if (ic->duration == NO_TIMESTAMP && end != INT64_MIN &&
        !__builtin_sub_overflow(end, ic->start_time != NO_TIMESTAMP && start != INT64_MAX ? ic->start_time : 0,
                                &duration))
        ic->duration = duration;
    // The file's rate is all its bytes over its duration, headers and index included; a
    // demuxer's own figure or the streams' sum stands only where the size or duration is unknown.
    int64_t size = ic->pb && ic->duration > 0 ? tqio_size(ic->pb) : -1;
    if (size > 0)
        ic->bit_rate = tq_rescale(size, 8 * (int64_t)MICROSECONDS_PER_SECOND, ic->duration);
    else if (!ic->bit_rate && bit_rate > 0)
        ic->bit_rate = bit_rate;
}

} // namespace

int tqformat_find_stream_info(TQFormatContext *ic, TQDictionary **options)
{
    if (!ic || !ic->iformat)
        return TQERROR(EINVAL);
    unsigned nb = ic->nb_streams;
    StreamProbe *probes = new (std::nothrow) StreamProbe[nb ? nb : 1];
    if (!probes)
        return TQERROR(ENOMEM);
    for (unsigned i = 0; i < nb; i++) {
        TQStream *st = ic->streams[i];
        open_probe_decoder(ic, st, options ? &options[i] : nullptr, &probes[i]);
        // An attached picture's one packet waits in the buffer since the header was read,
        // where the reading below never meets it.
        if ((st->disposition & TQ_DISPOSITION_ATTACHED_PIC) && st->attached_pic.size > 0) {
            st->internal->info_nb_packets++;
            fill_from_decoder(st, &probes[i], &st->attached_pic);
        }
    }

    int64_t max_duration = ic->max_analyze_duration > 0 ? ic->max_analyze_duration : kDefaultAnalyzeDuration;
    int64_t read_size = 0;
    int ret = 0;
    TQPacket pkt;
    std::memset(&pkt, 0, sizeof(pkt));
    tq_packet_unref(&pkt);
    int again = 0;
    for (;;) {
        bool more = false;
        for (unsigned i = 0; i < nb && i < ic->nb_streams; i++)
            more |= stream_wants_more(ic->streams[i], probes[i]);
        if (!more || read_size >= ic->probesize)
            break;
        ret = demux_read_ahead(ic, &pkt);
        if (ret == TQERROR(EAGAIN)) {
            // A live source with nothing to give: what is known now must do.
            if (++again > kMaxEagainInARow) {
                ret = 0;
                break;
            }
            continue;
        }
        again = 0;
        if (ret < 0) {
            if (ret == ERRTAG_EOF)
                ret = 0;
            break;
        }
        read_size += pkt.size;
        TQStream *st = ic->streams[pkt.stream_index];
        note_timing(st, &pkt);
        if ((unsigned)pkt.stream_index < nb)
            fill_from_decoder(st, &probes[pkt.stream_index], &pkt);
        int64_t span;
        bool too_long = st->internal->info_first_dts != NO_TIMESTAMP && st->time_base.num &&
                        (__builtin_sub_overflow(st->internal->info_last_dts, st->internal->info_first_dts, &span) ||
                         tq_rescale_q(span, st->time_base, TQ_TIME_BASE_Q) > max_duration);
        if ((ret = packet_list_put(&ic->internal->packet_buffer, &pkt)) < 0) {
            tq_packet_unref(&pkt);
            break;
        }
        if (too_long)
            break;
    }
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        guess_frame_rates(ic->streams[i]);
        if (i < nb)
            tqcodec_free_context(&probes[i].dec);
    }
    delete[] probes;
    fill_context_timing(ic);
    return ret;
}
