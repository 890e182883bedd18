// Checked and saturating arithmetic at the edges of each type, and geometric array growth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "tqutil/checked_math.h"
#include "tqutil/common.h"
#include "tqutil/mem.h"

namespace {

constexpr int64_t MAX64 = INT64_MAX, MIN64 = INT64_MIN;

// One operand pair with its saturated sum, difference and product. add_fits says whether the exact
// sum is representable, which is what the checked addition reports.
struct SatCase {
    int64_t a, b;
    int64_t add, sub, mul;
    bool add_fits;
};

// The minimum has no positive counterpart: MIN64 * -1 would be 2^63, one above MAX64, so it
// saturates. By contrast, -1 - MIN64 is exactly MAX64 and fits.
const SatCase sat64_cases[] = {
    {1, 2, 3, -1, 2, true},
    {MAX64, 1, MAX64, MAX64 - 1, MAX64, false},
    {MAX64, MAX64, MAX64, 0, MAX64, false},
    {MIN64, -1, MIN64, MIN64 + 1, MAX64, false},
    {MIN64, 1, MIN64 + 1, MIN64, MIN64, true},
    {-1, MIN64, MIN64, MAX64, MAX64, false},
    {MAX64, -2, MAX64 - 2, MAX64, MIN64, true},
    {0, MIN64, MIN64, MAX64, 0, true},
};

TEST(CheckedMath, SaturatingInt64)
{
    for (const SatCase &c : sat64_cases) {
        EXPECT_EQ(tq_sat_add(c.a, c.b), c.add) << c.a << " + " << c.b;
        EXPECT_EQ(tq_sat_sub(c.a, c.b), c.sub) << c.a << " - " << c.b;
        EXPECT_EQ(tq_sat_mul(c.a, c.b), c.mul) << c.a << " * " << c.b;
        int64_t r;
        EXPECT_EQ(tq_checked_add(c.a, c.b, &r), c.add_fits) << c.a << " + " << c.b;
        // After an overflow, r is not compared, since the return value is the result that counts.
        if (c.add_fits) {
            EXPECT_EQ(r, c.add);
        }
    }
    // Compile-time checks for narrower types: each saturates at its own limits, and unsigned
    // subtraction stops at 0 instead of wrapping.
    static_assert(tq_sat_add(INT_MAX, 16) == INT_MAX && tq_sat_sub(INT_MIN, 1) == INT_MIN);
    static_assert(tq_sat_mul(16, INT_MAX) == INT_MAX && tq_sat_mul(-2, INT_MAX) == INT_MIN);
    static_assert(tq_sat_add(4294967295u, 1u) == 4294967295u && tq_sat_sub(0u, 1u) == 0u);
}

// Timestamps never saturate onto NO_TIMESTAMP, which would turn a time into "unknown".
TEST(CheckedMath, TimestampSumsStayClearOfNoTimestamp)
{
    // The exact sum is MIN64, which would read as no timestamp, so the result stops one above it.
    EXPECT_EQ(tq_ts_sat_add(MIN64 + 1, -1), MIN64 + 1);
    EXPECT_EQ(tq_ts_sat_sub(MIN64 + 1, MAX64), MIN64 + 1);
    EXPECT_EQ(tq_ts_sat_add(MAX64, MAX64), MAX64);
    EXPECT_EQ(tq_ts_sat_add(-5, 3), -2);
    EXPECT_NE(tq_ts_sat_sub(-2, MAX64), NO_TIMESTAMP);
}

TEST(CheckedMath, NarrowingClampsAndMapsNanToZero)
{
    // The value is INT_MAX + 1, exact as a double; a plain cast of it would be undefined
    // behaviour.
    EXPECT_EQ(tq_sat_cast<int>(2147483648.0), INT_MAX);
    EXPECT_EQ(tq_sat_cast<int>(-1e300), INT_MIN);
    EXPECT_EQ(tq_sat_cast<int>(HUGE_VAL), INT_MAX);
    EXPECT_EQ(tq_sat_cast<int>(NAN), 0);
    EXPECT_EQ(tq_sat_cast<int>(-7.9), -7);
    EXPECT_EQ(tq_sat_cast<int>(MAX64), INT_MAX);
    EXPECT_EQ(tq_sat_cast<int>(MIN64), INT_MIN);
    EXPECT_EQ(tq_sat_cast<uint8_t>(-1), 0);
    EXPECT_EQ(tq_sat_cast<int64_t>(UINT64_MAX), MAX64);
    // The limit is about 9.22e18, so this lies just beyond it.
    EXPECT_EQ(tq_sat_cast<int64_t>(9.3e18), MAX64);
}

struct Record {
    int64_t a, b, c;
};

// Appending n records costs O(n) copies, keeps every record, and a refused growth leaves
// the array as it was.
TEST(CheckedMath, GrowArrayKeepsRecordsAndFailsCleanly)
{
    Record *r = nullptr;
    size_t n = 0;
    for (; n < 5000; n++) {
        // Growth comes before the write, making room for index n. The call gets the count but no
        // capacity.
        ASSERT_EQ(tq_grow_array(&r, n, sizeof(*r)), 0);
        r[n] = Record{(int64_t)n, -(int64_t)n, 7};
    }
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(r[i].a + r[i].b + r[i].c, 7) << i;
    n = 8192;  // the array holds 8192 records: the next one must grow it
    Record *before = r;
    // The limit equals the current size, so any larger request is refused.
    tq_max_alloc(8192 * sizeof(Record));
    EXPECT_EQ(tq_grow_array(&r, n, sizeof(*r)), TQERROR(ENOMEM));
    EXPECT_EQ(r, before);
    // The limit is not tied to this array, so it must be raised again for the growth below and for
    // later tests.
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(tq_grow_array(&r, n, sizeof(*r)), 0);
    r[n] = Record{1, 2, 3};
    EXPECT_EQ(r[4999].a, 4999);
    tq_freep(&r);
}

} // namespace
