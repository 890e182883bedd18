// Packet queues and frame rings: serials, accounting, abort, keep-last.
#include <gtest/gtest.h>

#include "plovik/plovik_queue.h"

namespace {

// One packet serves as the carrier for everything put and taken. The queue is created but not
// started, so a test that wants to store packets calls start_packet_queue first.
struct PacketQueueFixture : ::testing::Test {
    StreamPacketQueue q;
    TQPacket *pkt = tq_packet_alloc();
    void SetUp() override { ASSERT_EQ(create_packet_queue(&q), 0); }
    void TearDown() override
    {
        destroy_packet_queue(&q);
        tq_packet_free(&pkt);
    }
    // Returns what queue_packet returned. The carrier is left empty whether the packet was
    // accepted or refused, so the next call can allocate into it again.
    int put(int size, int64_t duration)
    {
        tq_new_packet(pkt, size);
        pkt->duration = duration;
        return queue_packet(&q, pkt);
    }
};

} // namespace

TEST_F(PacketQueueFixture, AccountsSizeDurationAndSerialOfEveryEntry)
{
    EXPECT_EQ(put(10, 5), -1) << "a queue is created aborted";
    EXPECT_EQ(pkt->size, 0) << "a refused packet is released";
    start_packet_queue(&q);
    // Later serials are compared with this one, so the test does not depend on the number a fresh
    // queue starts from.
    int first_serial = q.serial;
    ASSERT_EQ(put(100, 3), 0);
    EXPECT_EQ(pkt->size, 0) << "the queue takes the caller's contents";
    ASSERT_EQ(put(50, 2), 0);
    EXPECT_EQ(packet_queue_count(&q), 2);
    // Each entry is charged a fixed overhead on top of its data, so even empty packets count
    // towards the bytes.
    EXPECT_EQ(packet_queue_bytes(&q), 100 + 50 + 2 * QUEUED_PACKET_OVERHEAD);
    EXPECT_EQ(packet_queue_duration(&q), 5);

    // Flushing drops the entries and raises the serial by one, which lets readers tell packets
    // from before and after it apart.
    flush_packet_queue(&q);
    EXPECT_EQ(q.serial, first_serial + 1);
    EXPECT_EQ(packet_queue_count(&q), 0);
    EXPECT_EQ(packet_queue_bytes(&q), 0);
    EXPECT_EQ(packet_queue_duration(&q), 0);

    ASSERT_EQ(put(7, 1), 0);
    // A value no serial here takes, so the check below shows that take_packet wrote it.
    int serial = -5;
    ASSERT_EQ(take_packet(&q, pkt, &serial), 1);
    EXPECT_EQ(pkt->size, 7);
    EXPECT_EQ(serial, first_serial + 1) << "a packet carries the serial of the time it was queued";
    EXPECT_EQ(packet_queue_bytes(&q), 0);
    // take_packet hands the contents to the caller, who has to release them before using the
    // packet again.
    tq_packet_unref(pkt);

    // The queue is empty now; the abort makes take_packet return -1 where it would otherwise wait.
    abort_packet_queue(&q);
    EXPECT_EQ(take_packet(&q, pkt, &serial), -1);
    EXPECT_EQ(put(3, 0), -1);
}

TEST_F(PacketQueueFixture, TakesInOrderAndEndMarkersAreEmpty)
{
    start_packet_queue(&q);
    for (int size : {1, 2, 3})
        ASSERT_EQ(put(size, 0), 0);
    // The marker is queued behind the three packets, so a reader gets all the data before it
    // learns of the end. It has no data and keeps only the stream index.
    ASSERT_EQ(queue_end_marker(&q, pkt, 4), 0);
    for (int size : {1, 2, 3}) {
        // The serial pointer may be null when the caller does not need it.
        ASSERT_EQ(take_packet(&q, pkt, nullptr), 1);
        EXPECT_EQ(pkt->size, size);
        tq_packet_unref(pkt);
    }
    ASSERT_EQ(take_packet(&q, pkt, nullptr), 1);
    EXPECT_EQ(pkt->size, 0);
    EXPECT_EQ(pkt->data, nullptr);
    EXPECT_EQ(pkt->stream_index, 4);
}

// With keep-last set, the frame on show stays in the ring, and the frames remaining are count
// minus last_shown.
TEST(FrameQueue, KeepsTheLastShownFrameUntilTheNextAdvance)
{
    StreamPacketQueue packets;
    ASSERT_EQ(create_packet_queue(&packets), 0);
    start_packet_queue(&packets);
    DecodedFrameQueue f;
    ASSERT_EQ(init_frame_queue(&f, &packets, 3, 1), 0);
    // Two frames go into three slots, so waiting for a writable slot does not block. A slot is
    // filled first and counted only by commit_frame.
    for (int i = 0; i < 2; i++) {
        QueuedFrame *slot = wait_writable_slot(&f);
        ASSERT_NE(slot, nullptr);
        slot->serial = packets.serial;
        slot->byte_position = 100 + i;
        commit_frame(&f);
    }
    EXPECT_EQ(frames_remaining(&f), 2);
    EXPECT_EQ(last_shown_position(&f), -1) << "nothing shown yet";

    // The first advance releases nothing and only marks the frame at 100 as shown: count stays 2
    // and 2 - 1 = 1 remains.
    advance_frame_queue(&f);
    EXPECT_EQ(f.last_shown, 1);
    EXPECT_EQ(f.count, 2) << "the shown frame stays";
    EXPECT_EQ(frames_remaining(&f), 1);
    EXPECT_EQ(last_shown_frame(&f)->byte_position, 100);
    EXPECT_EQ(current_frame(&f)->byte_position, 101);
    EXPECT_EQ(last_shown_position(&f), 100);

    // The second advance releases that frame, and the one at 101 takes its place: 1 - 1 = 0
    // remain.
    advance_frame_queue(&f);
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(last_shown_frame(&f)->byte_position, 101);
    EXPECT_EQ(frames_remaining(&f), 0);

    // The flush raises the packet queue's serial, while the frame at 101 still carries the old
    // one.
    flush_packet_queue(&packets);
    EXPECT_EQ(last_shown_position(&f), -1) << "a stale serial has no position";

    // No unshown frame is left, so the wait would block; aborting the packet queue ends it with
    // null.
    abort_packet_queue(&packets);
    EXPECT_EQ(wait_readable_frame(&f), nullptr);
    destroy_frame_queue(&f);
    destroy_packet_queue(&packets);
}

// A request for 40 slots is cut to FRAME_QUEUE_MAX. Without keep-last, last_shown stays 0 and the
// first advance already frees the slot.
TEST(FrameQueue, WithoutKeepLastReleasesAtOnceAndCapsTheCapacity)
{
    StreamPacketQueue packets;
    ASSERT_EQ(create_packet_queue(&packets), 0);
    start_packet_queue(&packets);
    DecodedFrameQueue f;
    ASSERT_EQ(init_frame_queue(&f, &packets, 40, 0), 0);
    EXPECT_EQ(f.capacity, FRAME_QUEUE_MAX);
    ASSERT_NE(wait_writable_slot(&f), nullptr);
    commit_frame(&f);
    ASSERT_NE(wait_readable_frame(&f), nullptr);
    advance_frame_queue(&f);
    EXPECT_EQ(f.count, 0);
    EXPECT_EQ(f.last_shown, 0);
    destroy_frame_queue(&f);
    destroy_packet_queue(&packets);
}
