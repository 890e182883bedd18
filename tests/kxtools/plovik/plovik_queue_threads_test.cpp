// The queues between threads: a blocked producer is released by a stop, and packets and
// frames cross threads whole and in order.
#include <gtest/gtest.h>

#include "plovik/plovik_decode.h"
#include "plovik/plovik_queue.h"

namespace {

struct BlockedProducer {
    DecodedFrameQueue *frames;
    std::atomic<int> filled{0};
};

int fill_until_stopped(void *arg)
{
    auto *p = (BlockedProducer *)arg;
    while (QueuedFrame *slot = wait_writable_slot(p->frames)) {
        (void)slot;
        commit_frame(p->frames);
        p->filled++;
    }
    return 0;
}

} // namespace

TEST(QueueThreads, StoppingADecoderReleasesAProducerWaitingForASlot)
{
    StreamPacketQueue packets;
    ASSERT_EQ(create_packet_queue(&packets), 0);
    DecodedFrameQueue frames;
    ASSERT_EQ(init_frame_queue(&frames, &packets, 3, 1), 0);
    BlockedProducer producer{&frames};
    StreamDecoder d;
    d.queue = &packets;
    ASSERT_EQ(launch_decoder_thread(&d, fill_until_stopped, "blocked", &producer), 0);
    // The ring holds three frames; the fourth wait blocks until the stop.
    while (producer.filled < 3)
        SDL_Delay(1);
    stop_decoder(&d, &frames);
    EXPECT_EQ(d.thread, nullptr);
    EXPECT_EQ(producer.filled, 3);
    destroy_frame_queue(&frames);
    destroy_packet_queue(&packets);
}

namespace {

constexpr int SOAK_PACKETS = 2000;

struct Soak {
    StreamPacketQueue *q;
    int64_t sum = 0;
    int taken = 0;
};

int consume(void *arg)
{
    auto *s = (Soak *)arg;
    TQPacket *pkt = tq_packet_alloc();
    int serial;
    while (s->taken < SOAK_PACKETS && take_packet(s->q, pkt, &serial) > 0) {
        // Packets arrive in order: each carries its sequence number as its size.
        EXPECT_EQ(pkt->size, s->taken + 1);
        s->sum += pkt->size;
        s->taken++;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    return 0;
}

} // namespace

TEST(QueueThreads, PacketsCrossThreadsInOrder)
{
    StreamPacketQueue q;
    ASSERT_EQ(create_packet_queue(&q), 0);
    start_packet_queue(&q);
    Soak soak{&q};
    SDL_Thread *t = SDL_CreateThread(consume, "consumer", &soak);
    TQPacket *pkt = tq_packet_alloc();
    for (int i = 1; i <= SOAK_PACKETS; i++) {
        tq_new_packet(pkt, i);
        ASSERT_EQ(queue_packet(&q, pkt), 0);
    }
    SDL_WaitThread(t, nullptr);
    EXPECT_EQ(soak.taken, SOAK_PACKETS);
    EXPECT_EQ(soak.sum, (int64_t)SOAK_PACKETS * (SOAK_PACKETS + 1) / 2);
    EXPECT_EQ(packet_queue_bytes(&q), 0);
    tq_packet_free(&pkt);
    destroy_packet_queue(&q);
}
