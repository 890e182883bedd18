// Log callbacks of the tests: a formatted message appended to the text they collect.
#pragma once

#include <cstdarg>
#include <string>

// Appends fmt formatted with vl to out (nothing when the format fails).
void append_formatted(std::string &out, const char *fmt, va_list vl);
