// "scale": resizes and converts pixel formats with the scaler library. The graph inserts
// it where two filters disagree; it then finds its target already on its output link.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "convert_filters.h"
#include "internal.h"
#include "tqscale/tqscale.h"
#include "tqutil/checked_math.h"
#include "tqutil/eval.h"
#include "tqutil/imgutils.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "video_geometry.h"

enum { KEEP_AR_DISABLE, KEEP_AR_DECREASE, KEEP_AR_INCREASE };

struct ScaleFilter {
    const TQClass *cls;
    char *w_expr, *h_expr, *size_str, *flags_str;
    char *in_matrix, *out_matrix, *in_range, *out_range;
    int force_ar, force_divisible_by;
    double param0, param1;
    TQSContext *scaler;
    int in_w, in_h, in_fmt;  // the input the context was made for
    int nb_bands;            // bands of output rows the scaler converts on the graph's threads
};

// What one slice job needs: the pictures of the call.
struct ScaleJob {
    TQSContext *scaler;
    const TQFrame *in;
    TQFrame *out;
};

#define OFFSET(x) offsetof(ScaleFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
static const TQOption scale_options[] = {
    STR("w", w_expr, "iw", "Output video width"),
    STR("h", h_expr, "ih", "Output video height"),
    STR("width", w_expr, "iw", "Output video width"),
    STR("height", h_expr, "ih", "Output video height"),
    STR("flags", flags_str, "", "Flags to pass to the scaler"),
    STR("size", size_str, nullptr, "set video size"),
    STR("s", size_str, nullptr, "set video size"),
    STR("in_color_matrix", in_matrix, "auto", "set input YCbCr type"),
    STR("out_color_matrix", out_matrix, nullptr, "set output YCbCr type"),
    STR("in_range", in_range, "auto", "set input color range"),
    STR("out_range", out_range, "auto", "set output color range"),
    {"force_original_aspect_ratio", "decrease or increase w/h if necessary to keep the original AR",
     OFFSET(force_ar), TQ_OPT_TYPE_INT, {.i64 = KEEP_AR_DISABLE}, 0, 2, FLAGS_V, "force_oar"},
    {"disable", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = KEEP_AR_DISABLE}, 0, 0, FLAGS_V, "force_oar"},
    {"decrease", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = KEEP_AR_DECREASE}, 0, 0, FLAGS_V, "force_oar"},
    {"increase", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = KEEP_AR_INCREASE}, 0, 0, FLAGS_V, "force_oar"},
    {"force_divisible_by", "enforce that the output resolution is divisible by a defined integer when "
     "force_original_aspect_ratio is used", OFFSET(force_divisible_by), TQ_OPT_TYPE_INT, {.i64 = 1}, 1, 256, FLAGS_V, nullptr},
    {"param0", "Scaler param 0", OFFSET(param0), TQ_OPT_TYPE_DOUBLE, {.dbl = TQS_PARAM_DEFAULT}, INT_MIN, INT_MAX, FLAGS_V, nullptr},
    {"param1", "Scaler param 1", OFFSET(param1), TQ_OPT_TYPE_DOUBLE, {.dbl = TQS_PARAM_DEFAULT}, INT_MIN, INT_MAX, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
// The scaling context is also a child object, so the scaler's own options ("tqs_flags",
// "param0", "src_range", ...) may be given to the filter; it exists from the first option
// search on and is the context the filter converts with.
static void *scale_child_next(void *obj, void *prev)
{
    auto *s = static_cast<ScaleFilter *>(obj);
    if (prev)
        return nullptr;
    if (!s->scaler)
        s->scaler = tqs_alloc_context();
    return s->scaler;
}

static const TQClass *scale_child_class_iterate(void **iter)
{
    const TQClass *c = *iter ? nullptr : tqs_get_class();
    *iter = (void *)1;
    return c;
}

static const TQClass scale_class = {"scale", nullptr, scale_options, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER,
                                    nullptr, scale_child_next, scale_child_class_iterate};

static const char *const size_vars[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "a", "sar", "dar",
                                        "hsub", "vsub", "ohsub", "ovsub", nullptr};
enum { V_IN_W, V_IW, V_IN_H, V_IH, V_OUT_W, V_OW, V_OUT_H, V_OH, V_A, V_SAR, V_DAR, V_HSUB, V_VSUB, V_OHSUB,
       V_OVSUB, V_NB };

static int scale_init(TQFilterContext *ctx)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    if (!s->scaler && !(s->scaler = tqs_alloc_context()))
        return TQERROR(ENOMEM);
    if (s->size_str) {
        int w, h;
        if (tq_parse_video_size(&w, &h, s->size_str) < 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid size '%s'\n", s->size_str);
            return TQERROR(EINVAL);
        }
        char buf[32];
        snprintf(buf, sizeof(buf), "%d", w);
        tq_free(s->w_expr);
        s->w_expr = tq_strdup(buf);
        snprintf(buf, sizeof(buf), "%d", h);
        tq_free(s->h_expr);
        s->h_expr = tq_strdup(buf);
        if (!s->w_expr || !s->h_expr)
            return TQERROR(ENOMEM);
    }
    return 0;
}

static void scale_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    tqs_free_context(&s->scaler);
}

static int eval_dim(TQFilterContext *ctx, const char *expr, double *vars, double *out)
{
    int ret = tq_expr_parse_and_eval(out, expr, size_vars, vars, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        tq_log(ctx, LOG_LEVEL_ERROR, "Error when evaluating the expression '%s'\n", expr);
    return ret;
}

// Output size from the expressions: w may use oh and h may use ow, so w is evaluated
// again once h is known. Negative values keep the aspect ratio (-n: divisible by n).
static int compute_size(TQFilterContext *ctx, const TQFilterLink *in, int *ow, int *oh)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    double v[V_NB] = {};
    v[V_IN_W] = v[V_IW] = in->w;
    v[V_IN_H] = v[V_IH] = in->h;
    v[V_A] = (double)in->w / in->h;
    v[V_SAR] = in->sample_aspect_ratio.num ? tq_q2d(in->sample_aspect_ratio) : 1;
    v[V_DAR] = v[V_A] * v[V_SAR];
    v[V_HSUB] = v[V_OHSUB] = 1 << (d ? d->log2_chroma_w : 0);
    v[V_VSUB] = v[V_OVSUB] = 1 << (d ? d->log2_chroma_h : 0);
    v[V_OUT_W] = v[V_OW] = NAN;
    v[V_OUT_H] = v[V_OH] = NAN;
    double w = 0, h = 0;
    eval_dim(ctx, s->w_expr, v, &w);  // may fail for now if it refers to oh
    v[V_OUT_W] = v[V_OW] = w;
    int ret = eval_dim(ctx, s->h_expr, v, &h);
    if (ret < 0)
        return ret;
    v[V_OUT_H] = v[V_OH] = h;
    if ((ret = eval_dim(ctx, s->w_expr, v, &w)) < 0)
        return ret;
    if (std::isnan(w) || std::isnan(h) || w > INT_MAX || h > INT_MAX || w < INT_MIN || h < INT_MIN) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid output size %gx%g\n", w, h);
        return TQERROR(EINVAL);
    }
    int iw = (int)w, ih = (int)h;
    if (iw < 0 && ih < 0)
        iw = ih = 0;  // "-1:-1" keeps the input size
    int wdiv = iw < 0 ? tq_sat_sub(0, iw) : 0, hdiv = ih < 0 ? tq_sat_sub(0, ih) : 0;
    if (iw == 0)
        iw = in->w;
    if (ih == 0)
        ih = in->h;
    if (wdiv)
        iw = tq_sat_mul(tq_sat_cast<int>(std::rint((double)ih * in->w / in->h / wdiv)), wdiv);
    if (hdiv)
        ih = tq_sat_mul(tq_sat_cast<int>(std::rint((double)iw * in->h / in->w / hdiv)), hdiv);
    if (s->force_ar != KEEP_AR_DISABLE) {
        int64_t kw = tq_rescale(ih, in->w, in->h), kh = tq_rescale(iw, in->h, in->w);
        if (s->force_ar == KEEP_AR_DECREASE) {
            iw = tq_sat_cast<int>(std::min<int64_t>(iw, kw));
            ih = tq_sat_cast<int>(std::min<int64_t>(ih, kh));
        } else {
            iw = tq_sat_cast<int>(std::max<int64_t>(iw, kw));
            ih = tq_sat_cast<int>(std::max<int64_t>(ih, kh));
        }
        int n = s->force_divisible_by;
        if (n > 1) {
            iw = s->force_ar == KEEP_AR_DECREASE ? iw / n * n : tq_sat_add(iw, n - 1) / n * n;
            ih = s->force_ar == KEEP_AR_DECREASE ? ih / n * n : tq_sat_add(ih, n - 1) / n * n;
        }
    }
    if (iw <= 0 || ih <= 0 || tq_image_check_size(iw, ih) < 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid output size %dx%d\n", iw, ih);
        return TQERROR(EINVAL);
    }
    *ow = iw;
    *oh = ih;
    return 0;
}

static int matrix_of(const char *name, int fallback)
{
    if (!name || !strcmp(name, "auto"))
        return fallback;
    static const struct { const char *name; int space; } names[] = {
        {"bt601", TQCOL_SPC_SMPTE170M}, {"bt470", TQCOL_SPC_BT470BG}, {"smpte170m", TQCOL_SPC_SMPTE170M},
        {"bt709", TQCOL_SPC_BT709},     {"fcc", TQCOL_SPC_FCC},        {"smpte240m", TQCOL_SPC_SMPTE240M},
        {"bt2020", TQCOL_SPC_BT2020_NCL},
    };
    for (const auto &n : names)
        if (!strcmp(n.name, name))
            return n.space;
    return fallback;
}

// -1 when unknown, else 0 limited / 1 full.
static int range_of(const char *name, int link_range)
{
    if (name && (!strcmp(name, "full") || !strcmp(name, "pc") || !strcmp(name, "jpeg")))
        return 1;
    if (name && (!strcmp(name, "limited") || !strcmp(name, "tv") || !strcmp(name, "mpeg")))
        return 0;
    return link_range == TQCOL_RANGE_JPEG ? 1 : link_range == TQCOL_RANGE_MPEG ? 0 : -1;
}

static int check_option_names(TQFilterContext *ctx)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    for (const char *r : {s->in_range, s->out_range})
        if (r && range_of(r, 0) < 0 && strcmp(r, "auto")) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Unknown colour range '%s'\n", r);
            return TQERROR(EINVAL);
        }
    return 0;
}

static int scale_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    int ret = check_option_names(ctx);
    if (ret < 0)
        return ret;
    if (!tqs_isSupportedInput(in->format) || !tqs_isSupportedOutput(outlink->format)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Cannot convert %s to %s\n", tq_get_pix_fmt_name(in->format) ?: "none",
               tq_get_pix_fmt_name(outlink->format) ?: "none");
        return TQERROR(EINVAL);
    }
    int w, h;
    if ((ret = compute_size(ctx, in, &w, &h)) < 0)
        return ret;
    outlink->w = w;
    outlink->h = h;
    if (in->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio = video_resized_sar(in->w, in->h, w, h, in->sample_aspect_ratio);
    const TQPixFmtDescriptor *od = tq_pix_fmt_desc_get(outlink->format);
    bool rgb_out = od && (od->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL));
    int out_range = range_of(s->out_range, outlink->color_range);
    if (rgb_out) {
        outlink->color_range = TQCOL_RANGE_JPEG;
        outlink->colorspace = TQCOL_SPC_RGB;
        // RGB has one range; the request holds for when the pictures become YUV.
        if (s->out_range && strcmp(s->out_range, "auto"))
            outlink->yuv_range = range_of(s->out_range, 0) ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
    } else {
        if (out_range >= 0)
            outlink->color_range = out_range ? TQCOL_RANGE_JPEG : TQCOL_RANGE_MPEG;
        // Without an output matrix the output is labelled with the input matrix it was
        // read with, so that a later conversion reads it the same way.
        int link_space = outlink->colorspace == TQCOL_SPC_RGB ? TQCOL_SPC_UNSPECIFIED : (int)outlink->colorspace;
        int space = matrix_of(s->out_matrix, matrix_of(s->in_matrix, link_space));
        // RGB made into YUV without a matrix named is made with the scaler's BT.601 one:
        // the pictures say so, and encoders signal the matrix they were really made with.
        const TQPixFmtDescriptor *id = tq_pix_fmt_desc_get(in->format);
        if (space == TQCOL_SPC_UNSPECIFIED && id && (id->flags & TQ_PIX_FMT_FLAG_RGB) &&
            !(od && (od->flags & TQ_PIX_FMT_FLAG_PAL)) && od && od->nb_components > 1)
            space = TQCOL_SPC_SMPTE170M;
        outlink->colorspace = (TQColorSpace)space;
    }
    tq_log(ctx, LOG_LEVEL_VERBOSE, "w:%d h:%d fmt:%s -> w:%d h:%d fmt:%s\n", in->w, in->h,
           tq_get_pix_fmt_name(in->format), w, h, tq_get_pix_fmt_name(outlink->format));
    return 0;
}

// Every band has a graph and scratch rows of its own (about half a megabyte at 1080p) and
// a thread to start and wake, whatever its height. With the thread count chosen by the
// graph (one per processor), bands of fewer output rows than this cost more in memory
// and start-up than they take off a job's time; a count the user asked for is his choice
// of speed over memory and is kept.
constexpr int kMinBandRows = 128;

static int band_count(const TQFilterGraph *graph, int out_h)
{
    int threads = tqfi_graph_thread_count(graph), by_rows = out_h / kMinBandRows;
    if (tqfi_graph_threads_asked(graph) > 0)
        return threads;
    return by_rows < 1 ? 1 : by_rows < threads ? by_rows : threads;
}

static int make_context(TQFilterContext *ctx, const TQFrame *in)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    TQSContext *c = s->scaler;
    int ret;
    if ((ret = tq_opt_set_int(c, "srcw", in->width, 0)) < 0 || (ret = tq_opt_set_int(c, "srch", in->height, 0)) < 0 ||
        (ret = tq_opt_set_pixel_fmt(c, "src_format", in->format, 0)) < 0 ||
        (ret = tq_opt_set_int(c, "dstw", outlink->w, 0)) < 0 || (ret = tq_opt_set_int(c, "dsth", outlink->h, 0)) < 0 ||
        (ret = tq_opt_set_pixel_fmt(c, "dst_format", outlink->format, 0)) < 0 ||
        (s->param0 != TQS_PARAM_DEFAULT && (ret = tq_opt_set_double(c, "param0", s->param0, 0)) < 0) ||
        (s->param1 != TQS_PARAM_DEFAULT && (ret = tq_opt_set_double(c, "param1", s->param1, 0)) < 0))
        return ret;
    if (s->flags_str && *s->flags_str && (ret = tq_opt_set(c, "tqs_flags", s->flags_str, 0)) < 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid scaler flags '%s'\n", s->flags_str);
        return ret;
    }
    int in_range = range_of(s->in_range, in->color_range);
    int out_range = outlink->color_range == TQCOL_RANGE_JPEG ? 1 : outlink->color_range == TQCOL_RANGE_MPEG ? 0 : -1;
    tq_opt_set_int(c, "src_range", in_range, 0);
    tq_opt_set_int(c, "dst_range", out_range, 0);
    int in_space = matrix_of(s->in_matrix, in->colorspace);
    tq_opt_set_int(c, "src_colorspace", in_space == TQCOL_SPC_RGB ? TQCOL_SPC_UNSPECIFIED : in_space, 0);
    tq_opt_set_int(c, "dst_colorspace", outlink->colorspace == TQCOL_SPC_RGB ? TQCOL_SPC_UNSPECIFIED : outlink->colorspace, 0);
    if ((ret = tqs_init_context(c, nullptr, nullptr)) < 0)
        return ret;
    if ((ret = tqs_split_bands(c, band_count(ctx->graph, outlink->h))) < 0)
        return ret;
    s->nb_bands = ret;
    s->in_w = in->width;
    s->in_h = in->height;
    s->in_fmt = in->format;
    return 0;
}

// Whether converting `in` to the output would leave every value as it is: same range and,
// for YUV, the same matrix (the caller checks size and format).
static bool is_identity(TQFilterContext *ctx, const TQFrame *in)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    const TQFilterLink *outlink = ctx->outputs[0];
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    // Unknown ranges are the format's own: full for RGB and the yuvj formats.
    int own = (d && (d->flags & TQ_PIX_FMT_FLAG_RGB)) || (d && !strncmp(d->name, "yuvj", 4)) ? 1 : 0;
    int in_range = range_of(s->in_range, in->color_range), out_range = range_of(nullptr, outlink->color_range);
    if ((in_range < 0 ? own : in_range) != (out_range < 0 ? own : out_range))
        return false;
    if (d && (d->flags & TQ_PIX_FMT_FLAG_RGB))
        return true;
    int in_space = matrix_of(s->in_matrix, in->colorspace);
    return in_space == outlink->colorspace || in_space == TQCOL_SPC_UNSPECIFIED ||
           outlink->colorspace == TQCOL_SPC_UNSPECIFIED;
}

static int scale_band_job(void *arg, int job, int nb_jobs)
{
    (void)nb_jobs;
    auto *j = static_cast<ScaleJob *>(arg);
    return tqs_scale_band(j->scaler, j->in->data, j->in->linesize, j->out->data, j->out->linesize, job);
}

// The whole picture, in bands on the graph's threads when the scaler was split.
static int scale_picture(TQFilterContext *ctx, const TQFrame *in, TQFrame *out)
{
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    if (s->nb_bands > 1) {
        ScaleJob job{s->scaler, in, out};
        return tqfi_graph_execute(ctx->graph, scale_band_job, &job, s->nb_bands);
    }
    return tqs_scale(s->scaler, in->data, in->linesize, 0, in->height, out->data, out->linesize);
}

static int scale_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<ScaleFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    if (in->width == outlink->w && in->height == outlink->h && in->format == outlink->format &&
        is_identity(ctx, in)) {
        in->sample_aspect_ratio = outlink->sample_aspect_ratio;
        in->color_range = outlink->color_range;
        in->colorspace = outlink->colorspace;
        return tqfi_filter_frame(outlink, in);
    }
    int ret = 0;
    if (!s->in_w || in->width != s->in_w || in->height != s->in_h || in->format != s->in_fmt)
        ret = make_context(ctx, in);
    TQFrame *out = ret < 0 ? nullptr : tqfi_get_video_buffer(outlink, outlink->w, outlink->h);
    if (ret >= 0 && !out)
        ret = TQERROR(ENOMEM);
    if (ret >= 0)
        ret = tq_frame_copy_props(out, in);
    if (ret >= 0) {
        ret = scale_picture(ctx, in, out);
        out->width = outlink->w;
        out->height = outlink->h;
        out->format = outlink->format;
        out->sample_aspect_ratio = outlink->sample_aspect_ratio;
        out->color_range = outlink->color_range;
        out->colorspace = outlink->colorspace;
    }
    tq_frame_free(&in);
    if (ret < 0) {
        tq_frame_free(&out);
        return ret;
    }
    return tqfi_filter_frame(outlink, out);
}

static const TQFilterPad scale_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, scale_filter_frame, nullptr, nullptr}};
static const TQFilterPad scale_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, scale_config_output}};

const TQFilter tq_vf_scale = {
    "scale", "Scale the input video size and/or convert the image format.", scale_inputs, scale_outputs, 1, 1,
    &scale_class, TQFILTER_FLAG_SLICE_THREADS, sizeof(ScaleFilter), scale_init, scale_uninit, nullptr, nullptr, nullptr,
};
