// The consumer's thread against the caller's: seeks, speeds, properties and events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qpf_test_support.h"

namespace {

// Sets a consumer's own thread, or four writer threads, against calls made at the same time, then
// checks the state they leave. A consumer is connected before it is started, and closed before its
// producer and profile.
TEST(QpfConsumerThreads, SeeksAndSpeedsWhileFramesAreRendered)
{
    ASSERT_NE(test_repository(), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    const char* args[] = {"pattern:", "length=100000", "-filter", "frei0r.probe0r", "Level=0.5", nullptr};
    qpf_producer p = qpf_factory_producer(profile, "plyth", args);
    ASSERT_NE(p, nullptr);
    qpf_consumer c = qpf_factory_consumer(profile, "null", nullptr);
    qpf_properties_set_int(qpf_consumer_properties(c), "real_time", 0);
    qpf_consumer_connect(c, qpf_producer_service(p));
    ASSERT_EQ(qpf_consumer_start(c), 0);
    for (int i = 0; i < 2000; i++) {
        // Steps of 37 wrap at 1000, so the target also jumps back: 999 at i = 27 is followed by
        // 36.
        qpf_producer_seek(p, (i * 37) % 1000);
        qpf_producer_set_speed(p, i % 3 == 0 ? 0 : 1);
        qpf_properties_set_int(qpf_consumer_properties(c), "refresh", 1);
        qpf_properties_set_int(qpf_producer_properties(p), "stats_off", i & 1);
        (void)qpf_consumer_position(c);
        (void)qpf_producer_position(p);
    }
    // Seeks stay below 1000 in a clip of 100000 frames, so the consumer should still be running.
    EXPECT_FALSE(qpf_consumer_is_stopped(c));
    qpf_consumer_stop(c);
    EXPECT_TRUE(qpf_consumer_is_stopped(c));
    qpf_consumer_close(c);
    qpf_producer_close(p);
    qpf_profile_close(profile);
}

// The counter is atomic because the event comes from the consumer's thread while the test's thread
// owns it.
void on_fatal(void*, void* flag, qpf_event_data)
{
    static_cast<std::atomic<int>*>(flag)->fetch_add(1);
}

TEST(QpfConsumerThreads, FatalErrorIsFiredFromTheConsumerThread)
{
    ASSERT_NE(test_repository(), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    qpf_producer p = qpf_factory_producer(profile, "colour", "red");
    qpf_consumer c = qpf_factory_consumer(profile, "rawvideo", "/nonexistent/dir/x.raw");
    std::atomic<int> fatal{0};
    qpf_events_listen(qpf_consumer_properties(c), &fatal, "consumer-fatal-error", on_fatal);
    qpf_consumer_connect(c, qpf_producer_service(p));
    ASSERT_EQ(qpf_consumer_start(c), 0);
    // Gives up after 5000 sleeps of 1 ms, so a consumer that does not stop fails the next check
    // instead of hanging the test.
    for (int i = 0; i < 5000 && !qpf_consumer_is_stopped(c); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(qpf_consumer_is_stopped(c));
    qpf_consumer_stop(c);
    EXPECT_EQ(fatal.load(), 1);
    qpf_consumer_close(c);
    qpf_producer_close(p);
    qpf_profile_close(profile);
}

TEST(QpfConsumerThreads, PropertiesUnderConcurrentWriters)
{
    qpf_properties shared = qpf_properties_new();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([shared, t] {
            for (int i = 0; i < 2000; i++) {
                // All four threads write the same ten keys, k0 to k9. Which value wins is open,
                // but the count must end at 10.
                qpf_properties_set_int(shared, ("k" + std::to_string(i % 10)).c_str(), t * i);
                (void)qpf_properties_get_int(shared, "k3");
                // Each thread drops only the reference it took; the test's own keeps the
                // properties alive until after the joins.
                qpf_properties_inc_ref(shared);
                qpf_properties_close(shared);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(qpf_properties_count(shared), 10);
    qpf_properties_close(shared);
}

} // namespace
