// Rewrites packet timestamps and durations with expressions.
#include <cmath>
#include <cstddef>

#include "bsf_internal.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/opt.h"

namespace {

// Replaces each packet's pts, dts and duration with the results of user expressions and stamps it
// with the output time base. setts_init parses the option strings once. For each packet
// setts_filter then fills var_values, evaluates the expressions over it and writes the results
// back. The history kept in SettsContext lets an expression refer to the first and previous
// packets; setts_flush forgets it, and setts_close frees the parsed expressions.
const char *const var_names[] = {
    "TS", "POS", "PREV_INPTS", "PREV_INDTS", "PREV_INDURATION", "PREV_OUTPTS", "PREV_OUTDTS", "PREV_OUTDURATION",
    "PTS", "DTS", "DURATION", "STARTPTS", "STARTDTS", "TB_OUT", "TB", "SR", "NOPTS", "N", nullptr};

// Indexes into var_values. The order must match var_names entry by entry, because the parser gets
// just the names and the evaluator just the array: a swapped pair would silently feed one
// variable's value to the other.
enum Var {
    VAR_TS, VAR_POS, VAR_PREV_INPTS, VAR_PREV_INDTS, VAR_PREV_INDUR, VAR_PREV_OUTPTS, VAR_PREV_OUTDTS,
    VAR_PREV_OUTDUR, VAR_PTS, VAR_DTS, VAR_DURATION, VAR_STARTPTS, VAR_STARTDTS, VAR_TB_OUT, VAR_TB, VAR_SR,
    VAR_NOPTS, VAR_N, VAR_NB
};

// The strings come from the options, the expressions from parsing them. A null pts_expr or
// dts_expr means that ts_expr serves for that timestamp.
struct SettsContext {
    const TQClass *tq_class;
    char *ts_str, *pts_str, *dts_str, *duration_str;
    TQRational time_base;
    TQExpr *ts_expr, *pts_expr, *dts_expr, *duration_expr;
    double var_values[VAR_NB];
    int64_t frame_number;
    int64_t start_pts, start_dts;
    int64_t prev_inpts, prev_indts, prev_indur, prev_outpts, prev_outdts, prev_outdur;
};

// The missing-timestamp marker goes through the same conversion as the NOPTS variable, so an
// expression can compare the two for equality. A double is exact only up to 2^53; larger
// timestamps may be rounded.
double ts_value(int64_t ts)
{
    return ts == NO_TIMESTAMP ? (double)NO_TIMESTAMP : (double)ts;
}

// NaN, the marker and values outside the range become a missing timestamp, since llrint has no
// defined result for what int64_t cannot hold.
int64_t ts_result(double v)
{
    if (std::isnan(v) || v <= (double)NO_TIMESTAMP || v >= 9.2e18)
        return NO_TIMESTAMP;
    return std::llrint(v);
}

int parse_expr(TQBSFContext *ctx, TQExpr **expr, const char *text)
{
    // An absent option is no error: the expression stays unset and setts_filter falls back to
    // ts_expr.
    if (!text)
        return 0;
    int ret = tq_expr_parse(expr, text, var_names, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0)
        tq_log(ctx, LOG_LEVEL_ERROR, "Cannot parse the expression '%s'\n", text);
    return ret;
}

int setts_init(TQBSFContext *ctx)
{
    SettsContext *s = (SettsContext *)ctx->priv_data;
    int ret;
    // A failure returns at once; expressions parsed before it stay in the context for setts_close.
    if ((ret = parse_expr(ctx, &s->ts_expr, s->ts_str ? s->ts_str : "TS")) < 0 ||
        (ret = parse_expr(ctx, &s->pts_expr, s->pts_str)) < 0 || (ret = parse_expr(ctx, &s->dts_expr, s->dts_str)) < 0 ||
        (ret = parse_expr(ctx, &s->duration_expr, s->duration_str ? s->duration_str : "DURATION")) < 0)
        return ret;
    // The option's default of zero fails this test and leaves the output time base as it was.
    if (s->time_base.num > 0 && s->time_base.den > 0)
        ctx->time_base_out = s->time_base;
    s->start_pts = s->start_dts = NO_TIMESTAMP;
    s->prev_inpts = s->prev_indts = s->prev_outpts = s->prev_outdts = NO_TIMESTAMP;
    s->prev_indur = s->prev_outdur = 0;
    return 0;
}

int setts_filter(TQBSFContext *ctx, TQPacket *pkt)
{
    SettsContext *s = (SettsContext *)ctx->priv_data;
    int ret = tq_bsf_get_packet_ref(ctx, pkt);
    if (ret < 0)
        return ret;
    // Taken from the first packet that has a pts, which need not be the first packet.
    if (s->start_pts == NO_TIMESTAMP)
        s->start_pts = pkt->pts;
    if (s->start_dts == NO_TIMESTAMP)
        s->start_dts = pkt->dts;
    double *v = s->var_values;
    v[VAR_N] = (double)s->frame_number++;
    v[VAR_POS] = (double)pkt->pos;
    v[VAR_PREV_INPTS] = ts_value(s->prev_inpts);
    v[VAR_PREV_INDTS] = ts_value(s->prev_indts);
    v[VAR_PREV_INDUR] = (double)s->prev_indur;
    v[VAR_PREV_OUTPTS] = ts_value(s->prev_outpts);
    v[VAR_PREV_OUTDTS] = ts_value(s->prev_outdts);
    v[VAR_PREV_OUTDUR] = (double)s->prev_outdur;
    v[VAR_PTS] = ts_value(pkt->pts);
    v[VAR_DTS] = ts_value(pkt->dts);
    v[VAR_DURATION] = (double)pkt->duration;
    v[VAR_STARTPTS] = ts_value(s->start_pts);
    v[VAR_STARTDTS] = ts_value(s->start_dts);
    v[VAR_TB] = tq_q2d(ctx->time_base_in);
    v[VAR_TB_OUT] = tq_q2d(ctx->time_base_out);
    v[VAR_SR] = ctx->par_in->sample_rate;
    v[VAR_NOPTS] = (double)NO_TIMESTAMP;

    // TS is loaded twice, so one expression serves both timestamps: with pts 3000 and dts 2000,
    // "TS+500" gives 3500 and 2500.
    v[VAR_TS] = ts_value(pkt->pts);
    int64_t new_pts = ts_result(tq_expr_eval(s->pts_expr ? s->pts_expr : s->ts_expr, v, nullptr));
    v[VAR_TS] = ts_value(pkt->dts);
    int64_t new_dts = ts_result(tq_expr_eval(s->dts_expr ? s->dts_expr : s->ts_expr, v, nullptr));
    // TS still holds the dts here, so a duration expression that uses TS sees the input dts.
    double dur = tq_expr_eval(s->duration_expr, v, nullptr);
    int64_t new_duration = std::isnan(dur) || dur < 0 ? 0 : std::llrint(dur);

    // Must run before the packet is overwritten below, or the PREV_IN variables would hold output
    // values.
    s->prev_inpts = pkt->pts;
    s->prev_indts = pkt->dts;
    s->prev_indur = pkt->duration;
    s->prev_outpts = new_pts;
    s->prev_outdts = new_dts;
    s->prev_outdur = new_duration;
    if (new_pts != NO_TIMESTAMP && new_dts != NO_TIMESTAMP && new_dts > new_pts)
        tq_log(ctx, LOG_LEVEL_WARNING, "Rewritten dts %lld lies after pts %lld\n", (long long)new_dts,
               (long long)new_pts);
    pkt->pts = new_pts;
    pkt->dts = new_dts;
    pkt->duration = new_duration;
    // Only the label changes: converting the numbers is up to the expression. From 1/1000 to
    // 1/90000, "TS*TB/TB_OUT" turns 40 into 3600.
    pkt->time_base = ctx->time_base_out;
    return 0;
}

// Leaves frame_number alone, so N goes on counting across a flush.
void setts_flush(TQBSFContext *ctx)
{
    SettsContext *s = (SettsContext *)ctx->priv_data;
    s->start_pts = s->start_dts = NO_TIMESTAMP;
    s->prev_inpts = s->prev_indts = s->prev_outpts = s->prev_outdts = NO_TIMESTAMP;
    s->prev_indur = s->prev_outdur = 0;
}

void setts_close(TQBSFContext *ctx)
{
    SettsContext *s = (SettsContext *)ctx->priv_data;
    tq_expr_free(&s->ts_expr);
    tq_expr_free(&s->pts_expr);
    tq_expr_free(&s->dts_expr);
    tq_expr_free(&s->duration_expr);
}

#define OFF(f) (int)offsetof(SettsContext, f)
#define F TQ_OPT_FLAG_BSF_PARAM
// The defaults "TS" and "DURATION" keep the packet's own values. pts and dts default to null,
// which lets ts decide both.
const TQOption setts_options[] = {
    {"ts", "set expression for packet PTS and DTS", OFF(ts_str), TQ_OPT_TYPE_STRING, {.str = "TS"}, 0, 0, F, nullptr},
    {"pts", "set expression for packet PTS", OFF(pts_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, F, nullptr},
    {"dts", "set expression for packet DTS", OFF(dts_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, F, nullptr},
    {"duration", "set expression for packet duration", OFF(duration_str), TQ_OPT_TYPE_STRING, {.str = "DURATION"},
     0, 0, F, nullptr},
    {"time_base", "set output timebase", OFF(time_base), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT32_MAX, F,
     nullptr},
    {},
};
const TQClass setts_class = {"setts", nullptr, setts_options, 0, 0, 0, TQ_CLASS_CATEGORY_BITSTREAM_FILTER,
                             nullptr, nullptr, nullptr};

} // namespace

const TQBitStreamFilter tq_setts_bsf = {"setts", nullptr, &setts_class, (int)sizeof(SettsContext), setts_init,
                                        setts_filter, setts_close, setts_flush};
