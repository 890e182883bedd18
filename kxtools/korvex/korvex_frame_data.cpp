// The private record that travels with packets and frames, shared by reference and
// copied before any write.
#include "korvex/korvex.h"

#include <cstring>

#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/side_data.h"

namespace {

// Handed to tq_buffer_create as the callback that releases a record. The side data and the encoder
// parameters belong to the record, so they go before the record itself.
void free_private_data(void *, uint8_t *data)
{
    FramePrivateData *fd = (FramePrivateData *)data;
    tq_frame_side_data_free(&fd->side_data, &fd->side_data_count);
    tqcodec_parameters_free(&fd->encoder_parameters);
    tq_free(fd);
}

// Plain fields come over by struct assignment, owned ones are rebuilt as copies. On an error dst
// is left half filled and the caller has to release it.
int copy_private_data(FramePrivateData *dst, const FramePrivateData *src)
{
    *dst = *src;
    // The assignment above also copied src's pointers. They are cleared before anything can fail,
    // or releasing a half filled dst would free memory that src still owns.
    dst->encoder_parameters = nullptr;
    dst->side_data = nullptr;
    dst->side_data_count = 0;
    if (src->encoder_parameters) {
        if (!(dst->encoder_parameters = tqcodec_parameters_alloc()))
            return TQERROR(ENOMEM);
        int ret = tqcodec_parameters_copy(dst->encoder_parameters, src->encoder_parameters);
        if (ret < 0)
            return ret;
    }
    for (int i = 0; i < src->side_data_count; i++) {
        int ret = tq_frame_side_data_clone(&dst->side_data, &dst->side_data_count, src->side_data[i], 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Makes *slot hold a record, private to this item when writable is asked. 0 or an
// error; a failed copy leaves the slot empty.
int ensure_private_data(TQBufferRef **slot, int writable)
{
    // A reader can share the record with other holders; only a writer facing a shared buffer goes
    // on to copy it.
    if (*slot && (!writable || tq_buffer_is_writable(*slot)))
        return 0;
    FramePrivateData *fd = (FramePrivateData *)tq_mallocz(sizeof(*fd));
    if (!fd)
        return TQERROR(ENOMEM);
    // The old reference is held until the copy is done, because the slot is about to be
    // overwritten.
    TQBufferRef *old = *slot;
    *slot = tq_buffer_create((uint8_t *)fd, sizeof(*fd), free_private_data, nullptr, 0);
    if (!*slot) {
        tq_free(fd);
        tq_buffer_unref(&old);
        return TQERROR(ENOMEM);
    }
    // With no earlier record, the index and the times get explicit unset markers, since the zeros
    // from tq_mallocz would read as real values.
    if (!old) {
        fd->decoder_frame_index = -1;
        fd->decoder_pts = NO_TIMESTAMP;
        for (int64_t &w : fd->wallclock)
            w = NO_TIMESTAMP;
        return 0;
    }
    int ret = copy_private_data(fd, (const FramePrivateData *)old->data);
    // Dropping the new reference runs free_private_data on the partial copy and empties the slot.
    if (ret < 0)
        tq_buffer_unref(slot);
    tq_buffer_unref(&old);
    return ret;
}

// Null means that the record could not be allocated or copied.
FramePrivateData *private_data_in(TQBufferRef **slot, int writable)
{
    return ensure_private_data(slot, writable) < 0 ? nullptr : (FramePrivateData *)(*slot)->data;
}

}  // namespace

FramePrivateData *frame_private_data_writable(TQFrame *frame) { return private_data_in(&frame->opaque_ref, 1); }
// Reading also creates a default record when the frame has none, so the frame itself cannot be
// const.
const FramePrivateData *frame_private_data(TQFrame *frame) { return private_data_in(&frame->opaque_ref, 0); }
FramePrivateData *packet_private_data_writable(TQPacket *pkt) { return private_data_in(&pkt->opaque_ref, 1); }
const FramePrivateData *packet_private_data(TQPacket *pkt) { return private_data_in(&pkt->opaque_ref, 0); }
