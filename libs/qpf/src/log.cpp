// Logging of the framework layer.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "qpf/log.h"

namespace {
std::atomic<int> log_level{QPF_LOG_INFO};
std::mutex log_lock; // keeps lines of different threads whole
} // namespace

extern "C" {

void qpf_log_set_level(int level)
{
    log_level = level;
}

int qpf_log_get_level(void)
{
    return log_level;
}

void qpf_log(const char* name, int level, const char* format, ...)
{
    if (level > log_level)
        return;
    // A message longer than 1023 characters is cut there, as vsnprintf writes at most the buffer's
    // size with its closing NUL.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // Taken after formatting, so a slow format holds up no other thread.
    std::lock_guard<std::mutex> guard(log_lock);
    if (name)
        fprintf(stderr, "[%s] %s", name, text);
    else
        fputs(text, stderr);
    fflush(stderr);
}

} // extern "C"
