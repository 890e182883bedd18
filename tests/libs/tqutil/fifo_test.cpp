/*
 * Tests a FIFO of equal-sized elements that are copied in and out by count. One FIFO has a fixed
 * size, one grows on demand and is compared with a std::deque, and one grows only up to a limit.
 */
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "tqutil/common.h"
#include "tqutil/fifo.h"

TEST(Fifo, FixedSizeFifoRefusesOverflowWholly)
{
    TQFifo *f = tq_fifo_alloc2(4, sizeof(int), 0);
    int in[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(tq_fifo_write(f, in, 3), 0);
    // Three of the four places are taken, so two more do not fit. Nothing is stored in part: the
    // count stays at 3.
    EXPECT_EQ(tq_fifo_write(f, in, 2), TQERROR(ENOSPC));
    EXPECT_EQ(tq_fifo_can_read(f), 3u);
    int out[4];
    // A read is all or nothing as well; asking for 4 of 3 elements removes none.
    EXPECT_EQ(tq_fifo_read(f, out, 4), TQERROR(EINVAL));
    ASSERT_EQ(tq_fifo_read(f, out, 2), 0);
    EXPECT_EQ(out[1], 2);
    // The queue now holds 3, 3, 4, 5: one element left from the first write and three new ones.
    // Offset 2 therefore peeks at 4 and 5.
    ASSERT_EQ(tq_fifo_write(f, in + 2, 3), 0);  // wraps around the end
    EXPECT_EQ(tq_fifo_can_write(f), 0u);
    ASSERT_EQ(tq_fifo_peek(f, out, 2, 2), 0);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(out[1], 5);
    ASSERT_EQ(tq_fifo_read(f, out, 4), 0);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[3], 5);
    tq_fifo_freep2(&f);
    EXPECT_EQ(f, nullptr);
}

// Random writes and reads against a reference queue: growth while the data wrap around
// must keep the order.
TEST(Fifo, AutoGrowingFifoKeepsOrderAcrossGrowthAndWrap)
{
    TQFifo *f = tq_fifo_alloc2(3, sizeof(void *), TQ_FIFO_FLAG_AUTO_GROW);
    std::deque<uintptr_t> model;
    // A fixed seed makes a failure repeat with the same steps.
    std::mt19937 rng(7);
    uintptr_t next = 1;
    for (int step = 0; step < 3000; step++) {
        // About two steps in three write up to 5 elements and the others read up to 6, so the
        // queue tends to lengthen and has to grow. Empty batches occur too.
        if (rng() % 3) {
            std::vector<void *> batch(rng() % 6);
            for (auto &p : batch) {
                p = (void *)next;
                model.push_back(next++);
            }
            ASSERT_EQ(tq_fifo_write(f, batch.data(), batch.size()), 0);
        } else {
            size_t n = std::min<size_t>(rng() % 7, model.size());
            std::vector<void *> out(n);
            ASSERT_EQ(tq_fifo_read(f, out.data(), n), 0);
            for (void *p : out) {
                ASSERT_EQ((uintptr_t)p, model.front());
                model.pop_front();
            }
        }
        ASSERT_EQ(tq_fifo_can_read(f), model.size());
    }
    tq_fifo_freep2(&f);
}

TEST(Fifo, GrowthLimitIsHonoured)
{
    TQFifo *f = tq_fifo_alloc2(2, 1, TQ_FIFO_FLAG_AUTO_GROW);
    // The limit is the total capacity: the FIFO grows from 2 to 4 elements and refuses the fifth.
    tq_fifo_auto_grow_limit(f, 4);
    const char data[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(tq_fifo_write(f, data, 4), 0);
    EXPECT_EQ(tq_fifo_write(f, data, 1), TQERROR(ENOSPC));
    // Draining more than is queued just empties the FIFO.
    tq_fifo_drain2(f, 10);
    EXPECT_EQ(tq_fifo_can_read(f), 0u);
    tq_fifo_freep2(&f);
}
