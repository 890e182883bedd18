// The player's option table and handlers.
#include "plovik/plovik_options.h"

#include <cstdlib>
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"
#include "tqcodec/tqcodec.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// Turns command-line options into the fields of one global settings object. Most table rows carry
// the address of a field for the option parser to fill; the others name a handler that checks or
// converts the text first. Strings stored by the handlers are heap copies owned by the settings,
// and the reset function frees them before it restores the defaults. The help output is produced
// from the same table, so a new row shows up there as well.
PlayerSettings player_settings;

namespace {

// Destination for the -i row, which needs an address like any other variable row. The row is a
// plain flag without a value, and the file name itself is stored by take_input_file_argument.
int dummy_input_flag;

// clang-format off
constexpr int T = OPT_FLAG_TAKES_ARG, E = OPT_FLAG_EXPERT, A = OPT_FLAG_AUDIO, I = OPT_FLAG_INPUT;

// Builds a row that calls a handler. It fills the func_arg member of the row's union, so it must
// be paired with OPT_TYPE_FUNC, which is why the type is fixed here and not a parameter.
constexpr OptionDefinition func(const char *name, int flags, OptionHandler h, const char *help, const char *argname)
{
    return {name, OPT_TYPE_FUNC, flags, {.func_arg = h}, help, argname, {}};
}
// Builds a row that writes straight to a variable through dst_ptr. The type must match the object
// behind dst, because the void pointer hides any mismatch from the compiler: an OPT_TYPE_BOOL row,
// for instance, has to point at an int-sized flag such as dummy_input_flag.
constexpr OptionDefinition var(const char *name, int type, int flags, void *dst, const char *help, const char *argname)
{
    return {name, type, flags, {.dst_ptr = dst}, help, argname, {}};
}

// The destinations are members of a global object, so their addresses are constants and the table
// can be built at compile time. Handler rows state T themselves when they want a value; variable
// rows leave that to their type. E decides under which heading the help prints a row. Adding or
// removing a row also means changing the count in the assertion below the table.
constexpr OptionDefinition player_rows[] = {
    func("x", T, parse_width_option, "force displayed width", "width"),
    func("y", T, parse_height_option, "force displayed height", "height"),
    var("fs", OPT_TYPE_BOOL, 0, &player_settings.full_screen, "force full screen", nullptr),
    var("an", OPT_TYPE_BOOL, 0, &player_settings.audio_disabled, "disable audio", nullptr),
    var("vn", OPT_TYPE_BOOL, 0, &player_settings.video_disabled, "disable video", nullptr),
    var("sn", OPT_TYPE_BOOL, 0, &player_settings.subtitle_disabled, "disable subtitling", nullptr),
    var("ast", OPT_TYPE_STRING, E, &player_settings.stream_spec_by_type[TQMEDIA_TYPE_AUDIO], "select desired audio stream", "stream_specifier"),
    var("vst", OPT_TYPE_STRING, E, &player_settings.stream_spec_by_type[TQMEDIA_TYPE_VIDEO], "select desired video stream", "stream_specifier"),
    var("sst", OPT_TYPE_STRING, E, &player_settings.stream_spec_by_type[TQMEDIA_TYPE_SUBTITLE], "select desired subtitle stream", "stream_specifier"),
    var("ss", OPT_TYPE_DURATION, 0, &player_settings.start_position, "seek to a given position in seconds", "pos"),
    var("t", OPT_TYPE_DURATION, 0, &player_settings.play_duration, "play  \"duration\" seconds of audio/video", "duration"),
    var("bytes", OPT_TYPE_INT, 0, &player_settings.seek_by_bytes_mode, "seek by bytes 0=off 1=on -1=auto", "val"),
    var("seek_interval", OPT_TYPE_FLOAT, 0, &player_settings.seek_step_seconds, "set seek interval for left/right keys, in seconds", "seconds"),
    var("nodisp", OPT_TYPE_BOOL, 0, &player_settings.no_display, "disable graphical display", nullptr),
    var("noborder", OPT_TYPE_BOOL, 0, &player_settings.borderless, "borderless window", nullptr),
    var("alwaysontop", OPT_TYPE_BOOL, 0, &player_settings.always_on_top, "window always on top", nullptr),
    var("volume", OPT_TYPE_INT, 0, &player_settings.initial_volume, "set startup volume 0=min 100=max", "volume"),
    func("f", T, parse_format_option, "force format", "fmt"),
    var("stats", OPT_TYPE_BOOL, E, &player_settings.status_line_mode, "show status", ""),
    var("fast", OPT_TYPE_BOOL, E, &player_settings.fast_decoding, "non spec compliant optimizations", ""),
    var("genpts", OPT_TYPE_BOOL, E, &player_settings.generate_pts, "generate pts", ""),
    var("drp", OPT_TYPE_INT, E, &player_settings.pts_reorder_mode, "let decoder reorder pts 0=off 1=on -1=auto", ""),
    var("lowres", OPT_TYPE_INT, E, &player_settings.lowres_level, "", ""),
    func("sync", T | E, parse_sync_option, "set audio-video sync. type (type=audio/video/ext)", "type"),
    var("autoexit", OPT_TYPE_BOOL, E, &player_settings.exit_at_end, "exit at the end", ""),
    var("exitonkeydown", OPT_TYPE_BOOL, E, &player_settings.exit_on_key_down, "exit on key down", ""),
    var("exitonmousedown", OPT_TYPE_BOOL, E, &player_settings.exit_on_mouse_down, "exit on mouse down", ""),
    var("loop", OPT_TYPE_INT, E, &player_settings.loop_count, "set number of times the playback shall be looped", "loop count"),
    var("framedrop", OPT_TYPE_BOOL, E, &player_settings.frame_drop_mode, "drop frames when cpu is too slow", ""),
    var("infbuf", OPT_TYPE_BOOL, E, &player_settings.unlimited_buffering, "don't limit the input buffer size (useful with realtime streams)", ""),
    var("window_title", OPT_TYPE_STRING, 0, &player_settings.window_title, "set window title", "window title"),
    var("left", OPT_TYPE_INT, E, &player_settings.window_left, "set the x position for the left of the window", "x pos"),
    var("top", OPT_TYPE_INT, E, &player_settings.window_top, "set the y position for the top of the window", "y pos"),
    func("vf", T | E, add_video_filter_option, "set video filters", "filter_graph"),
    var("af", OPT_TYPE_STRING, 0, &player_settings.audio_filter_chain, "set audio filters", "filter_graph"),
    var("rdftspeed", OPT_TYPE_DOUBLE, A | E, &player_settings.visualisation_period, "rdft speed", nullptr),
    func("showmode", T, parse_show_mode_option, "select show mode (0 = video, 1 = waves, 2 = RDFT)", "mode"),
    var("i", OPT_TYPE_BOOL, 0, &dummy_input_flag, "read specified file", "input_file"),
    func("codec", T, parse_codec_option, "force decoder", "decoder_name"),
    var("acodec", OPT_TYPE_STRING, E, &player_settings.forced_audio_decoder, "force audio decoder", "decoder_name"),
    var("scodec", OPT_TYPE_STRING, E, &player_settings.forced_subtitle_decoder, "force subtitle decoder", "decoder_name"),
    var("vcodec", OPT_TYPE_STRING, E, &player_settings.forced_video_decoder, "force video decoder", "decoder_name"),
    var("autorotate", OPT_TYPE_BOOL, 0, &player_settings.auto_rotate, "automatically rotate video", ""),
    var("find_stream_info", OPT_TYPE_BOOL, E | I, &player_settings.probe_stream_info, "read and decode the streams to fill missing information with heuristics", nullptr),
    var("filter_threads", OPT_TYPE_INT, E, &player_settings.filter_threads, "number of filter threads per graph", nullptr),
    var("enable_vulkan", OPT_TYPE_BOOL, 0, &player_settings.gpu_renderer_enabled, "enable vulkan renderer", nullptr),
    var("vulkan_params", OPT_TYPE_STRING, E, &player_settings.gpu_renderer_params, "vulkan configuration using a list of key=value pairs separated by ':'", nullptr),
    var("video_bg", OPT_TYPE_STRING, E, &player_settings.video_background_text, "set video background for transparent videos", nullptr),
    var("hwaccel", OPT_TYPE_STRING, E, &player_settings.hardware_decoder_device, "use HW accelerated decoding", nullptr),
};
// clang-format on
static_assert(sizeof(player_rows) / sizeof(player_rows[0]) == 49);

// Joined at compile time, so no start-up code has to run before the table can be used, whatever
// the order in which other globals are initialised.
constexpr auto player_table = make_option_table(player_rows);
// A negative answer means that no row was found bad. A malformed row therefore stops the build
// instead of surfacing while a command line is parsed.
static_assert(option_table_first_bad_row(player_table.data()) < 0);

// Shared by the width and height handlers. The value is parsed into a double first and stored only
// on success, so a rejected argument leaves the earlier size in place.
int store_window_size(const char *opt, const char *arg, int *dst)
{
    double value;
    // The bounds 1 and INT32_MAX exclude zero and negative sizes and keep the later cast to int
    // within range.
    int ret = parse_number_checked(opt, arg, OPT_TYPE_INT64, 1, INT32_MAX, &value);
    if (ret < 0)
        return ret;
    setting_store(*dst, (int)value);
    return 0;
}

// Replaces an owned string with a copy of arg. This lets an option be given repeatedly, with the
// last value winning and no earlier copy leaked.
int replace_string(char **dst, const char *arg)
{
    // The copy is made before the old string is freed: if memory runs out, *dst still holds its
    // previous, valid value.
    char *copy = tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    tq_free(*dst);
    *dst = copy;
    return 0;
}

} // namespace

// Exposes the array as a bare pointer without a length, so code that walks the table has to stop
// at its end row.
const OptionDefinition *const player_option_table = player_table.data();

int parse_width_option(void *, const char *opt, const char *arg)
{
    return store_window_size(opt, arg, &player_settings.forced_window_width);
}

int parse_height_option(void *, const char *opt, const char *arg)
{
    return store_window_size(opt, arg, &player_settings.forced_window_height);
}

// Looks the name up among the known input formats. The result is stored before it is tested, so an
// unknown name also clears a format chosen by an earlier -f.
int parse_format_option(void *, const char *, const char *arg)
{
    player_settings.forced_input_format = tq_find_input_format(arg);
    if (!player_settings.forced_input_format) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "Unknown input format: %s\n", arg);
        return TQERROR(EINVAL);
    }
    return 0;
}

// Compares whole, case-sensitive words: "ext" is accepted, while "external" and "Audio" give -1.
// The caller relies on the sync constants being non-negative to tell them from that answer.
int sync_mode_from_text(const char *arg)
{
    if (!strcmp(arg, "audio"))
        return SYNC_SOURCE_AUDIO;
    if (!strcmp(arg, "video"))
        return SYNC_SOURCE_VIDEO;
    if (!strcmp(arg, "ext"))
        return SYNC_SOURCE_EXTERNAL;
    return -1;
}

// Unlike the other handlers, this one ends the process with status 1 on a bad value instead of
// returning an error to the parser.
int parse_sync_option(void *, const char *opt, const char *arg)
{
    int mode = sync_mode_from_text(arg);
    if (mode < 0) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown value for %s: %s\n", opt, arg);
        exit(1);
    }
    player_settings.sync_mode = mode;
    return 0;
}

// Appends one chain for each -vf on the command line, so two uses leave two chains in the order
// given. The settings own both the array and the strings in it.
int add_video_filter_option(void *, const char *, const char *arg)
{
    // The array is grown by one entry through the count's address. The store below uses count - 1
    // and so depends on this call having raised the count: with one chain present, the count
    // becomes 2 and the new text goes to index 1.
    int ret = grow_zeroed_array(&player_settings.video_filter_chains, sizeof(char *),
                                &player_settings.video_filter_chain_count,
                                player_settings.video_filter_chain_count + 1);
    if (ret < 0)
        return ret;
    char *copy = tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    player_settings.video_filter_chains[player_settings.video_filter_chain_count - 1] = copy;
    return 0;
}

// Accepts a name or a number. "rdft" matches index 2 and stores 2; "1" matches no name, is parsed
// as a number and stores 1.
int parse_show_mode_option(void *, const char *opt, const char *arg)
{
    // The position of each name is the mode value stored, so this order must agree with the show
    // mode constants.
    static const char *const names[] = {"video", "waves", "rdft"};
    for (int i = 0; i < 3; i++) {
        if (!strcmp(arg, names[i])) {
            player_settings.initial_show_mode = i;
            return 0;
        }
    }
    // Set before the number is parsed, so text that is neither a name nor a valid number leaves no
    // mode chosen rather than an earlier one.
    player_settings.initial_show_mode = SHOW_MODE_NONE;
    double value;
    int ret = parse_number_checked(opt, arg, OPT_TYPE_INT, 0, SHOW_MODE_NB - 1, &value);
    if (ret < 0)
        return ret;
    player_settings.initial_show_mode = (int)value;
    return 0;
}

// Picks the decoder setting from the part of the option name after the colon. "codec:a" with the
// value "mp3" replaces the audio decoder name; plain "codec" is refused because it does not say
// which kind is meant.
int parse_codec_option(void *, const char *opt, const char *arg)
{
    const char *spec = strchr(opt, ':');
    if (!spec) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "No media specifier was specified in '%s' in option '%s'\n", arg, opt);
        return TQERROR(EINVAL);
    }
    spec++;
    // Only the first character counts, so "codec:audio" works like "codec:a". With nothing after
    // the colon, this is the terminating zero and the default branch reports it.
    switch (*spec) {
    case 'a':
        return replace_string(&player_settings.forced_audio_decoder, arg);
    case 's':
        return replace_string(&player_settings.forced_subtitle_decoder, arg);
    case 'v':
        return replace_string(&player_settings.forced_video_decoder, arg);
    default:
        tq_log(nullptr, LOG_LEVEL_ERROR, "Invalid media specifier '%s' in option '%s'\n", spec, opt);
        return TQERROR(EINVAL);
    }
}

// Handles the argument that is not an option. A second one is an error rather than a replacement,
// and the message quotes both names so the user can see which word was misread.
int take_input_file_argument(void *, const char *arg)
{
    if (player_settings.input_name) {
        tq_log(nullptr, LOG_LEVEL_FATAL,
               "Argument '%s' provided as input filename, but '%s' was already specified.\n", arg,
               player_settings.input_name);
        return TQERROR(EINVAL);
    }
    // A lone dash is the usual way to name standard input, so it is turned into the "fd:" protocol
    // name. The copy below gives the settings a string they can free, whichever of the two it came
    // from.
    if (!strcmp(arg, "-"))
        arg = "fd:";
    player_settings.input_name = tq_strdup(arg);
    return player_settings.input_name ? 0 : TQERROR(ENOMEM);
}

const char player_key_help[] = "\n"
                               "While playing:\n"
                               "q, ESC              quit\n"
                               "f                   toggle full screen\n"
                               "p, SPC              pause\n"
                               "m                   toggle mute\n"
                               "9, 0                decrease and increase volume respectively\n"
                               "/, *                decrease and increase volume respectively\n"
                               "a                   cycle audio channel in the current program\n"
                               "v                   cycle video channel\n"
                               "t                   cycle subtitle channel in the current program\n"
                               "c                   cycle program\n"
                               "w                   cycle video filters or show modes\n"
                               "s                   activate frame-step mode\n"
                               "left/right          seek backward/forward by 10 seconds or a custom interval if "
                               "-seek_interval is set\n"
                               "down/up             seek backward/forward 1 minute\n"
                               "page down/page up   seek to previous/next chapter or backward/forward 10 minutes "
                               "if no chapters\n"
                               "right mouse click   seek to percentage in file corresponding to fraction of width\n"
                               "left double-click   toggle full screen\n";

void print_player_usage(void)
{
    tq_log(nullptr, LOG_LEVEL_INFO, "Simple media player\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "usage: %s [options] input_file\n", tool_program_name);
    tq_log(nullptr, LOG_LEVEL_INFO, "\n");
}

// Prints usage, the option table, the library options and the keys, in that order.
void print_player_help(void)
{
    // Installed before anything is logged, so that the usage lines reach standard output like the
    // printf text and the whole help can be piped or paged together.
    tq_log_set_callback(log_to_stdout_callback);
    print_player_usage();
    // The last two arguments are swapped between these two calls: the first leaves out rows marked
    // OPT_FLAG_EXPERT, the second demands that mark. Each row thus appears under exactly one
    // heading.
    print_option_table_help(player_option_table, "Main options:", 0, OPT_FLAG_EXPERT);
    print_option_table_help(player_option_table, "Advanced options:", OPT_FLAG_EXPERT, 0);
    printf("\n");
    print_class_options(tqcodec_get_class(), 2);
    print_class_options(tqformat_get_class(), 2);
    print_class_options(tqfilter_get_class(), 0x10000);
    printf("%s", player_key_help);
}

// Releases owned memory first and overwrites the structure last; the other way round, the pointers
// would be lost and their strings leaked.
void reset_player_settings(void)
{
    PlayerSettings &s = player_settings;
    for (char *&spec : s.stream_spec_by_type)
        tq_freep(&spec);
    // The strings go before the array that holds them. The count stays valid during this loop and
    // returns to its default with the final assignment.
    for (int i = 0; i < s.video_filter_chain_count; i++)
        tq_freep(&s.video_filter_chains[i]);
    tq_freep(&s.video_filter_chains);
    // Lists the single strings owned by the settings. A new string option must be added here, or
    // its value leaks at each reset. The forced input format is absent because it comes from a
    // lookup and is not a copy.
    char **strings[] = {&s.window_title,         &s.audio_filter_chain,      &s.input_name,
                        &s.forced_audio_decoder, &s.forced_subtitle_decoder, &s.forced_video_decoder,
                        &s.gpu_renderer_params,  &s.video_background_text,   &s.hardware_decoder_device};
    for (char **p : strings)
        tq_freep(p);
    s = PlayerSettings{};
}
