// "setpts"/"asetpts" (new timestamps from an expression) and "settb"/"asettb" (new time base).
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/mathematics.h"

// Rewrites the timing of frames without touching their content. One pair of filters computes a new
// pts for each frame from an expression, using the same scheme of a name table, a matching enum
// and a value array kept between frames. The other pair picks a new time base when the output link
// is configured and then rescales each frame's pts and duration to it, so the frames keep their
// place in time. Missing timestamps are NaN inside expressions and NO_TIMESTAMP on frames.
static const char *const setpts_var_names[] = {
    "FRAME_RATE", "FR", "INTERLACED", "N", "NB_CONSUMED_SAMPLES", "NB_SAMPLES", "S", "NOPTS", "PREV_INPTS",
    "PREV_INT", "PREV_OUTPTS", "PREV_OUTT", "PTS", "SAMPLE_RATE", "SR", "STARTPTS", "STARTT", "T", "TB", "DURATION",
    nullptr};
// Same order as setpts_var_names, because values are matched to names by position. Pairs such as
// V_FRAME_RATE and V_FR are two slots for one value, so both have to be written.
enum { V_FRAME_RATE, V_FR, V_INTERLACED, V_N, V_NB_CONSUMED, V_NB_SAMPLES, V_S, V_NOPTS, V_PREV_INPTS, V_PREV_INT,
       V_PREV_OUTPTS, V_PREV_OUTT, V_PTS, V_SAMPLE_RATE, V_SR, V_STARTPTS, V_STARTT, V_T, V_TB, V_DURATION, V_NB };

struct SetPTSContext {
    const TQClass *cls;
    char *expr_str;
    TQExpr *expr;
    double var[V_NB];
};

#define OFFSET(x) offsetof(SetPTSContext, x)
static const TQOption setpts_options[] = {
    {"expr", "Expression determining the frame timestamp", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "PTS"}, 0,
     0, FLAGS_VR, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption asetpts_options[] = {
    {"expr", "Expression determining the frame timestamp", OFFSET(expr_str), TQ_OPT_TYPE_STRING, {.str = "PTS"}, 0,
     0, FLAGS_AR, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(setpts);
TQFILTER_DEFINE_CLASS(asetpts);

static int setpts_parse(TQFilterContext *ctx)
{
    auto *s = static_cast<SetPTSContext *>(ctx->priv);
    // Used at init and again for the command. A null expr_str falls back to "PTS", which leaves
    // timestamps as they are.
    return tqfi_replace_expr(ctx, &s->expr, s->expr_str ? s->expr_str : "PTS", setpts_var_names,
                             "Error while parsing expression '%s'\n");
}

static int setpts_init(TQFilterContext *ctx)
{
    auto *s = static_cast<SetPTSContext *>(ctx->priv);
    int ret = setpts_parse(ctx);
    if (ret < 0)
        return ret;
    // Clears the whole array, so it has to come before setpts_config_input, which stores the time
    // base and the rates in it.
    for (double &v : s->var)
        v = 0;
    // NOPTS stays NaN for good, so an expression that yields NOPTS removes the timestamp. The
    // others are NaN until a frame gives them a value.
    s->var[V_NOPTS] = s->var[V_PREV_INPTS] = s->var[V_PREV_INT] = NAN;
    s->var[V_PREV_OUTPTS] = s->var[V_PREV_OUTT] = s->var[V_STARTPTS] = s->var[V_STARTT] = NAN;
    return 0;
}

static void setpts_uninit(TQFilterContext *ctx) { tq_expr_free(&static_cast<SetPTSContext *>(ctx->priv)->expr); }

static int setpts_config_input(TQFilterLink *inlink)
{
    auto *s = static_cast<SetPTSContext *>(inlink->dst->priv);
    s->var[V_TB] = tq_q2d(inlink->time_base);
    s->var[V_SAMPLE_RATE] = s->var[V_SR] = inlink->type == TQMEDIA_TYPE_AUDIO ? inlink->sample_rate : NAN;
    // An unknown rate has a zero in num or den; testing both avoids a division by zero and gives
    // the expression NaN instead.
    s->var[V_FRAME_RATE] = s->var[V_FR] = inlink->frame_rate.num && inlink->frame_rate.den
                                              ? tq_q2d(inlink->frame_rate)
                                              : NAN;
    return 0;
}

// NO_TIMESTAMP is an integer marker that would pass for a real, huge number in arithmetic. As NaN
// it carries through, so PTS+10 on a frame without a pts still gives no pts.
static double d2ts(int64_t v) { return v == NO_TIMESTAMP ? NAN : (double)v; }

static int setpts_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    auto *s = static_cast<SetPTSContext *>(inlink->dst->priv);
    double tb = s->var[V_TB];
    // Set once, by the first frame with a timestamp. With a first pts of 9000, PTS-STARTPTS turns
    // it into 0 and a following 9040 into 40.
    if (std::isnan(s->var[V_STARTPTS]) && frame->pts != NO_TIMESTAMP) {
        s->var[V_STARTPTS] = (double)frame->pts;
        s->var[V_STARTT] = frame->pts * tb;
    }
    s->var[V_PTS] = d2ts(frame->pts);
    s->var[V_T] = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tb;
    s->var[V_INTERLACED] = (frame->flags & TQ_FRAME_FLAG_INTERLACED) ? 1 : 0;
    s->var[V_DURATION] = (double)frame->duration;
    s->var[V_NB_SAMPLES] = s->var[V_S] = frame->nb_samples;
    // N still counts the frames before this one. With TB = 1/1000, N/(25*TB) gives 0 for the first
    // frame and 3/0.025 = 120 for the fourth.
    double d = tq_expr_eval(s->expr, s->var, nullptr);
    // Saved before the pts is overwritten, since PREV_INPTS and PREV_INT need the incoming value.
    int64_t in_pts = frame->pts;
    // Rounds to the nearest tick; in the default rounding mode ties go to the even one, so 4.5
    // becomes 4 and 7.5 becomes 8.
    frame->pts = std::isnan(d) ? NO_TIMESTAMP : (int64_t)llrint(d);
    s->var[V_N] += 1;
    s->var[V_NB_CONSUMED] += frame->nb_samples;
    s->var[V_PREV_INPTS] = d2ts(in_pts);
    s->var[V_PREV_INT] = in_pts == NO_TIMESTAMP ? NAN : in_pts * tb;
    // Read back from the frame, so the next expression sees the rounded pts that was sent on and
    // not the raw result.
    s->var[V_PREV_OUTPTS] = d2ts(frame->pts);
    s->var[V_PREV_OUTT] = frame->pts == NO_TIMESTAMP ? NAN : frame->pts * tb;
    return tqfi_filter_frame(inlink->dst->outputs[0], frame);
}

static int setpts_command(TQFilterContext *ctx, const char *cmd, const char *, char *, int, int)
{
    // Reparses expr_str, which must already hold the new text. N, STARTPTS and the previous values
    // are kept, so the new expression carries on in the same stream.
    return strcmp(cmd, "expr") ? TQERROR(ENOSYS) : setpts_parse(ctx);
}

// settb: the output time base from an expression of the input's.
struct SetTBContext {
    const TQClass *cls;
    // Kept as text and read when the output link is configured.
    char *tb_expr;
};
#undef OFFSET
// Redefined because the option tables below store offsets into SetTBContext.
#define OFFSET(x) offsetof(SetTBContext, x)
static const TQOption settb_options[] = {
    {"expr", "set expression determining the output timebase", OFFSET(tb_expr), TQ_OPT_TYPE_STRING,
     {.str = "intb"}, 0, 0, FLAGS_V, nullptr},
    {"tb", "set expression determining the output timebase", OFFSET(tb_expr), TQ_OPT_TYPE_STRING, {.str = "intb"},
     0, 0, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption asettb_options[] = {
    {"expr", "set expression determining the output timebase", OFFSET(tb_expr), TQ_OPT_TYPE_STRING,
     {.str = "intb"}, 0, 0, FLAGS_A, nullptr},
    {"tb", "set expression determining the output timebase", OFFSET(tb_expr), TQ_OPT_TYPE_STRING, {.str = "intb"},
     0, 0, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(settb);
TQFILTER_DEFINE_CLASS(asettb);

// The order has to match vals[] in settb_config_output.
static const char *const settb_var_names[] = {"AVTB", "intb", "sr", nullptr};

static int settb_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<SetTBContext *>(ctx->priv);
    TQFilterLink *in = ctx->inputs[0];
    // A plain "N/D" stays exact; anything else goes through the evaluator.
    TQRational tb{0, 1};
    int num, den;
    char tail;
    // The %c catches anything after the second number, so only a bare fraction gives exactly 2.
    // "1/25" is taken as it is, while "1/25*2" matches three items and goes on to the evaluator.
    // So does "-1/25", because of the sign test.
    if (sscanf(s->tb_expr, "%d/%d%c", &num, &den, &tail) == 2 && num > 0 && den > 0) {
        tb = TQRational{num, den};
    } else if (!strcmp(s->tb_expr, "intb")) {
        // Copied as a fraction, without a detour through double that could change it.
        tb = in->time_base;
    } else if (!strcmp(s->tb_expr, "sr") && in->sample_rate > 0) {
        tb = TQRational{1, in->sample_rate};
    } else {
        double vals[] = {1.0 / MICROSECONDS_PER_SECOND, tq_q2d(in->time_base), (double)in->sample_rate};
        double r;
        int ret = tq_expr_parse_and_eval(&r, s->tb_expr, settb_var_names, vals, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0, ctx);
        if (ret < 0)
            return ret;
        // The evaluator returns a double, so a fraction has to be made from it again.
        tb = tq_d2q(r, INT32_MAX);
    }
    // Checks the result of every branch before it reaches the link, because a time base that is
    // zero or negative cannot be used to rescale.
    if (tb.num <= 0 || tb.den <= 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid non-positive value for the timebase %d/%d.\n", tb.num, tb.den);
        return TQERROR(EINVAL);
    }
    outlink->time_base = tb;
    return 0;
}

static int settb_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterLink *outlink = inlink->dst->outputs[0];
    // The marker for a missing pts must not be scaled, or it would turn into an ordinary number.
    // Going from 1/25 to 1/1000, pts 50 becomes 2000 and a duration of 1 becomes 40.
    if (frame->pts != NO_TIMESTAMP)
        frame->pts = tq_rescale_q(frame->pts, inlink->time_base, outlink->time_base);
    frame->duration = tq_rescale_q(frame->duration, inlink->time_base, outlink->time_base);
    return tqfi_filter_frame(outlink, frame);
}

// The audio and video pads differ in media type only; setpts_config_input tells them apart by the
// link's type.
static const TQFilterPad setpts_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, setpts_filter_frame, nullptr,
                                             setpts_config_input}};
static const TQFilterPad setpts_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad asetpts_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, setpts_filter_frame, nullptr,
                                              setpts_config_input}};
static const TQFilterPad asetpts_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};
static const TQFilterPad settb_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, settb_filter_frame, nullptr, nullptr}};
static const TQFilterPad settb_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr,
                                             settb_config_output}};
static const TQFilterPad asettb_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, settb_filter_frame, nullptr, nullptr}};
static const TQFilterPad asettb_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr,
                                              settb_config_output}};

const TQFilter tq_vf_setpts = {
    "setpts", "Set PTS for the output video frame.", setpts_inputs, setpts_outputs, 1, 1, &setpts_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SetPTSContext), setpts_init, setpts_uninit, nullptr, nullptr,
    setpts_command,
};
const TQFilter tq_af_asetpts = {
    "asetpts", "Set PTS for the output audio frame.", asetpts_inputs, asetpts_outputs, 1, 1, &asetpts_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SetPTSContext), setpts_init, setpts_uninit, nullptr, nullptr,
    setpts_command,
};
// Needs no init or uninit, as the expression is evaluated once at configuration and no parsed form
// is kept.
const TQFilter tq_vf_settb = {
    "settb", "Set timebase for the video output link.", settb_inputs, settb_outputs, 1, 1, &settb_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SetTBContext), nullptr, nullptr, nullptr, nullptr, nullptr,
};
const TQFilter tq_af_asettb = {
    "asettb", "Set timebase for the audio output link.", asettb_inputs, asettb_outputs, 1, 1, &asettb_class,
    TQFILTER_FLAG_METADATA_ONLY, sizeof(SetTBContext), nullptr, nullptr, nullptr, nullptr, nullptr,
};
