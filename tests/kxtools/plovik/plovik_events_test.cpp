// Key and mouse commands driven by synthetic SDL events on a state without a window.
#include <gtest/gtest.h>

#include "plovik/plovik_clock.h"
#include "plovik/plovik_events.h"
#include "plovik/plovik_queue.h"
#include "plovik_test_support.h"

namespace {

// The rest of the event is zero, so no modifier key is held.
SDL_Event key_event(SDL_Keycode key)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    return e;
}

SDL_Event click(Uint8 button, int x)
{
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = button;
    e.button.x = x;
    return e;
}

// Sends events to a state whose width is still 0, which the handler takes as a window not yet
// open. Tests that need key or mouse commands set a width first.
struct EventFixture : ::testing::Test {
    ScopedTestClock clock;
    StatePtr is = make_test_state();
    TQFormatContext *ic = tqformat_alloc_context();
    TQStream audio{};
    void SetUp() override
    {
        ic->start_time = 0;
        // Container times count microseconds, so this is 100 s and a position across the window
        // reads directly as a percentage.
        ic->duration = 100 * 1000000LL;
        is->format_context = ic;
        // Forces seeking by time, so the targets below are microseconds and not byte positions.
        // TearDown puts back -1.
        setting_store(player_settings.seek_by_bytes_mode, 0);
    }
    void TearDown() override
    {
        // The state is destroyed after TearDown, so it must let go of the context before that is
        // freed here.
        is->format_context = nullptr; // the fixture owns the input
        tqformat_free_context(ic);
        setting_store(player_settings.seek_by_bytes_mode, -1);
        player_settings.seek_step_seconds = 10.0f;
        // Keeps the last click of one test from pairing with the first click of the next into a
        // double click.
        player_window.last_left_click_time = 0;
    }
    // Returns PLAYER_EVENT_CONTINUE to go on, or else the status to exit with: 0 for the quit
    // keys, the event's code for a quit event.
    int send(const SDL_Event &e) { return handle_player_event(is.get(), &e); }
    // The pending seek request, then cleared as the read thread would.
    std::pair<int64_t, int64_t> take_seek()
    {
        // Each call therefore also checks that a request was really made, and clearing it lets the
        // next seek be accepted.
        EXPECT_EQ(is->seek_request, 1);
        std::pair<int64_t, int64_t> r{is->seek_target.load(), is->seek_relative.load()};
        is->seek_request = 0;
        return r;
    }
};

} // namespace

TEST_F(EventFixture, KeysWaitForTheWindowExceptTheQuitKeys)
{
    EXPECT_EQ(send(key_event(SDLK_SPACE)), PLAYER_EVENT_CONTINUE);
    EXPECT_EQ(is->is_paused, 0) << "the window is not open yet";
    EXPECT_EQ(send(key_event(SDLK_RIGHT)), PLAYER_EVENT_CONTINUE);
    EXPECT_EQ(is->seek_request, 0);
    EXPECT_EQ(send(key_event(SDLK_q)), 0);
    EXPECT_EQ(send(key_event(SDLK_ESCAPE)), 0);

    SDL_Event quit{};
    quit.type = PLAYER_QUIT_EVENT;
    quit.user.code = 1;
    EXPECT_EQ(send(quit), 1) << "a failure's quit event carries its status";

    is->width = 640;
    is->height = 480;
    send(key_event(SDLK_p));
    EXPECT_EQ(is->is_paused, 1);
    send(key_event(SDLK_s));
    EXPECT_EQ(is->is_paused, 0) << "s while paused resumes for one frame";
    EXPECT_EQ(is->frame_step, 1);
    send(key_event(SDLK_m));
    EXPECT_EQ(is->is_muted, 1);
}

TEST_F(EventFixture, ArrowKeysSeekByTheirSteps)
{
    is->width = 640;
    // No stream is open here, so the external clock is the master and supplies the position of 50
    // s that the seeks start from.
    set_clock(&is->external_clock, 50.0, 0);
    // A step of 0 means the usual 10 s for left and right. Up, down and page down have fixed
    // steps.
    struct Case {
        SDL_Keycode key;
        float seek_interval;
        double expect_seconds;
    } cases[] = {
        {SDLK_LEFT, 0.0f, -10.0}, {SDLK_LEFT, 2.5f, -2.5},   {SDLK_RIGHT, 0.0f, 10.0},
        {SDLK_UP, 0.0f, 60.0},    {SDLK_DOWN, 0.0f, -60.0}, {SDLK_PAGEDOWN, 0.0f, -600.0},
    };
    for (const Case &c : cases) {
        player_settings.seek_step_seconds = c.seek_interval;
        send(key_event(c.key));
        auto [target, relative] = take_seek();
        EXPECT_EQ(relative, (int64_t)(c.expect_seconds * 1000000)) << c.key;
        // Only the target is clamped: page down gives 50 - 600 = -550 s, so the target is 0 while
        // the relative part stays at -600 s. There is no clamp at the end, so up asks for 110 s in
        // a file of 100 s.
        int64_t expect_target = std::max<int64_t>(0, (int64_t)((50.0 + c.expect_seconds) * 1000000));
        EXPECT_EQ(target, expect_target) << "clamped to the start: " << c.key;
    }
    // Only one request at a time: a second seek while one is pending is dropped.
    send(key_event(SDLK_RIGHT));
    // The right key's request is still pending, so the 60 s of this key are ignored and 10 s are
    // read back.
    send(key_event(SDLK_UP));
    EXPECT_EQ(take_seek().second, 10 * 1000000);
}

TEST(RelativeSeek, TimeAndByteArithmetic)
{
    int64_t target, relative;
    // The pending target of 30 s replaces the missing clock time: 30 + 10 = 40 s.
    relative_time_seek(NAN, 30.0, NO_TIMESTAMP, 10.0, &target, &relative);
    EXPECT_EQ(target, 40000000) << "no master time: from the pending target";
    // 3 - 10 = -7 s lies before the start at 2 s, so the target is raised to it. The relative part
    // keeps the full -10 s.
    relative_time_seek(3.0, 0, 2000000, -10.0, &target, &relative);
    EXPECT_EQ(target, 2000000) << "not before the container's start";
    EXPECT_EQ(relative, -10000000);
    EXPECT_EQ(relative_byte_increment(10.0, 0), 1800000) << "unknown bit rate: 180000 bytes per second";
    // 800000 bits per second are 100000 bytes per second, times -2 s.
    EXPECT_EQ(relative_byte_increment(-2.0, 800000), -200000);
}

TEST_F(EventFixture, MouseSeeksToAFractionOnceTheWindowHasAWidth)
{
    send(click(SDL_BUTTON_RIGHT, 100));
    EXPECT_EQ(is->seek_request, 0) << "no width yet: no fraction to take";
    is->width = 400;
    // 100 of 400 pixels is a quarter of 100 s. The relative part is 0 because the target is
    // absolute, not a step from the current position.
    send(click(SDL_BUTTON_RIGHT, 100));
    auto [target, relative] = take_seek();
    EXPECT_EQ(target, 25 * 1000000);
    EXPECT_EQ(relative, 0);

    SDL_Event drag{};
    drag.type = SDL_MOUSEMOTION;
    drag.motion.x = 200;
    send(drag);
    EXPECT_EQ(is->seek_request, 0) << "motion without the right button does not seek";
    drag.motion.state = SDL_BUTTON_RMASK;
    send(drag);
    EXPECT_EQ(take_seek().first, 50 * 1000000);
}

TEST_F(EventFixture, DoubleClickTogglesFullScreenOnce)
{
    int saved = player_settings.full_screen;
    is->width = 400;
    send(click(SDL_BUTTON_LEFT, 10));
    ScopedTestClock::advance(0.4);
    send(click(SDL_BUTTON_LEFT, 10));
    EXPECT_EQ(player_settings.full_screen, !saved);
    // Only 0.1 s after the double click. Had its time been kept, this third click would toggle the
    // screen back.
    ScopedTestClock::advance(0.1);
    send(click(SDL_BUTTON_LEFT, 10));
    EXPECT_EQ(player_settings.full_screen, !saved) << "the click time was reset by the double click";
    ScopedTestClock::advance(0.6);
    send(click(SDL_BUTTON_LEFT, 10));
    EXPECT_EQ(player_settings.full_screen, !saved) << "600 ms is too slow for a double click";
    player_settings.full_screen = saved;
}

TEST_F(EventFixture, WCyclesFilterChainsThenShowModes)
{
    static char chain_a[] = "hflip", chain_b[] = "vflip";
    char *chains[] = {chain_a, chain_b};
    // The global setting now points into this function's own array, so it has to be cleared again
    // before the test returns.
    player_settings.video_filter_chains = chains;
    player_settings.video_filter_chain_count = 2;
    TQStream video{};
    is->width = 400;
    is->video_stream = &video;
    is->display_mode = SHOW_MODE_VIDEO;
    send(key_event(SDLK_w));
    EXPECT_EQ(is->video_filter_index, 1);
    EXPECT_EQ(is->display_mode, SHOW_MODE_VIDEO);
    // Past the last chain the index wraps to 0, and only on that wrap is the show mode asked to
    // change.
    send(key_event(SDLK_w));
    EXPECT_EQ(is->video_filter_index, 0);
    EXPECT_EQ(is->display_mode, SHOW_MODE_VIDEO) << "without audio no visualisation is usable";
    is->audio_stream = &audio;
    send(key_event(SDLK_w));
    // The first press moves to chain 1 and this one wraps, which now reaches the waves. Outside
    // video mode there are no chains to step through, so each further press changes the mode.
    send(key_event(SDLK_w));
    EXPECT_EQ(is->display_mode, SHOW_MODE_WAVES);
    send(key_event(SDLK_w));
    EXPECT_EQ(is->display_mode, SHOW_MODE_RDFT);
    send(key_event(SDLK_w));
    EXPECT_EQ(is->display_mode, SHOW_MODE_VIDEO);
    player_settings.video_filter_chains = nullptr;
    player_settings.video_filter_chain_count = 0;
}

TEST_F(EventFixture, StatusLineNamesTheClocksItCompares)
{
    char line[256];
    TQStream video{};
    is->audio_stream = &audio;
    format_status_line(is.get(), line, sizeof(line));
    EXPECT_NE(strstr(line, " M-A:"), nullptr) << line;
    is->video_stream = &video;
    set_clock(&is->audio_clock, 10.25, is->audio_packets.serial);
    // 10.25 - 10.0 gives the 0.250 looked for below. The line ends in a carriage return, so the
    // next one overwrites it on a terminal.
    set_clock(&is->video_clock, 10.0, is->video_packets.serial);
    format_status_line(is.get(), line, sizeof(line));
    EXPECT_NE(strstr(line, "A-V:  0.250 "), nullptr) << line;
    EXPECT_EQ(line[strlen(line) - 1], '\r');
}
