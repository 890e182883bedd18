// The 3x3 display matrix: how a decoded picture is to be transformed for display.
// Elements 0, 1, 3, 4, 6, 7 are 16.16 fixed point, 2, 5, 8 are 2.30.
#pragma once

#include <cstdint>

// The angle in degrees, in [-180, 180], by which the matrix rotates the picture
// counterclockwise. A degenerate matrix (a zero column) gives 0.
double tq_display_rotation_get(const int32_t matrix[9]);
// Sets matrix to a pure clockwise rotation by `angle` degrees.
void tq_display_rotation_set(int32_t matrix[9], double angle);
// Adds a horizontal and/or vertical flip to the matrix.
void tq_display_matrix_flip(int32_t matrix[9], int hflip, int vflip);
