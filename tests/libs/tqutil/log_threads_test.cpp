/*
 * Runs the logger from several threads at once. The first test installs a callback that watches
 * for overlapping calls and counts deliveries; the second counts the lines the default callback
 * writes to stderr. The threads are joined before a result is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tqutil/log.h"

namespace {

std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
int delivered = 0; // unguarded on purpose: the logger's lock must protect it

void checking_callback(void *, int, const char *, va_list)
{
    // fetch_add returns the count before the call, so anything but 0 means another thread is still
    // inside.
    if (inside.fetch_add(1) != 0)
        overlaps++;
    delivered++;
    inside.fetch_sub(1);
}

} // namespace

TEST(LogThreads, CallbackCallsAreSerialised)
{
    tq_log_set_callback(checking_callback);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; i++)
                tq_log(nullptr, LOG_LEVEL_INFO, "message %d\n", i);
        });
    for (auto &th : threads)
        th.join();
    tq_log_set_callback(tq_log_default_callback);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(delivered, 8 * 2000);
}

TEST(LogThreads, DefaultCallbackFromManyThreads)
{
    tq_log_set_flags(LOG_FLAG_SKIP_REPEATED);
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Thread and line number make each text unique, so repeat skipping has nothing to drop
            // and 4 * 200 lines must come out.
            for (int i = 0; i < 200; i++)
                tq_log(nullptr, LOG_LEVEL_ERROR, "thread %d line %d\n", t, i);
        });
    for (auto &th : threads)
        th.join();
    std::string err = testing::internal::GetCapturedStderr();
    tq_log_set_flags(0);
    // Every line arrives whole.
    int lines = 0;
    for (char c : err)
        lines += c == '\n';
    EXPECT_EQ(lines, 800);
}
