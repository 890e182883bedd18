// HEVC encoder on libx265 (8-bit 4:2:0, 4:2:2 and 4:4:4). Settings go through the
// library's own parameter parser, so that they keep their documented names.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <x265.h>

#include "codec_wrapper.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Wraps one libx265 encoder instance per codec context. Opening turns the generic codec fields and
// the private options into library parameters, opens the encoder and, when global headers are
// wanted, stores the parameter sets as extradata. Encoding passes one frame in and takes at most
// one coded picture out. Because pictures come out late and in a different order, a per-frame
// properties entry travels through the library as user data and is matched up again on output.
// Closing releases whatever opening managed to create. The option table at the end fills the
// leading fields of the context by offset.
struct X265Context {
    const TQClass *tq_class;
    char *preset;
    char *tune;
    char *profile;
    float crf;
    int qp;
    char *params;
    char *stats;
    x265_param *param;
    x265_encoder *enc;
    x265_picture *pic;
    WrapperPropsRing props;
};

// Gives the library's name for the chroma layout, or null, which x265_init uses as its test for an
// unsupported format. A format added here must also be added to x265_pix_fmts.
const char *csp_name(int pix_fmt)
{
    switch (pix_fmt) {
    case TQ_PIX_FMT_YUV420P: return "i420";
    case TQ_PIX_FMT_YUV422P: return "i422";
    case TQ_PIX_FMT_YUV444P: return "i444";
    default: return nullptr;
    }
}

// Any negative parser result, whether for an unknown name or a bad value, becomes EINVAL, with
// both strings logged.
int set(TQCodecContext *cctx, X265Context *x, const char *name, const std::string &value)
{
    if (x265_param_parse(x->param, name, value.c_str()) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid value \"%s\" for param \"%s\".\n", value.c_str(), name);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Runs after the preset has filled the parameters, so a field left unset here keeps the preset's
// value. The order matters: a later setting overwrites an earlier one.
int apply_settings(TQCodecContext *cctx, X265Context *x, const char *csp)
{
    char rate[64];
    // Without a frame rate, the inverted time base stands in: 1/25 gives "25/1".
    const TQRational fr = cctx->framerate.num > 0 ? cctx->framerate : TQRational{cctx->time_base.den, cctx->time_base.num};
    snprintf(rate, sizeof(rate), "%d/%d", fr.num, fr.den);
    int ret = 0;
    // The first failure sticks in ret and turns the remaining calls into no-ops, so the list below
    // needs no check after each line.
    auto s = [&](const char *name, const std::string &value) {
        if (ret >= 0)
            ret = set(cctx, x, name, value);
    };
    s("input-res", std::to_string(cctx->width) + "x" + std::to_string(cctx->height));
    s("input-csp", csp);
    s("fps", rate);
    s("annexb", "1");
    // With global headers the parameter sets go to the extradata through write_extradata;
    // otherwise the library repeats them in the stream at keyframes.
    s("repeat-headers", (cctx->flags & TQ_CODEC_FLAG_GLOBAL_HEADER) ? "0" : "1");
    s("log-level", "warning");
    // Zero lets the library choose the number of frame threads. A count of one also disables the
    // worker pools below, since frame-threads alone would leave them running.
    s("frame-threads", std::to_string(cctx->thread_count > 0 ? cctx->thread_count : 0));
    if (cctx->thread_count == 1)
        s("pools", "none");
    // One rate control is chosen, in the order bit rate, crf, qp. When none is set, nothing is
    // passed and the library's own mode stands. A crf of 23 is sent as "23.000000".
    if (cctx->bit_rate > 0)
        s("bitrate", std::to_string(wrapper_kbit_rate(cctx, "b", &cctx->bit_rate, INT_MAX)));
    else if (x->crf >= 0)
        s("crf", std::to_string(x->crf));
    else if (x->qp >= 0)
        s("qp", std::to_string(x->qp));
    // Negative means unset here and for the B-frames below, while zero is a real value and is
    // passed on.
    if (cctx->gop_size >= 0)
        s("keyint", std::to_string(cctx->gop_size));
    if (cctx->max_b_frames >= 0)
        s("bframes", std::to_string(cctx->max_b_frames));
    if (cctx->sample_aspect_ratio.num > 0)
        s("sar", std::to_string(cctx->sample_aspect_ratio.num) + ":" + std::to_string(cctx->sample_aspect_ratio.den));
    // If both pass flags are set, the first pass wins.
    if (cctx->flags & (TQ_CODEC_FLAG_PASS1 | TQ_CODEC_FLAG_PASS2)) {
        s("pass", (cctx->flags & TQ_CODEC_FLAG_PASS1) ? "1" : "2");
        if (x->stats)
            s("stats", x->stats);
    }
    // The free-form parameters come last, so they can override what was derived from the context
    // above.
    if (ret < 0 || !x->params || !*x->params)
        return ret;
    // "key=value:key=value" as the library names them.
    std::string all = x->params;
    // Splits at colons, then at the first equals sign. "aq-mode=3:no-sao" sets aq-mode to "3" and
    // no-sao to "1". Empty pieces are skipped. The test is pos <= size because a trailing colon
    // leaves pos equal to the size, where substr still validly returns an empty string.
    for (size_t pos = 0; pos <= all.size() && ret >= 0;) {
        size_t end = all.find(':', pos);
        std::string kv = all.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        size_t eq = kv.find('=');
        if (!kv.empty())
            s(kv.substr(0, eq).c_str(), eq == std::string::npos ? "1" : kv.substr(eq + 1));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return ret;
}

// The stream's colour tags go into the VUI; the library writes a section only when
// its present flag is set, so unspecified values leave the stream silent.
void set_colour_description(const TQCodecContext *cctx, x265_param *p)
{
    bool described = cctx->color_primaries != TQCOL_PRI_UNSPECIFIED || cctx->color_trc != TQCOL_TRC_UNSPECIFIED ||
                     cctx->colorspace != TQCOL_SPC_UNSPECIFIED;
    bool full = cctx->color_range == TQCOL_RANGE_JPEG;
    // A known range is enough to write this section. Limited range with unspecified colours gives
    // a full-range flag of 0 and no colour description.
    if (described || cctx->color_range != TQCOL_RANGE_UNSPECIFIED) {
        p->vui.bEnableVideoSignalTypePresentFlag = 1;
        p->vui.videoFormat = 5;  // unspecified
        p->vui.bEnableVideoFullRangeFlag = full;
    }
    // The three codes share one present flag, so a single known value causes all of them to be
    // written, the others as unspecified.
    if (described) {
        p->vui.bEnableColorDescriptionPresentFlag = 1;
        p->vui.colorPrimaries = cctx->color_primaries;
        p->vui.transferCharacteristics = cctx->color_trc;
        p->vui.matrixCoeffs = cctx->colorspace;
    }
    // The VUI counts chroma positions from 0 and the context enum has its unspecified value below
    // them, hence the minus one: 1 is written as 0. Both fields get the same position.
    if (cctx->chroma_sample_location != TQCHROMA_LOC_UNSPECIFIED && cctx->pix_fmt == TQ_PIX_FMT_YUV420P) {
        p->vui.bEnableChromaLocInfoPresentFlag = 1;
        p->vui.chromaSampleLocTypeTopField = p->vui.chromaSampleLocTypeBottomField =
            cctx->chroma_sample_location - 1;
    }
}

// Collects the VPS, SPS and PPS with their start codes and leaves out other header units, such as
// SEI messages. The payloads belong to the encoder, so they are copied into v before being handed
// on.
int write_extradata(TQCodecContext *cctx, X265Context *x)
{
    x265_nal *nals;
    uint32_t n;
    if (x265_encoder_headers(x->enc, &nals, &n) < 0)
        return ERRTAG_EXTERNAL;
    std::vector<uint8_t> v;
    for (uint32_t i = 0; i < n; i++)
        if (nals[i].type == NAL_UNIT_VPS || nals[i].type == NAL_UNIT_SPS || nals[i].type == NAL_UNIT_PPS)
            v.insert(v.end(), nals[i].payload, nals[i].payload + nals[i].sizeBytes);
    return wrapper_set_extradata(cctx, v.data(), v.size());
}

// Steps depend on each other: preset, settings, profile, open. An early return leaves the objects
// made so far in the context, where x265_close can find them.
int x265_init(TQCodecContext *cctx)
{
    X265Context *x = (X265Context *)cctx->priv_data;
    const char *csp = csp_name(cctx->pix_fmt);
    if (!csp) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Pixel format %s is not supported by libx265\n",
               tq_get_pix_fmt_name(cctx->pix_fmt) ? tq_get_pix_fmt_name(cctx->pix_fmt) : "none");
        return TQERROR(EINVAL);
    }
    if (!(x->param = x265_param_alloc()))
        return TQERROR(ENOMEM);
    // Must precede the other settings because it resets the whole parameter set to defaults before
    // applying preset and tune.
    if (x265_param_default_preset(x->param, x->preset, x->tune) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid preset or tune.\n");
        return TQERROR(EINVAL);
    }
    int ret = apply_settings(cctx, x, csp);
    if (ret < 0)
        return ret;
    set_colour_description(cctx, x->param);
    // Applied after the settings because the library checks the profile against the chosen chroma
    // format and limits the parameters to fit it.
    if (x->profile && *x->profile && x265_param_apply_profile(x->param, x->profile) < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Invalid or incompatible profile set: %s.\n", x->profile);
        return TQERROR(EINVAL);
    }
    if (!(x->enc = x265_encoder_open(x->param))) {
        tq_log(cctx, LOG_LEVEL_ERROR, "Cannot open libx265 encoder.\n");
        return TQERROR(EINVAL);
    }
    if (!(x->pic = x265_picture_alloc()))
        return TQERROR(ENOMEM);
    // Opening may adjust parameters, so they are read back before the reorder depth is derived.
    // With B-frames the depth is 2 if they can be references (pyramid) and 1 if not; without them
    // it is 0.
    x265_encoder_parameters(x->enc, x->param);
    cctx->has_b_frames = x->param->bframes ? (x->param->bBPyramid ? 2 : 1) : 0;
    if (cctx->flags & TQ_CODEC_FLAG_GLOBAL_HEADER)
        return write_extradata(cctx, x);
    return 0;
}

// Each object is tested first, so this also works after an x265_init that stopped halfway. The
// pointers are cleared so that a second call finds nothing to release.
int x265_close(TQCodecContext *cctx)
{
    X265Context *x = (X265Context *)cctx->priv_data;
    if (x->enc)
        x265_encoder_close(x->enc);
    if (x->pic)
        x265_picture_free(x->pic);
    if (x->param)
        x265_param_free(x->param);
    x->enc = nullptr;
    x->pic = nullptr;
    x->param = nullptr;
    wrapper_props_clear(&x->props);
    return 0;
}

// A null frame leaves the input null, which asks the library to flush delayed pictures, one per
// call.
int x265_encode_frame(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet)
{
    X265Context *x = (X265Context *)cctx->priv_data;
    x265_picture *in = nullptr;
    if (frame) {
        in = x->pic;
        // Reinitialised for each frame because the same picture object is reused; this clears what
        // the previous frame left in it. The planes are then borrowed from the frame, not copied
        // here.
        x265_picture_init(x->param, in);
        for (int i = 0; i < 3; i++) {
            in->planes[i] = frame->data[i];
            in->stride[i] = frame->linesize[i];
        }
        in->pts = frame->pts;
        in->bitDepth = 8;
        // A frame marked as intra is forced to IDR; for others the library decides the type.
        in->sliceType = frame->pict_type == TQ_PICTURE_TYPE_I ? X265_TYPE_IDR : X265_TYPE_AUTO;
        // The pointer field carries an integer key, not an address. The library returns it with
        // the matching output picture, whose key is used below to restore the properties.
        in->userData = (void *)(uintptr_t)wrapper_props_put_frame(cctx, &x->props, frame);
    }
    x265_picture out;
    x265_picture_init(x->param, &out);
    x265_nal *nals;
    uint32_t n = 0;
    int r = x265_encoder_encode(x->enc, &nals, &n, in, &out);
    if (r < 0) {
        tq_log(cctx, LOG_LEVEL_ERROR, "libx265 could not encode the frame\n");
        return ERRTAG_EXTERNAL;
    }
    // No output is normal while the lookahead fills or when flushing has finished: the call
    // succeeds and got_packet is left untouched.
    if (r == 0 || n == 0)
        return 0;
    // The units of one picture are joined into a single packet, so their total size is needed
    // before allocating.
    int64_t size = 0;
    for (uint32_t i = 0; i < n; i++)
        size += nals[i].sizeBytes;
    int ret = tqcodec_alloc_packet(cctx, pkt, size);
    if (ret < 0)
        return ret;
    uint8_t *p = pkt->data;
    for (uint32_t i = 0; i < n; i++) {
        memcpy(p, nals[i].payload, nals[i].sizeBytes);
        p += nals[i].sizeBytes;
    }
    // Timestamps passed through the library unscaled, so they are still in the codec time base.
    pkt->time_base = cctx->time_base;
    pkt->pts = out.pts;
    pkt->dts = out.dts;
    if (IS_X265_TYPE_I(out.sliceType))  // IDR and CRA pictures are random-access points
        pkt->flags |= TQ_PKT_FLAG_KEY;
    wrapper_props_to_packet(cctx, &x->props, (uint64_t)(uintptr_t)out.userData, pkt);
    *got_packet = 1;
    return 0;
}

// Options are stored by byte offset, so the type given in the table must match the field: a float
// for crf, an int for qp, a char pointer for strings.
#define OFF(f) (int)offsetof(X265Context, f)
#define VE (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM)
const TQOption x265_options[] = {
    {"preset", "speed/quality preset (ultrafast ... placebo)", OFF(preset), TQ_OPT_TYPE_STRING, {.str = "medium"}, 0,
     0, VE, nullptr},
    {"tune", "tuning of the preset", OFF(tune), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, VE, nullptr},
    {"profile", "profile (main, main422-8, main444-8, ...)", OFF(profile), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0,
     0, VE, nullptr},
    {"crf", "constant quality (0 ... 51); the default rate control", OFF(crf), TQ_OPT_TYPE_FLOAT, {.dbl = -1}, -1,
     51, VE, nullptr},
    {"qp", "constant quantiser", OFF(qp), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 51, VE, nullptr},
    {"x265-params", "further library parameters as key=value:key=value", OFF(params), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, VE, nullptr},
    {"x265-stats", "file of the two-pass statistics", OFF(stats), TQ_OPT_TYPE_STRING, {.str = "x265_2pass.log"}, 0,
     0, VE, nullptr},
    {},
};
const TQClass x265_class = {"libx265", nullptr, x265_options, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER,
                            nullptr, nullptr, nullptr};
// These keep apply_settings from overriding the preset: bit rate 0 leaves room for crf or qp, and
// -1 skips keyint and bframes.
const TQCodecDefault x265_defaults[] = {
    {"b", "0"}, {"g", "-1"}, {"bf", "-1"}, {"threads", "0"}, {nullptr, nullptr},
};
const int x265_pix_fmts[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV422P, TQ_PIX_FMT_YUV444P, TQ_PIX_FMT_NONE};

} // namespace

// The delay capability goes with the null-frame flush in x265_encode_frame: callers must drain the
// encoder to get the last pictures.
const TQCodec tq_libx265_encoder = {
    .name = "libx265", .long_name = "libx265 H.265 / HEVC", .type = TQMEDIA_TYPE_VIDEO, .id = TQ_CODEC_ID_HEVC,
    .capabilities = TQ_CODEC_CAP_DELAY | TQ_CODEC_CAP_OTHER_THREADS | TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE,
    .priv_class = &x265_class, .wrapper_name = "libx265", .pix_fmts = x265_pix_fmts, .is_encoder = 1,
    .priv_data_size = (int)sizeof(X265Context), .init = x265_init, .close = x265_close, .encode = x265_encode_frame,
    .defaults = x265_defaults,
};
