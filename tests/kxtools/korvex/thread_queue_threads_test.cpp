// The bounded thread queue: budgets shared by streams, finished marks, choking, wake-ups.
#include <atomic>
#include <climits>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_test_support.h"
#include "korvex/thread_queue.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

using namespace std::chrono_literals;

namespace {

struct QueueFixture : ::testing::Test {
    InterThreadQueue *tq = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    void make(unsigned streams, unsigned size, size_t max_bytes = 0)
    {
        tq = thread_queue_alloc(streams, size, THREAD_QUEUE_PACKETS, max_bytes);
        ASSERT_TRUE(tq);
    }
    void TearDown() override
    {
        thread_queue_free(&tq);
        tq_packet_free(&pkt);
    }
    // Sends a packet of `bytes` payload (none by default) whose pts identifies it.
    int send(unsigned stream, int64_t id, int flags = 0, int bytes = 0)
    {
        tq_packet_unref(pkt);
        if (bytes && tq_new_packet(pkt, bytes) < 0)
            return TQERROR(ENOMEM);
        pkt->pts = id;
        return thread_queue_send(tq, stream, pkt, flags);
    }
    // {result, stream, id}
    struct Got { int ret; int stream; int64_t id; };
    Got recv(int flags = THREAD_QUEUE_RECV_NONBLOCK)
    {
        int stream = -2;
        tq_packet_unref(pkt);
        int ret = thread_queue_receive(tq, &stream, pkt, flags);
        return {ret, stream, ret == 0 ? pkt->pts : -1};
    }
    bool wait_blocked(int n = 1) { return wait_until([&] { return thread_queue_waiters(tq) >= n; }); }
};

TEST_F(QueueFixture, BudgetIsSharedByAllStreams)
{
    Watchdog dog(10s);
    make(2, 2);
    ASSERT_EQ(send(0, 1), 0);
    ASSERT_EQ(send(1, 2), 0);
    EXPECT_EQ(send(0, 3, THREAD_QUEUE_SEND_NONBLOCK), TQERROR(EAGAIN));

    std::atomic<int> third{1};
    std::thread sender([&] {
        TQPacket *p = tq_packet_alloc();
        p->pts = 3;
        third = thread_queue_send(tq, 1, p, 0);
        tq_packet_free(&p);
    });
    ASSERT_TRUE(wait_blocked());
    EXPECT_EQ(third.load(), 1) << "the third send must wait for room";
    Got g = recv();
    EXPECT_EQ(g.ret, 0);
    EXPECT_EQ(g.stream, 0);
    EXPECT_EQ(g.id, 1);
    sender.join();
    EXPECT_EQ(third.load(), 0);
    EXPECT_EQ(recv().id, 2);
    g = recv();
    EXPECT_EQ(g.stream, 1);
    EXPECT_EQ(g.id, 3);
}

TEST_F(QueueFixture, ByteBudgetHoldsLargeItemsBackAndLetsSmallOnesThrough)
{
    Watchdog dog(10s);
    make(2, 8, 1000);
    // An empty queue takes an item larger than the whole budget; then nothing more fits.
    ASSERT_EQ(send(0, 1, 0, 1500), 0);
    EXPECT_EQ(send(1, 2, THREAD_QUEUE_SEND_NONBLOCK, 1), TQERROR(EAGAIN));
    std::atomic<int> blocked{1};
    std::thread sender([&] {
        TQPacket *p = tq_packet_alloc();
        tq_new_packet(p, 600);
        p->pts = 3;
        blocked = thread_queue_send(tq, 1, p, 0);
        tq_packet_free(&p);
    });
    ASSERT_TRUE(wait_blocked());
    EXPECT_EQ(blocked.load(), 1) << "the budget is spent: the sender must wait";
    Got g = recv();
    EXPECT_EQ(g.id, 1);
    sender.join();
    EXPECT_EQ(blocked.load(), 0);
    // 600 bytes held: 400 more fit exactly, the next byte does not, dataless items still do
    // until the item count is reached.
    EXPECT_EQ(send(0, 4, THREAD_QUEUE_SEND_NONBLOCK, 400), 0);
    EXPECT_EQ(send(0, 5, THREAD_QUEUE_SEND_NONBLOCK, 1), TQERROR(EAGAIN));
    for (int id = 6; id < 12; id++)
        EXPECT_EQ(send(1, id, THREAD_QUEUE_SEND_NONBLOCK), 0) << id;
    EXPECT_EQ(send(1, 12, THREAD_QUEUE_SEND_NONBLOCK), TQERROR(EAGAIN)) << "eight items at most";
    EXPECT_EQ(recv().id, 3);
    EXPECT_EQ(send(0, 13, THREAD_QUEUE_SEND_NONBLOCK, 600), 0) << "the 600 bytes received made room again";
    // Items dropped by a receiver's finish give their bytes back too.
    thread_queue_receive_finish(tq, 0);
    EXPECT_EQ(recv().id, 6);
    EXPECT_EQ(send(1, 14, THREAD_QUEUE_SEND_NONBLOCK, 400), 0) << "item 4 no longer counts";
}

// A sender that waits for room before making its next item waits while an item as large as
// its last would not fit. Once the queue has been full it goes on only when the receiver has
// drained it below half of its budgets, finished the stream, or takes nothing for now (asleep
// on a choked queue, or idle elsewhere): then it refills the queue in a burst.
TEST_F(QueueFixture, WaitForRoomHoldsTheSenderUntilTheQueueHasDrained)
{
    enum Release { RECEIVE, FINISH, RECEIVER_ASLEEP, RECEIVER_IDLE };
    struct Case {
        const char *why;
        unsigned size;
        size_t max_bytes;
        std::vector<int> sent;  // payload bytes of the items already in the queue
        int receives;           // items taken before it goes on (0: it does not wait)
        Release release;
    };
    const Case cases[] = {
        {"an empty queue has room for anything", 2, 1000, {}, 0, RECEIVE},
        {"a second small item fits", 2, 1000, {300}, 0, RECEIVE},
        {"an item as large as the budget waits for an empty queue", 2, 1000, {1500}, 1, RECEIVE},
        {"half the budget twice: one taken leaves half", 4, 1000, {400, 400}, 1, RECEIVE},
        {"a full queue of two refills once empty", 2, 0, {0, 0}, 2, RECEIVE},
        {"a full queue of eight refills below half", 8, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 5, RECEIVE},
        {"bytes count too: three quarters held is not drained", 8, 1000, {250, 250, 250, 250}, 2, RECEIVE},
        {"a receiver that finished lets the sender go", 2, 1000, {1500}, 0, FINISH},
        {"a receiver asleep on a choked queue lets the sender use the room", 2, 0, {0, 0}, 1, RECEIVER_ASLEEP},
        {"a receiver idle elsewhere lets the sender use the room", 2, 0, {0, 0}, 1, RECEIVER_IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Watchdog dog(10s);
        thread_queue_free(&tq);
        make(1, c.size, c.max_bytes);
        for (size_t i = 0; i < c.sent.size(); i++)
            ASSERT_EQ(send(0, (int64_t)i, 0, c.sent[i]), 0);
        std::atomic<bool> done{false};
        std::thread sender([&] {
            thread_queue_wait_for_room(tq, 0);
            done = true;
        });
        bool waits = c.receives > 0 || c.release != RECEIVE;
        std::thread sleeper;
        if (waits) {
            ASSERT_TRUE(wait_blocked());
            int taken = 0;
            for (; taken < c.receives - 1 || (c.release != RECEIVE && taken < c.receives); taken++) {
                EXPECT_EQ(recv().id, taken);
                std::this_thread::sleep_for(20ms);
                EXPECT_FALSE(done.load()) << "went on after " << taken + 1 << " items were taken";
            }
            if (c.release == RECEIVE)
                EXPECT_EQ(recv().id, taken);
            else if (c.release == FINISH)
                thread_queue_receive_finish(tq, 0);
            else if (c.release == RECEIVER_IDLE)
                thread_queue_receiver_idle(tq, 1);
            else {
                thread_queue_choke(tq, 1);
                sleeper = std::thread([&] {
                    TQPacket *p = tq_packet_alloc();
                    int stream;
                    while (thread_queue_receive(tq, &stream, p, 0) == TQERROR(EAGAIN) && !done.load())
                        ;
                    tq_packet_free(&p);
                });
            }
        }
        sender.join();
        EXPECT_TRUE(done.load());
        if (c.release != FINISH) {
            EXPECT_EQ(send(0, 99, THREAD_QUEUE_SEND_NONBLOCK, c.sent.empty() ? 0 : c.sent.back()), 0)
                << "the room waited for is there";
        }
        if (sleeper.joinable()) {
            thread_queue_choke(tq, 0);
            sleeper.join();
        }
    }
}

// Sends that defer the wake-up leave a sleeping receiver asleep while the queue is less than
// three quarters full with two places left; it wakes then, when asked, when the stream
// finishes, or at a plain send.
TEST_F(QueueFixture, DeferredWakeUpsLetTheReceiverTakeABatch)
{
    enum Release { FILLED, WAKE_CALL, FINISH, PLAIN_SEND };
    struct Case {
        const char *why;
        unsigned size;
        size_t max_bytes;
        int bytes;     // payload of each item
        int deferred;  // items sent before the release without waking the receiver
        Release release;
    };
    const Case cases[] = {
        {"eight places: five wait, the sixth wakes", 8, 0, 0, 5, FILLED},
        {"bytes count too: the third of 300 in 1000 wakes", 8, 1000, 300, 2, FILLED},
        {"a queue of four: two wait while two places are left, the third wakes", 4, 0, 0, 2, FILLED},
        {"a queue of two wakes at once", 2, 0, 0, 0, FILLED},
        {"the sender asks", 8, 0, 0, 2, WAKE_CALL},
        {"the stream finishes", 8, 0, 0, 2, FINISH},
        {"a send without the flag", 8, 0, 0, 2, PLAIN_SEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Watchdog dog(10s);
        thread_queue_free(&tq);
        make(1, c.size, c.max_bytes);
        std::atomic<int> taken{0};
        std::thread receiver([&] {
            TQPacket *p = tq_packet_alloc();
            int stream;
            while (thread_queue_receive(tq, &stream, p, 0) == 0) {
                taken++;
                tq_packet_unref(p);
            }
            tq_packet_free(&p);
        });
        ASSERT_TRUE(wait_blocked());
        int id = 0;
        for (; id < c.deferred; id++) {
            ASSERT_EQ(send(0, id, THREAD_QUEUE_SEND_DEFER_WAKE, c.bytes), 0);
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(taken.load(), 0) << "woken by item " << id;
        }
        switch (c.release) {
        case FILLED: ASSERT_EQ(send(0, id++, THREAD_QUEUE_SEND_DEFER_WAKE, c.bytes), 0); break;
        case WAKE_CALL: thread_queue_wake_receiver(tq); break;
        case FINISH: thread_queue_send_finish(tq, 0); break;
        case PLAIN_SEND: ASSERT_EQ(send(0, id++, 0, c.bytes), 0); break;
        }
        EXPECT_TRUE(wait_until([&] { return taken.load() == id; })) << taken.load() << " of " << id << " taken";
        thread_queue_send_finish(tq, 0);
        receiver.join();
    }
}

// A sender blocked on a full queue goes on once the receiver has taken half the items (or
// half the bytes), without the receiver having to wait for more.
TEST_F(QueueFixture, BlockedSenderGoesOnOnceHalfIsDrained)
{
    struct Case { unsigned size; size_t max_bytes; int bytes; int fill; int drain; };
    const Case cases[] = {{8, 0, 0, 8, 4}, {2, 0, 0, 2, 1}, {16, 800, 100, 8, 4}, {5, 0, 0, 5, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", bytes " << c.max_bytes);
        thread_queue_free(&tq);
        make(1, c.size, c.max_bytes);
        for (int i = 0; i < c.fill; i++)
            ASSERT_EQ(send(0, i, 0, c.bytes), 0);
        ASSERT_EQ(send(0, 99, THREAD_QUEUE_SEND_NONBLOCK, c.bytes), TQERROR(EAGAIN));
        std::atomic<bool> sent{false};
        std::thread sender([&] {
            TQPacket *p = tq_packet_alloc();
            EXPECT_GE(c.bytes ? tq_new_packet(p, c.bytes) : 0, 0);
            p->pts = c.fill;
            EXPECT_EQ(thread_queue_send(tq, 0, p, 0), 0);
            tq_packet_free(&p);
            sent = true;
        });
        ASSERT_TRUE(wait_blocked());
        for (int i = 0; i < c.drain; i++)
            EXPECT_EQ(recv().id, i);
        EXPECT_TRUE(wait_until([&] { return sent.load(); }));
        sender.join();
        for (int i = c.drain; i <= c.fill; i++)
            EXPECT_EQ(recv().id, i);
    }
}

TEST_F(QueueFixture, ReceiverFinishWakesBlockedSenderAndDropsQueuedItems)
{
    Watchdog dog(10s);
    make(2, 2);
    ASSERT_EQ(send(1, 10), 0);
    ASSERT_EQ(send(0, 11), 0);
    std::atomic<int> blocked{1};
    std::thread sender([&] {
        TQPacket *p = tq_packet_alloc();
        p->pts = 12;
        blocked = thread_queue_send(tq, 1, p, 0);
        // The refused item stays with the caller.
        EXPECT_EQ(p->pts, 12);
        tq_packet_free(&p);
    });
    ASSERT_TRUE(wait_blocked());
    thread_queue_receive_finish(tq, 1);
    sender.join();
    EXPECT_EQ(blocked.load(), ERRTAG_EOF);
    EXPECT_EQ(send(1, 13), TQERROR(EINVAL)) << "sending after the stream ended is refused";

    // Item 10 of stream 1 was queued before the finish: it is dropped, not delivered.
    Got g = recv();
    EXPECT_EQ(g.ret, 0);
    EXPECT_EQ(g.stream, 0);
    EXPECT_EQ(g.id, 11);
    EXPECT_EQ(recv().ret, TQERROR(EAGAIN));
}

TEST_F(QueueFixture, ChokeHoldsItemsUntilClearedOrFinished)
{
    Watchdog dog(10s);
    make(1, 4);
    ASSERT_EQ(send(0, 5), 0);
    thread_queue_choke(tq, 1);
    EXPECT_EQ(recv().ret, TQERROR(EAGAIN));

    std::atomic<int64_t> got{-1};
    std::thread receiver([&] {
        TQPacket *p = tq_packet_alloc();
        int stream;
        if (thread_queue_receive(tq, &stream, p, 0) == 0)
            got = p->pts;
        tq_packet_free(&p);
    });
    ASSERT_TRUE(wait_blocked());
    EXPECT_EQ(got.load(), -1);
    thread_queue_choke(tq, 0);
    receiver.join();
    EXPECT_EQ(got.load(), 5);

    // A sender finishing the stream lifts the choke so the receiver sees the end.
    thread_queue_choke(tq, 1);
    thread_queue_send_finish(tq, 0);
    Got g = recv();
    EXPECT_EQ(g.ret, ERRTAG_EOF);
    EXPECT_EQ(g.stream, 0);
}

TEST_F(QueueFixture, EndOfStreamIsReportedOncePerStreamThenForAll)
{
    make(2, 2);
    thread_queue_send_finish(tq, 1);
    thread_queue_send_finish(tq, 0);
    const int expected_streams[] = {0, 1, -1, -1};
    for (int want : expected_streams) {
        Got g = recv();
        EXPECT_EQ(g.ret, ERRTAG_EOF);
        EXPECT_EQ(g.stream, want);
    }
    InterThreadQueue *empty = thread_queue_alloc(0, 1, THREAD_QUEUE_PACKETS);
    int stream = 5;
    EXPECT_EQ(thread_queue_receive(empty, &stream, pkt, 0), ERRTAG_EOF);
    EXPECT_EQ(stream, -1);
    thread_queue_free(&empty);
}

TEST_F(QueueFixture, FailedStoreKeepsStreamNumbersInStep)
{
    make(2, 4);
    tq_max_alloc(1);
    int failed = send(0, 100);
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(failed, TQERROR(ENOMEM));
    EXPECT_EQ(pkt->pts, 100) << "the item stays with the caller";
    ASSERT_EQ(send(1, 1), 0);
    ASSERT_EQ(send(0, 2), 0);
    Got a = recv(), b = recv();
    EXPECT_EQ(a.stream, 1);
    EXPECT_EQ(a.id, 1);
    EXPECT_EQ(b.stream, 0);
    EXPECT_EQ(b.id, 2);
    EXPECT_EQ(recv().ret, TQERROR(EAGAIN));
}

TEST(ThreadQueueMessages, CarryEndTimestampsByValue)
{
    InterThreadQueue *tq = thread_queue_alloc(1, 1, THREAD_QUEUE_MESSAGES);
    ASSERT_TRUE(tq);
    ThreadQueueMessage m{4242, {1, 48000}};
    ASSERT_EQ(thread_queue_send(tq, 0, &m, THREAD_QUEUE_SEND_NONBLOCK), 0);
    EXPECT_EQ(thread_queue_send(tq, 0, &m, THREAD_QUEUE_SEND_NONBLOCK), TQERROR(EAGAIN));
    ThreadQueueMessage out{};
    int stream;
    ASSERT_EQ(thread_queue_receive(tq, &stream, &out, 0), 0);
    EXPECT_EQ(out.ts, 4242);
    EXPECT_EQ(out.tb.den, 48000);
    thread_queue_free(&tq);
    EXPECT_EQ(tq, nullptr);
}

// Size 1 is where a receiver that takes the item a sender just added, and therefore sees
// an unchanged count, must still wake the second sender waiting for the slot. In larger
// queues senders are woken only at half or when the receiver is about to wait, which a
// receiver that sometimes only polls must not turn into a lost wake-up.
TEST(ThreadQueueStress, BlockedSendersAlwaysGetThrough)
{
    struct Case { unsigned size; size_t max_bytes; int payload; int senders; bool polling; };
    const Case cases[] = {
        {1, 0, 0, 1, false}, {1, 0, 0, 2, false}, {3, 0, 0, 2, true},
        {8, 0, 0, 1, false}, {8, 0, 0, 3, true},  {8, 1000, 100, 2, true},
    };
    constexpr int per_sender = 20000;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << ", bytes " << c.max_bytes << ", senders " << c.senders);
        InterThreadQueue *tq = thread_queue_alloc(1, c.size, THREAD_QUEUE_PACKETS, c.max_bytes);
        ASSERT_TRUE(tq);
        Watchdog dog(60s, [&] { fprintf(stderr, "waiters: %d\n", thread_queue_waiters(tq)); });
        std::vector<std::thread> threads;
        for (int s = 0; s < c.senders; s++)
            threads.emplace_back([&] {
                TQPacket *p = tq_packet_alloc();
                for (int i = 0; i < per_sender; i++) {
                    tq_packet_unref(p);
                    ASSERT_GE(c.payload ? tq_new_packet(p, c.payload) : 0, 0);
                    p->pts = i;
                    ASSERT_EQ(thread_queue_send(tq, 0, p, 0), 0);
                }
                tq_packet_free(&p);
            });
        TQPacket *p = tq_packet_alloc();
        int received = 0, stream, round = 0;
        while (received < c.senders * per_sender) {
            // A polling receiver takes what is there and goes away without waiting.
            int flags = c.polling && (round++ % 3) ? THREAD_QUEUE_RECV_NONBLOCK : 0;
            int ret = thread_queue_receive(tq, &stream, p, flags);
            if (ret == TQERROR(EAGAIN) && flags)
                continue;
            ASSERT_EQ(ret, 0);
            received++;
            tq_packet_unref(p);
        }
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(received, c.senders * per_sender);
        tq_packet_free(&p);
        thread_queue_free(&tq);
    }
}

// Four senders over three streams; the receiver finishes streams and toggles the choke at
// random. Nothing may be duplicated, arrive out of order or arrive after its stream ended.
TEST(ThreadQueueStress, RandomFinishesAndChokesKeepEveryStreamConsistent)
{
    constexpr unsigned nb_streams = 3;
    constexpr int senders = 4, per_sender = 4000;
    for (unsigned seed = 1; seed <= 3; seed++) {
        InterThreadQueue *tq = thread_queue_alloc(nb_streams, 3, THREAD_QUEUE_PACKETS);
        ASSERT_TRUE(tq);
        Watchdog dog(60s);
        std::atomic<int> sent_ok[nb_streams] = {};
        std::vector<std::thread> threads;
        for (int s = 0; s < senders; s++)
            threads.emplace_back([&, s] {
                TQPacket *p = tq_packet_alloc();
                std::vector<bool> done(nb_streams);
                for (int i = 0; i < per_sender; i++) {
                    unsigned stream = (unsigned)(i + s) % nb_streams;
                    if (done[stream])
                        continue;
                    p->pts = (int64_t)s << 32 | i;
                    int ret = thread_queue_send(tq, stream, p, 0);
                    if (ret == ERRTAG_EOF || ret == TQERROR(EINVAL))
                        done[stream] = true;  // EINVAL: another sender saw the EOF first
                    else if (ret == 0)
                        sent_ok[stream]++;
                    tq_packet_unref(p);
                }
                tq_packet_free(&p);
            });
        std::thread finisher([&] {
            for (auto &t : threads)
                t.join();
            for (unsigned i = 0; i < nb_streams; i++)
                thread_queue_send_finish(tq, i);
        });

        std::mt19937 rng(seed);
        std::vector<int64_t> last(senders * nb_streams, -1);
        bool finished[nb_streams] = {};
        int delivered[nb_streams] = {};
        TQPacket *p = tq_packet_alloc();
        for (;;) {
            int stream;
            int ret = thread_queue_receive(tq, &stream, p, THREAD_QUEUE_RECV_NONBLOCK);
            if (ret == 0) {
                ASSERT_FALSE(finished[stream]) << "item delivered after its stream was finished";
                int s = (int)(p->pts >> 32);
                int64_t i = p->pts & 0xffffffff;
                int64_t &prev = last[s * nb_streams + stream];
                ASSERT_GT(i, prev) << "duplicate or reordered item";
                prev = i;
                delivered[stream]++;
                tq_packet_unref(p);
            } else if (ret == ERRTAG_EOF && stream < 0) {
                break;
            }
            unsigned r = rng() % 1000;
            if (r < 3) {
                unsigned st = rng() % nb_streams;
                thread_queue_receive_finish(tq, st);
                finished[st] = true;
            } else if (r < 40) {
                thread_queue_choke(tq, (int)(rng() & 1));
            } else if (r < 45) {
                thread_queue_choke(tq, 0);
            }
            if (ret == TQERROR(EAGAIN))
                std::this_thread::yield();
        }
        finisher.join();
        for (unsigned i = 0; i < nb_streams; i++) {
            if (finished[i])
                EXPECT_LE(delivered[i], sent_ok[i].load());
            else
                EXPECT_EQ(delivered[i], sent_ok[i].load()) << "stream " << i << " lost items";
        }
        tq_packet_free(&p);
        thread_queue_free(&tq);
    }
}

}  // namespace
