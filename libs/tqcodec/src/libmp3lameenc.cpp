// MP3 encoder on LAME. LAME hands out bytes, not frames: they are cut into MP3 frames by
// their headers, one packet each.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <lame/lame.h>

#include "codec_wrapper.h"
#include "tqcodec/mpegaudio_header.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/opt.h"
#include "tqutil/samplefmt.h"

namespace {

// Encodes float audio to MP3 through LAME and turns its byte stream into packets. Each encode call
// appends LAME's bytes to a buffer, cut_frames moves the whole frames at its front to the packet
// queue, and one packet leaves per call, with the pending callback handing out the others. The
// buffer, the queue and the sample counts live here between calls; the counts give the padding of
// the last frame at the flush.
struct LameContext {
    const TQClass *tq_class;
    int reservoir;
    lame_global_flags *gfp;
    std::vector<uint8_t> *bytes;  // encoded bytes not yet cut into frames
    int64_t next_pts;
    int64_t samples_in;   // input samples per channel
    int64_t samples_out;  // samples the frames made so far decode to
    TQContainerFifo *queue;
};

int lame_init_encoder(TQCodecContext *cctx)
{
    LameContext *s = (LameContext *)cctx->priv_data;
    const int ch = cctx->ch_layout.nb_channels;
    if (ch < 1 || ch > 2) {
        tq_log(cctx, LOG_LEVEL_ERROR, "MP3 carries one or two channels, not %d\n", ch);
        return TQERROR(EINVAL);
    }
    s->bytes = new (std::nothrow) std::vector<uint8_t>;
    if (!s->bytes || !(s->gfp = lame_init()))
        return TQERROR(ENOMEM);
    // Equal rates keep LAME from resampling, so samples_in and the sample counts of the frame
    // headers are in one unit and cut_frames can subtract them.
    lame_set_in_samplerate(s->gfp, cctx->sample_rate);
    lame_set_out_samplerate(s->gfp, cctx->sample_rate);
    lame_set_num_channels(s->gfp, ch);
    lame_set_mode(s->gfp, ch == 1 ? MONO : JOINT_STEREO);
    lame_set_quality(s->gfp, cctx->compression_level >= 0 ? cctx->compression_level : 5);
    if (cctx->flags & TQ_CODEC_FLAG_QSCALE) {
        lame_set_VBR(s->gfp, vbr_default);
        lame_set_VBR_quality(s->gfp, (float)cctx->global_quality / 118.0f);  // -q:a 0 (best) ... 9
    } else {
        // The library takes the nearest rate it has to any kbit/s it is given.
        lame_set_brate(s->gfp, cctx->bit_rate > 0 ? (int)std::min<int64_t>(cctx->bit_rate / 1000, INT_MAX) : 128);
    }
    lame_set_bWriteVbrTag(s->gfp, 0);  // the tag frame would need rewriting at the end
    lame_set_disable_reservoir(s->gfp, !s->reservoir);
    if (lame_init_params(s->gfp) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "LAME refused the parameters\n");
        return TQERROR(EINVAL);
    }
    // Both values are settled only once lame_init_params has run. With an encoder delay of 576
    // samples the padding at the start is 576 + 529 = 1105.
    cctx->frame_size = lame_get_framesize(s->gfp);
    cctx->initial_padding = lame_get_encoder_delay(s->gfp) + 529;  // encoder and decoder delay
    if (!(cctx->flags & TQ_CODEC_FLAG_QSCALE)) {
        // Compared in whole kbit/s, which is all LAME was given: 128500 passes as 128 without a
        // warning, and bit_rate still becomes 128000.
        const int64_t used = (int64_t)lame_get_brate(s->gfp) * 1000;
        if (cctx->bit_rate > 0 && cctx->bit_rate / 1000 != used / 1000)
            tq_log(cctx, LOG_LEVEL_WARNING, "Option -b %" PRId64 " is not a bit rate this encoder has; using %" PRId64 "\n",
                   cctx->bit_rate, used);
        cctx->bit_rate = used;
    }
    s->next_pts = NO_TIMESTAMP;
    return 0;
}

int lame_close_encoder(TQCodecContext *cctx)
{
    LameContext *s = (LameContext *)cctx->priv_data;
    if (s->gfp)
        lame_close(s->gfp);
    s->gfp = nullptr;
    delete s->bytes;
    s->bytes = nullptr;
    wrapper_queue_free(&s->queue);
    return 0;
}

// Cuts every whole frame off the front of the byte buffer into the packet queue. After the
// flush the last frame is the end: the samples it decodes to past the input (beyond the
// delay at the start) are its padding.
int cut_frames(TQCodecContext *cctx, LameContext *s, bool flushed)
{
    std::vector<uint8_t> &b = *s->bytes;
    size_t pos = 0;
    MpaFrameInfo info;
    const TQRational sr = {1, cctx->sample_rate};
    // The order of the tests matters: four bytes must be there before the header is read, and info
    // holds a frame size only after that. A frame whose end has not come yet stops the loop.
    while (b.size() - pos >= 4 && mpa_read_header(&b[pos], &info) && b.size() - pos >= (size_t)info.frame_size) {
        s->samples_out += info.samples;
        bool last = flushed && b.size() - pos == (size_t)info.frame_size;
        // With 2000 samples in, a delay of 1105 and three frames of 1152, the padding is 3456 -
        // 2000 - 1105 = 351 and the last packet lasts 801 samples. samples_out must already count
        // this frame. The clamp below keeps the duration from going negative.
        int64_t padding = last ? s->samples_out - s->samples_in - cctx->initial_padding : 0;
        padding = std::min<int64_t>(std::max<int64_t>(padding, 0), info.samples);
        int ret = wrapper_queue_audio(cctx, &s->queue, &b[pos], info.frame_size, s->next_pts,
                                      tq_rescale_q(info.samples - padding, sr, cctx->time_base), (uint32_t)padding);
        if (ret < 0)
            return ret;
        if (s->next_pts != NO_TIMESTAMP)
            s->next_pts += tq_rescale_q(info.samples, sr, cctx->time_base);
        pos += (size_t)info.frame_size;
    }
    // Fewer than four bytes, or a good header with its frame incomplete, stay in the buffer for
    // the next call. Only four bytes that do not read as a header are an error.
    if (pos < b.size() && b.size() - pos >= 4 && !mpa_read_header(&b[pos], &info)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "LAME gave bytes that are not an MP3 frame\n");
        return ERRTAG_BUG;
    }
    b.erase(b.begin(), b.begin() + (ptrdiff_t)pos);
    return 0;
}

int lame_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    LameContext *s = (LameContext *)cctx->priv_data;
    unsigned char out[LAME_MAXMP3BUFFER];
    int n;
    if (frame) {
        // Only the first known timestamp is taken from the input; from there cut_frames advances
        // next_pts by the length of each frame.
        if (s->next_pts == NO_TIMESTAMP && frame->pts != NO_TIMESTAMP)
            s->next_pts = frame->pts;
        const float *left = (const float *)frame->data[0];
        const float *right = cctx->ch_layout.nb_channels > 1 ? (const float *)frame->data[1] : left;
        n = lame_encode_buffer_ieee_float(s->gfp, left, right, frame->nb_samples, out, (int)sizeof(out));
        s->samples_in += frame->nb_samples;
    } else {
        n = lame_encode_flush(s->gfp, out, (int)sizeof(out));
    }
    if (n < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "LAME failed to encode (%d)\n", n);
        return ERRTAG_EXTERNAL;
    }
    // LAME may return no bytes while it gathers input; then nothing is inserted and the call can
    // end without a packet.
    s->bytes->insert(s->bytes->end(), out, out + n);
    int ret = cut_frames(cctx, s, !frame);
    if (ret < 0)
        return ret;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

// One encode call can cut several frames but returns one packet, so this hands out the rest
// without touching LAME.
int lame_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    LameContext *s = (LameContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

#define OFF(f) (int)offsetof(LameContext, f)
#define AE (TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
const TQOption lame_options[] = {
    {"reservoir", "use the bit reservoir", OFF(reservoir), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, AE, nullptr},
    {},
};
const TQClass lame_class = {"libmp3lame", nullptr, lame_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                            nullptr, nullptr, nullptr};
// A bit rate of 0 makes lame_init_encoder choose 128 kbit/s.
const TQCodecDefault lame_defaults[] = {{"b", "0"}, {nullptr, nullptr}};
const int lame_fmts[] = {TQ_SAMPLE_FMT_FLTP, TQ_SAMPLE_FMT_NONE};
// Three rates each for MPEG-1, MPEG-2 and MPEG-2.5; the 0 ends the list.
const int lame_rates[] = {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000, 0};

} // namespace

const TQCodec tq_libmp3lame_encoder = {
    .name = "libmp3lame", .long_name = "libmp3lame MP3 (MPEG audio layer 3)", .type = TQMEDIA_TYPE_AUDIO,
    .id = TQ_CODEC_ID_MP3, .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_SMALL_LAST_FRAME,
    .priv_class = &lame_class, .wrapper_name = "libmp3lame", .supported_samplerates = lame_rates,
    .sample_fmts = lame_fmts, .is_encoder = 1, .priv_data_size = (int)sizeof(LameContext),
    .init = lame_init_encoder, .close = lame_close_encoder, .encode = lame_encode, .encode_pending = lame_pending,
    .defaults = lame_defaults,
};
