// Glue shared by the wrappers of outside codec libraries.
#include "codec_wrapper.h"

#include <cinttypes>
#include <cstring>

#include "tqutil/coded_records.h"
#include "tqutil/cpu.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

// Carries timestamps, flags and opaque values past outside codec libraries, and offers shared
// helpers for output packets, frames, extradata and option ranges. Properties go into a fixed ring
// under a growing key; a wrapper hands the key to its library, or finds it again by pts, and uses
// it to restore the properties on the output. Finished packets wait in a queue that is created on
// first use. A key is good only until WRAPPER_PROPS_RING newer entries have been stored, because
// its slot is then reused.
static WrapperFrameProps &ring_slot(WrapperPropsRing *r, uint64_t key)
{
    return r->slot[key % WRAPPER_PROPS_RING];
}

static uint64_t ring_take_slot(WrapperPropsRing *r)
{
    // Keys keep counting while slots repeat: in a ring of 4, keys 1 and 5 both land in slot 1.
    uint64_t key = r->next++;
    WrapperFrameProps &p = ring_slot(r, key);
    // The slot may still hold a reference nobody collected, and the memset alone would leak it.
    tq_buffer_unref(&p.opaque_ref);
    memset(&p, 0, sizeof(p));
    return key;
}

uint64_t wrapper_props_put_frame(TQCodecContext *cctx, WrapperPropsRing *r, const TQFrame *frame)
{
    uint64_t key = ring_take_slot(r);
    WrapperFrameProps &p = ring_slot(r, key);
    p.pts = frame->pts;
    p.dts = NO_TIMESTAMP;
    p.duration = frame->duration;
    p.flags = frame->flags;
    if (cctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        p.opaque = frame->opaque;
        if (frame->opaque_ref)
            p.opaque_ref = tq_buffer_ref(frame->opaque_ref);
    }
    return key;
}

uint64_t wrapper_props_put_packet(TQCodecContext *cctx, WrapperPropsRing *r)
{
    uint64_t key = ring_take_slot(r);
    WrapperFrameProps &p = ring_slot(r, key);
    // The values come from the context's record of the last packet, so this must be called while
    // that record still describes the packet being sent.
    const TQPacket *pkt = cctx->internal->last_pkt_props;
    p.pts = pkt->pts;
    p.dts = pkt->dts;
    p.duration = pkt->duration;
    p.flags = pkt->flags;
    if (cctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        p.opaque = pkt->opaque;
        if (pkt->opaque_ref)
            p.opaque_ref = tq_buffer_ref(pkt->opaque_ref);
    }
    return key;
}

void wrapper_props_to_packet(TQCodecContext *cctx, WrapperPropsRing *r, uint64_t key, TQPacket *pkt)
{
    WrapperFrameProps &p = ring_slot(r, key);
    // Without the flag, or with no known duration, the packet keeps the duration it already has.
    if ((cctx->flags & TQ_CODEC_FLAG_FRAME_DURATION) && p.duration > 0)
        pkt->duration = p.duration;
    if (cctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        pkt->opaque = p.opaque;
        tq_buffer_unref(&pkt->opaque_ref);
        // The reference is moved, not copied, so a second packet with the same key gets opaque but
        // a null opaque_ref.
        pkt->opaque_ref = p.opaque_ref;
        p.opaque_ref = nullptr;
    }
}

int wrapper_props_to_frame(TQCodecContext *cctx, WrapperPropsRing *r, uint64_t key, TQFrame *frame)
{
    WrapperFrameProps &p = ring_slot(r, key);
    frame->pts = p.pts;
    frame->pkt_dts = p.dts;
    frame->duration = p.duration;
    // The frame was set up from the packet just sent, which a reordering library need
    // not have shown yet.
    frame->flags &= ~(TQ_FRAME_FLAG_KEY | TQ_FRAME_FLAG_CORRUPT);
    if (p.flags & TQ_PKT_FLAG_KEY)
        frame->flags |= TQ_FRAME_FLAG_KEY;
    if (p.flags & TQ_PKT_FLAG_CORRUPT)
        frame->flags |= TQ_FRAME_FLAG_CORRUPT;
    if (p.pict_type != TQ_PICTURE_TYPE_NONE)
        frame->pict_type = (TQPictureType)p.pict_type;
    if (cctx->flags & TQ_CODEC_FLAG_COPY_OPAQUE) {
        frame->opaque = p.opaque;
        tq_buffer_unref(&frame->opaque_ref);
        frame->opaque_ref = p.opaque_ref;
        p.opaque_ref = nullptr;
    }
    return 0;
}

void wrapper_props_set_picture_type(WrapperPropsRing *r, uint64_t key, int pict_type)
{
    // Call this before wrapper_props_to_frame for the same key, which is where the type reaches
    // the frame.
    ring_slot(r, key).pict_type = pict_type;
}

uint64_t wrapper_props_find_pts(const WrapperPropsRing *r, int64_t pts)
{
    // Older keys have lost their slots. With a ring of 4 and next at 6, the search covers keys 5
    // down to 2.
    uint64_t oldest = r->next > WRAPPER_PROPS_RING ? r->next - WRAPPER_PROPS_RING : 0;
    // Going from the newest back makes the latest entry win when two share a pts. k stays one
    // above the key tested, so the unsigned counter never drops below zero.
    for (uint64_t k = r->next; k > oldest; k--)
        if (r->slot[(k - 1) % WRAPPER_PROPS_RING].pts == pts)
            return k - 1;
    // With no match the newest key is returned, or 0 for an empty ring, so the result does not
    // show that the search missed.
    return r->next ? r->next - 1 : 0;
}

void wrapper_props_clear(WrapperPropsRing *r)
{
    // References are dropped before the memset erases them. next also returns to 0, so keys given
    // out earlier must not be used again.
    for (WrapperFrameProps &p : r->slot)
        tq_buffer_unref(&p.opaque_ref);
    memset(r, 0, sizeof(*r));
}

int wrapper_queue_put(TQContainerFifo **q, TQPacket *pkt)
{
    if (!*q && !(*q = tq_container_fifo_alloc_packet(0)))
        return TQERROR(ENOMEM);
    return tq_container_fifo_write(*q, pkt, 0);
}

int wrapper_queue_get(TQContainerFifo *q, TQPacket *pkt)
{
    if (!q || !tq_container_fifo_can_read(q))
        return 0;
    // A failed read is reported as 0, just like an empty queue.
    return tq_container_fifo_read(q, pkt, 0) < 0 ? 0 : 1;
}

int wrapper_queue_bytes(TQCodecContext *cctx, TQContainerFifo **q, const uint8_t *data, int size, int64_t pts,
                        int64_t duration, int flags, WrapperPropsRing *props, uint64_t props_key)
{
    TQPacket *pkt = tq_packet_alloc();
    int ret = pkt ? wrapper_packet_from_bytes(cctx, pkt, data, size) : TQERROR(ENOMEM);
    if (ret >= 0) {
        pkt->pts = pkt->dts = pts;
        pkt->duration = duration;
        pkt->flags |= flags;
        // UINT64_MAX as the key means that no stored properties belong to this packet.
        if (props && props_key != UINT64_MAX)
            wrapper_props_to_packet(cctx, props, props_key, pkt);
        ret = wrapper_queue_put(q, pkt);
    }
    tq_packet_free(&pkt);
    return ret;
}

int wrapper_queue_audio(TQCodecContext *cctx, TQContainerFifo **q, const uint8_t *data, int size, int64_t pts,
                        int64_t duration, uint32_t discard_padding)
{
    TQPacket *pkt = tq_packet_alloc();
    int ret = pkt ? wrapper_packet_from_bytes(cctx, pkt, data, size) : TQERROR(ENOMEM);
    if (ret >= 0) {
        pkt->pts = pkt->dts = pts;
        pkt->duration = duration;
        pkt->flags |= TQ_PKT_FLAG_KEY;
        // The padding is given as samples to drop at the end, with 0 at the start.
        if (discard_padding)
            ret = tq_packet_set_skip_samples(pkt, 0, discard_padding);
    }
    if (ret >= 0)
        ret = wrapper_queue_put(q, pkt);
    tq_packet_free(&pkt);
    return ret;
}

void wrapper_queue_free(TQContainerFifo **q)
{
    tq_container_fifo_free(q);
}

int wrapper_frame_from_planes(TQCodecContext *cctx, TQFrame *frame, const uint8_t *const planes[4],
                              const int strides[4])
{
    // Format and size are set before the buffer is requested, since they determine how much memory
    // the picture needs.
    frame->format = cctx->pix_fmt;
    frame->width = cctx->width;
    frame->height = cctx->height;
    int ret = tqcodec_get_buffer(cctx, frame, 0);
    if (ret < 0)
        return ret;
    tq_image_copy(frame->data, frame->linesize, planes, strides, frame->format, frame->width, frame->height);
    return 0;
}

int wrapper_packet_from_bytes(TQCodecContext *cctx, TQPacket *pkt, const uint8_t *data, int size)
{
    int ret = tqcodec_alloc_packet(cctx, pkt, size);
    if (ret < 0)
        return ret;
    if (size)
        memcpy(pkt->data, data, (size_t)size);
    pkt->time_base = cctx->time_base;
    return 0;
}

int wrapper_set_extradata(TQCodecContext *cctx, const uint8_t *data, size_t size)
{
    // The new block is allocated before the old one is freed, so a failure leaves the context's
    // extradata as it was.
    uint8_t *ed = (uint8_t *)tq_mallocz(size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!ed)
        return TQERROR(ENOMEM);
    if (size)
        memcpy(ed, data, size);
    tq_freep(&cctx->extradata);
    cctx->extradata = ed;
    cctx->extradata_size = (int)size;
    return 0;
}

int64_t wrapper_clamp_option(TQCodecContext *cctx, const char *option, int64_t value, int64_t max)
{
    if (value <= max)
        return value;
    tq_log(cctx, LOG_LEVEL_WARNING, "Option -%s %" PRId64 " is more than this encoder takes; using %" PRId64 "\n",
           option, value, max);
    return max;
}

int wrapper_kbit_rate(TQCodecContext *cctx, const char *option, int64_t *rate, int max_kbit)
{
    // Division drops the remainder. With a limit of 320, a rate of 320999 gives 320 and stays
    // unchanged, while 400000 is cut to 320000 with a warning.
    if (*rate / 1000 <= max_kbit)
        return (int)(*rate / 1000);
    *rate = wrapper_clamp_option(cctx, option, *rate, (int64_t)max_kbit * 1000);
    return max_kbit;
}

int wrapper_level_in_range(TQCodecContext *cctx, int low, int high, int unset)
{
    const int level = cctx->compression_level;
    // -1 is the option's default, so it means unset even when low is below it. For a range of 0 to
    // 9, 12 becomes 9 and -5 becomes 0.
    if (level == -1)
        return unset;
    if (level >= low && level <= high)
        return level;
    const int used = level < low ? low : high;
    tq_log(cctx, LOG_LEVEL_WARNING, "Option -compression_level %d is outside %d - %d; using %d\n", level, low, high,
           used);
    return used;
}

int wrapper_thread_count(const TQCodecContext *cctx)
{
    if (cctx->thread_count > 0)
        return cctx->thread_count;
    int n = tq_cpu_count();
    // An automatic count stays between 1 and 16, so 64 processors give 16; a count set by the
    // caller is returned above without that cap.
    return n < 1 ? 1 : n > 16 ? 16 : n;
}
