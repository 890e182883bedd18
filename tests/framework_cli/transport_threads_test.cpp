// Keys delivered through "transport_callback" from the consumer's thread while the main
// thread runs the transport loop and presses keys of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plyth.h"
#include "plyth_run_support.h"

namespace {

// The producer and consumer hold raw pointers to each other, so a test stops the consumer before
// this goes out of scope, and the destructor closes the consumer ahead of the producer and the
// profile both came from.
struct Pipeline {
    qpf_profile profile = nullptr;
    qpf_producer producer = nullptr;
    qpf_consumer consumer = nullptr;

    Pipeline(const char* keys, bool real_time)
    {
        qpf_factory_init(nullptr);
        profile = qpf_profile_init("tiny");
        const char* args[] = {"pattern:", "length=100000", "-blank", "10", "colour:red", "length=10", nullptr};
        producer = qpf_factory_producer(profile, "plyth", args);
        consumer = qpf_factory_consumer(profile, "null", nullptr);
        qpf_properties c = qpf_consumer_properties(consumer);
        qpf_properties_set(c, "keys", keys);
        qpf_properties_set_int(c, "real_time", real_time);
        qpf_properties_set_int(c, "silent", 1);
        // The callback and both peers are passed without a destructor, so the properties do not
        // take over their lifetime. They are set before a test calls qpf_consumer_start, so the
        // consumer's thread finds them from its first key.
        qpf_properties_set_data(c, "transport_callback", reinterpret_cast<void*>(transport_action), 0, nullptr,
                                nullptr);
        qpf_properties_set_data(c, "transport_producer", producer, 0, nullptr, nullptr);
        qpf_properties_set_data(qpf_producer_properties(producer), "transport_consumer", consumer, 0, nullptr,
                                nullptr);
        qpf_consumer_connect(consumer, qpf_producer_service(producer));
    }
    ~Pipeline()
    {
        qpf_consumer_close(consumer);
        qpf_producer_close(producer);
        qpf_profile_close(profile);
    }
};

TEST(PlythTransportThreads, KeysFromTheConsumerThreadEndTheLoop)
{
    // Speed, clip jumps, steps and a listing before q: every kind of key from that thread.
    Pipeline p("9jk5gdhl 0q", false);
    ASSERT_TRUE(p.producer && p.consumer);
    ASSERT_EQ(qpf_consumer_start(p.consumer), 0);
    transport(p.producer, p.consumer);
    EXPECT_EQ(qpf_properties_get_int(qpf_producer_properties(p.producer), "done"), 1);
    qpf_consumer_stop(p.consumer);
}

TEST(PlythTransportThreads, BothThreadsPressKeysAtOnce)
{
    // There is no q in this string or in the presser's list, so the quit has to come from the main
    // thread.
    Pipeline p("9191919191919191lhlhlhlh", true);
    ASSERT_EQ(qpf_consumer_start(p.consumer), 0);
    std::atomic<bool> stop{false};
    std::thread presser([&] {
        const char* keys[] = {"8", "l", "h", "j", "k", "g", "4", "6"};
        for (int i = 0; !stop; i = (i + 1) % 8) {
            transport_action(p.producer, keys[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Pressed before transport() is entered: the loop has to honour a quit that is already pending
    // while other keys keep arriving.
    transport_action(p.producer, "q");
    transport(p.producer, p.consumer);
    stop = true;
    // The lambda holds p and stop by reference, so it must finish before they go, and destroying a
    // joinable std::thread would call std::terminate.
    presser.join();
    qpf_consumer_stop(p.consumer);
    EXPECT_TRUE(qpf_consumer_is_stopped(p.consumer));
}

TEST(PlythTransportThreads, BuiltProgramQuitsOnKeysOfItsConsumer)
{
    RunOptions o;
    // Bounds the wait if the q gets lost; timed_out then tells that case from a bad exit code.
    o.timeout_seconds = 60;
    // At real time this pipeline would take over an hour: the consumer's "q" ends it.
    RunResult r = run_plyth({"pattern:", "length=100000", "-consumer", "null", "keys=9q", "-silent"}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

} // namespace
