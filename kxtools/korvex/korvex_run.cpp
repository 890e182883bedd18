// The transcoder's main flow: set-up, the wait loop with keyboard commands, the outcome
// and its exit status, cleanup and the final messages.
#include "korvex/korvex.h"

#include <csignal>
#include <cstring>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex_graphprint.h"
#include "opt_common/opt_common.h"
#include "opt_common/opt_common_info.h"
#include "tqdevice/tqdevice.h"
#include "tqformat/tqformat.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

// The process-wide tables of the run. transcode_finish frees the entries, then the arrays, and
// sets the counts back to zero, so a loop over them afterwards does nothing.
InputFile **input_files;
int nb_input_files;
OutputFile **output_files;
int nb_output_files;
FilterGraph **filtergraphs;
int nb_filtergraphs;
Decoder **standalone_decoders;
int nb_standalone_decoders;
FILE *vstats_file;

namespace {

// Between wake-ups of the wait loop, at most one key per this period.
constexpr int64_t KEY_POLL_PERIOD_US = 100000;
// The command entry waits for keys in slices this long, checking signals in between.
constexpr int COMMAND_KEY_SLICE_MS = 50;

// Starts at 0, so the first pass of an interactive run normally polls the keyboard at once.
int64_t last_key_poll_time;

// Clock and process times taken when transcode_run begins; the -benchmark line prints the
// differences from them.
struct Benchmark {
    int64_t real_start;
    ProcessTimes times_start;
};
Benchmark bench;

constexpr char key_help[] =
    "key    function\n"
    "?      show this help\n"
    "+      increase verbosity\n"
    "-      decrease verbosity\n"
    "c      Send command to first matching filter supporting it\n"
    "C      Send/Queue command to all matching filters\n"
    "h      dump packets/hex press to cycle through the 3 states\n"
    "q      quit\n"
    "s      Show QP histogram\n";

void log_empty_quiet_line(void) { tq_log(nullptr, LOG_LEVEL_QUIET, "%s", ""); }

// Runs inside the wait loop, so no progress report is printed until the line is complete; the
// scheduler's threads keep working meanwhile.
void enter_filter_command(int key)
{
    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    char line[4096];
    int last = read_command_line(line, sizeof(line));
    fprintf(stderr, "\n");
    FilterCommand cmd;
    // A line cut short by a signal (0) or a console failure (negative) is not parsed; it counts as
    // zero fields and ends in the parse error below.
    int n = last > 0 ? parse_filter_command(line, &cmd) : 0;
    // Target, time and command are required. The argument may be absent, and cmd.arg is then the
    // empty string left by the parser.
    if (n < 3) {
        tq_log(nullptr, LOG_LEVEL_ERROR, "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n, line);
        return;
    }
    tq_log(nullptr, LOG_LEVEL_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", cmd.target, cmd.time,
           cmd.command, cmd.arg);
    filtergraph_send_command_all(&cmd, key == 'C');
}

// Steps 2-4 of one wait-loop pass after the wait. True when the loop ends.
bool wait_loop_pass(int64_t timer_start, int64_t transcode_ts)
{
    int64_t now = monotonic_time_us();
    // Tested before the keyboard and the report, so a signal ends the loop without one more
    // periodic report; transcode_run prints the final one.
    if (received_signal_count.load())
        return true;
    if (runtime_settings.interactive_stdin && now - last_key_poll_time >= KEY_POLL_PERIOD_US) {
        int key = read_console_key();
        last_key_poll_time = now;
        if (handle_console_key(key))
            return true;
    }
    print_progress_report(0, timer_start, now, transcode_ts);
    return false;
}

}  // namespace

// Collects keys into buf, without the closing newline and always zero-terminated. Returns the key
// that ended the line, 0 when a signal cut it short, or a negative value when no usable key ended
// it.
int read_command_line(char *buf, int size)
{
    int n = 0, key = CONSOLE_KEY_NONE;
    buf[0] = 0;
    for (;;) {
        // Waiting in slices keeps a signal effective and the core idle while the user types.
        key = console_wait_key(COMMAND_KEY_SLICE_MS);
        if (key == CONSOLE_KEY_NONE && !received_signal_count.load())
            continue;
        if (key < 0 || key == '\n' || key == '\r')
            break;
        if (key > 0)
            buf[n++] = (char)key;
        // One byte stays free for the final zero: with a size of 4096, 4095 characters are kept
        // and buf[4095] takes the terminator.
        if (n >= size - 1) {
            // The line is full: the key read next closes it and is not kept.
            key = console_wait_key(0);
            break;
        }
    }
    buf[n] = 0;
    if (key == CONSOLE_KEY_NONE && received_signal_count.load())
        return 0;
    // A key value of zero is turned into -1, so that 0 keeps its one meaning of "interrupted by a
    // signal".
    return key < 0 ? key : (key ? key : -1);
}

// Returns how many fields were filled, 0 to 4. "all -1 volume 0.5" gives 4, with time -1.0 and
// argument "0.5"; "all -1 volume" gives 3. The last field runs to the end of the line and may
// contain spaces. sscanf reports an empty line as EOF, which becomes 0.
int parse_filter_command(const char *line, FilterCommand *cmd)
{
    // Fields that sscanf does not reach must read as empty strings and zero, since the caller uses
    // cmd.arg after a match of three fields.
    memset(cmd, 0, sizeof(*cmd));
    int n = sscanf(line, "%63[^ ] %lf %255[^ ] %255[^\n]", cmd->target, &cmd->time, cmd->command, cmd->arg);
    return n < 0 ? 0 : n;
}

// Nonzero asks the wait loop to end, which 'q' alone does; a key without a case here is ignored.
int handle_console_key(int key)
{
    switch (key) {
    case '+':
        tq_log_set_level(tq_log_get_level() + 10);
        return 0;
    case '-':
        tq_log_set_level(tq_log_get_level() - 10);
        return 0;
    case 'c':
    case 'C':
        enter_filter_command(key);
        return 0;
    case '?':
        fputs(key_help, stderr);
        return 0;
    case 'q':
        tq_log(nullptr, LOG_LEVEL_INFO, "\n\n[q] command received. Exiting.\n\n");
        return 1;
    default:
        return 0;
    }
}

// Folds one trailer result e into the result so far, r. The first real error wins, while end of
// file gives way to a later error: EOF then -5 gives -5, -5 then -32 stays -5. Positive values
// become 0.
int merge_trailer_result(int r, int e)
{
    if (e < 0 && (r >= 0 || r == ERRTAG_EOF))
        return e;
    return r < 0 ? r : 0;
}

// The order sets the priority: too many errors (69) beats a signal (255), and a signal beats
// whatever else ret holds. A run interrupted with ret -5 therefore exits with 255, and ERRTAG_EXIT
// without a signal gives 0.
int transcode_exit_status(int ret, int signal_count)
{
    if (ret == ERRTAG_ERROR_RATE)
        return 69;
    if (signal_count)
        return 255;
    if (ret == ERRTAG_EXIT)
        return 0;
    return ret;
}

void transcode_setup(int argc, char **argv)
{
    restrict_dll_search_path();
    setvbuf(stderr, nullptr, _IONBF, 0);
    // A closed output or progress pipe must come back as EPIPE, not end the process.
    signal(SIGPIPE, SIG_IGN);
    tq_log_set_flags(LOG_FLAG_SKIP_REPEATED);
    use_media_library_layers();
    // Logging options are looked up ahead of the real parsing, so that they already apply to the
    // banner and to messages logged during parsing.
    prescan_log_options(argc, argv, korvex_option_table());
    tqdevice_register_all();
    tqformat_network_init();
    print_banner(argc, argv, korvex_option_table());
}

// Returns an exit status and sets *stop when the program should end with it. *stop is cleared on
// the last path alone, so each early return ends the run, even one with status 0.
int transcode_prepare(int argc, char **argv, Scheduler *sch, int *stop)
{
    *stop = 1;
    int ret = parse_command_line(argc, argv, sch);
    if (ret < 0)
        // A refused overwrite wrote nothing: a plain failure status, not an error code.
        return ret == ERRTAG_EXIT ? 0 : ret == OVERWRITE_REFUSED ? 1 : ret;
    if (nb_output_files <= 0 && nb_input_files == 0) {
        print_usage();
        // The suite ships no manual pages; the help is where the options are described.
        tq_log(nullptr, LOG_LEVEL_WARNING, "Use -h to get full help.\n");
        return 1;
    }
    if (nb_output_files <= 0) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "At least one output file must be specified\n");
        return 1;
    }
    *stop = 0;
    return 0;
}

// Starts the scheduler, waits in steps of stats_period, stops it, then writes the trailers and the
// final report. The returned error still has to go through transcode_exit_status to become an exit
// status.
int transcode_run(Scheduler *sch)
{
    bench.real_start = monotonic_time_us();
    bench.times_start = get_process_times();

    print_stream_mapping();
    // Set before the start, so that a failure in scheduler_start also gets the "Conversion
    // failed!" message of transcode_finish.
    transcode_started.store(1);
    int64_t timer_start = monotonic_time_us();
    int64_t transcode_ts = NO_TIMESTAMP;
    // A start failure (the scheduler is then stopped already) is the transcoding result
    // and still gets the trailers and the final report.
    int ret = scheduler_start(sch);
    if (ret >= 0) {
        if (runtime_settings.interactive_stdin)
            tq_log(nullptr, LOG_LEVEL_INFO, "Press [q] to stop, [?] for help\n");
        // Taken again here so that the time spent starting up is not counted as transcoding time;
        // the earlier value serves a failed start.
        timer_start = monotonic_time_us();
        for (;;) {
            // Nonzero means the muxers are done or a task failed; zero means the period ran out
            // and it is time for a pass.
            if (scheduler_wait(sch, runtime_settings.stats_period, &transcode_ts))
                break;
            if (wait_loop_pass(timer_start, transcode_ts))
                break;
        }
        // Joins the threads, so the trailers below are written with no muxer thread running, and
        // replaces transcode_ts with the furthest timestamp reached.
        ret = scheduler_stop(sch, &transcode_ts);
    }
    for (int i = 0; i < nb_output_files; i++)
        ret = merge_trailer_result(ret, output_file_write_trailer(output_files[i]));

    log_empty_quiet_line();
    print_progress_report(1, timer_start, monotonic_time_us(), transcode_ts);

    if (ret >= 0 && runtime_settings.benchmark) {
        int64_t real = monotonic_time_us() - bench.real_start;
        ProcessTimes t = get_process_times();
        tq_log(nullptr, LOG_LEVEL_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
               (t.user_us - bench.times_start.user_us) / 1000000.0,
               (t.system_us - bench.times_start.system_us) / 1000000.0, real / 1000000.0);
    }
    return ret;
}

// The graph description comes first because it reads the graphs and files that are freed right
// after it. An error there replaces a status of 0 but not an earlier failure.
int transcode_finish(int status, Scheduler **psch)
{
    // A description that could not be written is lost output: the run then fails with its error.
    if ((runtime_settings.print_graphs || runtime_settings.print_graphs_file) && nb_output_files > 0) {
        int ret = graph_print_all(filtergraphs, nb_filtergraphs, input_files, nb_input_files, output_files,
                                  nb_output_files);
        if (ret < 0 && status == 0)
            status = ret;
    }
    if (runtime_settings.benchmark)
        tq_log(nullptr, LOG_LEVEL_INFO, "bench: maxrss=%lldKiB\n", (long long)get_peak_memory_kib());

    for (int i = 0; i < nb_filtergraphs; i++)
        filtergraph_free(&filtergraphs[i]);
    tq_freep(&filtergraphs);
    nb_filtergraphs = 0;
    for (int i = 0; i < nb_output_files; i++)
        output_file_free(&output_files[i]);
    tq_freep(&output_files);
    nb_output_files = 0;
    for (int i = 0; i < nb_input_files; i++)
        input_file_close(&input_files[i]);
    tq_freep(&input_files);
    nb_input_files = 0;
    for (int i = 0; i < nb_standalone_decoders; i++)
        decoder_free(&standalone_decoders[i]);
    tq_freep(&standalone_decoders);
    nb_standalone_decoders = 0;
    if (vstats_file) {
        // fclose writes out what is still buffered, so a full disk may show up here; it is logged
        // and leaves the status alone.
        if (fclose(vstats_file))
            tq_log(nullptr, LOG_LEVEL_ERROR, "Error closing vstats file, loss of information possible: %s\n",
                   strerror(errno));
        vstats_file = nullptr;
    }
    tq_freep(&runtime_settings.vstats_path);
    stats_files_close();
    hwdev_release_all();
    tq_freep(&runtime_settings.filter_threads);
    tq_freep(&runtime_settings.print_graphs_file);
    tq_freep(&runtime_settings.print_graphs_format);
    free_option_dictionaries();
    tqformat_network_deinit();

    if (received_signal.load())
        tq_log(nullptr, LOG_LEVEL_INFO, "Exiting normally, received signal %d.\n", received_signal.load());
    else if (status && transcode_started.load())
        tq_log(nullptr, LOG_LEVEL_INFO, "Conversion failed!\n");
    log_empty_quiet_line();
    program_exited.store(1);
    // Freed after the files and graphs. Its threads were joined by transcode_run's stop, so the
    // stop inside scheduler_free finds nothing left to do.
    scheduler_free(psch);
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "\n");
    tq_log(nullptr, LOG_LEVEL_VERBOSE, "Exiting with exit code %d\n", status);
    console_restore();
    return status;
}
