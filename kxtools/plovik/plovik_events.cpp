// Event loop and the keyboard and mouse commands.
#include "plovik/plovik_events.h"

#include <cmath>
#include <cstdio>

#include "plovik/plovik_clock.h"
#include "plovik/plovik_gpu.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"
#include "tqutil/log.h"
#include "tqutil/time.h"

namespace {

// Compared with differences of player_clock_us, so it is in microseconds: the cursor goes after
// one second without a mouse event.
constexpr int64_t CURSOR_HIDE_DELAY_US = 1000000;
constexpr int64_t DOUBLE_CLICK_US = 500000;
constexpr int64_t STATUS_PERIOD_US = 30000;

// The setting is flipped even while there is no window, so it then holds just the wish. With a
// window, the new mode is applied at once, and redraw_pending makes a paused player draw again
// too.
void toggle_full_screen(VideoState *is)
{
    player_settings.full_screen = !player_settings.full_screen;
    if (player_window.window)
        SDL_SetWindowFullscreen(player_window.window, player_settings.full_screen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    is->redraw_pending = 1;
}

// Steps through the video filter chains first and the display modes after them. With two chains,
// the first press moves the index from 0 to 1; the next resets it to 0 and looks for another mode.
void cycle_display(VideoState *is)
{
    if (is->display_mode == SHOW_MODE_VIDEO &&
        is->video_filter_index < player_settings.video_filter_chain_count - 1) {
        is->video_filter_index = is->video_filter_index + 1;
        return;
    }
    is->video_filter_index = 0;
    int current = is->display_mode;
    int next = current;
    // Modes whose stream is missing are skipped: video needs a video stream, the others an audio
    // stream. Coming round to the current mode means there is nothing else to show, so neither the
    // mode nor redraw_pending changes.
    do {
        next = (next + 1) % SHOW_MODE_NB;
    } while (next != current && ((next == SHOW_MODE_VIDEO && !is->video_stream.load()) ||
                                 (next != SHOW_MODE_VIDEO && !is->audio_stream.load())));
    if (next != current) {
        is->redraw_pending = 1;
        is->display_mode = next;
    }
}

// Playback is resumed first because wait_for_event does not refresh a paused display unless a
// redraw is pending, so a step asked for during a pause would not get its refresh.
void step_frame(VideoState *is)
{
    if (is->is_paused)
        toggle_pause_state(is);
    is->frame_step = 1;
}

void handle_key(VideoState *is, SDL_Keycode key)
{
    TQFormatContext *ic = is->format_context;
    // A setting of 0 means the default of ten seconds. The step applies to the left and right
    // arrows; up, down and the page keys have fixed distances.
    double step = player_settings.seek_step_seconds ? player_settings.seek_step_seconds : 10.0;
    switch (key) {
    case SDLK_f:
        toggle_full_screen(is);
        break;
    case SDLK_p:
    case SDLK_SPACE:
        toggle_pause_state(is);
        // A plain pause or resume cancels a step that is still pending from step_frame.
        is->frame_step = 0;
        break;
    case SDLK_m:
        // Muting leaves the volume value alone, so the old level is there again when the sound
        // comes back.
        is->is_muted = !is->is_muted;
        break;
    case SDLK_KP_MULTIPLY:
    case SDLK_0:
        is->volume = volume_step(is->volume, true);
        break;
    case SDLK_KP_DIVIDE:
    case SDLK_9:
        is->volume = volume_step(is->volume, false);
        break;
    case SDLK_s:
        step_frame(is);
        break;
    case SDLK_a:
        cycle_stream(is, TQMEDIA_TYPE_AUDIO);
        break;
    case SDLK_v:
        cycle_stream(is, TQMEDIA_TYPE_VIDEO);
        break;
    case SDLK_c:
        cycle_stream(is, TQMEDIA_TYPE_VIDEO);
        cycle_stream(is, TQMEDIA_TYPE_AUDIO);
        cycle_stream(is, TQMEDIA_TYPE_SUBTITLE);
        break;
    case SDLK_t:
        cycle_stream(is, TQMEDIA_TYPE_SUBTITLE);
        break;
    case SDLK_w:
        cycle_display(is);
        break;
    case SDLK_PAGEUP:
        // With no chapters, or a single one, there is nowhere to jump to, so the key seeks ten
        // minutes instead. A null context also takes that path, where seek_by_increment returns
        // without seeking.
        if (ic && ic->nb_chapters > 1)
            jump_to_chapter(is, 1);
        else
            seek_by_increment(is, 600.0);
        break;
    case SDLK_PAGEDOWN:
        if (ic && ic->nb_chapters > 1)
            jump_to_chapter(is, -1);
        else
            seek_by_increment(is, -600.0);
        break;
    case SDLK_LEFT:
        seek_by_increment(is, -step);
        break;
    case SDLK_RIGHT:
        seek_by_increment(is, step);
        break;
    case SDLK_UP:
        seek_by_increment(is, 60.0);
        break;
    case SDLK_DOWN:
        seek_by_increment(is, -60.0);
        break;
    default:
        break;
    }
}

// Serves both button presses and motion. Each of them brings the cursor back and restarts its
// hiding delay; a right press, or motion with the right button held, goes on to seek, so dragging
// scrubs through the input.
void handle_mouse(VideoState *is, const SDL_Event *event)
{
    int64_t now = player_clock_us();
    if (event->type == SDL_MOUSEBUTTONDOWN && event->button.button == SDL_BUTTON_LEFT) {
        // Zero means that no first click is waiting. Clicks at 1.0 s and 1.4 s toggle full screen
        // and reset the time, so a third at 1.6 s starts a new pair instead of toggling back.
        if (player_window.last_left_click_time && now - player_window.last_left_click_time <= DOUBLE_CLICK_US) {
            toggle_full_screen(is);
            player_window.last_left_click_time = 0;
        } else {
            player_window.last_left_click_time = now;
        }
    }
    if (player_window.cursor_is_hidden) {
        SDL_ShowCursor(SDL_ENABLE);
        player_window.cursor_is_hidden = false;
    }
    player_window.cursor_last_shown_time = now;
    double x;
    if (event->type == SDL_MOUSEBUTTONDOWN) {
        if (event->button.button != SDL_BUTTON_RIGHT)
            return;
        x = event->button.x;
    } else {
        // Motion events carry the state of all buttons as a bit mask, unlike presses, which name
        // one button.
        if (!(event->motion.state & SDL_BUTTON_RMASK))
            return;
        x = event->motion.x;
    }
    seek_to_fraction(is, x);
}

void handle_window_event(VideoState *is, const SDL_WindowEvent &w)
{
    if (w.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
        is->width = w.data1;
        is->height = w.data2;
        setting_store(player_settings.forced_window_width, w.data1);
        setting_store(player_settings.forced_window_height, w.data2);
        // The pointer is cleared together with the texture, so that no later drawing or resize
        // touches a destroyed one.
        if (is->visualisation_texture) {
            SDL_DestroyTexture(is->visualisation_texture);
            is->visualisation_texture = nullptr;
        }
        if (VulkanRenderer *renderer = vulkan_renderer_get())
            vulkan_renderer_resize(renderer, w.data1, w.data2);
        is->redraw_pending = 1;
    } else if (w.event == SDL_WINDOWEVENT_EXPOSED) {
        // The window's contents may be lost when it is uncovered. Without this flag a paused
        // player would leave them so, as wait_for_event would not refresh.
        is->redraw_pending = 1;
    }
}

// Returns with one event removed from SDL's queue. Hiding the cursor, sleeping and refreshing the
// display happen while the queue is empty, so events already waiting are handed out before
// anything more is drawn.
void wait_for_event(VideoState *is, SDL_Event *event)
{
    double remaining = 0.0;
    SDL_PumpEvents();
    while (!SDL_PeepEvents(event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) {
        if (!player_window.cursor_is_hidden &&
            player_clock_us() - player_window.cursor_last_shown_time > CURSOR_HIDE_DELAY_US) {
            SDL_ShowCursor(SDL_DISABLE);
            player_window.cursor_is_hidden = true;
        }
        if (remaining > 0.0)
            tq_usleep((unsigned)(remaining * 1000000.0));
        // Set anew on each pass, so the loop sleeps even when the refresh is skipped and does not
        // spin during a pause. The refresh gets its address and can change how long the next pass
        // sleeps.
        remaining = REFRESH_PERIOD;
        if (is->display_mode != SHOW_MODE_NONE && (!is->is_paused || is->redraw_pending))
            refresh_display_step(is, &remaining);
        SDL_PumpEvents();
    }
}

} // namespace

// Works in decibels so that steps sound even: 128 is 0 dB, and one step down gives 128 *
// 10^(-0.0375), about 117.
int volume_step(int volume, bool up)
{
    // The logarithm of 0 is undefined, so silence is given a level low enough to round back to 0.
    double level = volume ? 20 * log10((double)volume / SDL_MIX_MAXVOLUME) : -1000.0;
    int next = (int)lrint(SDL_MIX_MAXVOLUME * pow(10.0, (level + (up ? 0.75 : -0.75)) / 20));
    // Near the bottom a step is smaller than one unit: from 1, a step up gives 1.09, which rounds
    // to 1 again. Moving by a whole unit keeps the key working there, and also leads from 0 up to
    // 1. The clamp below catches -1 and values above 128.
    if (next == volume)
        next = volume + (up ? 1 : -1);
    return next < 0 ? 0 : next > SDL_MIX_MAXVOLUME ? SDL_MIX_MAXVOLUME : next;
}

// The clamp moves the target but not the relative distance: from 5 s with a step of -10 s and a
// start of 0, target is 0 and relative stays -10000000. There is no upper limit here.
void relative_time_seek(double master, double pending_target, int64_t start_time, double incr, int64_t *target,
                        int64_t *relative)
{
    double pos = std::isnan(master) ? pending_target : master;
    pos += incr;
    if (start_time != NO_TIMESTAMP && pos < start_time / 1000000.0)
        pos = start_time / 1000000.0;
    *target = (int64_t)(pos * 1000000);
    *relative = (int64_t)(incr * 1000000);
}

int64_t relative_byte_increment(double incr, int64_t bit_rate)
{
    // The bit rate is in bits per second, hence the division by 8: 10 s at 8000000 bit/s is
    // 10000000 bytes. With an unknown rate, 180000 bytes stand for a second, so 10 s gives
    // 1800000.
    return (int64_t)(bit_rate ? incr * bit_rate / 8.0 : incr * 180000.0);
}

void seek_by_increment(VideoState *is, double incr)
{
    TQFormatContext *ic = is->format_context;
    if (!ic)
        return;
    // Just a positive setting selects byte seeking; zero and negative values seek by time.
    if (setting_load(player_settings.seek_by_bytes_mode) > 0) {
        // -1 means no position yet. The last shown picture is asked first, then the last played
        // audio, then the reader, which can be ahead of what is being shown.
        int64_t pos = -1;
        if (is->video_stream_index >= 0)
            pos = last_shown_position(&is->picture_queue);
        if (pos < 0 && is->audio_stream_index >= 0)
            pos = last_shown_position(&is->sample_queue);
        if (pos < 0) {
            // Some inputs have no byte reader to ask.
            if (!ic->pb)
                return;
            pos = tqio_tell(ic->pb);
        }
        int64_t increment = relative_byte_increment(incr, ic->bit_rate);
        request_player_seek(is, pos + increment, increment, true);
        return;
    }
    int64_t target, relative;
    // A clock that has no time yet reads NaN; the last requested target then serves as the base,
    // converted from microseconds to seconds.
    relative_time_seek(get_master_time(is), is->seek_target / 1000000.0, ic->start_time, incr, &target, &relative);
    request_player_seek(is, target, relative, false);
}

void seek_to_fraction(VideoState *is, double x)
{
    TQFormatContext *ic = is->format_context;
    // Until the window is open there is no width to take a fraction of.
    if (!ic || is->width <= 0)
        return;
    double frac = x / is->width;
    // An input without a known duration has no time scale to take a fraction of, so the fraction
    // is applied to its size in bytes. If the size is unknown as well, the click does nothing.
    if (setting_load(player_settings.seek_by_bytes_mode) > 0 || ic->duration <= 0) {
        int64_t size = ic->pb ? tqio_size(ic->pb) : -1;
        if (size <= 0)
            return;
        request_player_seek(is, (int64_t)(size * frac), 0, true);
        return;
    }
    // Whole seconds, used for the log text alone. The logged position counts from the beginning of
    // the input and leaves out start_time.
    int64_t ts = ic->duration / 1000000;
    int64_t t = (int64_t)(frac * ts);
    tq_log(nullptr, LOG_LEVEL_INFO,
           "Seek to %2.0f%% (%2d:%02d:%02d) of total duration (%2d:%02d:%02d)       \n", frac * 100,
           (int)(t / 3600), (int)((t % 3600) / 60), (int)(t % 60), (int)(ts / 3600), (int)((ts % 3600) / 60),
           (int)(ts % 60));
    // Timestamps need not begin at 0, so the start is added. A click at x = 200 in a window 800
    // wide, with a duration of 120 s and a start of 5 s, gives 30000000 + 5000000 microseconds.
    int64_t target = (int64_t)(frac * ic->duration);
    if (ic->start_time != NO_TIMESTAMP)
        target += ic->start_time;
    request_player_seek(is, target, 0, false);
}

int handle_player_event(VideoState *is, const SDL_Event *event)
{
    switch (event->type) {
    case SDL_KEYDOWN: {
        SDL_Keycode key = event->key.keysym.sym;
        // Tested before the width check below, so the program can be ended from the keyboard even
        // before the window is open.
        if (player_settings.exit_on_key_down || key == SDLK_ESCAPE || key == SDLK_q)
            return 0;
        // Keys act only once the window has been opened.
        if (!is->width)
            return PLAYER_EVENT_CONTINUE;
        handle_key(is, key);
        return PLAYER_EVENT_CONTINUE;
    }
    case SDL_MOUSEBUTTONDOWN:
        if (player_settings.exit_on_mouse_down)
            return 0;
        handle_mouse(is, event);
        return PLAYER_EVENT_CONTINUE;
    case SDL_MOUSEMOTION:
        handle_mouse(is, event);
        return PLAYER_EVENT_CONTINUE;
    case SDL_WINDOWEVENT:
        handle_window_event(is, event->window);
        return PLAYER_EVENT_CONTINUE;
    case SDL_QUIT:
        return 0;
    default:
        // The sender's code becomes the exit status. A code of -1 would equal
        // PLAYER_EVENT_CONTINUE and leave the loop running.
        if (event->type == PLAYER_QUIT_EVENT)
            return event->user.code;
        return PLAYER_EVENT_CONTINUE;
    }
}

int run_event_loop(VideoState *is)
{
    for (;;) {
        SDL_Event event;
        wait_for_event(is, &event);
        int status = handle_player_event(is, &event);
        if (status != PLAYER_EVENT_CONTINUE)
            return status;
    }
}

// A missing stream shows a queue size of 0. The difference is audio minus video when both exist,
// so a positive value means the audio is ahead; with one stream it is the master clock minus that
// stream's clock. The closing carriage return lets the next line overwrite this one.
void format_status_line(VideoState *is, char *buf, size_t size)
{
    bool audio = is->audio_stream.load() != nullptr, video = is->video_stream.load() != nullptr;
    int64_t aq = audio ? packet_queue_bytes(&is->audio_packets) : 0;
    int64_t vq = video ? packet_queue_bytes(&is->video_packets) : 0;
    int64_t sq = is->subtitle_stream.load() ? packet_queue_bytes(&is->subtitle_packets) : 0;
    double master = get_master_time(is);
    double diff = 0;
    const char *label = "   ";
    if (audio && video) {
        label = "A-V";
        diff = read_clock(&is->audio_clock) - read_clock(&is->video_clock);
    } else if (video) {
        label = "M-V";
        diff = master - read_clock(&is->video_clock);
    } else if (audio) {
        label = "M-A";
        diff = master - read_clock(&is->audio_clock);
    }
    snprintf(buf, size, "%7.2f %s:%7.3f fd=%4d aq=%5dKB vq=%5dKB sq=%5dB \r", master, label, diff,
             is->early_drops + is->late_drops, (int)(aq / 1024), (int)(vq / 1024), (int)sq);
}

void print_status_line(VideoState *is)
{
    if (!player_settings.status_line_mode)
        return;
    int64_t now = player_clock_us();
    // Zero means nothing has been printed yet, so the first line is not held back. The time is
    // stored after printing, so calls that return here do not extend the wait.
    if (player_window.status_last_time && now - player_window.status_last_time < STATUS_PERIOD_US)
        return;
    char line[256];
    format_status_line(is, line, sizeof(line));
    // Below the info level the log would swallow the line, so mode 1 writes it straight to stderr.
    // Other non-zero modes go through the log and stay silent at such levels.
    if (player_settings.status_line_mode == 1 && tq_log_get_level() < LOG_LEVEL_INFO)
        fprintf(stderr, "%s", line);
    else
        tq_log(nullptr, LOG_LEVEL_INFO, "%s", line);
    fflush(stderr);
    player_window.status_last_time = now;
}
