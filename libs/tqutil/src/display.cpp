// Display-matrix rotation and flips.
#include "tqutil/display.h"

#include <cmath>
#include <cstring>

namespace {

double fixed_to_double(int32_t v) { return v / (double)(1 << 16); }
// Rounds to the nearest step of 1/65536, so 0.5 becomes 32768.
int32_t double_to_fixed(double v) { return (int32_t)std::lround(v * (1 << 16)); }

}  // namespace

// Dividing by the column lengths removes any scaling before the angle is taken. The sign is
// opposite to that of tq_display_rotation_set: a matrix set with 90 reads back as -90.
double tq_display_rotation_get(const int32_t matrix[9])
{
    double scale0 = std::hypot(fixed_to_double(matrix[0]), fixed_to_double(matrix[3]));
    double scale1 = std::hypot(fixed_to_double(matrix[1]), fixed_to_double(matrix[4]));
    // A zero column has no direction; callers print the angle, so never hand them NaN.
    if (scale0 == 0.0 || scale1 == 0.0)
        return 0.0;
    double rotation = std::atan2(fixed_to_double(matrix[1]) / scale1, fixed_to_double(matrix[0]) / scale0) * 180 / M_PI;
    // Negating a zero angle would give -0.0, which prints with a minus sign.
    return rotation == 0.0 ? 0.0 : -rotation;
}

void tq_display_rotation_set(int32_t matrix[9], double angle)
{
    double radians = -angle * M_PI / 180.0;
    double c = std::cos(radians), s = std::sin(radians);
    std::memset(matrix, 0, 9 * sizeof(int32_t));
    matrix[0] = double_to_fixed(c);
    matrix[1] = double_to_fixed(-s);
    matrix[3] = double_to_fixed(s);
    matrix[4] = double_to_fixed(c);
    matrix[8] = 1 << 30;
}

void tq_display_matrix_flip(int32_t matrix[9], int hflip, int vflip)
{
    // Any nonzero argument gives -1. As i % 3 is the column, hflip negates elements 0, 3 and 6,
    // and vflip negates 1, 4 and 7.
    const int flip[3] = {1 - 2 * !!hflip, 1 - 2 * !!vflip, 1};
    if (!hflip && !vflip)
        return;
    for (int i = 0; i < 9; i++)
        matrix[i] *= flip[i % 3];
}
