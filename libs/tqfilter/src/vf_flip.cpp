// "hflip" and "vflip": mirror the picture plane by plane.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "convert_filters.h"
#include "internal.h"
#include "video_geometry.h"

// Mirrors each picture into a newly allocated frame, left to right or top to bottom. Negotiation
// first asks for a format that counts as movable, so the copying needs nothing more from a plane
// than its width in units, its height and the unit's size in bytes. Both filters share the
// negotiation and flip_frame, and their input callbacks differ only in the flag they pass. The
// input frame is released on success and on failure.
static int flip_negotiate(TQFilterContext *, int, const TQFilterLink *in, TQFilterLink *want)
{
    if (video_format_is_movable(in->format))
        return 1;
    want->format = video_movable_format(in->format);
    return 0;
}

// Bytes inside a unit keep their order: with n = 3 and step = 4, output bytes 0 to 3 come from
// input bytes 8 to 11. The two rows must not overlap.
static void mirror_row(uint8_t *dst, const uint8_t *src, int n, int step)
{
    for (int x = 0; x < n; x++)
        memcpy(dst + (ptrdiff_t)x * step, src + (ptrdiff_t)(n - 1 - x) * step, step);
}

// Copies in to a new frame with rows mirrored (horizontal) or in reverse order (vertical).
static int flip_frame(TQFilterLink *inlink, TQFrame *in, bool horizontal)
{
    TQFilterLink *outlink = inlink->dst->outputs[0];
    TQFrame *out = tqfi_get_video_buffer(outlink, in->width, in->height);
    int ret = out ? tq_frame_copy_props(out, in) : TQERROR(ENOMEM);
    if (ret < 0) {
        tq_frame_free(&in);
        tq_frame_free(&out);
        return ret;
    }
    PlaneGeometry pl[4];
    int n = video_planes(in->format, in->width, in->height, pl);
    for (int p = 0; p < n; p++)
        for (int y = 0; y < pl[p].h; y++) {
            // For a vertical flip of 4 rows, output row 0 reads source row 3. The ptrdiff_t cast
            // keeps the product from being computed in int.
            const uint8_t *src = in->data[p] + (ptrdiff_t)(horizontal ? y : pl[p].h - 1 - y) * in->linesize[p];
            uint8_t *dst = out->data[p] + (ptrdiff_t)y * out->linesize[p];
            if (horizontal)
                mirror_row(dst, src, pl[p].w, pl[p].step);
            else
                memcpy(dst, src, (size_t)pl[p].w * pl[p].step);
        }
    // Pixels of a palette format are indices, so the 256 four-byte entries must come along in
    // their old order.
    if (tq_pix_fmt_desc_get(in->format)->flags & TQ_PIX_FMT_FLAG_PAL)
        memcpy(out->data[1], in->data[1], 256 * 4);
    tq_frame_free(&in);
    return tqfi_filter_frame(outlink, out);
}

static int hflip_filter_frame(TQFilterLink *inlink, TQFrame *in) { return flip_frame(inlink, in, true); }
static int vflip_filter_frame(TQFilterLink *inlink, TQFrame *in) { return flip_frame(inlink, in, false); }

static const TQFilterPad hflip_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, hflip_filter_frame, nullptr, nullptr}};
static const TQFilterPad vflip_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, vflip_filter_frame, nullptr, nullptr}};
static const TQFilterPad flip_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_hflip = {
    "hflip", "Horizontally flip the input video.", hflip_inputs, flip_outputs, 1, 1, nullptr,
    TQFILTER_FLAG_SUPPORT_TIMELINE, 0, nullptr, nullptr, flip_negotiate, nullptr, nullptr,
};
const TQFilter tq_vf_vflip = {
    "vflip", "Flip the input video vertically.", vflip_inputs, flip_outputs, 1, 1, nullptr,
    TQFILTER_FLAG_SUPPORT_TIMELINE, 0, nullptr, nullptr, flip_negotiate, nullptr, nullptr,
};
