// The transcoder's option table. One line per row, in lookup order: the lookup takes the
// first row whose name the typed name begins with, so moving a row changes what a name means.
#include <cstddef>
#include <cstring>
#include <iterator>
#include <string_view>

#include "korvex/korvex_opt.h"
#include "opt_common/opt_common.h"

// Builds the program's option table at compile time and hands it out read-only. Small helpers turn
// each line into an OptionDefinition whose value slot holds an offset into FileOptions, an address
// inside transcode_settings or a handler function, and the flag letters say how that slot is to be
// read. make_option_table turns the rows into korvex_table, the static_asserts stop the build when
// its count, general rules or alias links are off, and korvex_option_table_check repeats the rule
// and alias checks at run time. transcode_settings is the shared state that the global rows point
// into; it has static storage, so its field addresses are constants the table can hold.
TranscodeSettings transcode_settings;

const OptionGroupKind file_group_kinds[3] = {
    {"output url", nullptr, OPT_FLAG_OUTPUT},
    {"input url", "i", OPT_FLAG_INPUT},
    {"loopback decoder", "dec", OPT_FLAG_DECODER},
};

namespace {

// Flag letters of a row, as the option list documents them; a wrong letter does not compile.
consteval int32_t F(const char *s)
{
    // An empty string gives 0, which is what plain global switches such as "y" and "stats" use.
    int32_t f = 0;
    // The letters are ORed together, so their order has no meaning and a repeat does no harm.
    // F("FTIO") gives PER_FILE, AT_OFFSET, INPUT and OUTPUT, the same as F("OITF").
    for (; *s; ++s) {
        // The letters are not always initials: A is "takes an argument", so audio is U and alias
        // is K; D is data, so decoder is C; S is subtitle, so the specifier list is L.
        switch (*s) {
        // In this table only func_row lines carry A, because their type does not tell whether a
        // value follows. "vstats" and "hwaccels" are the handler rows without it. The other rows
        // show their need for a value through their type.
        case 'A': f |= OPT_FLAG_TAKES_ARG; break;
        case 'E': f |= OPT_FLAG_EXIT_AFTER; break;
        case 'X': f |= OPT_FLAG_EXPERT; break;
        // The media letters V, U, S and D can be combined: "s" carries both V and S, since a frame
        // size is accepted for video and for subtitles.
        case 'V': f |= OPT_FLAG_VIDEO; break;
        case 'U': f |= OPT_FLAG_AUDIO; break;
        case 'S': f |= OPT_FLAG_SUBTITLE; break;
        case 'D': f |= OPT_FLAG_DATA; break;
        // Marks an option that belongs to one file rather than to the whole run. It does not say
        // where the value goes: "map" has F without T and hands its value to a handler, which gets
        // the FileOptions as its context.
        case 'F': f |= OPT_FLAG_PER_FILE; break;
        // Tells that the value slot is an offset into FileOptions and not an address. Each
        // file_row line needs it, and no set_row or func_row line may have it: with the wrong
        // setting a small offset would be taken for a pointer, or a pointer for an offset.
        case 'T': f |= OPT_FLAG_AT_OFFSET; break;
        // The field behind such a row is a list of values with their specifiers, not a single
        // value, so the letter must agree with how the field is declared in FileOptions. Rows such
        // as "metadata" and "program" carry L without P, while the rows with P here carry L as
        // well.
        case 'L': f |= OPT_FLAG_SPECIFIER_LIST; break;
        case 'P': f |= OPT_FLAG_PER_STREAM; break;
        case 'I': f |= OPT_FLAG_INPUT; break;
        case 'O': f |= OPT_FLAG_OUTPUT; break;
        // H and K decide which member of alias_info is meant: alternative_names for H,
        // canonical_name for K. The letter and the alts() or alias() wrapper have to be given
        // together, as neither one sets the other.
        case 'H': f |= OPT_FLAG_HAS_ALTERNATIVES; break;
        case 'K': f |= OPT_FLAG_ALIAS; break;
        // Only "c" and "codec" carry this letter, so they are the rows of this file that belong to
        // a "dec" group.
        case 'C': f |= OPT_FLAG_DECODER; break;
        // Used on "fs" and "muxing_queue_data_threshold", the rows whose number is a count of
        // bytes.
        case 'B': f |= OPT_FLAG_BYTES; break;
        // F is consteval, so reaching a throw makes the call no constant expression and the
        // compiler rejects the row. Nothing is ever thrown at run time. A new flag needs its own
        // case above before a row can use its letter.
        default: throw "unknown option flag letter";
        }
    }
    return f;
}

// Row whose value is stored in a field of the current FileOptions. The helper takes argname before
// help, while OptionDefinition holds them the other way round; both are plain strings, so swapping
// them would compile and only show up in the help text. The empty last member leaves the alias
// data unset until alias() or alts() fills it.
constexpr OptionDefinition file_row(const char *name, OptionValueType type, int32_t flags, size_t off,
                                    const char *argname, const char *help)
{
    return OptionDefinition{name, type, flags, {.off = off}, help, argname, {}};
}
// Row whose value is stored in one process-wide variable. The void pointer drops the variable's
// type, so the compiler cannot notice a type constant that does not fit the field: check it
// against the declaration in TranscodeSettings whenever a row is added or changed.
constexpr OptionDefinition set_row(const char *name, OptionValueType type, int32_t flags, void *var,
                                   const char *argname, const char *help)
{
    return OptionDefinition{name, type, flags, {.dst_ptr = var}, help, argname, {}};
}
// Row that calls a function instead of storing a value. Several rows may share one handler, which
// can then tell them apart by the option name it is passed: handle_option_preset serves "apre",
// "vpre", "spre" and "fpre" and looks at the first letter of that name.
constexpr OptionDefinition func_row(const char *name, int32_t flags, OptionHandler fn, const char *argname,
                                    const char *help)
{
    return OptionDefinition{name, OPT_TYPE_FUNC, flags, {.func_arg = fn}, help, argname, {}};
}
// Takes the row by value and returns a changed copy, so it can wrap any of the row helpers inside
// a constant initializer. It only records the name: without the letter K the row would count as an
// ordinary one, and first_bad_alias_row would not look at the name at all.
constexpr OptionDefinition alias(OptionDefinition row, const char *canonical)
{
    row.alias_info.canonical_name = canonical;
    return row;
}
// The counterpart of alias() for the row that the others point to, to be used with the letter H.
// Only the pointer is kept, so the list must live as long as the table, which the namespace-scope
// arrays below do.
constexpr OptionDefinition alts(OptionDefinition row, const char *const *names)
{
    row.alias_info.alternative_names = names;
    return row;
}

// The closing nullptr ends the list; the alias check walks it without a length and would run past
// the array if it were left out. Each name listed needs a row of its own with the letter K that
// names "codec" back, so adding a name here without such a row stops the build.
constexpr const char *const alts_codec[] = {"c", "acodec", "vcodec", "scodec", "dcodec", nullptr};
constexpr const char *const alts_pre[] = {"apre", "vpre", "spre", nullptr};
// "dframes" stands before the "frames" row in the table and the others after it. That makes no
// difference to the check, which searches the whole table for each name.
constexpr const char *const alts_frames[] = {"aframes", "vframes", "dframes", nullptr};
constexpr const char *const alts_tag[] = {"atag", "vtag", "stag", nullptr};
// An alias need not work the way its canonical row does: "q" stores straight into the qscale
// field, while "qscale" runs a handler.
constexpr const char *const alts_qscale[] = {"q", nullptr};
constexpr const char *const alts_filter[] = {"af", "vf", nullptr};
// Here both spellings do store into the same field, channel_layout, with the same type, so a
// change to one row has to be made to the other.
constexpr const char *const alts_ch_layout[] = {"ch_layout", nullptr};

// Gives the offset that goes with the letter T. A misspelt field does not compile, but a wrong
// field that exists does, so compare option name and field when copying a row.
#define FO(field) offsetof(FileOptions, field)
// The address of a member of a static object is a constant expression, which lets it stand in a
// constexpr table.
#define GS(field) (&transcode_settings.field)

// Short names that keep each row on one line. They have to match the real type of the target
// field, since neither an offset nor a void pointer carries that information.
constexpr auto STR = OPT_TYPE_STRING;
constexpr auto BOOL = OPT_TYPE_BOOL;
constexpr auto INT = OPT_TYPE_INT;
constexpr auto INT64 = OPT_TYPE_INT64;
// Neighbouring rows can differ: "readrate" is FLT and "readrate_initial_burst", right after it, is
// DBL. Take the type from the field's declaration and not from the row above.
constexpr auto FLT = OPT_TYPE_FLOAT;
constexpr auto DBL = OPT_TYPE_DOUBLE;
constexpr auto DUR = OPT_TYPE_DURATION;

// clang-format off
constexpr OptionDefinition korvex_rows[] = {
/*  32 */ file_row("f", STR, F("FTIO"), FO(format_name), "fmt", "force container format (auto-detected otherwise)"),
/*  33 */ set_row("y", BOOL, F(""), GS(overwrite_yes), nullptr, "overwrite output files"),
/*  34 */ set_row("n", BOOL, F(""), GS(overwrite_no), nullptr, "never overwrite output files"),
/*  35 */ set_row("ignore_unknown", BOOL, F("X"), GS(ignore_unknown), nullptr, "Ignore unknown stream types"),
/*  36 */ set_row("copy_unknown", BOOL, F("X"), GS(copy_unknown), nullptr, "Copy unknown stream types"),
/*  37 */ set_row("recast_media", BOOL, F("X"), GS(recast_media), nullptr, "allow recasting stream type in order to force a decoder of different media type"),
/*  38 */ alias(file_row("c", STR, F("FTLPIOKC"), FO(codec), "codec", "select encoder/decoder ('copy' to copy stream without reencoding)"), "codec"),
/*  39 */ alts(file_row("codec", STR, F("XFTLPIOHC"), FO(codec), "codec", "alias for -c (select encoder/decoder)"), alts_codec),
/*  40 */ alts(file_row("pre", STR, F("XFTLPOH"), FO(preset), "preset", "preset name"), alts_pre),
/*  41 */ func_row("map", F("AXFO"), handle_option_map, "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]", "set input stream mapping"),
/*  42 */ file_row("map_metadata", STR, F("XFTLO"), FO(map_metadata), "outfile[,metadata]:infile[,metadata]", "set metadata information of outfile from infile"),
/*  43 */ file_row("map_chapters", INT, F("XFTO"), FO(map_chapters), "input_file_index", "set chapters mapping"),
/*  44 */ file_row("t", DUR, F("FTIO"), FO(duration), "duration", "stop transcoding after specified duration"),
/*  45 */ file_row("to", DUR, F("FTIO"), FO(stop_time), "time_stop", "stop transcoding after specified time is reached"),
/*  46 */ file_row("fs", INT64, F("XFTOB"), FO(size_limit), "limit_size", "set the limit file size in bytes"),
/*  47 */ file_row("ss", DUR, F("FTIO"), FO(start_time), "time_off", "start transcoding at specified time"),
/*  48 */ file_row("sseof", DUR, F("XFTI"), FO(start_time_from_end), "time_off", "set the start time offset relative to EOF"),
/*  49 */ file_row("seek_timestamp", INT, F("XFTI"), FO(seek_timestamp), nullptr, "enable/disable seeking by timestamp with -ss"),
/*  50 */ file_row("accurate_seek", BOOL, F("XFTI"), FO(accurate_seek), nullptr, "enable/disable accurate seeking with -ss"),
/*  51 */ file_row("isync", INT, F("XFTI"), FO(isync), "sync ref", "Indicate the input index for sync reference"),
/*  52 */ file_row("itsoffset", DUR, F("XFTI"), FO(itsoffset), "time_off", "set the input ts offset"),
/*  53 */ file_row("itsscale", DBL, F("XFTLPI"), FO(itsscale), "scale", "set the input ts scale"),
/*  54 */ func_row("timestamp", F("AXFO"), handle_option_timestamp, "time", "set the recording timestamp ('now' to set the current time)"),
/*  55 */ file_row("metadata", STR, F("FTLO"), FO(metadata), "key=value", "add metadata"),
/*  56 */ file_row("program", STR, F("XFTLO"), FO(program), "title=string:st=number...", "add program with specified streams"),
/*  57 */ file_row("stream_group", STR, F("XFTLO"), FO(stream_group), "id=number:st=number...", "add stream group with specified streams and group type-specific arguments"),
/*  58 */ alias(func_row("dframes", F("AXFOK"), handle_option_dframes, "number", "set the number of data frames to output"), "frames"),
/*  59 */ set_row("benchmark", BOOL, F("X"), GS(benchmark), nullptr, "add timings for benchmarking"),
/*  60 */ set_row("benchmark_all", BOOL, F("X"), GS(benchmark_all), nullptr, "add timings for each task"),
/*  61 */ func_row("progress", F("AX"), handle_option_progress, "url", "write program-readable progress information"),
/*  62 */ set_row("stdin", BOOL, F("X"), GS(interactive_stdin), nullptr, "enable or disable interaction on standard input"),
/*  63 */ func_row("timelimit", F("AX"), handle_option_timelimit, "limit", "set max runtime in seconds in CPU user time"),
/*  64 */ set_row("dump", BOOL, F("X"), GS(dump), nullptr, "dump each input packet"),
/*  65 */ set_row("hex", BOOL, F("X"), GS(hex), nullptr, "when dumping packets, also dump the payload"),
/*  66 */ file_row("re", BOOL, F("XFTI"), FO(native_rate), nullptr, "read input at native frame rate; equivalent to -readrate 1"),
/*  67 */ file_row("readrate", FLT, F("XFTI"), FO(readrate), "speed", "read input at specified rate"),
/*  68 */ file_row("readrate_initial_burst", DBL, F("XFTI"), FO(readrate_initial_burst), "seconds", "The initial amount of input to burst read before imposing any readrate"),
/*  69 */ file_row("readrate_catchup", FLT, F("XFTI"), FO(readrate_catchup), "speed", "Temporary readrate used to catch up if an input lags behind the specified readrate"),
/*  70 */ func_row("target", F("AXFO"), handle_option_target, "type", "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")"),
/*  71 */ set_row("frame_drop_threshold", FLT, F("X"), GS(frame_drop_threshold), nullptr, "frame drop threshold"),
/*  72 */ set_row("copyts", BOOL, F("X"), GS(copyts), nullptr, "copy timestamps"),
/*  73 */ set_row("start_at_zero", BOOL, F("X"), GS(start_at_zero), nullptr, "shift input timestamps to start at 0 when using copyts"),
/*  74 */ set_row("copytb", INT, F("X"), GS(copytb), "mode", "copy input stream time base when stream copying"),
/*  75 */ file_row("shortest", BOOL, F("XFTO"), FO(shortest), nullptr, "finish encoding within shortest input"),
/*  76 */ file_row("shortest_buf_duration", FLT, F("XFTO"), FO(shortest_buf_duration), nullptr, "maximum buffering duration (in seconds) for the -shortest option"),
/*  77 */ file_row("bitexact", BOOL, F("XFTIO"), FO(bitexact), nullptr, "bitexact mode"),
/*  78 */ set_row("dts_delta_threshold", FLT, F("X"), GS(dts_delta_threshold), "threshold", "timestamp discontinuity delta threshold"),
/*  79 */ set_row("dts_error_threshold", FLT, F("X"), GS(dts_error_threshold), "threshold", "timestamp error delta threshold"),
/*  80 */ set_row("xerror", BOOL, F("X"), GS(xerror), "error", "exit on error"),
/*  81 */ func_row("abort_on", F("AX"), handle_option_abort_on, "flags", "abort on the specified condition flags"),
/*  82 */ file_row("copyinkf", BOOL, F("XFTLPO"), FO(copyinkf), nullptr, "copy initial non-keyframes"),
/*  83 */ file_row("copypriorss", INT, F("XFTLPO"), FO(copypriorss), nullptr, "copy or discard frames before start time"),
/*  84 */ alts(file_row("frames", INT64, F("XFTLPOH"), FO(frames), "number", "set the number of frames to output"), alts_frames),
/*  85 */ alts(file_row("tag", STR, F("XFTLPIOH"), FO(tag), "fourcc/tag", "force codec tag/fourcc"), alts_tag),
/*  86 */ alias(file_row("q", DBL, F("XFTLPOK"), FO(qscale), "q", "use fixed quality scale (VBR)"), "qscale"),
/*  87 */ alts(func_row("qscale", F("AXFOH"), handle_option_qscale, "q", "use fixed quality scale (VBR)"), alts_qscale),
/*  88 */ func_row("profile", F("AXFO"), handle_option_profile, "profile", "set profile"),
/*  89 */ alts(file_row("filter", STR, F("FTLPOH"), FO(filter), "filter_graph", "apply specified filters to audio/video"), alts_filter),
/*  90 */ func_row("filter_threads", F("AX"), handle_option_filter_threads, nullptr, "number of non-complex filter threads"),
/*  91 */ set_row("filter_buffered_frames", INT, F("X"), GS(filter_buffered_frames), nullptr, "maximum number of buffered frames in a filter graph"),
/*  92 */ file_row("reinit_filter", INT, F("XFTLPI"), FO(reinit_filter), nullptr, "reinit filtergraph on input parameter changes"),
/*  93 */ file_row("drop_changed", INT, F("XFTLPI"), FO(drop_changed), nullptr, "drop frame instead of reiniting filtergraph on input parameter changes"),
/*  94 */ func_row("filter_complex", F("AX"), handle_option_filter_complex, "graph_description", "create a complex filtergraph"),
/*  95 */ set_row("filter_complex_threads", INT, F("X"), GS(filter_complex_threads), nullptr, "number of threads for -filter_complex"),
/*  96 */ func_row("ltqfi", F("AX"), handle_option_filter_complex, "graph_description", "create a complex filtergraph"),
/*  97 */ set_row("print_graphs", BOOL, F(""), GS(print_graphs), nullptr, "print execution graph data to stderr"),
/*  98 */ set_row("print_graphs_file", STR, F(""), GS(print_graphs_file), "filename", "write execution graph data to the specified file"),
/*  99 */ set_row("print_graphs_format", STR, F(""), GS(print_graphs_format), "format", "set the output printing format (available formats are: default, compact, csv, flat, ini, json, xml, mermaid, mermaidhtml)"),
/* 100 */ set_row("auto_conversion_filters", BOOL, F("X"), GS(auto_conversion_filters), nullptr, "enable automatic conversion filters globally"),
/* 101 */ set_row("stats", BOOL, F(""), GS(stats), nullptr, "print progress report during encoding"),
/* 102 */ func_row("stats_period", F("AX"), handle_option_stats_period, "time", "set the period at which korvex updates stats and -progress output"),
/* 103 */ func_row("attach", F("AXFO"), handle_option_attach, "filename", "add an attachment to the output file"),
/* 104 */ file_row("dump_attachment", STR, F("XFTLI"), FO(dump_attachment), "filename", "extract an attachment into a file"),
/* 105 */ file_row("stream_loop", INT, F("XFTI"), FO(stream_loop), "loop count", "set number of times input stream shall be looped"),
/* 106 */ set_row("debug_ts", BOOL, F("X"), GS(debug_ts), nullptr, "print timestamp debugging info"),
/* 107 */ set_row("max_error_rate", FLT, F("X"), GS(max_error_rate), "maximum error rate", "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which korvex returns an error instead of success."),
/* 108 */ file_row("discard", STR, F("XFTLPI"), FO(discard), nullptr, "discard"),
/* 109 */ file_row("disposition", STR, F("XFTLPO"), FO(disposition), nullptr, "disposition"),
/* 110 */ file_row("thread_queue_size", INT, F("XFTIO"), FO(thread_queue_size), nullptr, "set the maximum number of queued packets from the demuxer"),
/* 111 */ file_row("find_stream_info", BOOL, F("XFTI"), FO(find_stream_info), nullptr, "read and decode the streams to fill missing information with heuristics"),
/* 112 */ file_row("bits_per_raw_sample", INT, F("XFTLPO"), FO(bits_per_raw_sample), "number", "set the number of bits per raw sample"),
/* 113 */ file_row("stats_enc_pre", STR, F("XFTLPO"), FO(stats_enc_pre), nullptr, "write encoding stats before encoding"),
/* 114 */ file_row("stats_enc_post", STR, F("XFTLPO"), FO(stats_enc_post), nullptr, "write encoding stats after encoding"),
/* 115 */ file_row("stats_mux_pre", STR, F("XFTLPO"), FO(stats_mux_pre), nullptr, "write packets stats before muxing"),
/* 116 */ file_row("stats_enc_pre_fmt", STR, F("XFTLPO"), FO(stats_enc_pre_fmt), nullptr, "format of the stats written with -stats_enc_pre"),
/* 117 */ file_row("stats_enc_post_fmt", STR, F("XFTLPO"), FO(stats_enc_post_fmt), nullptr, "format of the stats written with -stats_enc_post"),
/* 118 */ file_row("stats_mux_pre_fmt", STR, F("XFTLPO"), FO(stats_mux_pre_fmt), nullptr, "format of the stats written with -stats_mux_pre"),
/* 119 */ alias(func_row("vframes", F("AXVFOK"), handle_option_vframes, "number", "set the number of video frames to output"), "frames"),
/* 120 */ file_row("r", STR, F("VFTLPIO"), FO(frame_rate), "rate", "override input framerate/convert to given output framerate (Hz value, fraction or abbreviation)"),
/* 121 */ file_row("fpsmax", STR, F("XVFTLPO"), FO(fpsmax), "rate", "set max frame rate (Hz value, fraction or abbreviation)"),
/* 122 */ file_row("s", STR, F("VSFTLPIO"), FO(frame_size), "size", "set frame size (WxH or abbreviation)"),
/* 123 */ file_row("aspect", STR, F("VFTLPO"), FO(aspect), "aspect", "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)"),
/* 124 */ file_row("pix_fmt", STR, F("XVFTLPIO"), FO(pix_fmt), "format", "set pixel format"),
/* 125 */ file_row("display_rotation", DBL, F("XVFTLPI"), FO(display_rotation), "angle", "set pure counter-clockwise rotation in degrees for stream(s)"),
/* 126 */ file_row("display_hflip", BOOL, F("XVFTLPI"), FO(display_hflip), nullptr, "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)"),
/* 127 */ file_row("display_vflip", BOOL, F("XVFTLPI"), FO(display_vflip), nullptr, "set display vertical flip for stream(s) (overrides any display rotation if it is not set)"),
/* 128 */ file_row("mastering_display", STR, F("XVFTLPI"), FO(mastering_display), nullptr, "set SMPTE2084 mastering display color volume info"),
/* 129 */ file_row("content_light", STR, F("XVFTLPI"), FO(content_light), nullptr, "set SMPTE2084 Max CLL and Max FALL values"),
/* 130 */ file_row("vn", BOOL, F("VFTIO"), FO(video_disabled), nullptr, "disable video"),
/* 131 */ file_row("rc_override", STR, F("XVFTLPO"), FO(rc_override), "override", "rate control override for specific intervals"),
/* 132 */ alias(func_row("vcodec", F("AVFIOK"), handle_option_vcodec, "codec", "alias for -c:v (select encoder/decoder for video streams)"), "codec"),
/* 133 */ func_row("timecode", F("AXVFO"), handle_option_timecode, "hh:mm:ss[:;.]ff", "set initial TimeCode value."),
/* 134 */ file_row("pass", INT, F("XVFTLPO"), FO(pass), "n", "select the pass number (1 to 3)"),
/* 135 */ file_row("passlogfile", STR, F("XVFTLPO"), FO(passlogfile), "prefix", "select two pass log file name prefix"),
/* 136 */ func_row("vstats", F("XV"), handle_option_vstats, nullptr, "dump video coding statistics to file"),
/* 137 */ func_row("vstats_file", F("AXV"), handle_option_vstats_file, "file", "dump video coding statistics to file"),
/* 138 */ set_row("vstats_version", INT, F("XV"), GS(vstats_version), nullptr, "Version of the vstats format to use."),
/* 139 */ alias(func_row("vf", F("AVFOK"), handle_option_vf, "filter_graph", "alias for -filter:v (apply filters to video streams)"), "filter"),
/* 140 */ file_row("intra_matrix", STR, F("XVFTLPO"), FO(intra_matrix), "matrix", "specify intra matrix coeffs"),
/* 141 */ file_row("inter_matrix", STR, F("XVFTLPO"), FO(inter_matrix), "matrix", "specify inter matrix coeffs"),
/* 142 */ file_row("chroma_intra_matrix", STR, F("XVFTLPO"), FO(chroma_intra_matrix), "matrix", "specify intra matrix coeffs"),
/* 143 */ alias(func_row("vtag", F("AXVFIOK"), handle_option_tag_alias, "fourcc/tag", "force video tag/fourcc"), "tag"),
/* 144 */ file_row("fps_mode", STR, F("XVFTLPO"), FO(fps_mode), nullptr, "set framerate mode for matching video streams"),
/* 145 */ file_row("force_fps", BOOL, F("XVFTLPO"), FO(force_fps), nullptr, "force the selected framerate, disable the best supported framerate selection"),
/* 146 */ func_row("streamid", F("AXVFO"), handle_option_streamid, "streamIndex:value", "set the value of an outfile streamid"),
/* 147 */ file_row("force_key_frames", STR, F("XVFTLPO"), FO(force_key_frames), "timestamps", "force key frames at specified timestamps"),
/* 148 */ func_row("b", F("AVFO"), handle_option_bitrate, "bitrate", "video bitrate (please use -b:v)"),
/* 149 */ file_row("hwaccel", STR, F("XVFTLPI"), FO(hwaccel), "hwaccel name", "use HW accelerated decoding"),
/* 150 */ file_row("hwaccel_device", STR, F("XVFTLPI"), FO(hwaccel_device), "devicename", "select a device for HW acceleration"),
/* 151 */ file_row("hwaccel_output_format", STR, F("XVFTLPI"), FO(hwaccel_output_format), "format", "select output format used with HW accelerated decoding"),
/* 152 */ func_row("hwaccels", F("EX"), handle_option_hwaccels, nullptr, "show available HW acceleration methods"),
/* 153 */ file_row("autorotate", BOOL, F("XVFTLPI"), FO(autorotate), nullptr, "automatically insert correct rotate filters"),
/* 154 */ file_row("autoscale", BOOL, F("XVFTLPO"), FO(autoscale), nullptr, "automatically insert a scale filter at the end of the filter graph"),
/* 155 */ file_row("apply_cropping", STR, F("XVFTLPI"), FO(apply_cropping), nullptr, "select the cropping to apply"),
/* 156 */ file_row("fix_sub_duration_heartbeat", BOOL, F("XVFTLPO"), FO(fix_sub_duration_heartbeat), nullptr, "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles should be split at random access points"),
/* 157 */ alias(func_row("aframes", F("AXUFOK"), handle_option_aframes, "number", "set the number of audio frames to output"), "frames"),
/* 158 */ func_row("aq", F("AUFO"), handle_option_aq, "quality", "set audio quality (codec-specific)"),
/* 159 */ file_row("ar", INT, F("UFTLPIO"), FO(sample_rate), "rate", "set audio sampling rate (in Hz)"),
/* 160 */ file_row("ac", INT, F("UFTLPIO"), FO(channels), "channels", "set number of audio channels"),
/* 161 */ file_row("an", BOOL, F("UFTIO"), FO(audio_disabled), nullptr, "disable audio"),
/* 162 */ alias(func_row("acodec", F("AUFIOK"), handle_option_acodec, "codec", "alias for -c:a (select encoder/decoder for audio streams)"), "codec"),
/* 163 */ func_row("ab", F("AUFO"), handle_option_bitrate, "bitrate", "alias for -b:a (select bitrate for audio streams)"),
/* 164 */ file_row("apad", STR, F("XUFTLPO"), FO(apad), nullptr, "audio pad"),
/* 165 */ alias(func_row("atag", F("AXUFOK"), handle_option_tag_alias, "fourcc/tag", "force audio tag/fourcc"), "tag"),
/* 166 */ file_row("sample_fmt", STR, F("XUFTLPIO"), FO(sample_fmt), "format", "set sample format"),
/* 167 */ alts(file_row("channel_layout", STR, F("XUFTLPIOH"), FO(channel_layout), "layout", "set channel layout"), alts_ch_layout),
/* 168 */ alias(file_row("ch_layout", STR, F("XUFTLPIOK"), FO(channel_layout), "layout", "set channel layout"), "channel_layout"),
/* 169 */ alias(func_row("af", F("AUFOK"), handle_option_af, "filter_graph", "alias for -filter:a (apply filters to audio streams)"), "filter"),
/* 170 */ file_row("guess_layout_max", INT, F("XUFTLPI"), FO(guess_layout_max), nullptr, "set the maximum number of channels to try to guess the channel layout"),
/* 171 */ file_row("sn", BOOL, F("SFTIO"), FO(subtitle_disabled), nullptr, "disable subtitle"),
/* 172 */ alias(func_row("scodec", F("ASFIOK"), handle_option_scodec, "codec", "alias for -c:s (select encoder/decoder for subtitle streams)"), "codec"),
/* 173 */ alias(func_row("stag", F("AXSFOK"), handle_option_tag_alias, "fourcc/tag", "force subtitle tag/fourcc"), "tag"),
/* 174 */ file_row("fix_sub_duration", BOOL, F("XSFTLPI"), FO(fix_sub_duration), nullptr, "fix subtitles duration"),
/* 175 */ file_row("canvas_size", STR, F("XSFTLPI"), FO(canvas_size), "size", "set canvas size (WxH or abbreviation)"),
/* 176 */ file_row("muxdelay", FLT, F("XFTO"), FO(muxdelay), "seconds", "set the maximum demux-decode delay"),
/* 177 */ file_row("muxpreload", FLT, F("XFTO"), FO(muxpreload), "seconds", "set the initial demux-decode delay"),
/* 178 */ func_row("sdp_file", F("AXO"), handle_option_sdp_file, "file", "specify a file in which to print sdp information"),
/* 179 */ file_row("time_base", STR, F("XFTLPO"), FO(time_base), "ratio", "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)"),
/* 180 */ file_row("enc_time_base", STR, F("XFTLPO"), FO(enc_time_base), "ratio", "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base"),
/* 181 */ file_row("bsf", STR, F("XFTLPIO"), FO(bsf), "bitstream_filters", "A comma-separated list of bitstream filters"),
/* 182 */ alias(func_row("apre", F("AXUFOK"), handle_option_preset, "preset", "set the audio options to the indicated preset"), "pre"),
/* 183 */ alias(func_row("vpre", F("AXVFOK"), handle_option_preset, "preset", "set the video options to the indicated preset"), "pre"),
/* 184 */ alias(func_row("spre", F("AXSFOK"), handle_option_preset, "preset", "set the subtitle options to the indicated preset"), "pre"),
/* 185 */ alias(func_row("fpre", F("AXFOK"), handle_option_preset, "filename", "set options from indicated preset file"), "pre"),
/* 186 */ file_row("max_muxing_queue_size", INT, F("XFTLPO"), FO(max_muxing_queue_size), "packets", "maximum number of packets that can be buffered while waiting for all streams to initialize"),
/* 187 */ file_row("muxing_queue_data_threshold", INT, F("XFTLPOB"), FO(muxing_queue_data_threshold), "bytes", "set the threshold after which max_muxing_queue_size is taken into account"),
/* 188 */ alias(func_row("dcodec", F("AXDFIOK"), handle_option_dcodec, "codec", "alias for -c:d (select encoder/decoder for data streams)"), "codec"),
/* 189 */ file_row("dn", BOOL, F("DFTIO"), FO(data_disabled), nullptr, "disable data"),
/* 190 */ func_row("qsv_device", F("AX"), handle_option_qsv_device, "device", "set QSV hardware device (DirectX adapter index, DRM path or X11 display name)"),
/* 191 */ func_row("init_hw_device", F("AX"), handle_option_init_hw_device, "args", "initialise hardware device"),
/* 192 */ func_row("filter_hw_device", F("AX"), handle_option_filter_hw_device, "device", "set hardware device used when filtering"),
};
// clang-format on

#undef FO
#undef GS

// Compares the characters and not the pointers, as equal string literals need not share an
// address. string_view is used because strcmp cannot run in a constant expression. Neither
// argument may be null.
constexpr bool same_text(const char *a, const char *b)
{
    return std::string_view(a) == std::string_view(b);
}

// Returns the first row with exactly this name. Whole names are compared, so "c" does not find
// "codec". Rows without a name are passed over, because same_text cannot take null.
template <size_t N>
constexpr const OptionDefinition *row_named(const std::array<OptionDefinition, N> &t, const char *name)
{
    for (const OptionDefinition &r : t)
        if (r.name && same_text(r.name, name))
            return &r;
    // Not found is no error here; the callers treat null as a bad link.
    return nullptr;
}

// Alias rows must name a real row, and a row with alternatives must list only aliases
// that name it back; "fpre" is the one alias of "pre" that its help does not list.
template <size_t N>
constexpr int first_bad_alias_row(const std::array<OptionDefinition, N> &t)
{
    // Gives the index of the first row that breaks a rule and stops there, so after mending one
    // row another may be reported. The checks read only the table passed in, which lets the same
    // code run in a static_assert and at run time.
    for (size_t i = 0; i < N; i++) {
        const OptionDefinition &r = t[i];
        if (!r.name)
            continue;
        // A row has one role only. With both flags set, its alias data would be read as a single
        // name by one check and as a list by the other.
        if ((r.flags & OPT_FLAG_ALIAS) && (r.flags & OPT_FLAG_HAS_ALTERNATIVES))
            return (int)i;
        if (r.flags & OPT_FLAG_ALIAS) {
            // A missing canonical name is turned into "not found", so null never reaches
            // same_text.
            const OptionDefinition *c = r.alias_info.canonical_name ? row_named(t, r.alias_info.canonical_name)
                                                                    : nullptr;
            // The target must be a real row and not another alias, so following an alias takes one
            // step. "vcodec" names "codec", which has no K, and passes; if it named "c", which is
            // itself an alias, the index of "vcodec" would be returned.
            if (!c || (c->flags & OPT_FLAG_ALIAS))
                return (int)i;
        }
        if (r.flags & OPT_FLAG_HAS_ALTERNATIVES) {
            // The letter H without alts() ends here, before the loop below would read through a
            // null pointer.
            if (!r.alias_info.alternative_names)
                return (int)i;
            // Follows the links from the list to the aliases only. An alias that its canonical row
            // does not list is not noticed, which is how "fpre" passes: its own check succeeds
            // because "pre" exists.
            for (const char *const *a = r.alias_info.alternative_names; *a; a++) {
                const OptionDefinition *alt = row_named(t, *a);
                // The tests depend on their order: the row must be found before its flags are
                // read, and be an alias before its canonical name is. For "channel_layout" the
                // list holds "ch_layout", whose row has K and names "channel_layout" back, so it
                // passes. On failure the index returned is that of the row owning the list, not of
                // the alias.
                if (!alt || !(alt->flags & OPT_FLAG_ALIAS) || !same_text(alt->alias_info.canonical_name, r.name))
                    return (int)i;
            }
        }
    }
    // -1 means no bad row, since 0 is a valid index.
    return -1;
}

} // namespace

// Computed by the compiler and kept for the whole run, so pointers into it stay valid and no
// start-up order has to be respected. Being constexpr, it can also be used in the assertions
// below.
static constexpr auto korvex_table = make_option_table(korvex_rows);

// The rows above are numbered 32 to 192, which makes 161, and that must equal the total less the
// common rows. Adding or removing a row therefore means changing KORVEX_OPTION_ROW_COUNT too, and
// the numbers in front of the rows after it.
static_assert(std::size(korvex_rows) == KORVEX_OPTION_ROW_COUNT - COMMON_OPTION_ROW_COUNT);
// A negative result means that no row breaks the general rules, as with the alias check below.
static_assert(option_table_first_bad_row(korvex_table.data()) < 0);
// A broken alias link stops the build here, so run first_bad_alias_row by eye on the row you
// changed when this line fails: the message need not name the row.
static_assert(first_bad_alias_row(korvex_table) < 0);

// Returns the same read-only table on each call and needs no set-up. The preset code passes it to
// parse_one_option, so keys in a preset file are looked up in the same rows as options typed by
// the user.
const OptionDefinition *korvex_option_table(void) { return korvex_table.data(); }

// Returns 0 when the table is consistent and otherwise an error code. The general rules come
// first, and if they fail the alias links are not examined.
int korvex_option_table_check(void)
{
    int ret = option_table_check_rules(korvex_table.data());
    if (ret < 0)
        return ret;
    // The same function over the same constant table as in the static_assert, so the expected
    // result is -1.
    int bad = first_bad_alias_row(korvex_table);
    if (bad >= 0) {
        // The number after the colon is the index of the bad row in korvex_table, not a source
        // line.
        tq_log(nullptr, LOG_LEVEL_PANIC, "Assertion %s failed at kxtools/korvex/korvex_opt:%d\n",
               "alias and alternative names consistent", bad);
        // The message alone does not tell the caller; it has to act on this code.
        return ERRTAG_BUG;
    }
    return 0;
}
