// Cutting a frame into bands of pixels that threads work on side by side. Effects whose
// pixels are found independently of each other give the same result however the frame is
// cut. Header-only and C-runtime-only like the rest of the plug-in frame: threads come from
// the C library's POSIX threads where there are any, else the caller does every band.
#pragma once

#include <stdint.h>

#if defined(__unix__)
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#define KXF0R_HAVE_THREADS 1
#else
#define KXF0R_HAVE_THREADS 0
#endif

namespace kxf0r {

constexpr unsigned kMaxBands = 8;
// Threads pay off only for frames of some size.
constexpr uint64_t kPixelsPerBand = uint64_t(1) << 17;

// Processors this process may run on: a process confined to a few of them must not start a
// thread for each of the machine's.
inline long usable_processors()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0)
        return CPU_COUNT(&set);
#endif
#if KXF0R_HAVE_THREADS
    return sysconf(_SC_NPROCESSORS_ONLN);
#else
    return 1;
#endif
}

// Bands for a frame of `pixels`: one per kPixelsPerBand, at most one per usable processor
// and kMaxBands, at least one.
inline unsigned band_count(uint64_t pixels)
{
    uint64_t n = pixels / kPixelsPerBand;
    if (n < 2)
        return 1;
#if KXF0R_HAVE_THREADS
    const long cpus = usable_processors();
    if (cpus > 0 && n > uint64_t(cpus))
        n = uint64_t(cpus);
#else
    n = 1;
#endif
    return n > kMaxBands ? kMaxBands : unsigned(n);
}

using BandWork = void (*)(const void *context, uint64_t begin, uint64_t end);

// Worker threads that an instance keeps from construction to destruction. Starting a thread
// costs tens of microseconds (more on virtual machines), as much as a whole band of a simple
// effect, so the threads wait between updates instead. A worker that finished a band spins
// for a short while before it sleeps: the next frame usually follows at once, and a sleeping
// thread takes about as long to wake as a new one takes to start.
struct BandPool {
    unsigned workers; // threads running; band 0 is always the caller's
#if KXF0R_HAVE_THREADS
    struct Worker {
        BandPool *pool;
        unsigned band;
        pthread_t thread;
    };
    Worker worker[kMaxBands];
    pthread_mutex_t lock;
    pthread_cond_t wake; // a new job, or stop
    pthread_cond_t done; // the last worker finished its band
    uint32_t generation; // bumped for each job; read without the lock while spinning
    uint32_t pending;    // workers still busy with the current job
    bool stopping;
    // The current job, written before `generation` is bumped.
    const void *context;
    BandWork work;
    uint64_t count;
#endif
};

#if KXF0R_HAVE_THREADS
constexpr uint64_t kSpinNanoseconds = 200000;

inline void band_pool_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

inline uint64_t band_pool_clock()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Waits until *word differs from `seen`: spinning first, then on `cond` under the pool's lock.
inline uint32_t band_pool_wait_change(BandPool *pool, const uint32_t *word, uint32_t seen, pthread_cond_t *cond)
{
    const uint64_t start = band_pool_clock();
    for (unsigned spins = 1;; spins++) {
        const uint32_t now = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (now != seen)
            return now;
        band_pool_pause();
        if (spins % 64 == 0 && band_pool_clock() - start > kSpinNanoseconds)
            break;
    }
    pthread_mutex_lock(&pool->lock);
    uint32_t now;
    while ((now = __atomic_load_n(word, __ATOMIC_ACQUIRE)) == seen)
        pthread_cond_wait(cond, &pool->lock);
    pthread_mutex_unlock(&pool->lock);
    return now;
}

inline void band_pool_run_band(const BandPool *pool, unsigned band)
{
    const uint64_t bands = pool->workers + 1;
    pool->work(pool->context, pool->count * band / bands, pool->count * (band + 1) / bands);
}

inline void *band_pool_worker(void *arg)
{
    BandPool::Worker *self = static_cast<BandPool::Worker *>(arg);
    BandPool *pool = self->pool;
    uint32_t seen = 0;
    for (;;) {
        seen = band_pool_wait_change(pool, &pool->generation, seen, &pool->wake);
        if (__atomic_load_n(&pool->stopping, __ATOMIC_ACQUIRE))
            return nullptr;
        band_pool_run_band(pool, self->band);
        if (__atomic_sub_fetch(&pool->pending, 1, __ATOMIC_ACQ_REL) == 0) {
            pthread_mutex_lock(&pool->lock);
            pthread_cond_signal(&pool->done);
            pthread_mutex_unlock(&pool->lock);
        }
    }
}
#endif

// Starts up to bands − 1 workers into a pool that has none (a zeroed or a stopped one); those
// that cannot be started leave fewer, larger bands. A pool with no worker runs every job in
// the caller.
inline void band_pool_start(BandPool *pool, unsigned bands)
{
    pool->workers = 0;
#if KXF0R_HAVE_THREADS
    // Workers start out having seen generation 0.
    pool->generation = 0;
    pool->pending = 0;
    pool->stopping = false;
    if (bands > kMaxBands)
        bands = kMaxBands;
    if (bands < 2 || pthread_mutex_init(&pool->lock, nullptr) != 0)
        return;
    if (pthread_cond_init(&pool->wake, nullptr) != 0) {
        pthread_mutex_destroy(&pool->lock);
        return;
    }
    if (pthread_cond_init(&pool->done, nullptr) != 0) {
        pthread_cond_destroy(&pool->wake);
        pthread_mutex_destroy(&pool->lock);
        return;
    }
    // Worker k does band k + 1 whatever the number that starts, so bands stay consecutive.
    for (unsigned k = 0; k + 1 < bands; k++) {
        pool->worker[k] = BandPool::Worker{pool, k + 1, pthread_t()};
        if (pthread_create(&pool->worker[k].thread, nullptr, band_pool_worker, &pool->worker[k]) != 0)
            break;
        pool->workers++;
    }
    if (pool->workers == 0) {
        pthread_cond_destroy(&pool->done);
        pthread_cond_destroy(&pool->wake);
        pthread_mutex_destroy(&pool->lock);
    }
#else
    (void)bands;
#endif
}

// Runs work(context, begin, end) over workers + 1 consecutive ranges of [0, count), band 0
// in the caller, and returns when every band is done.
inline void band_pool_run(BandPool *pool, uint64_t count, const void *context, BandWork work)
{
#if KXF0R_HAVE_THREADS
    if (pool->workers > 0) {
        pool->context = context;
        pool->work = work;
        pool->count = count;
        __atomic_store_n(&pool->pending, pool->workers, __ATOMIC_RELEASE);
        pthread_mutex_lock(&pool->lock);
        __atomic_add_fetch(&pool->generation, 1, __ATOMIC_ACQ_REL);
        pthread_cond_broadcast(&pool->wake);
        pthread_mutex_unlock(&pool->lock);
        band_pool_run_band(pool, 0);
        uint32_t left = __atomic_load_n(&pool->pending, __ATOMIC_ACQUIRE);
        while (left != 0)
            left = band_pool_wait_change(pool, &pool->pending, left, &pool->done);
        return;
    }
#endif
    work(context, 0, count);
}

// Stops and joins the workers; the pool may then be started again.
inline void band_pool_stop(BandPool *pool)
{
#if KXF0R_HAVE_THREADS
    if (pool->workers == 0)
        return;
    pthread_mutex_lock(&pool->lock);
    __atomic_store_n(&pool->stopping, true, __ATOMIC_RELEASE);
    __atomic_add_fetch(&pool->generation, 1, __ATOMIC_ACQ_REL);
    pthread_cond_broadcast(&pool->wake);
    pthread_mutex_unlock(&pool->lock);
    for (unsigned k = 0; k < pool->workers; k++)
        pthread_join(pool->worker[k].thread, nullptr);
    pthread_cond_destroy(&pool->done);
    pthread_cond_destroy(&pool->wake);
    pthread_mutex_destroy(&pool->lock);
    pool->workers = 0;
#endif
}

} // namespace kxf0r
