#include "frame_queue.h"

#include <cerrno>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

int frame_queue_push(FrameQueue *q, TQFrame *f)
{
    // Once more slots are dead than live, the live ones move to the front: pops stay O(1)
    // and the storage never outgrows twice the longest backlog.
    if (q->head && q->head >= q->count) {
        std::memmove(q->frames, q->frames + q->head, q->count * sizeof(*q->frames));
        q->head = 0;
    }
    if (q->count == UINT32_MAX - q->head ||
        tq_reserve_array(&q->frames, &q->room, (size_t)q->head + q->count + 1, sizeof(*q->frames)) < 0) {
        tq_frame_free(&f);
        return TQERROR(ENOMEM);
    }
    q->frames[q->head + q->count++] = f;
    return 0;
}

TQFrame *frame_queue_pop(FrameQueue *q)
{
    if (!q->count)
        return nullptr;
    TQFrame *f = q->frames[q->head++];
    if (!--q->count)
        q->head = 0;
    return f;
}

void frame_queue_clear(FrameQueue *q)
{
    while (TQFrame *f = frame_queue_pop(q))
        tq_frame_free(&f);
    tq_freep(&q->frames);
    q->head = q->count = q->room = 0;
}
