// Downmix metadata on frames.
#include "tqutil/downmix_info.h"

#include "tqutil/frame.h"

// Reuses the frame's existing entry or adds one. The result points into the frame's side data, so
// the caller must not free it.
TQDownmixInfo *tq_downmix_info_update_side_data(TQFrame *frame)
{
    TQFrameSideData *sd = tq_frame_get_side_data(frame, TQ_FRAME_DATA_DOWNMIX_INFO);
    if (!sd)
        sd = tq_frame_new_side_data(frame, TQ_FRAME_DATA_DOWNMIX_INFO, sizeof(TQDownmixInfo));
    if (!sd || sd->size < sizeof(TQDownmixInfo))
        return nullptr;
    return (TQDownmixInfo *)sd->data;
}
