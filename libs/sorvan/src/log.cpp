// The library's log sink: one callback receives every message.
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "internal.h"

namespace {

void log_default(tensa_log_level level, const char *text, void *)
{
    if (level == TENSA_LOG_LEVEL_DEBUG)
        return;
    fputs(text, stderr);
    fflush(stderr);
}

// The sink may be called from decoding threads; the lock keeps lines whole and the
// callback/user-data pair consistent.
std::mutex sink_lock;
tensa_log_callback sink = log_default;
void *sink_data = nullptr;

} // namespace

void sorvan_log_set(tensa_log_callback callback, void *user_data)
{
    std::lock_guard<std::mutex> guard(sink_lock);
    sink = callback ? callback : log_default;
    sink_data = callback ? user_data : nullptr;
}

void sorvan_log(tensa_log_level level, const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> guard(sink_lock);
    sink(level, buf, sink_data);
}
