// A small fixed pool: the workers sleep on one condition variable between runs and take
// job numbers from a shared counter, so a run costs one wake-up per worker, not per job.
#include "slice_pool.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "tqutil/error.h"

struct SlicePool {
    std::vector<std::thread> workers;
    std::mutex lock;                // guards generation, quit, fn, arg, nb_jobs, pending, error
    std::condition_variable start;  // a new run (generation changed) or quit
    std::condition_variable done;   // pending reached 0
    unsigned generation = 0;
    bool quit = false;
    SliceJob fn = nullptr;
    void *arg = nullptr;
    int nb_jobs = 0;
    std::atomic<int> next{0};       // next job number to take in this run
    int pending = 0;                // threads still taking jobs in this run
    int error_job = INT_MAX;        // lowest failing job and its error
    int error = 0;
};

namespace {

// Takes jobs until none is left; records the lowest-numbered failure.
void take_jobs(SlicePool *p, SliceJob fn, void *arg, int nb_jobs)
{
    for (int job; (job = p->next.fetch_add(1, std::memory_order_relaxed)) < nb_jobs;) {
        int ret = fn(arg, job, nb_jobs);
        if (ret < 0) {
            std::lock_guard<std::mutex> guard(p->lock);
            if (job < p->error_job) {
                p->error_job = job;
                p->error = ret;
            }
        }
    }
}

void worker_main(SlicePool *p)
{
    unsigned seen = 0;
    for (;;) {
        SliceJob fn;
        void *arg;
        int nb_jobs;
        {
            std::unique_lock<std::mutex> guard(p->lock);
            p->start.wait(guard, [&] { return p->quit || p->generation != seen; });
            if (p->quit)
                return;
            seen = p->generation;
            fn = p->fn;
            arg = p->arg;
            nb_jobs = p->nb_jobs;
        }
        take_jobs(p, fn, arg, nb_jobs);
        std::lock_guard<std::mutex> guard(p->lock);
        if (--p->pending == 0)
            p->done.notify_one();
    }
}

} // namespace

int slice_pool_create(SlicePool **pool, int threads)
{
    if (!pool || threads < 1)
        return TQERROR(EINVAL);
    *pool = nullptr;
    auto *p = new (std::nothrow) SlicePool();
    if (!p)
        return TQERROR(ENOMEM);
    for (int i = 1; i < threads; i++) {
        try {
            p->workers.emplace_back(worker_main, p);
        } catch (...) {
            break;  // fewer workers than asked for still run every job
        }
    }
    *pool = p;
    return 0;
}

void slice_pool_free(SlicePool **pool)
{
    if (!pool || !*pool)
        return;
    SlicePool *p = *pool;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->quit = true;
    }
    p->start.notify_all();
    for (auto &t : p->workers)
        t.join();
    delete p;
    *pool = nullptr;
}

int slice_pool_threads(const SlicePool *pool) { return pool ? (int)pool->workers.size() + 1 : 1; }

int slice_jobs_run_inline(SliceJob fn, void *arg, int nb_jobs)
{
    int first_error = 0;
    for (int job = 0; job < nb_jobs; job++) {
        int ret = fn(arg, job, nb_jobs);
        if (ret < 0 && !first_error)
            first_error = ret;
    }
    return first_error;
}

int slice_pool_run(SlicePool *p, SliceJob fn, void *arg, int nb_jobs)
{
    if (!p || !fn || nb_jobs < 0)
        return TQERROR(EINVAL);
    if (nb_jobs == 0)
        return 0;
    if (nb_jobs == 1 || p->workers.empty())
        return slice_jobs_run_inline(fn, arg, nb_jobs);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->fn = fn;
        p->arg = arg;
        p->nb_jobs = nb_jobs;
        p->next.store(0, std::memory_order_relaxed);
        p->pending = (int)p->workers.size();
        p->error_job = INT_MAX;
        p->error = 0;
        p->generation++;
    }
    p->start.notify_all();
    take_jobs(p, fn, arg, nb_jobs);
    std::unique_lock<std::mutex> guard(p->lock);
    p->done.wait(guard, [&] { return p->pending == 0; });
    return p->error;
}
