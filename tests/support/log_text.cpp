#include "support/log_text.h"

#include <cstdio>

void append_formatted(std::string &out, const char *fmt, va_list vl)
{
    va_list measure;
    va_copy(measure, vl);
    const int n = std::vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (n <= 0)
        return;
    // Formatted in place: the message needs no buffer of its own, nor a limit on its length.
    const size_t old = out.size();
    out.resize(old + (size_t)n + 1);
    std::vsnprintf(out.data() + old, (size_t)n + 1, fmt, vl);
    out.resize(old + (size_t)n);
}
