// Contexts of different threads share nothing: formatters keep all state per context.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "golden_tree.h"
#include "textformat_support.h"
#include "tqutil/log.h"

// The expected texts are rendered on one thread first, then compared with concurrent renderings.
TEST(TextContextThreads, ConcurrentContextsProduceTheSameText)
{
    const char *formats[] = {"default", "compact", "csv", "flat", "ini", "json", "xml"};
    int saved_level = tq_log_get_level();
    // The log level is global to the process, so it is saved and restored around the test.
    tq_log_set_level(LOG_LEVEL_QUIET);
    TQTextOutputOptions o = default_output_options();
    std::vector<std::string> expected;
    for (const char *f : formats)
        expected.push_back(render(f, o, golden_sections, G_NB_SECTIONS, emit_golden_tree).text);

    constexpr int nb_threads = 4;
    // Each thread writes only its own element, so no lock is needed; the counts are read after the
    // joins.
    std::vector<int> mismatches(nb_threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < nb_threads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                // Offsetting by the thread number makes threads start on different formats: with
                // seven formats, thread 3 begins at "flat" and wraps to "default" in round 4.
                // Twenty rounds take each thread through all of them.
                size_t i = (size_t)(round + t) % expected.size();
                if (render(formats[i], o, golden_sections, G_NB_SECTIONS, emit_golden_tree).text != expected[i])
                    mismatches[t]++;
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    tq_log_set_level(saved_level);
    for (int t = 0; t < nb_threads; t++)
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
