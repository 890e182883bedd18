// Damages packets on purpose, for testing how consumers cope: corrupts bytes and drops
// packets, pseudo-randomly with a fixed seed (runs are repeatable) or by an expression.
#include <cmath>
#include <cstddef>

#include "bsf_internal.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/opt.h"

namespace {

// Drops packets and overwrites bytes on their way through, steered by options. Each packet taken
// from the context's slot first updates the start timestamps, then goes through should_drop, and
// if it survives may have bytes replaced. Dropping and corrupting draw from one shared generator
// state, so a change to either setting shifts the random choices of the other. The names here are
// the variables of the drop expression, and their order must match enum Var.
const char *const var_names[] = {"N", "TS", "POS", "SIZE", "KEY", "PTS", "DTS", "DURATION", "STARTPTS", "STARTDTS",
                                 "NOPTS", nullptr};
// These index the value array built in should_drop; VAR_NB gives its size.
enum Var { VAR_N, VAR_TS, VAR_POS, VAR_SIZE, VAR_KEY, VAR_PTS, VAR_DTS, VAR_DURATION, VAR_STARTPTS, VAR_STARTDTS,
           VAR_NOPTS, VAR_NB };

struct NoiseContext {
    // Must stay the first member, as tq_bsf_alloc writes the class pointer to the start of the
    // private data.
    const TQClass *tq_class;
    int amount;       // corrupt about one byte in `amount` (0: none)
    int dropamount;   // drop about one packet in `dropamount` (0: none)
    char *drop_str;   // drop the packet when this is non-zero
    // Parsed from drop_str in noise_init; null when no expression was given.
    TQExpr *drop_expr;
    uint32_t state;
    // Packets seen so far, dropped ones included.
    int64_t n;
    int64_t start_pts, start_dts;
};

uint32_t next_random(NoiseContext *s)
{
    // A linear congruential step that relies on unsigned wraparound. The low eight bits are
    // discarded because they repeat with short periods under a power-of-two modulus.
    s->state = s->state * 1664525u + 1013904223u;
    return s->state >> 8;
}

bool should_drop(NoiseContext *s, const TQPacket *pkt)
{
    if (s->drop_expr) {
        double v[VAR_NB];
        v[VAR_N] = (double)s->n;
        // A missing timestamp is passed as the same number as NOPTS, so an expression can test for
        // it by comparison.
        v[VAR_TS] = v[VAR_PTS] = (double)pkt->pts;
        v[VAR_DTS] = (double)pkt->dts;
        v[VAR_POS] = (double)pkt->pos;
        v[VAR_SIZE] = pkt->size;
        v[VAR_KEY] = !!(pkt->flags & TQ_PKT_FLAG_KEY);
        v[VAR_DURATION] = (double)pkt->duration;
        v[VAR_STARTPTS] = (double)s->start_pts;
        v[VAR_STARTDTS] = (double)s->start_dts;
        v[VAR_NOPTS] = (double)NO_TIMESTAMP;
        double r = tq_expr_eval(s->drop_expr, v, nullptr);
        // A NaN result counts as no drop. A hit returns before the generator is used, so it
        // doesn't advance the random sequence.
        if (!std::isnan(r) && r != 0)
            return true;
    }
    // The random test applies even when an expression is set. A dropamount of 1 drops every
    // packet, and the test for a positive value keeps 0 from becoming a divisor.
    return s->dropamount > 0 && next_random(s) % s->dropamount == 0;
}

int noise_init(TQBSFContext *ctx)
{
    NoiseContext *s = (NoiseContext *)ctx->priv_data;
    s->state = 31415;
    s->start_pts = s->start_dts = NO_TIMESTAMP;
    if (s->drop_str) {
        int ret = tq_expr_parse(&s->drop_expr, s->drop_str, var_names, nullptr, nullptr, nullptr, nullptr, 0, ctx);
        if (ret < 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Error in drop expression '%s'\n", s->drop_str);
            return ret;
        }
    }
    return 0;
}

int noise_filter(TQBSFContext *ctx, TQPacket *pkt)
{
    NoiseContext *s = (NoiseContext *)ctx->priv_data;
    for (;;) {
        int ret = tq_bsf_get_packet_ref(ctx, pkt);
        if (ret < 0)
            return ret;
        // Set before the drop decision, so the first packet already sees its own start values.
        // While timestamps are missing, the next packet gets another chance to set them.
        if (s->start_pts == NO_TIMESTAMP)
            s->start_pts = pkt->pts;
        if (s->start_dts == NO_TIMESTAMP)
            s->start_dts = pkt->dts;
        bool drop = should_drop(s, pkt);
        // Counted after the decision, so the first packet is N = 0.
        s->n++;
        if (drop) {
            tq_packet_unref(pkt);
            // A dropped packet gives no output, so the next one is requested at once; with the
            // slot empty, that returns EAGAIN or EOF to the caller.
            continue;
        }
        if (s->amount > 0 && pkt->size > 0) {
            // The data may be shared with other references, which must not see the damage.
            if ((ret = tq_packet_make_writable(pkt)) < 0) {
                tq_packet_unref(pkt);
                return ret;
            }
            // One draw picks the byte and a second supplies its new value, which can happen to
            // equal the old one. An amount of 100 hits about one byte in a hundred.
            for (int i = 0; i < pkt->size; i++)
                if (next_random(s) % s->amount == 0)
                    pkt->data[i] = (uint8_t)next_random(s);
        }
        return 0;
    }
}

void noise_close(TQBSFContext *ctx)
{
    // The expression is not an option, so it is freed here, while the drop string is left to
    // tq_opt_free.
    tq_expr_free(&((NoiseContext *)ctx->priv_data)->drop_expr);
}

#define OFF(f) (int)offsetof(NoiseContext, f)
#define F TQ_OPT_FLAG_BSF_PARAM
const TQOption noise_options[] = {
    {"amount", "set corruption amount (one byte in N)", OFF(amount), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, F,
     nullptr},
    {"drop", "set an expression deciding which packets to drop", OFF(drop_str), TQ_OPT_TYPE_STRING,
     {.str = nullptr}, 0, 0, F, nullptr},
    {"dropamount", "drop one packet in N", OFF(dropamount), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT32_MAX, F, nullptr},
    {},
};
const TQClass noise_class = {"noise", nullptr, noise_options, 0, 0, 0, TQ_CLASS_CATEGORY_BITSTREAM_FILTER, nullptr,
                             nullptr, nullptr};

} // namespace

// There is no flush callback, so the generator, packet count and start timestamps carry on across
// a flush.
const TQBitStreamFilter tq_noise_bsf = {"noise", nullptr, &noise_class, (int)sizeof(NoiseContext), noise_init,
                                        noise_filter, noise_close, nullptr};
