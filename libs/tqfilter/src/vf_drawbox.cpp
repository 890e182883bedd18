// "drawbox": draws a rectangle outline (or a filled one) in a colour that may be
// translucent. Position and size are expressions evaluated for every frame.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/checked_math.h"
#include "tqutil/eval.h"
#include "tqutil/parseutils.h"
#include "tqutil/pixdesc.h"
#include "video_blend.h"
#include "video_geometry.h"

// Paints a box onto each frame in one colour, as four border strips or as one filled rectangle.
// drawbox_negotiate picks a format that can be painted, drawbox_config_input converts the colour
// string for that format, and drawbox_filter_frame evaluates the geometry and draws. The colour is
// prepared at configuration and reused, so that step must come before the first frame. The
// expressions are parsed and evaluated anew for each frame, and no geometry is carried from one
// frame to the next.
struct DrawBoxFilter {
    const TQClass *cls;
    char *x_expr, *y_expr, *w_expr, *h_expr, *t_expr, *color_str;
    DrawColor color;
};

static const char *const box_vars[] = {"in_w", "iw", "in_h", "ih", "x", "y", "w", "h", "t", "fill", "n", nullptr};
// The order must match box_vars, and the initialiser of v in drawbox_filter_frame lists its values
// in this order as well.
enum { B_IN_W, B_IW, B_IN_H, B_IH, B_X, B_Y, B_W, B_H, B_T, B_FILL, B_N, B_NB };

#define OFFSET(x) offsetof(DrawBoxFilter, x)
#define STR(n, f, def, help) {n, help, OFFSET(f), TQ_OPT_TYPE_STRING, {.str = def}, 0, 0, FLAGS_V, nullptr}
static const TQOption drawbox_options[] = {
    STR("x", x_expr, "0", "set horizontal position of the left box edge"),
    STR("y", y_expr, "0", "set vertical position of the top box edge"),
    STR("width", w_expr, "0", "set width of the box"),
    STR("w", w_expr, "0", "set width of the box"),
    STR("height", h_expr, "0", "set height of the box"),
    STR("h", h_expr, "0", "set height of the box"),
    STR("color", color_str, "black", "set color of the box"),
    STR("c", color_str, "black", "set color of the box"),
    STR("thickness", t_expr, "3", "set the box thickness"),
    STR("t", t_expr, "3", "set the box thickness"),
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(drawbox);

static int drawbox_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    if (blend_format_is_direct(in->format))
        return 1;
    // RGB and palette input goes to RGBA, which keeps it in RGB; anything else, including a format
    // without a descriptor, goes to YUV420P.
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
    want->format = d && (d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) ? TQ_PIX_FMT_RGBA : TQ_PIX_FMT_YUV420P;
    return 0;
}

static int drawbox_config_input(TQFilterLink *inlink)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<DrawBoxFilter *>(ctx->priv);
    uint8_t rgba[4];
    const char *c = s->color_str;
    // The word is caught before the colour parser sees it, so it ends in ENOSYS with its own
    // message and not in a parse error.
    bool invert = c && !strcmp(c, "invert");
    int ret = invert ? 0 : tq_parse_color(rgba, c, -1, ctx);
    if (ret < 0)
        return ret;
    if (invert) {
        tq_log(ctx, LOG_LEVEL_ERROR, "The colour 'invert' is not supported\n");
        return TQERROR(ENOSYS);
    }
    // The link's format and range are known only at configuration, which is why the colour is not
    // converted earlier.
    draw_color_init(&s->color, inlink->format, rgba, inlink->color_range == TQCOL_RANGE_JPEG);
    return 0;
}

// Fills the five geometry slots of v, which the caller must have set to NaN. With x = iw-w and w =
// 100 on a 1920-wide frame, the first pass leaves x at NaN and sets w; the second gives x = 1820.
static int eval_all(TQFilterContext *ctx, DrawBoxFilter *s, double *v)
{
    const char *exprs[] = {s->x_expr, s->y_expr, s->w_expr, s->h_expr, s->t_expr};
    int slots[] = {B_X, B_Y, B_W, B_H, B_T};
    // Two passes, so that each value may refer to the others.
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < 5; i++) {
            double r;
            // The first pass gets no log context and its failures are passed over, as a value may
            // still depend on a later one. An error counts only in the second pass.
            int ret = tq_expr_parse_and_eval(&r, exprs[i], box_vars, v, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                             pass ? ctx : nullptr);
            if (ret < 0 && pass) {
                tq_log(ctx, LOG_LEVEL_ERROR, "Error when evaluating the expression '%s'\n", exprs[i]);
                return ret;
            }
            // After a failure r may be unset, so the slot keeps its former value.
            if (ret >= 0)
                v[slots[i]] = r;
        }
    return 0;
}

static int drawbox_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<DrawBoxFilter *>(ctx->priv);
    // "fill" is the larger frame side. Used as thickness, it fills any box that is no larger than
    // the frame.
    double v[B_NB] = {(double)frame->width, (double)frame->width, (double)frame->height, (double)frame->height,
                      NAN, NAN, NAN, NAN, NAN, (double)std::max(frame->width, frame->height),
                      (double)inlink->frame_count_in - 1};
    int ret = eval_all(ctx, s, v);
    // The pixels may be shared with other users of the buffer, so the frame must be made writable
    // before drawing. Evaluating first means that a bad expression costs no copy.
    if (ret >= 0)
        ret = tq_frame_make_writable(frame);
    // This function owns the frame until it is passed on, so the error path has to free it.
    if (ret < 0) {
        tq_frame_free(&frame);
        return ret;
    }
    // Any value may lie far outside the picture: edges saturate and are clipped when drawn.
    int x = tq_sat_cast<int>(v[B_X]), y = tq_sat_cast<int>(v[B_Y]);
    // Zero, negative and NaN sizes all fail the comparison and select the full frame dimension,
    // which is what the default "0" relies on.
    int w = v[B_W] > 0 ? tq_sat_cast<int>(v[B_W]) : frame->width;
    int h = v[B_H] > 0 ? tq_sat_cast<int>(v[B_H]) : frame->height;
    // The order of the arguments matters: std::max returns its first argument when the second is
    // NaN, so the thickness is then 1.
    int t = tq_sat_cast<int>(std::max(1.0, v[B_T]));
    // Borders that meet or overlap leave no hole, so one fill does. With h = 50, t = 25 fills the
    // box and t = 24 leaves a gap of 2 rows. The product saturates because t can be as large as
    // INT_MAX.
    if (tq_sat_mul(t, 2) >= std::min(w, h)) {
        draw_fill_rect(frame, x, y, w, h, &s->color);
    } else {
        // Positive here, because 2 * t is below h. The side strips cover just the rows between top
        // and bottom, so a translucent colour is not blended twice in the corners. For a 100x50
        // box with t = 3 they are 44 rows high, and the right one starts at x + 97.
        int inner_h = h - 2 * t;
        draw_fill_rect(frame, x, y, w, t, &s->color);
        draw_fill_rect(frame, x, tq_sat_sub(tq_sat_add(y, h), t), w, t, &s->color);
        draw_fill_rect(frame, x, tq_sat_add(y, t), t, inner_h, &s->color);
        draw_fill_rect(frame, tq_sat_sub(tq_sat_add(x, w), t), tq_sat_add(y, t), t, inner_h, &s->color);
    }
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

static const TQFilterPad drawbox_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, drawbox_filter_frame, nullptr, drawbox_config_input}};
static const TQFilterPad drawbox_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_drawbox = {
    "drawbox", "Draw a colored box on the input video.", drawbox_inputs, drawbox_outputs, 1, 1, &drawbox_class,
    TQFILTER_FLAG_SUPPORT_TIMELINE, sizeof(DrawBoxFilter), nullptr, nullptr, drawbox_negotiate, nullptr, nullptr,
};
