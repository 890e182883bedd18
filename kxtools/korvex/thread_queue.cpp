// Bounded multi-stream queue between transcoder threads.
#include "korvex/thread_queue.h"

#include <cassert>

#include <pthread.h>

#include "tqcodec/packet.h"
#include "tqutil/container_fifo.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

namespace {

enum : unsigned {
    STREAM_SEND_FINISHED = 1,
    STREAM_RECV_FINISHED = 2,
};

// How one kind of item enters, leaves and is dropped, and the payload bytes it holds.
struct ItemKindOps {
    TQContainerFifo *(*fifo_alloc)(void);
    void (*unref)(void *item);
    size_t (*bytes)(const void *item);
};

// Where a stored item goes and what it weighs.
struct IndexEntry {
    int stream;
    size_t bytes;
};

void *message_holder_alloc(void *) { return tq_mallocz(sizeof(ThreadQueueMessage)); }
void message_holder_reset(void *, void *obj) { *(ThreadQueueMessage *)obj = ThreadQueueMessage{}; }
void message_holder_free(void *, void *obj) { tq_free(obj); }
int message_transfer(void *, void *dst, void *src, unsigned)
{
    *(ThreadQueueMessage *)dst = *(ThreadQueueMessage *)src;
    return 0;
}

TQContainerFifo *frame_fifo_alloc(void) { return tq_container_fifo_alloc_frame(0); }
TQContainerFifo *packet_fifo_alloc(void) { return tq_container_fifo_alloc_packet(0); }
TQContainerFifo *message_fifo_alloc(void)
{
    return tq_container_fifo_alloc(nullptr, message_holder_alloc, message_holder_reset, message_holder_free,
                                   message_transfer, 0);
}

void frame_unref(void *item) { tq_frame_unref((TQFrame *)item); }
void packet_unref(void *item) { tq_packet_unref((TQPacket *)item); }
void message_unref(void *item) { *(ThreadQueueMessage *)item = ThreadQueueMessage{}; }

size_t frame_bytes(const void *item)
{
    const TQFrame *f = (const TQFrame *)item;
    size_t n = 0;
    for (int i = 0; i < TQ_NUM_DATA_POINTERS; i++)
        n += f->buf[i] ? f->buf[i]->size : 0;
    for (int i = 0; i < f->nb_extended_buf; i++)
        n += f->extended_buf[i] ? f->extended_buf[i]->size : 0;
    return n;
}
size_t packet_bytes(const void *item) { return (size_t)((const TQPacket *)item)->size; }
size_t message_bytes(const void *) { return 0; }

constexpr ItemKindOps kind_ops[] = {
    {frame_fifo_alloc, frame_unref, frame_bytes},
    {packet_fifo_alloc, packet_unref, packet_bytes},
    {message_fifo_alloc, message_unref, message_bytes},
};

}  // namespace

struct InterThreadQueue {
    int choked;
    unsigned *stream_state;
    unsigned stream_count;
    ThreadQueueKind kind;
    TQContainerFifo *items;
    TQFifo *index;  // IndexEntry of every stored item, same order; its capacity is the item budget
    size_t max_bytes, bytes;  // the byte budget (0: none) and the payload held
    size_t last_bytes;        // the payload of the last item sent
    unsigned size;            // the item budget
    // Filled up since it last drained: a sender waiting for room before it makes its next
    // item sleeps until the receiver has drained the queue (see thread_queue_wait_for_room).
    bool refill_pending;
    bool receiver_idle;  // the receiver waits elsewhere and takes nothing meanwhile
    bool wake_deferred;  // items arrived for a sleeping receiver that was not woken yet
    pthread_mutex_t lock;
    // Senders wait for room and receivers for items on conditions of their own, so that a
    // hand-over wakes only the side that can go on, and only when it is asleep.
    pthread_cond_t room, items_ready, drained;
    int send_waiters, recv_waiters, drain_waiters;
};

InterThreadQueue *thread_queue_alloc(unsigned stream_count, unsigned queue_size, ThreadQueueKind kind,
                                     size_t max_bytes)
{
    if (queue_size < 1 || (unsigned)kind >= TQ_ARRAY_ELEMS(kind_ops))
        return nullptr;
    InterThreadQueue *tq = (InterThreadQueue *)tq_mallocz(sizeof(*tq));
    if (!tq)
        return nullptr;
    tq->stream_count = stream_count;
    tq->kind = kind;
    tq->max_bytes = max_bytes;
    tq->size = queue_size;
    tq->stream_state = (unsigned *)tq_calloc(stream_count ? stream_count : 1, sizeof(*tq->stream_state));
    tq->items = kind_ops[kind].fifo_alloc();
    tq->index = tq_fifo_alloc2(queue_size, sizeof(IndexEntry), 0);
    bool lock_ok = pthread_mutex_init(&tq->lock, nullptr) == 0;
    bool room_ok = lock_ok && pthread_cond_init(&tq->room, nullptr) == 0;
    bool ready_ok = room_ok && pthread_cond_init(&tq->items_ready, nullptr) == 0;
    bool drained_ok = ready_ok && pthread_cond_init(&tq->drained, nullptr) == 0;
    if (!tq->stream_state || !tq->items || !tq->index || !drained_ok) {
        if (drained_ok)
            pthread_cond_destroy(&tq->drained);
        if (ready_ok)
            pthread_cond_destroy(&tq->items_ready);
        if (room_ok)
            pthread_cond_destroy(&tq->room);
        if (lock_ok)
            pthread_mutex_destroy(&tq->lock);
        tq_container_fifo_free(&tq->items);
        tq_fifo_freep2(&tq->index);
        tq_free(tq->stream_state);
        tq_free(tq);
        return nullptr;
    }
    return tq;
}

void thread_queue_free(InterThreadQueue **ptq)
{
    if (!ptq || !*ptq)
        return;
    InterThreadQueue *tq = *ptq;
    tq_container_fifo_free(&tq->items);
    tq_fifo_freep2(&tq->index);
    tq_free(tq->stream_state);
    pthread_cond_destroy(&tq->drained);
    pthread_cond_destroy(&tq->items_ready);
    pthread_cond_destroy(&tq->room);
    pthread_mutex_destroy(&tq->lock);
    tq_freep(ptq);
}

namespace {

// Holds the queue's lock; the wake-ups asked for while it is held are given after the lock
// is released, so that a woken thread does not at once block on the lock again.
struct QueueLock {
    explicit QueueLock(InterThreadQueue *q) : tq(q) { pthread_mutex_lock(&tq->lock); }
    ~QueueLock()
    {
        bool senders = wake_senders && tq->send_waiters > 0, receivers = wake_receivers && tq->recv_waiters > 0;
        bool refillers = wake_refillers && tq->drain_waiters > 0;
        pthread_mutex_unlock(&tq->lock);
        if (senders)
            pthread_cond_broadcast(&tq->room);
        if (receivers)
            pthread_cond_broadcast(&tq->items_ready);
        if (refillers)
            pthread_cond_broadcast(&tq->drained);
    }
    // Wakes a receiver that deferred sends left asleep. A sender about to sleep on this
    // queue calls it first: that receiver is what makes the room.
    void wake_deferred_receiver()
    {
        if (tq->wake_deferred) {
            tq->wake_deferred = false;
            if (tq->recv_waiters > 0)
                pthread_cond_broadcast(&tq->items_ready);
        }
    }
    void wait_for_room()
    {
        wake_deferred_receiver();
        tq->send_waiters++;
        pthread_cond_wait(&tq->room, &tq->lock);
        tq->send_waiters--;
    }
    void wait_until_drained()
    {
        wake_deferred_receiver();
        tq->drain_waiters++;
        pthread_cond_wait(&tq->drained, &tq->lock);
        tq->drain_waiters--;
    }
    void wait_for_items()
    {
        tq->recv_waiters++;
        pthread_cond_wait(&tq->items_ready, &tq->lock);
        tq->recv_waiters--;
    }
    void wake_all() { wake_senders = wake_receivers = wake_refillers = true; }
    InterThreadQueue *tq;
    bool wake_senders = false, wake_receivers = false, wake_refillers = false;
};

// One pass over the store; *removed counts the items taken out (delivered or dropped).
int receive_locked(InterThreadQueue *tq, int *stream, void *item, int *removed)
{
    if (tq->choked)
        return TQERROR(EAGAIN);
    while (tq_container_fifo_can_read(tq->items)) {
        IndexEntry entry;
        tq_container_fifo_read(tq->items, item, 0);
        tq_fifo_read(tq->index, &entry, 1);
        tq->bytes -= entry.bytes;
        int idx = entry.stream;
        (*removed)++;
        if (tq->stream_state[idx] & STREAM_RECV_FINISHED) {
            kind_ops[tq->kind].unref(item);
            continue;
        }
        *stream = idx;
        return 0;
    }
    bool all_finished = true;
    for (unsigned i = 0; i < tq->stream_count; i++) {
        unsigned &st = tq->stream_state[i];
        if ((st & STREAM_SEND_FINISHED) && !(st & STREAM_RECV_FINISHED)) {
            st |= STREAM_RECV_FINISHED;
            *stream = (int)i;
            return ERRTAG_EOF;
        }
        if (!(st & STREAM_RECV_FINISHED))
            all_finished = false;
    }
    return all_finished ? ERRTAG_EOF : TQERROR(EAGAIN);
}

// Room for one more item of `bytes`: an empty queue takes any item, so that one larger than
// the whole budget still passes.
bool has_room(const InterThreadQueue *tq, size_t bytes)
{
    if (!tq_fifo_can_write(tq->index))
        return false;
    return !tq->max_bytes || !tq_fifo_can_read(tq->index) || tq->bytes + bytes <= tq->max_bytes;
}

// A receiver that keeps up wakes waiting senders only once the queue has drained to half
// of its budgets, so that a full queue is refilled in a burst instead of one item per
// wake-up of each side. A receiver that is about to sleep wakes them whatever the level.
bool below_low_water(const InterThreadQueue *tq)
{
    return tq_fifo_can_read(tq->index) <= tq->size / 2 && (!tq->max_bytes || tq->bytes <= tq->max_bytes / 2);
}

// Drained far enough that a sender waiting to refill it can make several items in a row
// before the queue is full again: one wake-up of each side per burst, not per item.
bool drained_for_refill(const InterThreadQueue *tq)
{
    return tq_fifo_can_read(tq->index) <= (tq->size - 1) / 2 && (!tq->max_bytes || tq->bytes <= tq->max_bytes / 2);
}

// Few enough items that a receiver may be left asleep: below three quarters of both budgets,
// with at least two places left, so that the sender does not fill the rest before the
// receiver it finally wakes has taken anything.
bool receiver_may_sleep_on(const InterThreadQueue *tq)
{
    size_t count = tq_fifo_can_read(tq->index);
    return count * 4 < (size_t)tq->size * 3 && count + 2 <= tq->size &&
           (!tq->max_bytes || tq->bytes * 4 < tq->max_bytes * 3);
}

}  // namespace

int thread_queue_send(InterThreadQueue *tq, unsigned stream, void *item, int flags)
{
    assert(stream < tq->stream_count);
    if (stream >= tq->stream_count)
        return TQERROR(EINVAL);
    QueueLock guard(tq);
    unsigned &st = tq->stream_state[stream];
    if (st & STREAM_SEND_FINISHED)
        return TQERROR(EINVAL);
    IndexEntry entry{(int)stream, kind_ops[tq->kind].bytes(item)};
    while (!(st & STREAM_RECV_FINISHED) && !has_room(tq, entry.bytes)) {
        if (flags & THREAD_QUEUE_SEND_NONBLOCK)
            return TQERROR(EAGAIN);
        guard.wait_for_room();
    }
    if (st & STREAM_RECV_FINISHED) {
        st |= STREAM_SEND_FINISHED;
        return ERRTAG_EOF;
    }
    // The item first: its store may fail, the index write cannot (room was checked above),
    // so a failure never leaves an index entry without its item.
    int ret = tq_container_fifo_write(tq->items, item, 0);
    if (ret < 0)
        return ret;
    tq_fifo_write(tq->index, &entry, 1);
    tq->bytes += entry.bytes;
    tq->last_bytes = entry.bytes;
    if (!has_room(tq, entry.bytes))
        tq->refill_pending = true;
    if ((flags & THREAD_QUEUE_SEND_DEFER_WAKE) && receiver_may_sleep_on(tq)) {
        tq->wake_deferred = tq->wake_deferred || tq->recv_waiters > 0;
        return 0;
    }
    tq->wake_deferred = false;
    guard.wake_receivers = true;
    return 0;
}

int thread_queue_receive(InterThreadQueue *tq, int *stream, void *item, int flags)
{
    QueueLock guard(tq);
    tq->wake_deferred = false;  // awake: it takes whatever is there before it sleeps again
    int removed = 0;
    int ret;
    for (;;) {
        *stream = -1;
        ret = receive_locked(tq, stream, item, &removed);
        // Wake senders whenever room was made at the low-water mark, even if the count looks
        // unchanged: a sender may have refilled the slot meanwhile and another may be waiting.
        if (removed && below_low_water(tq))
            guard.wake_senders = true;
        if (removed && tq->refill_pending && drained_for_refill(tq)) {
            tq->refill_pending = false;
            guard.wake_refillers = true;
        }
        removed = 0;
        if ((flags & THREAD_QUEUE_RECV_NONBLOCK) || ret != TQERROR(EAGAIN))
            break;
        // About to sleep: a sender still waiting may hold the item this receiver waits for,
        // so it is woken now, whatever the level, and without waiting for the unlock.
        if (tq->send_waiters > 0)
            pthread_cond_broadcast(&tq->room);
        if (tq->drain_waiters > 0)
            pthread_cond_broadcast(&tq->drained);
        guard.wake_senders = guard.wake_refillers = false;
        guard.wait_for_items();
    }
    return ret;
}

void thread_queue_wait_for_room(InterThreadQueue *tq, unsigned stream)
{
    assert(stream < tq->stream_count);
    if (stream >= tq->stream_count)
        return;
    QueueLock guard(tq);
    for (;;) {
        if (tq->stream_state[stream] & (STREAM_RECV_FINISHED | STREAM_SEND_FINISHED))
            return;
        // A receiver asleep here or elsewhere takes nothing until something changes, so any
        // room will do then; one that is busy drains the queue and wakes this sender.
        bool receiver_waits = tq->recv_waiters > 0 || tq->receiver_idle;
        if (has_room(tq, tq->last_bytes) && (!tq->refill_pending || receiver_waits))
            return;
        guard.wait_until_drained();
    }
}

void thread_queue_receiver_idle(InterThreadQueue *tq, int idle)
{
    QueueLock guard(tq);
    tq->receiver_idle = idle != 0;
    guard.wake_refillers = idle != 0;
}

void thread_queue_wake_receiver(InterThreadQueue *tq)
{
    QueueLock guard(tq);
    guard.wake_deferred_receiver();
}

void thread_queue_send_finish(InterThreadQueue *tq, unsigned stream)
{
    assert(stream < tq->stream_count);
    if (stream >= tq->stream_count)
        return;
    QueueLock guard(tq);
    tq->stream_state[stream] |= STREAM_SEND_FINISHED;
    tq->choked = 0;
    guard.wake_all();
}

void thread_queue_receive_finish(InterThreadQueue *tq, unsigned stream)
{
    assert(stream < tq->stream_count);
    if (stream >= tq->stream_count)
        return;
    QueueLock guard(tq);
    tq->stream_state[stream] |= STREAM_RECV_FINISHED;
    guard.wake_all();
}

void thread_queue_choke(InterThreadQueue *tq, int choked)
{
    QueueLock guard(tq);
    if (tq->choked != choked) {
        tq->choked = choked;
        guard.wake_all();
    }
}

int thread_queue_waiters(InterThreadQueue *tq)
{
    QueueLock guard(tq);
    return tq->send_waiters + tq->recv_waiters + tq->drain_waiters;
}
