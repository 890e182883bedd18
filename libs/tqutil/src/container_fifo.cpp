// Object FIFO with recycled holders.
#include "tqutil/container_fifo.h"

#include <climits>

#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"

// Each holder the FIFO owns sits either in queue, filled, or in spares, already reset. A write
// takes a holder from spares, or from alloc if there are none, and queues it. A read or drain
// takes it off the queue and puts it back in spares.
struct TQContainerFifo {
    TQFifo *queue;     // queued holders, front first
    void **spares;     // clean holders ready for reuse
    int nb_spares;
    // Room in spares. The count falls and rises with every item passing through, so the
    // array keeps its own capacity instead of regrowing whenever the count reaches a power
    // of two again.
    size_t spares_room;
    void *opaque;
    TQContainerAllocFn alloc;
    TQContainerResetFn reset;
    TQContainerFreeFn free;
    // Copies or moves contents in both directions: on a write the destination is a holder, on a
    // read it is the caller's object. A negative return means failure.
    TQContainerTransferFn transfer;
};

namespace {

void *take_holder(TQContainerFifo *cf)
{
    // The most recently returned spare goes out first; alloc runs only when no spare is left.
    if (cf->nb_spares)
        return cf->spares[--cf->nb_spares];
    return cf->alloc(cf->opaque);
}

void return_holder(TQContainerFifo *cf, void *obj)
{
    // Reset runs before the decision to keep or free, so contents are released at once and a spare
    // is ready to be filled by transfer.
    cf->reset(cf->opaque, obj);
    // Keeping the holder is an optimisation; without room for it, free it.
    if (cf->nb_spares == INT_MAX ||
        tq_reserve_array(&cf->spares, &cf->spares_room, (size_t)cf->nb_spares + 1, sizeof(*cf->spares)) < 0) {
        cf->free(cf->opaque, obj);
        return;
    }
    cf->spares[cf->nb_spares++] = obj;
}

void *frame_alloc(void *) { return tq_frame_alloc(); }
void frame_reset(void *, void *obj) { tq_frame_unref((TQFrame *)obj); }
void frame_free(void *, void *obj)
{
    // tq_frame_free takes the address of a pointer, so the argument needs a local variable.
    TQFrame *f = (TQFrame *)obj;
    tq_frame_free(&f);
}
int frame_transfer(void *, void *dst, void *src, unsigned flags)
{
    // With this flag the source keeps its data and taking the reference can fail. Without it the
    // contents move out of the source.
    if (flags & TQ_FRAME_FIFO_FLAG_REF)
        return tq_frame_ref((TQFrame *)dst, (const TQFrame *)src);
    tq_frame_move_ref((TQFrame *)dst, (TQFrame *)src);
    return 0;
}

}  // namespace

// The four callbacks are required, while opaque may be null and is only passed on to them. The
// last parameter is ignored.
TQContainerFifo *tq_container_fifo_alloc(void *opaque, TQContainerAllocFn alloc, TQContainerResetFn reset,
                                         TQContainerFreeFn free, TQContainerTransferFn transfer, unsigned)
{
    if (!alloc || !reset || !free || !transfer)
        return nullptr;
    TQContainerFifo *cf = (TQContainerFifo *)tq_mallocz(sizeof(*cf));
    if (!cf)
        return nullptr;
    // The elements are pointers to holders, not the objects themselves.
    cf->queue = tq_fifo_alloc2(1, sizeof(void *), TQ_FIFO_FLAG_AUTO_GROW);
    if (!cf->queue) {
        tq_free(cf);
        return nullptr;
    }
    cf->opaque = opaque;
    cf->alloc = alloc;
    cf->reset = reset;
    cf->free = free;
    cf->transfer = transfer;
    return cf;
}

TQContainerFifo *tq_container_fifo_alloc_frame(unsigned flags)
{
    return tq_container_fifo_alloc(nullptr, frame_alloc, frame_reset, frame_free, frame_transfer, flags);
}

void tq_container_fifo_free(TQContainerFifo **pcf)
{
    if (!pcf || !*pcf)
        return;
    TQContainerFifo *cf = *pcf;
    void *obj;
    // The read turns negative once the queue is empty, which ends the loop. Holders are freed here
    // without a reset, so the free callback must cope with filled ones.
    while (tq_fifo_read(cf->queue, &obj, 1) >= 0)
        cf->free(cf->opaque, obj);
    tq_fifo_freep2(&cf->queue);
    for (int i = 0; i < cf->nb_spares; i++)
        cf->free(cf->opaque, cf->spares[i]);
    tq_free(cf->spares);
    tq_freep(pcf);
}

int tq_container_fifo_write(TQContainerFifo *cf, void *obj, unsigned flags)
{
    if (!cf || !obj)
        return TQERROR(EINVAL);
    // Make room first: once the contents are transferred, nothing may fail.
    if (!tq_fifo_can_write(cf->queue)) {
        // The growth request equals the number already queued: 4 queued asks for 4, and an empty
        // queue asks for 1 because 0 would make no room.
        size_t stored = tq_fifo_can_read(cf->queue);
        int ret = tq_fifo_grow2(cf->queue, stored ? stored : 1);
        if (ret < 0)
            return ret;
    }
    void *holder = take_holder(cf);
    if (!holder)
        return TQERROR(ENOMEM);
    int ret = cf->transfer(cf->opaque, holder, obj, flags);
    if (ret < 0) {
        // The failed holder never reached the queue. It is reset, in case the transfer filled part
        // of it, and kept for the next write.
        return_holder(cf, holder);
        return ret;
    }
    return tq_fifo_write(cf->queue, &holder, 1);
}

int tq_container_fifo_read(TQContainerFifo *cf, void *obj, unsigned flags)
{
    if (!cf || !obj)
        return TQERROR(EINVAL);
    void *holder;
    // Peeking leaves the item at the front, so if the transfer fails the same item is still there
    // for another read.
    if (tq_fifo_peek(cf->queue, &holder, 1, 0) < 0)
        return TQERROR(EAGAIN);
    int ret = cf->transfer(cf->opaque, obj, holder, flags);
    if (ret < 0)
        return ret;
    tq_fifo_drain2(cf->queue, 1);
    return_holder(cf, holder);
    return 0;
}

// Hands out the queued holder itself, not a copy. The FIFO still owns it, and a later read or
// drain resets it for reuse.
int tq_container_fifo_peek(TQContainerFifo *cf, void **pobj, size_t offset)
{
    if (!cf || !pobj)
        return TQERROR(EINVAL);
    return tq_fifo_peek(cf->queue, pobj, 1, offset);
}

void tq_container_fifo_drain(TQContainerFifo *cf, size_t nb)
{
    void *holder;
    // Asking for more than is queued just empties the queue. The dropped holders go to spares like
    // those of a read.
    while (nb-- > 0 && tq_fifo_read(cf->queue, &holder, 1) >= 0)
        return_holder(cf, holder);
}

size_t tq_container_fifo_can_read(const TQContainerFifo *cf) { return cf ? tq_fifo_can_read(cf->queue) : 0; }
