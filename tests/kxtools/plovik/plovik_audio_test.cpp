// Audio output: the open fall-back, buffer sizes, the compensation arguments and the
// device callback fed from a hand-filled sample queue.
#include <gtest/gtest.h>

#include <vector>

#include "plovik/plovik_audio.h"
#include "plovik/plovik_clock.h"
#include "plovik/plovik_queue.h"
#include "plovik_test_support.h"
#include "tqutil/samplefmt.h"

TEST(AudioOpen, FallBackTriesChannelsThenLowerRates)
{
    struct Case {
        int wanted_channels, rate;
        std::vector<std::pair<int, int>> tries; // after the first, failing try
    } cases[] = {
        {6, 48000, {{4, 48000}, {2, 48000}, {1, 48000}, {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}}},
        {3, 44100, {{6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}}},
        {8, 96000, {{6, 96000}, {4, 96000}, {2, 96000}, {1, 96000}, {8, 48000}, {6, 48000}, {4, 48000},
                    {2, 48000}, {1, 48000}, {8, 44100}, {6, 44100}, {4, 44100}, {2, 44100}, {1, 44100}}},
    };
    for (const Case &c : cases) {
        int channels = c.wanted_channels, rate = c.rate, index = audio_rate_start_index(c.rate);
        std::vector<std::pair<int, int>> tries;
        while (next_audio_attempt(&channels, &rate, &index, c.wanted_channels))
            tries.emplace_back(channels, rate);
        EXPECT_EQ(tries, c.tries) << c.wanted_channels << " channels at " << c.rate;
    }
}

TEST(AudioOpen, BufferSamplesAndChannelOverride)
{
    struct Case {
        int rate, samples;
    } cases[] = {{8000, 512}, {22050, 1024}, {44100, 2048}, {48000, 2048}, {96000, 4096}, {192000, 8192}, {29, 512}};
    for (const Case &c : cases)
        EXPECT_EQ(audio_buffer_samples(c.rate), c.samples) << c.rate;

    struct Env {
        const char *text;
        int expect;
    } envs[] = {{nullptr, 0}, {"1", 1}, {"6", 6}, {"255", 255}, {"256", -1}, {"0", -1},
                {"-2", -1},   {"two", -1}, {"2x", -1}, {"", -1}, {"99999999999999999999", -1}};
    for (const Env &e : envs)
        EXPECT_EQ(audio_channels_override(e.text), e.expect) << (e.text ? e.text : "(unset)");
}

TEST(AudioOpen, CompensationArgumentsScaleToTheDeviceRate)
{
    int delta, distance;
    ASSERT_TRUE(compensation_args(1050, 1000, 48000, 48000, &delta, &distance));
    EXPECT_EQ(delta, 50);
    EXPECT_EQ(distance, 1050);
    ASSERT_TRUE(compensation_args(1050, 1000, 48000, 44100, &delta, &distance));
    EXPECT_EQ(delta, 54);
    EXPECT_EQ(distance, 1142);
    EXPECT_FALSE(compensation_args(INT32_MAX / 2, 16384, 192000, 8000, &delta, &distance))
        << "a value past an int skips the correction";
}

namespace {

constexpr int CHANNELS = 2, RATE = 48000;

struct CallbackFixture : ::testing::Test {
    StatePtr is = make_test_state();
    TQStream audio{};
    void SetUp() override
    {
        is->audio_stream = &audio;
        is->audio_stream_index = 0;
        is->display_mode = SHOW_MODE_WAVES;
        is->volume = SDL_MIX_MAXVOLUME;
        for (AudioFormatParams *p : {&is->audio_target_params, &is->audio_source_params}) {
            tq_channel_layout_default(&p->ch_layout, CHANNELS);
            p->sample_rate = RATE;
            p->sample_format = TQ_SAMPLE_FMT_S16;
            p->frame_bytes = 4;
            p->bytes_per_second = RATE * 4;
        }
        is->audio_device_buffer_size = 4096;
    }
    // Queues one frame of n stereo samples, each sample `value`.
    void push_samples(int n, int16_t value, double pts)
    {
        QueuedFrame *af = wait_writable_slot(&is->sample_queue);
        TQFrame *f = af->frame;
        f->format = TQ_SAMPLE_FMT_S16;
        f->nb_samples = n;
        f->sample_rate = RATE;
        tq_channel_layout_default(&f->ch_layout, CHANNELS);
        ASSERT_EQ(tq_frame_get_buffer(f, 0), 0);
        int16_t *s = (int16_t *)f->data[0];
        for (int i = 0; i < n * CHANNELS; i++)
            s[i] = value;
        af->pts = pts;
        af->serial = is->audio_packets.serial;
        commit_frame(&is->sample_queue);
    }
    std::vector<int16_t> play(int bytes)
    {
        std::vector<int16_t> out(bytes / 2, 12345);
        audio_output_callback(is.get(), (Uint8 *)out.data(), bytes);
        return out;
    }
};

} // namespace

TEST_F(CallbackFixture, CopiesAtFullVolumeAndMixesBelowIt)
{
    push_samples(256, 10000, 1.0);
    push_samples(256, 10000, 1.0 + 256.0 / RATE);
    std::vector<int16_t> out = play(1024);
    for (int16_t v : out)
        ASSERT_EQ(v, 10000);
    is->volume = 64;
    out = play(1024);
    for (int16_t v : out)
        ASSERT_EQ(v, 5000) << "half volume halves the samples";
    EXPECT_NEAR(is->audio_pts, 1.0 + 512.0 / RATE, 1e-9);
    EXPECT_EQ(is->audio_out_remaining, 0);
}

TEST_F(CallbackFixture, MuteSilencesButTheAudioClockRuns)
{
    ScopedTestClock clock;
    push_samples(512, 20000, 2.0);
    is->is_muted = 1;
    std::vector<int16_t> out = play(2048);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
    double expect = 2.0 + 512.0 / RATE - 2.0 * is->audio_device_buffer_size / (RATE * 4);
    EXPECT_NEAR(read_clock(&is->audio_clock), expect, 1e-9);
}

TEST_F(CallbackFixture, PausedOrStarvedPlaysSilenceAndLeavesTheQueue)
{
    push_samples(256, 10000, 0.0);
    is->is_paused = 1;
    std::vector<int16_t> out = play(1024);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(frames_remaining(&is->sample_queue), 1) << "a paused callback takes nothing";
    is->is_paused = 0;
    play(1024);
    EXPECT_EQ(frames_remaining(&is->sample_queue), 0);
    // Nothing queued: after waiting half a device buffer the callback plays 512-byte
    // silence blocks.
    out = play(2048);
    for (int16_t v : out)
        ASSERT_EQ(v, 0);
    EXPECT_EQ(is->audio_out_size, 512u);
}

TEST_F(CallbackFixture, StaleFramesAreSkippedAndTheRingWraps)
{
    push_samples(256, 111, 0.0);
    flush_packet_queue(&is->audio_packets);
    push_samples(256, 222, 5.0);
    std::vector<int16_t> out = play(1024);
    EXPECT_EQ(out[0], 222) << "a frame of the old serial is dropped";

    is->sample_ring_index = SAMPLE_RING_SIZE - 100;
    push_samples(256, 333, 6.0);
    play(1024);
    EXPECT_EQ(is->sample_ring_index, 512 - 100);
    EXPECT_EQ(is->sample_ring[SAMPLE_RING_SIZE - 1], 333);
    EXPECT_EQ(is->sample_ring[0], 333);
}

TEST(AudioOpen, OpensTheDeviceWithTheLayoutAndRateItWasGiven)
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    StatePtr is = make_test_state();
    struct Case {
        const char *channels_env;
        int in_channels, rate;
        int expect_size, expect_channels;
    } cases[] = {
        {nullptr, 2, 44100, 2048 * 4, 2},
        {"1", 2, 48000, 2048 * 2, 1},  // SDL_AUDIO_CHANNELS replaces the layout
        {"6", 2, 8000, 512 * 12, 6},
        {"abc", 2, 48000, -1, 0},      // not a count: no usable channel count
        {"300", 2, 48000, -1, 0},      // past SDL's 8-bit count
        {nullptr, 2, 0, -1, 0},        // no rate
    };
    for (const Case &c : cases) {
        if (c.channels_env)
            setenv("SDL_AUDIO_CHANNELS", c.channels_env, 1);
        else
            unsetenv("SDL_AUDIO_CHANNELS");
        TQChannelLayout in{};
        tq_channel_layout_default(&in, c.in_channels);
        AudioFormatParams target;
        int size = open_audio_output(is.get(), &in, c.rate, &target);
        EXPECT_EQ(size, c.expect_size) << (c.channels_env ? c.channels_env : "-") << " " << c.rate;
        if (size > 0) {
            EXPECT_EQ(target.ch_layout.nb_channels, c.expect_channels);
            EXPECT_EQ(target.sample_rate, c.rate);
            EXPECT_EQ(target.sample_format, TQ_SAMPLE_FMT_S16);
            EXPECT_EQ(target.frame_bytes, 2 * c.expect_channels);
            EXPECT_EQ(target.bytes_per_second, 2 * c.expect_channels * c.rate);
            SDL_CloseAudioDevice(player_window.audio_device_id);
            player_window.audio_device_id = 0;
        }
        tq_channel_layout_uninit(&target.ch_layout);
    }
    unsetenv("SDL_AUDIO_CHANNELS");
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
