// The log capture of -show_log takes lines from decoder threads while the main thread
// empties it frame by frame.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sondrix/sondrix.h"

namespace {

TEST(SondrixCaptureThreads, LinesFromSeveralThreadsAreAllKeptOnce)
{
    constexpr int kThreads = 4, kLines = 500;
    tq_log_set_level(LOG_LEVEL_QUIET);
    tq_log_set_callback(capture_log_message);
    // Starts at the full count, so the drain loop cannot end before the threads have begun.
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &running] {
            for (int i = 0; i < kLines; i++)
                tq_log(nullptr, LOG_LEVEL_INFO, "thread %d line %d\n", t, i);
            running--;
        });
    size_t taken = 0;
    std::vector<int> last(kThreads, -1);
    bool in_order = true;
    auto drain = [&] {
        std::vector<CapturedLogEntry> entries;
        {
            std::lock_guard<std::mutex> guard(captured_log_mutex);
            // Swapping keeps the lock short: the lines are parsed after it is released, while the
            // threads go on logging.
            entries.swap(captured_log);
        }
        for (const CapturedLogEntry &e : entries) {
            int t, i;
            // A failed ASSERT leaves only the lambda, so the test goes on without adding this
            // batch to taken.
            ASSERT_EQ(sscanf(e.message.c_str(), "thread %d line %d", &t, &i), 2) << e.message;
            // Each thread's lines must count up by one from 0, so a lost, repeated or swapped line
            // clears the flag.
            in_order = in_order && i == last[t] + 1;
            last[t] = i;
        }
        taken += entries.size();
    };
    while (running > 0)
        drain();
    for (std::thread &th : threads)
        th.join();
    // Picks up lines logged after the loop's last drain; after the joins no more can come.
    drain();
    tq_log_set_callback(tq_log_default_callback);
    tq_log_set_level(LOG_LEVEL_INFO);
    EXPECT_EQ(taken, (size_t)kThreads * kLines);
    EXPECT_TRUE(in_order);
}

} // namespace
