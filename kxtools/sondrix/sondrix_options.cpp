// The prober's settings, its option table and handlers, and its help.
#include <cstring>

#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"
#include "sondrix/sondrix.h"
#include "tqcodec/tqcodec.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/tqstring.h"

namespace {

// Keeps the prober's settings in one global record, fills it from the command line and prints the
// help. A row of the program's own table either names a field of that record to store into or
// calls a handler, which checks its argument, marks output sections or replaces an owned value.
// These rows are joined with the common ones at compile time, and the accessor and the help both
// use the joined table. Resetting frees the owned pointers before the defaults overwrite them, and
// also clears the show decisions and section selections.
constexpr SondrixSettings default_settings()
{
    // Value-initialised, so every setting not named below starts as zero or null.
    SondrixSettings s{};
    // -1 stands for "auto", which 0 and 1 could not express.
    s.show_optional_fields = -1;
    s.show_private_data = 1;
    s.find_stream_info = 1;
    return s;
}

} // namespace

SondrixSettings sondrix = default_settings();
ShowDecisions show;

namespace {

int opt_format(void *, const char *, const char *arg)
{
    // The result is stored before it is tested, so an unknown name also clears a format chosen by
    // an earlier option.
    sondrix.input_format = tq_find_input_format(arg);
    if (!sondrix.input_format) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown input format: %s\n", arg);
        return TQERROR(EINVAL);
    }
    return 0;
}

int opt_pretty(void *, const char *, const char *)
{
    // Only a shorthand for four separate switches; an option parsed later can still change one of
    // them.
    sondrix.show_unit = sondrix.use_prefix = sondrix.byte_binary_prefix = sondrix.sexagesimal = 1;
    return 0;
}

int opt_sections(void *, const char *, const char *)
{
    // The handler just prints and returns success. Leaving the program afterwards is requested by
    // OPT_FLAG_EXIT_AFTER in the table row.
    print_section_tree(stdout);
    return 0;
}

// The section id is a template argument because a handler receives no pointer to its row. Each
// instantiation is a plain function that fits the handler type, and marks its section with all
// descendants and no key list.
template <int Id> int opt_mark(void *, const char *, const char *)
{
    mark_section_selection(Id, 1, nullptr);
    return 0;
}

int opt_show_versions(void *, const char *, const char *)
{
    mark_section_selection(SECTION_ID_PROGRAM_VERSION, 1, nullptr);
    mark_section_selection(SECTION_ID_LIBRARY_VERSION, 1, nullptr);
    return 0;
}

int opt_show_entries(void *, const char *, const char *arg) { return parse_show_entries(arg); }

int opt_show_optional_fields(void *, const char *, const char *arg)
{
    // The words are matched without regard to case and map to 1, 0 and -1.
    if (!tq_strcasecmp(arg, "always"))
        sondrix.show_optional_fields = 1;
    else if (!tq_strcasecmp(arg, "never"))
        sondrix.show_optional_fields = 0;
    else if (!tq_strcasecmp(arg, "auto"))
        sondrix.show_optional_fields = -1;
    else if (sondrix.show_optional_fields == -1) {
        double value;
        int ret = parse_number_checked("show_optional_fields", arg, OPT_TYPE_INT, -1, 1, &value);
        if (ret < 0)
            return ret;
        sondrix.show_optional_fields = (int)value;
    }
    return 0;
}

int opt_read_intervals(void *, const char *, const char *arg)
{
    // The previous list goes first, so a repeated option replaces the intervals instead of adding
    // to them. If parsing then fails, the pointer is null and the count 0, never a count without
    // an array.
    tq_freep(&sondrix.read_intervals);
    sondrix.read_intervals_nb = 0;
    return parse_read_intervals(arg, &sondrix.read_intervals, &sondrix.read_intervals_nb);
}

// Stores the pointer itself, not a copy, so arg must outlive the settings. A name can be given
// only once: a second one is an error that quotes both, and the first stays in force. "-" is
// stored as "fd:", so later code sees just one spelling for the standard streams.
int set_file_name(const char **dst, const char *arg, const char *what)
{
    if (*dst) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Argument '%s' provided as %s filename, but '%s' was already specified.\n",
               arg, what, *dst);
        return TQERROR(EINVAL);
    }
    *dst = strcmp(arg, "-") ? arg : "fd:";
    return 0;
}

int opt_input_file_i(void *optctx, const char *, const char *arg) { return take_input_file_argument(optctx, arg); }

int opt_output_file_o(void *, const char *, const char *arg)
{
    return set_file_name(&sondrix.output_filename, arg, "output");
}

int opt_print_filename(void *, const char *, const char *arg)
{
    // Copies before freeing, so running out of memory leaves the earlier name in place.
    char *copy = tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    tq_freep(&sondrix.print_filename);
    sondrix.print_filename = copy;
    return 0;
}

int opt_codec(void *, const char *opt, const char *arg)
{
    // opt is the option as typed, with its specifier: for "c:a" spec points at ":a" and spec[1] is
    // 'a'. A bare "c" has no colon and is refused, since there would be no way to tell which media
    // type the decoder is for.
    const char *spec = strchr(opt, ':');
    if (!spec) {
        tq_log(nullptr, LOG_LEVEL_ERROR,
               "No media specifier was specified for '%s' in option '%s'. Use -%s:<media_spec> where <media_spec> "
               "can be one of: 'a' (audio), 'v' (video), 's' (subtitle), 'd' (data)\n",
               arg, opt, opt);
        return TQERROR(EINVAL);
    }
    char **dst = nullptr;
    // Only the first letter after the colon counts, so "c:audio" selects the same field as "c:a".
    // For "c:" this reads the terminator, which falls to the default case and is reported as
    // invalid.
    switch (spec[1]) {
    case 'a': dst = &sondrix.audio_codec_name; break;
    case 'd': dst = &sondrix.data_codec_name; break;
    case 's': dst = &sondrix.subtitle_codec_name; break;
    case 'v': dst = &sondrix.video_codec_name; break;
    default:
        tq_log(nullptr, LOG_LEVEL_ERROR,
               "Invalid media specifier '%s' in option '%s'. Must be one of: 'a' (audio), 'v' (video), "
               "'s' (subtitle), 'd' (data)\n",
               spec + 1, opt);
        return TQERROR(EINVAL);
    }
    char *copy = tq_strdup(arg);
    if (!copy)
        return TQERROR(ENOMEM);
    // dst is one of the four owned names, so a repeated option releases the earlier value and the
    // last one wins.
    tq_freep(dst);
    *dst = copy;
    return 0;
}

// Used by function rows only. Value rows do not carry it, even those that store a string or an
// integer.
constexpr int TA = OPT_FLAG_TAKES_ARG;

// Builds a row that calls a handler. It fills the func_arg member of the union, so the type must
// be OPT_TYPE_FUNC for the table's users to read the right member.
constexpr OptionDefinition func(const char *name, int flags, OptionHandler h, const char *help,
                                const char *argname = nullptr)
{
    return OptionDefinition{name, OPT_TYPE_FUNC, flags, {.func_arg = h}, help, argname, {}};
}
// Builds a row that stores directly into a setting. dst is untyped, so nothing checks that type
// matches the field: a boolean or integer row needs an int, and a string row a char pointer that
// the reset function frees. The address must be that of a static object for the table to remain a
// compile-time constant.
constexpr OptionDefinition value(const char *name, int type, int flags, void *dst, const char *help,
                                 const char *argname = nullptr)
{
    return OptionDefinition{name, type, flags, {.dst_ptr = dst}, help, argname, {}};
}

// clang-format off
constexpr OptionDefinition own_rows[] = {
    func("f", TA, opt_format, "force format", "format"),
    value("unit", OPT_TYPE_BOOL, 0, &sondrix.show_unit, "show unit of the displayed values"),
    value("prefix", OPT_TYPE_BOOL, 0, &sondrix.use_prefix, "use SI prefixes for the displayed values"),
    value("byte_binary_prefix", OPT_TYPE_BOOL, 0, &sondrix.byte_binary_prefix, "use binary prefixes for byte units"),
    value("sexagesimal", OPT_TYPE_BOOL, 0, &sondrix.sexagesimal,
          "use sexagesimal format HOURS:MM:SS.MICROSECONDS for time units"),
    func("pretty", 0, opt_pretty, "prettify the format of displayed values, make it more human readable"),
    value("output_format", OPT_TYPE_STRING, 0, &sondrix.output_format,
          "set the output printing format (available formats are: default, compact, csv, flat, ini, json, xml)",
          "format"),
    value("print_format", OPT_TYPE_STRING, 0, &sondrix.output_format, "alias for -output_format (deprecated)"),
    value("of", OPT_TYPE_STRING, 0, &sondrix.output_format, "alias for -output_format", "format"),
    value("select_streams", OPT_TYPE_STRING, 0, &sondrix.stream_specifier, "select the specified streams",
          "stream_specifier"),
    func("sections", OPT_FLAG_EXIT_AFTER, opt_sections, "print sections structure and section information, and exit"),
    value("data_dump_format", OPT_TYPE_STRING, 0, &sondrix.data_dump_format,
          "set data dump format (available formats are: xxd, base64)"),
    value("show_data", OPT_TYPE_BOOL, 0, &sondrix.show_data, "show packets data"),
    value("show_data_hash", OPT_TYPE_STRING, 0, &sondrix.data_hash, "show packets data hash"),
    func("show_error", 0, opt_mark<SECTION_ID_ERROR>, "show probing error"),
    func("show_format", 0, opt_mark<SECTION_ID_FORMAT>, "show format/container info"),
    func("show_frames", 0, opt_mark<SECTION_ID_FRAMES>, "show frames info"),
    func("show_entries", TA, opt_show_entries, "show a set of specified entries", "entry_list"),
    value("show_log", OPT_TYPE_INT, 0, &sondrix.show_log, "show log"),
    func("show_packets", 0, opt_mark<SECTION_ID_PACKETS>, "show packets info"),
    func("show_programs", 0, opt_mark<SECTION_ID_PROGRAMS>, "show programs info"),
    func("show_stream_groups", 0, opt_mark<SECTION_ID_STREAM_GROUPS>, "show stream groups info"),
    func("show_streams", 0, opt_mark<SECTION_ID_STREAMS>, "show streams info"),
    func("show_chapters", 0, opt_mark<SECTION_ID_CHAPTERS>, "show chapters info"),
    value("count_frames", OPT_TYPE_BOOL, 0, &sondrix.count_frames, "count the number of frames per stream"),
    value("count_packets", OPT_TYPE_BOOL, 0, &sondrix.count_packets, "count the number of packets per stream"),
    func("show_program_version", 0, opt_mark<SECTION_ID_PROGRAM_VERSION>, "show sondrix version"),
    func("show_library_versions", 0, opt_mark<SECTION_ID_LIBRARY_VERSIONS>, "show library versions"),
    func("show_versions", 0, opt_show_versions, "show program and library versions"),
    func("show_pixel_formats", 0, opt_mark<SECTION_ID_PIXEL_FORMATS>, "show pixel format descriptions"),
    func("show_optional_fields", TA, opt_show_optional_fields, "show optional fields"),
    value("show_private_data", OPT_TYPE_BOOL, 0, &sondrix.show_private_data, "show private data"),
    value("private", OPT_TYPE_BOOL, 0, &sondrix.show_private_data, "same as show_private_data"),
    value("analyze_frames", OPT_TYPE_BOOL, 0, &sondrix.analyze_frames,
          "analyze frames to provide additional stream-level information"),
    value("bitexact", OPT_TYPE_BOOL, 0, &sondrix.bitexact, "force bitexact output"),
    func("read_intervals", TA, opt_read_intervals, "set read intervals", "read_intervals"),
    func("i", TA, opt_input_file_i, "read specified file", "input_file"),
    func("o", TA, opt_output_file_o, "write to specified output", "output_file"),
    func("print_filename", TA, opt_print_filename, "override the printed input filename", "print_file"),
    value("find_stream_info", OPT_TYPE_BOOL, OPT_FLAG_EXPERT | OPT_FLAG_INPUT, &sondrix.find_stream_info,
          "read and decode the streams to fill missing information with heuristics"),
    func("c", TA, opt_codec, "force decoder", "decoder_name"),
    func("codec", TA, opt_codec, "alias for -c (force decoder)", "decoder_name"),
};
// clang-format on
static_assert(sizeof(own_rows) / sizeof(own_rows[0]) == 42);

// Being constexpr, the joined table needs no start-up code and cannot be changed at run time.
constexpr auto option_table = make_option_table(own_rows);
// A negative result means no bad row was found, so a malformed row stops the build instead of
// surfacing when the option is used.
static_assert(option_table_first_bad_row(option_table.data()) < 0);

} // namespace

// The table is static, so the pointer stays valid for the whole run and must not be freed.
const OptionDefinition *sondrix_option_table(void) { return option_table.data(); }

// Shares the slot with "-i", which calls this function as well, so giving a file both ways is
// refused as a duplicate.
int take_input_file_argument(void *, const char *arg)
{
    return set_file_name(&sondrix.input_filename, arg, "input");
}

void sondrix_reset_settings(void)
{
    // Every owned pointer has to be released before the assignment below, which would otherwise
    // lose it. An owned field added to the settings needs a line here too. The input and output
    // file names are absent because they are borrowed.
    tq_freep(&sondrix.output_format);
    tq_freep(&sondrix.stream_specifier);
    tq_freep(&sondrix.data_dump_format);
    tq_freep(&sondrix.data_hash);
    tq_freep(&sondrix.read_intervals);
    tq_freep(&sondrix.print_filename);
    tq_freep(&sondrix.audio_codec_name);
    tq_freep(&sondrix.data_codec_name);
    tq_freep(&sondrix.subtitle_codec_name);
    tq_freep(&sondrix.video_codec_name);
    // Assigns into the same object instead of replacing it, since the option table holds the
    // addresses of its fields.
    sondrix = default_settings();
    show = ShowDecisions{};
    // The selections live outside the settings record and may own key dictionaries, so they have
    // their own reset.
    reset_section_selections();
}

void sondrix_print_usage(void)
{
    tq_log(nullptr, LOG_LEVEL_INFO, "Simple multimedia streams analyzer\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "usage: %s [OPTIONS] INPUT_FILE\n", tool_program_name);
    tq_log(nullptr, LOG_LEVEL_INFO, "\n");
}

void sondrix_print_help(void)
{
    // Must come first: the usage text goes through the logger while the blank line further down
    // uses printf, and this callback brings them to the same stream. It is not put back
    // afterwards.
    tq_log_set_callback(log_to_stdout_callback);
    sondrix_print_usage();
    // Prints from the joined table, so the common options are listed along with the program's own.
    print_option_table_help(sondrix_option_table(), "Main options:", 0, 0);
    printf("\n");
    // The format and codec libraries describe their own options; the flag narrows the listing to
    // those that apply to decoding.
    print_class_options(tqformat_get_class(), TQ_OPT_FLAG_DECODING_PARAM);
    print_class_options(tqcodec_get_class(), TQ_OPT_FLAG_DECODING_PARAM);
}
