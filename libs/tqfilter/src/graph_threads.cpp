// The graph's slice threads: how many, and running one call's slices on them.
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "internal.h"
#include "slice_pool.h"

namespace {

// More threads than this rarely help one filter call and cost a wake-up each.
constexpr int kMaxAutoThreads = 16;

int threads_from_text(const char *text)
{
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    // The whole text must be a number from 1 to 1024: "8" gives 8, while "auto", "8x", "0" and
    // "2000" give 0, meaning no fixed number.
    return end != text && !*end && n > 0 && n <= 1024 ? (int)n : 0;
}

} // namespace

int tqfi_graph_threads_asked(const TQFilterGraph *graph)
{
    if (!graph || !(graph->thread_type & TQFILTER_THREAD_SLICE))
        return 0;
    int n = threads_from_text(graph->threads_str);
    // The threads option wins over nb_threads; 0 means that neither asks for a number.
    return n > 0 ? n : graph->nb_threads > 0 ? graph->nb_threads : 0;
}

int tqfi_graph_thread_count(const TQFilterGraph *graph)
{
    if (!graph || !(graph->thread_type & TQFILTER_THREAD_SLICE))
        return 1;
    int n = tqfi_graph_threads_asked(graph);
    if (n <= 0) {
        // May be 0 when the system can't tell, which becomes one thread; 32 becomes 16. A number
        // asked for explicitly is not cut to kMaxAutoThreads.
        unsigned cpus = std::thread::hardware_concurrency();
        n = cpus == 0 ? 1 : cpus > (unsigned)kMaxAutoThreads ? kMaxAutoThreads : (int)cpus;
    }
    return n;
}

int tqfi_graph_execute(TQFilterGraph *graph, int (*fn)(void *arg, int job, int nb_jobs), void *arg, int nb_jobs)
{
    if (!graph || !fn)
        return TQERROR(EINVAL);
    auto *pool = static_cast<SlicePool *>(graph->slice_pool);
    int threads = tqfi_graph_thread_count(graph);
    if (threads > nb_jobs)
        threads = nb_jobs;
    // A pool that is too small is replaced, while a larger one is kept for later calls. The
    // graph's pointer is cleared at once, so a failed slice_pool_create leaves no stale pool
    // behind.
    if (pool && slice_pool_threads(pool) < threads) {
        slice_pool_free(&pool);
        graph->slice_pool = nullptr;
    }
    if (!pool && threads > 1) {
        int ret = slice_pool_create(&pool, threads);
        if (ret < 0)
            return ret;
        graph->slice_pool = pool;
    }
    // Reached without a pool only when one thread is enough.
    if (!pool)
        return slice_jobs_run_inline(fn, arg, nb_jobs);
    return slice_pool_run(pool, fn, arg, nb_jobs);
}

void tqfi_graph_free_threads(TQFilterGraph *graph)
{
    auto *pool = static_cast<SlicePool *>(graph->slice_pool);
    slice_pool_free(&pool);
    // Lets a later tqfi_graph_execute start a new pool.
    graph->slice_pool = nullptr;
}
