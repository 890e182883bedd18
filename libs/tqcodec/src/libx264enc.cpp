// H.264 encoder on libx264.
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" {
#include <x264.h>
}

#include "codec_wrapper.h"
#include "tqcodec/nal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Encodes H.264 with libx264. Init layers the settings in a fixed order: preset and tune, picture
// and rate options, free-form parameters, then the profile limit; after opening it reads back what
// the library settled on. Each encode call passes in one picture and returns at most one packet,
// usually for an earlier picture because of lookahead and B-frames. A key from the properties ring
// rides along with the picture to match the two. Once input ends, repeated calls with a null frame
// drain the encoder.
struct X264Context {
    const TQClass *tq_class;
    char *preset;
    char *tune;
    char *profile;
    float crf;
    int qp;
    char *params;     // "key=value:key=value" handed to the library as they stand
    char *stats;      // two-pass statistics file
    int forced_idr;
    x264_t *enc;
    x264_param_t param;
    WrapperPropsRing props;
};

// Installed as the library's log callback, with the codec context as the opaque pointer.
void x264_log_to_tq(void *opaque, int level, const char *fmt, va_list vl)
{
    static const int levels[] = {LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, LOG_LEVEL_INFO, LOG_LEVEL_DEBUG};
    // Library levels run from 0 for errors to 3 for debug and index the table directly, so 1
    // becomes a warning. Anything outside, such as -1, is logged as debug.
    int l = level >= 0 && level <= X264_LOG_DEBUG ? levels[level] : LOG_LEVEL_DEBUG;
    tq_vlog(opaque, l, fmt, vl);
}

// Returns the library's layout and the bit depth, or -1 for a format it does not take. The
// full-range J formats share the layout of their plain twins; the range is signalled separately in
// set_picture_params.
int x264_csp_of(int pix_fmt, int *bit_depth)
{
    *bit_depth = 8;
    switch (pix_fmt) {
    case TQ_PIX_FMT_YUV420P:
    case TQ_PIX_FMT_YUVJ420P: return X264_CSP_I420;
    case TQ_PIX_FMT_YUV422P:
    case TQ_PIX_FMT_YUVJ422P: return X264_CSP_I422;
    case TQ_PIX_FMT_YUV444P:
    case TQ_PIX_FMT_YUVJ444P: return X264_CSP_I444;
    // The flag tells the library that samples are 16 bits wide in memory; the depth says how many
    // of those bits count.
    case TQ_PIX_FMT_YUV420P10LE: *bit_depth = 10; return X264_CSP_I420 | X264_CSP_HIGH_DEPTH;
    case TQ_PIX_FMT_YUV422P10LE: *bit_depth = 10; return X264_CSP_I422 | X264_CSP_HIGH_DEPTH;
    case TQ_PIX_FMT_YUV444P10LE: *bit_depth = 10; return X264_CSP_I444 | X264_CSP_HIGH_DEPTH;
    default: return -1;
    }
}

bool is_full_range_format(int pix_fmt)
{
    return pix_fmt == TQ_PIX_FMT_YUVJ420P || pix_fmt == TQ_PIX_FMT_YUVJ422P || pix_fmt == TQ_PIX_FMT_YUVJ444P;
}

// Each "key=value" of the params text goes to the library's own parser.
int apply_params(TQCodecContext *cctx, X264Context *x)
{
    if (!x->params || !*x->params)
        return 0;
    // Splitting writes zero bytes into the text, so it works on a copy and leaves the option
    // string intact.
    char *copy = tq_strdup(x->params);
    if (!copy)
        return TQERROR(ENOMEM);
    int ret = 0;
    char *save = nullptr;
    // For "keyint=60:no-cabac" the parser first gets "keyint" with "60", then "no-cabac" with a
    // null value, which libx264 takes as true.
    for (char *kv = strtok_r(copy, ":", &save); kv; kv = strtok_r(nullptr, ":", &save)) {
        char *eq = strchr(kv, '=');
        if (eq)
            *eq = 0;
        if (x264_param_parse(&x->param, kv, eq ? eq + 1 : nullptr) < 0) {
            tq_log(cctx, LOG_LEVEL_ERROR, "Error parsing option '%s = %s'.\n", kv, eq ? eq + 1 : "");
            ret = TQERROR(EINVAL);
            // Leaves the loop rather than the function so that the copy is still freed. Parameters
            // parsed before the bad one stay applied.
            break;
        }
    }
    tq_free(copy);
    return ret;
}

// The first setting present wins: bit rate, crf, qp, then global quality. With none of them, the
// preset's rate control stays.
void set_rate_control(TQCodecContext *cctx, X264Context *x)
{
    x264_param_t &p = x->param;
    if (cctx->bit_rate > 0) {
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = wrapper_kbit_rate(cctx, "b", &cctx->bit_rate, INT_MAX);
    } else if (x->crf >= 0) {
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = x->crf;
    } else if (x->qp >= 0) {
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = x->qp;
    } else if (cctx->flags & TQ_CODEC_FLAG_QSCALE) {
        p.rc.i_rc_method = X264_RC_CQP;
        // A global quality of 2714 gives quantiser 23; add_quality_stats uses the same factor in
        // the other direction.
        p.rc.i_qp_constant = cctx->global_quality / 118;  // lambda units to a quantiser
    }
    if (x->crf >= 0 && cctx->bit_rate > 0) {
        // A bit rate with a quality asks for capped quality.
        p.rc.i_rc_method = X264_RC_CRF;
        p.rc.f_rf_constant = x->crf;
        // The requested rate turns into a ceiling, which relies on i_bitrate having been filled in
        // above. An explicit maxrate replaces it just below.
        p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    }
    if (cctx->rc_max_rate > 0)
        p.rc.i_vbv_max_bitrate = wrapper_kbit_rate(cctx, "maxrate", &cctx->rc_max_rate, INT_MAX);
    // The library counts the buffer in kilobits, so 1835000 bits become 1835 and any remainder is
    // dropped.
    if (cctx->rc_buffer_size > 0)
        p.rc.i_vbv_buffer_size = cctx->rc_buffer_size / 1000;
    if (cctx->qmin >= 0)
        p.rc.i_qp_min = cctx->qmin;
    if (cctx->qmax >= 0)
        p.rc.i_qp_max = cctx->qmax;
    // The two pass flags are tested independently; with both set, the library reads the statistics
    // of the last pass and writes new ones.
    if (cctx->flags & TQ_CODEC_FLAG_PASS1) {
        p.rc.b_stat_write = 1;
        p.rc.psz_stat_out = x->stats;
    }
    if (cctx->flags & TQ_CODEC_FLAG_PASS2) {
        p.rc.b_stat_read = 1;
        p.rc.psz_stat_in = x->stats;
    }
}

// Overwrites preset values only where the caller gave something: negative counts and unspecified
// colour codes leave the library's choice alone.
void set_picture_params(TQCodecContext *cctx, X264Context *x, int csp, int depth)
{
    x264_param_t &p = x->param;
    p.pf_log = x264_log_to_tq;
    p.p_log_private = cctx;
    p.i_log_level = X264_LOG_INFO;
    p.i_csp = csp;
    p.i_bitdepth = depth;
    p.i_width = cctx->width;
    p.i_height = cctx->height;
    // An unknown aspect ratio, with a zero term, is left out of the stream.
    if (cctx->sample_aspect_ratio.num > 0 && cctx->sample_aspect_ratio.den > 0) {
        p.vui.i_sar_width = cctx->sample_aspect_ratio.num;
        p.vui.i_sar_height = cctx->sample_aspect_ratio.den;
    }
    if (cctx->framerate.num > 0 && cctx->framerate.den > 0) {
        p.i_fps_num = (uint32_t)cctx->framerate.num;
        p.i_fps_den = (uint32_t)cctx->framerate.den;
    } else if (cctx->time_base.num > 0) {
        p.i_fps_num = (uint32_t)cctx->time_base.den;
        p.i_fps_den = (uint32_t)cctx->time_base.num;
    }
    p.i_timebase_num = (uint32_t)cctx->time_base.num;
    p.i_timebase_den = (uint32_t)cctx->time_base.den;
    // Makes the library time frames by their timestamps in the time base instead of assuming a
    // constant frame rate.
    p.b_vfr_input = 1;
    p.i_threads = cctx->thread_count > 0 ? cctx->thread_count : X264_THREADS_AUTO;
    if (cctx->gop_size >= 0)
        p.i_keyint_max = cctx->gop_size;
    if (cctx->max_b_frames >= 0)
        p.i_bframe = cctx->max_b_frames;
    if (cctx->refs >= 0)
        p.i_frame_reference = cctx->refs;
    // Full range can come from the colour range or from a J pixel format; either one is enough.
    p.vui.b_fullrange = cctx->color_range == TQCOL_RANGE_JPEG || is_full_range_format(cctx->pix_fmt);
    if (cctx->color_primaries != TQCOL_PRI_UNSPECIFIED)
        p.vui.i_colorprim = cctx->color_primaries;
    if (cctx->color_trc != TQCOL_TRC_UNSPECIFIED)
        p.vui.i_transfer = cctx->color_trc;
    if (cctx->colorspace != TQCOL_SPC_UNSPECIFIED)
        p.vui.i_colmatrix = cctx->colorspace;
    // The program reserves 0 for unspecified, so its left position, 1, becomes 0 here. The guard
    // keeps unspecified from turning into -1.
    if (cctx->chroma_sample_location != TQCHROMA_LOC_UNSPECIFIED)
        p.vui.i_chroma_loc = cctx->chroma_sample_location - 1;  // H.264 counts from left = 0
    if (cctx->field_order == TQ_FIELD_TT || cctx->field_order == TQ_FIELD_BB ||
        cctx->field_order == TQ_FIELD_TB || cctx->field_order == TQ_FIELD_BT) {
        p.b_interlaced = 1;
        // TT and TB count as top field first; BB and BT reach this line too and clear the flag.
        p.b_tff = cctx->field_order == TQ_FIELD_TT || cctx->field_order == TQ_FIELD_TB;
    }
    p.b_annexb = 1;
    // Without global headers the parameter sets are repeated in the stream ahead of key frames, so
    // a decoder can start there; with them, write_extradata delivers the sets instead.
    p.b_repeat_headers = !(cctx->flags & TQ_CODEC_FLAG_GLOBAL_HEADER);
}

// With global headers the parameter sets go into the extradata, not into every key frame.
int write_extradata(TQCodecContext *cctx, X264Context *x)
{
    // The units belong to the library and last only until its next call, hence the copy below.
    x264_nal_t *nals;
    int nnal;
    if (x264_encoder_headers(x->enc, &nals, &nnal) < 0)
        return ERRTAG_EXTERNAL;
    int size = 0;
    // The sizes are summed with the same test that selects units for copying. The two tests have
    // to stay identical, or the copy would not fit the buffer. Other units, such as the library's
    // SEI text, are left out.
    for (int i = 0; i < nnal; i++)
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
            size += nals[i].i_payload;
    // The zeroed padding behind the data is for readers that run past the end; extradata_size does
    // not include it.
    uint8_t *buf = (uint8_t *)tq_mallocz((size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!buf)
        return TQERROR(ENOMEM);
    int pos = 0;
    for (int i = 0; i < nnal; i++)
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS) {
            memcpy(buf + pos, nals[i].p_payload, (size_t)nals[i].i_payload);
            pos += nals[i].i_payload;
        }
    // The old extradata is released only after the new buffer exists, so a failed allocation
    // leaves it in place.
    tq_freep(&cctx->extradata);
    cctx->extradata = buf;
    cctx->extradata_size = size;
    return 0;
}

// The order decides who wins: the free-form parameters override the options set before them, and
// the profile comes last because it restricts whatever the others asked for.
int open_encoder(TQCodecContext *cctx, X264Context *x, int csp, int depth)
{
    set_picture_params(cctx, x, csp, depth);
    set_rate_control(cctx, x);
    int ret = apply_params(cctx, x);
    if (ret < 0)
        return ret;
    if (x->profile && *x->profile && x264_param_apply_profile(&x->param, x->profile) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error setting profile %s.\n", x->profile);
        return TQERROR(EINVAL);
    }
    x->enc = x264_encoder_open(&x->param);
    if (!x->enc) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error opening libx264 encoder\n");
        return ERRTAG_EXTERNAL;
    }
    return 0;
}

int x264_init(TQCodecContext *cctx)
{
    X264Context *x = (X264Context *)cctx->priv_data;
    int depth;
    int csp = x264_csp_of(cctx->pix_fmt, &depth);
    if (csp < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Pixel format %s is not supported by libx264\n",
               tq_get_pix_fmt_name(cctx->pix_fmt) ? tq_get_pix_fmt_name(cctx->pix_fmt) : "none");
        return TQERROR(EINVAL);
    }
    if (cctx->time_base.num <= 0 || cctx->time_base.den <= 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "The encoder needs a time base\n");
        return TQERROR(EINVAL);
    }
    // Fills the whole parameter structure, so it has to precede every other setting. A null preset
    // or tune is accepted and means none.
    if (x264_param_default_preset(&x->param, x->preset, x->tune) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Error setting preset/tune %s/%s.\n", x->preset ? x->preset : "",
               x->tune ? x->tune : "");
        return TQERROR(EINVAL);
    }
    int ret = open_encoder(cctx, x, csp, depth);
    // The strings the parameter parser allocated are ours whatever happened; an open encoder
    // holds copies of its own.
    x264_param_cleanup(&x->param);
    if (ret < 0)
        return ret;
    // The library may have adjusted the settings while opening, so its final values are fetched
    // for the B-frame fields below and for fill_picture.
    x264_encoder_parameters(x->enc, &x->param);
    cctx->max_b_frames = x->param.i_bframe;
    // The reordering depth: 0 without B-frames, 1 with plain ones, 2 when B-frames may themselves
    // be references.
    cctx->has_b_frames = x->param.i_bframe ? (x->param.i_bframe_pyramid ? 2 : 1) : 0;
    if (cctx->flags & TQ_CODEC_FLAG_GLOBAL_HEADER)
        return write_extradata(cctx, x);
    return 0;
}

// Pictures still held by the encoder are discarded, so a caller who wants them has to drain first.
int x264_close(TQCodecContext *cctx)
{
    X264Context *x = (X264Context *)cctx->priv_data;
    if (x->enc)
        x264_encoder_close(x->enc);
    x->enc = nullptr;
    wrapper_props_clear(&x->props);
    return 0;
}

// The picture only points at the frame's planes; the library copies the samples during the encode
// call, so the frame need not outlive it.
void fill_picture(TQCodecContext *cctx, X264Context *x, const TQFrame *frame, x264_picture_t *pic)
{
    x264_picture_init(pic);
    pic->img.i_csp = x->param.i_csp;
    pic->img.i_plane = 3;
    for (int i = 0; i < 3; i++) {
        pic->img.plane[i] = frame->data[i];
        pic->img.i_stride[i] = frame->linesize[i];
    }
    pic->i_pts = frame->pts;
    if (frame->pict_type == TQ_PICTURE_TYPE_I)
        pic->i_type = x->forced_idr ? X264_TYPE_IDR : X264_TYPE_KEYFRAME;
    // The library returns this pointer with the matching output picture, however far it was
    // reordered.
    pic->opaque = (void *)(uintptr_t)wrapper_props_put_frame(cctx, &x->props, frame);
}

// Quality statistics of a packet: the quantiser in lambda units and the picture type.
int add_quality_stats(TQPacket *pkt, const x264_picture_t *out)
{
    // Bytes 0 to 3 hold the quantiser in little-endian order and byte 4 the picture type; the last
    // three are not written here.
    uint8_t *sd = tq_packet_new_side_data(pkt, TQ_PKT_DATA_QUALITY_STATS, 8);
    if (!sd)
        return TQERROR(ENOMEM);
    // The library reports the quantiser plus one: 24 means 23, stored as 23 * 118 = 2714, or bytes
    // 9A 0A 00 00.
    uint32_t q = (uint32_t)(out->i_qpplus1 - 1) * 118;
    for (int i = 0; i < 4; i++)
        sd[i] = (uint8_t)(q >> (8 * i));
    int type = TQ_PICTURE_TYPE_NONE;
    if (IS_X264_TYPE_I(out->i_type))
        type = TQ_PICTURE_TYPE_I;
    else if (out->i_type == X264_TYPE_P)
        type = TQ_PICTURE_TYPE_P;
    else if (IS_X264_TYPE_B(out->i_type))
        type = TQ_PICTURE_TYPE_B;
    sd[4] = (uint8_t)type;
    return 0;
}

// Returning 0 without setting got_packet means either that the library needs more input or, with a
// null frame, that it is empty.
int x264_encode_frame(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    X264Context *x = (X264Context *)cctx->priv_data;
    x264_picture_t pic, out;
    x264_nal_t *nals;
    int nnal;
    if (frame)
        fill_picture(cctx, x, frame, &pic);
    else if (!x264_encoder_delayed_frames(x->enc))
        return 0;
    int size;
    // While draining, frame threads may hand back nothing on a call with frames still held.
    do
        size = x264_encoder_encode(x->enc, &nals, &nnal, frame ? &pic : nullptr, &out);
    while (size == 0 && !frame && x264_encoder_delayed_frames(x->enc));
    if (size < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libx264 could not encode the frame\n");
        return ERRTAG_EXTERNAL;
    }
    // Normal while the lookahead fills: the picture was accepted, but no packet is ready yet.
    if (size == 0)
        return 0;
    // The library lays its units out one after the other.
    int ret = wrapper_packet_from_bytes(cctx, pkt, nals[0].p_payload, size);
    if (ret < 0)
        return ret;
    // Times come from the output picture, not from the frame just passed in. With B-frames the
    // first decoding times can be negative.
    pkt->pts = out.i_pts;
    pkt->dts = out.i_dts;
    if (out.b_keyframe)
        pkt->flags |= TQ_PKT_FLAG_KEY;
    // Only plain B-frames are droppable; a B-frame used as a reference has a type of its own and
    // is not marked.
    if (out.i_type == X264_TYPE_B)
        pkt->flags |= TQ_PKT_FLAG_DISPOSABLE;
    // The key is taken from the output picture because the packet may belong to a frame sent
    // several calls ago.
    wrapper_props_to_packet(cctx, &x->props, (uint64_t)(uintptr_t)out.opaque, pkt);
    if ((ret = add_quality_stats(pkt, &out)) < 0)
        return ret;
    *got_packet = 1;
    return 0;
}

// Offsets at which the option code stores values in the context; each field's type has to match
// its entry below.
#define OFF(f) (int)offsetof(X264Context, f)
#define VE (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
// For crf and qp, -1 means not given, which set_rate_control tests with >= 0, so a value of 0 is a
// real request.
const TQOption x264_options[] = {
    {"preset", "speed/quality preset (ultrafast ... placebo)", OFF(preset), TQ_OPT_TYPE_STRING, {.str = "medium"}, 0,
     0, VE, nullptr},
    {"tune", "tuning of the preset (film, animation, grain, stillimage, psnr, ssim, fastdecode, zerolatency)",
     OFF(tune), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, VE, nullptr},
    {"profile", "highest profile the stream may use (baseline, main, high, high10, high422, high444)", OFF(profile),
     TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, VE, nullptr},
    {"crf", "constant quality (0 lossless ... 51); the default rate control", OFF(crf), TQ_OPT_TYPE_FLOAT,
     {.dbl = -1}, -1, 51, VE, nullptr},
    {"qp", "constant quantiser", OFF(qp), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 81, VE, nullptr},
    {"x264-params", "further library parameters as key=value:key=value", OFF(params), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, VE, nullptr},
    {"stats", "file of the two-pass statistics", OFF(stats), TQ_OPT_TYPE_STRING, {.str = "x264_2pass.log"}, 0, 0, VE,
     nullptr},
    {"forced-idr", "forced key frames are IDR frames", OFF(forced_idr), TQ_OPT_TYPE_BOOL, {.i64 = 0}, -1, 1, VE,
     nullptr},
    {},
};
const TQClass x264_class = {"libx264", nullptr, x264_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                            nullptr, nullptr, nullptr};

// The library chooses rate, interval, B-frames and threads itself unless asked.
const TQCodecDefault x264_defaults[] = {
    {"b", "0"}, {"g", "-1"}, {"bf", "-1"}, {"refs", "-1"}, {"qmin", "-1"}, {"qmax", "-1"}, {"threads", "0"},
    {nullptr, nullptr},
};

// Each format here has a case in x264_csp_of; one added without it would be refused by init.
const int x264_pix_fmts[] = {
    TQ_PIX_FMT_YUV420P,     TQ_PIX_FMT_YUVJ420P,    TQ_PIX_FMT_YUV422P,     TQ_PIX_FMT_YUVJ422P, TQ_PIX_FMT_YUV444P,
    TQ_PIX_FMT_YUVJ444P,    TQ_PIX_FMT_YUV420P10LE, TQ_PIX_FMT_YUV422P10LE, TQ_PIX_FMT_YUV444P10LE,
    TQ_PIX_FMT_NONE,
};

} // namespace

// There is no pending callback because an encode call yields at most one packet, so nothing waits
// outside the library.
const TQCodec tq_libx264_encoder = {
    .name = "libx264", .long_name = "libx264 H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10", .type = TQMEDIA_TYPE_VIDEO,
    .id = TQ_CODEC_ID_H264,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    .priv_class = &x264_class, .wrapper_name = "libx264", .pix_fmts = x264_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(X264Context), .init = x264_init, .close = x264_close, .encode = x264_encode_frame,
    .defaults = x264_defaults,
};
