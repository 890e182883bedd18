// A bounded, blocking hand-over of packets, frames or small messages between threads.
// One queue serves several numbered streams that share one item budget; each stream can
// be finished separately by the sending and by the receiving side.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/rational.h"

enum ThreadQueueKind {
    THREAD_QUEUE_FRAMES = 0,
    THREAD_QUEUE_PACKETS = 1,
    // ThreadQueueMessage values, moved by copy (a decoder's end-timestamp answers).
    THREAD_QUEUE_MESSAGES = 2,
};

struct ThreadQueueMessage {
    int64_t ts;
    TQRational tb;
};

// Receive flag: return EAGAIN instead of waiting.
#define THREAD_QUEUE_RECV_NONBLOCK 1
// Send flag: return EAGAIN instead of waiting for room.
#define THREAD_QUEUE_SEND_NONBLOCK 1
// Send flag: a receiver asleep on a queue less than three quarters full is not woken for
// this item yet, so that it later takes several in one go. The queue wakes it then, when the
// stream finishes, or when a sender waits on it; a sender that waits for anything else first
// calls thread_queue_wake_receiver.
#define THREAD_QUEUE_SEND_DEFER_WAKE 2

struct InterThreadQueue;

// A queue of stream_count streams holding at most queue_size items in total, or null. With
// max_bytes, it also takes an item only while the payload it holds (packet data, frame
// buffers) stays within max_bytes with it, though an empty queue takes any item: a few
// large pictures then fill it where many small packets still fit.
InterThreadQueue *thread_queue_alloc(unsigned stream_count, unsigned queue_size, ThreadQueueKind kind,
                                     size_t max_bytes = 0);
// Frees the queue and every item still in it; *ptq becomes null. Null is ignored.
void thread_queue_free(InterThreadQueue **ptq);

// Moves the contents of item (a TQPacket, TQFrame or ThreadQueueMessage) into the queue,
// waiting for room. 0; ERRTAG_EOF when the receiver finished the stream (item untouched);
// EINVAL after thread_queue_send_finish on the stream; EAGAIN with
// THREAD_QUEUE_SEND_NONBLOCK when full; ENOMEM (item untouched).
int thread_queue_send(InterThreadQueue *tq, unsigned stream, void *item, int flags = 0);
// Takes the next item of a stream the receiver still wants into the clean item.
// 0 with *stream set; ERRTAG_EOF with *stream set once per stream the sender finished;
// ERRTAG_EOF with *stream = -1 when every stream is finished; EAGAIN when choked or
// (with THREAD_QUEUE_RECV_NONBLOCK) empty.
int thread_queue_receive(InterThreadQueue *tq, int *stream, void *item, int flags);
// Waits until the queue would take an item as large as the last one it was given without
// waiting, or the receiver finished stream. A sender that calls it before it makes its next
// item sends that item at once, instead of holding it while the queue is full. Once the
// queue has been full, it waits until the receiver has drained it to below half of its
// budgets (or sleeps), so that the sender then makes a burst of items: a queue of two
// frames costs one wake-up of each side per two frames, not per frame.
void thread_queue_wait_for_room(InterThreadQueue *tq, unsigned stream);
// The receiver waits for something other than this queue (idle non-zero) and takes nothing
// until it comes back (idle zero): senders waiting in thread_queue_wait_for_room then go on
// with whatever room there is.
void thread_queue_receiver_idle(InterThreadQueue *tq, int idle);
// Wakes a receiver left asleep by THREAD_QUEUE_SEND_DEFER_WAKE sends.
void thread_queue_wake_receiver(InterThreadQueue *tq);
// The sender will send nothing more on stream. Also lifts a choke, so the end is seen.
void thread_queue_send_finish(InterThreadQueue *tq, unsigned stream);
// The receiver wants nothing more from stream: waiting senders get ERRTAG_EOF and its
// queued items are dropped.
void thread_queue_receive_finish(InterThreadQueue *tq, unsigned stream);
// While choked, receivers get EAGAIN although items may be waiting.
void thread_queue_choke(InterThreadQueue *tq, int choked);

// For tests: the number of threads currently waiting inside a send or receive.
int thread_queue_waiters(InterThreadQueue *tq);
