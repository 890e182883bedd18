// Packet queues with serials and the fixed rings of decoded frames.
#include "plovik/plovik_queue.h"

#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Provides two blocking hand-over stages: an unbounded FIFO of packets and a fixed ring of decoded
// frames, each with its own mutex and condition. A packet queue is created aborted, must be
// started before it accepts packets, and raises its serial on each start and flush so that older
// data can be recognised. The ring points to its packet queue and uses that queue's abort flag and
// serial. A producer waits for a slot, fills it and commits it; a consumer waits for a frame,
// reads it and advances.
struct QueueLock {
    SDL_mutex *m;
    explicit QueueLock(SDL_mutex *mutex) : m(mutex) { SDL_LockMutex(m); }
    ~QueueLock() { SDL_UnlockMutex(m); }
};

// If the condition cannot be made, the mutex stays in *mutex; the destroy functions test each
// pointer separately and release what exists.
int create_lock_pair(SDL_mutex **mutex, SDL_cond **cond)
{
    if (!(*mutex = SDL_CreateMutex())) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "SDL_CreateMutex(): %s\n", SDL_GetError());
        return TQERROR(ENOMEM);
    }
    if (!(*cond = SDL_CreateCond())) {
        tq_log(nullptr, LOG_LEVEL_FATAL, "SDL_CreateCond(): %s\n", SDL_GetError());
        return TQERROR(ENOMEM);
    }
    return 0;
}

// Drops the picture or sound data but keeps the TQFrame object, so the slot can be filled again
// without an allocation.
void release_slot(QueuedFrame *vp)
{
    if (vp->frame)
        tq_frame_unref(vp->frame);
    tq_subtitle_free(&vp->sub);
}

} // namespace

// The abort flag makes queue_packet refuse and take_packet return at once until start_packet_queue
// clears it.
int create_packet_queue(StreamPacketQueue *q)
{
    q->packet_count = 0;
    q->byte_size = 0;
    q->duration = 0;
    q->serial = 0;
    q->packet_count_seen = 0;
    q->entries = tq_fifo_alloc2(1, sizeof(QueuedPacket), TQ_FIFO_FLAG_AUTO_GROW);
    if (!q->entries)
        return TQERROR(ENOMEM);
    int ret = create_lock_pair(&q->mutex, &q->cond);
    if (ret < 0)
        return ret;
    q->aborted = 1;
    return 0;
}

void start_packet_queue(StreamPacketQueue *q)
{
    QueueLock lock(q->mutex);
    q->aborted = 0;
    q->serial++;
}

void abort_packet_queue(StreamPacketQueue *q)
{
    QueueLock lock(q->mutex);
    q->aborted = 1;
    SDL_CondSignal(q->cond);
}

// The serial changes under the same lock that empties the FIFO. If it was 3, packets queued from
// now on carry 4, and anything decoded from the old ones no longer matches the queue.
void flush_packet_queue(StreamPacketQueue *q)
{
    QueueLock lock(q->mutex);
    QueuedPacket entry;
    while (tq_fifo_read(q->entries, &entry, 1) >= 0)
        tq_packet_free(&entry.pkt);
    q->packet_count = 0;
    q->packet_count_seen = 0;
    q->byte_size = 0;
    q->duration = 0;
    q->serial++;
}

void destroy_packet_queue(StreamPacketQueue *q)
{
    // Creation may have stopped halfway, so the flush, which needs both the FIFO and the mutex,
    // runs only when both exist.
    if (q->entries && q->mutex)
        flush_packet_queue(q);
    tq_fifo_freep2(&q->entries);
    if (q->mutex)
        SDL_DestroyMutex(q->mutex);
    if (q->cond)
        SDL_DestroyCond(q->cond);
    q->mutex = nullptr;
    q->cond = nullptr;
}

// Allocates and moves the packet before taking the lock, to keep the locked part short. On refusal
// the moved contents are freed here, so the caller never has to clean up pkt.
int queue_packet(StreamPacketQueue *q, TQPacket *pkt)
{
    TQPacket *owned = tq_packet_alloc();
    if (!owned) {
        tq_packet_unref(pkt);
        return -1;
    }
    tq_packet_move_ref(owned, pkt);
    int ret = -1;
    {
        QueueLock lock(q->mutex);
        if (!q->aborted) {
            QueuedPacket entry{owned, q->serial};
            if (tq_fifo_write(q->entries, &entry, 1) >= 0) {
                q->packet_count++;
                q->packet_count_seen = q->packet_count;
                // The fixed overhead makes empty end markers count too. take_packet subtracts
                // exactly the same sum, so both places must change together.
                q->byte_size += owned->size + QUEUED_PACKET_OVERHEAD;
                q->duration += owned->duration;
                SDL_CondSignal(q->cond);
                ret = 0;
            }
        }
    }
    if (ret < 0)
        tq_packet_free(&owned);
    return ret;
}

int queue_end_marker(StreamPacketQueue *q, TQPacket *pkt, int stream_index)
{
    pkt->stream_index = stream_index;
    return queue_packet(q, pkt);
}

// Abort is tested before the FIFO on each pass, so an aborted queue gives out nothing even if
// packets are left.
int take_packet(StreamPacketQueue *q, TQPacket *pkt, int *serial)
{
    QueueLock lock(q->mutex);
    for (;;) {
        if (q->aborted)
            return -1;
        QueuedPacket entry;
        if (tq_fifo_read(q->entries, &entry, 1) >= 0) {
            q->packet_count--;
            q->packet_count_seen = q->packet_count;
            // Size and duration must be read before the move below, which blanks entry.pkt.
            q->byte_size -= entry.pkt->size + QUEUED_PACKET_OVERHEAD;
            q->duration -= entry.pkt->duration;
            tq_packet_move_ref(pkt, entry.pkt);
            if (serial)
                *serial = entry.serial;
            tq_packet_free(&entry.pkt);
            return 1;
        }
        // Releases the mutex while sleeping. The loop then tests everything again, since a wake-up
        // does not prove that a packet is there.
        SDL_CondWait(q->cond, q->mutex);
    }
}

// Reads the atomic copy of the count and so needs no lock, unlike the byte and duration totals.
int packet_queue_count(StreamPacketQueue *q) { return q->packet_count_seen.load(); }

int64_t packet_queue_bytes(StreamPacketQueue *q)
{
    QueueLock lock(q->mutex);
    return q->byte_size;
}

int64_t packet_queue_duration(StreamPacketQueue *q)
{
    QueueLock lock(q->mutex);
    return q->duration;
}

int init_frame_queue(DecodedFrameQueue *f, StreamPacketQueue *packets, int capacity, int keep_last)
{
    int ret = create_lock_pair(&f->mutex, &f->cond);
    if (ret < 0)
        return ret;
    f->packets = packets;
    // Clamped because the slots are a fixed array of FRAME_QUEUE_MAX entries.
    f->capacity = capacity < FRAME_QUEUE_MAX ? capacity : FRAME_QUEUE_MAX;
    f->keeps_last = !!keep_last;
    for (int i = 0; i < f->capacity; i++)
        if (!(f->slots[i].frame = tq_frame_alloc()))
            return TQERROR(ENOMEM);
    return 0;
}

void destroy_frame_queue(DecodedFrameQueue *f)
{
    for (int i = 0; i < f->capacity; i++) {
        release_slot(&f->slots[i]);
        tq_frame_free(&f->slots[i].frame);
    }
    if (f->mutex)
        SDL_DestroyMutex(f->mutex);
    if (f->cond)
        SDL_DestroyCond(f->cond);
    f->mutex = nullptr;
    f->cond = nullptr;
}

// Needed after abort_packet_queue, which signals only the packet queue's condition: a thread
// asleep on the ring would not notice the abort.
void wake_frame_queue(DecodedFrameQueue *f)
{
    QueueLock lock(f->mutex);
    SDL_CondSignal(f->cond);
}

// Returns the slot without reserving it; commit_frame makes it visible. This assumes one producer
// per ring.
QueuedFrame *wait_writable_slot(DecodedFrameQueue *f)
{
    QueueLock lock(f->mutex);
    while (f->count >= f->capacity && !f->packets->aborted)
        SDL_CondWait(f->cond, f->mutex);
    if (f->packets->aborted)
        return nullptr;
    return &f->slots[f->write_index];
}

void commit_frame(DecodedFrameQueue *f)
{
    if (++f->write_index == f->capacity)
        f->write_index = 0;
    QueueLock lock(f->mutex);
    f->count++;
    SDL_CondSignal(f->cond);
}

QueuedFrame *wait_readable_frame(DecodedFrameQueue *f)
{
    QueueLock lock(f->mutex);
    while (f->count - f->last_shown <= 0 && !f->packets->aborted)
        SDL_CondWait(f->cond, f->mutex);
    if (f->packets->aborted)
        return nullptr;
    // Skips the retained frame: with capacity 3, read_index 2 and last_shown 1, the result is slot
    // 0.
    return &f->slots[(f->read_index + f->last_shown) % f->capacity];
}

QueuedFrame *current_frame(DecodedFrameQueue *f) { return &f->slots[(f->read_index + f->last_shown) % f->capacity]; }

// Does not check that such a frame exists; the caller needs frames_remaining above 1.
QueuedFrame *next_frame(DecodedFrameQueue *f) { return &f->slots[(f->read_index + f->last_shown + 1) % f->capacity]; }

QueuedFrame *last_shown_frame(DecodedFrameQueue *f) { return &f->slots[f->read_index]; }

// With keeps_last, the first call only marks the frame as shown. From count 3, remaining drops to
// 2 while count stays 3; the next call releases that slot, giving count 2 and remaining 1.
void advance_frame_queue(DecodedFrameQueue *f)
{
    if (f->keeps_last && !f->last_shown) {
        f->last_shown = 1;
        return;
    }
    // Released before the count drops, so the producer cannot be handed this slot while it is
    // being cleared.
    release_slot(&f->slots[f->read_index]);
    if (++f->read_index == f->capacity)
        f->read_index = 0;
    QueueLock lock(f->mutex);
    f->count--;
    SDL_CondSignal(f->cond);
}

int frames_remaining(DecodedFrameQueue *f) { return f->count - f->last_shown; }

// A serial mismatch means the shown frame predates a flush, so its byte position is no longer of
// use and -1 is returned.
int64_t last_shown_position(DecodedFrameQueue *f)
{
    QueuedFrame *fp = &f->slots[f->read_index];
    if (f->last_shown && fp->serial == f->packets->serial)
        return fp->byte_position;
    return -1;
}
