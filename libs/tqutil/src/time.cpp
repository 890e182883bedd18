#include "tqutil/time.h"

#include <time.h>

#include <cerrno>

#include "tqutil/common.h"

namespace {

int64_t clock_microseconds(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (int64_t)ts.tv_sec * MICROSECONDS_PER_SECOND + ts.tv_nsec / 1000;
}

} // namespace

int64_t tq_gettime(void) { return clock_microseconds(CLOCK_REALTIME); }

int64_t tq_gettime_relative(void) { return clock_microseconds(CLOCK_MONOTONIC); }

int tq_usleep(unsigned usec)
{
    struct timespec ts = {(time_t)(usec / MICROSECONDS_PER_SECOND), (long)(usec % MICROSECONDS_PER_SECOND) * 1000};
    // A signal may cut the sleep short; sleep out the rest so callers get the full pause.
    while (nanosleep(&ts, &ts) < 0) {
        if (errno != EINTR)
            return TQERROR(errno);
    }
    return 0;
}
