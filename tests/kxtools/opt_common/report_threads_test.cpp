#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

#include "opt_common_fixture.h"

// Worker threads of the transcoder log at once: every line reaches the report whole.
TEST(ReportThreads, ConcurrentMessagesStayWholeLines)
{
    ScopedWorkDir dir;
    int level = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_QUIET);
    ASSERT_EQ(open_report_file("file=threads.log:level=32", nullptr), 0);
    constexpr int threads = 4, messages = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < messages; i++)
                tq_log(nullptr, LOG_LEVEL_INFO, "thread %d message %d\n", t, i);
        });
    for (auto &w : workers)
        w.join();
    close_report_file();
    tq_log_set_level(level);

    std::ifstream in("threads.log");
    std::string line;
    int count = 0;
    const std::regex pattern("thread [0-3] message [0-9]+");
    for (int skip = 0; skip < 3 && std::getline(in, line); skip++) {
    }
    while (std::getline(in, line)) {
        EXPECT_TRUE(std::regex_match(line, pattern)) << line;
        count++;
    }
    EXPECT_EQ(count, threads * messages);
}
