// The transcoder's command line: its option table, the process-wide settings the global
// options fill, the per-file option record one input, output or decoder group fills, the
// readers of per-stream values, the driver that opens every file, and the option handlers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex_sched.h"

struct HwDeviceEntry;
struct TQCodec;
struct TQIOContext;
struct TQFormatContext;
struct TQStream;
struct TQStreamGroup;

#define ABORT_ON_EMPTY_OUTPUT        1
#define ABORT_ON_EMPTY_OUTPUT_STREAM 2

// Values of the global options; read by every unit of the transcoder.
struct TranscodeSettings {
    float dts_delta_threshold = 10.0f;
    float dts_error_threshold = 3600 * 30;
    int copytb = -1;
    int stats = -1; // -1: not given
    int interactive_stdin = 1;
    float max_error_rate = 2.0f / 3;
    int vstats_version = 2;
    int auto_conversion_filters = 1;
    int64_t stats_period = 500000; // microseconds
    float frame_drop_threshold = 0;
    int benchmark = 0;
    int benchmark_all = 0;
    int hex = 0;
    int dump = 0;
    int debug_ts = 0;
    int xerror = 0;
    int abort_on = 0; // ABORT_ON_* bits
    int filter_complex_threads = 0;
    int filter_buffered_frames = 0;
    int print_graphs = 0;
    char *print_graphs_file = nullptr;   // owned
    char *print_graphs_format = nullptr; // owned
    int ignore_unknown = 0;
    int copy_unknown = 0;
    int recast_media = 0;
    HwDeviceEntry *filter_hw_device = nullptr; // borrowed from the device registry
    char *vstats_path = nullptr;    // owned
    char *filter_threads = nullptr; // owned
    int copyts = 0;
    int start_at_zero = 0;
    int overwrite_yes = 0;
    int overwrite_no = 0;
    TQIOContext *progress_output = nullptr; // owned
};
extern TranscodeSettings transcode_settings;

// The context of the global group.
struct GlobalOptions {
    Scheduler *scheduler;
    char **filtergraph_descriptions; // owned texts, in command-line order
    int nb_filtergraph_descriptions;
};

enum ViewSelectKind {
    VIEW_SELECT_NONE = 0,
    VIEW_SELECT_INDEX = 1,
    VIEW_SELECT_ID = 2,
    VIEW_SELECT_POSITION = 3,
    VIEW_SELECT_ALL = 4,
};

struct ViewSelector {
    int32_t kind;  // ViewSelectKind
    int32_t value; // positions: 1 left, 2 right
};

enum FrameRateMode {
    FRAME_RATE_MODE_AUTO = -1,
    FRAME_RATE_MODE_PASSTHROUGH = 0,
    FRAME_RATE_MODE_CFR = 1,
    FRAME_RATE_MODE_VFR = 2,
    // Chosen by the output set-up only: constant rate without duplicating the first frames.
    FRAME_RATE_MODE_VSCFR = 3,
};

// One -map entry.
struct StreamMap {
    int32_t disabled;
    int32_t file_index;
    int32_t stream_index;
    int32_t group_index; // -1 none
    char *linklabel;     // owned: a filter graph output label, or null
    ViewSelector view;
};

// The options of one file group. Rows with OPT_FLAG_AT_OFFSET write into it by offset, so
// it stays a plain standard-layout record.
struct FileOptions {
    ParsedOptionGroup *group;

    int64_t start_time;
    int64_t start_time_from_end;
    int seek_timestamp;
    char *format_name;

    SpecifiedOptionList codec;
    SpecifiedOptionList channel_layout;
    SpecifiedOptionList channels;
    SpecifiedOptionList sample_rate;
    SpecifiedOptionList frame_rate;
    SpecifiedOptionList fpsmax;
    SpecifiedOptionList frame_size;
    SpecifiedOptionList pix_fmt;

    // input
    int64_t itsoffset;
    int stream_loop;
    int native_rate;
    float readrate;
    float readrate_catchup;
    double readrate_initial_burst;
    int accurate_seek;
    int thread_queue_size;
    int isync;
    int find_stream_info;
    SpecifiedOptionList itsscale;
    SpecifiedOptionList dump_attachment;
    SpecifiedOptionList hwaccel;
    SpecifiedOptionList hwaccel_device;
    SpecifiedOptionList hwaccel_output_format;
    SpecifiedOptionList autorotate;
    SpecifiedOptionList apply_cropping;

    // output
    StreamMap *stream_maps;
    int nb_stream_maps;
    char **attachments;
    int nb_attachments;
    int map_chapters;
    int64_t duration;
    int64_t stop_time;
    int64_t size_limit;
    float muxpreload;
    float muxdelay;
    float shortest_buf_duration;
    int shortest;
    int bitexact;
    int video_disabled;
    int audio_disabled;
    int subtitle_disabled;
    int data_disabled;
    TQDictionary *streamid;

    SpecifiedOptionList metadata;
    SpecifiedOptionList frames;
    SpecifiedOptionList bsf;
    SpecifiedOptionList tag;
    SpecifiedOptionList sample_fmt;
    SpecifiedOptionList qscale;
    SpecifiedOptionList force_key_frames;
    SpecifiedOptionList fps_mode;
    SpecifiedOptionList force_fps;
    SpecifiedOptionList aspect;
    SpecifiedOptionList display_rotation;
    SpecifiedOptionList display_hflip;
    SpecifiedOptionList display_vflip;
    SpecifiedOptionList mastering_display;
    SpecifiedOptionList content_light;
    SpecifiedOptionList rc_override;
    SpecifiedOptionList intra_matrix;
    SpecifiedOptionList inter_matrix;
    SpecifiedOptionList chroma_intra_matrix;
    SpecifiedOptionList map_metadata;
    SpecifiedOptionList preset;
    SpecifiedOptionList copyinkf;
    SpecifiedOptionList copypriorss;
    SpecifiedOptionList filter;
    SpecifiedOptionList reinit_filter;
    SpecifiedOptionList drop_changed;
    SpecifiedOptionList fix_sub_duration;
    SpecifiedOptionList fix_sub_duration_heartbeat;
    SpecifiedOptionList canvas_size;
    SpecifiedOptionList pass;
    SpecifiedOptionList passlogfile;
    SpecifiedOptionList max_muxing_queue_size;
    SpecifiedOptionList muxing_queue_data_threshold;
    SpecifiedOptionList guess_layout_max;
    SpecifiedOptionList apad;
    SpecifiedOptionList discard;
    SpecifiedOptionList disposition;
    SpecifiedOptionList program;
    SpecifiedOptionList stream_group;
    SpecifiedOptionList time_base;
    SpecifiedOptionList enc_time_base;
    SpecifiedOptionList autoscale;
    SpecifiedOptionList bits_per_raw_sample;
    SpecifiedOptionList stats_enc_pre;
    SpecifiedOptionList stats_enc_post;
    SpecifiedOptionList stats_mux_pre;
    SpecifiedOptionList stats_enc_pre_fmt;
    SpecifiedOptionList stats_enc_post_fmt;
    SpecifiedOptionList stats_mux_pre_fmt;

    int preset_depth;
};
static_assert(std::is_standard_layout_v<FileOptions>);

// ---- the option table ----
#define KORVEX_OPTION_ROW_COUNT 193
// The whole table: the common rows, the transcoder's rows and the closing zero row.
const OptionDefinition *korvex_option_table(void);
// The three command-line group kinds: output (closed by a bare word), input ("-i"),
// loopback decoder ("-dec"), in that order.
extern const OptionGroupKind file_group_kinds[3];
// The run-time check of the table rules (the same rules are static_asserted): 0 or
// ERRTAG_BUG after a panic message naming the first broken row.
int korvex_option_table_check(void);

// ---- per-file options ----
// Zeroes *o and sets the defaults; o->group becomes group.
void file_options_reset(FileOptions *o, ParsedOptionGroup *group);
// Frees everything *o owns; the record can then be reset again.
void options_free(FileOptions *o);

// ---- readers of per-stream and per-group values ----
// Index + 1 of the value of list that applies to stream st of s (the last one that
// matches; a warning on logctx when several do), or 0. type is the storage type the
// caller expects (OPT_TYPE_STRING, _INT, _INT64 or _DOUBLE); asking a non-empty list of
// another type is a defect of the caller and aborts.
int stream_option_match(void *logctx, int type, const SpecifiedOptionList *list, const TQFormatContext *s,
                        const TQStream *st);
int group_option_match(void *logctx, int type, const SpecifiedOptionList *list, const TQFormatContext *s,
                       const TQStreamGroup *stg);
// The readers write *out only when a value matched, so callers preset their defaults.
int stream_option_get_string(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                             const TQStream *st, const char **out);
int stream_option_get_int(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                          const TQStream *st, int *out);
int stream_option_get_int64(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                            const TQStream *st, int64_t *out);
int stream_option_get_double(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                             const TQStream *st, double *out);
int group_option_get_string(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                            const TQStreamGroup *stg, const char **out);
int group_option_get_int(void *logctx, const SpecifiedOptionList *list, const TQFormatContext *s,
                         const TQStreamGroup *stg, int *out);
// The value of the first element whose specifier is exactly letter ("v", "a", ...), or null.
const char *per_type_option_string(const SpecifiedOptionList *list, const char *letter);

// ---- parsers shared by several units ----
// Reads an optional view selector at *cursor ("view:N", "view:all", "vidx:N",
// "vpos:left|right"); *cursor moves past it. 0 (kind 0 and *cursor unchanged when there
// is none) or EINVAL.
int parse_view_selector(const char **cursor, ViewSelector *vs);
int fps_mode_parse(const char *text, int *mode, int file_index, int stream_index);
// Finds the encoder (encoder != 0) or decoder called name, or the default one of the codec
// called name; its media type must be type unless -recast_media is set.
int codec_find_by_name(void *logctx, const char *name, int type, int encoder, const TQCodec **codec);

// ---- the driver ----
int parse_command_line(int argc, char **argv, Scheduler *sch);
// What the overwrite check returns when an existing output must not be replaced (-n,
// -stdin 0 or a declined prompt): the output is not written, so the run fails.
#define OVERWRITE_REFUSED TQERROR(EEXIST)
// 0 when path may be written, OVERWRITE_REFUSED (after its message) or EINVAL (both -y
// and -n, or the output is one of the inputs).
int output_file_check_overwrite(const char *path);
void print_usage(void);
// The transcoder's help for -h: basic (no or empty topic), "long", or "full" (with the
// libraries' options); any other topic is reported and gets the basic help. The
// program's tool_print_help hook calls it.
void korvex_print_help(const char *topic, const char *param);
// The input-file start-time correction and the -isync adjustment, run after every file
// is open. 0 or EINVAL.
int inputs_correct_start_times(void);
int inputs_apply_sync_refs(void);

// ---- handlers of the FUNC rows ----
int handle_option_timelimit(void *optctx, const char *opt, const char *arg);
int handle_option_map(void *optctx, const char *opt, const char *arg);
int handle_option_timestamp(void *optctx, const char *opt, const char *arg);
int handle_option_dframes(void *optctx, const char *opt, const char *arg);
int handle_option_progress(void *optctx, const char *opt, const char *arg);
int handle_option_target(void *optctx, const char *opt, const char *arg);
int handle_option_abort_on(void *optctx, const char *opt, const char *arg);
int handle_option_qscale(void *optctx, const char *opt, const char *arg);
int handle_option_profile(void *optctx, const char *opt, const char *arg);
int handle_option_filter_threads(void *optctx, const char *opt, const char *arg);
int handle_option_filter_complex(void *optctx, const char *opt, const char *arg);
int handle_option_stats_period(void *optctx, const char *opt, const char *arg);
int handle_option_attach(void *optctx, const char *opt, const char *arg);
int handle_option_vframes(void *optctx, const char *opt, const char *arg);
int handle_option_vcodec(void *optctx, const char *opt, const char *arg);
int handle_option_timecode(void *optctx, const char *opt, const char *arg);
int handle_option_vstats(void *optctx, const char *opt, const char *arg);
int handle_option_vstats_file(void *optctx, const char *opt, const char *arg);
int handle_option_vf(void *optctx, const char *opt, const char *arg);
int handle_option_tag_alias(void *optctx, const char *opt, const char *arg);
int handle_option_streamid(void *optctx, const char *opt, const char *arg);
int handle_option_bitrate(void *optctx, const char *opt, const char *arg);
int handle_option_hwaccels(void *optctx, const char *opt, const char *arg);
int handle_option_aframes(void *optctx, const char *opt, const char *arg);
int handle_option_aq(void *optctx, const char *opt, const char *arg);
int handle_option_acodec(void *optctx, const char *opt, const char *arg);
int handle_option_af(void *optctx, const char *opt, const char *arg);
int handle_option_scodec(void *optctx, const char *opt, const char *arg);
int handle_option_sdp_file(void *optctx, const char *opt, const char *arg);
int handle_option_preset(void *optctx, const char *opt, const char *arg);
int handle_option_dcodec(void *optctx, const char *opt, const char *arg);
int handle_option_qsv_device(void *optctx, const char *opt, const char *arg);
int handle_option_init_hw_device(void *optctx, const char *opt, const char *arg);
int handle_option_filter_hw_device(void *optctx, const char *opt, const char *arg);
