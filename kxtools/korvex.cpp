// korvex: the transcoder.
#include "korvex.h"

#include "tqutil/error.h"

// Sets up, prepares and runs a transcode. When preparation sets stop, its status skips the run;
// transcode_finish is reached even without a scheduler.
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
        if (!stop) {
            int ret = transcode_run(sch);
            status = transcode_exit_status(ret, received_signal_count.load());
        }
    }
    return transcode_finish(status, &sch);
}
