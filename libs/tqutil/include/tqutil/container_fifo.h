// A FIFO of objects (frames, packets) that moves their contents in and out, recycling the
// holders so a steady stream of items allocates nothing. It grows as needed.
#pragma once

#include <cstddef>

struct TQContainerFifo;

// The callbacks that know the object type. transfer moves (or, for the flags the type
// defines, references) the contents of src into the clean object dst and leaves src clean.
typedef void *(*TQContainerAllocFn)(void *opaque);
typedef void (*TQContainerResetFn)(void *opaque, void *obj);
typedef void (*TQContainerFreeFn)(void *opaque, void *obj);
typedef int (*TQContainerTransferFn)(void *opaque, void *dst, void *src, unsigned flags);

TQContainerFifo *tq_container_fifo_alloc(void *opaque, TQContainerAllocFn alloc, TQContainerResetFn reset,
                                         TQContainerFreeFn free, TQContainerTransferFn transfer, unsigned flags);

// Frame transfer flag: write a new reference to the frame instead of moving it.
#define TQ_FRAME_FIFO_FLAG_REF 1
// A FIFO of TQFrame.
TQContainerFifo *tq_container_fifo_alloc_frame(unsigned flags);

// Frees the FIFO and every object still in it; *cf becomes null. Null is ignored.
void tq_container_fifo_free(TQContainerFifo **cf);
// Moves the contents of obj to the back. 0 or an error (obj is then unchanged).
int tq_container_fifo_write(TQContainerFifo *cf, void *obj, unsigned flags);
// Moves the front object's contents into the clean obj. EAGAIN when empty.
int tq_container_fifo_read(TQContainerFifo *cf, void *obj, unsigned flags);
// The object `offset` places from the front, left in the FIFO. EINVAL past the end.
int tq_container_fifo_peek(TQContainerFifo *cf, void **pobj, size_t offset);
// Drops nb objects from the front (at most what is stored).
void tq_container_fifo_drain(TQContainerFifo *cf, size_t nb);
size_t tq_container_fifo_can_read(const TQContainerFifo *cf);
