// "crop": keeps a rectangle of the picture. The output shares the input's buffers; only
// the plane pointers move. Position expressions are evaluated for every frame.
#include <cerrno>
#include <cmath>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/eval.h"
#include "video_geometry.h"

// Cuts a rectangle of fixed size out of each frame by moving its plane pointers, without copying
// pixels. When the output link is configured, crop_config_output evaluates the size expressions,
// settles w and h and parses the position expressions. crop_filter_frame then evaluates those for
// each frame, clamps the result to the picture and passes the same frame on. Both steps share the
// vars array, so the sizes stored at configuration are still there when a position is computed;
// configuration must therefore come before the first frame.
struct CropFilter {
    const TQClass *cls;
    char *w_expr, *h_expr, *x_expr, *y_expr;
    int keep_aspect, exact;
    int w, h;
    // Parsed anew at each configuration and owned by this struct; crop_uninit frees them.
    TQExpr *x_pexpr, *y_pexpr;
    double vars[17];  // indexed by the C_* values below
};

static const char *const crop_vars[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "x", "y", "a",
                                        "sar", "dar", "hsub", "vsub", "n", "t", nullptr};
// The order must match crop_vars name for name, as a value is found by the index of its name. The
// static_assert checks the count, not the order. Long and short names have separate slots, so both
// must be written.
enum { C_IN_W, C_IW, C_IN_H, C_IH, C_OUT_W, C_OW, C_OUT_H, C_OH, C_X, C_Y, C_A, C_SAR, C_DAR, C_HSUB, C_VSUB, C_N,
       C_T, C_NB };
static_assert(C_NB == 17, "CropFilter::vars holds every variable");

#define OFFSET(x) offsetof(CropFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
// Names that share a field, such as out_w and w, set the same expression. The default position
// centres the rectangle: 1920 pixels cut to 1280 give x = 320.
static const TQOption crop_options[] = {
    STR("out_w", w_expr, "iw", "set the width crop area expression"),
    STR("w", w_expr, "iw", "set the width crop area expression"),
    STR("out_h", h_expr, "ih", "set the height crop area expression"),
    STR("h", h_expr, "ih", "set the height crop area expression"),
    STR("x", x_expr, "(in_w-out_w)/2", "set the x crop area expression"),
    STR("y", y_expr, "(in_h-out_h)/2", "set the y crop area expression"),
    {"keep_aspect", "keep aspect ratio", OFFSET(keep_aspect), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    {"exact", "do exact cropping", OFFSET(exact), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(crop);

// The crop filter reorders its positional options: "w:h:x:y".
static void crop_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<CropFilter *>(ctx->priv);
    tq_expr_free(&s->x_pexpr);
    tq_expr_free(&s->y_pexpr);
}

// Returns 1 to take the input format as it is, or 0 after naming a substitute in want.
// crop_filter_frame depends on this, because it reaches the rectangle purely by byte offsets into
// the planes.
static int crop_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    if (video_format_is_movable(in->format))
        return 1;
    want->format = video_movable_format(in->format);
    return 0;
}

static int eval_once(TQFilterContext *ctx, const char *expr, double *vars, double *out)
{
    int ret = tq_expr_parse_and_eval(out, expr, crop_vars, vars, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        tq_log(ctx, LOG_LEVEL_ERROR, "Error when evaluating the expression '%s'\n", expr);
    return ret;
}

static int crop_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<CropFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    double *v = s->vars;
    v[C_IN_W] = v[C_IW] = in->w;
    v[C_IN_H] = v[C_IH] = in->h;
    v[C_A] = (double)in->w / in->h;
    // A ratio with numerator 0 is unknown and counts as square pixels, so sar and dar stay usable
    // in expressions.
    v[C_SAR] = in->sample_aspect_ratio.num ? tq_q2d(in->sample_aspect_ratio) : 1;
    v[C_DAR] = v[C_A] * v[C_SAR];
    v[C_HSUB] = 1 << d->log2_chroma_w;
    v[C_VSUB] = 1 << d->log2_chroma_h;
    // Position, frame number and time do not exist yet. Arithmetic on NaN gives NaN, so a size
    // computed from them fails the range check below.
    v[C_X] = v[C_Y] = v[C_N] = v[C_T] = NAN;
    v[C_OUT_W] = v[C_OW] = v[C_OUT_H] = v[C_OH] = NAN;
    double w = NAN, h = NAN;
    // The width may refer to the height, so this result is provisional and its return code is
    // ignored. With w = 2*oh and h = ih/2 on a 1080-line input, this pass gives NaN, then h
    // becomes 540 and the second pass gives w = 1080.
    eval_once(ctx, s->w_expr, v, &w);
    v[C_OUT_W] = v[C_OW] = w;
    int ret = eval_once(ctx, s->h_expr, v, &h);
    if (ret < 0)
        return ret;
    v[C_OUT_H] = v[C_OH] = h;
    if ((ret = eval_once(ctx, s->w_expr, v, &w)) < 0)
        return ret;
    v[C_OUT_W] = v[C_OW] = w;
    // The test is negated so that NaN, which fails every comparison, is refused too. It also keeps
    // the casts to int in range.
    if (!(w >= 1 && h >= 1 && w <= in->w && h <= in->h)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid too big or non positive size for width '%g' or height '%g'\n", w, h);
        return TQERROR(EINVAL);
    }
    s->w = (int)w;
    s->h = (int)h;
    // Clearing the low bits rounds down to whole chroma samples: with a shift of 1, 641 becomes
    // 640. If either side would drop to 0, as a width of 1 does, both return to their unrounded
    // size.
    if (!s->exact) {
        s->w &= ~((1 << d->log2_chroma_w) - 1);
        s->h &= ~((1 << d->log2_chroma_h) - 1);
        if (!s->w || !s->h) {
            s->w = (int)w;
            s->h = (int)h;
        }
    }
    // Position expressions must see the final size, or a centred rectangle would be placed for the
    // unrounded one.
    v[C_OUT_W] = v[C_OW] = s->w;
    v[C_OUT_H] = v[C_OH] = s->h;
    // A repeated configuration would otherwise overwrite the earlier parsed expressions and leak
    // them.
    tq_expr_free(&s->x_pexpr);
    tq_expr_free(&s->y_pexpr);
    if ((ret = tq_expr_parse(&s->x_pexpr, s->x_expr, crop_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx)) < 0 ||
        (ret = tq_expr_parse(&s->y_pexpr, s->y_expr, crop_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx)) < 0)
        return ret;
    outlink->w = s->w;
    outlink->h = s->h;
    if (s->keep_aspect && in->sample_aspect_ratio.num)
        outlink->sample_aspect_ratio = video_resized_sar(in->w, in->h, s->w, s->h, in->sample_aspect_ratio);
    return 0;
}

// Turns an expression result into an offset from 0 to max. NaN becomes 0 and infinities land on
// the nearer end; clamping before the cast matters because converting an out-of-range double to
// int is undefined.
static int clip_position(double v, int max)
{
    if (std::isnan(v))
        return 0;
    return (int)std::fmin(std::fmax(v, 0), max);
}

static int crop_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<CropFilter *>(ctx->priv);
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(frame->format);
    double *v = s->vars;
    v[C_N] = (double)inlink->frame_count_in - 1;
    v[C_T] = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tq_q2d(inlink->time_base);
    // At this first evaluation y still holds the previous frame's value, or NaN on the first
    // frame. The result lets y refer to x, and x is then computed again with the new y.
    v[C_X] = tq_expr_eval(s->x_pexpr, v, nullptr);
    v[C_Y] = tq_expr_eval(s->y_pexpr, v, nullptr);
    v[C_X] = tq_expr_eval(s->x_pexpr, v, nullptr);  // x may refer to y
    int x = clip_position(v[C_X], frame->width - s->w), y = clip_position(v[C_Y], frame->height - s->h);
    // Chroma can move only by whole samples. With a shift of 1, x = 51 becomes 50, so chroma moves
    // by 25 and stays aligned with luma.
    if (!s->exact) {
        x &= ~((1 << d->log2_chroma_w) - 1);
        y &= ~((1 << d->log2_chroma_h) - 1);
    }
    PlaneGeometry pl[4];
    int n = video_planes(frame->format, frame->width, frame->height, pl);
    // The offset is scaled to each plane's own resolution: y = 100 with a vertical shift of 1
    // moves chroma down 50 rows. Widening to ptrdiff_t first keeps the product from overflowing
    // int and allows a negative linesize.
    for (int p = 0; p < n; p++)
        frame->data[p] += (ptrdiff_t)(y >> pl[p].log2_h) * frame->linesize[p] + (ptrdiff_t)(x >> pl[p].log2_w) * pl[p].step;
    frame->width = s->w;
    frame->height = s->h;
    frame->sample_aspect_ratio = ctx->outputs[0]->sample_aspect_ratio;
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

static const TQFilterPad crop_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, crop_filter_frame, nullptr, nullptr}};
static const TQFilterPad crop_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, crop_config_output}};

const TQFilter tq_vf_crop = {
    "crop", "Crop the input video.", crop_inputs, crop_outputs, 1, 1, &crop_class, 0, sizeof(CropFilter), nullptr,
    crop_uninit, crop_negotiate, nullptr, nullptr,
};
