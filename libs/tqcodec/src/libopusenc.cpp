// Opus encoder on libopus: 20 ms frames by default, the "OpusHead" header as extradata.
#include <cstring>

#include <opus_multistream.h>

#include "codec_wrapper.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/samplefmt.h"

namespace {

struct OpusEncContext {
    const TQClass *tq_class;
    int application;
    float frame_duration;  // milliseconds
    int vbr;
    OpusMSEncoder *enc;
    int streams, coupled;
    unsigned char mapping[8];
    int64_t samples_in;     // input samples seen
    int64_t samples_out;    // samples covered by packets made
    int64_t first_pts;      // of the first packet
    int64_t next_pts;
    int64_t start_pts;      // of the first input sample
    float *silence;         // a frame of silence for the tail
    float *pending;         // the start of a frame, until the input fills it
    int pending_samples;
    uint8_t *out;           // one packet as the library writes it
    int out_size;
    TQContainerFifo *queue;
};

int opus_enc_write_header(TQCodecContext *cctx, OpusEncContext *s, int family)
{
    const int ch = cctx->ch_layout.nb_channels;
    int size = family ? 21 + ch : 19;
    uint8_t *h = (uint8_t *)tq_mallocz((size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!h)
        return TQERROR(ENOMEM);
    memcpy(h, "OpusHead", 8);
    h[8] = 1;
    h[9] = (uint8_t)ch;
    // The header counts the pre-skip at 48 kHz whatever the input rate.
    const int pre_skip = (int)((int64_t)cctx->initial_padding * 48000 / cctx->sample_rate);
    h[10] = (uint8_t)pre_skip;
    h[11] = (uint8_t)(pre_skip >> 8);
    for (int i = 0; i < 4; i++)
        h[12 + i] = (uint8_t)((unsigned)cctx->sample_rate >> (8 * i));
    h[18] = (uint8_t)family;
    if (family) {
        h[19] = (uint8_t)s->streams;
        h[20] = (uint8_t)s->coupled;
        memcpy(h + 21, s->mapping, (size_t)ch);
    }
    tq_freep(&cctx->extradata);
    cctx->extradata = h;
    cctx->extradata_size = size;
    return 0;
}

int opus_enc_init(TQCodecContext *cctx)
{
    OpusEncContext *s = (OpusEncContext *)cctx->priv_data;
    const int ch = cctx->ch_layout.nb_channels;
    if (ch < 1 || ch > 8) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Opus encodes 1 to 8 channels, not %d\n", ch);
        return TQERROR(EINVAL);
    }
    const float d = s->frame_duration;
    if (d != 2.5f && d != 5 && d != 10 && d != 20 && d != 40 && d != 60) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid frame duration: %g.\n", (double)d);
        return TQERROR(EINVAL);
    }
    int family = ch > 2 ? 1 : 0, err = 0;
    s->enc = opus_multistream_surround_encoder_create(cctx->sample_rate, ch, family, &s->streams, &s->coupled,
                                                      s->mapping, s->application, &err);
    if (!s->enc) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Could not create the Opus encoder: %s\n", opus_strerror(err));
        return err == OPUS_BAD_ARG ? TQERROR(EINVAL) : ERRTAG_EXTERNAL;
    }
    int64_t rate = cctx->bit_rate > 0 ? cctx->bit_rate : 64000 * s->streams + 32000 * s->coupled;
    rate = wrapper_clamp_option(cctx, "b", rate, 512000 * (int64_t)ch); // the library's highest rate
    opus_multistream_encoder_ctl(s->enc, OPUS_SET_BITRATE((opus_int32)rate));
    opus_multistream_encoder_ctl(s->enc, OPUS_SET_VBR(s->vbr > 0));
    opus_multistream_encoder_ctl(s->enc, OPUS_SET_VBR_CONSTRAINT(s->vbr == 2));
    opus_multistream_encoder_ctl(s->enc, OPUS_SET_COMPLEXITY(wrapper_level_in_range(cctx, 0, 10, 10)));
    opus_int32 lookahead = 0;
    opus_multistream_encoder_ctl(s->enc, OPUS_GET_LOOKAHEAD(&lookahead));
    cctx->initial_padding = lookahead;
    // Decoding from a seek point converges within 80 ms.
    cctx->seek_preroll = cctx->sample_rate * 80 / 1000;
    cctx->frame_size = (int)(d * cctx->sample_rate / 1000);
    cctx->bit_rate = rate;
    s->silence = (float *)tq_mallocz(sizeof(float) * (size_t)cctx->frame_size * ch);
    s->pending = (float *)tq_mallocz(sizeof(float) * (size_t)cctx->frame_size * ch);
    s->out_size = 1275 * 3 + 7 * s->streams;
    s->out = (uint8_t *)tq_malloc((size_t)s->out_size);
    if (!s->silence || !s->pending || !s->out)
        return TQERROR(ENOMEM);
    s->next_pts = s->start_pts = NO_TIMESTAMP;
    return opus_enc_write_header(cctx, s, family);
}

int opus_enc_close(TQCodecContext *cctx)
{
    OpusEncContext *s = (OpusEncContext *)cctx->priv_data;
    if (s->enc)
        opus_multistream_encoder_destroy(s->enc);
    s->enc = nullptr;
    tq_freep(&s->silence);
    tq_freep(&s->pending);
    tq_freep(&s->out);
    wrapper_queue_free(&s->queue);
    return 0;
}

// Encodes one frame of the library's size, of which `input` samples came from the input
// (fewer for the last one, none for the silence that flushes the lookahead), and queues
// its packet. Packets follow each other sample by sample from the first input's time
// (frame times rescaled from another rate may be a tick off), as the other audio wrappers
// count; the excess of the padded last frame and of the flush is marked for the decoder
// to drop.
int encode_one(TQCodecContext *cctx, OpusEncContext *s, const float *pcm, int input)
{
    const int fs = cctx->frame_size;
    const TQRational sr = {1, cctx->sample_rate};
    int ret = opus_multistream_encode_float(s->enc, pcm, fs, s->out, s->out_size);
    if (ret < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error encoding frame: %s\n", opus_strerror(ret));
        return ret == OPUS_BAD_ARG ? TQERROR(EINVAL) : ERRTAG_EXTERNAL;
    }
    const int bytes = ret;
    s->samples_in += input;
    if (s->next_pts == NO_TIMESTAMP && input)
        s->first_pts = s->next_pts = s->start_pts;
    const int64_t pts = s->next_pts;
    if (s->next_pts != NO_TIMESTAMP)
        s->next_pts = s->first_pts + tq_rescale_q(s->samples_out + fs, sr, cctx->time_base);
    s->samples_out += fs;
    const int64_t wanted = s->samples_in + cctx->initial_padding;
    int64_t excess = 0;
    if (s->samples_out > wanted && input < fs)
        excess = s->samples_out - wanted > fs ? fs : s->samples_out - wanted;
    // The last packet lasts only as long as the samples it keeps, so the end is known.
    return wrapper_queue_audio(cctx, &s->queue, s->out, bytes, pts, tq_rescale_q(fs - excess, sr, cctx->time_base),
                               (uint32_t)excess);
}

// Cuts the input into the library's frames, whatever the sizes of the frames it comes in:
// whole frames are encoded where they lie, the rest waits for the next input.
int encode_input(TQCodecContext *cctx, OpusEncContext *s, const TQFrame *frame)
{
    const int fs = cctx->frame_size, ch = cctx->ch_layout.nb_channels, n = frame->nb_samples;
    const float *in = (const float *)frame->data[0];
    if (s->start_pts == NO_TIMESTAMP)
        s->start_pts = frame->pts;
    int done = 0, ret = 0;
    if (s->pending_samples) {
        done = n < fs - s->pending_samples ? n : fs - s->pending_samples;
        memcpy(s->pending + (size_t)s->pending_samples * ch, in, sizeof(float) * (size_t)done * ch);
        s->pending_samples += done;
        if (s->pending_samples < fs)
            return 0;
        s->pending_samples = 0;
        ret = encode_one(cctx, s, s->pending, fs);
    }
    for (; ret >= 0 && n - done >= fs; done += fs)
        ret = encode_one(cctx, s, in + (size_t)done * ch, fs);
    if (ret >= 0 && done < n) {
        memcpy(s->pending, in + (size_t)done * ch, sizeof(float) * (size_t)(n - done) * ch);
        s->pending_samples = n - done;
    }
    return ret;
}

// The end: the last input, padded to a whole frame, then silence until the lookahead is out.
int encode_tail(TQCodecContext *cctx, OpusEncContext *s)
{
    const int fs = cctx->frame_size, ch = cctx->ch_layout.nb_channels;
    if (s->pending_samples) {
        const int input = s->pending_samples;
        memset(s->pending + (size_t)input * ch, 0, sizeof(float) * (size_t)(fs - input) * ch);
        s->pending_samples = 0;
        return encode_one(cctx, s, s->pending, input);
    }
    if (s->samples_out >= s->samples_in + cctx->initial_padding)
        return 0;
    return encode_one(cctx, s, s->silence, 0);
}

int opus_enc_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    OpusEncContext *s = (OpusEncContext *)cctx->priv_data;
    int ret = frame ? encode_input(cctx, s, frame) : encode_tail(cctx, s);
    if (ret < 0)
        return ret;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

int opus_enc_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    OpusEncContext *s = (OpusEncContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

#define OFF(f) (int)offsetof(OpusEncContext, f)
#define AE (TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
const TQOption opus_options[] = {
    {"application", "intended application type", OFF(application), TQ_OPT_TYPE_INT,
     {.i64 = OPUS_APPLICATION_AUDIO}, OPUS_APPLICATION_VOIP, OPUS_APPLICATION_RESTRICTED_LOWDELAY, AE, "application"},
    {"voip", "favor improved speech intelligibility", 0, TQ_OPT_TYPE_CONST, {.i64 = OPUS_APPLICATION_VOIP}, 0, 0,
     AE, "application"},
    {"audio", "favor faithfulness to the input", 0, TQ_OPT_TYPE_CONST, {.i64 = OPUS_APPLICATION_AUDIO}, 0, 0, AE,
     "application"},
    {"lowdelay", "restrict to only the lowest delay modes", 0, TQ_OPT_TYPE_CONST,
     {.i64 = OPUS_APPLICATION_RESTRICTED_LOWDELAY}, 0, 0, AE, "application"},
    {"frame_duration", "duration of a frame in milliseconds", OFF(frame_duration), TQ_OPT_TYPE_FLOAT, {.dbl = 20},
     2.5, 60, AE, nullptr},
    {"vbr", "variable bit rate mode", OFF(vbr), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, 2, AE, "vbr"},
    {"off", "use constant bit rate", 0, TQ_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, AE, "vbr"},
    {"on", "use variable bit rate", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, AE, "vbr"},
    {"constrained", "use constrained VBR", 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, AE, "vbr"},
    {},
};
const TQClass opusenc_class = {"libopus", nullptr, opus_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                               nullptr, nullptr, nullptr};
const TQCodecDefault opus_defaults[] = {{"b", "0"}, {"compression_level", "10"}, {nullptr, nullptr}};
const int opus_enc_fmts[] = {TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_NONE};
const int opus_enc_rates[] = {48000, 24000, 16000, 12000, 8000, 0};

} // namespace

const TQCodec tq_libopus_encoder = {
    .name = "libopus", .long_name = "libopus Opus", .type = TQMEDIA_TYPE_AUDIO, .id = TQ_CODEC_ID_OPUS,
    // Frames of any size are cut here into the library's, so that a frame of the filter
    // graph crosses to the encoder's thread whole instead of in many small pieces.
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_SMALL_LAST_FRAME | TQ_CODEC_CAP_VARIABLE_FRAME_SIZE,
    .priv_class = &opusenc_class,
    .wrapper_name = "libopus", .supported_samplerates = opus_enc_rates, .sample_fmts = opus_enc_fmts,
    .is_encoder = 1, .priv_data_size = (int)sizeof(OpusEncContext), .init = opus_enc_init, .close = opus_enc_close,
    .encode = opus_enc_encode, .encode_pending = opus_enc_pending, .defaults = opus_defaults,
};
