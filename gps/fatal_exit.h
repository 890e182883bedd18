// How the extractor ends on a failure: the message on standard error, exit status -1.
#pragma once

// Prints the formatted message and a newline to standard error and exits with status -1.
[[noreturn]] void exit_with_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void exit_not_implemented();
