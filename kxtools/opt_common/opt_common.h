// The options every media program answers (help, version, listings, log level, report),
// as the 32 rows that begin each program's option table.
#pragma once

#include <array>
#include <cstddef>

#include "cmdutils/cmdutils.h"

// Installs the media libraries' option classes and file reader into the option parser;
// every program calls it before it reads its command line.
void use_media_library_layers(void);

// Handlers of the common rows: (option context, option name as typed, argument or null).
int print_license(void *optctx, const char *opt, const char *arg);
// The rows for this handler name a "topic" but do not carry OPT_FLAG_TAKES_ARG, so arg can be
// null. The handler treats null as an empty topic and hands it to the program's own
// tool_print_help.
int print_help_topic(void *optctx, const char *opt, const char *arg);
// Installs a log callback that writes to stdout and leaves it installed on return, so later log
// lines in the same process go there too.
int print_version(void *optctx, const char *opt, const char *arg);
int print_build_configuration(void *optctx, const char *opt, const char *arg);
int list_formats(void *optctx, const char *opt, const char *arg);
int list_muxers(void *optctx, const char *opt, const char *arg);
int list_demuxers(void *optctx, const char *opt, const char *arg);
int list_devices(void *optctx, const char *opt, const char *arg);
int list_codecs(void *optctx, const char *opt, const char *arg);
int list_decoders(void *optctx, const char *opt, const char *arg);
int list_encoders(void *optctx, const char *opt, const char *arg);
int list_bitstream_filters(void *optctx, const char *opt, const char *arg);
int list_protocols(void *optctx, const char *opt, const char *arg);
int list_filters(void *optctx, const char *opt, const char *arg);
int list_pixel_formats(void *optctx, const char *opt, const char *arg);
int list_channel_layouts(void *optctx, const char *opt, const char *arg);
int list_sample_formats(void *optctx, const char *opt, const char *arg);
int list_dispositions(void *optctx, const char *opt, const char *arg);
int list_colors(void *optctx, const char *opt, const char *arg);
// Serves two rows, "loglevel" and "v", so a change here affects both spellings. Only the
// "loglevel" row is marked expert.
int set_log_level(void *optctx, const char *opt, const char *arg);
int enable_report(void *optctx, const char *opt, const char *arg);
int set_max_alloc(void *optctx, const char *opt, const char *arg);
int set_cpu_flags(void *optctx, const char *opt, const char *arg);
int set_cpu_count(void *optctx, const char *opt, const char *arg);
// The argument is a device name with optional settings after a comma; null lists every input
// device. A query that fails for one device is printed and does not change the return value.
int list_device_sources(void *optctx, const char *opt, const char *arg);
int list_device_sinks(void *optctx, const char *opt, const char *arg);

// Must equal the number of rows written in the array below. One too small does not compile. One
// too large leaves a zero row at the end, and because loops over a table stop at the first null
// name, every program row placed after it would be hidden: with 33, index 32 would end the table
// and the program's rows would start at 33.
#define COMMON_OPTION_ROW_COUNT 32

namespace common_rows_detail {
// Short names that keep each row of the table on one line; a row combines them with |, as in E |
// X.
constexpr int E = OPT_FLAG_EXIT_AFTER;
constexpr int X = OPT_FLAG_EXPERT;
constexpr int A = OPT_FLAG_TAKES_ARG;
// Fixes the type to OPT_TYPE_FUNC and fills func_arg in the same place, so the two cannot disagree
// in a row built here. The "hide_banner" row stores its value through dst_ptr instead, which is
// why it is written out by hand. The function is constexpr because the rows are checked and copied
// at compile time.
constexpr OptionDefinition func(const char *name, int flags, OptionHandler h, const char *help,
                                const char *argname = nullptr)
{
    return OptionDefinition{name, OPT_TYPE_FUNC, flags, {.func_arg = h}, help, argname, {}};
}
// clang-format off
inline constexpr OptionDefinition rows[COMMON_OPTION_ROW_COUNT] = {
    func("L", E, print_license, "show license"),
    func("license", E, print_license, "show license"),
    func("h", E, print_help_topic, "show help", "topic"),
    func("?", E | X, print_help_topic, "show help", "topic"),
    func("help", E | X, print_help_topic, "show help", "topic"),
    func("-help", E | X, print_help_topic, "show help", "topic"),
    func("version", E, print_version, "show version"),
    func("buildconf", E | X, print_build_configuration, "show build configuration"),
    func("formats", E | X, list_formats, "show available formats"),
    func("muxers", E, list_muxers, "show available muxers"),
    func("demuxers", E, list_demuxers, "show available demuxers"),
    func("devices", E, list_devices, "show available devices"),
    func("codecs", E | X, list_codecs, "show available codecs"),
    func("decoders", E, list_decoders, "show available decoders"),
    func("encoders", E, list_encoders, "show available encoders"),
    func("bsfs", E | X, list_bitstream_filters, "show available bit stream filters"),
    func("protocols", E | X, list_protocols, "show available protocols"),
    func("filters", E, list_filters, "show available filters"),
    func("pix_fmts", E, list_pixel_formats, "show available pixel formats"),
    func("layouts", E, list_channel_layouts, "show standard channel layouts"),
    func("sample_fmts", E, list_sample_formats, "show available audio sample formats"),
    func("dispositions", E | X, list_dispositions, "show available stream dispositions"),
    func("colors", E | X, list_colors, "show available color names"),
    func("loglevel", A | X, set_log_level, "set logging level", "loglevel"),
    func("v", A, set_log_level, "set logging level", "loglevel"),
    func("report", X, enable_report, "generate a report"),
    func("max_alloc", A | X, set_max_alloc, "set maximum size of a single allocated block", "bytes"),
    func("cpuflags", A | X, set_cpu_flags, "force specific cpu flags", "flags"),
    func("cpucount", A | X, set_cpu_count, "force specific cpu count", "count"),
    {"hide_banner", OPT_TYPE_BOOL, X, {.dst_ptr = &hide_banner}, "do not show program banner", "hide_banner", {}},
    func("sources", E | X, list_device_sources, "list sources of the input device", "device"),
    func("sinks", E | X, list_device_sinks, "list sinks of the output device", "device"),
};
// clang-format on
} // namespace common_rows_detail

// A reference to the array, not a pointer, so the row count stays part of the type, while programs
// need not name the detail namespace.
inline constexpr const OptionDefinition (&common_option_rows)[COMMON_OPTION_ROW_COUNT] = common_rows_detail::rows;

// A program's whole table: the common rows, then the program's own rows, then the
// terminating zero row. Use as
//   static constexpr auto options = make_option_table(own_rows);
//   static_assert(option_table_first_bad_row(options.data()) < 0);
template <size_t N>
constexpr std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + N + 1>
make_option_table(const OptionDefinition (&own)[N])
{
    // The empty braces zero every element, and the last one is never written afterwards, so it
    // remains as the terminating row. With 5 own rows the table has 38 elements: common rows at 0
    // to 31, own rows at 32 to 36, terminator at 37.
    std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + N + 1> table{};
    for (size_t i = 0; i < COMMON_OPTION_ROW_COUNT; i++)
        table[i] = common_option_rows[i];
    // The own array needs no terminator because the table supplies one. A null name inside it
    // would end the walk early and hide the rows behind it.
    for (size_t i = 0; i < N; i++)
        table[COMMON_OPTION_ROW_COUNT + i] = own[i];
    // Returned by value, so the caller must keep it in static storage, as the usage above does, if
    // pointers to its rows are to stay valid.
    return table;
}
