// Cutting a frame into bands of pixels that threads work on side by side. Effects whose
// pixels are found independently of each other give the same result however the frame is
// cut. Header-only and C-runtime-only like the rest of the plug-in frame: threads come from
// the C library's POSIX threads where there are any, else the caller does every band.
#pragma once

#include <stdint.h>

#if defined(__unix__)
#include <pthread.h>
#include <unistd.h>
#define KXF0R_HAVE_THREADS 1
#else
#define KXF0R_HAVE_THREADS 0
#endif

namespace kxf0r {

constexpr unsigned kMaxBands = 8;
// Threads pay off only for frames of some size.
constexpr uint64_t kPixelsPerBand = uint64_t(1) << 17;

// Bands for a frame of `pixels`: one per kPixelsPerBand, at most one per processor and
// kMaxBands, at least one.
inline unsigned band_count(uint64_t pixels)
{
    uint64_t n = pixels / kPixelsPerBand;
    if (n < 2)
        return 1;
#if KXF0R_HAVE_THREADS
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus > 0 && n > uint64_t(cpus))
        n = uint64_t(cpus);
#else
    n = 1;
#endif
    return n > kMaxBands ? kMaxBands : unsigned(n);
}

// Runs work(context, begin, end) over `bands` consecutive ranges of [0, pixels), all but the
// first on threads of their own. A band whose thread cannot be started is done by the caller.
inline void run_bands(unsigned bands, uint64_t pixels, const void *context,
                      void (*work)(const void *context, uint64_t begin, uint64_t end))
{
    struct Job {
        const void *context;
        void (*work)(const void *, uint64_t, uint64_t);
        uint64_t begin, end;
        static void *run(void *arg)
        {
            const Job *job = static_cast<const Job *>(arg);
            job->work(job->context, job->begin, job->end);
            return nullptr;
        }
    };
    if (bands < 1)
        bands = 1;
    if (bands > kMaxBands)
        bands = kMaxBands;
    Job jobs[kMaxBands];
    bool started[kMaxBands] = {};
#if KXF0R_HAVE_THREADS
    pthread_t threads[kMaxBands];
#endif
    for (unsigned t = 0; t < bands; t++) {
        jobs[t] = Job{context, work, pixels * t / bands, pixels * (t + 1) / bands};
#if KXF0R_HAVE_THREADS
        if (t > 0)
            started[t] = pthread_create(&threads[t], nullptr, Job::run, &jobs[t]) == 0;
#endif
    }
    for (unsigned t = 0; t < bands; t++)
        if (!started[t])
            Job::run(&jobs[t]);
#if KXF0R_HAVE_THREADS
    for (unsigned t = 1; t < bands; t++)
        if (started[t])
            pthread_join(threads[t], nullptr);
#endif
}

} // namespace kxf0r
