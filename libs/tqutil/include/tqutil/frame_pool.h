// Recycled picture buffers for a producer that makes many pictures of one geometry: the
// buffers of a picture go back to the pool with their last reference, so that a pipeline
// holds only the pictures in flight instead of a fresh allocation for each.
#pragma once

#include "tqutil/frame.h"

struct TQFramePool;

// An empty pool, or null.
TQFramePool *tq_frame_pool_alloc(void);
// Releases the pool; buffers still referenced are freed with their last reference. *pp
// becomes null. Null is ignored.
void tq_frame_pool_free(TQFramePool **pp);
// Gives the video frame f (format, width and height set, no buffers) buffers laid out as
// tq_frame_get_buffer(f, 0) lays them out, taken from the pool. A geometry other than the
// previous one starts the pool afresh. 0 or a negative error (f keeps no buffers).
int tq_frame_pool_get_video(TQFramePool *pool, TQFrame *f);
// Gives the audio frame f (format, channel layout and sample count set, no buffers) one
// buffer holding every plane, with the line size tq_frame_get_buffer(f, 0) gives, taken
// from the pool. A buffer is not cleared when it comes back. Another format or channel
// count, or more samples than before, start the pool afresh. 0 or a negative error (f
// keeps no buffers); EINVAL for more planes than a frame has data pointers.
int tq_frame_pool_get_audio(TQFramePool *pool, TQFrame *f);
