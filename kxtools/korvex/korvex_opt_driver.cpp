// The command-line driver: splits the arguments into groups, applies the global options,
// creates the complex graphs, opens every input, output and loopback decoder in that
// order, binds the graphs, then corrects the input start times and applies -isync.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_opt.h"
#include "tqformat/tqformat.h"
#include "tqformat/tqio.h"
#include "tqutil/error.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/checked_math.h"
#include "tqutil/tqstring.h"

// Timestamp offsets are sums of user values (-itsoffset, -ss) and container values; they
// saturate instead of wrapping, so a hostile value cannot turn into its opposite.

static int64_t time_or_zero(int64_t t) { return t == NO_TIMESTAMP ? 0 : t; }

// ---- start times ----

// The smallest start of the streams that are read, in microseconds; INT64_MAX when none.
static int64_t earliest_stream_start(const TQFormatContext *ctx)
{
    // INT64_MAX doubles as the "nothing found" answer, so a caller must test for it before doing
    // arithmetic with the result.
    int64_t start = INT64_MAX;
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        const TQStream *st = ctx->streams[i];
        // A discarded stream delivers no packets, so its start must not pull the file's start
        // earlier; a stream without a start has nothing to compare.
        if (st->discard == TQDISCARD_ALL || st->start_time == NO_TIMESTAMP)
            continue;
        // Streams may use different time bases, so each start is converted before comparing:
        // 126000 in a 1/90000 base becomes 1400000.
        int64_t t = tq_rescale_q(st->start_time, st->time_base, TQ_TIME_BASE_Q);
        if (t < start)
            start = t;
    }
    return start;
}

// Recomputes ts_offset for inputs whose format may have timestamp discontinuities, using only the
// streams that are read. It assigns ts_offset instead of adding to it, so it has to run before
// inputs_apply_sync_refs, whose adjustment would otherwise be lost.
int inputs_correct_start_times(void)
{
    const int copyts = transcode_settings.copyts;
    const int start_at_zero = transcode_settings.start_at_zero;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *ifile = input_files[i];
        const TQFormatContext *ctx = ifile->ctx;
        const int64_t reported = ctx->start_time;
        // Recorded for every input, even those skipped below, because inputs_apply_sync_refs reads
        // it as the fallback start.
        ifile->start_time_effective = reported;
        if (reported == NO_TIMESTAMP || !ctx->iformat || !(ctx->iformat->flags & TQFMT_TS_DISCONT))
            continue;
        int64_t new_start = earliest_stream_start(ctx);
        // No stream to take a start from: keep the reported one rather than shift every
        // timestamp of the file by the largest int64.
        if (new_start == INT64_MAX || new_start == reported)
            continue;
        tq_log(nullptr, LOG_LEVEL_VERBOSE, "Correcting start time of Input #%d by %" PRId64 " us.\n", i,
               tq_ts_sat_sub(new_start, reported));
        ifile->start_time_effective = new_start;
        // The shift is what gets subtracted from the file's timestamps. With a reported start of
        // 0, streams starting at 1400000 and no copyts, an unset start_time gives max(1400000, 0)
        // = 1400000, while a start_time of 10000000 gives 10000000. With copyts the timestamps
        // stay as they are, unless start_at_zero asks for the file's own start to be removed.
        int64_t shift;
        if (copyts && start_at_zero)
            shift = new_start;
        else if (copyts)
            shift = 0;
        else
            shift = std::max(new_start, tq_ts_sat_add(time_or_zero(ifile->start_time), reported));
        ifile->ts_offset = tq_ts_sat_sub(ifile->input_ts_offset, shift);
    }
    return 0;
}

// Shifts each input that names a reference so that both share one timeline. A bad index or an
// unsupported copyts combination is an error that ends the run; a reference that is itself
// resynced, or a pair without comparable start times, only leaves that input unadjusted.
int inputs_apply_sync_refs(void)
{
    const int copyts = transcode_settings.copyts;
    for (int i = 0; i < nb_input_files; i++) {
        InputFile *self = input_files[i];
        const int r = self->input_sync_ref;
        // -1 means no reference was given, and an input that refers to itself is already in sync.
        if (r == -1 || r == i)
            continue;
        // This range test must stay ahead of the input_files[r] access below.
        if (r < -1 || r >= nb_input_files) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "-isync for input %d references non-existent input %d.\n", i, r);
            return TQERROR(EINVAL);
        }
        if (copyts && !transcode_settings.start_at_zero) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Use of -isync requires that start_at_zero be set if copyts is set.\n");
            return TQERROR(EINVAL);
        }
        const InputFile *ref = input_files[r];
        // Chains are not followed: if input 2 refers to 1 and 1 refers to 0, input 2 is left
        // alone. A reference pointing at itself counts as not resynced.
        if (ref->input_sync_ref != -1 && ref->input_sync_ref != r) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "-isync for input %d references a resynced input %d. Sync not set.\n",
                   i, r);
            continue;
        }
        int64_t self_start, ref_start;
        // Both starts must come from the same clock. Wall-clock starts are preferred, but if one
        // input lacks one, both fall back to the container starts, since a difference between the
        // two kinds would be meaningless.
        if (self->ctx->start_time_realtime != NO_TIMESTAMP && ref->ctx->start_time_realtime != NO_TIMESTAMP) {
            self_start = self->ctx->start_time_realtime;
            ref_start = ref->ctx->start_time_realtime;
        } else if (self->start_time_effective != NO_TIMESTAMP && ref->start_time_effective != NO_TIMESTAMP) {
            self_start = self->start_time_effective;
            ref_start = ref->start_time_effective;
        } else {
            tq_log(nullptr, LOG_LEVEL_INFO,
                   "Unable to identify start times for Inputs #%d and %d both. No sync adjustment made.\n", i, r);
            continue;
        }
        // With starts of 5000000 and 3000000 and no offset on the reference, the adjustment is
        // +2000000: this input began two seconds later, so its timestamps move two seconds on.
        int64_t adjust = tq_ts_sat_add(tq_ts_sat_sub(self_start, ref_start), ref->input_ts_offset);
        // Without copyts each input's requested start_time also moves its timestamps, so the
        // difference between the two is added back. In the example above, a start_time of 1000000
        // on this input alone raises the adjustment to 3000000.
        if (!copyts)
            adjust = tq_ts_sat_add(adjust,
                                   tq_ts_sat_sub(time_or_zero(self->start_time), time_or_zero(ref->start_time)));
        self->ts_offset = tq_ts_sat_add(self->ts_offset, adjust);
        tq_log(nullptr, LOG_LEVEL_INFO, "Adjusted ts offset for Input #%d by %" PRId64 " us to sync with Input #%d.\n",
               i, adjust, r);
    }
    return 0;
}

// ---- the driver ----

enum FileGroupIndex { GROUP_OUTPUT = 0, GROUP_INPUT = 1, GROUP_DECODER = 2 };

// The kind must be a FileGroupIndex value; anything that is neither input nor output is created as
// a decoder.
static int open_one_file(int kind, FileOptions *o, const char *arg, Scheduler *sch)
{
    switch (kind) {
    case GROUP_INPUT: return ifile_open(o, arg, sch);
    case GROUP_OUTPUT: return of_open(o, arg, sch);
    default: return dec_create(o, arg, sch);
    }
}

// Parses and opens the files of one kind in command-line order, stopping at the first failure. The
// kind indexes both split->groups and kind_names, so the enum, the names and the group kinds
// passed to the splitter must keep the same order.
static int open_file_groups(CommandLineSplit *split, int kind, Scheduler *sch)
{
    static const char *const kind_names[] = {"output", "input", "decoder"};
    const char *name = kind_names[kind];
    ParsedGroupList *list = &split->groups[kind];
    for (int i = 0; i < list->nb_groups; i++) {
        ParsedOptionGroup *g = &list->groups[i];
        FileOptions o;
        // Every file starts from freshly reset options, so settings of one file do not reach the
        // next.
        file_options_reset(&o, g);
        int ret = apply_option_group(&o, g, korvex_option_table());
        if (ret < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error parsing options for %s file %s.\n", name, g->arg);
            options_free(&o);
            return ret;
        }
        tq_log(nullptr, LOG_LEVEL_DEBUG, "Opening an %s file: %s.\n", name, g->arg);
        ret = open_one_file(kind, &o, g->arg, sch);
        // Freed before the result is looked at, so success and failure share one release.
        options_free(&o);
        if (ret < 0) {
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error opening %s file %s.\n", name, g->arg);
            return ret;
        }
        tq_log(nullptr, LOG_LEVEL_DEBUG, "Successfully opened the file.\n");
    }
    return 0;
}

static int create_complex_graphs(GlobalOptions *go, Scheduler *sch)
{
    for (int i = 0; i < go->nb_filtergraph_descriptions; i++) {
        // The graph takes the description over, whatever the result.
        int ret = filtergraph_create(nullptr, &go->filtergraph_descriptions[i], sch, nullptr);
        // The slot is cleared before the result is tested; otherwise global_options_free would
        // free a description the graph already owns. Descriptions after a failing one keep their
        // slots and are freed there.
        go->filtergraph_descriptions[i] = nullptr;
        if (ret < 0)
            return ret;
    }
    return 0;
}

static void global_options_free(GlobalOptions *go)
{
    for (int i = 0; i < go->nb_filtergraph_descriptions; i++)
        tq_freep(&go->filtergraph_descriptions[i]);
    tq_freep(&go->filtergraph_descriptions);
    go->nb_filtergraph_descriptions = 0;
}

// Runs the whole setup in stages, with one exit at finish that releases the option storage on
// success and failure alike. The stage text names the step in the error message.
int parse_command_line(int argc, char **argv, Scheduler *sch)
{
    const OptionDefinition *table = korvex_option_table();
    GlobalOptions go = {sch, nullptr, 0};
    CommandLineSplit split;
    // Zeroed first because the cleanup at finish also runs when the splitting itself fails.
    memset(&split, 0, sizeof(split));
    const char *stage = "splitting the argument list";
    int ret = split_argv_into_groups(&split, argc, argv, table, file_group_kinds, 3);
    if (ret < 0)
        goto finish;

    stage = "parsing global options";
    ret = apply_option_group(&go, &split.global_opts, table);
    if (ret < 0)
        goto finish;

    install_signal_handlers();

    stage = "";
    ret = create_complex_graphs(&go, sch);
    if (ret < 0)
        goto finish;

    stage = "opening input files";
    // Inputs come before outputs: output_file_check_overwrite compares an output path with the
    // inputs already in input_files.
    ret = open_file_groups(&split, GROUP_INPUT, sch);
    if (ret < 0)
        goto finish;
    stage = "opening output files";
    ret = open_file_groups(&split, GROUP_OUTPUT, sch);
    if (ret < 0)
        goto finish;
    stage = "creating loopback decoders";
    ret = open_file_groups(&split, GROUP_DECODER, sch);
    if (ret < 0)
        goto finish;

    stage = "binding filtergraph inputs/outputs";
    ret = filtergraphs_bind_all();
    if (ret < 0)
        goto finish;

    stage = "";
    // The result is not needed, as this function returns 0 on every path.
    inputs_correct_start_times();
    ret = inputs_apply_sync_refs();

finish:
    global_options_free(&go);
    free_split_command_line(&split);
    // ERRTAG_EXIT is a request to stop, not a failure, so it is returned to the caller without an
    // error message.
    if (ret < 0 && ret != ERRTAG_EXIT) {
        char errbuf[64];
        tq_strerror(ret, errbuf, sizeof(errbuf));
        tq_log(nullptr, LOG_LEVEL_FATAL, "Error %s: %s\n", stage, errbuf);
    }
    return ret;
}

// ---- overwriting ----

// An empty message at the quiet level, so that a log callback that ends lines (the
// report file) ends the question's line too.
static void log_quiet_empty_line(void) { tq_log(nullptr, LOG_LEVEL_QUIET, "%s", ""); }

// Same file by identity: "./in.mkv", "in.mkv" and a symlink to it all name one file.
static bool same_existing_file(const char *a, const char *b)
{
    // stat() takes a plain path, so the protocol prefix has to go first.
    tq_strstart(a, "file:", &a);
    tq_strstart(b, "file:", &b);
    struct stat sa, sb;
    // If either path cannot be examined, for example an output that does not exist yet, the two
    // are not treated as the same file.
    if (stat(a, &sa) || stat(b, &sb))
        return false;
    // An inode number is unique only within its device, so both must match.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Returns 0 when the output may be opened, OVERWRITE_REFUSED when an existing file is to be kept,
// and an EINVAL error for contradictory flags or an output that is also an input.
int output_file_check_overwrite(const char *path)
{
    const char *proto = tqio_find_protocol_name(path);
    // Tested before the protocol, so the contradiction is reported for outputs that are not files
    // too.
    if (transcode_settings.overwrite_yes && transcode_settings.overwrite_no) {
        fprintf(stderr, "Error, both -y and -n supplied. Exiting.\n");
        return TQERROR(EINVAL);
    }
    if (!proto || strcmp(proto, "file"))
        return 0;

    if (!transcode_settings.overwrite_yes && tqio_check(path, 0) >= 0) {
        // Without an interactive stdin nobody can answer the question, so it counts as a no, just
        // like -n.
        if (!transcode_settings.interactive_stdin || transcode_settings.overwrite_no) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "File '%s' already exists. Exiting.\n", path);
            return OVERWRITE_REFUSED;
        }
        fprintf(stderr, "File '%s' already exists. Overwrite? [y/N] ", path);
        fflush(stderr);
        log_quiet_empty_line();
        // Restores the default action so that Ctrl-C at the prompt ends the program at once; the
        // program's own handlers return after a yes.
        signal(SIGINT, SIG_DFL);
        if (!ask_yes_no()) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Not overwriting - exiting\n");
            return OVERWRITE_REFUSED;
        }
        install_signal_handlers();
    }

    // This also runs under -y, because opening the output would truncate the very file being read.
    for (int i = 0; i < nb_input_files; i++) {
        const TQFormatContext *ctx = input_files[i]->ctx;
        if (!ctx || !ctx->url || (ctx->iformat && (ctx->iformat->flags & TQFMT_NOFILE)))
            continue;
        // The text comparison catches equal names even where stat() fails; the identity test
        // catches different spellings.
        if (!strcmp(path, ctx->url) || same_existing_file(path, ctx->url)) {
            tq_log(nullptr, LOG_LEVEL_FATAL, "Output %s same as Input #%d - exiting\n", path, i);
            tq_log(nullptr, LOG_LEVEL_WARNING, "Korvex cannot edit existing files in-place.\n");
            return TQERROR(EINVAL);
        }
    }
    return 0;
}
