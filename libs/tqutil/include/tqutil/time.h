// Clocks.
#pragma once

#include <cstdint>

// Wall-clock time in microseconds since the epoch.
int64_t tq_gettime(void);
// Monotonic time in microseconds.
int64_t tq_gettime_relative(void);
int tq_usleep(unsigned usec);
