// Banner, -version, -buildconf and -L: how every media program identifies itself.
#include <cstdio>
#include <cstring>
#include <string>

#include "kx_build_config.h"
#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"

#include "tqcodec/tqcodec.h"
#include "tqdevice/tqdevice.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/version.h"

// Prints the program's name, version, build settings and licence, and the versions of the
// libraries it runs with. The banner, -version and -buildconf write through tq_log, so the
// installed callback decides where the text goes, and the two option handlers switch that callback
// to stdout before they print; -L writes to stdout directly. The library lines come from a table
// that ends at a null name and can be swapped at run time. A flag shared by all calls keeps the
// configuration warning to a single appearance until it is reset.
#define INDENT "  "

// A library appears here once its header publishes the interface version it offers, so
// the list grows with the platform without changes here.
#define LIBRARY_ROW(name, upper)                                                                             \
    {#name, upper##_VERSION_MAJOR, upper##_VERSION_MINOR, upper##_VERSION_MICRO, name##_version,            \
     name##_configuration},

// Each row pairs the version numbers compiled in from the header with functions that ask the
// loaded library, so the two can be shown side by side. LIBRARY_ROW(tqcodec, TQCODEC) gives the
// name "tqcodec", the TQCODEC_VERSION_ numbers and the functions tqcodec_version and
// tqcodec_configuration. The null name in the last row ends the loop in print_library_versions.
static const LibraryVersionRow default_library_rows[] = {
    LIBRARY_ROW(tqutil, TQUTIL)
#ifdef TQCODEC_VERSION_MAJOR
    LIBRARY_ROW(tqcodec, TQCODEC)
#endif
#ifdef TQFORMAT_VERSION_MAJOR
    LIBRARY_ROW(tqformat, TQFORMAT)
#endif
#ifdef TQDEVICE_VERSION_MAJOR
    LIBRARY_ROW(tqdevice, TQDEVICE)
#endif
#ifdef TQFILTER_VERSION_MAJOR
    LIBRARY_ROW(tqfilter, TQFILTER)
#endif
#ifdef TQSCALE_VERSION_MAJOR
    LIBRARY_ROW(tqscale, TQSCALE)
#endif
#ifdef TQRESAMPLE_VERSION_MAJOR
    LIBRARY_ROW(tqresample, TQRESAMPLE)
#endif
    {nullptr, 0, 0, 0, nullptr, nullptr},
};

// Never null, because the setter turns null into the default table; the printing loop relies on
// that.
static const LibraryVersionRow *library_rows = default_library_rows;
static bool mismatch_reported;

// Returns the previous table so that the caller can put it back; null selects the default. Only
// the pointer is kept, so the rows must outlive their use and must end with a null name.
const LibraryVersionRow *set_library_version_rows(const LibraryVersionRow *rows)
{
    const LibraryVersionRow *old = library_rows;
    library_rows = rows ? rows : default_library_rows;
    return old;
}

// Nothing else clears the flag, so without this call the warning appears at most once in a
// process.
void reset_library_mismatch_warning(void) { mismatch_reported = false; }

// Ignores the context and the level: whatever reaches the callback is written as it is, with no
// prefix.
void log_to_stdout_callback(void *, int, const char *fmt, va_list vl) { std::vfprintf(stdout, fmt, vl); }

void print_program_version_line(const char *indent)
{
    tq_log(nullptr, LOG_LEVEL_INFO, "%s%s version %s Copyright (c) %d-%d the KX tools developers\n", indent,
           tool_program_name, KX_VERSION_TEXT, tool_first_year, kx_copyright_last_year);
}

// The two flags for lines and configuration are independent. The first pair of numbers is what the
// program was compiled against and the second what the library reports now; 60, 3, 100 prints as
// "60.  3.100".
void print_library_versions(int flags)
{
    const char *indent = (flags & SHOW_VERSION_INDENT) ? INDENT : "";
    for (const LibraryVersionRow *row = library_rows; row->name; row++) {
        if (flags & SHOW_VERSION_LINES) {
            unsigned v = row->version();
            tq_log(nullptr, LOG_LEVEL_INFO, "%slib%-11s %2d.%3d.%3d / %2u.%3u.%3u\n", indent, row->name, row->major,
                   row->minor, row->micro, TQ_VERSION_MAJOR_OF(v), TQ_VERSION_MINOR_OF(v), TQ_VERSION_MICRO_OF(v));
        }
        if (flags & SHOW_VERSION_CONFIG) {
            const char *cfg = row->configuration();
            // A library built with the same configuration as the program prints nothing. The
            // warning goes above the first one that differs, and later ones add only their own
            // configuration line.
            if (std::strcmp(cfg, KX_CONFIGURATION_TEXT) != 0) {
                if (!mismatch_reported) {
                    tq_log(nullptr, LOG_LEVEL_INFO, "%sWARNING: library configuration mismatch\n", indent);
                    mismatch_reported = true;
                }
                tq_log(nullptr, LOG_LEVEL_INFO, "%s%-11s configuration: %s\n", indent, row->name, cfg);
            }
        }
    }
}

// The indent applies to the first line only; the two below it are always indented, so under
// -version they still sit beneath a flush-left program line.
static void print_program_info(const char *indent)
{
    print_program_version_line(indent);
    tq_log(nullptr, LOG_LEVEL_INFO, "%sbuilt with %s\n", INDENT, KX_COMPILER_TEXT);
    tq_log(nullptr, LOG_LEVEL_INFO, "%sconfiguration: %s\n", INDENT, KX_CONFIGURATION_TEXT);
}

void print_banner(int argc, char **argv, const OptionDefinition *table)
{
    // With -version on the command line the handler prints the same details itself, so the banner
    // would repeat them. hide_banner is read at this moment, so setting it later has no effect on
    // this banner.
    if (find_option_in_argv(argc, argv, table, "version") || hide_banner)
        return;
    print_program_info(INDENT);
    print_library_versions(SHOW_VERSION_INDENT | SHOW_VERSION_CONFIG);
    print_library_versions(SHOW_VERSION_INDENT | SHOW_VERSION_LINES);
}

int print_version(void *, const char *, const char *)
{
    tq_log_set_callback(log_to_stdout_callback);
    print_program_info("");
    print_library_versions(SHOW_VERSION_LINES);
    return 0;
}

// One configure option per line. Options are separated by " --", except that a value
// written after "pkg-config" with a space stays in the same piece.
void print_configuration_lines(const char *configuration)
{
    std::string cfg = configuration;
    // First every " --" becomes "~--", then the "~" after "pkg-config" turns back into a space. So
    // "--enable-a --pkg-config=pkg-config --static --enable-b" splits into "--enable-a",
    // "--pkg-config=pkg-config --static" and "--enable-b". The order matters: the second pass
    // looks for the marks the first one leaves.
    for (size_t pos = 0; (pos = cfg.find(" --", pos)) != std::string::npos; pos++)
        cfg[pos] = '~';
    for (size_t pos = 0; (pos = cfg.find("pkg-config~", pos)) != std::string::npos; pos++)
        cfg[pos + std::strlen("pkg-config")] = ' ';
    tq_log(nullptr, LOG_LEVEL_INFO, "\n%sconfiguration:\n", INDENT);
    size_t start = 0;
    // The last piece has no mark after it, so its end is the end of the text; start then moves one
    // past the size, which stops the loop. Empty pieces are skipped.
    while (start <= cfg.size()) {
        size_t end = cfg.find('~', start);
        if (end == std::string::npos)
            end = cfg.size();
        if (end > start)
            tq_log(nullptr, LOG_LEVEL_INFO, "%s%s%s\n", INDENT, INDENT, cfg.substr(start, end - start).c_str());
        start = end + 1;
    }
}

int print_build_configuration(void *, const char *, const char *)
{
    tq_log_set_callback(log_to_stdout_callback);
    print_configuration_lines(KX_CONFIGURATION_TEXT);
    return 0;
}

int print_license(void *, const char *, const char *)
{
    // A program linked with a GPL codec library is under the GPL as a whole.
    const char *license = tqcodec_license();
    // Only the first three characters count: "GPL version 3" selects the General licence, while
    // "LGPL version 3" starts with L and selects the Lesser one.
    const char *kind = std::strncmp(license, "GPL", 3) == 0 ? "General Public License" : "Lesser General Public License";
    std::printf("%s version %s Copyright (c) %d-%d the KX tools developers\n", tool_program_name, KX_VERSION_TEXT,
                tool_first_year, kx_copyright_last_year);
    std::printf("\n%s is free software; you can redistribute it and/or modify it under the terms of the\n"
                "GNU %s (%s) as published by the Free Software\n"
                "Foundation.\n\n"
                "%s is distributed in the hope that it will be useful, but WITHOUT ANY WARRANTY;\n"
                "without even the implied warranty of MERCHANTABILITY or FITNESS FOR A PARTICULAR\n"
                "PURPOSE. See the GNU %s for more details.\n",
                tool_program_name, kind, license, tool_program_name, kind);
    std::fflush(stdout);
    return 0;
}
