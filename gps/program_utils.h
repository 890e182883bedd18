// Process-level helpers of the extractor: failure exits and the running mean.
#pragma once

// Prints the formatted message and a newline to standard error and exits with status -1.
[[noreturn]] void exit_with_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void exit_not_implemented();

// Sets *average to the mean of `count` earlier values and `value`, and returns it.
double update_average(double *average, double count, double value);
