// Scheduler: graph building, start checks, task threads, choking, wait and stop.
#include "korvex/korvex_sched_internal.h"

#include <cassert>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>

#include "tqcodec/packet.h"
#include "tqutil/checked_math.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

// One log class per kind of node. Each record keeps a pointer to its class in cls, and the record
// itself is then passed to tq_log as the context.
constexpr TQClass scheduler_class = {"Scheduler", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_NA, nullptr, nullptr, nullptr};
constexpr TQClass demux_class = {"SchDemux", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DEMUXER, nullptr, nullptr, nullptr};
constexpr TQClass mux_class = {"SchMux", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_MUXER, nullptr, nullptr, nullptr};
constexpr TQClass dec_class = {"SchDec", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_DECODER, nullptr, nullptr, nullptr};
constexpr TQClass enc_class = {"SchEnc", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_ENCODER, nullptr, nullptr, nullptr};
constexpr TQClass fg_class = {"SchFilterGraph", nullptr, nullptr, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER, nullptr, nullptr, nullptr};

// Packets wait in front of decoders and muxers, frames in front of encoders and filtergraphs.
// Frames get the smaller count because a decoded picture is far larger than a compressed one.
constexpr unsigned DEFAULT_PACKET_QUEUE_SIZE = 8;
constexpr unsigned DEFAULT_FRAME_QUEUE_SIZE = 2;
// Byte budgets beside the item counts: compressed packets and small pictures still fill
// the queues by count, but a queue of raw 1080p pictures or packets holds one or two of
// them, which keeps the threads busy as well as eight would.
constexpr size_t DEFAULT_PACKET_QUEUE_BYTES = 1 << 20;
// 4194304 bytes. An 8-bit 4:2:0 picture of 1920x1080 takes 3110400 bytes, so two of them already
// exceed the budget.
constexpr size_t DEFAULT_FRAME_QUEUE_BYTES = 4 << 20;
// Slots allocated up front for packets that arrive before a muxer runs. How much may wait there is
// governed by the two limits below, not by this number.
constexpr unsigned PRE_MUX_QUEUE_SIZE = 8;
// Pre-start limits until the output stream's options set them.
constexpr int DEFAULT_MAX_MUXING_PACKETS = 128;
constexpr uint64_t DEFAULT_MUXING_DATA_THRESHOLD = 50 * 1024 * 1024;

// Fills in the record without starting anything; task_start creates the thread later. A task whose
// func is null is treated as absent by both task_start and task_stop.
void task_init(Scheduler *sch, SchThreadTask *task, SchNodeType type, unsigned idx, SchThreadFunc func, void *ctx)
{
    task->parent = sch;
    task->node = SchNodeRef{type, idx, 0};
    task->func = func;
    task->func_arg = ctx;
}

// Starts unchoked. On failure nothing stays initialised: the mutex is destroyed again when the
// condition variable cannot be made.
int waiter_init(SchWaiter *w)
{
    w->choked.store(0);
    if (pthread_mutex_init(&w->lock, nullptr))
        return TQERROR(ENOMEM);
    if (pthread_cond_init(&w->cond, nullptr)) {
        pthread_mutex_destroy(&w->lock);
        return TQERROR(ENOMEM);
    }
    return 0;
}

void waiter_uninit(SchWaiter *w)
{
    pthread_mutex_destroy(&w->lock);
    pthread_cond_destroy(&w->cond);
}

// The flag changes under the lock, so a thread that tests it under that lock before sleeping
// cannot miss the signal in between.
void waiter_set(SchWaiter *w, int choked)
{
    pthread_mutex_lock(&w->lock);
    w->choked.store(choked);
    pthread_cond_signal(&w->cond);
    pthread_mutex_unlock(&w->lock);
}

// Grows *array (of elem_size records) by one zeroed record; its index or ENOMEM.
int array_append(void *array, unsigned *count, size_t elem_size)
{
    // The index is returned as an int with negative values kept for errors, hence the INT_MAX
    // bound. Growing may move the array, so a pointer to a record must not be kept across another
    // append; indices stay valid.
    if (*count >= INT_MAX || tq_grow_array(array, *count, elem_size) < 0)
        return TQERROR(ENOMEM);
    // The grown memory is not known to be clear, and callers rely on zeroes: a node type of 0
    // means unconnected, and counts and flags start from 0.
    memset(*(char **)array + (size_t)*count * elem_size, 0, elem_size);
    return (int)(*count)++;
}

// Destinations keep the order in which they were connected. That order matters: the choking code
// follows dst[0] of a demuxer stream or decoder output.
int add_destination(SchNodeRef **dst, unsigned *nb, SchNodeRef ref)
{
    int idx = array_append(dst, nb, sizeof(**dst));
    if (idx < 0)
        return idx;
    (*dst)[idx] = ref;
    return 0;
}

}  // namespace

// The record is zeroed, so its node arrays start empty; scheduler_start later insists on the state
// still being SCH_STATE_UNINIT. Returns null when memory or the condition variable cannot be had.
Scheduler *scheduler_alloc(void)
{
    Scheduler *sch = (Scheduler *)tq_mallocz(sizeof(*sch));
    if (!sch)
        return nullptr;
    sch->cls = &scheduler_class;
    // Starts at 1 and is ANDed with the flag of each muxer added, so it stays 1 only while every
    // muxer agrees: flags 1, 1, 0 leave 0.
    sch->sdp_auto = 1;
    sch->last_dts.store(NO_TIMESTAMP);
    pthread_condattr_t attr;
    bool ok = pthread_condattr_init(&attr) == 0;
    // scheduler_wait computes its deadline from CLOCK_MONOTONIC, so the condition variable must
    // use the same clock. With the default wall clock the deadline would lie in the wrong time
    // scale.
    ok = ok && pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0;
    ok = ok && pthread_cond_init(&sch->finish_cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
    if (!ok) {
        tq_free(sch);
        return nullptr;
    }
    pthread_mutex_init(&sch->mux_ready_lock, nullptr);
    pthread_mutex_init(&sch->finish_lock, nullptr);
    pthread_mutex_init(&sch->schedule_lock, nullptr);
    return sch;
}

// The copy is made before the old name is freed, so running out of memory leaves the earlier name
// in place. A name set here makes mux_init hold back the muxers until the SDP is written.
int scheduler_set_sdp_filename(Scheduler *sch, const char *name)
{
    char *copy = tq_strdup(name);
    if (!copy)
        return TQERROR(ENOMEM);
    tq_free(sch->sdp_filename);
    sch->sdp_filename = copy;
    return 0;
}

// Called from mux_init under mux_ready_lock, once the last muxer is ready, with opaque and the SDP
// file name as arguments.
void scheduler_set_sdp_writer(Scheduler *sch, SchSdpWriter writer, void *opaque)
{
    sch->sdp_writer = writer;
    sch->sdp_opaque = opaque;
}

// The packet queue is not allocated yet because it needs the final number of streams; check_muxers
// does that at the start. A thread_queue_size of 0 selects the default count and byte budget.
int scheduler_add_muxer(Scheduler *sch, SchThreadFunc func, SchMuxInitFunc init, void *ctx, int sdp_auto,
                        unsigned thread_queue_size)
{
    int idx = array_append(&sch->mux, &sch->nb_mux, sizeof(*sch->mux));
    if (idx < 0)
        return idx;
    SchMux *mux = &sch->mux[idx];
    mux->cls = &mux_class;
    mux->init = init;
    mux->queue_size = thread_queue_size;
    task_init(sch, &mux->task, SCH_NODE_TYPE_MUX, (unsigned)idx, func, ctx);
    sch->sdp_auto &= sdp_auto;
    return idx;
}

// Returns the index to use as idx_stream in scheduler_connect. The fifo is allocated before the
// record is appended, so a failure of either leaves no half-made stream in the array.
int scheduler_add_mux_stream(Scheduler *sch, unsigned mux_idx)
{
    assert(mux_idx < sch->nb_mux);
    SchMux *mux = &sch->mux[mux_idx];
    TQFifo *fifo = tq_fifo_alloc2(PRE_MUX_QUEUE_SIZE, sizeof(TQPacket *), 0);
    if (!fifo)
        return TQERROR(ENOMEM);
    int idx = array_append(&mux->streams, &mux->nb_streams, sizeof(*mux->streams));
    if (idx < 0) {
        tq_fifo_freep2(&fifo);
        return idx;
    }
    SchMuxStream *ms = &mux->streams[idx];
    ms->pre_mux_queue = fifo;
    // No timestamp yet. While an unfinished stream is in this state, schedule_update_locked runs
    // the sources of such streams and holds back the others.
    ms->last_dts = NO_TIMESTAMP;
    ms->max_packets = DEFAULT_MAX_MUXING_PACKETS;
    ms->data_threshold = DEFAULT_MUXING_DATA_THRESHOLD;
    return idx;
}

// As with muxer streams, the packet is allocated before the record, so an allocation failure here
// does not leave a demuxer without its packet.
int scheduler_add_demuxer(Scheduler *sch, SchThreadFunc func, void *ctx)
{
    TQPacket *pkt = tq_packet_alloc();
    if (!pkt)
        return TQERROR(ENOMEM);
    int idx = array_append(&sch->demux, &sch->nb_demux, sizeof(*sch->demux));
    if (idx < 0) {
        tq_packet_free(&pkt);
        return idx;
    }
    SchDemux *d = &sch->demux[idx];
    d->cls = &demux_class;
    d->send_pkt = pkt;
    task_init(sch, &d->task, SCH_NODE_TYPE_DEMUX, (unsigned)idx, func, ctx);
    int ret = waiter_init(&d->waiter);
    return ret < 0 ? ret : idx;
}

int scheduler_add_demux_stream(Scheduler *sch, unsigned demux_idx)
{
    assert(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];
    return array_append(&d->streams, &d->nb_streams, sizeof(*d->streams));
}

// Returns the decoder's index. Output 0 is created here; scheduler_add_decoder_output adds further
// ones. The end-timestamp queue, one message deep, exists only when send_end_ts is set.
int scheduler_add_decoder(Scheduler *sch, SchThreadFunc func, void *ctx, int send_end_ts)
{
    int idx = array_append(&sch->dec, &sch->nb_dec, sizeof(*sch->dec));
    if (idx < 0)
        return idx;
    SchDec *dec = &sch->dec[idx];
    dec->cls = &dec_class;
    task_init(sch, &dec->task, SCH_NODE_TYPE_DEC, (unsigned)idx, func, ctx);
    dec->send_frame = tq_frame_alloc();
    dec->queue = thread_queue_alloc(1, DEFAULT_PACKET_QUEUE_SIZE, THREAD_QUEUE_PACKETS, DEFAULT_PACKET_QUEUE_BYTES);
    if (send_end_ts)
        dec->queue_end_ts = thread_queue_alloc(1, 1, THREAD_QUEUE_MESSAGES);
    // The record is already counted in nb_dec, so whatever part of it was allocated is released by
    // scheduler_free, not here.
    if (!dec->send_frame || !dec->queue || (send_end_ts && !dec->queue_end_ts))
        return TQERROR(ENOMEM);
    int ret = scheduler_add_decoder_output(sch, (unsigned)idx);
    return ret < 0 ? ret : idx;
}

int scheduler_add_decoder_output(Scheduler *sch, unsigned dec_idx)
{
    assert(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec[dec_idx];
    return array_append(&dec->outputs, &dec->nb_outputs, sizeof(*dec->outputs));
}

// The encoder starts with no source, sinks or sync queue; scheduler_connect and
// scheduler_sync_queue_add_encoder add them by the index returned here.
int scheduler_add_encoder(Scheduler *sch, SchThreadFunc func, void *ctx, SchEncOpenFunc open_cb)
{
    int idx = array_append(&sch->enc, &sch->nb_enc, sizeof(*sch->enc));
    if (idx < 0)
        return idx;
    SchEnc *enc = &sch->enc[idx];
    enc->cls = &enc_class;
    // -1 marks an encoder outside any sync queue. Index 0 is a real queue, so zeroed memory would
    // not do.
    enc->sq_idx[0] = enc->sq_idx[1] = -1;
    enc->open_cb = open_cb;
    task_init(sch, &enc->task, SCH_NODE_TYPE_ENC, (unsigned)idx, func, ctx);
    enc->send_pkt = tq_packet_alloc();
    enc->queue = thread_queue_alloc(1, DEFAULT_FRAME_QUEUE_SIZE, THREAD_QUEUE_FRAMES, DEFAULT_FRAME_QUEUE_BYTES);
    if (!enc->send_pkt || !enc->queue)
        return TQERROR(ENOMEM);
    return idx;
}

// The number of inputs and outputs is fixed here, unlike decoder outputs, which are appended one
// by one. Both arrays are zeroed, so check_filtergraphs can recognise an end that was not
// connected.
int scheduler_add_filtergraph(Scheduler *sch, unsigned nb_inputs, unsigned nb_outputs, SchThreadFunc func,
                              void *ctx)
{
    int idx = array_append(&sch->filters, &sch->nb_filters, sizeof(*sch->filters));
    if (idx < 0)
        return idx;
    SchFilterGraph *fg = &sch->filters[idx];
    fg->cls = &fg_class;
    // The whole graph is known by SCH_NODE_TYPE_FILTER_IN; this is the node that task_wrapper
    // hands to node_close_outputs when the graph's thread ends.
    task_init(sch, &fg->task, SCH_NODE_TYPE_FILTER_IN, (unsigned)idx, func, ctx);
    int ret = waiter_init(&fg->waiter);
    if (ret < 0)
        return ret;
    if (nb_inputs) {
        fg->inputs = (SchFilterIn *)tq_calloc(nb_inputs, sizeof(*fg->inputs));
        if (!fg->inputs)
            return TQERROR(ENOMEM);
        fg->nb_inputs = nb_inputs;
    }
    if (nb_outputs) {
        fg->outputs = (SchFilterOut *)tq_calloc(nb_outputs, sizeof(*fg->outputs));
        if (!fg->outputs)
            return TQERROR(ENOMEM);
        fg->nb_outputs = nb_outputs;
    }
    // The input count stands for "no particular input wanted". walk_input passes it on, and the
    // choking code then lets the graph itself run.
    fg->best_input = nb_inputs;
    // The queue has one stream more than the graph has inputs, so index nb_inputs is valid too and
    // a graph without inputs still gets a queue.
    fg->queue = thread_queue_alloc(nb_inputs + 1, DEFAULT_FRAME_QUEUE_SIZE, THREAD_QUEUE_FRAMES, DEFAULT_FRAME_QUEUE_BYTES);
    if (!fg->queue)
        return TQERROR(ENOMEM);
    return idx;
}

// Returns the index that scheduler_sync_queue_add_encoder takes as sq_idx. Each queue has its own
// lock and frame.
int scheduler_add_sync_queue(Scheduler *sch, int64_t buf_size_us, void *logctx)
{
    int idx = array_append(&sch->sq_enc, &sch->nb_sq_enc, sizeof(*sch->sq_enc));
    if (idx < 0)
        return idx;
    SchSyncQueue *sq = &sch->sq_enc[idx];
    pthread_mutex_init(&sq->lock, nullptr);
    sq->sq = sync_queue_alloc(SYNC_QUEUE_FRAMES, buf_size_us, logctx);
    sq->frame = tq_frame_alloc();
    if (!sq->sq || !sq->frame)
        return TQERROR(ENOMEM);
    return idx;
}

// Links both ways: enc_idx[stream] of the queue gives the encoder, and sq_idx of the encoder gives
// the queue and its stream. A max_frames of INT64_MAX means no limit.
int scheduler_sync_queue_add_encoder(Scheduler *sch, unsigned sq_idx, unsigned enc_idx, int limiting,
                                     int64_t max_frames)
{
    assert(sq_idx < sch->nb_sq_enc && enc_idx < sch->nb_enc);
    SchSyncQueue *sq = &sch->sq_enc[sq_idx];
    int slot = array_append(&sq->enc_idx, &sq->nb_enc_idx, sizeof(*sq->enc_idx));
    if (slot < 0)
        return slot;
    sq->enc_idx[slot] = enc_idx;
    int stream = sync_queue_add_stream(sq->sq, limiting);
    if (stream < 0)
        return stream;
    // Both sides number from 0 and grow together. If they drifted apart, a stream of the sync
    // queue would be looked up as the wrong encoder.
    assert(stream == slot);
    SchEnc *enc = &sch->enc[enc_idx];
    enc->sq_idx[0] = (int)sq_idx;
    enc->sq_idx[1] = stream;
    if (max_frames != INT64_MAX)
        sync_queue_limit_frames(sq->sq, (unsigned)stream, (uint64_t)max_frames);
    return 0;
}

// Records an edge at both ends: src in the sink, for walks upstream, and dst in the source, for
// sending. Allowed pairs are demuxer to muxer or decoder, decoder to encoder or graph, encoder to
// muxer or decoder, and graph to graph or encoder. Other pairs give EINVAL before anything is
// recorded.
int scheduler_connect(Scheduler *sch, SchNodeRef src, SchNodeRef dst)
{
    switch (src.type) {
    case SCH_NODE_TYPE_DEMUX: {
        assert(src.idx < sch->nb_demux && src.idx_stream < sch->demux[src.idx].nb_streams);
        SchDemuxStream *ds = &sch->demux[src.idx].streams[src.idx_stream];
        if (dst.type == SCH_NODE_TYPE_MUX) {
            assert(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
            sch->mux[dst.idx].streams[dst.idx_stream].src = src;
        } else if (dst.type == SCH_NODE_TYPE_DEC) {
            assert(dst.idx < sch->nb_dec);
            sch->dec[dst.idx].src = src;
        } else {
            return TQERROR(EINVAL);
        }
        return add_destination(&ds->dst, &ds->nb_dst, dst);
    }
    case SCH_NODE_TYPE_DEC: {
        assert(src.idx < sch->nb_dec && src.idx_stream < sch->dec[src.idx].nb_outputs);
        SchDecOutput *o = &sch->dec[src.idx].outputs[src.idx_stream];
        if (dst.type == SCH_NODE_TYPE_ENC) {
            assert(dst.idx < sch->nb_enc);
            sch->enc[dst.idx].src = src;
        } else if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
            assert(dst.idx < sch->nb_filters && dst.idx_stream < sch->filters[dst.idx].nb_inputs);
            sch->filters[dst.idx].inputs[dst.idx_stream].src = src;
        } else {
            return TQERROR(EINVAL);
        }
        return add_destination(&o->dst, &o->nb_dst, dst);
    }
    case SCH_NODE_TYPE_ENC: {
        assert(src.idx < sch->nb_enc);
        SchEnc *enc = &sch->enc[src.idx];
        if (dst.type == SCH_NODE_TYPE_MUX) {
            assert(dst.idx < sch->nb_mux && dst.idx_stream < sch->mux[dst.idx].nb_streams);
            sch->mux[dst.idx].streams[dst.idx_stream].src = src;
        } else if (dst.type == SCH_NODE_TYPE_DEC) {
            // An encoder may feed a decoder again, which is why the upstream walks follow decoders
            // and encoders in a loop instead of expecting one of each.
            assert(dst.idx < sch->nb_dec);
            sch->dec[dst.idx].src = src;
        } else {
            return TQERROR(EINVAL);
        }
        return add_destination(&enc->dst, &enc->nb_dst, dst);
    }
    case SCH_NODE_TYPE_FILTER_OUT: {
        assert(src.idx < sch->nb_filters && src.idx_stream < sch->filters[src.idx].nb_outputs);
        SchFilterOut *fo = &sch->filters[src.idx].outputs[src.idx_stream];
        if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
            assert(dst.idx < sch->nb_filters && dst.idx_stream < sch->filters[dst.idx].nb_inputs);
            sch->filters[dst.idx].inputs[dst.idx_stream].src = src;
        } else if (dst.type == SCH_NODE_TYPE_ENC) {
            assert(dst.idx < sch->nb_enc);
            sch->enc[dst.idx].src = src;
        } else {
            return TQERROR(EINVAL);
        }
        // A graph output has room for a single sink, a plain field with no list and no finished
        // flags.
        fo->dst = dst;
        return 0;
    }
    default:
        return TQERROR(EINVAL);
    }
}

// Replaces both default limits of one muxer stream, set by scheduler_add_mux_stream, so it must
// come after that call.
void scheduler_mux_stream_buffering(Scheduler *sch, unsigned mux, unsigned stream, size_t data_threshold,
                                    int max_packets)
{
    assert(mux < sch->nb_mux && stream < sch->mux[mux].nb_streams);
    SchMuxStream *ms = &sch->mux[mux].streams[stream];
    ms->data_threshold = data_threshold;
    ms->max_packets = max_packets;
}

// Registers decoder dec, by index, as a heartbeat receiver of this muxer stream. The heartbeat
// packet is allocated on the first call and shared by all streams of the muxer.
int scheduler_mux_add_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream, unsigned dec)
{
    assert(mux_idx < sch->nb_mux && stream < sch->mux[mux_idx].nb_streams && dec < sch->nb_dec);
    SchMux *mux = &sch->mux[mux_idx];
    if (!mux->sub_heartbeat_pkt && !(mux->sub_heartbeat_pkt = tq_packet_alloc()))
        return TQERROR(ENOMEM);
    SchMuxStream *ms = &mux->streams[stream];
    int idx = array_append(&ms->sub_heartbeat_dst, &ms->nb_sub_heartbeat_dst, sizeof(*ms->sub_heartbeat_dst));
    if (idx < 0)
        return idx;
    ms->sub_heartbeat_dst[idx] = dec;
    return 0;
}

// Empties the record but leaves it in the array, so the indices of later graphs held in node
// references stay valid. The waiter is kept because scheduler_free destroys it for every record.
void scheduler_remove_filtergraph(Scheduler *sch, unsigned fg_idx)
{
    assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    // With func and parent cleared, task_start and task_stop both skip this graph.
    fg->task = SchThreadTask{};
    thread_queue_free(&fg->queue);
    tq_freep(&fg->inputs);
    fg->nb_inputs = 0;
    tq_freep(&fg->outputs);
    fg->nb_outputs = 0;
    fg->best_input = 0;
    // Keeps the fallback in schedule_update_locked from choosing a graph that has no thread to
    // run.
    fg->task_exited = 1;
}

// ---------------------------------------------------------------------------
// Muxer readiness
// ---------------------------------------------------------------------------
namespace {

// Under the mux-ready lock.
int mux_init(Scheduler *sch, SchMux *mux)
{
    // A failing init leaves nb_mux_ready unchanged, so with an SDP pending the remaining muxers
    // cannot reach the full count and start without this one.
    int ret = mux->init ? mux->init(mux->task.func_arg) : 0;
    if (ret < 0)
        return ret;
    sch->nb_mux_ready++;
    // With no SDP wanted, this muxer starts by itself, whatever the state of the others.
    if (!sch->sdp_filename && !sch->sdp_auto)
        return mux_task_start(sch, mux);
    // With an SDP, no muxer may send anything before every header and the SDP are out.
    if (sch->nb_mux_ready < sch->nb_mux)
        return 0;
    // Reached by the last muxer alone. With three muxers, the first two return 0 above; the third
    // writes the SDP and starts all three.
    if (sch->sdp_writer) {
        ret = sch->sdp_writer(sch->sdp_opaque, sch->sdp_filename);
        if (ret < 0) {
            tq_log(sch, LOG_LEVEL_ERROR, "Error writing the SDP.\n");
            return ret;
        }
    }
    for (unsigned i = 0; i < sch->nb_mux; i++)
        if ((ret = mux_task_start(sch, &sch->mux[i])) < 0)
            return ret;
    return 0;
}

}  // namespace

// May be called before or after scheduler_start. The call that completes a muxer in a started
// scheduler runs its init callback and may start its thread, so the result can be an error of
// either.
int scheduler_mux_stream_ready(Scheduler *sch, unsigned mux_idx, unsigned stream)
{
    assert(mux_idx < sch->nb_mux && stream < sch->mux[mux_idx].nb_streams);
    SchMux *mux = &sch->mux[mux_idx];
    int ret = 0;
    pthread_mutex_lock(&sch->mux_ready_lock);
    SchMuxStream *ms = &mux->streams[stream];
    // Counted once per stream: a second report must not start the header early.
    assert(!ms->ready);
    if (!ms->ready) {
        ms->ready = 1;
        // A muxer completed before the start is only counted here; scheduler_start looks for it
        // under the same lock. That way it is initialised once, whichever of the two comes first.
        if (++mux->nb_streams_ready == mux->nb_streams && sch->state == SCH_STATE_STARTED)
            ret = mux_init(sch, mux);
    }
    pthread_mutex_unlock(&sch->mux_ready_lock);
    return ret;
}

// ---------------------------------------------------------------------------
// Tasks
// ---------------------------------------------------------------------------
namespace {

// Thread body of a node: runs its function, closes its outputs, and reduces both results to one
// code that task_stop collects from the join.
void *task_wrapper(void *arg)
{
    SchThreadTask *task = (SchThreadTask *)arg;
    Scheduler *sch = task->parent;
    char buf[TQ_ERROR_MAX_STRING_SIZE];
    int ret = task->func(task->func_arg);
    if (ret < 0)
        tq_log(task->func_arg, LOG_LEVEL_ERROR, "Task finished with error code: %d (%s)\n", ret,
               tq_err2str(ret, buf));
    // Done after a failure as well. Without it the nodes downstream would go on waiting for data
    // from a thread that has ended.
    int err = node_close_outputs(sch, task->node);
    // An error from closing replaces success or end of file, but a real error of the task itself
    // is kept, since it came first.
    if (ret >= 0 || (ret == ERRTAG_EOF && err < 0))
        ret = err;
    if (ret == ERRTAG_EOF)
        ret = 0;
    if (ret < 0) {
        // scheduler_wait tests task_failed under this lock, so the change and the signal cannot
        // fall between its test and its sleep. The main loop then ends without waiting for the
        // muxers.
        pthread_mutex_lock(&sch->finish_lock);
        sch->task_failed = 1;
        pthread_cond_signal(&sch->finish_cond);
        pthread_mutex_unlock(&sch->finish_lock);
    }
    tq_log(task->func_arg, ret < 0 ? LOG_LEVEL_ERROR : LOG_LEVEL_VERBOSE, "Terminating thread with return code %d (%s)\n",
           ret, ret < 0 ? tq_err2str(ret, buf) : "success");
    return (void *)(intptr_t)ret;
}

}  // namespace

// Creates the node's thread. A task without a function, such as that of a removed filtergraph,
// counts as started and gives 0.
int task_start(SchThreadTask *task)
{
    if (!task->func)
        return 0;
    tq_log(task->func_arg, LOG_LEVEL_VERBOSE, "Starting thread...\n");
    // Node threads never take the termination signals: the handlers then run on the main
    // thread and blocking calls in the nodes see no surprise EINTR.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // A new thread inherits the signal mask of its creator, so the signals are blocked just before
    // pthread_create and the caller's own mask is put back right after, on failure too.
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int ret = pthread_create(&task->thread, nullptr, task_wrapper, task);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // pthread_create returns the error number itself and does not set errno, hence strerror(ret).
    if (ret) {
        tq_log(task->func_arg, LOG_LEVEL_ERROR, "pthread_create() failed: %s\n", strerror(ret));
        return TQERROR(ret);
    }
    task->thread_running = true;
    return 0;
}

namespace {

// Waits for the node to end and returns its result. It does not ask the thread to stop;
// scheduler_stop has set terminate and woken the waiters by then.
int task_stop(Scheduler *sch, SchThreadTask *task)
{
    if (!task->parent || !task->func)
        return 0;
    // A node whose thread was not started, after a failed start for instance, has its outputs
    // closed on its behalf. Downstream threads that did start then see the end of their input and
    // can be joined.
    if (!task->thread_running)
        return node_close_outputs(sch, task->node);
    void *thread_ret;
    pthread_join(task->thread, &thread_ret);
    // Cleared so that a second stop does not join the same thread again.
    task->thread_running = false;
    return (int)(intptr_t)thread_ret;
}

// Keeps the first real error in join order; end of file yields to a later error. 0 and EOF give
// EOF, EOF and -5 give -5, -5 and -32 give -5.
int err_merge(int err0, int err1)
{
    if (err1 < 0 && (err0 >= 0 || err0 == ERRTAG_EOF))
        return err1;
    return err0 < 0 ? err0 : 0;
}

// ---------------------------------------------------------------------------
// Start checks
// ---------------------------------------------------------------------------
// Every output of a node needs a sink, and one finished flag per sink. `index` < 0: the node
// has a single output, named `output`.
int alloc_dst_finished(void *logctx, const char *output, int index, unsigned nb_dst, uint8_t **finished)
{
    // Tested ahead of the allocation, so that a missing connection is reported as EINVAL with a
    // message, not as a failed allocation of zero bytes.
    if (!nb_dst) {
        if (index < 0)
            tq_log(logctx, LOG_LEVEL_ERROR, "%s not connected to any sink\n", output);
        else
            tq_log(logctx, LOG_LEVEL_ERROR, "%s %d not connected to any sink\n", output, index);
        return TQERROR(EINVAL);
    }
    *finished = (uint8_t *)tq_calloc(nb_dst, 1);
    return *finished ? 0 : TQERROR(ENOMEM);
}

// Records are zeroed when added, so type 0 means that scheduler_connect was not called for this
// node.
int check_source_connected(void *logctx, const SchNodeRef &src, const char *node)
{
    if (src.type)
        return 0;
    tq_log(logctx, LOG_LEVEL_ERROR, "%s not connected to a source\n", node);
    return TQERROR(EINVAL);
}

// Also allocates the finished flags, which is possible only now that the number of sinks is final.
// scheduler_free releases them.
int check_demuxers(Scheduler *sch)
{
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        for (unsigned j = 0; j < d->nb_streams; j++) {
            SchDemuxStream *ds = &d->streams[j];
            int ret = alloc_dst_finished(d, "Demuxer stream", int(j), ds->nb_dst, &ds->dst_finished);
            if (ret < 0)
                return ret;
        }
    }
    return 0;
}

// Needs a source and a sink on every output, including output 0 that scheduler_add_decoder
// creates. The inner loop stops at the first error, which the test after it returns.
int check_decoders(Scheduler *sch)
{
    for (unsigned i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec[i];
        int ret = check_source_connected(dec, dec->src, "Decoder");
        for (unsigned j = 0; ret >= 0 && j < dec->nb_outputs; j++) {
            SchDecOutput *o = &dec->outputs[j];
            ret = alloc_dst_finished(dec, "Decoder output", int(j), o->nb_dst, &o->dst_finished);
        }
        if (ret < 0)
            return ret;
    }
    return 0;
}

int check_encoders(Scheduler *sch)
{
    for (unsigned i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc[i];
        int ret = check_source_connected(enc, enc->src, "Encoder");
        if (ret >= 0)
            ret = alloc_dst_finished(enc, "Encoder", -1, enc->nb_dst, &enc->dst_finished);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Allocates the packet queues here because the number of streams is final by now; the muxer
// threads cannot start before this has run.
int check_muxers(Scheduler *sch)
{
    for (unsigned i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned j = 0; j < mux->nb_streams; j++) {
            if (!mux->streams[j].src.type) {
                tq_log(mux, LOG_LEVEL_ERROR, "Muxer stream #%u not connected to a source\n", j);
                return TQERROR(EINVAL);
            }
        }
        // A queue size the user chose is kept as given.
        mux->queue = mux->queue_size ? thread_queue_alloc(mux->nb_streams, mux->queue_size, THREAD_QUEUE_PACKETS)
                                     : thread_queue_alloc(mux->nb_streams, DEFAULT_PACKET_QUEUE_SIZE, THREAD_QUEUE_PACKETS,
                                                          DEFAULT_PACKET_QUEUE_BYTES);
        if (!mux->queue)
            return TQERROR(ENOMEM);
    }
    return 0;
}

// Tests both ends without allocating flags, as a graph output has one sink.
int check_filtergraphs(Scheduler *sch)
{
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        for (unsigned j = 0; j < fg->nb_inputs; j++) {
            if (!fg->inputs[j].src.type) {
                tq_log(fg, LOG_LEVEL_ERROR, "Filtergraph input %u not connected to a source\n", j);
                return TQERROR(EINVAL);
            }
        }
        for (unsigned j = 0; j < fg->nb_outputs; j++) {
            if (!fg->outputs[j].dst.type) {
                tq_log(fg, LOG_LEVEL_ERROR, "Filtergraph %u output %u not connected to a sink\n", i, j);
                return TQERROR(EINVAL);
            }
        }
    }
    return 0;
}

// Follows a filtergraph input upstream through decoders and encoders; the graph feeding
// it, or -1 when it comes from a demuxer.
int upstream_filtergraph(const Scheduler *sch, SchNodeRef src)
{
    // Each turn moves one node up. For a decoder fed by an encoder that takes its frames from
    // graph 2, the walk passes both and returns 2.
    for (;;) {
        switch (src.type) {
        case SCH_NODE_TYPE_DEC:
            src = sch->dec[src.idx].src;
            break;
        case SCH_NODE_TYPE_ENC:
            src = sch->enc[src.idx].src;
            break;
        case SCH_NODE_TYPE_FILTER_OUT:
            return (int)src.idx;
        default:
            return -1;
        }
    }
}

// Marks of the depth-first walk. Meeting a graph that is on the current path closes a cycle; a
// graph that is done has had all its inputs followed and needs no second walk.
enum : uint8_t { GRAPH_UNSEEN = 0, GRAPH_ON_PATH = 1, GRAPH_DONE = 2 };

// A suspended graph on the walk's stack, with the input to go on from when the walk comes back to
// it.
struct GraphWalkEntry {
    unsigned graph;
    unsigned next_input;
};

// A depth-first walk upstream with its own stack in place of recursion. A graph is entered once,
// when unseen, so nb_filters stack entries are enough. The state array is kept between calls,
// which spares graphs already followed from an earlier start.
int check_acyclic_from(Scheduler *sch, unsigned start, uint8_t *state, GraphWalkEntry *stack)
{
    unsigned depth = 0;
    GraphWalkEntry cur{start, 0};
    state[start] = GRAPH_ON_PATH;
    for (;;) {
        SchFilterGraph *fg = &sch->filters[cur.graph];
        if (cur.next_input >= fg->nb_inputs) {
            state[cur.graph] = GRAPH_DONE;
            if (!depth)
                return 0;
            cur = stack[--depth];
            continue;
        }
        // next_input moves on before the graph may be pushed, so the walk resumes at the following
        // input and does not repeat this one. A demuxer source (-1) ends the branch.
        int up = upstream_filtergraph(sch, fg->inputs[cur.next_input++].src);
        if (up < 0 || state[up] == GRAPH_DONE)
            continue;
        // Example: graph 0 reads from graph 1 and graph 1 from graph 0. Starting at 0, the walk
        // enters 1 and then meets 0, still on the path.
        if (state[up] == GRAPH_ON_PATH) {
            tq_log(&sch->filters[start], LOG_LEVEL_ERROR, "Transcoding graph has a cycle\n");
            return TQERROR(EINVAL);
        }
        stack[depth++] = cur;
        cur = GraphWalkEntry{(unsigned)up, 0};
        state[up] = GRAPH_ON_PATH;
    }
}

int check_acyclic(Scheduler *sch)
{
    // Without graphs there can be no cycle, and an allocation of zero entries could come back null
    // and pass for a lack of memory.
    if (!sch->nb_filters)
        return 0;
    uint8_t *state = (uint8_t *)tq_calloc(sch->nb_filters, 1);
    GraphWalkEntry *stack = (GraphWalkEntry *)tq_calloc(sch->nb_filters, sizeof(*stack));
    int ret = state && stack ? 0 : TQERROR(ENOMEM);
    // One start need not reach every graph, as separate chains have no link between them; each
    // graph still unseen gets a walk of its own.
    for (unsigned i = 0; ret == 0 && i < sch->nb_filters; i++)
        if (state[i] == GRAPH_UNSEEN)
            ret = check_acyclic_from(sch, i, state, stack);
    tq_free(state);
    tq_free(stack);
    return ret;
}

// Starts the receiving side first and the demuxers last, so data begins to flow once its consumers
// exist. Muxers are missing here because mux_init starts them when their streams are ready.
int start_tasks(Scheduler *sch)
{
    int ret;
    for (unsigned i = 0; i < sch->nb_enc; i++)
        if ((ret = task_start(&sch->enc[i].task)) < 0)
            return ret;
    for (unsigned i = 0; i < sch->nb_filters; i++)
        if ((ret = task_start(&sch->filters[i].task)) < 0)
            return ret;
    for (unsigned i = 0; i < sch->nb_dec; i++)
        if ((ret = task_start(&sch->dec[i].task)) < 0)
            return ret;
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        // A demuxer without streams gets no thread, in agreement with the task_exited mark set in
        // scheduler_start.
        if (d->nb_streams && (ret = task_start(&d->task)) < 0)
            return ret;
    }
    return 0;
}

}  // namespace

// Checks the graph, opens the muxers that are already complete, starts the threads and makes the
// first choking decision. A failure after the state change stops everything again, so the caller
// needs no scheduler_stop of its own.
int scheduler_start(Scheduler *sch)
{
    int ret;
    // All checks run before the state changes, so when one fails no thread exists and a later
    // scheduler_stop returns at once.
    if ((ret = check_demuxers(sch)) < 0 || (ret = check_decoders(sch)) < 0 || (ret = check_encoders(sch)) < 0 ||
        (ret = check_muxers(sch)) < 0 || (ret = check_filtergraphs(sch)) < 0 || (ret = check_acyclic(sch)) < 0)
        return ret;
    if (sch->state != SCH_STATE_UNINIT)
        return TQERROR(EINVAL);

    // A demuxer without streams never runs; counting it as exited keeps the choke
    // fallback from picking it for ever.
    for (unsigned i = 0; i < sch->nb_demux; i++)
        if (!sch->demux[i].nb_streams)
            sch->demux[i].task_exited = 1;

    // Held across the state change and the loop. A stream reported ready meanwhile waits for the
    // lock and then sees the started state, so no muxer is missed or initialised twice.
    pthread_mutex_lock(&sch->mux_ready_lock);
    sch->state = SCH_STATE_STARTED;
    for (unsigned i = 0; i < sch->nb_mux && ret >= 0; i++) {
        SchMux *mux = &sch->mux[i];
        // True for muxers whose streams were all reported before the start, and also for a muxer
        // with no streams (0 equals 0).
        if (mux->nb_streams_ready == mux->nb_streams)
            ret = mux_init(sch, mux);
    }
    pthread_mutex_unlock(&sch->mux_ready_lock);
    if (ret >= 0)
        ret = start_tasks(sch);
    if (ret < 0) {
        scheduler_stop(sch, nullptr);
        return ret;
    }

    // Waiters start out unchoked, so until this first update the demuxers and graphs are not held
    // back.
    pthread_mutex_lock(&sch->schedule_lock);
    schedule_update_locked(sch);
    pthread_mutex_unlock(&sch->schedule_lock);
    return 0;
}

// Returns nonzero when every muxer is done or a task failed, zero when timeout_us ran out first.
// The position it hands out is the one trailing_dts published last.
int scheduler_wait(Scheduler *sch, int64_t timeout_us, int64_t *transcode_ts)
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The carry is moved into the seconds because tv_nsec must stay below 1000000000. With tv_nsec
    // 900000000 and a timeout of 1500000 microseconds, ns is 1400000000: the seconds grow by 1 + 1
    // and tv_nsec becomes 400000000.
    int64_t ns = deadline.tv_nsec + (timeout_us % 1000000) * 1000;
    deadline.tv_sec += timeout_us / 1000000 + ns / 1000000000;
    deadline.tv_nsec = ns % 1000000000;

    pthread_mutex_lock(&sch->finish_lock);
    // Condition variables may wake without a signal, so the state is tested again each time. The
    // deadline is absolute, and such wake-ups do not lengthen the wait.
    while (sch->nb_mux_done < sch->nb_mux && !sch->task_failed)
        if (pthread_cond_timedwait(&sch->finish_cond, &sch->finish_lock, &deadline) == ETIMEDOUT)
            break;
    // Worked out again after the loop, so a finish that coincides with the timeout still counts as
    // done. With no muxers at all this is true at once.
    int done = sch->nb_mux_done == sch->nb_mux || sch->task_failed;
    pthread_mutex_unlock(&sch->finish_lock);

    if (transcode_ts)
        *transcode_ts = sch->last_dts.load();
    return done;
}

// Ends the threads, joins them and returns the first real error. Outside the started state it does
// nothing and returns 0, so calling it again, as scheduler_free does, is harmless.
int scheduler_stop(Scheduler *sch, int64_t *finish_ts)
{
    if (sch->state != SCH_STATE_STARTED)
        return 0;
    // Set before the lock is taken: from here on schedule_update_locked returns early and cannot
    // choke again what is released below.
    sch->terminate.store(1);

    // Every waiter is woken under its lock after the store, so a thread that tested
    // `terminate` just before cannot miss it.
    pthread_mutex_lock(&sch->schedule_lock);
    for (unsigned i = 0; i < sch->nb_filters; i++)
        waiter_set(&sch->filters[i].waiter, 1);
    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        waiter_set(&d->waiter, 1);
        for (unsigned j = 0; j < d->nb_streams; j++) {
            // dst[0] exists for every stream, since check_demuxers refuses a stream without a sink
            // before the state can become started.
            const SchNodeRef &dst = d->streams[j].dst[0];
            // The queue may have been choked together with its demuxer. It is opened so that the
            // decoder can read on to the end of its input and be joined.
            if (dst.type == SCH_NODE_TYPE_DEC)
                thread_queue_choke(sch->dec[dst.idx].queue, 0);
        }
    }
    pthread_mutex_unlock(&sch->schedule_lock);

    int ret = 0;
    // Joined from source to sink. Each thread closes its outputs before it ends, so by the time a
    // stage is joined the stages feeding it have already signalled their end.
    for (unsigned i = 0; i < sch->nb_demux; i++)
        ret = err_merge(ret, task_stop(sch, &sch->demux[i].task));
    for (unsigned i = 0; i < sch->nb_dec; i++)
        ret = err_merge(ret, task_stop(sch, &sch->dec[i].task));
    for (unsigned i = 0; i < sch->nb_filters; i++)
        ret = err_merge(ret, task_stop(sch, &sch->filters[i].task));
    for (unsigned i = 0; i < sch->nb_enc; i++)
        ret = err_merge(ret, task_stop(sch, &sch->enc[i].task));
    // Muxer threads may have been started late by the threads that open encoders; those
    // are joined by now, so nothing starts a muxer any more while its task is read.
    for (unsigned i = 0; i < sch->nb_mux; i++) {
        pthread_mutex_lock(&sch->mux_ready_lock);
        // mux_init starts muxer tasks under this lock, so the task is copied under it as well. The
        // join works on the copy, without holding the lock for as long as the muxer takes to
        // finish.
        SchThreadTask task = sch->mux[i].task;
        pthread_mutex_unlock(&sch->mux_ready_lock);
        ret = err_merge(ret, task_stop(sch, &task));
        // Written back from the copy, or the original would still claim a running thread.
        sch->mux[i].task.thread_running = task.thread_running;
    }

    if (finish_ts) {
        // The furthest timestamp over all muxer streams, finished ones included, unlike
        // trailing_dts. Streams without one are skipped: 2000000, none and 3500000 give 3500000.
        // The threads are joined, so last_dts no longer changes.
        int64_t max = NO_TIMESTAMP;
        for (unsigned i = 0; i < sch->nb_mux; i++)
            for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
                int64_t d = sch->mux[i].streams[j].last_dts;
                if (d != NO_TIMESTAMP && (max == NO_TIMESTAMP || d > max))
                    max = d;
            }
        *finish_ts = max;
    }
    sch->state = SCH_STATE_STOPPED;
    return ret;
}

// Accepts a null pointer or an already freed scheduler. The stop comes first because running
// threads would still use the queues and records released below; *psch is null afterwards.
void scheduler_free(Scheduler **psch)
{
    if (!psch || !*psch)
        return;
    Scheduler *sch = *psch;
    scheduler_stop(sch, nullptr);

    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        for (unsigned j = 0; j < d->nb_streams; j++) {
            tq_free(d->streams[j].dst);
            tq_free(d->streams[j].dst_finished);
        }
        tq_free(d->streams);
        tq_packet_free(&d->send_pkt);
        waiter_uninit(&d->waiter);
    }
    tq_free(sch->demux);

    for (unsigned i = 0; i < sch->nb_mux; i++) {
        SchMux *mux = &sch->mux[i];
        for (unsigned j = 0; j < mux->nb_streams; j++) {
            SchMuxStream *ms = &mux->streams[j];
            TQPacket *pkt;
            // Packets left here arrived before their muxer started and were not passed on. The
            // fifo holds bare pointers, so the packets have to be freed one by one before it.
            while (ms->pre_mux_queue && tq_fifo_read(ms->pre_mux_queue, &pkt, 1) >= 0)
                tq_packet_free(&pkt);
            tq_fifo_freep2(&ms->pre_mux_queue);
            tq_free(ms->sub_heartbeat_dst);
        }
        tq_free(mux->streams);
        thread_queue_free(&mux->queue);
        tq_packet_free(&mux->sub_heartbeat_pkt);
    }
    tq_free(sch->mux);

    for (unsigned i = 0; i < sch->nb_dec; i++) {
        SchDec *dec = &sch->dec[i];
        thread_queue_free(&dec->queue);
        thread_queue_free(&dec->queue_end_ts);
        for (unsigned j = 0; j < dec->nb_outputs; j++) {
            tq_free(dec->outputs[j].dst);
            tq_free(dec->outputs[j].dst_finished);
        }
        tq_free(dec->outputs);
        tq_frame_free(&dec->send_frame);
    }
    tq_free(sch->dec);

    for (unsigned i = 0; i < sch->nb_enc; i++) {
        SchEnc *enc = &sch->enc[i];
        thread_queue_free(&enc->queue);
        tq_packet_free(&enc->send_pkt);
        tq_free(enc->dst);
        tq_free(enc->dst_finished);
    }
    tq_free(sch->enc);

    for (unsigned i = 0; i < sch->nb_sq_enc; i++) {
        SchSyncQueue *sq = &sch->sq_enc[i];
        sync_queue_free(&sq->sq);
        tq_frame_free(&sq->frame);
        pthread_mutex_destroy(&sq->lock);
        tq_free(sq->enc_idx);
    }
    tq_free(sch->sq_enc);

    // Removed filtergraphs are still in this array; their inputs, outputs and queue are already
    // null, but their waiter has yet to be destroyed.
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        tq_free(fg->inputs);
        tq_free(fg->outputs);
        thread_queue_free(&fg->queue);
        waiter_uninit(&fg->waiter);
    }
    tq_free(sch->filters);

    tq_free(sch->sdp_filename);
    pthread_mutex_destroy(&sch->mux_ready_lock);
    pthread_mutex_destroy(&sch->finish_lock);
    pthread_cond_destroy(&sch->finish_cond);
    pthread_mutex_destroy(&sch->schedule_lock);
    tq_freep(psch);
}

// ---------------------------------------------------------------------------
// Choking: only the sources of the muxer streams that trail may produce data.
// ---------------------------------------------------------------------------
namespace {

// Declared ahead because it and release_fed_nodes call each other.
void unchoke_for_stream(Scheduler *sch, SchNodeRef src);

// The input a walk through a graph goes on from: the one the graph asked for, unless its
// sender has finished. That input can never bring data again, and a walk ending at its
// source (an exited demuxer) would count as an unchoking while every source the graph still
// waits on stays choked for good; the first input still being fed is taken instead. The
// input count: none, the graph itself may run.
unsigned walk_input(const SchFilterGraph *fg)
{
    // The range test comes first: best_input may equal the input count, which is no valid index.
    // It also covers a graph without inputs, for which 0 is returned and means the graph itself.
    if (fg->best_input >= fg->nb_inputs || !fg->inputs[fg->best_input].send_finished)
        return fg->best_input;
    // With three inputs, best_input 1 and inputs 0 and 1 finished, this gives 2.
    for (unsigned i = 0; i < fg->nb_inputs; i++)
        if (!fg->inputs[i].send_finished)
            return i;
    return fg->nb_inputs;
}

// Lets run whatever a demuxer stream's first destination feeds, so that its data can
// flow on to the muxers.
void release_fed_nodes(Scheduler *sch, SchNodeRef dst)
{
    switch (dst.type) {
    case SCH_NODE_TYPE_ENC: {
        SchEnc *enc = &sch->enc[dst.idx];
        // An encoder can feed both a muxer and a decoder; the muxer falls through to the default
        // case, and the decoder's own outputs are followed further.
        for (unsigned i = 0; i < enc->nb_dst; i++)
            release_fed_nodes(sch, enc->dst[i]);
        break;
    }
    case SCH_NODE_TYPE_FILTER_IN: {
        SchFilterGraph *fg = &sch->filters[dst.idx];
        unsigned in = walk_input(fg);
        // A graph waiting for a particular input gains nothing from running itself. The source of
        // that input is released instead, which may be a different demuxer from the one this walk
        // began at.
        if (in == fg->nb_inputs)
            fg->waiter.choked_next = 0;
        else
            unchoke_for_stream(sch, fg->inputs[in].src);
        break;
    }
    case SCH_NODE_TYPE_DEC: {
        SchDec *dec = &sch->dec[dst.idx];
        for (unsigned i = 0; i < dec->nb_outputs; i++)
            if (dec->outputs[i].nb_dst)
                release_fed_nodes(sch, dec->outputs[i].dst[0]);
        break;
    }
    default:
        break;
    }
}

// Walks upstream from a muxer stream's source to the node that has to run: a graph that wants no
// particular input, or a demuxer. It changes choked_next only; schedule_update_locked applies the
// result later.
void unchoke_for_stream(Scheduler *sch, SchNodeRef src)
{
    for (;;) {
        switch (src.type) {
        case SCH_NODE_TYPE_DEC:
            src = sch->dec[src.idx].src;
            continue;
        case SCH_NODE_TYPE_ENC:
            src = sch->enc[src.idx].src;
            continue;
        case SCH_NODE_TYPE_FILTER_OUT: {
            SchFilterGraph *fg = &sch->filters[src.idx];
            unsigned in = walk_input(fg);
            if (in == fg->nb_inputs) {
                fg->waiter.choked_next = 0;
                return;
            }
            src = fg->inputs[in].src;
            continue;
        }
        case SCH_NODE_TYPE_DEMUX: {
            SchDemux *d = &sch->demux[src.idx];
            // Already released in this update, along with what it feeds. This is also what ends
            // the recursion.
            if (!d->waiter.choked_next)
                return;
            // Cleared before the nodes it feeds are visited. With two demuxers feeding a graph
            // that wants the second, releasing the first leads to the second, whose own visit of
            // the graph leads back to itself; the cleared flag stops it there.
            d->waiter.choked_next = 0;
            for (unsigned i = 0; i < d->nb_streams; i++)
                if (d->streams[i].nb_dst)
                    release_fed_nodes(sch, d->streams[i].dst[0]);
            return;
        }
        default:
            return;
        }
    }
}

// The slowest unfinished muxer stream (NO_TIMESTAMP while one has no timestamp yet or
// none is unfinished); publishes the most advanced one as the transcoding position.
int64_t trailing_dts(Scheduler *sch)
{
    int64_t min = NO_TIMESTAMP, max = NO_TIMESTAMP;
    bool unknown = false, any = false;
    for (unsigned i = 0; i < sch->nb_mux; i++)
        for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
            const SchMuxStream *ms = &sch->mux[i].streams[j];
            // A finished stream keeps its last timestamp, so counting it would pin the minimum
            // there and hold back the streams still running.
            if (ms->source_finished)
                continue;
            any = true;
            if (ms->last_dts == NO_TIMESTAMP) {
                unknown = true;
                continue;
            }
            if (min == NO_TIMESTAMP || ms->last_dts < min)
                min = ms->last_dts;
            if (max == NO_TIMESTAMP || ms->last_dts > max)
                max = ms->last_dts;
        }
    // Published even while some stream has no timestamp, when the function itself returns
    // NO_TIMESTAMP. Unfinished streams at 2000000 and 3500000 publish 3500000 and return 2000000.
    sch->last_dts.store(max);
    return unknown || !any ? NO_TIMESTAMP : min;
}

}  // namespace

// The caller holds schedule_lock. The new state is first built in choked_next and applied at the
// end, so no thread is choked and released again within one update.
void schedule_update_locked(Scheduler *sch)
{
    // After a stop has begun, choking a node again could leave its thread asleep while
    // scheduler_stop waits to join it.
    if (sch->terminate.load())
        return;
    int64_t trailing = trailing_dts(sch);

    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchWaiter *w = &sch->demux[i].waiter;
        w->choked_prev = w->choked.load();
        // Everything is assumed choked; the steps below clear the flag for the nodes that should
        // run.
        w->choked_next = 1;
    }
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchWaiter *w = &sch->filters[i].waiter;
        w->choked_prev = w->choked.load();
        w->choked_next = 1;
    }

    bool have_unchoked = false;
    for (unsigned i = 0; i < sch->nb_mux; i++)
        for (unsigned j = 0; j < sch->mux[i].nb_streams; j++) {
            const SchMuxStream *ms = &sch->mux[i].streams[j];
            if (ms->source_finished)
                continue;
            // While some stream has no timestamp, only such streams count as behind, so their
            // sources run until each has one. Afterwards it is the streams within the tolerance of
            // the slowest; the slowest itself has a distance of 0.
            bool behind = trailing == NO_TIMESTAMP ? ms->last_dts == NO_TIMESTAMP
                                                   : tq_sat_sub(ms->last_dts, trailing) < SCHEDULE_TOLERANCE_US;
            if (!behind)
                continue;
            unchoke_for_stream(sch, ms->src);
            have_unchoked = true;
        }

    // A graph that stopped reading an input still lets its source run, so that the
    // source can reach its other destinations and its end.
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        const SchFilterGraph *fg = &sch->filters[i];
        for (unsigned j = 0; j < fg->nb_inputs; j++) {
            const SchFilterIn *fi = &fg->inputs[j];
            if (fi->receive_finished && !fi->send_finished)
                unchoke_for_stream(sch, fi->src);
        }
    }

    // Reached when no unfinished muxer stream was behind. One node that has not exited is then let
    // run, a demuxer by preference and otherwise a graph, so that the remaining threads can still
    // get to their end.
    if (!have_unchoked) {
        bool found = false;
        for (unsigned i = 0; i < sch->nb_demux && !found; i++)
            if (!sch->demux[i].task_exited) {
                sch->demux[i].waiter.choked_next = 0;
                found = true;
            }
        for (unsigned i = 0; i < sch->nb_filters && !found; i++)
            if (!sch->filters[i].task_exited) {
                sch->filters[i].waiter.choked_next = 0;
                found = true;
            }
    }

    for (unsigned i = 0; i < sch->nb_demux; i++) {
        SchDemux *d = &sch->demux[i];
        // Nodes whose state stays the same are left alone, which spares their lock and a needless
        // wake-up.
        if (d->waiter.choked_prev == d->waiter.choked_next)
            continue;
        waiter_set(&d->waiter, d->waiter.choked_next);
        for (unsigned j = 0; j < d->nb_streams; j++) {
            if (!d->streams[j].nb_dst)
                continue;
            const SchNodeRef &dst = d->streams[j].dst[0];
            // Demuxer streams feed only muxer streams and decoders.
            assert(dst.type == SCH_NODE_TYPE_MUX || dst.type == SCH_NODE_TYPE_DEC);
            // The decoder's queue follows the state of the demuxer that feeds it, in both
            // directions.
            if (dst.type == SCH_NODE_TYPE_DEC)
                thread_queue_choke(sch->dec[dst.idx].queue, d->waiter.choked_next);
        }
    }
    // Graphs have just their waiter to change, since no queue is choked along with them.
    for (unsigned i = 0; i < sch->nb_filters; i++) {
        SchFilterGraph *fg = &sch->filters[i];
        if (fg->waiter.choked_prev != fg->waiter.choked_next)
            waiter_set(&fg->waiter, fg->waiter.choked_next);
    }
}
