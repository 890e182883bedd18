// The window consumer without a display: SDL's offscreen drivers stand in for the screen and
// the sound card, so pacing, dropping and the audio written can be checked anywhere.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "qpf_test_support.h"

namespace {

void wait_stopped(qpf_consumer c)
{
    for (int i = 0; i < 60000 && !qpf_consumer_is_stopped(c); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Plays `producer` to its end through a consumer and returns the consumer's "drop_count".
int play(qpf_profile profile, qpf_producer producer, const char* id, const char* arg)
{
    qpf_consumer c = qpf_factory_consumer(profile, id, arg);
    if (!c)
        return -1;
    qpf_consumer_connect(c, qpf_producer_service(producer));
    EXPECT_EQ(qpf_consumer_start(c), 0) << id;
    wait_stopped(c);
    int dropped = qpf_properties_get_int(qpf_consumer_properties(c), "drop_count");
    qpf_consumer_close(c);
    return dropped;
}

// Each case runs in a child process: the video system is probed once per process.
TEST(Sdl2Consumer, DefaultConsumerIsTheWindowWhereVideoStarts)
{
    auto default_service = [](const char* driver) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        if (driver)
            setenv("SDL_VIDEODRIVER", driver, 1);
        else
            unsetenv("SDL_VIDEODRIVER");
        qpf_profile profile = qpf_profile_init("tiny");
        qpf_consumer c = qpf_factory_consumer(profile, nullptr, nullptr);
        std::string service = c ? qpf_properties_get(qpf_consumer_properties(c), "qpf_service") : "none";
        qpf_consumer_close(c);
        qpf_profile_close(profile);
        fprintf(stderr, "service=%s\n", service.c_str());
        exit(0);
    };
    EXPECT_EXIT(default_service(nullptr), ::testing::ExitedWithCode(0), "service=null");
    EXPECT_EXIT(default_service("dummy"), ::testing::ExitedWithCode(0), "service=sdl2");
}

// Frames due faster than they can be made: the window skips the late ones and still ends
// on time at the last frame; a file consumer at the same pace writes every frame.
TEST(Sdl2Consumer, DropsLateFramesWhereAFileConsumerNeverDoes)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    ASSERT_NE(test_repository(), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    profile->width = 640;
    profile->height = 480;
    profile->frame_rate_num = 5000; // 0.2 ms a frame: no machine renders that fast here
    const int length = 200;
    qpf_producer pattern = qpf_factory_producer(profile, "pattern", nullptr);
    qpf_properties_set_int(qpf_producer_properties(pattern), "length", length);

    EXPECT_GT(play(profile, pattern, "sdl2", nullptr), 0);
    EXPECT_EQ(qpf_producer_position(pattern), length - 1);

    qpf_producer_seek(pattern, 0);
    std::string out = temp_path("paced.raw");
    EXPECT_EQ(play(profile, pattern, "rawvideo", out.c_str()), 0);
    EXPECT_EQ(slurp(out).size(), size_t(length) * 640 * 480 * 4);
    remove(out.c_str());

    qpf_producer_close(pattern);
    qpf_profile_close(profile);
}

} // namespace
