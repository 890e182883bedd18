// "sdl2": a window showing the frames, fitted to the window with their aspect ratio kept,
// and the frames' audio played through the audio device, whose clock then paces the run.
//
// Threads: every video call (window, renderer, event pumping) happens on the consumer's
// frame thread under video_lock, so two windows never drive the video system at once. The
// events pumped here stay in the event queue: the transport loop takes them on the main
// thread without pumping. The video system, once started, stays up for the life of the
// process, so that a reader of the queue never meets it half torn down.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "qpf_internal.h"

namespace {

constexpr const char* log_name = "consumer sdl2";
constexpr int default_frequency = 48000;
constexpr int default_channels = 2;
// Audio queued ahead of the device, in video frames: enough to ride out a slow frame,
// little enough that sound and picture stay within a few frames of each other.
constexpr int audio_frames_ahead = 3;

std::mutex video_lock;

struct Window {
    SDL_Window* window = nullptr;
    SDL_Renderer* renderer = nullptr;
    SDL_Texture* texture = nullptr;
    int texture_w = 0, texture_h = 0;
    int drawn_w = 0, drawn_h = 0; // area of the last drawing, to redraw on a resize
    double aspect = 1;            // display aspect of the frames
    SDL_AudioDeviceID audio = 0;
    int audio_frequency = 0, audio_channels = 0;
    bool audio_failed = false;
};

Window* body_of(qpf_consumer_s* self)
{
    return static_cast<Window*>(self->body);
}

double display_aspect(qpf_consumer_s* self, int w, int h)
{
    const qpf_profile_s* p = self->profile;
    double sar = p && p->sample_aspect_num > 0 && p->sample_aspect_den > 0
                     ? double(p->sample_aspect_num) / p->sample_aspect_den
                     : 1.0;
    return h > 0 ? w * sar / h : 1.0;
}

// The drawing area: the size the transport loop (or a user) gave, else the window's own.
void area_size(qpf_consumer_s* self, Window* win, int& w, int& h)
{
    w = qpf_properties_get_int(self, "window_width");
    h = qpf_properties_get_int(self, "window_height");
    int out_w = 0, out_h = 0;
    SDL_GetRendererOutputSize(win->renderer, &out_w, &out_h);
    if (w > 0 && h > 0) {
        int win_w = 0, win_h = 0;
        SDL_GetWindowSize(win->window, &win_w, &win_h);
        // A size set from outside that the window does not have yet: the window follows.
        if (win_w != w || win_h != h)
            SDL_SetWindowSize(win->window, w, h);
        return;
    }
    w = out_w;
    h = out_h;
}

// The largest rectangle of the frames' aspect that fits the area, centred.
SDL_Rect fit_rect(int area_w, int area_h, double aspect)
{
    SDL_Rect r{0, 0, area_w, area_h};
    if (area_w <= 0 || area_h <= 0 || aspect <= 0)
        return r;
    if (area_w > area_h * aspect) {
        r.w = std::max(1, int(area_h * aspect + 0.5));
        r.x = (area_w - r.w) / 2;
    } else {
        r.h = std::max(1, int(area_w / aspect + 0.5));
        r.y = (area_h - r.h) / 2;
    }
    return r;
}

void draw(qpf_consumer_s* self, Window* win)
{
    int w = 0, h = 0;
    area_size(self, win, w, h);
    SDL_SetRenderDrawColor(win->renderer, 0, 0, 0, 255);
    SDL_RenderClear(win->renderer);
    if (win->texture) {
        SDL_Rect dst = fit_rect(w, h, win->aspect);
        SDL_RenderCopy(win->renderer, win->texture, nullptr, &dst);
    }
    SDL_RenderPresent(win->renderer);
    win->drawn_w = w;
    win->drawn_h = h;
}

int sdl2_open(qpf_consumer_s* self)
{
    if (!sdl2_video_available()) {
        qpf_log(log_name, QPF_LOG_ERROR, "cannot open a window: no display\n");
        return -ENODEV;
    }
    std::lock_guard<std::mutex> guard(video_lock);
    Window* win = body_of(self);
    int fw = self->profile->width, fh = self->profile->height;
    win->aspect = display_aspect(self, fw, fh);
    int w = qpf_properties_get_int(self, "window_width");
    int h = qpf_properties_get_int(self, "window_height");
    if (w <= 0 || h <= 0) {
        h = std::max(1, fh);
        w = std::max(1, int(h * win->aspect + 0.5));
    }
    const char* title = qpf_properties_get(self, "title");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    win->window = SDL_CreateWindow(title && *title ? title : "plyth", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                   w, h, SDL_WINDOW_RESIZABLE | SDL_WINDOW_SHOWN);
    if (win->window)
        win->renderer = SDL_CreateRenderer(win->window, -1, 0);
    if (win->window && !win->renderer)
        win->renderer = SDL_CreateRenderer(win->window, -1, SDL_RENDERER_SOFTWARE);
    if (!win->renderer) {
        qpf_log(log_name, QPF_LOG_ERROR, "cannot open a window: %s\n", SDL_GetError());
        if (win->window)
            SDL_DestroyWindow(win->window);
        win->window = nullptr;
        return -ENODEV;
    }
    draw(self, win);
    SDL_PumpEvents();
    return 0;
}

int upload(Window* win, const Frame& frame)
{
    if (!win->texture || win->texture_w != frame.width || win->texture_h != frame.height) {
        if (win->texture)
            SDL_DestroyTexture(win->texture);
        win->texture = SDL_CreateTexture(win->renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING,
                                         frame.width, frame.height);
        win->texture_w = frame.width;
        win->texture_h = frame.height;
        if (!win->texture) {
            qpf_log(log_name, QPF_LOG_ERROR, "cannot make a %dx%d picture: %s\n", frame.width, frame.height,
                    SDL_GetError());
            return -ENOMEM;
        }
    }
    SDL_UpdateTexture(win->texture, nullptr, frame.rgba.data(), frame.width * 4);
    return 0;
}

bool open_audio(qpf_consumer_s* self, Window* win, const Frame& frame)
{
    if (win->audio_failed)
        return false;
    if (win->audio && win->audio_frequency == frame.frequency && win->audio_channels == frame.channels)
        return true;
    if (win->audio)
        SDL_CloseAudioDevice(win->audio);
    win->audio = 0;
    if (!SDL_WasInit(SDL_INIT_AUDIO) && SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        qpf_log(log_name, QPF_LOG_WARNING, "no audio output (%s); playing without sound\n", SDL_GetError());
        win->audio_failed = true;
        return false;
    }
    SDL_AudioSpec want{};
    want.freq = frame.frequency;
    want.format = AUDIO_S16SYS;
    want.channels = Uint8(frame.channels);
    want.samples = 1024;
    // No callback: frames are queued, and SDL converts them when the device differs.
    win->audio = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
    if (!win->audio) {
        qpf_log(log_name, QPF_LOG_WARNING, "cannot open the audio device (%s); playing without sound\n",
                SDL_GetError());
        win->audio_failed = true;
        return false;
    }
    win->audio_frequency = frame.frequency;
    win->audio_channels = frame.channels;
    SDL_PauseAudioDevice(win->audio, 0);
    (void)self;
    return true;
}

// Queues the frame's sound; true when the audio clock paces this frame.
bool queue_audio(qpf_consumer_s* self, Window* win, const Frame& frame)
{
    if (frame.audio.empty() || frame.channels <= 0 || frame.frequency <= 0 || qpf_properties_get_int(self, "audio_off"))
        return false;
    if (!open_audio(self, win, frame))
        return false;
    return SDL_QueueAudio(win->audio, frame.audio.data(), Uint32(frame.audio.size() * sizeof(int16_t))) == 0;
}

// Waits until the device has played all but a few frames of what is queued: the sound
// card's clock, not the loop's timer, then decides when the next picture is due.
void wait_for_audio_clock(qpf_consumer_s* self, Window* win, const Frame& frame)
{
    Uint32 bytes_per_frame = Uint32(audio_samples_at(0, frame.frequency, frame.fps) * frame.channels * 2);
    Uint32 ahead = bytes_per_frame * audio_frames_ahead;
    while (!self->stop_requested && SDL_GetQueuedAudioSize(win->audio) > ahead)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

int sdl2_write(qpf_consumer_s* self, const Frame& frame)
{
    Window* win = body_of(self);
    bool audio_paced;
    {
        std::lock_guard<std::mutex> guard(video_lock);
        if (!win->renderer)
            return -EBADF;
        win->aspect = display_aspect(self, frame.width, frame.height);
        int ret = upload(win, frame);
        if (ret < 0)
            return ret;
        draw(self, win);
        SDL_PumpEvents();
        audio_paced = queue_audio(self, win, frame);
    }
    if (!audio_paced)
        return 0;
    wait_for_audio_clock(self, win, frame);
    return write_paced_by_sink;
}

void sdl2_poll(qpf_consumer_s* self)
{
    std::lock_guard<std::mutex> guard(video_lock);
    Window* win = body_of(self);
    if (!win->renderer)
        return;
    // After a seek or a change of speed the sound queued for the old place must not play.
    if (self->purge_requested.exchange(false) && win->audio)
        SDL_ClearQueuedAudio(win->audio);
    SDL_PumpEvents();
    int w = 0, h = 0;
    area_size(self, win, w, h);
    if (w != win->drawn_w || h != win->drawn_h)
        draw(self, win);
}

// Sound already queued plays to its end before the device closes, so nothing is cut off.
void drain_audio(qpf_consumer_s* self, Window* win)
{
    if (!win->audio)
        return;
    Uint32 bytes_per_second = Uint32(win->audio_frequency * win->audio_channels * 2);
    auto limit = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(1000 + 1000LL * SDL_GetQueuedAudioSize(win->audio) / bytes_per_second);
    while (!self->stop_requested && SDL_GetQueuedAudioSize(win->audio) > 0 &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    SDL_CloseAudioDevice(win->audio);
    win->audio = 0;
}

int sdl2_close(qpf_consumer_s* self)
{
    Window* win = body_of(self);
    drain_audio(self, win);
    std::lock_guard<std::mutex> guard(video_lock);
    if (win->texture)
        SDL_DestroyTexture(win->texture);
    if (win->renderer)
        SDL_DestroyRenderer(win->renderer);
    if (win->window)
        SDL_DestroyWindow(win->window);
    win->texture = nullptr;
    win->renderer = nullptr;
    win->window = nullptr;
    SDL_PumpEvents();
    return 0;
}

void sdl2_free(qpf_consumer_s* self)
{
    sdl2_close(self);
    delete body_of(self);
    self->body = nullptr;
}

const ConsumerClass sdl2_class = {nullptr, sdl2_open, sdl2_write, sdl2_close, sdl2_free, sdl2_poll, true};

bool set_in_environment(const char* name)
{
    const char* value = getenv(name);
    return value && *value;
}

// A display is there when the environment names one, or names the video driver to use (a
// console's, or a memory-only one for tests and automation). Probing without either would
// only find SDL's memory-only fallback, after the display libraries' complaints.
bool display_named()
{
    return set_in_environment("SDL_VIDEODRIVER") || set_in_environment("DISPLAY") ||
           set_in_environment("WAYLAND_DISPLAY");
}

// SDL falls back to drivers that draw into memory when the display cannot be opened; those
// count only when the user names them.
bool shows_on_a_display(const char* driver)
{
    if (set_in_environment("SDL_VIDEODRIVER"))
        return true;
    return driver && strcmp(driver, "offscreen") != 0 && strcmp(driver, "dummy") != 0;
}

} // namespace

bool sdl2_video_available()
{
    static std::once_flag once;
    static bool available = false;
    std::call_once(once, [] {
        std::lock_guard<std::mutex> guard(video_lock);
        SDL_SetMainReady();
        if (!display_named()) {
            SDL_SetError("no display");
            return;
        }
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            qpf_log(log_name, QPF_LOG_DEBUG, "no video: %s\n", SDL_GetError());
            return;
        }
        available = shows_on_a_display(SDL_GetCurrentVideoDriver());
        if (!available) {
            qpf_log(log_name, QPF_LOG_DEBUG, "no display (only the %s video driver)\n", SDL_GetCurrentVideoDriver());
            SDL_QuitSubSystem(SDL_INIT_VIDEO);
            SDL_SetError("no display");
        }
    });
    return available;
}

qpf_consumer_s* sdl2_consumer_new(qpf_profile profile, const char* arg)
{
    qpf_consumer_s* c = consumer_new(&sdl2_class, profile);
    if (!c)
        return nullptr;
    c->body = new (std::nothrow) Window();
    if (!c->body) {
        qpf_consumer_close(c);
        return nullptr;
    }
    qpf_properties_set(c, "qpf_service", "sdl2");
    qpf_properties_set_int(c, "real_time", 1);
    qpf_properties_set_int(c, "frequency", default_frequency);
    qpf_properties_set_int(c, "channels", default_channels);
    if (arg && *arg)
        qpf_properties_set(c, "title", arg);
    return c;
}
