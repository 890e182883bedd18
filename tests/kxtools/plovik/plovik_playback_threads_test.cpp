// The whole player in one process: read thread, decoder threads, SDL's audio thread and
// the event loop on this thread, driven by synthetic key events from a script thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "plovik_cli_support.h"
#include "plovik/plovik_clock.h"
#include "plovik/plovik_events.h"
#include "plovik/plovik_options.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"
#include "plovik/plovik_start.h"

namespace fs = std::filesystem;

namespace {

// Audio (three tones, twice: two audio streams), video and text subtitles in Matroska,
// written by the project's own transcoder.
fs::path make_matroska_fixture(const fs::path &dir)
{
    write_tone_sequence(dir / "tones.wav", {440, 880, 1320});
    write_marker_y4m(dir / "marker.y4m", 64, 36, 75);
    std::ofstream(dir / "subs.srt") << "1\n00:00:00,500 --> 00:00:02,000\nHello\n\n";
    std::string cmd = "cd '" + dir.string() + "' && " KX_BINARY_DIR "/bin/korvex -hide_banner -loglevel error -y " +
                      "-i marker.y4m -i tones.wav -i tones.wav -i subs.srt -map 0:v -map 1:a -map 2:a -map 3:s " +
                      "-c:v rawvideo -c:a pcm_s16le -c:s subrip av.mkv";
    EXPECT_EQ(system(cmd.c_str()), 0);
    return dir / "av.mkv";
}

struct Script {
    VideoState *is;
    bool ok = true;
    std::string failure;
    double clock_before_seek = 0, clock_after_seek = 0;
    int audio_after_switch = -1, subtitles_after_first_t = -2, subtitles_after_second_t = -2;
};

bool wait_until(const std::function<bool()> &done, int timeout_ms = 20000)
{
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (done())
            return true;
        SDL_Delay(5);
    }
    return false;
}

void press(SDL_Keycode key)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
}

int run_script(void *arg)
{
    Script *s = (Script *)arg;
    VideoState *is = s->is;
    auto fail = [s](const char *what) {
        s->ok = false;
        s->failure = what;
        press(SDLK_q);
        return 0;
    };
    auto audio_time = [is] { return read_clock(&is->audio_clock); };
    if (!wait_until([&] { return audio_time() >= 0.6; }))
        return fail("playback did not start");

    press(SDLK_p);
    if (!wait_until([&] { return is->is_paused.load() == 1; }))
        return fail("p did not pause");
    double paused_at = audio_time();
    SDL_Delay(150);
    if (audio_time() != paused_at)
        return fail("the audio clock ran while paused");
    press(SDLK_SPACE);
    if (!wait_until([&] { return is->is_paused.load() == 0 && audio_time() > paused_at; }))
        return fail("space did not resume");

    s->clock_before_seek = audio_time();
    press(SDLK_LEFT);
    // The seek lands at the start: the clock is stale, then runs again from there.
    if (!wait_until([&] {
            double t = audio_time();
            return !std::isnan(t) && t < s->clock_before_seek - 0.3;
        }))
        return fail("left arrow did not seek back");
    s->clock_after_seek = audio_time();

    press(SDLK_a);
    if (!wait_until([&] { return is->audio_stream_index.load() == 2; }))
        return fail("a did not switch to the second audio stream");
    s->audio_after_switch = is->audio_stream_index;
    if (!wait_until([&] { return !std::isnan(audio_time()); }))
        return fail("the second audio stream does not play");

    press(SDLK_t);
    if (!wait_until([&] { return is->subtitle_stream_index.load() == -1; }))
        return fail("t did not turn subtitles off");
    s->subtitles_after_first_t = is->subtitle_stream_index;
    press(SDLK_t);
    if (!wait_until([&] { return is->subtitle_stream_index.load() == 3; }))
        return fail("t did not turn subtitles on again");
    s->subtitles_after_second_t = is->subtitle_stream_index;
    press(SDLK_q);
    return 0;
}

} // namespace

TEST(PlaybackThreads, PauseSeekAndStreamSwitchingOnMatroska)
{
    fs::path dir = make_test_dir("playback");
    fs::path input = make_matroska_fixture(dir);
    ASSERT_TRUE(fs::exists(input));
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    reset_player_settings();
    player_settings.status_line_mode = 0;
    player_settings.loop_count = 0; // keeps playing until the script quits
    ASSERT_EQ(start_sdl(), 0) << SDL_GetError();

    VideoState *is = create_video_state(input.c_str(), nullptr);
    ASSERT_NE(is, nullptr);
    Script script;
    script.is = is;
    SDL_Thread *t = SDL_CreateThread(run_script, "script", &script);
    int status = run_event_loop(is);
    SDL_WaitThread(t, nullptr);
    // The byte position of the packet travels with it into the decoded, filtered picture.
    int64_t shown_position = last_shown_position(&is->picture_queue);
    close_player_state(&is);

    EXPECT_EQ(status, 0);
    EXPECT_TRUE(script.ok) << script.failure;
    EXPECT_LT(script.clock_after_seek, script.clock_before_seek);
    EXPECT_EQ(script.audio_after_switch, 2);
    EXPECT_EQ(script.subtitles_after_first_t, -1);
    EXPECT_EQ(script.subtitles_after_second_t, 3);
    EXPECT_GT(shown_position, 0);

    SDL_DestroyRenderer(player_window.renderer);
    SDL_DestroyWindow(player_window.window);
    player_window.renderer = nullptr;
    player_window.window = nullptr;
    SDL_Quit();
    reset_player_settings();
}

TEST(PlaybackThreads, ClosingDoesNotHangOnAPipeThatSendsNothing)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    reset_player_settings();
    player_settings.no_display = 1;
    player_settings.audio_disabled = 1;
    std::string input = "pipe:" + std::to_string(fds[0]);
    VideoState *is = create_video_state(input.c_str(), nullptr);
    ASSERT_NE(is, nullptr);
    // The read thread now waits in the probe for data that never comes; closing must
    // interrupt that wait rather than join a thread that never ends.
    SDL_Delay(100);
    close_player_state(&is);
    EXPECT_EQ(is, nullptr);
    close(fds[0]);
    close(fds[1]);
    reset_player_settings();
}
