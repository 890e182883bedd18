// Scripted fake nodes that drive the real scheduler with real threads.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "korvex/korvex_sched.h"
#include "korvex/korvex_sched_internal.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

extern const TQClass fake_node_class;

// The user context of every fake node: a class record first (the scheduler logs on it),
// then the body the node's thread runs.
struct FakeTask {
    const TQClass *cls = &fake_node_class;
    std::function<int()> body;
    std::function<int(const TQFrame *)> open;  // encoders
    std::function<int()> header;               // muxers
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    static int run(void *ctx);
    static int run_open(void *ctx, const TQFrame *frame);
    static int run_header(void *ctx);
};

struct ScriptPacket {
    int stream;
    int64_t dts;  // NO_TIMESTAMP allowed
    int64_t duration;
    TQRational tb;
    int size;
};

// Thread-safe record of what a muxer wrote: (stream, dts) in arrival order.
struct MuxRecord {
    std::mutex lock;
    std::vector<std::pair<int, int64_t>> packets;
    void add(int stream, int64_t dts);
    std::vector<std::pair<int, int64_t>> snapshot();
};

// Bodies of the common node kinds.
// Sends the script; stores each send result in *results when given. Returns the first
// error other than ERRTAG_EOF, else 0.
int fake_demux_run(Scheduler *sch, unsigned demux, const std::vector<ScriptPacket> &script,
                   std::vector<int> *results = nullptr);
// What a pass-through node reports and waits for: it counts the items it took, and after
// taking the first it holds it until go is set (when a gate is asked for).
struct FakeProbe {
    std::atomic<int> received{0};
    bool gated = false;
    std::atomic<bool> go{false};
    void took();
};

// Turns every packet into a frame with the same timestamps (dataless packets give
// dataless frames) and sends it to output 0.
int fake_dec_passthrough(Scheduler *sch, unsigned dec, FakeProbe *probe = nullptr);
// Turns every frame into a packet with pts = dts = frame pts.
int fake_enc_passthrough(Scheduler *sch, unsigned enc, FakeProbe *probe = nullptr);
// Forwards every frame of input 0 to output 0.
int fake_filter_passthrough(Scheduler *sch, unsigned fg, FakeProbe *probe = nullptr);
// Records packets until every stream ended, or returns ERRTAG_EOF after stop_after packets.
int fake_mux_record(Scheduler *sch, unsigned mux, MuxRecord *rec, int stop_after = -1);

// An audio frame of nb_samples mono s16 samples at `rate`, time base 1/rate.
TQFrame *fake_audio_frame(int64_t pts, int nb_samples, int rate);
