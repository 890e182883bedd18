// "volume": gain from an expression, evaluated once or per frame; changed by commands.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "tqutil/eval.h"
#include "tqutil/samplefmt.h"
#include "tqutil/tqstring.h"

// Multiplies samples by a gain computed from an expression over stream and frame variables. The
// gain is evaluated at init, again when the input's rate and layout are known, after a command,
// and in frame mode before each frame. All evaluations share one variable table, which persists
// between frames, and a result that is not a number leaves the previous gain in place. The names
// below are matched to the table by position, so they must keep the order of the VV_ constants,
// with the null entry last.
static const char *const volume_var_names[] = {"n", "nb_channels", "nb_consumed_samples", "nb_samples", "pos", "pts",
                                               "sample_rate", "startpts", "startt", "t", "tb", "volume", nullptr};
// VV_NB comes last and so gives the size of the variable table; a new variable needs a name at the
// same position in volume_var_names.
enum { VV_N, VV_NB_CHANNELS, VV_NB_CONSUMED, VV_NB_SAMPLES, VV_POS, VV_PTS, VV_SAMPLE_RATE, VV_STARTPTS, VV_STARTT,
       VV_T, VV_TB, VV_VOLUME, VV_NB };

enum { EVAL_ONCE, EVAL_FRAME };

struct VolumeContext {
    const TQClass *cls;
    char *volume_expr;
    int eval_mode;
    int precision;
    TQExpr *expr;
    double var[VV_NB];
    // The gain in force, as a plain factor. It outlives a failed evaluation and is what
    // volume_filter_frame applies.
    double volume;
};

#define OFFSET(x) offsetof(VolumeContext, x)
static const TQOption volume_options[] = {
    {"volume", "set volume adjustment expression", OFFSET(volume_expr), TQ_OPT_TYPE_STRING, {.str = "1.0"}, 0, 0,
     FLAGS_AR, nullptr},
    {"precision", "select mathematical precision", OFFSET(precision), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, 2, FLAGS_A,
     "precision"},
    {"fixed", "select 8-bit fixed-point", 0, TQ_OPT_TYPE_CONST, {.i64 = 0}, 0, 0, FLAGS_A, "precision"},
    {"float", "select 32-bit floating-point", 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, FLAGS_A, "precision"},
    {"double", "select 64-bit floating-point", 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, FLAGS_A, "precision"},
    {"eval", "specify when to evaluate expressions", OFFSET(eval_mode), TQ_OPT_TYPE_INT, {.i64 = EVAL_ONCE}, 0, 1,
     FLAGS_A, "eval"},
    {"once", "eval volume expression once", 0, TQ_OPT_TYPE_CONST, {.i64 = EVAL_ONCE}, 0, 0, FLAGS_A, "eval"},
    {"frame", "eval volume expression per-frame", 0, TQ_OPT_TYPE_CONST, {.i64 = EVAL_FRAME}, 0, 0, FLAGS_A, "eval"},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(volume);

static int volume_set_expr(TQFilterContext *ctx, const char *text)
{
    auto *s = static_cast<VolumeContext *>(ctx->priv);
    // A gain may be given in decibels ("-6dB"); a byte suffix has no meaning for it.
    return tqfi_replace_expr_units(ctx, &s->expr, text, volume_var_names,
                                   TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY | TQ_NUMBER_UNIT_DECIBEL,
                                   "Error when evaluating the volume expression '%s'\n");
}

static void volume_eval(VolumeContext *s)
{
    // Lets an expression refer to the gain that was in force before this evaluation.
    s->var[VV_VOLUME] = s->volume;
    double v = tq_expr_eval(s->expr, s->var, nullptr);
    // An expression that cannot be evaluated yet (it needs a frame's time) leaves the gain as it was.
    if (!std::isnan(v))
        s->volume = v;
}

static int volume_init(TQFilterContext *ctx)
{
    auto *s = static_cast<VolumeContext *>(ctx->priv);
    // NAN marks a variable as not known yet. An expression that depends on one then normally
    // yields NAN as well, which volume_eval ignores.
    for (double &v : s->var)
        v = NAN;
    // The two running counters have a true value from the start: no frames and no samples so far.
    s->var[VV_N] = s->var[VV_NB_CONSUMED] = 0;
    s->volume = 1.0;
    int ret = volume_set_expr(ctx, s->volume_expr ? s->volume_expr : "1.0");
    // Enough for a constant such as "0.5". An expression that needs the sample rate keeps the gain
    // at 1.0 until volume_config_input evaluates it again.
    if (ret >= 0)
        volume_eval(s);
    return ret;
}

static void volume_uninit(TQFilterContext *ctx) { tq_expr_free(&static_cast<VolumeContext *>(ctx->priv)->expr); }

static int volume_config_input(TQFilterLink *inlink)
{
    auto *s = static_cast<VolumeContext *>(inlink->dst->priv);
    s->var[VV_SAMPLE_RATE] = inlink->sample_rate;
    s->var[VV_NB_CHANNELS] = inlink->ch_layout.nb_channels;
    s->var[VV_TB] = tq_q2d(inlink->time_base);
    // In "once" mode this is the last evaluation unless a command follows, so such an expression
    // cannot make use of frame times.
    volume_eval(s);
    return 0;
}

static int volume_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<VolumeContext *>(ctx->priv);
    double tb = tq_q2d(inlink->time_base);
    // Taken from the first frame that has a timestamp, which need not be the first frame, and then
    // kept.
    if (std::isnan(s->var[VV_STARTPTS]) && frame->pts != NO_TIMESTAMP) {
        s->var[VV_STARTPTS] = (double)frame->pts;
        s->var[VV_STARTT] = frame->pts * tb;
    }
    // A missing timestamp makes t NAN too, so a time-based expression holds its last gain for that
    // frame. With a time base of 1/48000, pts 24000 gives t = 0.5.
    s->var[VV_PTS] = frame->pts == NO_TIMESTAMP ? NAN : (double)frame->pts;
    s->var[VV_T] = s->var[VV_PTS] * tb;
    s->var[VV_NB_SAMPLES] = frame->nb_samples;
    if (s->eval_mode == EVAL_FRAME)
        volume_eval(s);
    // Counted after the evaluation, so the first frame sees n = 0 and nb_consumed_samples leaves
    // out the current frame.
    s->var[VV_N] += 1;
    s->var[VV_NB_CONSUMED] += frame->nb_samples;
    // At unity gain the frame passes through untouched, with neither a copy nor a conversion of
    // its samples.
    if (s->volume != 1.0) {
        // The samples are changed in place, and their buffer may be shared with another user of
        // the same data.
        int ret = tq_frame_make_writable(frame);
        if (ret < 0) {
            // The filter owns the frame at this point, so it has to release it when it cannot pass
            // it on.
            tq_frame_free(&frame);
            return ret;
        }
        int ch = frame->ch_layout.nb_channels;
        for (int c = 0; c < ch; c++)
            for (int i = 0; i < frame->nb_samples; i++)
                tqfi_sample_set(frame, frame->format, ch, c, i, tqfi_sample_get(frame, frame->format, ch, c, i) * s->volume);
    }
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

// The generic rule has already stored the new text in the "volume" option.
static int volume_command(TQFilterContext *ctx, const char *cmd, const char *, char *res, int res_len, int)
{
    if (strcmp(cmd, "volume"))
        return TQERROR(ENOSYS);
    auto *s = static_cast<VolumeContext *>(ctx->priv);
    int ret = volume_set_expr(ctx, s->volume_expr);
    if (ret < 0)
        return ret;
    // Evaluated at once, also in frame mode, using the variables left by the latest frame, so that
    // the reply shows the gain now in force: "volume:0.500000" for a gain of one half.
    volume_eval(s);
    if (res && res_len > 0)
        snprintf(res, res_len, "volume:%f", s->volume);
    return 0;
}

static const TQFilterPad volume_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, volume_filter_frame, nullptr,
                                             volume_config_input}};
static const TQFilterPad volume_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};

const TQFilter tq_af_volume = {
    "volume", "Change input volume.", volume_inputs, volume_outputs, 1, 1, &volume_class,
    TQFILTER_FLAG_SUPPORT_TIMELINE, sizeof(VolumeContext), volume_init, volume_uninit, nullptr, nullptr,
    volume_command,
};
