// The transcoder's usage line and its help: sections of the option table chosen by flags,
// in basic, long or full form.
#include <cstdio>
#include <cstring>

#include "korvex/korvex_opt.h"
#include "opt_common/opt_common_info.h"
#include "tqcodec/bsf.h"
#include "tqcodec/tqcodec.h"
#include "tqfilter/tqfilter.h"
#include "tqformat/tqformat.h"
#include "tqresample/tqresample.h"
#include "tqscale/tqscale.h"
#include "tqutil/opt.h"

// The usage goes through the log, so it follows the log level, while korvex_print_help writes the
// rest of the help to standard output.
void print_usage(void)
{
    tq_log(nullptr, LOG_LEVEL_INFO, "Universal media converter\n");
    tq_log(nullptr, LOG_LEVEL_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           tool_program_name);
    tq_log(nullptr, LOG_LEVEL_INFO, "\n");
}

namespace {

// Short names keep each row of the section table on one line; every one is a single option flag,
// combined below into masks.
constexpr int E = OPT_FLAG_EXIT_AFTER, X = OPT_FLAG_EXPERT, V = OPT_FLAG_VIDEO, U = OPT_FLAG_AUDIO,
              S = OPT_FLAG_SUBTITLE, D = OPT_FLAG_DATA, Fl = OPT_FLAG_PER_FILE, P = OPT_FLAG_PER_STREAM,
              I = OPT_FLAG_INPUT, O = OPT_FLAG_OUTPUT;

// One heading with the masks that select its options. Most sections come in pairs, where the
// advanced one moves the expert flag from rejected to required, so an option appears in one of the
// two and not in both.
struct HelpSection {
    const char *heading;
    // Flags an option must have to be listed under this heading.
    int required;
    // Flags that keep an option out. The input-only section rejects the output flag, for example,
    // so an option valid for both directions is listed under "input and output" instead.
    int rejected;
    bool basic; // also printed by the basic help
};

// In the order of the long help; the basic help prints the marked ones in the same order.
constexpr HelpSection help_sections[] = {
    {"Print help / information / capabilities:", E, X, true},
    {"Advanced information / capabilities:", E | X, 0, false},
    {"Global options (affect whole program instead of just one file):", 0, E | X | Fl, true},
    {"Advanced global options:", X, E | Fl, false},
    {"Per-file options (input and output):", Fl | I | O, E | X | V | U | S | D | P, true},
    {"Advanced per-file options (input and output):", Fl | I | O | X, E | V | U | S | D | P, false},
    {"Per-file options (input-only):", Fl | I, E | X | V | U | S | D | P | O, true},
    {"Advanced per-file options (input-only):", Fl | I | X, E | V | U | S | D | P | O, false},
    {"Per-file options (output-only):", Fl | O, E | X | V | U | S | D | P | I, true},
    {"Advanced per-file options (output-only):", Fl | O | X, E | V | U | S | D | P | I, false},
    {"Per-stream options:", P, E | X | V | U | S | D, true},
    {"Advanced per-stream options:", P | X, E | V | U | S | D, false},
    {"Video options:", V, X | U | S | D, true},
    {"Advanced Video options:", V | X, U | S | D, false},
    {"Audio options:", U, X | V | S | D, true},
    {"Advanced Audio options:", U | X, V | S | D, false},
    {"Subtitle options:", S, X | V | U | D, true},
    {"Advanced Subtitle options:", S | X, V | U | D, false},
    // Data options are few: the expert ones are shown too.
    {"Data stream options:", D, V | U | S, false},
};

} // namespace

// Prints the help in the form named by topic. A null or empty topic gives the basic form; an
// unknown one logs an error and then still prints the basic help.
void korvex_print_help(const char *topic, const char *)
{
    enum { HELP_BASIC, HELP_LONG, HELP_FULL } mode = HELP_BASIC;
    if (topic && !strcmp(topic, "long"))
        mode = HELP_LONG;
    else if (topic && !strcmp(topic, "full"))
        mode = HELP_FULL;
    else if (topic && *topic)
        tq_log(nullptr, LOG_LEVEL_ERROR, "Unknown help option '%s'.\n", topic);

    print_usage();
    printf("Getting help:\n"
           "    -h      -- print basic options\n"
           "    -h long -- print more options\n"
           "    -h full -- print all options (including all format and codec specific options, very long)\n"
           "    -h type=name -- print all options for the named decoder/encoder/demuxer/muxer/filter/bsf/protocol\n"
           "    See -h full for every option of %s.\n"
           "\n"
           "Per-stream options can be followed by :<stream_spec> to apply that option to specific streams only. "
           "<stream_spec> can be a stream index, or v/a/s for video/audio/subtitle (see manual for full syntax).\n"
           "\n",
           tool_program_name);

    // The long and full forms print every section, while the basic form prints only the marked
    // ones. An option whose flags fit no section's masks would not appear in any form.
    for (const HelpSection &s : help_sections)
        if (mode != HELP_BASIC || s.basic)
            print_option_table_help(korvex_option_table(), s.heading, s.required, s.rejected);
    printf("\n");
    // Pushes the buffered sections out before the library option lists follow, so they stay ahead
    // even if those lists take another output path.
    fflush(stdout);

    // Only the full form adds the options of the libraries themselves. Each mask picks the options
    // that matter for that library: encoding and decoding for codecs, formats and scaling, and
    // audio alone for the resampler.
    if (mode == HELP_FULL) {
        print_class_options(tqcodec_get_class(), TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM);
        print_class_options(tqformat_get_class(), TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM);
        print_class_options(tqs_get_class(), TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM);
        print_class_options(tqr_get_class(), TQ_OPT_FLAG_AUDIO_PARAM);
        // Filters, like the bitstream filters below, are selected by media type as well as by
        // their own flag, since their options describe the data they process rather than encoding
        // or decoding.
        print_class_options(tqfilter_get_class(),
                            TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_FILTERING_PARAM);
        print_class_options(tq_bsf_get_class(),
                            TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_AUDIO_PARAM | TQ_OPT_FLAG_BSF_PARAM);
    }
}
