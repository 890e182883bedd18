// Integer arithmetic on timestamps.
#pragma once

#include <cstdint>

#include "tqutil/rational.h"

enum TQRounding {
    TQ_ROUND_ZERO = 0,
    TQ_ROUND_INF = 1,
    TQ_ROUND_DOWN = 2,
    TQ_ROUND_UP = 3,
    TQ_ROUND_NEAR_INF = 5,
    // Flag: INT64_MIN and INT64_MAX pass through unchanged.
    TQ_ROUND_PASS_MINMAX = 8192,
};

int64_t tq_gcd(int64_t a, int64_t b);
// a * b / c rounded as rnd says; a result that does not fit gives INT64_MIN.
int64_t tq_rescale_rnd(int64_t a, int64_t b, int64_t c, TQRounding rnd);
int64_t tq_rescale(int64_t a, int64_t b, int64_t c);
int64_t tq_rescale_q(int64_t a, TQRational bq, TQRational cq);
int64_t tq_rescale_q_rnd(int64_t a, TQRational bq, TQRational cq, TQRounding rnd);
// Compares timestamps in different time bases: -1, 0 or 1.
int tq_compare_ts(int64_t ts_a, TQRational tb_a, int64_t ts_b, TQRational tb_b);
// Rescales a timestamp plus a duration, keeping the remainder in *last so that
// a sequence of durations does not accumulate rounding error.
int64_t tq_rescale_delta(TQRational in_tb, int64_t in_ts, TQRational fs_tb, int duration, int64_t *last,
                         TQRational out_tb);
// Adds inc (in inc_tb) to ts (in ts_tb), in ts_tb.
int64_t tq_add_stable(TQRational ts_tb, int64_t ts, TQRational inc_tb, int64_t inc);
int tq_log2(unsigned v);
