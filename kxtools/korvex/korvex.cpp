// korvex: the transcoder.
#include "korvex/korvex.h"

#include "cmdutils/cmdutils.h"
#include "tqutil/error.h"

// Runs one transcode from set-up to exit status; transcode_finish is reached on every path, so
// cleanup also follows a failed allocation or an early stop.
const char *tool_program_name = "korvex";
const int tool_first_year = 2000;

void tool_print_help(const char *topic, const char *param) { korvex_print_help(topic, param); }

int main(int argc, char **argv)
{
    transcode_setup(argc, argv);

    int status;
    Scheduler *sch = scheduler_alloc();
    if (!sch) {
        status = TQERROR(ENOMEM);
    } else {
        int stop;
        status = transcode_prepare(argc, argv, sch, &stop);
        // With stop set, status already holds the exit status, so nothing is run.
        if (!stop) {
            int ret = transcode_run(sch);
            status = transcode_exit_status(ret, received_signal_count.load());
        }
    }
    return transcode_finish(status, &sch);
}
