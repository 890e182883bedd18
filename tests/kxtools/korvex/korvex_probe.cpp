// A transcoder main built around a scripted graph instead of command-line files: one
// demuxer sends packets every 10 ms (endlessly, or argv[1] of them) to one muxer, and
// lingers argv[2] milliseconds before it returns (a slow stop); argv[3] "broken" leaves a
// second demuxer stream unconnected, so the start fails. It runs
// the real wait loop, keyboard commands, signal handling and exit-status mapping, so the
// tests can drive them as a user would.
#include <cstdlib>
#include <cstring>
#include <thread>

#include "cmdutils/cmdutils.h"
#include "korvex/korvex.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

namespace {

const TQClass probe_class = {"probe", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};

struct ProbeNode {
    const TQClass *cls = &probe_class;
    Scheduler *sch = nullptr;
    long packets = 0;  // 0: endless
    long linger_ms = 0;
    long muxed = 0;
};

int demux_thread(void *arg)
{
    ProbeNode *n = (ProbeNode *)arg;
    TQPacket *pkt = tq_packet_alloc();
    int ret = 0;
    for (long i = 0; !n->packets || i < n->packets; i++) {
        tq_new_packet(pkt, 16);
        pkt->stream_index = 0;
        pkt->pts = pkt->dts = i * 10;
        pkt->duration = 10;
        pkt->time_base = TQRational{1, 1000};
        ret = scheduler_demux_send(n->sch, 0, pkt, 0);
        tq_packet_unref(pkt);
        if (ret < 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    tq_packet_free(&pkt);
    std::this_thread::sleep_for(std::chrono::milliseconds(n->linger_ms));
    return ret == ERRTAG_EXIT || ret == ERRTAG_EOF ? 0 : ret;
}

int mux_thread(void *arg)
{
    ProbeNode *n = (ProbeNode *)arg;
    TQPacket *pkt = tq_packet_alloc();
    int ret;
    while ((ret = scheduler_mux_receive(n->sch, 0, pkt)) == 0) {
        n->muxed++;
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    return 0;
}

}  // namespace

const char *tool_program_name = "korvex";
const int tool_first_year = 2000;
void tool_print_help(const char *, const char *) {}

int main(int argc, char **argv)
{
    setvbuf(stderr, nullptr, _IONBF, 0);
    install_signal_handlers();
    static ProbeNode demux, mux;
    demux.packets = argc > 1 ? atol(argv[1]) : 0;
    demux.linger_ms = argc > 2 ? atol(argv[2]) : 0;
    Scheduler *sch = scheduler_alloc();
    demux.sch = mux.sch = sch;
    scheduler_add_muxer(sch, mux_thread, nullptr, &mux, 0, 0);
    scheduler_add_mux_stream(sch, 0);
    scheduler_add_demuxer(sch, demux_thread, &demux);
    scheduler_add_demux_stream(sch, 0);
    scheduler_connect(sch, SCH_DSTREAM(0, 0), SCH_MSTREAM(0, 0));
    if (argc > 3 && !strcmp(argv[3], "broken"))
        scheduler_add_demux_stream(sch, 0);
    scheduler_mux_stream_ready(sch, 0, 0);
    runtime_settings.stats_period = 50000;

    int ret = transcode_run(sch);
    int status = transcode_exit_status(ret, received_signal_count.load());
    tq_log(nullptr, LOG_LEVEL_INFO, "muxed %ld packets\n", mux.muxed);
    return transcode_finish(status, &sch);
}
