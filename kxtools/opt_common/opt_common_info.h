// The informational side of the common options: banner and versions, help printers,
// catalogue listings, the start-up prescan of the log options and the report file.
// The handlers of the common rows themselves are declared in opt_common.h.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "cmdutils/cmdutils.h"
#include "kx_build_config.h"

struct TQClass;
struct TQCodec;
struct TQInputFormat;
struct TQOutputFormat;
struct TQDictionary;
struct TQDeviceInfoList;

// The last year of the banner's copyright range.
inline constexpr int kx_copyright_last_year = KX_BUILD_YEAR;

// ---- banner and versions ----

// Logs the banner at info level unless "version" is on the command line or hide_banner
// is set. Call after prescan_log_options and before the full parse.
void print_banner(int argc, char **argv, const OptionDefinition *table);

#define SHOW_VERSION_INDENT 1 // two spaces before every line
#define SHOW_VERSION_LINES  2 // "libNAME built-against / run-time" lines
#define SHOW_VERSION_CONFIG 4 // compare each library's configuration with the program's
void print_library_versions(int flags);

// Logs "<indent><program> version <text> Copyright (c) <first>-<last> ..." at info level.
void print_program_version_line(const char *indent);

// One media library as the banner reports it.
struct LibraryVersionRow {
    const char *name; // printed after "lib"
    int major, minor, micro; // the interface the program was built against
    unsigned (*version)(void);
    const char *(*configuration)(void);
};
// The rows print_library_versions walks (in the fixed library order), ending with a row
// whose name is null. Tests may replace them; returns the previous table.
const LibraryVersionRow *set_library_version_rows(const LibraryVersionRow *rows);
// Forgets that the configuration mismatch was reported (tests only).
void reset_library_mismatch_warning(void);

// Logs a configure line as -buildconf does: a header, then one option per line.
void print_configuration_lines(const char *configuration);

// Writes every message, whatever its level and context, to standard output unprefixed.
void log_to_stdout_callback(void *ctx, int level, const char *fmt, va_list vl);

// ---- help ----

// One section of a program's help: title, then "-%-17s  %s" per row carrying every bit
// of req_flags and none of rej_flags; a final "\n" always.
void print_option_table_help(const OptionDefinition *options, const char *title, int req_flags, int rej_flags);
// Shows the options of a class with those flags, then those of every child class.
void print_class_options(const TQClass *cls, int flags);

enum CodecHelpKind { CODEC_HELP_DECODER, CODEC_HELP_ENCODER };
void print_codec_help(const char *name, CodecHelpKind kind);
void print_codec_capabilities(const TQCodec *codec);
void print_filter_help(const char *name);
void print_bsf_help(const char *name);

// ---- devices (sources and sinks) ----

// The device library's operations the sources and sinks listings use: the library's own
// by default, a fixture in tests.
struct DeviceListOps {
    const TQInputFormat *(*input_audio_next)(const TQInputFormat *prev);
    const TQInputFormat *(*input_video_next)(const TQInputFormat *prev);
    const TQOutputFormat *(*output_audio_next)(const TQOutputFormat *prev);
    const TQOutputFormat *(*output_video_next)(const TQOutputFormat *prev);
    int (*list_input_sources)(const TQInputFormat *device, const char *device_name, TQDictionary *opts,
                              TQDeviceInfoList **list);
    int (*list_output_sinks)(const TQOutputFormat *device, const char *device_name, TQDictionary *opts,
                             TQDeviceInfoList **list);
    void (*free_list)(TQDeviceInfoList **list);
};
// Replaces the operations (null: the library's own). Returns the previous set.
const DeviceListOps *set_device_list_ops(const DeviceListOps *ops);

// ---- log options and the report ----

// Start-up of every media program: checks the table rules (a broken rule ends the
// process with a failure status), applies the first -loglevel/-v, opens the report for
// -report or KXREPORT, and notes -hide_banner.
void prescan_log_options(int argc, char **argv, const OptionDefinition *table);

// Opens the report once per process (0 at once when open). env: the KXREPORT text or
// null. *file (when file is not null) receives the stream. 0 or a negative error.
int open_report_file(const char *env, FILE **file);
void report_file_log_callback(void *ctx, int level, const char *fmt, va_list vl);
// Writes argv to the open report as "Command line:" and the quoted words.
void report_write_command_line(int argc, char **argv);
// Appends word to f quoted as the report writes it (passwords of URLs masked).
void report_quote_word(FILE *f, const char *word);

// Tests: the clock the report names its file from; null restores time().
void set_report_time_source(time_t (*now)(void));
// Tests: closes the report, restores the default log callback and the level 48.
void close_report_file(void);
int report_file_level(void);
