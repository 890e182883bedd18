// A first-in first-out queue of frames with constant-time push and pop, for the buffer
// source and sink (a filter may queue millions of frames in one call).
#pragma once

#include "tqutil/frame.h"

struct FrameQueue {
    TQFrame **frames;  // live entries are frames[head .. head + count)
    unsigned head;
    unsigned count;
    // Slots in frames. The queue empties and refills all the time, so the storage keeps
    // its own capacity rather than being regrown whenever head + count is a power of two.
    size_t room;
};

// Appends f, which the queue then owns. On failure f is freed and ENOMEM returned.
int frame_queue_push(FrameQueue *q, TQFrame *f);
// The oldest frame (the caller owns it), or null when the queue is empty.
TQFrame *frame_queue_pop(FrameQueue *q);
// Frees every queued frame and the queue's storage.
void frame_queue_clear(FrameQueue *q);
