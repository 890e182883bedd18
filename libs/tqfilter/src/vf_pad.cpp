// "pad": places the picture on a larger canvas of one colour.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/parseutils.h"
#include "video_geometry.h"

// Places each picture on a larger canvas whose size, offset and colour are worked out when the
// output link is configured. Negotiation first secures a movable format without a palette.
// pad_config_output then evaluates the expressions, checks the geometry and stores it in the
// context, and pad_filter_frame only reads it: it fills a new frame with the colour and copies the
// picture over that, plane by plane. The expressions therefore cannot vary from frame to frame.
struct PadFilter {
    const TQClass *cls;
    char *w_expr, *h_expr, *x_expr, *y_expr;
    uint8_t rgba[4];
    // A numerator of 0, the default, turns the aspect adjustment off.
    TQRational aspect;
    int w, h, x, y;
    DrawColor color;
};

static const char *const pad_vars[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "x", "y", "a",
                                       "sar", "dar", "hsub", "vsub", nullptr};
// Indexes the value array in pad_config_output and must keep the order of pad_vars.
enum { P_IN_W, P_IW, P_IN_H, P_IH, P_OUT_W, P_OW, P_OUT_H, P_OH, P_X, P_Y, P_A, P_SAR, P_DAR, P_HSUB, P_VSUB, P_NB };

#define OFFSET(x) offsetof(PadFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
static const TQOption pad_options[] = {
    STR("width", w_expr, "iw", "set the pad area width expression"),
    STR("height", h_expr, "ih", "set the pad area height expression"),
    STR("x", x_expr, "0", "set the x offset expression for the input image position"),
    STR("y", y_expr, "0", "set the y offset expression for the input image position"),
    {"color", "set the color of the padded area border", OFFSET(rgba), TQ_OPT_TYPE_COLOR, {.str = "black"}, 0, 0, FLAGS_V, nullptr},
    STR("w", w_expr, "iw", "set the pad area width expression"),
    STR("h", h_expr, "ih", "set the pad area height expression"),
    {"aspect", "pad to fit an aspect instead of a resolution", OFFSET(aspect), TQ_OPT_TYPE_RATIONAL, {.q = {0, 1}}, 0, 10000, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(pad);

// Palette input is sent to RGBA, since the canvas colour need not be among the palette's entries.
static int pad_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    if (video_format_is_movable(in->format) && !(d->flags & TQ_PIX_FMT_FLAG_PAL))
        return 1;
    want->format = (d->flags & TQ_PIX_FMT_FLAG_PAL) ? TQ_PIX_FMT_RGBA : video_movable_format(in->format);
    return 0;
}

static int eval(TQFilterContext *ctx, const char *e, double *v, double *out)
{
    int ret = tq_expr_parse_and_eval(out, e, pad_vars, v, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        tq_log(ctx, LOG_LEVEL_ERROR, "Error when evaluating the expression '%s'\n", e);
    return ret;
}

static int pad_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<PadFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    double v[P_NB];
    v[P_IN_W] = v[P_IW] = in->w;
    v[P_IN_H] = v[P_IH] = in->h;
    // Not known yet. NAN makes an expression that uses one of these too early yield NAN instead of
    // a stray number.
    v[P_OUT_W] = v[P_OW] = v[P_OUT_H] = v[P_OH] = v[P_X] = v[P_Y] = NAN;
    v[P_A] = (double)in->w / in->h;
    // An unset sample aspect ratio counts as square pixels.
    v[P_SAR] = in->sample_aspect_ratio.num ? tq_q2d(in->sample_aspect_ratio) : 1;
    v[P_DAR] = v[P_A] * v[P_SAR];
    v[P_HSUB] = 1 << d->log2_chroma_w;
    v[P_VSUB] = 1 << d->log2_chroma_h;
    double w = NAN, h = NAN, x = NAN, y = NAN;
    // Width is evaluated again after height so that each can refer to the other. With a width of
    // oh*2 and a height of 360, this pass gives NAN and the second gives 720. An error is not
    // acted on here, because the second pass evaluates the same string and does check.
    eval(ctx, s->w_expr, v, &w);
    v[P_OUT_W] = v[P_OW] = w;
    int ret = eval(ctx, s->h_expr, v, &h);
    if (ret < 0)
        return ret;
    v[P_OUT_H] = v[P_OH] = h;
    if ((ret = eval(ctx, s->w_expr, v, &w)) < 0)
        return ret;
    if (w == 0)
        w = in->w;
    if (h == 0)
        h = in->h;
    if (s->aspect.num > 0) {
        // Dividing by the sample aspect turns the display ratio into a ratio of pixel counts. Only
        // one side changes, and it grows: 1440x1080 with aspect 16/9 and square pixels has 1080 >=
        // 810, so the width becomes 1920.
        double adjusted = tq_q2d(s->aspect) / v[P_SAR];
        if (h < w / adjusted)
            h = w / adjusted;
        else
            w = h * adjusted;
    }
    v[P_OUT_W] = v[P_OW] = w;
    v[P_OUT_H] = v[P_OH] = h;
    // The same two passes as for the size, so x may depend on y and y on x.
    eval(ctx, s->x_expr, v, &x);
    v[P_X] = x;
    if ((ret = eval(ctx, s->y_expr, v, &y)) < 0)
        return ret;
    v[P_Y] = y;
    if ((ret = eval(ctx, s->x_expr, v, &x)) < 0)
        return ret;
    // Centring waits until both expressions are done, so the y expression sees the negative x as
    // given and not the centred one.
    if (x < 0)
        x = (w - in->w) / 2;  // negative offsets centre the picture
    if (y < 0)
        y = (h - in->h) / 2;
    // Masks that round down to whole chroma samples. With log2_chroma_w = 1 the mask is 1, and an
    // x of 101 becomes 100.
    int mw = (1 << d->log2_chroma_w) - 1, mh = (1 << d->log2_chroma_h) - 1;
    s->w = (int)w & ~mw;
    s->h = (int)h & ~mh;
    s->x = (int)x & ~mw;
    s->y = (int)y & ~mh;
    // The picture must lie wholly inside the canvas, as pad_filter_frame copies its rows without
    // any bounds test.
    if (std::isnan(w) || std::isnan(h) || s->w < in->w || s->h < in->h || s->x < 0 || s->y < 0 ||
        s->x + in->w > s->w || s->y + in->h > s->h) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Input area %d:%d:%d:%d not within the padded area 0:0:%d:%d or zero-sized\n",
               s->x, s->y, s->x + in->w, s->y + in->h, s->w, s->h);
        return TQERROR(EINVAL);
    }
    draw_color_init(&s->color, in->format, s->rgba, in->color_range == TQCOL_RANGE_JPEG);
    s->color.alpha = 255;  // the canvas takes the colour as it is, alpha included
    outlink->w = s->w;
    outlink->h = s->h;
    return 0;
}

static int pad_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<PadFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    TQFrame *out = tqfi_get_video_buffer(outlink, s->w, s->h);
    int ret = out ? tq_frame_copy_props(out, in) : TQERROR(ENOMEM);
    if (ret < 0) {
        tq_frame_free(&in);
        tq_frame_free(&out);
        return ret;
    }
    out->width = s->w;
    out->height = s->h;
    // Fills the area under the picture too, so it has to come before the copy.
    draw_fill_rect(out, 0, 0, s->w, s->h, &s->color);
    PlaneGeometry ip[4];
    int n = video_planes(in->format, in->width, in->height, ip);
    // The offset is in full-size pixels and is shifted for each plane: x = 100 and y = 20 start at
    // column 50, row 10 in a plane halved both ways. The rounding in pad_config_output makes these
    // shifts exact.
    for (int p = 0; p < n; p++)
        for (int y = 0; y < ip[p].h; y++)
            memcpy(out->data[p] + (ptrdiff_t)((s->y >> ip[p].log2_h) + y) * out->linesize[p] +
                       (ptrdiff_t)(s->x >> ip[p].log2_w) * ip[p].step,
                   in->data[p] + (ptrdiff_t)y * in->linesize[p], (size_t)ip[p].w * ip[p].step);
    tq_frame_free(&in);
    return tqfi_filter_frame(outlink, out);
}

static const TQFilterPad pad_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, pad_filter_frame, nullptr, nullptr}};
static const TQFilterPad pad_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, pad_config_output}};

// Needs no uninit callback for its expressions, because eval parses and evaluates in one call and
// keeps no parsed form.
const TQFilter tq_vf_pad = {
    "pad", "Pad the input video.", pad_inputs, pad_outputs, 1, 1, &pad_class, 0, sizeof(PadFilter), nullptr,
    nullptr, pad_negotiate, nullptr, nullptr,
};
