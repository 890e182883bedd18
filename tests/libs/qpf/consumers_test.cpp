// Consumers: raw frames, fatal errors, profile write-through, speeds, multi, xml, tqformat.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qpf_test_support.h"

namespace {

// Runs several kinds of consumer, mostly over one six-frame pattern producer at 8x6, and checks
// the bytes, events or text they leave. The usual path is to create a consumer, set its
// properties, connect it, start it and poll until it stops, since rendering goes on in the
// consumer's own thread; files are read after the consumer is closed. The producer is shared by
// the runs of a test and keeps its position and speed, so a run that needs certain frames seeks
// first. Consumers are closed before TearDown() closes the producer and profile.
class Consumers : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(test_repository(), nullptr);
        profile = qpf_profile_init("tiny");
        pattern = qpf_factory_producer(profile, "pattern", nullptr);
        qpf_properties_set_int(qpf_producer_properties(pattern), "length", 6);
    }
    void TearDown() override
    {
        qpf_producer_close(pattern);
        qpf_profile_close(profile);
    }
    // Gives up silently after 10000 sleeps of 1 ms, so a caller has to check the stopped state or
    // the output itself.
    static void wait_stopped(qpf_consumer c)
    {
        for (int i = 0; i < 10000 && !qpf_consumer_is_stopped(c); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Expected file content: the pattern of each listed position in turn, four bytes a pixel. At
    // 8x6 a frame is 192 bytes, so {3, 3} gives 384.
    std::string frames(std::initializer_list<int> positions, int w = 8, int h = 6)
    {
        std::string s;
        for (int p : positions) {
            auto f = pattern_bytes(w, h, p);
            s.append(f.begin(), f.end());
        }
        return s;
    }
    qpf_profile profile = nullptr;
    qpf_producer pattern = nullptr;
};

TEST_F(Consumers, RawVideoWritesEveryFrameAtItsSpeed)
{
    struct Case {
        double speed;
        int start;
        std::string expect;
    };
    // At speed 2 the positions are 0, 2 and 4, since 6 is past the end; a start at 4 leaves only 4
    // and 5.
    const Case cases[] = {
        {1, 0, frames({0, 1, 2, 3, 4, 5})},
        {2, 0, frames({0, 2, 4})},
        {1, 4, frames({4, 5})},
    };
    for (const Case& c : cases) {
        std::string out = temp_path("speed.raw");
        qpf_consumer con = qpf_factory_consumer(profile, "rawvideo", out.c_str());
        qpf_properties_set_int(qpf_consumer_properties(con), "real_time", 0);
        qpf_producer_set_speed(pattern, c.speed);
        // The previous case left the shared producer at its end, so without this seek the next one
        // would not begin at its start frame.
        qpf_producer_seek(pattern, c.start);
        qpf_consumer_connect(con, qpf_producer_service(pattern));
        EXPECT_EQ(qpf_service_consumer(qpf_producer_service(pattern)), con);
        ASSERT_EQ(qpf_consumer_start(con), 0);
        wait_stopped(con);
        EXPECT_TRUE(qpf_consumer_is_stopped(con));
        // The position rests on the last frame rendered: 5 at speed 1, but 4 at speed 2.
        EXPECT_EQ(qpf_consumer_position(con), 5 - (c.speed == 2 ? 1 : 0));
        qpf_consumer_close(con);
        // Closing the consumer also clears the producer's link to it, which leaves the producer
        // free for the next case.
        EXPECT_EQ(qpf_service_consumer(qpf_producer_service(pattern)), nullptr);
        EXPECT_TRUE(slurp(out) == c.expect) << "speed " << c.speed << " from " << c.start;
        unlink(out.c_str());
    }
}

// The flag is the pointer given to qpf_events_listen(), so the counter must outlive the consumer
// that fires the event.
void note_fatal(void*, void* flag, qpf_event_data)
{
    *static_cast<int*>(flag) += 1;
}

TEST_F(Consumers, AnUnwritableTargetIsFatal)
{
    qpf_consumer con = qpf_factory_consumer(profile, "rawvideo", "/nonexistent/dir/o.raw");
    int fatal = 0;
    qpf_events_listen(qpf_consumer_properties(con), &fatal, "consumer-fatal-error", note_fatal);
    qpf_consumer_connect(con, qpf_producer_service(pattern));
    // For rawvideo the start itself returns 0 even though the target cannot be opened; the failure
    // arrives as the event.
    ASSERT_EQ(qpf_consumer_start(con), 0);
    wait_stopped(con);
    qpf_consumer_stop(con);
    EXPECT_EQ(fatal, 1);
    qpf_consumer_close(con);

    qpf_consumer xml = qpf_factory_consumer(profile, "xml", "/nonexistent/dir/o.xml");
    qpf_events_listen(qpf_consumer_properties(xml), &fatal, "consumer-fatal-error", note_fatal);
    qpf_consumer_connect(xml, qpf_producer_service(pattern));
    // The xml consumer works inside the start, so its failure is both returned and fired without
    // any waiting, taking the shared counter from 1 to 2.
    EXPECT_LT(qpf_consumer_start(xml), 0);
    EXPECT_EQ(fatal, 2);
    qpf_consumer_close(xml);

    qpf_consumer unconnected = qpf_factory_consumer(profile, "null", nullptr);
    // With no producer connected there is nothing to take frames from, so the start is refused.
    EXPECT_LT(qpf_consumer_start(unconnected), 0);
    qpf_consumer_close(unconnected);
}

TEST_F(Consumers, ProfileSettingsWriteThroughAsTheyAreSet)
{
    qpf_consumer con = qpf_factory_consumer(profile, "null", nullptr);
    qpf_properties c = qpf_consumer_properties(con);
    struct Case {
        const char* setting;
        int width, height, rate_num;
    };
    // The rows build on each other, so their order matters: height=2 still sees the width of 4 set
    // by the row before. Zero, negative and unrelated settings leave the profile as it was.
    const Case cases[] = {
        {"width=4", 4, 6, 25}, {"height=2", 4, 2, 25}, {"frame_rate_num=30", 4, 2, 30},
        {"width=0", 4, 2, 30}, {"height=-3", 4, 2, 30}, {"unrelated=7", 4, 2, 30},
    };
    for (const Case& k : cases) {
        qpf_properties_parse(c, k.setting);
        EXPECT_EQ(profile->width, k.width) << k.setting;
        EXPECT_EQ(profile->height, k.height) << k.setting;
        EXPECT_EQ(profile->frame_rate_num, k.rate_num) << k.setting;
    }
    EXPECT_STREQ(qpf_properties_get(c, "qpf_service"), "null");
    qpf_consumer_close(con);
}

TEST_F(Consumers, MultiFeedsEveryChild)
{
    std::string a = temp_path("multi_a.raw"), b = temp_path("multi_b.raw");
    qpf_consumer multi = qpf_factory_consumer(profile, "multi", nullptr);
    qpf_properties m = qpf_consumer_properties(multi);
    const std::string* targets[] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        qpf_properties child = qpf_properties_new();
        qpf_properties_set(child, "qpf_service", "rawvideo");
        qpf_properties_set(child, "target", targets[i]->c_str());
        qpf_properties_set(child, "real_time", "0");
        // A child's own size setting stays its own: every child gets the shared frames.
        qpf_properties_set(child, "width", i ? "4" : "8");
        // Children are keyed by their index as text, "0" and "1". The destructor passed along
        // gives each child's properties to the multi consumer, so the test does not close them.
        qpf_properties_set_data(m, std::to_string(i).c_str(), child, 0, qpf_properties_close_data, nullptr);
    }
    qpf_consumer_connect(multi, qpf_producer_service(pattern));
    ASSERT_EQ(qpf_consumer_start(multi), 0);
    wait_stopped(multi);
    qpf_consumer_close(multi);
    EXPECT_TRUE(slurp(a) == frames({0, 1, 2, 3, 4, 5}));
    // The second child asked for a width of 4; equal files show that it still received the full
    // 8x6 frames.
    EXPECT_TRUE(slurp(b) == slurp(a));
    // A width set on a consumer normally writes through to its profile, but a child's must not
    // reach the shared one.
    EXPECT_EQ(profile->width, 8);
    unlink(a.c_str());
    unlink(b.c_str());

    // A child that cannot be made is a fatal error of the whole consumer.
    qpf_consumer bad = qpf_factory_consumer(profile, "multi", nullptr);
    qpf_properties child = qpf_properties_new();
    qpf_properties_set(child, "qpf_service", "nosuch");
    qpf_properties_set_data(qpf_consumer_properties(bad), "0", child, 0, qpf_properties_close_data, nullptr);
    int fatal = 0;
    qpf_events_listen(qpf_consumer_properties(bad), &fatal, "consumer-fatal-error", note_fatal);
    qpf_consumer_connect(bad, qpf_producer_service(pattern));
    // The result of the start is left open; what counts is that the missing child fires exactly
    // one fatal event.
    qpf_consumer_start(bad);
    wait_stopped(bad);
    EXPECT_EQ(fatal, 1);
    qpf_consumer_close(bad);
}

TEST_F(Consumers, TqformatListsWhatItWrites)
{
    struct Case {
        const char* property;
        const char* text;
    };
    const Case cases[] = {{"f", "---\nformats:\n  - matroska\n  - rawvideo\n  - yuv4mpegpipe\n...\n"},
                          {"acodec", "---\naudio_codecs:\n...\n"},
                          {"vcodec", "---\nvideo_codecs:\n  - rawvideo\n...\n"}};
    for (const Case& c : cases) {
        // A listing needs neither a profile nor a connected producer.
        qpf_consumer con = qpf_factory_consumer(nullptr, "tqformat", nullptr);
        ASSERT_NE(con, nullptr);
        qpf_properties_set(qpf_consumer_properties(con), c.property, "list");
        testing::internal::CaptureStdout();
        // The listing has to be complete when the start returns, because the capture ends on the
        // next line.
        EXPECT_EQ(qpf_consumer_start(con), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
        qpf_consumer_close(con);
    }
    // Without a listing request it writes frames like rawvideo.
    std::string out = temp_path("tqformat.raw");
    qpf_consumer con = qpf_factory_consumer(profile, "tqformat", out.c_str());
    qpf_properties_set_int(qpf_consumer_properties(con), "real_time", 0);
    qpf_producer_seek(pattern, 0);
    qpf_consumer_connect(con, qpf_producer_service(pattern));
    ASSERT_EQ(qpf_consumer_start(con), 0);
    wait_stopped(con);
    qpf_consumer_close(con);
    EXPECT_TRUE(slurp(out) == frames({0, 1, 2, 3, 4, 5}));
    unlink(out.c_str());
}

// A start whose output could not be made leaves nothing behind for the next start.
TEST_F(Consumers, TqformatStartsAgainAfterAFailedOpen)
{
    qpf_consumer con = qpf_factory_consumer(profile, "tqformat", "/nonexistent/dir/o.raw");
    ASSERT_NE(con, nullptr);
    qpf_properties c = qpf_consumer_properties(con);
    qpf_properties_set_int(c, "real_time", 0);
    qpf_consumer_connect(con, qpf_producer_service(pattern));
    // The start returns 0 here too, so the failed open is not visible in this result.
    ASSERT_EQ(qpf_consumer_start(con), 0);
    wait_stopped(con);
    std::string out = temp_path("again.raw");
    // The same consumer is reused, so the second start must read the target again and not keep
    // anything from the first.
    qpf_properties_set(c, "target", out.c_str());
    // The failed run may have moved the producer; going back to frame 0 makes all six frames due
    // again.
    qpf_producer_seek(pattern, 0);
    ASSERT_EQ(qpf_consumer_start(con), 0);
    wait_stopped(con);
    qpf_consumer_close(con);
    EXPECT_TRUE(slurp(out) == frames({0, 1, 2, 3, 4, 5}));
    unlink(out.c_str());
}

TEST_F(Consumers, PausedConsumerRendersOnlyOnRefresh)
{
    std::string out = temp_path("pause.raw");
    qpf_consumer con = qpf_factory_consumer(profile, "rawvideo", out.c_str());
    qpf_properties c = qpf_consumer_properties(con);
    qpf_properties_set_int(c, "real_time", 0);
    // Speed 0 holds the producer on frame 3, so the consumer neither moves on nor reaches an end
    // by itself.
    qpf_producer_set_speed(pattern, 0);
    qpf_producer_seek(pattern, 3);
    qpf_consumer_connect(con, qpf_producer_service(pattern));
    // Every render takes the refresh request, the first one included: waiting for it to be
    // taken knows when each render happened, however late the consumer's thread starts.
    auto wait_for_render = [c] {
        for (int i = 0; i < 10000 && qpf_properties_get_int(c, "refresh"); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    qpf_properties_set_int(c, "refresh", 1);
    ASSERT_EQ(qpf_consumer_start(con), 0);
    wait_for_render();
    // This gives a consumer that renders unasked the time to do so; an extra frame would make the
    // file longer than the two expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(qpf_consumer_is_stopped(con));
    qpf_properties_set_int(c, "refresh", 1);
    wait_for_render();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    qpf_consumer_stop(con);
    qpf_consumer_close(con);
    EXPECT_TRUE(slurp(out) == frames({3, 3})); // the first frame, then the refresh
    unlink(out.c_str());
}

TEST_F(Consumers, XmlDescribesTheProducer)
{
    std::string out = temp_path("pipe.xml");
    qpf_consumer con = qpf_factory_consumer(profile, "xml", out.c_str());
    qpf_properties_set(qpf_producer_properties(pattern), "label", "a<b&\"c\"");
    qpf_consumer_connect(con, qpf_producer_service(pattern));
    EXPECT_EQ(qpf_consumer_start(con), 0);
    // No polling is needed: the xml consumer has finished by the time its start returns.
    EXPECT_TRUE(qpf_consumer_is_stopped(con));
    qpf_consumer_close(con);
    std::string xml = slurp(out);
    // rfind() from position 0 can only match at the very beginning, so this is a prefix check that
    // leaves the rest of the profile element open.
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<qpf>\n  <profile description=\"Tiny 8x6 25 fps\" width=\"8\" height=\"6\"", 0), 0u) << xml;
    // Each special character is escaped exactly once; escaping the ampersand last would turn &lt;
    // into &amp;lt;.
    EXPECT_NE(xml.find("<property name=\"label\">a&lt;b&amp;&quot;c&quot;</property>"), std::string::npos) << xml;
    unlink(out.c_str());
}

} // namespace
