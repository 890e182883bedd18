// A ring buffer of fixed-size elements.
#include "tqutil/fifo.h"

#include <cstdint>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

// Queues fixed-size elements in a circular array, copied in at offset_w and out at offset_r, both
// wrapping to 0 at the capacity. A write first makes room through fifo_check_space, which may
// enlarge the array with tq_fifo_grow2; a read is a peek followed by a drain. Equal offsets mean
// either empty or full, so is_empty has to be updated along with them. Nothing here locks, so
// threads sharing a queue must serialise their calls.
struct TQFifo {
    uint8_t *buffer;
    size_t elem_size, nb_elems;  // capacity
    size_t offset_r, offset_w;   // in elements
    bool is_empty;               // distinguishes full from empty when the offsets meet
    unsigned flags;
    size_t auto_grow_limit;
};

TQFifo *tq_fifo_alloc2(size_t nb_elems, size_t elem_size, unsigned flags)
{
    // Dividing keeps the check itself from overflowing. A capacity of 0 is accepted: buffer then
    // stays null until the first growth.
    if (!elem_size || (nb_elems && nb_elems > SIZE_MAX / elem_size))
        return nullptr;
    TQFifo *f = (TQFifo *)tq_mallocz(sizeof(*f));
    if (!f)
        return nullptr;
    if (nb_elems && !(f->buffer = (uint8_t *)tq_malloc(nb_elems * elem_size))) {
        tq_free(f);
        return nullptr;
    }
    f->elem_size = elem_size;
    f->nb_elems = nb_elems;
    f->is_empty = true;
    f->flags = flags;
    f->auto_grow_limit = SIZE_MAX / elem_size;
    return f;
}

// Bounds automatic growth during writes only; a direct tq_fifo_grow2 call ignores it.
void tq_fifo_auto_grow_limit(TQFifo *f, size_t max_elems) { f->auto_grow_limit = max_elems; }

size_t tq_fifo_can_read(const TQFifo *f)
{
    // With capacity 8, offset_r 6 and offset_w 3, this gives 8 - 6 + 3 = 5. A full queue has equal
    // offsets and yields the whole capacity.
    if (f->offset_w <= f->offset_r && !f->is_empty)
        return f->nb_elems - f->offset_r + f->offset_w;
    return f->offset_w - f->offset_r;
}

size_t tq_fifo_can_write(const TQFifo *f) { return f->nb_elems - tq_fifo_can_read(f); }

int tq_fifo_grow2(TQFifo *f, size_t inc)
{
    if (inc > SIZE_MAX / f->elem_size - f->nb_elems)
        return TQERROR(EINVAL);
    size_t new_elems = f->nb_elems + inc;
    uint8_t *tmp = (uint8_t *)tq_realloc(f->buffer, new_elems * f->elem_size);
    if (!tmp)
        return TQERROR(ENOMEM);
    f->buffer = tmp;
    // Data that wrapped around must move so the ring stays contiguous in the new size.
    if (f->offset_w <= f->offset_r && !f->is_empty) {
        // Capacity 8, offset_r 6, offset_w 3, inc 2: elements 0 and 1 move to slots 8 and 9,
        // element 2 slides to slot 0, and offset_w becomes 1. With inc 8 all three fit behind the
        // old end and offset_w becomes 11.
        size_t copy = f->offset_w < inc ? f->offset_w : inc;
        std::memcpy(tmp + f->nb_elems * f->elem_size, tmp, copy * f->elem_size);
        if (copy < f->offset_w) {
            std::memmove(tmp, tmp + copy * f->elem_size, (f->offset_w - copy) * f->elem_size);
            f->offset_w -= copy;
        } else {
            f->offset_w = copy == inc ? 0 : f->nb_elems + copy;
        }
    }
    f->nb_elems = new_elems;
    return 0;
}

namespace {

int fifo_check_space(TQFifo *f, size_t to_write)
{
    size_t can_write = tq_fifo_can_write(f);
    if (to_write <= can_write)
        return 0;
    size_t need = to_write - can_write;
    if (!(f->flags & TQ_FIFO_FLAG_AUTO_GROW) || need > f->auto_grow_limit ||
        f->nb_elems > f->auto_grow_limit - need)
        return TQERROR(ENOSPC);
    // Grow geometrically so that a long run of single writes costs linear time.
    size_t inc = need > f->nb_elems ? need : f->nb_elems;
    // The test above ensured that capacity plus need is within the limit, so this subtraction
    // cannot wrap and the clamped step still covers need.
    if (inc > f->auto_grow_limit - f->nb_elems)
        inc = f->auto_grow_limit - f->nb_elems;
    if (inc < need)
        inc = need;
    return tq_fifo_grow2(f, inc);
}

}  // namespace

int tq_fifo_write(TQFifo *f, const void *buf, size_t nb_elems)
{
    if (!f || (!buf && nb_elems))
        return TQERROR(EINVAL);
    int ret = fifo_check_space(f, nb_elems);
    if (ret < 0)
        return ret;
    const uint8_t *src = (const uint8_t *)buf;
    size_t offset_w = f->offset_w;
    while (nb_elems > 0) {
        // Copies up to the physical end, then continues from slot 0, so a write takes at most two
        // passes. A write of 0 elements skips the loop and leaves is_empty as it was.
        size_t len = f->nb_elems - offset_w < nb_elems ? f->nb_elems - offset_w : nb_elems;
        std::memcpy(f->buffer + offset_w * f->elem_size, src, len * f->elem_size);
        src += len * f->elem_size;
        offset_w += len;
        if (offset_w >= f->nb_elems)
            offset_w = 0;
        nb_elems -= len;
        f->is_empty = false;
    }
    f->offset_w = offset_w;
    return 0;
}

int tq_fifo_peek(const TQFifo *f, void *buf, size_t nb_elems, size_t offset)
{
    if (!f || offset > tq_fifo_can_read(f) || nb_elems > tq_fifo_can_read(f) - offset)
        return TQERROR(EINVAL);
    uint8_t *dst = (uint8_t *)buf;
    size_t offset_r = f->offset_r + offset;
    // offset is at most the capacity, so one subtraction is enough to wrap.
    if (offset_r >= f->nb_elems)
        offset_r -= f->nb_elems;
    while (nb_elems > 0) {
        size_t len = f->nb_elems - offset_r < nb_elems ? f->nb_elems - offset_r : nb_elems;
        std::memcpy(dst, f->buffer + offset_r * f->elem_size, len * f->elem_size);
        dst += len * f->elem_size;
        offset_r += len;
        if (offset_r >= f->nb_elems)
            offset_r = 0;
        nb_elems -= len;
    }
    return 0;
}

int tq_fifo_read(TQFifo *f, void *buf, size_t nb_elems)
{
    int ret = tq_fifo_peek(f, buf, nb_elems, 0);
    // Elements are dropped only after a successful peek, so a request for more than is stored
    // consumes nothing.
    if (ret >= 0)
        tq_fifo_drain2(f, nb_elems);
    return ret;
}

void tq_fifo_drain2(TQFifo *f, size_t size)
{
    size_t cur = tq_fifo_can_read(f);
    if (size > cur)
        size = cur;
    if (cur == size)
        f->is_empty = true;
    f->offset_r += size;
    if (f->offset_r >= f->nb_elems)
        f->offset_r -= f->nb_elems;
    // Rewinding an emptied queue lets the next write start at slot 0 and stay in one piece for as
    // long as possible.
    if (f->is_empty)
        f->offset_r = f->offset_w = 0;
}

void tq_fifo_reset2(TQFifo *f)
{
    f->offset_r = f->offset_w = 0;
    f->is_empty = true;
}

void tq_fifo_freep2(TQFifo **f)
{
    if (!f || !*f)
        return;
    tq_freep(&(*f)->buffer);
    tq_freep(f);
}
