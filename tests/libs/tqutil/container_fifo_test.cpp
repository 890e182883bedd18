/*
 * Exercises the container FIFO with frames as its items: tq_container_fifo_write puts them in,
 * peek looks at one, and read and drain take them out from the oldest end. A write with flags 0
 * moves the picture out of the source frame, while TQ_FRAME_FIFO_FLAG_REF leaves the source
 * holding its buffer. Small grey pictures from frame_with_pts carry a pts that identifies each
 * item when it comes out again.
 */
#include <gtest/gtest.h>

#include "tqutil/container_fifo.h"
#include "tqutil/frame.h"
#include "tqutil/pixdesc.h"

namespace {

// The caller owns the returned frame. Format and size are set before tq_frame_get_buffer because
// the buffer is sized from them.
TQFrame *frame_with_pts(int64_t pts)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_GRAY8;
    f->width = 4;
    f->height = 2;
    tq_frame_get_buffer(f, 0);
    f->pts = pts;
    return f;
}

}  // namespace

TEST(ContainerFifo, FramesMoveInAndOutInOrderAndHoldersAreReused)
{
    TQContainerFifo *cf = tq_container_fifo_alloc_frame(0);
    ASSERT_NE(cf, nullptr);
    TQFrame *f = frame_with_pts(0);
    for (int64_t pts = 0; pts < 5; pts++) {
        f->pts = pts;
        ASSERT_EQ(tq_container_fifo_write(cf, f, 0), 0);
        EXPECT_EQ(f->buf[0], nullptr);  // moved out
        // The write took the buffer away, so the frame is described again before it gets a new one
        // for the next round.
        f->format = TQ_PIX_FMT_GRAY8;
        f->width = 4;
        f->height = 2;
        ASSERT_EQ(tq_frame_get_buffer(f, 0), 0);
    }
    EXPECT_EQ(tq_container_fifo_can_read(cf), 5u);
    void *front = nullptr;
    // The last argument counts from the oldest item, and nothing is removed. With pts 0 to 4
    // queued, offset 4 is the newest item and offset 5 lies past the end.
    ASSERT_EQ(tq_container_fifo_peek(cf, &front, 4), 0);
    EXPECT_EQ(((TQFrame *)front)->pts, 4);
    EXPECT_LT(tq_container_fifo_peek(cf, &front, 5), 0);
    TQFrame *out = tq_frame_alloc();
    for (int64_t pts = 0; pts < 3; pts++) {
        ASSERT_EQ(tq_container_fifo_read(cf, out, 0), 0);
        EXPECT_EQ(out->pts, pts);
        EXPECT_NE(out->buf[0], nullptr);
        tq_frame_unref(out);
    }
    // Pts 0 to 2 have been read, so draining one item drops pts 3 unread and the next read gives
    // 4. The queue is then empty, which a read reports as EAGAIN.
    tq_container_fifo_drain(cf, 1);
    ASSERT_EQ(tq_container_fifo_read(cf, out, 0), 0);
    EXPECT_EQ(out->pts, 4);
    tq_frame_unref(out);
    EXPECT_EQ(tq_container_fifo_read(cf, out, 0), TQERROR(EAGAIN));
    // Objects still queued are freed with the FIFO (ASan reports leaks otherwise).
    tq_frame_unref(f);
    // The frame has no buffer at this point, only a pts, and is still accepted as an item.
    f->pts = 9;
    ASSERT_EQ(tq_container_fifo_write(cf, f, 0), 0);
    tq_container_fifo_free(&cf);
    EXPECT_EQ(cf, nullptr);
    tq_frame_free(&f);
    tq_frame_free(&out);
}

TEST(ContainerFifo, ReferenceFlagLeavesTheSourceIntact)
{
    TQContainerFifo *cf = tq_container_fifo_alloc_frame(0);
    TQFrame *f = frame_with_pts(7);
    ASSERT_EQ(tq_container_fifo_write(cf, f, TQ_FRAME_FIFO_FLAG_REF), 0);
    ASSERT_NE(f->buf[0], nullptr);
    TQFrame *out = tq_frame_alloc();
    ASSERT_EQ(tq_container_fifo_read(cf, out, 0), 0);
    // Equal data pointers show that the picture travelled as a reference and its pixels were not
    // copied.
    EXPECT_EQ(out->data[0], f->data[0]);
    EXPECT_EQ(out->pts, 7);
    tq_frame_free(&out);
    tq_frame_free(&f);
    tq_container_fifo_free(&cf);
}

// Items arrive in bursts of changing length and the FIFO empties between them, so the
// store of spare holders shrinks and grows again across its capacity steps. Every item
// comes out once, in order, with its own picture.
TEST(ContainerFifo, BurstsOfEveryLengthComeOutInOrder)
{
    // The empty burst follows a burst of 1 that left its item behind, so it writes nothing and
    // only drains that item.
    const int bursts[] = {1, 2, 3, 4, 5, 1, 8, 9, 2, 16, 17, 4, 33, 1, 0, 7};
    TQContainerFifo *cf = tq_container_fifo_alloc_frame(0);
    ASSERT_NE(cf, nullptr);
    TQFrame *out = tq_frame_alloc();
    int64_t next_in = 0, next_out = 0;
    for (int burst : bursts) {
        for (int i = 0; i < burst; i++) {
            TQFrame *f = frame_with_pts(next_in);
            // The first pixel repeats the sequence number, so a picture paired with the wrong pts
            // is noticed. The bursts add up to 113 items, which fit in a byte without wrapping.
            f->data[0][0] = (uint8_t)next_in;
            ASSERT_EQ(tq_container_fifo_write(cf, f, 0), 0);
            // The write emptied the frame, but the frame itself still belongs to the test.
            tq_frame_free(&f);
            next_in++;
        }
        // Leave one behind every other burst, so a backlog carries over.
        const size_t keep = burst % 2;
        while (tq_container_fifo_can_read(cf) > keep) {
            ASSERT_EQ(tq_container_fifo_read(cf, out, 0), 0);
            EXPECT_EQ(out->pts, next_out);
            EXPECT_EQ(out->data[0][0], (uint8_t)next_out);
            tq_frame_unref(out);
            next_out++;
        }
    }
    // The last burst is odd, so one item is still queued here. Equal counters afterwards show that
    // none was lost or doubled.
    while (tq_container_fifo_read(cf, out, 0) == 0) {
        EXPECT_EQ(out->pts, next_out++);
        tq_frame_unref(out);
    }
    EXPECT_EQ(next_out, next_in);
    tq_frame_free(&out);
    tq_container_fifo_free(&cf);
}
