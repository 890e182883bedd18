// "overlay": draws the second input onto the first at a position given by expressions,
// blending with the overlay's alpha. Each main frame is combined with the latest overlay
// frame that is not later than it.
#include <cerrno>
#include <cmath>
#include <deque>

#include "convert_filters.h"
#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/mathematics.h"
#include "tqutil/pixdesc.h"
#include "video_blend.h"

// Pairs the frames of two video inputs by time and blends the second onto the first. Both inputs
// share one callback, which queues the frame and runs process; the end of an input runs it too.
// process takes main frames in order, waits until overlay_settled knows which overlay frame
// applies, then has emit evaluate the position and blend. The queues, the overlay in use and the
// ended flag are shared through the context; once ended is set, new frames are freed and requests
// report the end.
enum { EOF_REPEAT, EOF_ENDALL, EOF_PASS };

struct OverlayFilter {
    const TQClass *cls;
    char *x_expr, *y_expr;
    int eof_action, shortest, repeatlast;
    TQExpr *x_pexpr, *y_pexpr;
    // Held by pointer and created in overlay_init, because the filter table gives only the size of
    // this context and no constructor can be relied on. Both queues own their frames.
    std::deque<TQFrame *> *mains, *overlays;
    TQFrame *current;  // overlay frame in use
    int ended;
};

static const char *const overlay_vars[] = {"main_w", "W", "main_h", "H", "overlay_w", "w", "overlay_h", "h", "x", "y",
                                           "n", "t", nullptr};
// Indexes the value array in emit, so the order must match overlay_vars name by name. Long and
// short names have separate slots, and both must be filled.
enum { O_MW, O_W, O_MH, O_H, O_OW, O_w, O_OH, O_h, O_X, O_Y, O_N, O_T, O_NB };

#define OFFSET(x) offsetof(OverlayFilter, x)
static const TQOption overlay_options[] = {
    {"x", "set the x expression", OFFSET(x_expr), TQ_OPT_TYPE_STRING, {.str = "0"}, 0, 0, FLAGS_V, nullptr},
    {"y", "set the y expression", OFFSET(y_expr), TQ_OPT_TYPE_STRING, {.str = "0"}, 0, 0, FLAGS_V, nullptr},
    {"eof_action", "Action to take when encountering EOF from secondary input ", OFFSET(eof_action), TQ_OPT_TYPE_INT,
     {.i64 = EOF_REPEAT}, 0, 2, FLAGS_V, "eof_action"},
    {"repeat", "Repeat the previous frame.", 0, TQ_OPT_TYPE_CONST, {.i64 = EOF_REPEAT}, 0, 0, FLAGS_V, "eof_action"},
    {"endall", "End both streams.", 0, TQ_OPT_TYPE_CONST, {.i64 = EOF_ENDALL}, 0, 0, FLAGS_V, "eof_action"},
    {"pass", "Pass through the main input.", 0, TQ_OPT_TYPE_CONST, {.i64 = EOF_PASS}, 0, 0, FLAGS_V, "eof_action"},
    {"shortest", "force termination when the shortest input terminates", OFFSET(shortest), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, FLAGS_V, nullptr},
    {"repeatlast", "repeat overlay of the last overlay frame", OFFSET(repeatlast), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(overlay);

static int overlay_init(TQFilterContext *ctx)
{
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    s->mains = new std::deque<TQFrame *>;
    s->overlays = new std::deque<TQFrame *>;
    int ret = tq_expr_parse(&s->x_pexpr, s->x_expr, overlay_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret >= 0)
        ret = tq_expr_parse(&s->y_pexpr, s->y_expr, overlay_vars, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    return ret;
}

// Takes the pointer by reference to leave it null afterwards, and accepts a queue that was never
// created.
static void free_queue(std::deque<TQFrame *> *&q)
{
    if (!q)
        return;
    for (TQFrame *f : *q)
        tq_frame_free(&f);
    delete q;
    q = nullptr;
}

static void overlay_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    free_queue(s->mains);
    free_queue(s->overlays);
    tq_frame_free(&s->current);
    tq_expr_free(&s->x_pexpr);
    tq_expr_free(&s->y_pexpr);
}

// The overlay's format is chosen to suit the main input's, so pad 0 must be settled before pad 1
// is asked.
static int overlay_negotiate(TQFilterContext *ctx, int pad, const TQFilterLink *in, TQFilterLink *want)
{
    if (pad == 0) {
        if (blend_format_is_direct(in->format))
            return 1;
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(in->format);
        want->format = d && (d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) ? TQ_PIX_FMT_RGBA : TQ_PIX_FMT_YUV420P;
        return 0;
    }
    int main_fmt = ctx->inputs[0]->format;
    if (blend_formats_match(main_fmt, in->format))
        return 1;
    want->format = blend_overlay_format(main_fmt);
    want->color_range = ctx->inputs[0]->color_range;
    return 0;
}

// NAN stands for a missing time. A position such as t*10 then becomes NAN as well, and emit skips
// the blend.
static double seconds(const TQFrame *f, TQRational tb)
{
    return f->pts == NO_TIMESTAMP ? NAN : f->pts * tq_q2d(tb);
}

// Takes over main, which is freed on failure and otherwise sent on. Without a current overlay it
// goes out untouched.
static int emit(TQFilterContext *ctx, TQFrame *main)
{
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    TQFrame *ov = s->current;
    if (ov) {
        // Blending draws into main, whose buffer may be shared with other references.
        int ret = tq_frame_make_writable(main);
        if (ret < 0) {
            tq_frame_free(&main);
            return ret;
        }
        double v[O_NB] = {(double)main->width, (double)main->width, (double)main->height, (double)main->height,
                          (double)ov->width, (double)ov->width, (double)ov->height, (double)ov->height,
                          NAN, NAN, (double)ctx->inputs[0]->frame_count_in - 1, seconds(main, ctx->inputs[0]->time_base)};
        // x is evaluated twice so that either expression can use the other. With x = y+10 and y =
        // 20, the first pass gives NAN, y becomes 20, and the second pass gives 30.
        v[O_X] = tq_expr_eval(s->x_pexpr, v, nullptr);
        v[O_Y] = tq_expr_eval(s->y_pexpr, v, nullptr);
        v[O_X] = tq_expr_eval(s->x_pexpr, v, nullptr);
        // The limit of 1e9 keeps the rounded values inside int. A position that fails the test
        // costs only the blend, not the main frame.
        if (std::isfinite(v[O_X]) && std::isfinite(v[O_Y]) && std::fabs(v[O_X]) < 1e9 && std::fabs(v[O_Y]) < 1e9)
            blend_picture(main, ov, (int)std::lrint(v[O_X]), (int)std::lrint(v[O_Y]));
    }
    return tqfi_filter_frame(outlink, main);
}

// Whether the overlay frame for `main` is known: a later overlay frame has arrived, or
// the overlay input has ended.
static bool overlay_settled(TQFilterContext *ctx, const TQFrame *main)
{
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    TQRational mtb = ctx->inputs[0]->time_base, otb = ctx->inputs[1]->time_base;
    // Moves up each overlay frame that is not later than main, freeing the one it replaces. With
    // overlay frames at 0, 1 and 2 s and main at 1.5 s, the frame at 1 s ends up current and the
    // one at 2 s stays queued.
    while (!s->overlays->empty()) {
        TQFrame *next = s->overlays->front();
        if (main->pts != NO_TIMESTAMP && next->pts != NO_TIMESTAMP && tq_compare_ts(next->pts, otb, main->pts, mtb) > 0)
            return true;
        tq_frame_free(&s->current);
        s->current = next;
        s->overlays->pop_front();
        // Without both times there is no order to test, so the front overlay frame is accepted at
        // once. If no frame has a timestamp, the inputs pair off one to one while overlay frames
        // last.
        if (main->pts == NO_TIMESTAMP || next->pts == NO_TIMESTAMP)
            return true;
    }
    return ctx->inputs[1]->eof;
}

static int process(TQFilterContext *ctx)
{
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    while (!s->mains->empty() && !s->ended) {
        TQFrame *main = s->mains->front();
        // The main frame stays at the front of its queue, so the next call takes it up again.
        if (!overlay_settled(ctx, main))
            return 0;
        s->mains->pop_front();
        // The overlay is over once its input has ended and this main frame lies at or
        // past that end (a last overlay frame still covers the frames before it).
        const TQFilterLink *ol = ctx->inputs[1];
        // If the overlay input ended at 5 s, a main frame at 4.98 s still gets the last overlay
        // frame, while one at 5 s does not count as covered.
        bool overlay_over = ol->eof && s->overlays->empty() &&
                            (ol->eof_pts == NO_TIMESTAMP || main->pts == NO_TIMESTAMP ||
                             tq_compare_ts(main->pts, ctx->inputs[0]->time_base, ol->eof_pts, ol->time_base) >= 0);
        if (overlay_over && (s->shortest || s->eof_action == EOF_ENDALL)) {
            tq_frame_free(&main);
            s->ended = 1;
            return tqfi_link_set_eof(outlink, NO_TIMESTAMP);
        }
        // With current gone, emit passes main on unblended. Otherwise the last overlay frame is
        // kept and repeated.
        if (overlay_over && (s->eof_action == EOF_PASS || !s->repeatlast))
            tq_frame_free(&s->current);
        int ret = emit(ctx, main);
        if (ret < 0)
            return ret;
    }
    // The main input's end is passed on only after its queued frames have gone out.
    if (!s->ended && ctx->inputs[0]->eof && s->mains->empty()) {
        s->ended = 1;
        return tqfi_link_set_eof(outlink, ctx->inputs[0]->eof_pts == NO_TIMESTAMP
                                            ? NO_TIMESTAMP
                                            : tq_rescale_q(ctx->inputs[0]->eof_pts, ctx->inputs[0]->time_base,
                                                           outlink->time_base));
    }
    return 0;
}

static int overlay_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    if (s->ended) {
        tq_frame_free(&frame);
        return 0;
    }
    (inlink == ctx->inputs[0] ? s->mains : s->overlays)->push_back(frame);
    return process(ctx);
}

// Either end can unblock process: the overlay's settles waiting main frames, and the main input's
// lets the output finish. The time is read from the link, so the argument is not needed.
static int overlay_on_eof(TQFilterLink *inlink, int64_t)
{
    return process(inlink->dst);
}

static int overlay_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<OverlayFilter *>(ctx->priv);
    if (s->ended)
        return ERRTAG_EOF;
    // Waiting main frames need overlay frames; otherwise the main input leads.
    TQFilterLink *in = !s->mains->empty() && !ctx->inputs[1]->eof ? ctx->inputs[1] : ctx->inputs[0];
    int ret = tqfi_request_frame(in);
    // The end of one input need not end the output, as process may still have frames to send. Only
    // the ended flag decides what is reported.
    if (ret == ERRTAG_EOF) {
        ret = process(ctx);
        if (ret < 0)
            return ret;
        return s->ended ? ERRTAG_EOF : 0;
    }
    return ret;
}

// The order matters: the code takes inputs[0] as the main picture and inputs[1] as the overlay.
static const TQFilterPad overlay_inputs[] = {{"main", TQMEDIA_TYPE_VIDEO, overlay_filter_frame, nullptr, nullptr},
                                             {"overlay", TQMEDIA_TYPE_VIDEO, overlay_filter_frame, nullptr, nullptr}};
static const TQFilterPad overlay_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, overlay_request_frame, nullptr}};

const TQFilter tq_vf_overlay = {
    "overlay", "Overlay a video source on top of the input.", overlay_inputs, overlay_outputs, 2, 1,
    &overlay_class, TQFILTER_FLAG_SUPPORT_TIMELINE, sizeof(OverlayFilter), overlay_init, overlay_uninit,
    overlay_negotiate, overlay_on_eof, nullptr,
};
