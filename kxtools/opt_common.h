// The options every media program answers (help, version, listings, log level, report),
// as the 32 rows that begin each program's option table.
#pragma once

#include <array>
#include <cstddef>

#include "cmdutils.h"

// Handlers of the common rows: (option context, option name as typed, argument or null).
int print_license(void *optctx, const char *opt, const char *arg);
// Shared by four rows: "h", "?", "help" and "-help". Only "h" lacks the expert flag, so the other
// spellings are marked as expert options.
int print_help_topic(void *optctx, const char *opt, const char *arg);
int print_version(void *optctx, const char *opt, const char *arg);
int print_build_configuration(void *optctx, const char *opt, const char *arg);
// From here to list_colors each handler serves a single row. All of those rows carry the exit
// flag, and none takes an argument or names one.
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
// Serves both "loglevel" and "v". The rows differ only in name and in the expert flag, which "v"
// doesn't have.
int set_log_level(void *optctx, const char *opt, const char *arg);
// Its row has neither the argument flag nor the exit flag: "report" stands alone on the command
// line.
int enable_report(void *optctx, const char *opt, const char *arg);
// This handler and the two for CPU settings have rows that require an argument and don't carry the
// exit flag. The argument arrives as text, so each handler has to parse it itself.
int set_max_alloc(void *optctx, const char *opt, const char *arg);
int set_cpu_flags(void *optctx, const char *opt, const char *arg);
int set_cpu_count(void *optctx, const char *opt, const char *arg);
// The rows of this handler and the next name a "device" argument but don't set the argument flag,
// as the help rows do with "topic". A handler must therefore be ready for a null argument.
int list_device_sources(void *optctx, const char *opt, const char *arg);
int list_device_sinks(void *optctx, const char *opt, const char *arg);

// Must equal the number of rows in common_option_rows. One row too many fails to compile, but one
// too few leaves a zeroed row at the end, which would look like the terminating row in the middle
// of a program's table.
#define COMMON_OPTION_ROW_COUNT 32

namespace common_rows_detail {
// Short names that keep the rows below readable. They sit in a namespace of their own because
// single letters in a header would clash with names in the files that include it.
constexpr int E = OPT_FLAG_EXIT_AFTER;
constexpr int X = OPT_FLAG_EXPERT;
constexpr int A = OPT_FLAG_TAKES_ARG;
// Builds a row whose action is a handler call. argname is only the label for the argument; whether
// one is required is set by A in flags, so the two have to be kept in step by hand.
constexpr OptionDefinition func_row(const char *name, int flags, OptionHandler h, const char *help,
                                    const char *argname = nullptr)
{
    // Sets the func_arg member of the union, which has to agree with OPT_TYPE_FUNC. A row that
    // writes to a variable uses dst_ptr instead and can't be built here.
    return OptionDefinition{name, OPT_TYPE_FUNC, flags, {.func_arg = h}, help, argname, {}};
}
} // namespace common_rows_detail

// Being inline and constexpr, the table can live in a header included by many files and be copied
// while compiling. Every row comes from func_row except "hide_banner", which is a boolean with the
// address of the variable it sets. When adding a row, raise COMMON_OPTION_ROW_COUNT as well.
inline constexpr OptionDefinition common_option_rows[COMMON_OPTION_ROW_COUNT] = {
    common_rows_detail::func_row("L", common_rows_detail::E, print_license, "show license"),
    common_rows_detail::func_row("license", common_rows_detail::E, print_license, "show license"),
    common_rows_detail::func_row("h", common_rows_detail::E, print_help_topic, "show help", "topic"),
    common_rows_detail::func_row("?", common_rows_detail::E | common_rows_detail::X, print_help_topic, "show help", "topic"),
    common_rows_detail::func_row("help", common_rows_detail::E | common_rows_detail::X, print_help_topic, "show help", "topic"),
    common_rows_detail::func_row("-help", common_rows_detail::E | common_rows_detail::X, print_help_topic, "show help", "topic"),
    common_rows_detail::func_row("version", common_rows_detail::E, print_version, "show version"),
    common_rows_detail::func_row("buildconf", common_rows_detail::E | common_rows_detail::X, print_build_configuration,
                                 "show build configuration"),
    common_rows_detail::func_row("formats", common_rows_detail::E | common_rows_detail::X, list_formats, "show available formats"),
    common_rows_detail::func_row("muxers", common_rows_detail::E, list_muxers, "show available muxers"),
    common_rows_detail::func_row("demuxers", common_rows_detail::E, list_demuxers, "show available demuxers"),
    common_rows_detail::func_row("devices", common_rows_detail::E, list_devices, "show available devices"),
    common_rows_detail::func_row("codecs", common_rows_detail::E | common_rows_detail::X, list_codecs, "show available codecs"),
    common_rows_detail::func_row("decoders", common_rows_detail::E, list_decoders, "show available decoders"),
    common_rows_detail::func_row("encoders", common_rows_detail::E, list_encoders, "show available encoders"),
    common_rows_detail::func_row("bsfs", common_rows_detail::E | common_rows_detail::X, list_bitstream_filters,
                                 "show available bit stream filters"),
    common_rows_detail::func_row("protocols", common_rows_detail::E | common_rows_detail::X, list_protocols,
                                 "show available protocols"),
    common_rows_detail::func_row("filters", common_rows_detail::E, list_filters, "show available filters"),
    common_rows_detail::func_row("pix_fmts", common_rows_detail::E, list_pixel_formats, "show available pixel formats"),
    common_rows_detail::func_row("layouts", common_rows_detail::E, list_channel_layouts, "show standard channel layouts"),
    common_rows_detail::func_row("sample_fmts", common_rows_detail::E, list_sample_formats,
                                 "show available audio sample formats"),
    common_rows_detail::func_row("dispositions", common_rows_detail::E | common_rows_detail::X, list_dispositions,
                                 "show available stream dispositions"),
    common_rows_detail::func_row("colors", common_rows_detail::E | common_rows_detail::X, list_colors,
                                 "show available color names"),
    common_rows_detail::func_row("loglevel", common_rows_detail::A | common_rows_detail::X, set_log_level, "set logging level",
                                 "loglevel"),
    common_rows_detail::func_row("v", common_rows_detail::A, set_log_level, "set logging level", "loglevel"),
    common_rows_detail::func_row("report", common_rows_detail::X, enable_report, "generate a report"),
    common_rows_detail::func_row("max_alloc", common_rows_detail::A | common_rows_detail::X, set_max_alloc,
                                 "set maximum size of a single allocated block", "bytes"),
    common_rows_detail::func_row("cpuflags", common_rows_detail::A | common_rows_detail::X, set_cpu_flags,
                                 "force specific cpu flags", "flags"),
    common_rows_detail::func_row("cpucount", common_rows_detail::A | common_rows_detail::X, set_cpu_count,
                                 "force specific cpu count", "count"),
    OptionDefinition{"hide_banner", OPT_TYPE_BOOL, common_rows_detail::X, {.dst_ptr = &hide_banner},
                     "do not show program banner", "hide_banner", {}},
    common_rows_detail::func_row("sources", common_rows_detail::E | common_rows_detail::X, list_device_sources,
                                 "list sources of the input device", "device"),
    common_rows_detail::func_row("sinks", common_rows_detail::E | common_rows_detail::X, list_device_sinks,
                                 "list sinks of the output device", "device"),
};

// A program's whole table: the common rows, then the program's own rows, then the
// terminating zero row. Use as
//   static constexpr auto options = make_option_table(own_rows);
//   static_assert(option_table_first_bad_row(options.data()) < 0);
template <size_t N>
constexpr std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + N + 1> make_option_table(const OptionDefinition (&own)[N])
{
    // The braces zero every element, and the two loops leave the last one alone, so it remains as
    // the terminating row. With 5 own rows the table has 38: 0 to 31 common, 32 to 36 own, 37 the
    // end.
    std::array<OptionDefinition, COMMON_OPTION_ROW_COUNT + N + 1> table{};
    for (size_t i = 0; i < COMMON_OPTION_ROW_COUNT; i++)
        table[i] = common_option_rows[i];
    // N is deduced from the array's type, so own must be a real array and not a pointer. It should
    // hold no terminating row of its own, since that would end up ahead of the real end.
    for (size_t i = 0; i < N; i++)
        table[COMMON_OPTION_ROW_COUNT + i] = own[i];
    // Returned by value, so the program's table is complete at compile time when the result
    // initialises a constexpr variable, and a static_assert can check it.
    return table;
}
