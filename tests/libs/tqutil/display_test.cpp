/*
 * Checks 3x3 display matrices stored as nine integers: setting a rotation, flipping, and reading
 * the angle back. Entries 0, 1, 3 and 4 use 65536 for 1.0, while the last entry uses 1 << 30.
 * Angles are set clockwise and reported counterclockwise, hence the opposite signs.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tqutil/display.h"

TEST(DisplayMatrix, RotationsByQuarterTurns)
{
    struct Case {
        double set;
        double get;  // counterclockwise angle reported for a clockwise rotation
        int32_t m0, m1, m3, m4;
    };
    const Case cases[] = {
        {0, 0, 65536, 0, 0, 65536},
        {90, -90, 0, 65536, -65536, 0},
        // The first column points left along +0: atan2(+0, -1) is +180, so the angle is -180.
        {180, -180, -65536, 0, 0, -65536},
        {270, 90, 0, -65536, 65536, 0},
        {-90, 90, 0, -65536, 65536, 0},
    };
    for (const Case &c : cases) {
        int32_t m[9];
        tq_display_rotation_set(m, c.set);
        EXPECT_EQ(m[0], c.m0) << c.set;
        EXPECT_EQ(m[1], c.m1) << c.set;
        EXPECT_EQ(m[3], c.m3) << c.set;
        EXPECT_EQ(m[4], c.m4) << c.set;
        EXPECT_EQ(m[8], 1 << 30);
        EXPECT_EQ(m[2] | m[5] | m[6] | m[7], 0);
        EXPECT_NEAR(tq_display_rotation_get(m), c.get, 1e-9) << c.set;
    }
}

TEST(DisplayMatrix, FlipsAndScaling)
{
    int32_t m[9];
    tq_display_rotation_set(m, 0);
    // The flip negates m[0], and the angle then reads like a half turn, so the angle alone cannot
    // tell a mirror image from a rotation.
    tq_display_matrix_flip(m, 1, 0);
    EXPECT_EQ(m[0], -65536);
    EXPECT_EQ(m[4], 65536);
    EXPECT_NEAR(tq_display_rotation_get(m), -180, 1e-9);

    tq_display_rotation_set(m, 90);
    // The 90 degree matrix has m[1] = 65536; the flip negates it, which turns the reported -90
    // into 90.
    tq_display_matrix_flip(m, 0, 1);
    EXPECT_EQ(m[1], -65536);
    EXPECT_EQ(m[3], -65536);
    EXPECT_NEAR(tq_display_rotation_get(m), 90, 1e-9);

    // A uniform scale does not change the angle.
    int32_t scaled[9] = {0, 2 * 65536, 0, -2 * 65536, 0, 0, 0, 0, 1 << 30};
    EXPECT_NEAR(tq_display_rotation_get(scaled), -90, 1e-9);
}

TEST(DisplayMatrix, DegenerateMatrixGivesZeroNotNaN)
{
    const int32_t zero[9] = {0};
    // Here m[0] and m[3] are zero, so the first column has no length, and scaling by it would mean
    // 0/0.
    const int32_t zero_column[9] = {0, 65536, 0, 0, 65536, 0, 0, 0, 1 << 30};
    for (const int32_t *m : {zero, zero_column}) {
        double angle = tq_display_rotation_get(m);
        EXPECT_FALSE(std::isnan(angle));
        EXPECT_EQ(angle, 0.0);
    }
}
