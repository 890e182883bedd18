// "rotate": turns the picture by an angle in radians (an expression of t and n, PI
// known), keeping the output size by default; uncovered areas take the fill colour.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "video_blend.h"
#include "video_geometry.h"

struct RotateFilter {
    const TQClass *cls;
    char *angle_expr, *ow_expr, *oh_expr, *fill_str;
    int bilinear;
    TQExpr *angle;
    DrawColor fill;
    bool fill_none;
};

static const char *const rotate_vars[] = {"in_w", "iw", "in_h", "ih", "out_w", "ow", "out_h", "oh", "hsub", "vsub",
                                          "n", "t", nullptr};
enum { R_IN_W, R_IW, R_IN_H, R_IH, R_OUT_W, R_OW, R_OUT_H, R_OH, R_HSUB, R_VSUB, R_N, R_T, R_NB };

#define OFFSET(x) offsetof(RotateFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
static const TQOption rotate_options[] = {
    STR("angle", angle_expr, "0", "set angle (in radians)"),
    STR("a", angle_expr, "0", "set angle (in radians)"),
    STR("out_w", ow_expr, "iw", "set output width expression"),
    STR("ow", ow_expr, "iw", "set output width expression"),
    STR("out_h", oh_expr, "ih", "set output height expression"),
    STR("oh", oh_expr, "ih", "set output height expression"),
    STR("fillcolor", fill_str, "black", "set background fill color"),
    STR("c", fill_str, "black", "set background fill color"),
    {"bilinear", "use bilinear interpolation", OFFSET(bilinear), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(rotate);

static void rotate_uninit(TQFilterContext *ctx) { tq_expr_free(&static_cast<RotateFilter *>(ctx->priv)->angle); }

static int rotate_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    if (blend_format_is_direct(in->format))
        return 1;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    want->format = d && (d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) ? TQ_PIX_FMT_RGBA : TQ_PIX_FMT_YUV420P;
    return 0;
}

static int rotate_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<RotateFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    double v[R_NB] = {(double)in->w, (double)in->w, (double)in->h, (double)in->h, NAN, NAN, NAN, NAN,
                      (double)(1 << d->log2_chroma_w), (double)(1 << d->log2_chroma_h), 0, NAN};
    double w, h;
    int ret = tq_expr_parse_and_eval(&w, s->ow_expr, rotate_vars, v, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    v[R_OUT_W] = v[R_OW] = w;
    if (ret >= 0)
        ret = tq_expr_parse_and_eval(&h, s->oh_expr, rotate_vars, v, nullptr, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        return ret;
    if (!(w >= 1 && h >= 1 && w < 65536 && h < 65536)) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid output size %gx%g\n", w, h);
        return TQERROR(EINVAL);
    }
    outlink->w = (int)w;
    outlink->h = (int)h;
    if ((ret = tq_expr_parse(&s->angle, s->angle_expr, rotate_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx)) < 0)
        return ret;
    s->fill_none = s->fill_str && !strcmp(s->fill_str, "none");
    uint8_t rgba[4] = {0, 0, 0, 255};
    if (!s->fill_none && (ret = tq_parse_color(rgba, s->fill_str, -1, ctx)) < 0)
        return ret;
    draw_color_init(&s->fill, in->format, rgba, in->color_range == TQCOL_RANGE_JPEG);
    s->fill.alpha = 255;
    return 0;
}

static uint8_t *comp_at(const TQFrame *f, const TQPixFmtDescriptor *d, int c, int x, int y)
{
    const TQComponentDescriptor &cd = d->comp[c];
    return f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset + (ptrdiff_t)x * cd.step;
}

static int rotate_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<RotateFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    double v[R_NB] = {(double)in->width, (double)in->width, (double)in->height, (double)in->height,
                      (double)outlink->w, (double)outlink->w, (double)outlink->h, (double)outlink->h,
                      (double)(1 << d->log2_chroma_w), (double)(1 << d->log2_chroma_h),
                      (double)inlink->frame_count_in - 1,
                      in->pts == NO_TIMESTAMP ? NAN : in->pts * tq_q2d(inlink->time_base)};
    double angle = tq_expr_eval(s->angle, v, nullptr);
    if (!std::isfinite(angle))
        angle = 0;
    TQFrame *out = tqfi_get_video_buffer(outlink, outlink->w, outlink->h);
    int ret = out ? tq_frame_copy_props(out, in) : TQERROR(ENOMEM);
    if (ret < 0) {
        tq_frame_free(&in);
        tq_frame_free(&out);
        return ret;
    }
    out->width = outlink->w;
    out->height = outlink->h;
    double ca = std::cos(angle), sa = std::sin(angle);
    bool rgb = d->flags & TQ_PIX_FMT_FLAG_RGB;
    for (int c = 0; c < d->nb_components; c++) {
        bool sub = !rgb && d->nb_components >= 3 && (c == 1 || c == 2);
        int sw = sub ? d->log2_chroma_w : 0, sh = sub ? d->log2_chroma_h : 0;
        int iw = -((-in->width) >> sw), ih = -((-in->height) >> sh);
        int ow = -((-out->width) >> sw), oh = -((-out->height) >> sh);
        // Centres of both pictures in this component's sample grid.
        double icx = (iw - 1) / 2.0, icy = (ih - 1) / 2.0, ocx = (ow - 1) / 2.0, ocy = (oh - 1) / 2.0;
        double kx = (double)(1 << sw), ky = (double)(1 << sh);
        for (int y = 0; y < oh; y++)
            for (int x = 0; x < ow; x++) {
                // Output (x, y) shows the input point rotated back by the angle (clockwise
                // turn of the picture for positive angles), in luma units for square pixels.
                double dx = (x - ocx) * kx, dy = (y - ocy) * ky;
                double sx = (dx * ca + dy * sa) / kx + icx, sy = (-dx * sa + dy * ca) / ky + icy;
                uint8_t *dst = comp_at(out, d, c, x, y);
                int fill = s->fill.comp[c];
                if (s->bilinear) {
                    int x0 = (int)std::floor(sx), y0 = (int)std::floor(sy);
                    double fx = sx - x0, fy = sy - y0, acc = 0, wsum = 0;
                    for (int j = 0; j < 2; j++)
                        for (int i = 0; i < 2; i++) {
                            double w = (i ? fx : 1 - fx) * (j ? fy : 1 - fy);
                            int px = x0 + i, py = y0 + j;
                            int val = (px >= 0 && py >= 0 && px < iw && py < ih) ? *comp_at(in, d, c, px, py) : fill;
                            acc += w * val;
                            wsum += w;
                        }
                    *dst = (uint8_t)std::lrint(acc / wsum);
                } else {
                    int px = (int)std::lrint(sx), py = (int)std::lrint(sy);
                    *dst = (px >= 0 && py >= 0 && px < iw && py < ih) ? *comp_at(in, d, c, px, py) : (uint8_t)fill;
                }
            }
    }
    tq_frame_free(&in);
    return tqfi_filter_frame(outlink, out);
}

static const TQFilterPad rotate_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, rotate_filter_frame, nullptr, nullptr}};
static const TQFilterPad rotate_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, rotate_config_output}};

const TQFilter tq_vf_rotate = {
    "rotate", "Rotate the input image.", rotate_inputs, rotate_outputs, 1, 1, &rotate_class,
    TQFILTER_FLAG_SUPPORT_TIMELINE, sizeof(RotateFilter), nullptr, rotate_uninit, rotate_negotiate, nullptr, nullptr,
};
