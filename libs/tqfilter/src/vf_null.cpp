// Pass-through filters: "null", "anull" and "copy" (which copies the data).
#include <cerrno>

#include "internal.h"

// Passes frames through: two of the filters install no callbacks at all, while the third
// duplicates each frame into a new buffer and sends that on. The copy takes the properties first
// and the picture data second, and either step can fail.
static int copy_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterLink *outlink = inlink->dst->outputs[0];
    TQFrame *out = tqfi_get_video_buffer(outlink, in->width, in->height);
    int ret = out ? tq_frame_copy_props(out, in) : TQERROR(ENOMEM);
    if (ret >= 0)
        ret = tq_frame_copy(out, in);
    // The input is no longer needed whether the copy worked or not, so one release covers both
    // outcomes. The new frame is freed only on failure, since success hands it on.
    tq_frame_free(&in);
    if (ret < 0) {
        tq_frame_free(&out);
        return ret;
    }
    return tqfi_filter_frame(outlink, out);
}

static const TQFilterPad null_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad null_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad anull_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};
static const TQFilterPad anull_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};
static const TQFilterPad copy_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, copy_filter_frame, nullptr, nullptr}};

const TQFilter tq_vf_null = {
    "null", "Pass the source unchanged to the output.", null_inputs, null_outputs, 1, 1, nullptr,
    TQFILTER_FLAG_METADATA_ONLY, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
const TQFilter tq_af_anull = {
    "anull", "Pass the source unchanged to the output.", anull_inputs, anull_outputs, 1, 1, nullptr,
    TQFILTER_FLAG_METADATA_ONLY, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};
// Leaves out the metadata-only flag of the other two, because its callback reads the picture data.
const TQFilter tq_vf_copy = {
    "copy", "Copy the input video unchanged to the output.", copy_inputs, null_outputs, 1, 1, nullptr, 0, 0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};
