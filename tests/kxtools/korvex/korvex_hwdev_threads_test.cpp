// Devices created by several threads at once (loopback decoders open on their own
// threads) while others look devices up: every device is kept and every name is unique.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "korvex/korvex_hwdev.h"

#include "tqutil/hwcontext_emulated.h"
#include "tqutil/log.h"

TEST(HwDeviceRegistryThreads, ConcurrentCreationKeepsNamesUnique)
{
    ASSERT_EQ(tq_hwdevice_install_emulated_backend("cuda"), 0);
    constexpr int THREADS = 4, PER_THREAD = 25;
    int level = tq_log_get_level();
    tq_log_set_level(LOG_LEVEL_ERROR);  // the filter pick warns about every extra device
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> creators;
    for (int t = 0; t < THREADS; t++)
        creators.emplace_back([&] {
            for (int i = 0; i < PER_THREAD; i++)
                if (hwdev_create_for_type(TQ_HWDEVICE_TYPE_CUDA, nullptr, nullptr) < 0)
                    failures++;
        });
    std::thread reader([&] {
        while (!done.load()) {
            hwdev_find_by_name("cuda3");
            hwdev_find_by_type(TQ_HWDEVICE_TYPE_CUDA);
            hwdev_pick_for_filters();
        }
    });
    for (auto &t : creators)
        t.join();
    done = true;
    reader.join();
    tq_log_set_level(level);

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(hwdev_count(), THREADS * PER_THREAD);
    for (int i = 0; i < THREADS * PER_THREAD; i++)
        EXPECT_NE(hwdev_find_by_name(("cuda" + std::to_string(i)).c_str()), nullptr) << i;
    hwdev_release_all();
    tq_hwdevice_remove_all_backends();
}
