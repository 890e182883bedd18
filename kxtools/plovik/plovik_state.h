// The player's shared records: the one VideoState per played input, its queues, clocks
// and decoders, and the process-wide settings the option table writes.
//
// Threads: main (window, events, refresh), read thread, one decoder thread per stream
// kind, and SDL's audio thread. Rules kept by every unit:
// - queue counters change only under the queue's own mutex; the serial a clock follows
//   and the counts read without the lock are atomics;
// - every single-word request or state field that crosses threads is an atomic;
// - a clock is read and written whole under its own small mutex;
// - the sample ring of the visualisation is copied under ring_lock, held only for a copy.
#pragma once

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/channel_layout.h"
#include "tqutil/common.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/rational.h"
#include "tqutil/tx.h"

struct TQFilterContext;
struct TQFilterGraph;
struct TQRContext;
struct TQSContext;

// Runtime access to a plain int setting that other threads rewrite (the option table
// needs plain variables as targets).
inline int setting_load(int &v) { return std::atomic_ref<int>(v).load(std::memory_order_relaxed); }
inline void setting_store(int &v, int value) { std::atomic_ref<int>(v).store(value, std::memory_order_relaxed); }

enum ShowMode { SHOW_MODE_NONE = -1, SHOW_MODE_VIDEO = 0, SHOW_MODE_WAVES = 1, SHOW_MODE_RDFT = 2, SHOW_MODE_NB = 3 };

enum SyncSource { SYNC_SOURCE_AUDIO = 0, SYNC_SOURCE_VIDEO = 1, SYNC_SOURCE_EXTERNAL = 2 };

enum BackgroundKind { BACKGROUND_TILES = 0, BACKGROUND_COLOR = 1, BACKGROUND_NONE = 2 };

// The player's own quit event: pushed by the read and decoder threads; user.code holds
// the exit status the process ends with (0 at a normal end, 1 after a failure).
inline constexpr Uint32 PLAYER_QUIT_EVENT = SDL_USEREVENT + 2;

// Synchronisation constants (seconds unless stated).
inline constexpr double REFRESH_PERIOD = 0.01;
inline constexpr double SYNC_THRESHOLD_MIN = 0.04;
inline constexpr double SYNC_THRESHOLD_MAX = 0.1;
inline constexpr double FRAME_DUPLICATION_THRESHOLD = 0.1;
inline constexpr double NO_SYNC_THRESHOLD = 10.0;
inline constexpr double EXTERNAL_SPEED_MIN = 0.900;
inline constexpr double EXTERNAL_SPEED_MAX = 1.010;
inline constexpr double EXTERNAL_SPEED_STEP = 0.001;
inline constexpr int EXTERNAL_LOW_PACKETS = 2;
inline constexpr int EXTERNAL_HIGH_PACKETS = 10;
inline constexpr int AUDIO_DIFF_MEASUREMENTS = 20;
inline constexpr int SAMPLE_CORRECTION_PERCENT = 10;

inline constexpr int SAMPLE_RING_SIZE = 8 * 65536;
inline constexpr int MAX_QUEUE_BYTES = 15 * 1024 * 1024;
inline constexpr int MIN_QUEUED_PACKETS = 25;
inline constexpr int FRAME_QUEUE_MAX = 16;
inline constexpr int PICTURE_QUEUE_SIZE = 3;
inline constexpr int SUBTITLE_QUEUE_SIZE = 16;
inline constexpr int SAMPLE_QUEUE_SIZE = 9;
// Accounting cost of one queued packet beside its payload (what the status line and the
// read-ahead limit count).
inline constexpr int QUEUED_PACKET_OVERHEAD = 16;

// ---- process-wide settings (written by option parsing before any thread starts) ----
struct PlayerSettings {
    int forced_window_width = 0, forced_window_height = 0; // rewritten on resize
    int default_window_width = 640, default_window_height = 480; // rewritten by threads
    int full_screen = 0;
    int audio_disabled = 0, video_disabled = 0, subtitle_disabled = 0;
    int no_display = 0;
    char *stream_spec_by_type[TQMEDIA_TYPE_NB] = {};
    int64_t start_position = NO_TIMESTAMP;
    int64_t play_duration = NO_TIMESTAMP;
    int seek_by_bytes_mode = -1; // resolved by the read thread
    float seek_step_seconds = 10.0f;
    int borderless = 0, always_on_top = 0;
    int initial_volume = 100;
    const TQInputFormat *forced_input_format = nullptr;
    int status_line_mode = -1;
    int fast_decoding = 0;
    int generate_pts = 0;
    int pts_reorder_mode = -1;
    int lowres_level = 0;
    int sync_mode = SYNC_SOURCE_AUDIO;
    int exit_at_end = 0;
    int exit_on_key_down = 0, exit_on_mouse_down = 0;
    int loop_count = 1; // decremented by the read thread
    int frame_drop_mode = -1;
    int unlimited_buffering = -1; // resolved by the read thread
    char *window_title = nullptr; // set by the read thread before the first drawing, or by -window_title
    int window_left = SDL_WINDOWPOS_CENTERED, window_top = SDL_WINDOWPOS_CENTERED;
    char **video_filter_chains = nullptr;
    int video_filter_chain_count = 0;
    char *audio_filter_chain = nullptr;
    double visualisation_period = 0.02;
    int initial_show_mode = SHOW_MODE_NONE;
    char *input_name = nullptr;
    char *forced_audio_decoder = nullptr, *forced_subtitle_decoder = nullptr, *forced_video_decoder = nullptr;
    int auto_rotate = 1;
    int probe_stream_info = 1;
    int filter_threads = 0;
    int gpu_renderer_enabled = 0;
    char *gpu_renderer_params = nullptr;
    char *video_background_text = nullptr;
    char *hardware_decoder_device = nullptr;
    int dummy_input_flag = 0; // target of -i, read by nothing
};
extern PlayerSettings player_settings;

// Main-thread globals.
struct PlayerWindow {
    SDL_Window *window = nullptr;
    SDL_Renderer *renderer = nullptr;
    SDL_RendererInfo renderer_info{};
    SDL_AudioDeviceID audio_device_id = 0;
    bool cursor_is_hidden = false;
    int64_t cursor_last_shown_time = 0;
    int64_t last_left_click_time = 0;
    int64_t status_last_time = 0;
};
extern PlayerWindow player_window;

// The texture formats the renderer lists, read once at start-up (tests set it by hand).
struct RendererFormats {
    Uint32 formats[32];
    int count;
};
extern RendererFormats renderer_formats;

// Microsecond clock of the whole player; tests replace it to make time deterministic.
extern int64_t (*player_clock_us)(void);
inline double player_now(void) { return player_clock_us() / 1000000.0; }
// The time at which the current audio callback began (0 before the first one).
extern std::atomic<int64_t> audio_callback_started;

// ---- queues ----
struct QueuedPacket {
    TQPacket *pkt;
    int serial;
};

struct StreamPacketQueue {
    TQFifo *entries = nullptr;
    int packet_count = 0;
    int64_t byte_size = 0; // 64-bit so that unbounded reading cannot wrap it
    int64_t duration = 0;
    std::atomic<int> aborted{1};
    std::atomic<int> serial{0};
    std::atomic<int> packet_count_seen{0}; // packet_count for readers without the lock
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
};

struct QueuedFrame {
    TQFrame *frame = nullptr;
    TQSubtitle sub{};
    int serial = 0;
    double pts = NAN;
    double duration = 0;
    int64_t byte_position = -1;
    int width = 0, height = 0;
    int format = 0;
    TQRational sample_aspect_ratio{0, 1};
    int in_texture = 0;
    int flip_vertical = 0;
};

struct DecodedFrameQueue {
    QueuedFrame slots[FRAME_QUEUE_MAX];
    int read_index = 0;
    int write_index = 0;
    std::atomic<int> count{0};
    int capacity = 0;
    int keeps_last = 0;
    std::atomic<int> last_shown{0};
    SDL_mutex *mutex = nullptr;
    SDL_cond *cond = nullptr;
    StreamPacketQueue *packets = nullptr;
};

// ---- clocks ----
struct PlaybackClock {
    struct Snapshot {
        double clock_time, clock_drift, updated_at, rate;
        int serial, frozen;
    };
    double clock_time = NAN;
    double clock_drift = 0;
    double updated_at = 0;
    double rate = 1.0;
    int serial = -1;
    int frozen = 0;
    const std::atomic<int> *followed_serial = nullptr; // null: the clock's own serial
    std::mutex lock;
};

// ---- decoders ----
struct StreamDecoder {
    TQPacket *pkt = nullptr;
    StreamPacketQueue *queue = nullptr;
    TQCodecContext *codec = nullptr;
    int packet_serial = -1;
    std::atomic<int> finished_serial{0};
    int resend_packet = 0;
    SDL_cond *queue_empty_signal = nullptr;
    int64_t initial_pts = NO_TIMESTAMP;
    TQRational initial_pts_time_base{0, 1};
    int64_t expected_pts = NO_TIMESTAMP;
    TQRational expected_pts_time_base{0, 1};
    SDL_Thread *thread = nullptr;
};

// The byte position of a packet, carried to its frame as the opaque reference.
struct PacketPosition {
    int64_t position;
};

// ---- audio ----
struct AudioFormatParams {
    int sample_rate = 0;
    TQChannelLayout ch_layout{};
    int sample_format = -1;
    int frame_bytes = 0;
    int bytes_per_second = 0;
};

// ---- display ----
struct DisplayParams {
    int x = 0, y = 0, w = 0, h = 0;
    uint8_t background_color[4] = {0, 0, 0, 0};
    int background_kind = BACKGROUND_TILES;
};

struct VideoState {
    SDL_Thread *read_thread_handle = nullptr;
    const TQInputFormat *forced_format = nullptr;
    std::atomic<int> quit_requested{0};
    std::atomic<int> redraw_pending{0};
    std::atomic<int> is_paused{0};
    int demuxer_paused = 0;
    std::atomic<int> attachments_request{0};
    std::atomic<int> seek_request{0};
    std::atomic<int> seek_mode_flags{0};
    std::atomic<int64_t> seek_target{0};
    std::atomic<int64_t> seek_relative{0};
    std::atomic<int> read_pause_result{0};
    std::atomic<TQFormatContext *> format_context{nullptr};
    int is_realtime = 0;

    PlaybackClock audio_clock, video_clock, external_clock;
    DecodedFrameQueue picture_queue, subtitle_frame_queue, sample_queue;
    StreamDecoder audio_decoder, video_decoder, subtitle_decoder;

    std::atomic<int> audio_stream_index{-1};
    int sync_mode = SYNC_SOURCE_AUDIO;
    double audio_pts = NAN;
    int audio_pts_serial = -1;
    double audio_diff_sum = 0, audio_diff_coef = 0, audio_diff_limit = 0;
    int audio_diff_count = 0;
    std::atomic<TQStream *> audio_stream{nullptr};
    StreamPacketQueue audio_packets;
    int audio_device_buffer_size = 0;
    uint8_t *audio_out_data = nullptr;
    uint8_t *audio_resample_buffer = nullptr;
    unsigned audio_out_size = 0;
    unsigned audio_resample_buffer_size = 0;
    int audio_out_index = 0;
    std::atomic<int> audio_out_remaining{0};
    std::atomic<int> volume{0};
    std::atomic<int> is_muted{0};
    AudioFormatParams audio_source_params, audio_filter_params, audio_target_params;
    TQRContext *resampler = nullptr;
    std::atomic<int> early_drops{0};
    int late_drops = 0;
    std::atomic<int> display_mode{SHOW_MODE_NONE};

    int16_t sample_ring[SAMPLE_RING_SIZE] = {};
    int sample_ring_index = 0;
    std::mutex ring_lock; // guards sample_ring and sample_ring_index
    int last_wave_start = 0;
    TQTXContext *spectrum_transform = nullptr;
    tq_tx_fn spectrum_function = nullptr;
    int spectrum_bits = 0;
    float *spectrum_input = nullptr;
    TQComplexFloat *spectrum_output = nullptr;
    int spectrum_column = 0;
    double last_visualisation_time = 0;

    DisplayParams display_params;
    SDL_Texture *visualisation_texture = nullptr, *subtitle_texture = nullptr, *video_texture = nullptr;

    std::atomic<int> subtitle_stream_index{-1};
    std::atomic<TQStream *> subtitle_stream{nullptr};
    StreamPacketQueue subtitle_packets;

    std::atomic<double> picture_due_time{0}; // also moved by a pause toggle on the read thread
    double filter_return_time = 0;
    double filter_delay = 0;

    std::atomic<int> video_stream_index{-1};
    std::atomic<TQStream *> video_stream{nullptr};
    StreamPacketQueue video_packets;

    double frame_duration_limit = 3600.0;
    TQSContext *subtitle_scaler = nullptr;
    std::atomic<int> end_of_file{0};
    char *input_name = nullptr;
    int width = 0, height = 0, x_left = 0, y_top = 0; // main thread only
    std::atomic<int> frame_step{0};
    std::atomic<int> video_filter_index{0};
    TQFilterContext *video_filter_source = nullptr, *video_filter_sink = nullptr;
    TQFilterContext *audio_filter_source = nullptr, *audio_filter_sink = nullptr;
    TQFilterGraph *audio_graph = nullptr;
    int last_video_stream_index = -1, last_audio_stream_index = -1, last_subtitle_stream_index = -1;
    SDL_cond *continue_read = nullptr;

    // The discard level wanted per stream. Stream switching on the main thread writes it;
    // only the read thread hands it to the demuxer, which reads the streams' own field.
    std::unique_ptr<std::atomic<int>[]> wanted_discard;
    unsigned wanted_discard_count = 0;

    // The status the process ends with when this state's quit event arrives.
    std::atomic<int> exit_status{0};
};
