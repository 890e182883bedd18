// Stream synchronisation queue.
#include "korvex/sync_queue.h"

#include <cstring>

#include "tqcodec/packet.h"
#include "tqutil/checked_math.h"
#include "tqutil/container_fifo.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

// The largest alignment the frame allocator and the SIMD code use.
constexpr uint64_t MAX_MEMORY_ALIGNMENT = 64;

// One stream's waiting items and its progress. Sending appends to fifo and raises head_ts;
// receiving releases the front item once its end is not past the earliest head among the limiting
// streams.
struct SyncQueueStream {
    TQContainerFifo *fifo;
    // Taken from the items sent; it may change only while the fifo is empty.
    TQRational tb;
    // Stays 0 in packet queues, where items count no samples.
    uint64_t samples_queued;
    int64_t head_ts;  // in tb: the greatest end time sent, or later after a heartbeat
    // Limiting streams hold the others back to their own progress, and their end cuts the others.
    int limiting;
    int finished;
    // Counts items, or output frames of frame_samples once that is set.
    uint64_t frames_sent;
    uint64_t samples_sent;
    uint64_t frames_max;
    // 0 delivers items as they were sent; otherwise audio is recut to this many samples.
    int frame_samples;
};

}  // namespace

// head_stream is the limiting stream with the earliest head, head_finished_stream the finished
// limiting one with the earliest head; -1 means none yet. They are indices, not pointers, because
// the array can move when a stream is added. Nothing here locks, so callers must serialise their
// calls.
struct StreamSyncQueue {
    SyncQueueKind kind;
    void *logctx;
    int finished;
    int head_stream;
    int head_finished_stream;
    int64_t buf_size_us;
    SyncQueueStream *streams;
    unsigned nb_streams;
    int have_limiting;
    uint64_t align_mask;
};

namespace {

bool is_frames(const StreamSyncQueue *sq) { return sq->kind == SYNC_QUEUE_FRAMES; }

// Items are untyped; the queue's kind decides the cast, so only items of that kind may be sent.
int64_t item_pts(const StreamSyncQueue *sq, const void *item)
{
    return is_frames(sq) ? ((const TQFrame *)item)->pts : ((const TQPacket *)item)->pts;
}

int64_t item_duration(const StreamSyncQueue *sq, const void *item)
{
    return is_frames(sq) ? ((const TQFrame *)item)->duration : ((const TQPacket *)item)->duration;
}

TQRational item_tb(const StreamSyncQueue *sq, const void *item)
{
    return is_frames(sq) ? ((const TQFrame *)item)->time_base : ((const TQPacket *)item)->time_base;
}

int item_samples(const StreamSyncQueue *sq, const void *item)
{
    return is_frames(sq) ? ((const TQFrame *)item)->nb_samples : 0;
}

int64_t item_end_ts(const StreamSyncQueue *sq, const void *item)
{
    int64_t pts = item_pts(sq, item);
    // The saturating sum keeps a huge duration from wrapping to an early end time.
    return pts == NO_TIMESTAMP ? NO_TIMESTAMP : tq_ts_sat_add(pts, item_duration(sq, item));
}

int64_t samples_in_tb(int64_t samples, int sample_rate, TQRational tb)
{
    // 1024 samples at 48000 Hz are 1920 ticks of 1/90000. The rate must be positive.
    return tq_rescale_q(samples, TQRational{1, sample_rate}, tb);
}

// Strictly earlier across time bases; NO_TIMESTAMP never compares.
int ts_cmp(int64_t a, TQRational tba, int64_t b, TQRational tbb) { return tq_compare_ts(a, tba, b, tbb); }

// May run again for a stream that is already finished; only the first time is logged. Besides the
// stream itself it can finish others and, with the last of them, the whole queue.
void finish_stream(StreamSyncQueue *sq, unsigned idx)
{
    SyncQueueStream *st = &sq->streams[idx];
    if (!st->finished)
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: finish %u; head ts %s\n", idx,
               tq_ts2timestr(st->head_ts, st->tb).str);
    st->finished = 1;

    // A limiting stream that ended without any timestamp gives no point to cut at, so it cuts
    // nobody.
    if (st->limiting && st->head_ts != NO_TIMESTAMP) {
        SyncQueueStream *hf = sq->head_finished_stream >= 0 ? &sq->streams[sq->head_finished_stream] : nullptr;
        if (!hf || ts_cmp(st->head_ts, st->tb, hf->head_ts, hf->tb) < 0) {
            sq->head_finished_stream = (int)idx;
            hf = st;
        }
        // Everything at or past where the first limiting stream ended is cut there; the
        // streams finished here do not cut further in turn.
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            // If a limiting stream ends at 5 s, a stream whose head is at 6 s is finished at once,
            // while one at 4 s goes on until update_head sees it reach 5 s. Items already queued
            // stay in their fifo.
            SyncQueueStream *o = &sq->streams[i];
            if (i == idx || o->head_ts == NO_TIMESTAMP || ts_cmp(o->head_ts, o->tb, hf->head_ts, hf->tb) < 0)
                continue;
            if (!o->finished)
                tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: finish secondary %u; head ts %s\n", i,
                       tq_ts2timestr(o->head_ts, o->tb).str);
            o->finished = 1;
        }
    }

    for (unsigned i = 0; i < sq->nb_streams; i++)
        if (!sq->streams[i].finished)
            return;
    // From here on receive_from_stream answers end of file instead of EAGAIN, even for items still
    // held back, since no head will move again.
    sq->finished = 1;
    tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: finish queue\n");
}

// Needs at least one limiting stream, which update_head ensures by calling it only for one;
// otherwise -1 would be used as an index below.
void update_head_stream(StreamSyncQueue *sq)
{
    if (sq->head_stream < 0) {
        int first = -1;
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            const SyncQueueStream *st = &sq->streams[i];
            if (!st->limiting)
                continue;
            // Until every limiting stream has a timestamp the slowest one is unknown, and
            // receiving holds timed items back meanwhile.
            if (st->head_ts == NO_TIMESTAMP)
                return;
            if (first < 0)
                first = (int)i;
        }
        sq->head_stream = first;
    }
    // Ties keep the current choice: heads of 2.0, 1.5 and 1.5 s, starting at stream 0, end at
    // stream 1.
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        const SyncQueueStream *st = &sq->streams[i];
        const SyncQueueStream *hs = &sq->streams[sq->head_stream];
        if (st->limiting && st->head_ts != NO_TIMESTAMP && ts_cmp(st->head_ts, st->tb, hs->head_ts, hs->tb) < 0)
            sq->head_stream = (int)i;
    }
}

void update_head(StreamSyncQueue *sq, unsigned idx, int64_t ts)
{
    // A head never moves back; late or missing timestamps change nothing.
    SyncQueueStream *st = &sq->streams[idx];
    if (ts == NO_TIMESTAMP || (st->head_ts != NO_TIMESTAMP && ts <= st->head_ts))
        return;
    st->head_ts = ts;

    // A finished limiting stream has fixed the end, so a stream reaching it is finished too.
    if (sq->head_finished_stream >= 0) {
        const SyncQueueStream *hf = &sq->streams[sq->head_finished_stream];
        if (ts_cmp(hf->head_ts, hf->tb, ts, st->tb) <= 0)
            finish_stream(sq, idx);
    }

    // Advancing any stream but the slowest cannot change which one is slowest, so the search is
    // skipped for the others.
    if (st->limiting && (sq->head_stream < 0 || sq->head_stream == (int)idx))
        update_head_stream(sq);
}

// Moves samples [n, ...) of the front of frame to its start, in place, without copying.
void trim_audio_front(TQFrame *f, int n)
{
    int bps = tq_get_bytes_per_sample(f->format);
    int planar = tq_sample_fmt_is_planar(f->format);
    int channels = f->ch_layout.nb_channels;
    int planes = planar ? channels : 1;
    // Dropping 100 samples of 4-byte stereo moves each of two planes by 400 bytes when planar, or
    // the single plane by 800 when packed.
    size_t shift = (size_t)n * bps * (planar ? 1 : channels);
    for (int p = 0; p < planes; p++) {
        f->extended_data[p] += shift;
        // When extended_data is the data array itself, the line above has already moved the
        // pointer, and moving it again would skip twice as much. Planes beyond the fixed array
        // exist only in extended_data.
        if (f->extended_data != f->data && p < TQ_NUM_DATA_POINTERS)
            f->data[p] += shift;
    }
    // Shortened along with the pointers, because frame_is_aligned judges the remainder by it.
    f->linesize[0] -= (int)shift;
    f->nb_samples -= n;
    f->duration = samples_in_tb(f->nb_samples, f->sample_rate, f->time_base);
    if (f->pts != NO_TIMESTAMP)
        f->pts += samples_in_tb(n, f->sample_rate, f->time_base);
}

// With a mask of 63, an aligned plane trimmed by 400 bytes starts 16 bytes past a boundary and
// fails, so what is left of that frame gets copied instead of referenced.
bool frame_is_aligned(const StreamSyncQueue *sq, const TQFrame *f)
{
    return !((uintptr_t)f->data[0] & sq->align_mask) && !((uint64_t)f->linesize[0] & sq->align_mask) &&
           (uint64_t)f->linesize[0] > sq->align_mask;
}

// Assembles n samples from the front frames into a new frame.
int receive_samples_copy(SyncQueueStream *st, TQFrame *dst, int n)
{
    // The caller has made sure that n samples are queued, so the peeks are not checked.
    TQFrame *front;
    tq_container_fifo_peek(st->fifo, (void **)&front, 0);
    dst->format = front->format;
    int ret = tq_channel_layout_copy(&dst->ch_layout, &front->ch_layout);
    if (ret < 0)
        return ret;
    // Must be set before the buffer is allocated, which is sized by it. The properties come from
    // the front frame before any trimming, so the new frame starts at that frame's pts.
    dst->nb_samples = n;
    if ((ret = tq_frame_get_buffer(dst, 0)) < 0 || (ret = tq_frame_copy_props(dst, front)) < 0) {
        tq_frame_unref(dst);
        return ret;
    }
    int done = 0;
    // For 1024 samples from two frames of 1000, the first is copied whole and drained, then 24
    // samples are taken from the second, which stays queued with 976.
    while (done < n) {
        tq_container_fifo_peek(st->fifo, (void **)&front, 0);
        int take = front->nb_samples < n - done ? front->nb_samples : n - done;
        tq_samples_copy(dst->extended_data, front->extended_data, done, 0, take, front->ch_layout.nb_channels,
                        front->format);
        done += take;
        if (take < front->nb_samples)
            trim_audio_front(front, take);
        else
            tq_container_fifo_drain(st->fifo, 1);
    }
    return 0;
}

// Picks the cheapest way: move the whole front frame, reference its first n samples, or copy when
// it is misaligned or too short.
int deliver_frame_samples(StreamSyncQueue *sq, SyncQueueStream *st, TQFrame *dst, int n)
{
    TQFrame *front;
    tq_container_fifo_peek(st->fifo, (void **)&front, 0);
    int ret = 0;
    if (n == front->nb_samples && frame_is_aligned(sq, front)) {
        ret = tq_container_fifo_read(st->fifo, dst, 0);
    } else if (n < front->nb_samples && frame_is_aligned(sq, front)) {
        // Referenced before trimming, so dst keeps the original start and pts while the queued
        // frame moves past the n samples. Both then share one buffer.
        if ((ret = tq_frame_ref(dst, front)) < 0)
            return ret;
        dst->nb_samples = n;
        trim_audio_front(front, n);
    } else {
        ret = receive_samples_copy(st, dst, n);
    }
    if (ret < 0)
        return ret;
    // Reduced only on success, so that a failed delivery does not lose count of what is queued.
    st->samples_queued -= n;
    // A referenced or copied frame still carries the duration of the whole source frame.
    dst->duration = samples_in_tb(n, dst->sample_rate, dst->time_base);
    return 0;
}

// 0 with an item in dst, EAGAIN, ERRTAG_EOF or an error.
int receive_from_stream(StreamSyncQueue *sq, unsigned idx, void *dst)
{
    SyncQueueStream *st = &sq->streams[idx];
    bool wait = !tq_container_fifo_can_read(st->fifo);
    int n = 0;
    void *front = nullptr;
    if (!wait) {
        tq_container_fifo_peek(st->fifo, &front, 0);
        n = is_frames(sq) ? st->frame_samples : 0;
        // A full frame is awaited while more can come. Once the stream is finished the rest goes
        // out short: with 1024 wanted and 300 left, n becomes 300.
        if (n && st->samples_queued < (uint64_t)n) {
            if (!st->finished)
                wait = true;
            else
                n = (int)st->samples_queued;
        }
    }
    if (!wait) {
        int64_t end;
        if (!n) {
            end = item_end_ts(sq, front);
        } else {
            const TQFrame *f = (const TQFrame *)front;
            // The end of the frame to be cut, not of the queued one, which may be longer or
            // shorter.
            end = f->pts == NO_TIMESTAMP ? NO_TIMESTAMP : f->pts + samples_in_tb(n, f->sample_rate, f->time_base);
        }
        // Items without an end time, and queues without a limiting stream, are released
        // immediately.
        if (end != NO_TIMESTAMP && sq->have_limiting) {
            const SyncQueueStream *hs = sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;
            // Equal times pass: with the slowest head at 2.0 s, an item ending at 2.0 s goes out
            // and one ending at 2.04 s waits.
            if (!hs || ts_cmp(end, st->tb, hs->head_ts, hs->tb) > 0)
                wait = true;
        }
    }
    if (wait) {
        if (sq->finished)
            return ERRTAG_EOF;
        if (!st->finished)
            return TQERROR(EAGAIN);
        // A finished stream may still hold items that wait for the slowest head, so it reports end
        // of file only when empty.
        return tq_container_fifo_can_read(st->fifo) ? TQERROR(EAGAIN) : ERRTAG_EOF;
    }

    int ret;
    if (!n) {
        // Read beforehand, because front must not be used once the item has left the fifo.
        int samples = item_samples(sq, front);
        ret = tq_container_fifo_read(st->fifo, dst, 0);
        if (ret < 0)
            return ret;
        st->samples_queued -= samples;
    } else {
        ret = deliver_frame_samples(sq, st, (TQFrame *)dst, n);
        if (ret < 0)
            return ret;
    }
    if (tq_log_wanted(sq->logctx, LOG_LEVEL_DEBUG)) {
        const SyncQueueStream *hs = sq->head_stream >= 0 ? &sq->streams[sq->head_stream] : nullptr;
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: receive %u ts %s queue head %d ts %s\n", idx,
               tq_ts2timestr(item_end_ts(sq, dst), st->tb).str, sq->head_stream,
               hs ? tq_ts2timestr(hs->head_ts, hs->tb).str : "N/A");
    }
    return 0;
}

// Success returns the index of the stream that filled dst, not 0.
int receive_any(StreamSyncQueue *sq, int stream, void *dst)
{
    if (stream >= 0) {
        int ret = receive_from_stream(sq, (unsigned)stream, dst);
        return ret == 0 ? stream : ret;
    }
    if (!sq->nb_streams)
        return ERRTAG_EOF;
    unsigned nb_eof = 0;
    // Lower indices are served first whenever several streams have something ready.
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        int ret = receive_from_stream(sq, i, dst);
        if (ret == 0)
            return (int)i;
        if (ret == ERRTAG_EOF)
            nb_eof++;
        else if (ret != TQERROR(EAGAIN))
            return ret;
    }
    return nb_eof == sq->nb_streams ? ERRTAG_EOF : TQERROR(EAGAIN);
}

// Pushes the other streams forward when the most advanced one has buffered too much.
// True when some stream was pushed.
bool overflow_heartbeat(StreamSyncQueue *sq, int stream)
{
    // A given stream is judged alone; otherwise the one with the latest head is.
    int s = stream;
    if (s < 0) {
        for (unsigned i = 0; i < sq->nb_streams; i++) {
            const SyncQueueStream *st = &sq->streams[i];
            if (st->head_ts == NO_TIMESTAMP)
                continue;
            if (s < 0 || ts_cmp(st->head_ts, st->tb, sq->streams[s].head_ts, sq->streams[s].tb) > 0)
                s = (int)i;
        }
        if (s < 0)
            return false;
    }
    SyncQueueStream *st = &sq->streams[s];
    int64_t tail = NO_TIMESTAMP;
    size_t count = tq_container_fifo_can_read(st->fifo);
    // Finds the end of the oldest item that has a timestamp; head_ts minus this is the time
    // buffered.
    for (size_t i = 0; i < count && tail == NO_TIMESTAMP; i++) {
        void *item;
        tq_container_fifo_peek(st->fifo, &item, i);
        tail = item_end_ts(sq, item);
    }
    if (tail == NO_TIMESTAMP || st->head_ts == NO_TIMESTAMP || st->head_ts <= tail ||
        tq_rescale_q(st->head_ts - tail, st->tb, TQ_TIME_BASE_Q) < sq->buf_size_us)
        return false;

    // One tick beyond the oldest item's end, so that the item can pass the comparison in
    // receive_from_stream.
    int64_t target = tail + 1;
    for (unsigned i = 0; i < sq->nb_streams; i++) {
        SyncQueueStream *o = &sq->streams[i];
        if ((int)i == s || o->finished)
            continue;
        if (o->head_ts != NO_TIMESTAMP && ts_cmp(target, st->tb, o->head_ts, o->tb) <= 0)
            continue;
        int64_t new_head = tq_rescale_q(target, st->tb, o->tb);
        // Rescaling to a coarser base can round back onto the current head, which update_head
        // would ignore. A target of 1001 in 1/1000 becomes 25 in 1/25; with the head at 25
        // already, 26 is used.
        if (o->head_ts != NO_TIMESTAMP && new_head < o->head_ts + 1)
            new_head = o->head_ts + 1;
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: %u overflow heardbeat %s -> %s\n", i,
               tq_ts2timestr(o->head_ts, o->tb).str, tq_ts2timestr(new_head, o->tb).str);
        // Goes through update_head, so a pushed stream can also reach the cut point and finish.
        update_head(sq, i, new_head);
    }
    return true;
}

}  // namespace

StreamSyncQueue *sync_queue_alloc(SyncQueueKind kind, int64_t buffering_limit_us, void *logctx)
{
    StreamSyncQueue *sq = (StreamSyncQueue *)tq_mallocz(sizeof(*sq));
    if (!sq)
        return nullptr;
    sq->kind = kind;
    sq->buf_size_us = buffering_limit_us;
    sq->logctx = logctx;
    // 0 is a valid stream index, so the zeroed memory cannot mean "none".
    sq->head_stream = -1;
    sq->head_finished_stream = -1;
    return sq;
}

// Items still queued go with their fifos, and the caller's pointer is cleared.
void sync_queue_free(StreamSyncQueue **psq)
{
    if (!psq || !*psq)
        return;
    StreamSyncQueue *sq = *psq;
    for (unsigned i = 0; i < sq->nb_streams; i++)
        tq_container_fifo_free(&sq->streams[i].fifo);
    tq_free(sq->streams);
    tq_freep(psq);
}

int sync_queue_add_stream(StreamSyncQueue *sq, int limiting)
{
    if (tq_grow_array(&sq->streams, sq->nb_streams, sizeof(*sq->streams)) < 0)
        return TQERROR(ENOMEM);
    SyncQueueStream *st = &sq->streams[sq->nb_streams];
    memset(st, 0, sizeof(*st));
    st->fifo = is_frames(sq) ? tq_container_fifo_alloc_frame(0)
                             : tq_container_fifo_alloc_packet(0);
    // The count has not been raised yet, so sync_queue_free does not visit the slot.
    if (!st->fifo)
        return TQERROR(ENOMEM);
    st->tb = TQRational{1, 1};
    st->head_ts = NO_TIMESTAMP;
    st->frames_max = UINT64_MAX;
    st->limiting = limiting;
    sq->have_limiting |= limiting;
    return (int)sq->nb_streams++;
}

// The limit is checked at once, because it may already be reached; a maximum of 0 finishes the
// stream before anything is sent.
void sync_queue_limit_frames(StreamSyncQueue *sq, unsigned stream, uint64_t max)
{
    if (stream >= sq->nb_streams)
        return;
    SyncQueueStream *st = &sq->streams[stream];
    st->frames_max = max;
    if (st->frames_sent >= st->frames_max)
        finish_stream(sq, stream);
}

void sync_queue_set_frame_samples(StreamSyncQueue *sq, unsigned stream, int samples)
{
    if (stream >= sq->nb_streams || !is_frames(sq))
        return;
    sq->streams[stream].frame_samples = samples;
    // Recut frames must start on aligned memory; the mask belongs to the whole queue.
    sq->align_mask = MAX_MEMORY_ALIGNMENT - 1;
}

int sync_queue_send(StreamSyncQueue *sq, unsigned stream, void *item)
{
    if (stream >= sq->nb_streams)
        return TQERROR(EINVAL);
    SyncQueueStream *st = &sq->streams[stream];
    // A null item marks the end of the stream and may be sent more than once.
    if (!item) {
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: %u EOF\n", stream);
        finish_stream(sq, stream);
        return 0;
    }
    if (st->finished)
        return ERRTAG_EOF;

    TQRational tb = item_tb(sq, item);
    if (tb.num <= 0 || tb.den <= 0)
        return TQERROR(EINVAL);
    if (tq_cmp_q(tb, st->tb) != 0) {
        // Queued items keep timestamps in the old base; mixing bases would release them
        // at the wrong times.
        if (tq_container_fifo_can_read(st->fifo)) {
            tq_log(sq->logctx, LOG_LEVEL_ERROR, "Time base of sync queue stream %u changed while items are queued\n",
                   stream);
            return ERRTAG_BUG;
        }
        // Converted so that later timestamps are compared in the same unit.
        if (st->head_ts != NO_TIMESTAMP)
            st->head_ts = tq_rescale_q(st->head_ts, st->tb, tb);
        st->tb = tb;
    }

    if (is_frames(sq)) {
        TQFrame *f = (TQFrame *)item;
        // The release order depends on end times, so the sample count overrides the duration the
        // frame came with.
        if (f->nb_samples && f->sample_rate > 0)
            f->duration = samples_in_tb(f->nb_samples, f->sample_rate, tb);
    }
    int64_t end = item_end_ts(sq, item);
    int samples = item_samples(sq, item);
    if (tq_log_wanted(sq->logctx, LOG_LEVEL_DEBUG))
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: send %u ts %s\n", stream, tq_ts2timestr(end, tb).str);
    int ret = tq_container_fifo_write(st->fifo, item, 0);
    if (ret < 0)
        return ret;

    update_head(sq, stream, end);

    st->samples_queued += samples;
    st->samples_sent += samples;
    // With 1024 samples per frame, three sent frames of 1000 count as 3000 / 1024 = 2.
    st->frames_sent = st->frame_samples ? st->samples_sent / st->frame_samples : st->frames_sent + 1;
    if (st->frames_sent >= st->frames_max) {
        tq_log(sq->logctx, LOG_LEVEL_DEBUG, "sq: %u frames_max %llu reached\n", stream,
               (unsigned long long)st->frames_max);
        finish_stream(sq, stream);
    }
    return 0;
}

// A negative stream accepts an item from any of them. If nothing is ready, the overflow check may
// move lagging heads, followed by a single second attempt.
int sync_queue_receive(StreamSyncQueue *sq, int stream, void *item)
{
    if (stream >= (int)sq->nb_streams)
        return TQERROR(EINVAL);
    int ret = receive_any(sq, stream, item);
    if (ret != TQERROR(EAGAIN))
        return ret;
    if (!overflow_heartbeat(sq, stream))
        return TQERROR(EAGAIN);
    return receive_any(sq, stream, item);
}
