// The window consumer without a display: SDL's offscreen drivers stand in for the screen and
// the sound card, so pacing, dropping and the audio written can be checked anywhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// The sound written by SDL's disk audio driver with its silences (before the first queued
// piece, and wherever playback waited) left out.
std::vector<int16_t> played_samples(const std::string& path)
{
    std::string d = slurp(path);
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < d.size(); i += 2) {
        auto v = int16_t(uint16_t(uint8_t(d[i])) | uint16_t(uint8_t(d[i + 1])) << 8);
        if (v)
            out.push_back(v);
    }
    return out;
}

std::vector<int16_t> without_zeros(const std::vector<int16_t>& in)
{
    std::vector<int16_t> out;
    for (int16_t v : in)
        if (v)
            out.push_back(v);
    return out;
}

void put_le(std::string& s, uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += char((v >> (8 * i)) & 0xff);
}

// A 16-bit PCM WAV file of interleaved samples.
void write_wav(const std::string& path, const std::vector<int16_t>& samples, int rate, int channels)
{
    std::string data;
    for (int16_t v : samples)
        put_le(data, uint16_t(v), 2);
    std::string f = "RIFF";
    put_le(f, 36 + uint32_t(data.size()), 4);
    f += "WAVEfmt ";
    put_le(f, 16, 4);
    put_le(f, 1, 2);
    put_le(f, uint32_t(channels), 2);
    put_le(f, uint32_t(rate), 4);
    put_le(f, uint32_t(rate * channels * 2), 4);
    put_le(f, uint32_t(channels * 2), 2);
    put_le(f, 16, 2);
    f += "data";
    put_le(f, uint32_t(data.size()), 4);
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    fwrite(f.data(), 1, f.size(), out);
    fwrite(data.data(), 1, data.size(), out);
    fclose(out);
}

// The audio of the frames reaches the sound card whole and in order: a tone producer's
// sine, and a WAV file's samples exactly as stored (same rate and channels, no conversion).
TEST(Sdl2Consumer, PlaysTheFramesAudioThroughTheDevice)
{
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    ASSERT_NE(test_repository(), nullptr);
    qpf_profile profile = qpf_profile_init("tiny");
    const int rate = 48000, frames = 10; // 0.4 s at 25 fps: 19200 sample frames

    std::vector<int16_t> tone;
    for (int i = 0; i < rate * frames / 25; i++) {
        auto v = int16_t(std::lrint(32767.0 * std::pow(10.0, -6 / 20.0) * std::sin(2 * M_PI * 440.0 * i / rate)));
        tone.push_back(v);
        tone.push_back(v);
    }
    // Never zero, different on the two channels, so order and channel placement both show.
    std::vector<int16_t> stored;
    for (int i = 0; i < rate * frames / 25; i++) {
        stored.push_back(int16_t(1000 + (i * 7) % 20000));
        stored.push_back(int16_t(-1000 - (i * 13) % 20000));
    }
    std::string wav = temp_path("sound.wav");
    write_wav(wav, stored, rate, 2);

    struct Case {
        const char* id;
        const char* arg;
        std::vector<int16_t> expect;
    };
    const Case cases[] = {{"tone", "440", without_zeros(tone)}, {"tqformat", wav.c_str(), stored}};
    for (const Case& c : cases) {
        std::string out = temp_path("played.pcm");
        setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
        qpf_producer p = qpf_factory_producer(profile, c.id, c.arg);
        ASSERT_NE(p, nullptr) << c.id;
        qpf_properties_set_int(qpf_producer_properties(p), "length", frames);
        auto start = std::chrono::steady_clock::now();
        play(profile, p, "sdl2", nullptr);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::vector<int16_t> got = played_samples(out);
        EXPECT_EQ(got.size(), c.expect.size()) << c.id;
        EXPECT_TRUE(got == c.expect) << c.id;
        // The device plays in real time, so the run cannot end before its sound has played.
        EXPECT_GE(seconds, 0.3) << c.id;
        qpf_producer_close(p);
        unlink(out.c_str());
    }
    unlink(wav.c_str());
    qpf_profile_close(profile);
}

} // namespace
