/*
 * Checks integer rescaling, timestamp conversion, rational arithmetic and the clock functions
 * against worked results. Tables pair inputs with exact expected values, with INT64_MIN standing
 * for a rescale that cannot be done. Two tests carry state from call to call: the delta rescaler
 * keeps its expected next position in last, and the stable adder gets its own result back as
 * input, so their loops depend on running in order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "tqutil/common.h"
#include "tqutil/mathematics.h"
#include "tqutil/rational.h"
#include "tqutil/time.h"

namespace {

struct RescaleCase {
    int64_t a, b, c;
    // Kept as int so that rows can hold flag combinations and a number that is no rounding mode.
    int rnd;
    int64_t expect;
};

// For -7 / 2 = -3.5, DOWN goes towards minus infinity (-4), UP towards plus infinity (-3), ZERO
// gives -3 and INF, away from zero, gives -4. With PASS_MINMAX the extreme int64 values come back
// unchanged instead of being scaled.
const RescaleCase rescale_cases[] = {
    {7, 1, 2, TQ_ROUND_ZERO, 3},
    {-7, 1, 2, TQ_ROUND_ZERO, -3},
    {7, 1, 2, TQ_ROUND_INF, 4},
    {-7, 1, 2, TQ_ROUND_INF, -4},
    {7, 1, 2, TQ_ROUND_DOWN, 3},
    {-7, 1, 2, TQ_ROUND_DOWN, -4},
    {7, 1, 2, TQ_ROUND_UP, 4},
    {-7, 1, 2, TQ_ROUND_UP, -3},
    {7, 1, 2, TQ_ROUND_NEAR_INF, 4},
    {-7, 1, 2, TQ_ROUND_NEAR_INF, -4},
    {10, 1, 3, TQ_ROUND_NEAR_INF, 3},
    {11, 1, 3, TQ_ROUND_NEAR_INF, 4},
    {6, 1, 3, TQ_ROUND_UP, 2}, // exact results are not rounded
    // 90 kHz to microseconds on large values needs more than 64 bits in between.
    {INT64_MAX / 2, 1000000, 90000, TQ_ROUND_NEAR_INF, INT64_MIN},
    {INT64_MAX / 100, 90, 1000, TQ_ROUND_DOWN, INT64_MAX / 100 * 9 / 100},
    {INT64_MAX, 3, 3, TQ_ROUND_ZERO, INT64_MAX},
    {INT64_MAX, 2, 1, TQ_ROUND_ZERO, INT64_MIN}, // overflow
    {INT64_MAX, 2, 1, (int)(TQ_ROUND_ZERO | TQ_ROUND_PASS_MINMAX), INT64_MAX},
    {INT64_MIN, 2, 1, (int)(TQ_ROUND_UP | TQ_ROUND_PASS_MINMAX), INT64_MIN},
    {5, 1, 0, TQ_ROUND_ZERO, INT64_MIN}, // division by zero
    {5, 1, 2, 4, INT64_MIN},             // no such rounding
};

} // namespace

TEST(Rescale, RoundingModesAndOverflow)
{
    for (const RescaleCase &c : rescale_cases)
        EXPECT_EQ(tq_rescale_rnd(c.a, c.b, c.c, (TQRounding)c.rnd), c.expect)
            << c.a << "*" << c.b << "/" << c.c << " rnd " << c.rnd;
}

TEST(Rescale, ExactOnLargeValues)
{
    // (2^62 * 3) / 6 = 2^61 is exact although 2^62 * 3 does not fit in 64 bits.
    EXPECT_EQ(tq_rescale(INT64_C(1) << 62, 3, 6), INT64_C(1) << 61);
    EXPECT_EQ(tq_rescale_q(90000, TQRational{1, 90000}, TQ_TIME_BASE_Q), 1000000);
    // 1/3 s is 333.33 ms: the plain conversion yields 333 and explicit upward rounding 334.
    EXPECT_EQ(tq_rescale_q(1, TQRational{1, 3}, TQRational{1, 1000}), 333);
    EXPECT_EQ(tq_rescale_q_rnd(1, TQRational{1, 3}, TQRational{1, 1000}, TQ_ROUND_UP), 334);
    EXPECT_EQ(tq_rescale_q(1, TQRational{1001, 30000}, TQRational{1, 90000}), 3003);
}

TEST(Rescale, CompareTimestampsAcrossBases)
{
    EXPECT_EQ(tq_compare_ts(1, TQRational{1, 1}, 1000, TQRational{1, 1000}), 0);
    EXPECT_EQ(tq_compare_ts(1, TQRational{1, 1}, 1001, TQRational{1, 1000}), -1);
    // -1 s lies after -1.001 s, so the sign of the result follows time and not magnitude.
    EXPECT_EQ(tq_compare_ts(-1, TQRational{1, 1}, -1001, TQRational{1, 1000}), 1);
    // Far beyond 32 bits the comparison is still exact.
    EXPECT_EQ(tq_compare_ts(INT64_MAX, TQRational{1, 90000}, INT64_MAX, TQRational{1, 90001}), 1);
    EXPECT_EQ(tq_compare_ts(INT64_MAX - 1, TQRational{1, 1}, INT64_MAX, TQRational{1, 1}), -1);
}

TEST(Rescale, DeltaKeepsDurationsFromDrifting)
{
    // 1024-sample frames at 44100 Hz with millisecond input timestamps: each input pts is
    // rounded, yet the output must advance by exactly 1024 samples per frame.
    const TQRational ms = {1, 1000}, fs = {1, 44100};
    int64_t last = NO_TIMESTAMP;
    for (int i = 0; i < 100; i++) {
        // Frame 1 starts at 1024 / 44100 s = 23.2 ms and is passed as 23 ms, which alone would be
        // about 1014 samples; last supplies the exact 1024.
        int64_t in_ts = tq_rescale_q(i * 1024, fs, ms);
        int64_t out = tq_rescale_delta(ms, in_ts, fs, 1024, &last, fs);
        ASSERT_EQ(out, i * 1024) << "frame " << i;
    }
    // A gap far beyond the expected position starts afresh from the input.
    int64_t out = tq_rescale_delta(ms, 60000, fs, 1024, &last, fs);
    // The expected position was 100 * 1024 = 102400, far from 60 s, so the input wins and last
    // becomes one frame beyond it.
    EXPECT_EQ(out, 60 * 44100);
    EXPECT_EQ(last, 60 * 44100 + 1024);
    // Timestamps near the limits neither overflow nor pretend to be exact.
    EXPECT_EQ(tq_rescale_delta(ms, INT64_MAX / 2, fs, 1024, &last, fs), INT64_MIN);
    last = INT64_MAX - 10;
    EXPECT_EQ(tq_rescale_delta(fs, INT64_MAX - 10, fs, 1024, &last, fs), INT64_MAX - 10);
    // Adding 1024 would pass the int64 range, so last stops at the maximum.
    EXPECT_EQ(last, INT64_MAX);
}

TEST(Rescale, AddStableDoesNotAccumulateRounding)
{
    // Adding 1/3 s ninety times in a millisecond base must land on 30 s exactly.
    int64_t ts = 0;
    // Rounding each step on its own would add 333 every time and end at 29970.
    for (int i = 0; i < 90; i++)
        ts = tq_add_stable(TQRational{1, 1000}, ts, TQRational{1, 3}, 1);
    EXPECT_EQ(ts, 30000);
    // Two steps of 1/1000 s are 180 ticks of 1/90000 s, hence 5 + 180.
    EXPECT_EQ(tq_add_stable(TQRational{1, 90000}, 5, TQRational{1, 1000}, 2), 185);
}

TEST(Arithmetic, GcdAndLog2)
{
    EXPECT_EQ(tq_gcd(12, 18), 6);
    EXPECT_EQ(tq_gcd(-12, 18), 6);
    EXPECT_EQ(tq_gcd(0, 5), 5);
    EXPECT_EQ(tq_gcd(0, 0), 0);
    // The magnitude of INT64_MIN, 2^63, has no positive int64 value; the common factor with 6 is
    // still 2.
    EXPECT_EQ(tq_gcd(INT64_MIN, 6), 2);
    EXPECT_EQ(tq_log2(0), 0);
    EXPECT_EQ(tq_log2(1), 0);
    EXPECT_EQ(tq_log2(1024), 10);
    EXPECT_EQ(tq_log2(1023), 9);
    EXPECT_EQ(tq_log2(UINT_MAX), 31);
    EXPECT_EQ(tq_clip(5, 0, 3), 3);
    EXPECT_EQ(tq_clip(-5, 0, 3), 0);
}

TEST(Rational, ArithmeticReduces)
{
    struct OpCase {
        TQRational (*op)(TQRational, TQRational);
        TQRational a, b, expect;
    };
    const OpCase cases[] = {
        {tq_mul_q, {1, 2}, {2, 3}, {1, 3}},
        {tq_div_q, {1, 2}, {1, 4}, {2, 1}},
        {tq_add_q, {1, 2}, {1, 3}, {5, 6}},
        {tq_sub_q, {1, 2}, {1, 3}, {1, 6}},
        {tq_mul_q, {-1, 2}, {2, 3}, {-1, 3}},
        {tq_mul_q, {INT_MAX, 1}, {INT_MAX, 1}, {INT_MAX, 1}}, // saturates towards the closest fit
    };
    for (const OpCase &c : cases) {
        TQRational r = c.op(c.a, c.b);
        EXPECT_EQ(r.num, c.expect.num) << c.a.num << "/" << c.a.den;
        EXPECT_EQ(r.den, c.expect.den) << c.a.num << "/" << c.a.den;
    }
}

TEST(Rational, CompareInverseAndDouble)
{
    EXPECT_EQ(tq_cmp_q({1, 2}, {2, 4}), 0);
    EXPECT_EQ(tq_cmp_q({1, 2}, {1, 3}), 1);
    EXPECT_EQ(tq_cmp_q({-1, 2}, {1, 3}), -1);
    // A zero denominator acts as an infinity with the sign of the numerator; 0/0 has no order and
    // gives INT_MIN.
    EXPECT_EQ(tq_cmp_q({1, 0}, {1, 1}), 1);
    EXPECT_EQ(tq_cmp_q({-1, 0}, {1, 0}), -1);
    EXPECT_EQ(tq_cmp_q({0, 0}, {1, 1}), INT_MIN);
    TQRational inv = tq_inv_q({3, 7});
    EXPECT_EQ(inv.num, 7);
    EXPECT_EQ(inv.den, 3);
    EXPECT_DOUBLE_EQ(tq_q2d({1, 4}), 0.25);
}

TEST(Rational, ReduceAndFromDouble)
{
    int num, den;
    EXPECT_EQ(tq_reduce(&num, &den, 30000, 1001, INT_MAX), 1);
    EXPECT_EQ(num, 30000);
    EXPECT_EQ(den, 1001);
    // A return of 1 means the reduced fraction is exact; the sign moves to the numerator.
    EXPECT_EQ(tq_reduce(&num, &den, 6, -4, INT_MAX), 1);
    EXPECT_EQ(num, -3);
    EXPECT_EQ(den, 2);
    // pi to a small bound gives the classic 355/113; the result is inexact.
    EXPECT_EQ(tq_reduce(&num, &den, 3141592653589793LL, 1000000000000000LL, 1000), 0);
    EXPECT_EQ(num, 355);
    EXPECT_EQ(den, 113);

    struct D2QCase {
        double d;
        int max;
        TQRational expect;
    };
    const D2QCase cases[] = {
        {0.5, 100, {1, 2}},
        {29.97002997, 100000, {30000, 1001}},
        {-0.25, 100, {-1, 4}},
        {1e300, INT_MAX, {1, 0}},
        {0, 100, {0, 1}},
    };
    for (const D2QCase &c : cases) {
        TQRational q = tq_d2q(c.d, c.max);
        EXPECT_EQ(q.num, c.expect.num) << c.d;
        EXPECT_EQ(q.den, c.expect.den) << c.d;
    }
    TQRational nan_q = tq_d2q(NAN, 100);
    EXPECT_EQ(nan_q.den, 0);
    EXPECT_EQ(nan_q.num, 0);
}

TEST(Rational, NearestInList)
{
    // The {0, 0} entry ends the list, so the search can run without a length.
    const TQRational rates[] = {{24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {0, 0}};
    EXPECT_EQ(tq_find_nearest_q_idx({2997, 100}, rates), 3);
    EXPECT_EQ(tq_find_nearest_q_idx({25, 1}, rates), 2);
    EXPECT_EQ(tq_find_nearest_q_idx({1000, 1}, rates), 4);
    // The result is 0 when both candidates are equally far, 1 when the first is nearer and -1 when
    // the second is: from 1/2, 1/3 is 1/6 away and 3/4 is 1/4 away.
    EXPECT_EQ(tq_nearer_q({1, 2}, {1, 3}, {2, 3}), 0);
    EXPECT_EQ(tq_nearer_q({1, 2}, {1, 3}, {3, 4}), 1);
    EXPECT_EQ(tq_nearer_q({1, 2}, {1, 4}, {2, 3}), -1);
}

TEST(Clock, MonotonicAdvancesAcrossASleep)
{
    int64_t t0 = tq_gettime_relative();
    EXPECT_EQ(tq_usleep(2000), 0);
    // Only the lower bound is checked, since a sleep may last longer than asked.
    EXPECT_GE(tq_gettime_relative() - t0, 2000);
    // Wall clock is in microseconds since the epoch: after 2020 and before 2100.
    int64_t now = tq_gettime();
    EXPECT_GT(now, INT64_C(1577836800) * 1000000);
    EXPECT_LT(now, INT64_C(4102444800) * 1000000);
}
