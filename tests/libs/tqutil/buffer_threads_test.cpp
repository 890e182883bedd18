/*
 * Stresses buffer references and a pool from several threads at once. The first test has eight
 * threads take and drop references to one block, and expects a single free; the second has six
 * threads share a pool. Results are checked after the joins, when no worker can still change them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tqutil/buffer.h"
#include "tqutil/mem.h"

namespace {

// Atomic because the free callback runs on whichever thread drops the last reference.
std::atomic<int> frees{0};

void count_free(void *, uint8_t *data)
{
    frees++;
    tq_free(data);
}

}  // namespace

TEST(BufferThreads, ReferencesDroppedConcurrentlyFreeTheBlockOnce)
{
    for (int round = 0; round < 20; round++) {
        frees = 0;
        TQBufferRef *root = tq_buffer_create((uint8_t *)tq_malloc(32), 32, count_free, nullptr, 0);
        ASSERT_NE(root, nullptr);
        std::vector<TQBufferRef *> refs;
        for (int i = 0; i < 8; i++)
            refs.push_back(tq_buffer_ref(root));
        // Without the root, the block depends on the eight references owned by the threads, so the
        // final release happens inside one of them.
        tq_buffer_unref(&root);
        std::vector<std::thread> threads;
        // The reference is captured by value, so each thread clears its own pointer; k stays below
        // 8, inside the 32 bytes.
        for (size_t k = 0; k < refs.size(); k++)
            threads.emplace_back([r = refs[k], k]() mutable {
                for (int i = 0; i < 100; i++) {
                    TQBufferRef *extra = tq_buffer_ref(r);
                    extra->data[k] = (uint8_t)i;  // each thread its own byte
                    tq_buffer_unref(&extra);
                }
                tq_buffer_unref(&r);
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(frees.load(), 1);
    }
}

TEST(BufferThreads, PoolServesManyThreads)
{
    TQBufferPool *pool = tq_buffer_pool_init(128, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; i++) {
                TQBufferRef *b = tq_buffer_pool_get(pool);
                if (!b) {
                    failures++;
                    continue;
                }
                // Touching the first and last bytes covers both ends of the 128-byte block.
                b->data[0] = (uint8_t)t;
                b->data[127] = (uint8_t)i;
                tq_buffer_unref(&b);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    tq_buffer_pool_uninit(&pool);
}
