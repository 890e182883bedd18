// VP8 and VP9 encoders on libvpx.
#include <climits>
#include <cstring>
#include <string>

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "codec_wrapper.h"
#include "libvpx_common.h"
#include "tqutil/base64.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Encodes VP8 and VP9 with libvpx in one pass or as either half of a two-pass run. Init turns the
// options into a library configuration, opens the encoder and then applies the controls that need
// it open. Each encode call feeds one frame, or a flush, and moves whatever the library has
// finished into the queue, from which one packet is handed out per call. Pass one gathers its
// statistics in memory and publishes them as text at the flush; pass two decodes such text before
// the encoder opens.
struct VpxEncContext {
    const TQClass *tq_class;
    int cpu_used;
    int crf;
    int lag_in_frames;
    int auto_alt_ref;
    char *deadline;
    int lossless;
    int row_mt;
    vpx_codec_ctx_t enc;
    int initialised;
    vpx_image_t img;
    unsigned long deadline_us;
    uint8_t *stats_in;     // decoded pass-two statistics the library reads during the whole run
    std::string *stats;    // pass-one statistics gathered until the end
    TQContainerFifo *queue;
    WrapperPropsRing props;
};

bool is_vp9(const TQCodecContext *cctx) { return cctx->codec_id == TQ_CODEC_ID_VP9; }

// Returns the libvpx layout, or -1 for a format not listed. 4:2:0 needs profile 0 and the other
// layouts profile 1, which init also uses to refuse them for VP8.
int image_format(const TQCodecContext *cctx, unsigned *profile, unsigned *depth)
{
    *depth = 8;
    switch (cctx->pix_fmt) {
    case TQ_PIX_FMT_YUV420P: *profile = 0; return VPX_IMG_FMT_I420;
    case TQ_PIX_FMT_YUV422P: *profile = 1; return VPX_IMG_FMT_I422;
    case TQ_PIX_FMT_YUV444P: *profile = 1; return VPX_IMG_FMT_I444;
    case TQ_PIX_FMT_YUV440P: *profile = 1; return VPX_IMG_FMT_I440;
    default: return -1;
    }
}

// The library takes kbit/s but counts bits per second in an int of its own.
constexpr int64_t vpx_max_bit_rate = INT_MAX / 1000 * 1000;

// The buffer as milliseconds at the bit rate, which a low rate can push past the field.
unsigned buffer_milliseconds(TQCodecContext *cctx)
{
    // Bits times 1000 over bits per second: a buffer of 2000000 at 1000000 bit/s gives 2000 ms.
    // The cast keeps the product in 64 bits, and the caller has to make sure that the rate is
    // above zero.
    const int64_t ms = (int64_t)cctx->rc_buffer_size * 1000 / cctx->bit_rate;
    if (ms <= UINT_MAX)
        return (unsigned)ms;
    tq_log(cctx, LOG_LEVEL_WARNING, "Option -bufsize %d is more than %u ms at this bit rate; using %u ms\n",
           cctx->rc_buffer_size, UINT_MAX, UINT_MAX);
    return UINT_MAX;
}

// Chooses the rate mode from bit rate, crf and maxrate. It may change cctx->bit_rate and s->crf,
// and apply_controls reads the latter, so it has to run first.
void set_rate_control(TQCodecContext *cctx, VpxEncContext *s, vpx_codec_enc_cfg_t *cfg)
{
    if (cctx->bit_rate > 0) {
        // The ceiling, 2147483000, is a whole number of kilobits, so the rounding on the next line
        // cannot carry past it.
        cctx->bit_rate = wrapper_clamp_option(cctx, "b", cctx->bit_rate, vpx_max_bit_rate);
        // Rounds to the nearest kilobit: 1499 bit/s becomes 1 and 1500 becomes 2.
        cfg->rc_target_bitrate = (unsigned)((cctx->bit_rate + 500) / 1000);
        cfg->rc_end_usage = s->crf >= 0 ? VPX_CQ : VPX_VBR;
    } else if (s->crf >= 0 || is_vp9(cctx)) {
        // Without a rate, quality alone drives the encoder (VP9 picks 32 when none is given).
        cfg->rc_end_usage = VPX_Q;
        // Written back to the context so that the quantiser bounds below and the quality control
        // set after opening see the same value.
        if (s->crf < 0)
            s->crf = 32;
    } else {
        cfg->rc_end_usage = VPX_VBR;  // VP8 at the library's own default rate
    }
    // Comes after the mode choice because equal target and maximum rates override it, even with a
    // crf. The comparison uses the bit rate as clamped above.
    if (cctx->rc_max_rate > 0 && cctx->rc_max_rate == cctx->bit_rate)
        cfg->rc_end_usage = VPX_CBR;
    if (cctx->qmin >= 0)
        cfg->rc_min_quantizer = (unsigned)cctx->qmin;
    if (cctx->qmax >= 0)
        cfg->rc_max_quantizer = (unsigned)cctx->qmax;
    // The quantiser range is widened until it holds the crf: with qmin 20 and crf 10 the minimum
    // drops to 10. The maximum is raised in the same way.
    if (s->crf >= 0 && cfg->rc_min_quantizer > (unsigned)s->crf)
        cfg->rc_min_quantizer = (unsigned)s->crf;
    if (s->crf >= 0 && cfg->rc_max_quantizer < (unsigned)s->crf)
        cfg->rc_max_quantizer = (unsigned)s->crf;
    if (cctx->rc_buffer_size > 0 && cctx->bit_rate > 0)
        cfg->rc_buf_sz = buffer_milliseconds(cctx);
}

// Pass one wins if both flags are set; with neither, the configuration stays single-pass and
// nothing is allocated.
int set_two_pass(TQCodecContext *cctx, VpxEncContext *s, vpx_codec_enc_cfg_t *cfg)
{
    if (cctx->flags & TQ_CODEC_FLAG_PASS1) {
        cfg->g_pass = VPX_RC_FIRST_PASS;
        // The string's existence is what later makes collect_output keep statistics and
        // publish_stats write them.
        s->stats = new (std::nothrow) std::string;
        return s->stats ? 0 : TQERROR(ENOMEM);
    }
    if (!(cctx->flags & TQ_CODEC_FLAG_PASS2))
        return 0;
    cfg->g_pass = VPX_RC_LAST_PASS;
    if (!cctx->stats_in) {
        tq_log(cctx, LOG_LEVEL_ERROR, "No stats file for second pass\n");
        return TQERROR(EINVAL);
    }
    int cap = (int)TQ_BASE64_DECODE_SIZE(strlen(cctx->stats_in));
    s->stats_in = (uint8_t *)tq_malloc((size_t)cap + 1);
    if (!s->stats_in)
        return TQERROR(ENOMEM);
    int n = tq_base64_decode(s->stats_in, cctx->stats_in, cap + 1);
    // Text that decodes to nothing is refused like malformed text, as the second pass cannot run
    // without statistics.
    if (n <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Stat buffer decode failed\n");
        return ERRTAG_INVALID_DATA;
    }
    // The configuration only borrows the buffer, so it has to outlive the encoder; the context
    // owns it and close frees it.
    cfg->rc_twopass_stats_in.buf = s->stats_in;
    cfg->rc_twopass_stats_in.sz = (size_t)n;
    return 0;
}

// Runs after the encoder is open, since controls act on a live context. Options still at -1 are
// skipped, which leaves the library's own defaults in place.
void apply_controls(TQCodecContext *cctx, VpxEncContext *s)
{
    vpx_codec_control(&s->enc, VP8E_SET_CPUUSED, s->cpu_used);
    if (s->auto_alt_ref >= 0)
        vpx_codec_control(&s->enc, VP8E_SET_ENABLEAUTOALTREF, (unsigned)s->auto_alt_ref);
    if (s->crf >= 0)
        vpx_codec_control(&s->enc, VP8E_SET_CQ_LEVEL, (unsigned)s->crf);
    // The remaining controls exist for VP9 alone.
    if (!is_vp9(cctx))
        return;
    if (s->lossless > 0)
        vpx_codec_control(&s->enc, VP9E_SET_LOSSLESS, (unsigned)s->lossless);
    if (s->row_mt > 0)
        vpx_codec_control(&s->enc, VP9E_SET_ROW_MT, (unsigned)s->row_mt);
    vpx_codec_control(&s->enc, VP9E_SET_COLOR_SPACE, (int)vpx_colorspace_from_tq(cctx->colorspace));
    vpx_codec_control(&s->enc, VP9E_SET_COLOR_RANGE, cctx->color_range == TQCOL_RANGE_JPEG ? 1 : 0);
}

// A null or unknown name means good quality, the same as the option's default.
unsigned long deadline_of(const char *name)
{
    if (name && !strcmp(name, "best"))
        return VPX_DL_BEST_QUALITY;
    if (name && !strcmp(name, "realtime"))
        return VPX_DL_REALTIME;
    return VPX_DL_GOOD_QUALITY;
}

int vpx_enc_init(TQCodecContext *cctx)
{
    VpxEncContext *s = (VpxEncContext *)cctx->priv_data;
    vpx_codec_iface_t *iface = is_vp9(cctx) ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
    unsigned profile = 0, depth = 8;
    int fmt = image_format(cctx, &profile, &depth);
    // VP8 codes 4:2:0 only, so a layout such as 4:2:2, which image_format accepts with profile 1,
    // is refused here for it.
    if (fmt < 0 || (!is_vp9(cctx) && profile != 0)) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Pixel format %s is not supported by %s\n",
               tq_get_pix_fmt_name(cctx->pix_fmt) ? tq_get_pix_fmt_name(cctx->pix_fmt) : "none",
               cctx->codec->name);
        return TQERROR(EINVAL);
    }
    // The time base becomes the unit of the encoder's timestamps, so both terms have to be
    // positive.
    if (cctx->time_base.num <= 0 || cctx->time_base.den <= 0)
        return TQERROR(EINVAL);
    vpx_codec_enc_cfg_t cfg;
    // Starting from the library's defaults is what gives an option left at -1 its meaning: the
    // field is simply not overwritten.
    if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK)
        return ERRTAG_EXTERNAL;
    cfg.g_w = (unsigned)cctx->width;
    cfg.g_h = (unsigned)cctx->height;
    cfg.g_timebase.num = cctx->time_base.num;
    cfg.g_timebase.den = cctx->time_base.den;
    cfg.g_threads = (unsigned)wrapper_thread_count(cctx);
    cfg.g_profile = profile;
    if (is_vp9(cctx))
        cctx->profile = (int)profile;  // what the frame headers will say, for the container's record
    if (s->lag_in_frames >= 0)
        cfg.g_lag_in_frames = (unsigned)s->lag_in_frames;
    if (cctx->gop_size >= 0)
        cfg.kf_max_dist = (unsigned)cctx->gop_size;
    set_rate_control(cctx, s, &cfg);
    int ret = set_two_pass(cctx, s, &cfg);
    if (ret < 0)
        return ret;
    if (vpx_codec_enc_init(&s->enc, iface, &cfg, 0) != VPX_CODEC_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Failed to initialize encoder: %s\n", vpx_codec_error(&s->enc));
        return ERRTAG_EXTERNAL;
    }
    // From here on close has an encoder to destroy.
    s->initialised = 1;
    apply_controls(cctx, s);
    // Only the layout is worked out here. The non-null address keeps libvpx from allocating pixels
    // of its own; wrapper_encoder_input receives this image together with the frame before each
    // encode call.
    vpx_img_wrap(&s->img, (vpx_img_fmt_t)fmt, (unsigned)cctx->width, (unsigned)cctx->height, 1, (uint8_t *)1);
    s->deadline_us = deadline_of(s->deadline);
    return 0;
}

int vpx_enc_close(TQCodecContext *cctx)
{
    VpxEncContext *s = (VpxEncContext *)cctx->priv_data;
    // The encoder goes before the statistics buffer, which it may read for as long as it lives.
    if (s->initialised)
        vpx_codec_destroy(&s->enc);
    s->initialised = 0;
    tq_freep(&s->stats_in);
    delete s->stats;
    s->stats = nullptr;
    wrapper_queue_free(&s->queue);
    wrapper_props_clear(&s->props);
    return 0;
}

// Empties the library after an encode call. Its packets stay valid only until the next call on the
// encoder, so they are queued or appended right away.
int collect_output(TQCodecContext *cctx, VpxEncContext *s)
{
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t *p = vpx_codec_get_cx_data(&s->enc, &iter)) {
        if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
            int flags = (p->data.frame.flags & VPX_FRAME_IS_KEY) ? TQ_PKT_FLAG_KEY : 0;
            // An invisible frame is still needed as a reference, so it goes out as a packet,
            // marked as one whose picture is not to be shown.
            if (p->data.frame.flags & VPX_FRAME_IS_INVISIBLE)
                flags |= TQ_PKT_FLAG_DISCARD;
            int ret = wrapper_queue_frame_packet(cctx, &s->queue, &s->props, p->data.frame, flags);
            if (ret < 0)
                return ret;
        } else if (p->kind == VPX_CODEC_STATS_PKT && s->stats) {
            // The statistics are binary and may contain zero bytes, hence the append with an
            // explicit length.
            s->stats->append((const char *)p->data.twopass_stats.buf, p->data.twopass_stats.sz);
        }
    }
    return 0;
}

// The pass-one statistics go to the caller's log as text once the stream ended.
int publish_stats(TQCodecContext *cctx, VpxEncContext *s)
{
    if (!s->stats || s->stats->empty())
        return 0;
    // Base64 makes the binary statistics fit a text log; set_two_pass reverses it.
    int size = TQ_BASE64_SIZE((int)s->stats->size());
    char *text = (char *)tq_malloc((size_t)size);
    if (!text)
        return TQERROR(ENOMEM);
    tq_base64_encode(text, size, (const uint8_t *)s->stats->data(), (int)s->stats->size());
    tq_free(cctx->stats_out);
    cctx->stats_out = text;
    // With the string empty, a further flush call returns at the top instead of publishing the
    // same statistics again.
    s->stats->clear();
    return 0;
}

// A null frame flushes. One call may finish no packet or several, so the output passes through the
// queue and at most one packet is returned.
int vpx_enc_encode(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    VpxEncContext *s = (VpxEncContext *)cctx->priv_data;
    const WrapperEncoderInput in = wrapper_encoder_input(cctx, &s->props, &s->img, frame);
    // A null image is how libvpx is told that the input has ended.
    if (vpx_codec_encode(&s->enc, in.flush ? nullptr : &s->img, in.pts, in.duration,
                         in.force_key ? VPX_EFLAG_FORCE_KF : 0, s->deadline_us) != VPX_CODEC_OK) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error encoding frame: %s\n", vpx_codec_error(&s->enc));
        return ERRTAG_EXTERNAL;
    }
    int ret = collect_output(cctx, s);
    // Collected first, published second: the library hands out its closing statistics during the
    // flush, and the text has to include them.
    if (ret >= 0 && !frame)
        ret = publish_stats(cctx, s);
    if (ret < 0)
        return ret;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

// Hands out packets left in the queue without feeding the encoder.
int vpx_enc_pending(TQCodecContext *cctx, TQPacket *pkt, int *got_packet)
{
    VpxEncContext *s = (VpxEncContext *)cctx->priv_data;
    *got_packet = wrapper_queue_get(s->queue, pkt);
    return 0;
}

// Options are stored straight into the context at these offsets, so a field's type has to match
// the option type in the table.
#define OFF(f) (int)offsetof(VpxEncContext, f)
#define VE (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
// A default of -1 stands for "not given" and is tested for during init. The speed and the deadline
// have real defaults and are always applied.
const TQOption vpx_options[] = {
    {"cpu-used", "speed against quality (higher is faster)", OFF(cpu_used), TQ_OPT_TYPE_INT, {.i64 = 1}, -16, 16,
     VE, nullptr},
    {"crf", "constant quality (0 ... 63)", OFF(crf), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 63, VE, nullptr},
    {"lag-in-frames", "frames looked ahead", OFF(lag_in_frames), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 25, VE, nullptr},
    {"auto-alt-ref", "alternate reference frames (VP9: hidden in superframes)", OFF(auto_alt_ref), TQ_OPT_TYPE_INT,
     {.i64 = -1}, -1, 2, VE, nullptr},
    {"deadline", "quality deadline: best, good or realtime", OFF(deadline), TQ_OPT_TYPE_STRING, {.str = "good"}, 0,
     0, VE, nullptr},
    {"lossless", "lossless mode (VP9)", OFF(lossless), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 1, VE, nullptr},
    {"row-mt", "row-based multithreading (VP9)", OFF(row_mt), TQ_OPT_TYPE_BOOL, {.i64 = -1}, -1, 1, VE, nullptr},
    {},
};
// Both classes share one option table, so VP8 accepts lossless and row-mt as well, but
// apply_controls returns before using them.
const TQClass vp8enc_class = {"libvpx-vp8 encoder", nullptr, vpx_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                              nullptr, nullptr, nullptr};
const TQClass vp9enc_class = {"libvpx-vp9 encoder", nullptr, vpx_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                              nullptr, nullptr, nullptr};

// The library picks its own quantisers and key-frame interval unless asked.
const TQCodecDefault vpx_defaults[] = {
    {"b", "0"}, {"qmin", "-1"}, {"qmax", "-1"}, {"g", "-1"}, {"threads", "0"}, {nullptr, nullptr},
};

// Matches the profile check in init, which turns away everything but 4:2:0 for VP8.
const int vp8_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_NONE};
// A format added here also needs a case in image_format, or init refuses it.
const int vp9_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV440P, TQ_PIX_FMT_YUV444P,
                            TQ_PIX_FMT_NONE};

} // namespace

const TQCodec tq_libvpx_vp8_encoder = {
    .name = "libvpx", .long_name = "libvpx VP8", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_VP8,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    .priv_class = &vp8enc_class, .wrapper_name = "libvpx", .pix_fmts = vp8_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(VpxEncContext), .init = vpx_enc_init, .close = vpx_enc_close,
    .encode = vpx_enc_encode, .encode_pending = vpx_enc_pending, .defaults = vpx_defaults,
};

// Differs from the VP8 entry in id, names, class and formats; the shared callbacks tell the two
// apart by codec id.
const TQCodec tq_libvpx_vp9_encoder = {
    .name = "libvpx-vp9", .long_name = "libvpx VP9", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_VP9,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    .priv_class = &vp9enc_class, .wrapper_name = "libvpx", .pix_fmts = vp9_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(VpxEncContext), .init = vpx_enc_init, .close = vpx_enc_close,
    .encode = vpx_enc_encode, .encode_pending = vpx_enc_pending, .defaults = vpx_defaults,
};
