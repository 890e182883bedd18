// Process-wide objects of the player, its start-up steps and its shutdown.
#include "plovik/plovik_start.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_clock.h"
#include "plovik/plovik_gpu.h"
#include "plovik/plovik_options.h"
#include "plovik/plovik_queue.h"
#include "plovik/plovik_read.h"
#include "tqformat/tqformat.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/parseutils.h"
#include "tqutil/time.h"

// Holds the player's process-wide objects and carries it from settings to a running state and back
// to process exit. start_sdl initialises the SDL subsystems that the settings leave enabled and,
// unless display is off, fills player_window and renderer_formats. create_video_state builds one
// VideoState and starts its read thread as the last step, so the thread finds queues, condition
// and clocks ready. shutdown_player takes the state down first, then the graphics objects,
// settings and SDL, and does not return.
PlayerWindow player_window;
RendererFormats renderer_formats;
std::atomic<int64_t> audio_callback_started{0};

namespace {
int64_t monotonic_clock_us(void) { return tq_gettime_relative(); }
} // namespace
int64_t (*player_clock_us)(void) = monotonic_clock_us;

// Clamps first, then multiplies before dividing, so integer division loses only the final
// fraction: with SDL's maximum of 128, 50 gives 64 and 33 gives 4224 / 100 = 42.
int startup_volume(int v)
{
    if (v < 0)
        tq_log(nullptr, LOG_LEVEL_WARNING, "-volume=%d < 0, setting to 0\n", v);
    if (v > 100)
        tq_log(nullptr, LOG_LEVEL_WARNING, "-volume=%d > 100, setting to 100\n", v);
    v = v < 0 ? 0 : v > 100 ? 100 : v;
    return SDL_MIX_MAXVOLUME * v / 100;
}

int parse_video_background(const char *text, DisplayParams *dp)
{
    // Tiles are set up front, so a null text, "tiles" and a colour that fails to parse all leave
    // this kind; BACKGROUND_COLOR is set only after a successful parse.
    dp->background_kind = BACKGROUND_TILES;
    if (!text || !strcmp(text, "tiles"))
        return 0;
    if (!strcmp(text, "none")) {
        dp->background_kind = BACKGROUND_NONE;
        return 0;
    }
    int ret = tq_parse_color(dp->background_color, text, -1, nullptr);
    if (ret < 0)
        return ret;
    dp->background_kind = BACKGROUND_COLOR;
    return 0;
}

VideoState *create_video_state(const char *input_name, const TQInputFormat *forced_format)
{
    // Value initialisation gives every field its default, so a jump to fail at any step hands
    // close_player_state null pointers rather than garbage for what was not reached.
    VideoState *is = new (std::nothrow) VideoState{};
    if (!is)
        return nullptr;
    is->input_name = tq_strdup(input_name);
    is->forced_format = forced_format;
    if (!is->input_name)
        goto fail;
    // The frame queues receive only the addresses of the packet queues here, which is why they can
    // be set up before those queues are created below.
    if (init_frame_queue(&is->picture_queue, &is->video_packets, PICTURE_QUEUE_SIZE, 1) < 0 ||
        init_frame_queue(&is->subtitle_frame_queue, &is->subtitle_packets, SUBTITLE_QUEUE_SIZE, 0) < 0 ||
        init_frame_queue(&is->sample_queue, &is->audio_packets, SAMPLE_QUEUE_SIZE, 1) < 0)
        goto fail;
    if (create_packet_queue(&is->video_packets) < 0 || create_packet_queue(&is->audio_packets) < 0 ||
        create_packet_queue(&is->subtitle_packets) < 0)
        goto fail;
    if (!(is->continue_read = SDL_CreateCond())) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        goto fail;
    }
    // The video and audio clocks keep a pointer to their packet queue's serial inside this same
    // state, so the state must stay at one address. The external clock gets null and follows its
    // own serial.
    init_clock(&is->video_clock, &is->video_packets.serial);
    init_clock(&is->audio_clock, &is->audio_packets.serial);
    init_clock(&is->external_clock, nullptr);
    is->audio_pts_serial = -1;
    player_settings.initial_volume = startup_volume(player_settings.initial_volume);
    is->volume = player_settings.initial_volume;
    if (parse_video_background(player_settings.video_background_text, &is->display_params) < 0)
        goto fail;
    is->is_muted = 0;
    is->sync_mode = player_settings.sync_mode;
    // Nothing may be set up after this call without synchronisation, because the new thread can
    // use the state at once.
    is->read_thread_handle = SDL_CreateThread(read_thread, "read_thread", is);
    if (!is->read_thread_handle) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "SDL_CreateThread(): %s\n", SDL_GetError());
        goto fail;
    }
    return is;
fail:
    close_player_state(&is);
    return nullptr;
}

namespace {

int create_window_and_renderer(void)
{
    SDL_SetHint("SDL_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR", "0");
    Uint32 flags = SDL_WINDOW_HIDDEN;
    if (player_settings.always_on_top)
        flags |= SDL_WINDOW_ALWAYS_ON_TOP;
    flags |= player_settings.borderless ? SDL_WINDOW_BORDERLESS : SDL_WINDOW_RESIZABLE;
    // This runs before the availability check below, so a hardware decoder request turns the
    // Vulkan renderer on, yet it is turned off again when none can be obtained.
    if (player_settings.hardware_decoder_device && !player_settings.gpu_renderer_enabled) {
        tq_log(nullptr, LOG_LEVEL_INFO, "Enable vulkan renderer to support hwaccel %s\n",
               player_settings.hardware_decoder_device);
        player_settings.gpu_renderer_enabled = 1;
    }
    if (player_settings.gpu_renderer_enabled && !vulkan_renderer_get()) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Doesn't support vulkan renderer, fallback to SDL renderer\n");
        player_settings.gpu_renderer_enabled = 0;
    }
    player_window.window = SDL_CreateWindow(tool_program_name, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                            player_settings.default_window_width,
                                            player_settings.default_window_height, flags);
    // SDL reads this hint when a texture is created, so it has to be set before the first one.
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "linear");
    if (!player_window.window) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Failed to create window: %s", SDL_GetError());
        return 1;
    }
    player_window.renderer =
        SDL_CreateRenderer(player_window.window, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_PRESENTVSYNC);
    if (!player_window.renderer) {
        tq_log(nullptr, LOG_LEVEL_WARNING, "Failed to initialize a hardware accelerated renderer: %s\n",
               SDL_GetError());
        // With no flags SDL may pick any driver, including software, and vertical sync is no
        // longer requested.
        player_window.renderer = SDL_CreateRenderer(player_window.window, -1, 0);
    }
    if (player_window.renderer && !SDL_GetRendererInfo(player_window.renderer, &player_window.renderer_info))
        tq_log(nullptr, LOG_LEVEL_VERBOSE, "Initialized %s renderer.\n", player_window.renderer_info.name);
    // A failed info query leaves the format count at zero, so it ends here like a missing
    // renderer.
    if (!player_window.renderer || !player_window.renderer_info.num_texture_formats) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Failed to create window or renderer: %s", SDL_GetError());
        return 1;
    }
    renderer_formats.count = (int)player_window.renderer_info.num_texture_formats;
    // The limit matches the size of the formats array in RendererFormats.
    if (renderer_formats.count > 32)
        renderer_formats.count = 32;
    for (int i = 0; i < renderer_formats.count; i++)
        renderer_formats.formats[i] = player_window.renderer_info.texture_formats[i];
    return 0;
}

} // namespace

int start_sdl(void)
{
    Uint32 flags = SDL_INIT_TIMER | SDL_INIT_EVENTS;
    if (!player_settings.audio_disabled)
        flags |= SDL_INIT_AUDIO;
    if (!player_settings.no_display)
        flags |= SDL_INIT_VIDEO;
    // A value already in the user's environment wins; otherwise it is set before SDL_Init brings
    // up audio.
    if (!player_settings.audio_disabled && !SDL_getenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE"))
        SDL_setenv("SDL_AUDIO_ALSA_SET_BUFFER_SIZE", "1", 1);
    if (SDL_Init(flags)) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Could not initialize SDL - %s\n", SDL_GetError());
        tq_log(nullptr, LOG_LEVEL_FATAL, "(Did you set the DISPLAY variable?)\n");
        return 1;
    }
    SDL_EventState(SDL_SYSWMEVENT, SDL_IGNORE);
    // Only this exact event type is ignored. PLAYER_QUIT_EVENT is SDL_USEREVENT + 2 and still gets
    // through.
    SDL_EventState(SDL_USEREVENT, SDL_IGNORE);
    if (player_settings.no_display)
        return 0;
    return create_window_and_renderer();
}

void shutdown_player(VideoState *is, int exit_status)
{
    // Stops the threads before the window, settings and SDL they may use go away.
    close_player_state(&is);
    // The renderer draws into the window, so it is destroyed before it.
    if (player_window.renderer)
        SDL_DestroyRenderer(player_window.renderer);
    if (VulkanRenderer *renderer = vulkan_renderer_get())
        vulkan_renderer_destroy(renderer);
    if (player_window.window)
        SDL_DestroyWindow(player_window.window);
    player_window.renderer = nullptr;
    player_window.window = nullptr;
    free_option_dictionaries();
    // Saved before the reset, which would otherwise decide whether the newline is printed. Any
    // nonzero mode counts, including the default of -1.
    int status_line = player_settings.status_line_mode;
    reset_player_settings();
    tqformat_network_deinit();
    if (status_line)
        printf("\n");
    SDL_Quit();
    tq_log(nullptr, LOG_LEVEL_QUIET, "%s", "");
    exit(exit_status);
}
