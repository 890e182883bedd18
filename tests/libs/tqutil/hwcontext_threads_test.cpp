/*
 * Stresses the shared backend registry from several threads: one installs and removes backends
 * while three create devices and list types until it is done. Failures are counted atomically and
 * checked once at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqutil/common.h"
#include "tqutil/hwcontext_emulated.h"

// Backends come and go while other threads create devices and list types: every creation
// either succeeds with a usable device or fails with ENOSYS.
TEST(HwRegistryThreads, CreationRacesWithInstallation)
{
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread installer([&] {
        for (int i = 0; i < 300; i++) {
            tq_hwdevice_install_emulated_backend(i % 2 ? "cuda" : "vulkan");
            // Removal follows rounds 0, 3, 6 and so on, so creators meet zero, one or two
            // installed backends.
            if (i % 3 == 0)
                tq_hwdevice_remove_all_backends();
        }
        stop = true;
    });
    std::vector<std::thread> users;
    for (int u = 0; u < 3; u++)
        users.emplace_back([&, u] {
            // Threads 0 and 2 ask for Vulkan and thread 1 for CUDA.
            TQHWDeviceType type = u % 2 ? TQ_HWDEVICE_TYPE_CUDA : TQ_HWDEVICE_TYPE_VULKAN;
            while (!stop) {
                TQBufferRef *dev = nullptr;
                int ret = tq_hwdevice_ctx_create(&dev, type, "0", nullptr, 0);
                if (ret == 0) {
                    // A created device must stay usable even if its backend is removed meanwhile.
                    if (!tq_hwdevice_emulated_info((TQHWDeviceContext *)dev->data))
                        bad++;
                    tq_buffer_unref(&dev);
                } else if (ret != TQERROR(ENOSYS)) {
                    bad++;
                }
                for (TQHWDeviceType t = tq_hwdevice_iterate_types(TQ_HWDEVICE_TYPE_NONE); t != TQ_HWDEVICE_TYPE_NONE;
                     t = tq_hwdevice_iterate_types(t))
                    if (t != TQ_HWDEVICE_TYPE_CUDA && t != TQ_HWDEVICE_TYPE_VULKAN)
                        bad++;
            }
        });
    // The installer sets stop, so the users can only finish after it.
    installer.join();
    for (auto &t : users)
        t.join();
    tq_hwdevice_remove_all_backends();
    EXPECT_EQ(bad.load(), 0);
}
