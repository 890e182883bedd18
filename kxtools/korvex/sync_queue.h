// Holds back the packets or frames of several streams so that they leave in step: an item
// is released only when it does not reach past the head of the slowest limiting stream.
// Serves -shortest, per-stream frame limits and fixed-size audio frames. Not thread safe.
#pragma once

#include <cstdint>

enum SyncQueueKind {
    SYNC_QUEUE_PACKETS = 0,
    SYNC_QUEUE_FRAMES = 1,
};

struct StreamSyncQueue;

// A queue that pushes lagging streams forward once a stream has buffered more than
// buffering_limit_us; messages go to logctx. Null on failure.
StreamSyncQueue *sync_queue_alloc(SyncQueueKind kind, int64_t buffering_limit_us, void *logctx);
// Frees the queue and every item in it; *psq becomes null. Null is ignored.
void sync_queue_free(StreamSyncQueue **psq);

// A new stream; its number or ENOMEM.
int sync_queue_add_stream(StreamSyncQueue *sq, int limiting);
// The stream ends after max frames (with a fixed frame size: max frames of that size).
void sync_queue_limit_frames(StreamSyncQueue *sq, unsigned stream, uint64_t max);
// Frames queues: deliver audio of the stream in frames of exactly `samples` samples.
void sync_queue_set_frame_samples(StreamSyncQueue *sq, unsigned stream, int samples);

// Moves the item (TQPacket or TQFrame by kind; null ends the stream) into the queue.
// 0; ERRTAG_EOF when the stream is finished (item untouched); ERRTAG_BUG for a time base
// change while items are queued; EINVAL for an item without a valid time base; or ENOMEM.
int sync_queue_send(StreamSyncQueue *sq, unsigned stream, void *item);
// Takes an item from stream (-1: any stream) into the clean item. The number of the
// stream delivered; EAGAIN when nothing may leave yet; ERRTAG_EOF at the end.
int sync_queue_receive(StreamSyncQueue *sq, int stream, void *item);
