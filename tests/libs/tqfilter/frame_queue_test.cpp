#include <gtest/gtest.h>

#include "../../../libs/tqfilter/src/frame_queue.h"

namespace {

TQFrame *numbered(int64_t n)
{
    TQFrame *f = tq_frame_alloc();
    f->pts = n;
    return f;
}

} // namespace

// Bursts of pushes followed by pops that leave a backlog of changing length: the live
// frames move to the front, the storage grows past its steps and is reused when the queue
// empties. Every frame comes out once and in order (ASan checks every slot touched).
TEST(FrameQueue, BurstsWithABacklogComeOutInOrder)
{
    struct Burst {
        int push, keep;
    };
    const Burst bursts[] = {{1, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 2}, {5, 5}, {1, 0}, {8, 3},
                            {9, 0}, {16, 1}, {17, 16}, {2, 0}, {33, 7}, {1, 0}, {0, 0}, {64, 0}};
    FrameQueue q{};
    int64_t next_in = 0, next_out = 0;
    for (const Burst &b : bursts) {
        for (int i = 0; i < b.push; i++)
            ASSERT_EQ(frame_queue_push(&q, numbered(next_in++)), 0);
        while (q.count > (unsigned)b.keep) {
            TQFrame *f = frame_queue_pop(&q);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->pts, next_out++);
            tq_frame_free(&f);
        }
        EXPECT_LE(q.head + q.count, q.room);
    }
    EXPECT_EQ(frame_queue_pop(&q), nullptr);
    EXPECT_EQ(next_out, next_in);
    frame_queue_clear(&q);
    EXPECT_EQ(q.frames, nullptr);
    EXPECT_EQ(q.room, 0u);
}

// Clearing frees what is still queued, and the queue works again afterwards.
TEST(FrameQueue, ClearedQueueStartsAfresh)
{
    FrameQueue q{};
    for (int64_t n = 0; n < 5; n++)
        ASSERT_EQ(frame_queue_push(&q, numbered(n)), 0);
    frame_queue_clear(&q);
    EXPECT_EQ(q.count, 0u);
    ASSERT_EQ(frame_queue_push(&q, numbered(42)), 0);
    TQFrame *f = frame_queue_pop(&q);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pts, 42);
    tq_frame_free(&f);
    frame_queue_clear(&q);
}
