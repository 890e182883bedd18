// "select" and "aselect": keep the frames for which an expression is not zero.
#include <cerrno>
#include <cmath>
#include <cstring>

#include "internal.h"
#include "tqutil/eval.h"

// Evaluates one expression per frame and passes the frame on when the result is neither zero nor
// NaN. The names given to the parser and the var array filled for each frame share one order,
// fixed by the enum below. select_init sets the constants and the unknowns, then
// select_filter_frame refreshes the inputs, evaluates, and updates the counters and previous
// values for the next frame. The video and audio kinds use the same callbacks.
static const char *const select_var_names[] = {
    "TB", "pts", "t", "n", "selected_n", "prev_pts", "prev_t", "prev_selected_pts", "prev_selected_t", "start_pts",
    "start_t", "key", "pict_type", "I", "P", "B", "S", "SI", "SP", "BI", "PICT_TYPE_I", "PICT_TYPE_P",
    "PICT_TYPE_B", "PICT_TYPE_S", "PICT_TYPE_SI", "PICT_TYPE_SP", "PICT_TYPE_BI", "interlace_type", "PROGRESSIVE",
    "TOPFIRST", "BOTTOMFIRST", "consumed_samples_n", "samples_n", "sample_rate", "w", "h", nullptr};
// Must match select_var_names entry for entry, since the evaluator finds a value by the position
// of its name. A new variable goes at the same place in both, before S_NB, which sizes the array.
enum { S_TB, S_PTS, S_T, S_N, S_SELECTED_N, S_PREV_PTS, S_PREV_T, S_PREV_SELECTED_PTS, S_PREV_SELECTED_T,
       S_START_PTS, S_START_T, S_KEY, S_PICT_TYPE, S_I, S_P, S_B, S_S, S_SI, S_SP, S_BI, S_PT_I, S_PT_P, S_PT_B,
       S_PT_S, S_PT_SI, S_PT_SP, S_PT_BI, S_INTERLACE_TYPE, S_PROGRESSIVE, S_TOPFIRST, S_BOTTOMFIRST,
       S_CONSUMED_SAMPLES_N, S_SAMPLES_N, S_SAMPLE_RATE, S_W, S_H, S_NB };

struct SelectContext {
    const TQClass *cls;
    char *expr_str;
    TQExpr *expr;
    // Holds state from frame to frame: the counters, start and previous values are carried over,
    // while the rest is constant or rewritten per frame.
    double var[S_NB];
};

#define OFFSET(x) offsetof(SelectContext, x)
static const TQOption select_options[] = {
    {"expr", "set an expression to use for selecting frames", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "1"},
     0, 0, FLAGS_VR, nullptr},
    {"e", "set an expression to use for selecting frames", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "1"}, 0,
     0, FLAGS_VR, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption aselect_options[] = {
    {"expr", "set an expression to use for selecting frames", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "1"},
     0, 0, FLAGS_AR, nullptr},
    {"e", "set an expression to use for selecting frames", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "1"}, 0,
     0, FLAGS_AR, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(select);
TQFILTER_DEFINE_CLASS(aselect);

static int select_parse(TQFilterContext *ctx)
{
    auto *s = static_cast<SelectContext *>(ctx->priv);
    return tqfi_replace_expr(ctx, &s->expr, s->expr_str ? s->expr_str : "1", select_var_names,
                             "Error while parsing expression '%s'\n");
}

static int select_init(TQFilterContext *ctx)
{
    auto *s = static_cast<SelectContext *>(ctx->priv);
    int ret = select_parse(ctx);
    if (ret < 0)
        return ret;
    // NaN stands for "not known yet". It makes prev_pts or prev_selected_t detectable in an
    // expression before there is such a frame, and it is the mark by which start_pts is still to
    // be set.
    for (double &v : s->var)
        v = NAN;
    s->var[S_N] = s->var[S_SELECTED_N] = s->var[S_CONSUMED_SAMPLES_N] = 0;
    const int types[] = {TQ_PICTURE_TYPE_I, TQ_PICTURE_TYPE_P, TQ_PICTURE_TYPE_B, TQ_PICTURE_TYPE_S,
                         TQ_PICTURE_TYPE_SI, TQ_PICTURE_TYPE_SP, TQ_PICTURE_TYPE_BI};
    // Fills the short and the long names together. This relies on S_I to S_BI and S_PT_I to
    // S_PT_BI being two unbroken runs in the order of types[]; for i = 2 it sets B and
    // PICT_TYPE_B.
    for (int i = 0; i < 7; i++)
        s->var[S_I + i] = s->var[S_PT_I + i] = types[i];
    s->var[S_PROGRESSIVE] = 0;
    s->var[S_TOPFIRST] = 1;
    s->var[S_BOTTOMFIRST] = 2;
    return 0;
}

static void select_uninit(TQFilterContext *ctx) { tq_expr_free(&static_cast<SelectContext *>(ctx->priv)->expr); }

static int select_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    auto *s = static_cast<SelectContext *>(inlink->dst->priv);
    double tb = tq_q2d(inlink->time_base);
    double pts = frame->pts == NO_TIMESTAMP ? NAN : (double)frame->pts;
    // Taken from the first frame that has a timestamp, which need not be the first frame. Frames
    // before it see NaN for both start values.
    if (std::isnan(s->var[S_START_PTS]) && !std::isnan(pts)) {
        s->var[S_START_PTS] = pts;
        s->var[S_START_T] = pts * tb;
    }
    s->var[S_TB] = tb;
    s->var[S_PTS] = pts;
    s->var[S_T] = pts * tb;
    s->var[S_KEY] = (frame->flags & TQ_FRAME_FLAG_KEY) ? 1 : 0;
    s->var[S_PICT_TYPE] = frame->pict_type;
    // The results 0, 1 and 2 equal the PROGRESSIVE, TOPFIRST and BOTTOMFIRST values set in
    // select_init, so expressions can compare against those names.
    s->var[S_INTERLACE_TYPE] = !(frame->flags & TQ_FRAME_FLAG_INTERLACED) ? 0
                               : (frame->flags & TQ_FRAME_FLAG_TOP_FIELD_FIRST) ? 1 : 2;
    s->var[S_SAMPLES_N] = frame->nb_samples;
    s->var[S_SAMPLE_RATE] = inlink->type == TQMEDIA_TYPE_AUDIO ? inlink->sample_rate : NAN;
    s->var[S_W] = frame->width;
    s->var[S_H] = frame->height;
    double res = tq_expr_eval(s->expr, s->var, nullptr);
    // A negative result selects the frame as well, and NaN drops it, for instance when the
    // expression computes with the pts of a frame that has none.
    int selected = !std::isnan(res) && res != 0;
    // Updated after the evaluation, so the expression sees n = 0 on the first frame, and
    // consumed_samples_n leaves out the current frame. With frames of 1024 samples the second one
    // sees 1024.
    s->var[S_N] += 1;
    s->var[S_CONSUMED_SAMPLES_N] += frame->nb_samples;
    s->var[S_PREV_PTS] = pts;
    s->var[S_PREV_T] = pts * tb;
    if (!selected) {
        tq_frame_free(&frame);
        return 0;
    }
    s->var[S_SELECTED_N] += 1;
    s->var[S_PREV_SELECTED_PTS] = pts;
    s->var[S_PREV_SELECTED_T] = pts * tb;
    return tqfi_filter_frame(inlink->dst->outputs[0], frame);
}

static int select_command(TQFilterContext *ctx, const char *cmd, const char *, char *, int, int)
{
    // The text is read again from expr_str, not from the argument, so the option has to hold the
    // new expression before this runs. The counters and previous values go on unchanged.
    return strcmp(cmd, "expr") && strcmp(cmd, "e") ? TQERROR(ENOSYS) : select_parse(ctx);
}

static const TQFilterPad select_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, select_filter_frame, nullptr, nullptr}};
static const TQFilterPad select_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad aselect_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, select_filter_frame, nullptr,
                                              nullptr}};
static const TQFilterPad aselect_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_select = {
    "select", "Select video frames to pass in output.", select_inputs, select_outputs, 1, 1, &select_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SelectContext), select_init, select_uninit, nullptr, nullptr,
    select_command,
};
const TQFilter tq_af_aselect = {
    "aselect", "Select audio frames to pass in output.", aselect_inputs, aselect_outputs, 1, 1, &aselect_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SelectContext), select_init, select_uninit, nullptr, nullptr,
    select_command,
};
