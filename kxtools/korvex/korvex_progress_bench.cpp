// The -benchmark_all checkpoints that decoders and encoders take around each library call.
#include <cstdarg>
#include <cstdio>

#include "korvex/korvex.h"
#include "korvex/korvex_progress.h"

#include "tqutil/log.h"

namespace {

struct BenchmarkStamp {
    int64_t real_us;
    ProcessTimes times;
};

// Per thread: a checkpoint pair measures the call its own thread made, whatever the other
// threads measure meanwhile. The process times still count every thread.
thread_local BenchmarkStamp last_stamp = {monotonic_time_us(), get_process_times()};

}  // namespace

void benchmark_checkpoint(const char *fmt, ...)
{
    if (!runtime_settings.benchmark_all)
        return;
    BenchmarkStamp now = {monotonic_time_us(), get_process_times()};
    if (fmt) {
        char text[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof(text), fmt, ap);
        va_end(ap);
        tq_log(nullptr, LOG_LEVEL_INFO, "bench: %8llu user %8llu sys %8llu real %s \n",
               (unsigned long long)(now.times.user_us - last_stamp.times.user_us),
               (unsigned long long)(now.times.system_us - last_stamp.times.system_us),
               (unsigned long long)(now.real_us - last_stamp.real_us), text);
    }
    last_stamp = now;
}
