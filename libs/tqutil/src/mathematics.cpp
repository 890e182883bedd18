#include "tqutil/mathematics.h"

#include <climits>

#include "tqutil/checked_math.h"
#include "tqutil/common.h"

namespace {

// Divides n by d (d > 0) with the requested rounding; the sign of n is honoured.
__int128 divide_rounded(__int128 n, __int128 d, int rnd)
{
    __int128 q = n / d, r = n % d; // truncates toward zero
    if (r == 0)
        return q;
    bool negative = n < 0;
    switch (rnd) {
    case TQ_ROUND_ZERO:
        return q;
    case TQ_ROUND_INF:
        return negative ? q - 1 : q + 1;
    case TQ_ROUND_DOWN:
        return negative ? q - 1 : q;
    case TQ_ROUND_UP:
        return negative ? q : q + 1;
    default: { // TQ_ROUND_NEAR_INF: halves go away from zero
        __int128 twice = (r < 0 ? -r : r) * 2;
        if (twice >= d)
            return negative ? q - 1 : q + 1;
        return q;
    }
    }
}

bool valid_rounding(int rnd)
{
    return rnd == TQ_ROUND_ZERO || rnd == TQ_ROUND_INF || rnd == TQ_ROUND_DOWN || rnd == TQ_ROUND_UP ||
           rnd == TQ_ROUND_NEAR_INF;
}

} // namespace

int64_t tq_gcd(int64_t a, int64_t b)
{
    // Unsigned magnitudes so INT64_MIN does not overflow.
    uint64_t x = a < 0 ? 0 - (uint64_t)a : (uint64_t)a;
    uint64_t y = b < 0 ? 0 - (uint64_t)b : (uint64_t)b;
    while (y) {
        uint64_t t = x % y;
        x = y;
        y = t;
    }
    return x > (uint64_t)INT64_MAX ? INT64_MIN : (int64_t)x;
}

int64_t tq_rescale_rnd(int64_t a, int64_t b, int64_t c, TQRounding rnd)
{
    int mode = rnd & ~TQ_ROUND_PASS_MINMAX;
    if (c == 0 || !valid_rounding(mode))
        return INT64_MIN;
    if ((rnd & TQ_ROUND_PASS_MINMAX) && (a == INT64_MIN || a == INT64_MAX))
        return a;
    __int128 n = (__int128)a * b;
    __int128 d = c;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    __int128 r = divide_rounded(n, d, mode);
    if (r > INT64_MAX || r < INT64_MIN)
        return INT64_MIN;
    return (int64_t)r;
}

int64_t tq_rescale(int64_t a, int64_t b, int64_t c) { return tq_rescale_rnd(a, b, c, TQ_ROUND_NEAR_INF); }

int64_t tq_rescale_q_rnd(int64_t a, TQRational bq, TQRational cq, TQRounding rnd)
{
    int64_t b = (int64_t)bq.num * cq.den;
    int64_t c = (int64_t)cq.num * bq.den;
    return tq_rescale_rnd(a, b, c, rnd);
}

int64_t tq_rescale_q(int64_t a, TQRational bq, TQRational cq)
{
    return tq_rescale_q_rnd(a, bq, cq, TQ_ROUND_NEAR_INF);
}

int tq_compare_ts(int64_t ts_a, TQRational tb_a, int64_t ts_b, TQRational tb_b)
{
    // Exact: both sides fit in 128 bits (63 + 31 + 31 bits).
    __int128 a = (__int128)ts_a * tb_a.num * tb_b.den;
    __int128 b = (__int128)ts_b * tb_b.num * tb_a.den;
    return (a > b) - (a < b);
}

int64_t tq_rescale_delta(TQRational in_tb, int64_t in_ts, TQRational fs_tb, int duration, int64_t *last,
                         TQRational out_tb)
{
    bool coarse_out = (int64_t)in_tb.num * out_tb.den <= (int64_t)out_tb.num * in_tb.den;
    // 2 * in_ts below must not overflow; timestamps that large take the plain path.
    bool in_range = in_ts > INT64_MIN / 4 && in_ts < INT64_MAX / 4;
    if (*last != NO_TIMESTAMP && duration && !coarse_out && in_range) {
        // The interval of sample-clock positions that round to in_ts.
        int64_t lo = tq_rescale_q_rnd(2 * in_ts - 1, in_tb, fs_tb, TQ_ROUND_DOWN) >> 1;
        int64_t hi = (tq_rescale_q_rnd(2 * in_ts + 1, in_tb, fs_tb, TQ_ROUND_UP) + 1) >> 1;
        // Within a reasonable distance the running sample count wins over the rounded
        // input, so durations add up without drift; far off (a gap), start afresh.
        if (*last >= 2 * lo - hi && *last <= 2 * hi - lo) {
            int64_t pos = tq_clip(*last, lo, hi);
            *last = tq_sat_add<int64_t>(pos, duration);
            return tq_rescale_q(pos, fs_tb, out_tb);
        }
    }
    *last = tq_sat_add<int64_t>(tq_rescale_q(in_ts, in_tb, fs_tb), duration);
    return tq_rescale_q(in_ts, in_tb, out_tb);
}

int64_t tq_add_stable(TQRational ts_tb, int64_t ts, TQRational inc_tb, int64_t inc)
{
    if (inc < INT_MIN || inc > INT_MAX)
        return tq_sat_add<int64_t>(ts, tq_rescale_q(inc, inc_tb, ts_tb));
    TQRational step = tq_mul_q(inc_tb, TQRational{(int)inc, 1});
    int64_t m = (int64_t)step.num * ts_tb.den;
    int64_t d = (int64_t)step.den * ts_tb.num;
    if (d && m % d == 0 && ts <= INT64_MAX - m / d)
        return ts + m / d;
    if (m < d)
        return ts;
    // Count whole steps in the step's own base so repeated additions do not accumulate
    // rounding error; the offset of ts from the step grid is carried over unchanged.
    int64_t steps = tq_rescale_q(ts, ts_tb, step);
    int64_t grid_ts = tq_rescale_q(steps, step, ts_tb);
    if (steps == INT64_MAX || steps == INT64_MIN || grid_ts == INT64_MIN)
        return ts;
    int64_t next = tq_rescale_q(steps + 1, step, ts_tb);
    if (next == INT64_MIN)
        return ts;
    return tq_sat_add<int64_t>(next, ts - grid_ts);
}

int tq_log2(unsigned v)
{
    return v ? 31 - __builtin_clz(v) : 0;
}
