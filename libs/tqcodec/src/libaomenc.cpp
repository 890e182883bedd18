// AV1 encoder on libaom (8-bit 4:2:0); the sequence header as extradata.
#include <climits>
#include <cstdlib>
#include <cstring>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Encodes 8-bit 4:2:0 frames to AV1 through libaom. aom_enc_init turns the codec context and
// options into a library configuration, opens the encoder and stores its sequence header as
// extradata. aom_encode then passes in one frame, or the end of input, moves all finished packets
// to the queue and returns at most one; aom_pending hands out the others. The props ring goes
// along on both sides, to the input helper with a frame and to the queue helper with a packet.
struct AomEncContext {
    const TQClass *tq_class;
    int cpu_used;
    // -1 means not set; aom_enc_init replaces it with 32 when there is no bit rate either.
    int crf;
    int usage;
    // -1 keeps the library's own look-ahead.
    int lag_in_frames;
    aom_codec_ctx_t enc;
    // Set once enc is open, and tells aom_enc_close whether there is an encoder to destroy.
    int initialised;
    aom_image_t img;
    // Holds finished packets, since one call to the library can yield several while the caller
    // takes one at a time.
    TQContainerFifo *queue;
    WrapperPropsRing props;
};

// Needs an open encoder with its colour controls already set, because the header contains them.
int write_extradata(TQCodecContext *cctx, AomEncContext *s)
{
    aom_fixed_buf_t *h = aom_codec_get_global_headers(&s->enc);
    if (!h)
        return ERRTAG_EXTERNAL;
    int ret = wrapper_set_extradata(cctx, (const uint8_t *)h->buf, h->sz);
    // The library allocates both the structure and its buffer, and the caller has to free both,
    // the buffer first. ret is kept so that they are freed on failure too.
    free(h->buf);
    free(h);
    return ret;
}

// The sequence header's colour configuration. Identity (RGB) coefficients are left out:
// the library codes only 4:2:0 here, where the format forbids them.
void set_colour_config(const TQCodecContext *cctx, AomEncContext *s)
{
    // Unspecified values are not passed on, which leaves the library's default. The numbers go
    // through without a table, so both enums have to use the same code points.
    if (cctx->color_primaries != TQCOL_PRI_UNSPECIFIED)
        aom_codec_control(&s->enc, AV1E_SET_COLOR_PRIMARIES, (int)cctx->color_primaries);
    if (cctx->color_trc != TQCOL_TRC_UNSPECIFIED)
        aom_codec_control(&s->enc, AV1E_SET_TRANSFER_CHARACTERISTICS, (int)cctx->color_trc);
    if (cctx->colorspace != TQCOL_SPC_UNSPECIFIED && cctx->colorspace != TQCOL_SPC_RGB)
        aom_codec_control(&s->enc, AV1E_SET_MATRIX_COEFFICIENTS, (int)cctx->colorspace);
    // Range is set in all cases: anything but JPEG range, unspecified included, is signalled as
    // limited.
    aom_codec_control(&s->enc, AV1E_SET_COLOR_RANGE, cctx->color_range == TQCOL_RANGE_JPEG ? 1 : 0);
    if (cctx->chroma_sample_location == TQCHROMA_LOC_LEFT)
        aom_codec_control(&s->enc, AV1E_SET_CHROMA_SAMPLE_POSITION, (int)AOM_CSP_VERTICAL);
    else if (cctx->chroma_sample_location == TQCHROMA_LOC_TOPLEFT)
        aom_codec_control(&s->enc, AV1E_SET_CHROMA_SAMPLE_POSITION, (int)AOM_CSP_COLOCATED);
}

// The order matters: library defaults, then overrides, then opening, then the controls that need
// an open encoder, and the header last. A failure after opening leaves initialised set, so closing
// still releases the encoder.
int aom_enc_init(TQCodecContext *cctx)
{
    AomEncContext *s = (AomEncContext *)cctx->priv_data;
    if (cctx->pix_fmt != TQ_PIX_FMT_YUV420P || cctx->time_base.num <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libaom-av1 takes yuv420p frames with a time base\n");
        return TQERROR(EINVAL);
    }
    aom_codec_iface_t *iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t cfg;
    // This fills the whole structure for the chosen usage, so it has to come before the
    // assignments below.
    if (aom_codec_enc_config_default(iface, &cfg, (unsigned)s->usage) != AOM_CODEC_OK)
        return ERRTAG_EXTERNAL;
    cfg.g_w = (unsigned)cctx->width;
    cfg.g_h = (unsigned)cctx->height;
    // Timestamps and durations given to aom_codec_encode are counted in this time base.
    cfg.g_timebase.num = cctx->time_base.num;
    cfg.g_timebase.den = cctx->time_base.den;
    cfg.g_threads = (unsigned)wrapper_thread_count(cctx);
    if (s->lag_in_frames >= 0)
        cfg.g_lag_in_frames = (unsigned)s->lag_in_frames;
    // The default of -1 leaves the key frame distance to the library.
    if (cctx->gop_size >= 0)
        cfg.kf_max_dist = (unsigned)cctx->gop_size;
    // Bit rate and crf together choose the rate control. A rate with crf 30 is AOM_CQ at level 30,
    // a rate alone is AOM_VBR, and no rate is AOM_Q at crf, or at 32 when crf is unset. The cap
    // INT_MAX / 1000 is 2147483 kbit/s, which still fits an int once multiplied by 1000.
    if (cctx->bit_rate > 0) {
        // The library takes kbit/s but counts bits per second in an int of its own.
        cfg.rc_target_bitrate = (unsigned)wrapper_kbit_rate(cctx, "b", &cctx->bit_rate, INT_MAX / 1000);
        cfg.rc_end_usage = s->crf >= 0 ? AOM_CQ : AOM_VBR;
    } else {
        cfg.rc_end_usage = AOM_Q;
        if (s->crf < 0)
            s->crf = 32;
    }
    if (aom_codec_enc_init(&s->enc, iface, &cfg, 0) != AOM_CODEC_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Failed to initialize encoder: %s\n", aom_codec_error(&s->enc));
        return ERRTAG_EXTERNAL;
    }
    s->initialised = 1;
    aom_codec_control(&s->enc, AOME_SET_CPUUSED, s->cpu_used);
    set_colour_config(cctx, s);
    // With a bit rate alone crf is still -1 here, and no quality level is set.
    if (s->crf >= 0)
        aom_codec_control(&s->enc, AOME_SET_CQ_LEVEL, (unsigned)s->crf);
    // The image only describes the layout. The address 1 is no buffer: being non-null, it keeps
    // the library from allocating one, and real plane pointers have to be in place before a frame
    // is encoded.
    aom_img_wrap(&s->img, AOM_IMG_FMT_I420, (unsigned)cctx->width, (unsigned)cctx->height, 1, (uint8_t *)1);
    return write_extradata(cctx, s);
}

// Also works after a failed init: the encoder is destroyed only if it was opened.
int aom_enc_close(TQCodecContext *cctx)
{
    AomEncContext *s = (AomEncContext *)cctx->priv_data;
    if (s->initialised)
        aom_codec_destroy(&s->enc);
    s->initialised = 0;
    wrapper_queue_free(&s->queue);
    wrapper_props_clear(&s->props);
    return 0;
}

int collect_output(TQCodecContext *cctx, AomEncContext *s)
{
    aom_codec_iter_t iter = nullptr;
    // iter starts as null and the loop runs until the library has no more. Its packet memory lasts
    // only until the next encode call, so everything is taken out now.
    while (const aom_codec_cx_pkt_t *p = aom_codec_get_cx_data(&s->enc, &iter)) {
        // The library can also return other kinds, such as statistics, which are not stream data.
        if (p->kind != AOM_CODEC_CX_FRAME_PKT)
            continue;
        int ret = wrapper_queue_frame_packet(cctx, &s->queue, &s->props, p->data.frame,
                                             (p->data.frame.flags & AOM_FRAME_IS_KEY) ? TQ_PKT_FLAG_KEY : 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// With look-ahead the first calls may produce nothing, and later output belongs to earlier frames.
// got_packet therefore reports whether the queue had a packet, not whether this frame is finished.
int aom_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    AomEncContext *s = (AomEncContext *)cctx->priv_data;
    const WrapperEncoderInput in = wrapper_encoder_input(cctx, &s->props, &s->img, frame);
    // A null image tells the library that no more input comes, so it begins to release the frames
    // it held back.
    if (aom_codec_encode(&s->enc, in.flush ? nullptr : &s->img, in.pts, in.duration,
                         in.force_key ? AOM_EFLAG_FORCE_KF : 0) != AOM_CODEC_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error encoding frame: %s\n", aom_codec_error(&s->enc));
        return ERRTAG_EXTERNAL;
    }
    int ret = collect_output(cctx, s);
    if (ret < 0)
        return ret;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

// Only empties the queue and never calls the encoder, so it can be repeated until got_packet is 0.
int aom_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    AomEncContext *s = (AomEncContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

// Options are stored by offset, so a field named here must be an int to match TQ_OPT_TYPE_INT.
#define OFF(f) (int)offsetof(AomEncContext, f)
#define VE (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
// Where -1 is the default it lies outside the useful range and means not set. The named usage
// values are tied to their option by the shared "usage" string, and the empty entry ends the
// table.
const TQOption aom_options[] = {
    {"cpu-used", "speed against quality (0 slowest ... 9, realtime 10)", OFF(cpu_used), TQ_OPT_TYPE_INT, {.i64 = 6},
     0, 10, VE, nullptr},
    {"crf", "constant quality (0 ... 63)", OFF(crf), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 63, VE, nullptr},
    {"usage", "quality and speed mode", OFF(usage), TQ_OPT_TYPE_INT, {.i64 = AOM_USAGE_GOOD_QUALITY}, 0, 2, VE,
     "usage"},
    {"good", "good quality", 0, TQ_OPT_TYPE_CONST, {.i64 = AOM_USAGE_GOOD_QUALITY}, 0, 0, VE, "usage"},
    {"realtime", "realtime encoding", 0, TQ_OPT_TYPE_CONST, {.i64 = AOM_USAGE_REALTIME}, 0, 0, VE, "usage"},
    {"lag-in-frames", "frames looked ahead", OFF(lag_in_frames), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 70, VE, nullptr},
    {},
};
const TQClass aom_class = {"libaom-av1 encoder", nullptr, aom_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                           nullptr, nullptr, nullptr};
// A bit rate of 0 makes constant quality the normal mode, and "g" at -1 avoids forcing a key frame
// distance.
const TQCodecDefault aom_defaults[] = {{"b", "0"}, {"g", "-1"}, {"threads", "0"}, {nullptr, nullptr}};
const int aom_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_libaom_av1_encoder = {
    .name = "libaom-av1", .long_name = "libaom AV1", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_AV1,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    .priv_class = &aom_class, .wrapper_name = "libaom", .pix_fmts = aom_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(AomEncContext), .init = aom_enc_init, .close = aom_enc_close,
    .encode = aom_encode, .encode_pending = aom_pending, .defaults = aom_defaults,
};
