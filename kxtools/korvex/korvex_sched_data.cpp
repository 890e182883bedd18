// Scheduler data path: the sends and receives of every node kind, end-of-stream
// bookkeeping, encoder sync queues, pre-start muxer queues and heartbeats.
#include "korvex/korvex_sched_internal.h"

#include <cassert>

#include "tqcodec/packet.h"
#include "tqutil/checked_math.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/mathematics.h"

namespace {

struct ScheduleLock {
    explicit ScheduleLock(Scheduler *s) : sch(s) { pthread_mutex_lock(&sch->schedule_lock); }
    ~ScheduleLock() { pthread_mutex_unlock(&sch->schedule_lock); }
    Scheduler *sch;
};

// True when the scheduler terminates; otherwise returns once the waiter is not choked.
bool waiter_wait(Scheduler *sch, SchWaiter *w)
{
    if (!w->choked.load())
        return sch->terminate.load() != 0;
    pthread_mutex_lock(&w->lock);
    while (w->choked.load() && !sch->terminate.load())
        pthread_cond_wait(&w->cond, &w->lock);
    pthread_mutex_unlock(&w->lock);
    return sch->terminate.load() != 0;
}

int frame_new_ref(TQFrame *dst, const TQFrame *src)
{
    return src->buf[0] ? tq_frame_ref(dst, src) : tq_frame_copy_props(dst, src);
}

int64_t packet_end_us(const TQPacket *pkt)
{
    if (!pkt || pkt->dts == NO_TIMESTAMP)
        return NO_TIMESTAMP;
    return tq_rescale_q(tq_ts_sat_add(pkt->dts, pkt->duration), pkt->time_base, TQ_TIME_BASE_Q);
}

void mark_mux_source_finished(Scheduler *sch, SchMuxStream *ms)
{
    ScheduleLock guard(sch);
    ms->source_finished = 1;
    schedule_update_locked(sch);
}

// ---- muxers ----

// Under the mux-ready lock, before the muxer runs: keep the packet (null: end marker).
int mux_queue_packet(SchMux *mux, SchMuxStream *ms, TQPacket *pkt)
{
    TQFifo *q = ms->pre_mux_queue;
    if (!tq_fifo_can_write(q)) {
        size_t n = tq_fifo_can_read(q);
        size_t pkt_size = pkt ? (size_t)pkt->size : 0;
        size_t new_size;
        if (ms->data_size + pkt_size > ms->data_threshold) {
            // Past the data threshold the queue grows only up to the packet limit.
            size_t limit = ms->max_packets > 0 ? (size_t)ms->max_packets : 0;
            new_size = 2 * n < limit ? 2 * n : limit;
        } else {
            new_size = 2 * n;
        }
        if (n >= new_size) {
            tq_log(mux, LOG_LEVEL_ERROR, "Too many packets buffered for output stream.\n");
            return ERRTAG_BUFFERS;
        }
        int ret = tq_fifo_grow2(q, new_size - n);
        if (ret < 0)
            return ret;
    }
    TQPacket *entry = nullptr;
    if (pkt) {
        if (!(entry = tq_packet_alloc()))
            return TQERROR(ENOMEM);
        tq_packet_move_ref(entry, pkt);
        ms->data_size += entry->size;
    }
    tq_fifo_write(q, &entry, 1);
    return 0;
}

int send_to_mux(Scheduler *sch, unsigned mux_idx, unsigned stream, TQPacket *pkt, int send_flags)
{
    SchMux *mux = &sch->mux[mux_idx];
    SchMuxStream *ms = &mux->streams[stream];
    int64_t end = packet_end_us(pkt);

    if (!mux->mux_started.load()) {
        pthread_mutex_lock(&sch->mux_ready_lock);
        if (!mux->mux_started.load()) {
            int ret = mux_queue_packet(mux, ms, pkt);
            pthread_mutex_unlock(&sch->mux_ready_lock);
            if (ret < 0)
                return ret;
            // The end marker has no timestamp, but must still mark its source finished:
            // a stream left "trailing" at its last timestamp would choke everything else.
            if (!pkt) {
                mark_mux_source_finished(sch, ms);
                return 0;
            }
            if (end == NO_TIMESTAMP)
                return 0;
            ScheduleLock guard(sch);
            ms->last_dts = end;
            schedule_update_locked(sch);
            return 0;
        }
        pthread_mutex_unlock(&sch->mux_ready_lock);
    }

    if (!pkt) {
        thread_queue_send_finish(mux->queue, stream);
        mark_mux_source_finished(sch, ms);
        return 0;
    }
    if (ms->init_eof)
        return ERRTAG_EOF;
    int ret = thread_queue_send(mux->queue, stream, pkt, send_flags);
    if (ret < 0)
        return ret;
    if (end == NO_TIMESTAMP)
        return 0;
    ScheduleLock guard(sch);
    ms->last_dts = end;
    schedule_update_locked(sch);
    return 0;
}

// The next pre-start entry to hand over: end markers and packets without a timestamp at
// once, otherwise the smallest decoding timestamp (the lower stream on a tie). -1: none.
int pre_mux_next_stream(SchMux *mux)
{
    int best = -1;
    const TQPacket *best_pkt = nullptr;
    for (unsigned i = 0; i < mux->nb_streams; i++) {
        TQPacket *pkt;
        if (tq_fifo_peek(mux->streams[i].pre_mux_queue, &pkt, 1, 0) < 0)
            continue;
        if (!pkt || pkt->dts == NO_TIMESTAMP)
            return (int)i;
        if (best < 0 || tq_compare_ts(pkt->dts, pkt->time_base, best_pkt->dts, best_pkt->time_base) < 0) {
            best = (int)i;
            best_pkt = pkt;
        }
    }
    return best;
}

}  // namespace

int mux_task_start(Scheduler *, SchMux *mux)
{
    int ret = task_start(&mux->task);
    if (ret < 0)
        return ret;
    int stream;
    while ((stream = pre_mux_next_stream(mux)) >= 0) {
        SchMuxStream *ms = &mux->streams[stream];
        TQPacket *pkt;
        tq_fifo_read(ms->pre_mux_queue, &pkt, 1);
        if (!pkt) {
            thread_queue_send_finish(mux->queue, (unsigned)stream);
            continue;
        }
        if (!ms->init_eof) {
            ret = thread_queue_send(mux->queue, (unsigned)stream, pkt);
            if (ret == ERRTAG_EOF)
                ms->init_eof = 1;
        }
        tq_packet_free(&pkt);
        if (ret < 0 && ret != ERRTAG_EOF)
            return ret;
    }
    mux->mux_started.store(1);
    return 0;
}

namespace {

// ---- encoders ----

int send_to_enc_thread(SchEnc *enc, TQFrame *frame)
{
    if (!frame) {
        thread_queue_send_finish(enc->queue, 0);
        return 0;
    }
    if (enc->in_finished)
        return ERRTAG_EOF;
    int ret = thread_queue_send(enc->queue, 0, frame);
    if (ret < 0)
        enc->in_finished = 1;
    return ret;
}

// Under the sync queue's lock: hand every frame the sync queue releases to its encoder.
int send_to_enc_sq_locked(Scheduler *sch, SchSyncQueue *sq)
{
    for (;;) {
        int stream = sync_queue_receive(sq->sq, -1, sq->frame);
        if (stream == TQERROR(EAGAIN))
            return 0;
        if (stream < 0)
            return stream;
        SchEnc *enc = &sch->enc[sq->enc_idx[stream]];
        if (enc->in_finished) {
            tq_frame_unref(sq->frame);
            sync_queue_send(sq->sq, (unsigned)stream, nullptr);
            continue;
        }
        int ret = thread_queue_send(enc->queue, 0, sq->frame);
        if (ret < 0) {
            tq_frame_unref(sq->frame);
            enc->in_finished = 1;
            if (ret != ERRTAG_EOF)
                return ret;
            sync_queue_send(sq->sq, (unsigned)stream, nullptr);
        }
    }
}

int send_to_enc_sq(Scheduler *sch, SchEnc *enc, TQFrame *frame)
{
    SchSyncQueue *sq = &sch->sq_enc[enc->sq_idx[0]];
    // Taken before the sync-queue lock: the two are never nested.
    if (!frame)
        for (unsigned i = 0; i < enc->nb_dst; i++)
            if (enc->dst[i].type == SCH_NODE_TYPE_MUX)
                mark_mux_source_finished(sch, &sch->mux[enc->dst[i].idx].streams[enc->dst[i].idx_stream]);

    pthread_mutex_lock(&sq->lock);
    int ret = sync_queue_send(sq->sq, (unsigned)enc->sq_idx[1], frame);
    if (ret >= 0) {
        ret = send_to_enc_sq_locked(sch, sq);
        if (ret < 0) {
            // The queue ended (or failed): every member encoder ends with it.
            for (unsigned i = 0; i < sq->nb_enc_idx; i++)
                thread_queue_send_finish(sch->enc[sq->enc_idx[i]].queue, 0);
        }
    }
    pthread_mutex_unlock(&sq->lock);
    return ret;
}

int send_to_enc(Scheduler *sch, unsigned enc_idx, TQFrame *frame)
{
    SchEnc *enc = &sch->enc[enc_idx];
    if (frame && enc->open_cb && !enc->opened) {
        int ret = enc->open_cb(enc->task.func_arg, frame);
        if (ret < 0)
            return ret;
        if (ret > 0 && enc->sq_idx[0] >= 0) {
            SchSyncQueue *sq = &sch->sq_enc[enc->sq_idx[0]];
            pthread_mutex_lock(&sq->lock);
            sync_queue_set_frame_samples(sq->sq, (unsigned)enc->sq_idx[1], ret);
            pthread_mutex_unlock(&sq->lock);
        }
        enc->opened = 1;
        // A frame without data only carries the parameters to open with.
        if (!frame->buf[0]) {
            tq_frame_unref(frame);
            return 0;
        }
    }
    if (enc->sq_idx[0] >= 0)
        return send_to_enc_sq(sch, enc, frame);
    return send_to_enc_thread(enc, frame);
}

// ---- filtergraphs ----

void filter_close_input(Scheduler *sch, SchFilterGraph *fg, unsigned in_idx)
{
    ScheduleLock guard(sch);
    SchFilterIn *fi = &fg->inputs[in_idx];
    if (!fi->send_finished) {
        fi->send_finished = 1;
        thread_queue_send_finish(fg->queue, in_idx);
        if (++fg->nb_inputs_finished_send == fg->nb_inputs)
            thread_queue_send_finish(fg->queue, fg->nb_inputs);
    }
    schedule_update_locked(sch);
}

int send_to_filter(Scheduler *sch, SchFilterGraph *fg, unsigned in_idx, TQFrame *frame)
{
    if (frame)
        return thread_queue_send(fg->queue, in_idx, frame);
    filter_close_input(sch, fg, in_idx);
    return 0;
}

// ---- per-destination delivery ----

// A packet to a muxer stream or a decoder; a null packet, or a destination that says it is
// done, finishes that destination.
int packet_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *finished, TQPacket *pkt, int send_flags)
{
    if (*finished)
        return ERRTAG_EOF;
    if (pkt) {
        int ret = dst.type == SCH_NODE_TYPE_MUX ? send_to_mux(sch, dst.idx, dst.idx_stream, pkt, send_flags)
                                                : thread_queue_send(sch->dec[dst.idx].queue, 0, pkt);
        if (ret != ERRTAG_EOF)
            return ret;
    }
    if (dst.type == SCH_NODE_TYPE_MUX)
        send_to_mux(sch, dst.idx, dst.idx_stream, nullptr, 0);
    else
        thread_queue_send_finish(sch->dec[dst.idx].queue, 0);
    *finished = 1;
    return ERRTAG_EOF;
}

// The end-of-stream-copy mark finishes a muxer destination without its packet.
int demux_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *finished, TQPacket *pkt, unsigned flags)
{
    if (!*finished && pkt && dst.type == SCH_NODE_TYPE_MUX && (flags & DEMUX_SEND_STREAMCOPY_EOF)) {
        tq_packet_unref(pkt);
        pkt = nullptr;
    }
    return packet_send_to_dst(sch, dst, finished, pkt, 0);
}

int dec_send_to_dst(Scheduler *sch, SchNodeRef dst, uint8_t *finished, TQFrame *frame)
{
    if (*finished)
        return ERRTAG_EOF;
    if (frame) {
        int ret = dst.type == SCH_NODE_TYPE_FILTER_IN
                      ? thread_queue_send(sch->filters[dst.idx].queue, dst.idx_stream, frame)
                      : send_to_enc(sch, dst.idx, frame);
        if (ret != ERRTAG_EOF)
            return ret;
    }
    if (dst.type == SCH_NODE_TYPE_FILTER_IN)
        filter_close_input(sch, &sch->filters[dst.idx], dst.idx_stream);
    else
        send_to_enc(sch, dst.idx, nullptr);
    *finished = 1;
    return ERRTAG_EOF;
}

// Every destination but the last gets a new reference; the last gets the item itself.
// Returns the number of destinations finished, or an error.
template <typename Item, typename SendFn, typename RefFn, typename UnrefFn>
int deliver_to_all(const SchNodeRef *dst, uint8_t *finished, unsigned nb_dst, Item *item, Item *scratch,
                   SendFn send, RefFn ref, UnrefFn unref)
{
    int nb_done = 0;
    for (unsigned i = 0; i < nb_dst; i++) {
        if (finished[i]) {
            nb_done++;
            continue;
        }
        Item *to_send = item;
        if (i < nb_dst - 1) {
            to_send = scratch;
            int ret = ref(to_send, item);
            if (ret < 0)
                return ret;
        }
        int ret = send(dst[i], &finished[i], to_send);
        unref(to_send);
        if (ret == ERRTAG_EOF) {
            nb_done++;
            continue;
        }
        if (ret < 0) {
            unref(item);
            return ret;
        }
    }
    unref(item);
    return nb_done;
}

int demux_flush(Scheduler *sch, SchDemux *d, TQPacket *pkt)
{
    assert(!pkt->data && !pkt->buf && !pkt->side_data_elems);
    ThreadQueueMessage kept{NO_TIMESTAMP, TQRational{0, 1}};
    bool have = false;
    for (unsigned i = 0; i < d->nb_streams; i++) {
        SchDemuxStream *ds = &d->streams[i];
        for (unsigned j = 0; j < ds->nb_dst; j++) {
            if (ds->dst_finished[j] || ds->dst[j].type != SCH_NODE_TYPE_DEC)
                continue;
            SchDec *dec = &sch->dec[ds->dst[j].idx];
            tq_packet_unref(pkt);
            int ret = thread_queue_send(dec->queue, 0, pkt);
            if (ret < 0)
                return ret;
            if (!dec->queue_end_ts)
                continue;
            ThreadQueueMessage m;
            int stream;
            ret = thread_queue_receive(dec->queue_end_ts, &stream, &m, 0);
            if (ret < 0)
                return ret;
            // A known timestamp always beats an unknown one; never rescale NO_TIMESTAMP.
            if (!have || (m.ts != NO_TIMESTAMP &&
                          (kept.ts == NO_TIMESTAMP || tq_compare_ts(m.ts, m.tb, kept.ts, kept.tb) > 0)))
                kept = m;
            have = true;
        }
    }
    tq_packet_unref(pkt);
    pkt->pts = kept.ts;
    pkt->time_base = kept.tb;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public data path
// ---------------------------------------------------------------------------
int scheduler_demux_send(Scheduler *sch, unsigned demux_idx, TQPacket *pkt, unsigned flags)
{
    assert(demux_idx < sch->nb_demux);
    SchDemux *d = &sch->demux[demux_idx];
    if (waiter_wait(sch, &d->waiter))
        return ERRTAG_EXIT;
    if (pkt->stream_index == -1)
        return demux_flush(sch, d, pkt);
    assert(pkt->stream_index >= 0 && (unsigned)pkt->stream_index < d->nb_streams);
    SchDemuxStream *ds = &d->streams[pkt->stream_index];
    int ret = deliver_to_all(
        ds->dst, ds->dst_finished, ds->nb_dst, pkt, d->send_pkt,
        [&](SchNodeRef dst, uint8_t *fin, TQPacket *p) { return demux_send_to_dst(sch, dst, fin, p, flags); },
        [](TQPacket *dst, TQPacket *src) { return tq_packet_ref(dst, src); }, tq_packet_unref);
    if (ret < 0)
        return ret;
    return (unsigned)ret == ds->nb_dst ? ERRTAG_EOF : 0;
}

void scheduler_demux_wait_for_room(Scheduler *sch, unsigned demux_idx)
{
    assert(demux_idx < sch->nb_demux);
    const SchDemux *d = &sch->demux[demux_idx];
    const SchDemuxStream *used = nullptr;
    for (unsigned i = 0; i < d->nb_streams; i++) {
        if (!d->streams[i].nb_dst)
            continue;
        if (used)
            return;  // a full destination must not hold back the other streams' packets
        used = &d->streams[i];
    }
    if (used && used->nb_dst == 1 && !used->dst_finished[0] && used->dst[0].type == SCH_NODE_TYPE_DEC)
        thread_queue_wait_for_room(sch->dec[used->dst[0].idx].queue, 0);
}

namespace {

// A decoder that feeds one filter graph input takes its next packet only once that input
// has room for another frame, so that a picture never waits in the decoder while the one
// before it waits in the queue: with raw video that is one picture less in memory. With
// several destinations one that is full must not hold back the others, so they wait in
// the send as before.
void dec_wait_for_room(Scheduler *sch, const SchDec *dec)
{
    if (dec->nb_outputs != 1 || dec->outputs[0].nb_dst != 1 || dec->outputs[0].dst_finished[0])
        return;
    const SchNodeRef dst = dec->outputs[0].dst[0];
    if (dst.type == SCH_NODE_TYPE_FILTER_IN)
        thread_queue_wait_for_room(sch->filters[dst.idx].queue, dst.idx_stream);
}

}  // namespace

int scheduler_dec_receive(Scheduler *sch, unsigned dec_idx, TQPacket *pkt)
{
    assert(dec_idx < sch->nb_dec);
    SchDec *dec = &sch->dec[dec_idx];
    if (dec->queue_end_ts && dec->expect_end_ts) {
        ThreadQueueMessage m{pkt->pts, pkt->time_base};
        tq_packet_unref(pkt);
        int ret = thread_queue_send(dec->queue_end_ts, 0, &m);
        if (ret < 0)
            return ret;
        dec->expect_end_ts = 0;
    }
    // After the answer above: the demuxer waits for it.
    dec_wait_for_room(sch, dec);
    tq_packet_unref(pkt);
    int stream;
    int ret = thread_queue_receive(dec->queue, &stream, pkt, 0);
    // A flush request is an empty packet; heartbeats are empty too but carry a marker,
    // and must never be answered with an end timestamp nobody waits for.
    if (ret == 0 && dec->queue_end_ts && !pkt->data && !pkt->side_data_elems && !pkt->opaque)
        dec->expect_end_ts = 1;
    return ret;
}

int scheduler_dec_send(Scheduler *sch, unsigned dec_idx, unsigned out, TQFrame *frame)
{
    assert(dec_idx < sch->nb_dec && out < sch->dec[dec_idx].nb_outputs);
    SchDec *dec = &sch->dec[dec_idx];
    SchDecOutput *o = &dec->outputs[out];
    int ret = deliver_to_all(
        o->dst, o->dst_finished, o->nb_dst, frame, dec->send_frame,
        [&](SchNodeRef dst, uint8_t *fin, TQFrame *f) { return dec_send_to_dst(sch, dst, fin, f); }, frame_new_ref,
        tq_frame_unref);
    if (ret < 0)
        return ret;
    return (unsigned)ret == o->nb_dst ? ERRTAG_EOF : 0;
}

namespace {

// As for decoders: a graph with one output, to an encoder of its own, takes its next input
// frame once the encoder's queue has room for another frame like its last.
void filter_wait_for_room(Scheduler *sch, const SchFilterGraph *fg)
{
    if (fg->nb_outputs != 1 || fg->outputs[0].dst.type != SCH_NODE_TYPE_ENC)
        return;
    const SchEnc *enc = &sch->enc[fg->outputs[0].dst.idx];
    if (enc->sq_idx[0] < 0 && !enc->in_finished)
        thread_queue_wait_for_room(enc->queue, 0);
}

}  // namespace

int scheduler_filter_receive(Scheduler *sch, unsigned fg_idx, unsigned *in_idx, TQFrame *frame)
{
    assert(fg_idx < sch->nb_filters && *in_idx <= sch->filters[fg_idx].nb_inputs);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    {
        ScheduleLock guard(sch);
        if (*in_idx != fg->best_input) {
            fg->best_input = *in_idx;
            schedule_update_locked(sch);
        }
    }
    int stream, ret;
    if (*in_idx == fg->nb_inputs) {
        ret = thread_queue_receive(fg->queue, &stream, frame, THREAD_QUEUE_RECV_NONBLOCK);
        if (ret == 0) {
            *in_idx = (unsigned)stream;
            return 0;
        }
        if (!fg->waiter.choked.load())
            return TQERROR(EAGAIN);
        // While choked the graph takes nothing, so decoders waiting to refill its inputs
        // must not wait for it to drain them.
        thread_queue_receiver_idle(fg->queue, 1);
        bool finished = waiter_wait(sch, &fg->waiter);
        thread_queue_receiver_idle(fg->queue, 0);
        return finished ? ERRTAG_EOF : TQERROR(EAGAIN);
    }
    filter_wait_for_room(sch, fg);
    for (;;) {
        ret = thread_queue_receive(fg->queue, &stream, frame, 0);
        if (ret == ERRTAG_EOF && stream >= 0)
            continue;  // one input ended; the graph learns it from its frames
        if (ret == 0)
            *in_idx = (unsigned)stream;
        return ret;
    }
}

void scheduler_filter_receive_finish(Scheduler *sch, unsigned fg_idx, unsigned in_idx)
{
    assert(fg_idx < sch->nb_filters && in_idx < sch->filters[fg_idx].nb_inputs);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    ScheduleLock guard(sch);
    SchFilterIn *fi = &fg->inputs[in_idx];
    if (!fi->receive_finished) {
        fi->receive_finished = 1;
        thread_queue_receive_finish(fg->queue, in_idx);
        if (++fg->nb_inputs_finished_receive == fg->nb_inputs)
            thread_queue_receive_finish(fg->queue, fg->nb_inputs);
    }
    schedule_update_locked(sch);
}

int scheduler_filter_send(Scheduler *sch, unsigned fg_idx, unsigned out, TQFrame *frame)
{
    assert(fg_idx < sch->nb_filters && out < sch->filters[fg_idx].nb_outputs);
    SchNodeRef dst = sch->filters[fg_idx].outputs[out].dst;
    if (dst.type == SCH_NODE_TYPE_ENC) {
        if (!frame) {
            send_to_enc(sch, dst.idx, nullptr);
            return 0;
        }
        int ret = send_to_enc(sch, dst.idx, frame);
        if (ret == ERRTAG_EOF)
            send_to_enc(sch, dst.idx, nullptr);
        return ret;
    }
    SchFilterGraph *fg = &sch->filters[dst.idx];
    if (!frame)
        return send_to_filter(sch, fg, dst.idx_stream, nullptr);  // always 0
    int ret = send_to_filter(sch, fg, dst.idx_stream, frame);
    if (ret == ERRTAG_EOF)
        send_to_filter(sch, fg, dst.idx_stream, nullptr);
    return ret;
}

int scheduler_filter_command(Scheduler *sch, unsigned fg_idx, TQFrame *frame)
{
    assert(fg_idx < sch->nb_filters);
    SchFilterGraph *fg = &sch->filters[fg_idx];
    return thread_queue_send(fg->queue, fg->nb_inputs, frame);
}

void scheduler_filter_choke_inputs(Scheduler *sch, unsigned fg_idx)
{
    assert(fg_idx < sch->nb_filters);
    ScheduleLock guard(sch);
    sch->filters[fg_idx].best_input = sch->filters[fg_idx].nb_inputs;
    schedule_update_locked(sch);
}

namespace {

// As for decoders: an encoder that feeds one muxer stream takes its next frame once the
// muxer's queue has room for another packet like its last.
void enc_wait_for_room(Scheduler *sch, const SchEnc *enc)
{
    if (enc->nb_dst != 1 || enc->dst_finished[0] || enc->dst[0].type != SCH_NODE_TYPE_MUX)
        return;
    SchMux *mux = &sch->mux[enc->dst[0].idx];
    if (mux->mux_started.load())
        thread_queue_wait_for_room(mux->queue, enc->dst[0].idx_stream);
}

// Encoders hand packets to a sleeping muxer in batches (THREAD_QUEUE_SEND_DEFER_WAKE): a
// muxer woken for each packet of a fast audio encoder costs more than the muxing. Before the
// encoder itself sleeps for its next frame it wakes the muxers it left asleep, so a packet
// never waits for a busy encoder longer than that encoder takes for its frame.
void enc_wake_muxers(Scheduler *sch, const SchEnc *enc)
{
    for (unsigned i = 0; i < enc->nb_dst; i++) {
        if (enc->dst[i].type != SCH_NODE_TYPE_MUX || enc->dst_finished[i])
            continue;
        SchMux *mux = &sch->mux[enc->dst[i].idx];
        if (mux->mux_started.load())
            thread_queue_wake_receiver(mux->queue);
    }
}

}  // namespace

int scheduler_enc_receive(Scheduler *sch, unsigned enc_idx, TQFrame *frame)
{
    assert(enc_idx < sch->nb_enc);
    SchEnc *enc = &sch->enc[enc_idx];
    enc_wait_for_room(sch, enc);
    int stream;
    int ret = thread_queue_receive(enc->queue, &stream, frame, THREAD_QUEUE_RECV_NONBLOCK);
    if (ret != TQERROR(EAGAIN))
        return ret;
    enc_wake_muxers(sch, enc);
    return thread_queue_receive(enc->queue, &stream, frame, 0);
}

int scheduler_enc_send(Scheduler *sch, unsigned enc_idx, TQPacket *pkt)
{
    assert(enc_idx < sch->nb_enc);
    SchEnc *enc = &sch->enc[enc_idx];
    int ret = deliver_to_all(
        enc->dst, enc->dst_finished, enc->nb_dst, pkt, enc->send_pkt,
        [&](SchNodeRef dst, uint8_t *fin, TQPacket *p) {
            return packet_send_to_dst(sch, dst, fin, p, THREAD_QUEUE_SEND_DEFER_WAKE);
        },
        [](TQPacket *dst, TQPacket *src) { return tq_packet_ref(dst, src); }, tq_packet_unref);
    return ret < 0 ? ret : 0;
}

int scheduler_mux_receive(Scheduler *sch, unsigned mux_idx, TQPacket *pkt)
{
    assert(mux_idx < sch->nb_mux);
    int stream;
    int ret = thread_queue_receive(sch->mux[mux_idx].queue, &stream, pkt, 0);
    pkt->stream_index = stream;
    return ret;
}

void scheduler_mux_receive_finish(Scheduler *sch, unsigned mux_idx, unsigned stream)
{
    assert(mux_idx < sch->nb_mux && stream < sch->mux[mux_idx].nb_streams);
    SchMux *mux = &sch->mux[mux_idx];
    thread_queue_receive_finish(mux->queue, stream);
    mark_mux_source_finished(sch, &mux->streams[stream]);
}

int scheduler_mux_send_heartbeat(Scheduler *sch, unsigned mux_idx, unsigned stream, const TQPacket *pkt)
{
    assert(mux_idx < sch->nb_mux && stream < sch->mux[mux_idx].nb_streams);
    SchMux *mux = &sch->mux[mux_idx];
    SchMuxStream *ms = &mux->streams[stream];
    for (unsigned i = 0; i < ms->nb_sub_heartbeat_dst; i++) {
        SchDec *dec = &sch->dec[ms->sub_heartbeat_dst[i]];
        int ret = tq_packet_copy_props(mux->sub_heartbeat_pkt, pkt);
        if (ret < 0)
            return ret;
        // Never wait here: the decoder may itself be waiting, through its encoder, on
        // this muxer. A heartbeat missed under back-pressure only delays a subtitle split.
        ret = thread_queue_send(dec->queue, 0, mux->sub_heartbeat_pkt, THREAD_QUEUE_SEND_NONBLOCK);
        if (ret == TQERROR(EAGAIN))
            tq_log(mux, LOG_LEVEL_DEBUG, "Subtitle heartbeat dropped: decoder queue full\n");
        tq_packet_unref(mux->sub_heartbeat_pkt);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Closing a node's outputs when its thread ends
// ---------------------------------------------------------------------------
int node_close_outputs(Scheduler *sch, const SchNodeRef &node)
{
    switch (node.type) {
    case SCH_NODE_TYPE_DEMUX: {
        SchDemux *d = &sch->demux[node.idx];
        for (unsigned i = 0; i < d->nb_streams; i++) {
            SchDemuxStream *ds = &d->streams[i];
            for (unsigned j = 0; j < ds->nb_dst; j++)
                demux_send_to_dst(sch, ds->dst[j], &ds->dst_finished[j], nullptr, 0);
        }
        ScheduleLock guard(sch);
        d->task_exited = 1;
        schedule_update_locked(sch);
        return 0;
    }
    case SCH_NODE_TYPE_MUX: {
        SchMux *mux = &sch->mux[node.idx];
        {
            ScheduleLock guard(sch);
            for (unsigned i = 0; i < mux->nb_streams; i++) {
                if (mux->queue)
                    thread_queue_receive_finish(mux->queue, i);
                mux->streams[i].source_finished = 1;
            }
            schedule_update_locked(sch);
        }
        pthread_mutex_lock(&sch->finish_lock);
        sch->nb_mux_done++;
        pthread_cond_signal(&sch->finish_cond);
        pthread_mutex_unlock(&sch->finish_lock);
        return 0;
    }
    case SCH_NODE_TYPE_DEC: {
        SchDec *dec = &sch->dec[node.idx];
        thread_queue_receive_finish(dec->queue, 0);
        if (dec->queue_end_ts)
            thread_queue_send_finish(dec->queue_end_ts, 0);
        for (unsigned i = 0; i < dec->nb_outputs; i++) {
            SchDecOutput *o = &dec->outputs[i];
            for (unsigned j = 0; j < o->nb_dst; j++)
                dec_send_to_dst(sch, o->dst[j], &o->dst_finished[j], nullptr);
        }
        return 0;
    }
    case SCH_NODE_TYPE_ENC: {
        SchEnc *enc = &sch->enc[node.idx];
        thread_queue_receive_finish(enc->queue, 0);
        for (unsigned i = 0; i < enc->nb_dst; i++)
            packet_send_to_dst(sch, enc->dst[i], &enc->dst_finished[i], nullptr, 0);
        return 0;
    }
    case SCH_NODE_TYPE_FILTER_IN: {
        SchFilterGraph *fg = &sch->filters[node.idx];
        int ret = 0;
        for (unsigned i = 0; i <= fg->nb_inputs; i++)
            thread_queue_receive_finish(fg->queue, i);
        for (unsigned i = 0; i < fg->nb_outputs; i++) {
            SchNodeRef dst = fg->outputs[i].dst;
            if (dst.type == SCH_NODE_TYPE_ENC) {
                int err = send_to_enc(sch, dst.idx, nullptr);
                if (err < 0 && err != ERRTAG_EOF && ret >= 0)
                    ret = err;
            } else if (dst.type == SCH_NODE_TYPE_FILTER_IN) {
                filter_close_input(sch, &sch->filters[dst.idx], dst.idx_stream);
            }
        }
        ScheduleLock guard(sch);
        fg->task_exited = 1;
        schedule_update_locked(sch);
        return ret;
    }
    default:
        return 0;
    }
}
