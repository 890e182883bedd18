// Slices of one filter call on the graph's threads: the pool runs every job once and
// reports failures, and the scaler's bands give the bytes of a single-threaded graph.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../../../libs/tqfilter/src/slice_pool.h"
#include "convert_filters_support.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"
#include "support/picture_bytes.h"

namespace {

// Tests the pool that shares out the jobs of one call, first directly and then through whole
// graphs. In the direct test each job adds to its own counter in a shared Counts, which the test
// reads once the run has returned. In the graph test run_threads feeds the same patterned frames
// through a chain with a given thread setting, and the output bytes are compared with those of one
// thread.
struct Counts {
    // Atomics cannot be copied or moved, so the vector gets its final size in the constructor and
    // never grows.
    std::vector<std::atomic<int>> runs;
    std::atomic<int> wrong_total{0};
    explicit Counts(int n) : runs(n) {}
};

// Runs on several threads at once, so it touches nothing but atomics. A job given the wrong total
// is counted, not asserted, and the test checks that count after the run.
int count_job(void *arg, int job, int nb_jobs)
{
    auto *c = static_cast<Counts *>(arg);
    if (nb_jobs != (int)c->runs.size())
        c->wrong_total++;
    c->runs[job]++;
    return 0;
}

// Jobs 3 and 5 fail with their own errors.
int failing_job(void *, int job, int)
{
    return job == 5 ? TQERROR(EIO) : job == 3 ? TQERROR(EINVAL) : 0;
}

TEST(SlicePool, RunsEveryJobOnceAndReportsTheFirstFailure)
{
    struct Case {
        int threads, jobs;
    };
    // The pairs cover one thread, equal numbers, a single job, more jobs than threads, more
    // threads than jobs, and no jobs at all, which must still return 0.
    const Case cases[] = {{1, 5}, {4, 4}, {4, 1}, {3, 17}, {8, 2}, {2, 0}};
    for (const Case &c : cases) {
        SlicePool *pool = nullptr;
        ASSERT_EQ(slice_pool_create(&pool, c.threads), 0);
        EXPECT_EQ(slice_pool_threads(pool), c.threads);
        // Many runs one after another: a worker must never miss a run or take a job twice.
        for (int round = 0; round < 200; round++) {
            Counts counts(c.jobs);
            ASSERT_EQ(slice_pool_run(pool, count_job, &counts, c.jobs), 0);
            for (int j = 0; j < c.jobs; j++)
                ASSERT_EQ(counts.runs[j].load(), 1) << c.threads << " threads, job " << j << " of " << c.jobs;
            ASSERT_EQ(counts.wrong_total.load(), 0);
        }
        // Only the pair with 17 jobs has both failing jobs. The error of job 3 must win over that
        // of job 5, whichever finishes first.
        if (c.jobs > 5) {
            EXPECT_EQ(slice_pool_run(pool, failing_job, nullptr, c.jobs), TQERROR(EINVAL)) << c.threads;
        }
        // count_job would read through the null argument, so a negative count has to be refused
        // before any job starts.
        EXPECT_EQ(slice_pool_run(pool, count_job, nullptr, -1), TQERROR(EINVAL));
        slice_pool_free(&pool);
        EXPECT_EQ(pool, nullptr);
    }
    slice_pool_free(nullptr);
    SlicePool *none = nullptr;
    EXPECT_EQ(slice_pool_create(&none, 0), TQERROR(EINVAL));
}

// Output pictures of `frames` patterned inputs through "[in0]desc[out]" with the graph's threads.
std::vector<std::string> run_threads(int fmt, int w, int h, const char *desc, const char *threads, int frames)
{
    ChainGraph g;
    g.threads = threads;
    std::string args = "video_size=" + std::to_string(w) + "x" + std::to_string(h) +
                       ":pix_fmt=" + tq_get_pix_fmt_name(fmt) + ":time_base=1/25:pixel_aspect=1/1";
    std::vector<std::string> pictures;
    // Failures give an empty result, which the size checks in the test catch.
    if (g.build({args}, (std::string("[in0]") + desc + "[out]").c_str()) < 0)
        return pictures;
    for (int n = 0; n < frames; n++) {
        TQFrame *in = alloc_video(fmt, w, h, n);
        // Fills each buffer to its full size, row padding included. The n and p terms make frames
        // and planes differ: byte 0 of plane 0 is 0 in frame 0 and 29 >> 1 = 14 in frame 1.
        for (int p = 0; p < 4 && in->buf[p]; p++)
            for (size_t i = 0; i < in->buf[p]->size; i++)
                in->buf[p]->data[i] = (uint8_t)((i * 131 + (i / 61) * 17 + n * 29 + p * 7) >> 1);
        int ret = g.push(0, in);
        tq_frame_free(&in);
        if (ret < 0)
            return {};
    }
    if (g.close_all(frames) < 0)
        return {};
    Delivered out;
    drain_sink(g.sink, &out, true);
    for (TQFrame *f : out.frames)
        pictures.push_back(picture_bytes(f));
    return pictures;
}

TEST(ScaleSlices, ThreadedGraphsGiveTheBytesOfOneThread)
{
    struct Case {
        int fmt, w, h;
        const char *desc;
    };
    const Case cases[] = {
        {TQ_PIX_FMT_YUV420P, 1920, 1080, "scale=1280:720:flags=bicubic"},
        {TQ_PIX_FMT_YUV420P, 320, 180, "scale=480:270:flags=lanczos,format=yuv444p"},
        {TQ_PIX_FMT_RGBA, 200, 150, "scale=120:90,format=rgb24"},
        {TQ_PIX_FMT_NV12, 256, 144, "scale=128:72:flags=bilinear,format=yuv420p"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> one = run_threads(c.fmt, c.w, c.h, c.desc, "1", 3);
        // Without this check two failed runs would compare as equal, since both would be empty.
        ASSERT_EQ(one.size(), 3u) << c.desc;
        // Seven threads do not divide 720 rows evenly, which tests bands of unequal height.
        for (const char *threads : {"2", "4", "7", "auto"}) {
            std::vector<std::string> many = run_threads(c.fmt, c.w, c.h, c.desc, threads, 3);
            ASSERT_EQ(many.size(), one.size()) << c.desc << " threads=" << threads;
            // Comparing inside EXPECT_TRUE keeps a failure from printing the bytes of two whole
            // pictures.
            for (size_t i = 0; i < one.size(); i++)
                EXPECT_TRUE(many[i] == one[i]) << c.desc << " threads=" << threads << " frame " << i;
        }
    }
}

} // namespace
