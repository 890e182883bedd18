// The scheduler's node records, shared by its two source files and its tests.
#pragma once

#include <atomic>
#include <cstdint>

#include <pthread.h>

#include "korvex/korvex_sched.h"
#include "korvex/sync_queue.h"
#include "korvex/thread_queue.h"
#include "tqutil/log.h"

struct TQFifo;

// Sources feeding muxer streams within this distance of the slowest one may run.
constexpr int64_t SCHEDULE_TOLERANCE_US = 100000;

enum SchState {
    SCH_STATE_UNINIT = 0,
    SCH_STATE_STARTED,
    SCH_STATE_STOPPED,
};

struct SchThreadTask {
    Scheduler *parent;  // null while the node has no task
    SchNodeRef node;
    SchThreadFunc func;
    void *func_arg;
    pthread_t thread;
    bool thread_running;
};

// A node thread sleeps on its waiter while choked. `choked` is read without the lock by
// the fast path and again under it before sleeping; writers store it under the lock and
// signal, so no wake-up is lost.
struct SchWaiter {
    pthread_mutex_t lock;
    pthread_cond_t cond;
    std::atomic<int> choked;
    int choked_prev;  // used while recomputing, under the schedule lock
    int choked_next;
};

struct SchDemuxStream {
    SchNodeRef *dst;
    uint8_t *dst_finished;  // written only by the demuxer's thread
    unsigned nb_dst;
};

struct SchDemux {
    const TQClass *cls;
    SchDemuxStream *streams;
    unsigned nb_streams;
    SchThreadTask task;
    SchWaiter waiter;
    TQPacket *send_pkt;  // scratch for the references to all but the last destination
    int task_exited;     // under the schedule lock
};

struct SchDecOutput {
    SchNodeRef *dst;
    uint8_t *dst_finished;
    unsigned nb_dst;
};

struct SchDec {
    const TQClass *cls;
    SchNodeRef src;
    SchDecOutput *outputs;
    unsigned nb_outputs;
    SchThreadTask task;
    InterThreadQueue *queue;
    InterThreadQueue *queue_end_ts;  // answers to loop flushes, only when asked for
    int expect_end_ts;
    TQFrame *send_frame;
};

struct SchSyncQueue {
    StreamSyncQueue *sq;
    TQFrame *frame;
    pthread_mutex_t lock;  // never held while waiting for the schedule lock
    unsigned *enc_idx;     // encoder of every sync-queue stream
    unsigned nb_enc_idx;
};

struct SchEnc {
    const TQClass *cls;
    SchNodeRef src;
    SchNodeRef *dst;
    uint8_t *dst_finished;
    unsigned nb_dst;
    int sq_idx[2];  // {sync queue, stream in it}; -1 when none
    SchEncOpenFunc open_cb;
    int opened;
    SchThreadTask task;
    InterThreadQueue *queue;
    int in_finished;
    TQPacket *send_pkt;
};

struct SchFilterIn {
    SchNodeRef src;
    int send_finished;     // under the schedule lock
    int receive_finished;  // under the schedule lock
};

struct SchFilterOut {
    SchNodeRef dst;
};

struct SchFilterGraph {
    const TQClass *cls;
    SchFilterIn *inputs;
    unsigned nb_inputs;
    unsigned nb_inputs_finished_send;
    unsigned nb_inputs_finished_receive;
    SchFilterOut *outputs;
    unsigned nb_outputs;
    SchThreadTask task;
    InterThreadQueue *queue;  // inputs + 1 streams; the last carries commands
    SchWaiter waiter;
    unsigned best_input;  // under the schedule lock; nb_inputs: no particular input
    int task_exited;
};

struct SchMuxStream {
    SchNodeRef src;
    unsigned *sub_heartbeat_dst;
    unsigned nb_sub_heartbeat_dst;
    TQFifo *pre_mux_queue;  // TQPacket* (null: end marker) until the muxer starts
    int max_packets;
    uint64_t data_size;
    uint64_t data_threshold;
    int init_eof;        // the muxer refused the stream while its queue was drained
    int64_t last_dts;    // under the schedule lock: end of the last packet, microseconds
    int source_finished; // under the schedule lock
    int ready;           // under the mux-ready lock
};

struct SchMux {
    const TQClass *cls;
    SchMuxStream *streams;
    unsigned nb_streams;
    unsigned nb_streams_ready;
    SchMuxInitFunc init;
    SchThreadTask task;
    std::atomic<int> mux_started;  // set after the pre-start queues were drained
    InterThreadQueue *queue;
    unsigned queue_size;
    TQPacket *sub_heartbeat_pkt;
};

struct Scheduler {
    const TQClass *cls;
    SchDemux *demux;
    unsigned nb_demux;
    SchMux *mux;
    unsigned nb_mux;
    unsigned nb_mux_ready;  // muxers initialised, under mux_ready_lock
    pthread_mutex_t mux_ready_lock;
    unsigned nb_mux_done;
    int task_failed;
    pthread_mutex_t finish_lock;
    pthread_cond_t finish_cond;  // monotonic clock
    SchDec *dec;
    unsigned nb_dec;
    SchEnc *enc;
    unsigned nb_enc;
    SchSyncQueue *sq_enc;
    unsigned nb_sq_enc;
    SchFilterGraph *filters;
    unsigned nb_filters;
    char *sdp_filename;
    int sdp_auto;
    SchSdpWriter sdp_writer;
    void *sdp_opaque;
    SchState state;
    std::atomic<int> terminate;
    pthread_mutex_t schedule_lock;
    std::atomic<int64_t> last_dts;
};

// Recomputes which demuxers and filtergraphs may run; caller holds the schedule lock.
void schedule_update_locked(Scheduler *sch);
// Starts a node's thread with the termination signals blocked in it. 0 or an error.
int task_start(SchThreadTask *task);
// Ends every output link of a node whose thread ended (or never ran).
int node_close_outputs(Scheduler *sch, const SchNodeRef &node);
// Under the mux-ready lock: start the muxer's thread and drain its pre-start queues.
int mux_task_start(Scheduler *sch, SchMux *mux);
