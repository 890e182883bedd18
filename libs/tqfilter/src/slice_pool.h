// Worker threads of a filter graph that run the slices of one filter call together.
#pragma once

struct SlicePool;

// A job: slice `job` of `nb_jobs`; 0 or a negative error.
typedef int (*SliceJob)(void *arg, int job, int nb_jobs);

// Creates a pool of `threads` threads counting the caller's, which takes jobs too. On
// success *pool owns the new pool. 0 or ENOMEM.
int slice_pool_create(SlicePool **pool, int threads);
// Stops and joins the workers and frees the pool; *pool becomes null. Null is ignored.
void slice_pool_free(SlicePool **pool);
// Threads of the pool, the caller's included.
int slice_pool_threads(const SlicePool *pool);
// Runs jobs 0 .. nb_jobs-1 spread over the pool and returns when all have finished: 0, or
// the error of the lowest-numbered job that failed. One run at a time per pool.
int slice_pool_run(SlicePool *pool, SliceJob fn, void *arg, int nb_jobs);
// Runs the jobs one after another on the calling thread; the first error, else 0.
int slice_jobs_run_inline(SliceJob fn, void *arg, int nb_jobs);
