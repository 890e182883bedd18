// Allocation and size-checked reading of the HDR and film-grain records.
#include <cstring>

#include "tqutil/buffer.h"
#include "tqutil/common.h"
#include "tqutil/dovi_meta.h"
#include "tqutil/film_grain.h"
#include "tqutil/frame.h"
#include "tqutil/hdr_dynamic.h"
#include "tqutil/mastering_display.h"
#include "tqutil/mem.h"
#include "tqutil/side_data_read.h"

namespace {

// Returns zeroed memory. The size pointer is optional and is written only on success, so a caller
// must test the result before using the size.
template <typename T> T *alloc_record(size_t *size)
{
    T *rec = (T *)tq_mallocz(sizeof(T));
    if (rec && size)
        *size = sizeof(T);
    return rec;
}

// The record lives inside the frame's side data, so the returned pointer is borrowed from the
// frame and must not be freed on its own.
template <typename T> T *create_side_data(TQFrame *frame, TQFrameSideDataType type)
{
    TQFrameSideData *sd = tq_frame_new_side_data(frame, type, sizeof(T));
    return sd ? (T *)sd->data : nullptr;
}

// Zeroed memory would read as 0/0. Storing 0/1 keeps the value zero but gives it a usable
// denominator.
void zero_rationals_as_unknown(TQRational *q, size_t n)
{
    for (size_t i = 0; i < n; i++)
        q[i] = TQRational{0, 1};
}

void init_mastering(TQMasteringDisplayMetadata *m)
{
    // Walks the two-dimensional array as one run of six rationals, three primaries with two
    // coordinates each.
    zero_rationals_as_unknown(&m->display_primaries[0][0], 6);
    zero_rationals_as_unknown(m->white_point, 2);
    m->min_luminance = m->max_luminance = TQRational{0, 1};
}

}  // namespace

TQMasteringDisplayMetadata *tq_mastering_display_metadata_alloc_size(size_t *size)
{
    TQMasteringDisplayMetadata *m = alloc_record<TQMasteringDisplayMetadata>(size);
    // The allocator may have returned null, which is passed on to the caller unchanged.
    if (m)
        init_mastering(m);
    return m;
}

// Applies the same 0/1 defaults as the plain allocation, so both ways of getting a record start
// from equal values.
TQMasteringDisplayMetadata *tq_mastering_display_metadata_create_side_data(TQFrame *frame)
{
    auto *m = create_side_data<TQMasteringDisplayMetadata>(frame, TQ_FRAME_DATA_MASTERING_DISPLAY_METADATA);
    if (m)
        init_mastering(m);
    return m;
}

TQContentLightMetadata *tq_content_light_metadata_alloc(size_t *size)
{
    return alloc_record<TQContentLightMetadata>(size);
}

TQContentLightMetadata *tq_content_light_metadata_create_side_data(TQFrame *frame)
{
    return create_side_data<TQContentLightMetadata>(frame, TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL);
}

TQDynamicHDRPlus *tq_dynamic_hdr_plus_alloc(size_t *size) { return alloc_record<TQDynamicHDRPlus>(size); }

// Copies the record out first and then limits its counts in the copy, leaving the input bytes
// alone. Code that loops up to these counts can then index the record's fixed arrays without
// running past them. A negative result from the copy is returned before any count is looked at.
int tq_dynamic_hdr_plus_read(TQDynamicHDRPlus *out, const uint8_t *data, size_t size)
{
    int ret = tq_side_data_read(out, data, size);
    if (ret < 0)
        return ret;
    out->num_windows = tq_clamp_count(out->num_windows, 3);
    // Covers each entry of the array, not just the first num_windows, so no entry keeps an
    // unchecked count.
    for (auto &p : out->params) {
        p.num_distribution_maxrgb_percentiles = tq_clamp_count(p.num_distribution_maxrgb_percentiles, 15);
        p.num_bezier_curve_anchors = tq_clamp_count(p.num_bezier_curve_anchors, 15);
    }
    // Rows and columns are limited separately, because each one bounds its own dimension of the
    // luminance tables.
    out->num_rows_targeted_system_display_actual_peak_luminance =
        tq_clamp_count(out->num_rows_targeted_system_display_actual_peak_luminance, 25);
    out->num_cols_targeted_system_display_actual_peak_luminance =
        tq_clamp_count(out->num_cols_targeted_system_display_actual_peak_luminance, 25);
    out->num_rows_mastering_display_actual_peak_luminance =
        tq_clamp_count(out->num_rows_mastering_display_actual_peak_luminance, 25);
    out->num_cols_mastering_display_actual_peak_luminance =
        tq_clamp_count(out->num_cols_mastering_display_actual_peak_luminance, 25);
    return 0;
}

TQDynamicHDRVivid *tq_dynamic_hdr_vivid_alloc(size_t *size) { return alloc_record<TQDynamicHDRVivid>(size); }

// Works like tq_dynamic_hdr_plus_read, with one more level: each window holds tone-mapping entries
// that carry a spline count of their own.
int tq_dynamic_hdr_vivid_read(TQDynamicHDRVivid *out, const uint8_t *data, size_t size)
{
    int ret = tq_side_data_read(out, data, size);
    if (ret < 0)
        return ret;
    out->num_windows = tq_clamp_count(out->num_windows, 3);
    for (auto &w : out->params) {
        w.tone_mapping_param_num = tq_clamp_count(w.tone_mapping_param_num, 2);
        w.color_saturation_num = tq_clamp_count(w.color_saturation_num, 8);
        // Visits all the tm_params entries, whatever tone_mapping_param_num says, so the spline
        // counts of unused entries are limited too.
        for (auto &tm : w.tm_params)
            tm.three_Spline_num = tq_clamp_count(tm.three_Spline_num, 2);
    }
    return 0;
}

TQHDRGainMap *tq_hdr_gain_map_alloc(size_t *size) { return alloc_record<TQHDRGainMap>(size); }

// Copies first, then limits the number of alternate images and the curve size inside each image,
// including images beyond the stated number.
int tq_hdr_gain_map_read(TQHDRGainMap *out, const uint8_t *data, size_t size)
{
    int ret = tq_side_data_read(out, data, size);
    if (ret < 0)
        return ret;
    out->num_alternate_images = tq_clamp_count(out->num_alternate_images, 4);
    for (auto &img : out->alternate_images) {
        // The count is "minus 1": at most 31 so that n + 1 points fit the 32-entry arrays.
        img.gain_curve_num_control_points_minus_1 = tq_clamp_count(img.gain_curve_num_control_points_minus_1, 31);
    }
    return 0;
}

TQFilmGrainParams *tq_film_grain_params_alloc(size_t *size) { return alloc_record<TQFilmGrainParams>(size); }

// The limits depend on the record's type, so they can be applied only after the copy has filled it
// in. A record of some other type is returned as copied, with no count adjusted.
int tq_film_grain_params_read(TQFilmGrainParams *out, const uint8_t *data, size_t size)
{
    int ret = tq_side_data_read(out, data, size);
    if (ret < 0)
        return ret;
    if (out->type == TQ_FILM_GRAIN_PARAMS_AV1) {
        TQFilmGrainAOMParams &a = out->codec.aom;
        a.num_y_points = tq_clamp_count(a.num_y_points, 14);
        // The two chroma planes have separate point counts, each limited to 10, against 14 for
        // luma.
        a.num_uv_points[0] = tq_clamp_count(a.num_uv_points[0], 10);
        a.num_uv_points[1] = tq_clamp_count(a.num_uv_points[1], 10);
        a.ar_coeff_lag = tq_clamp_count(a.ar_coeff_lag, 3);
    } else if (out->type == TQ_FILM_GRAIN_PARAMS_H274) {
        TQFilmGrainH274Params &h = out->codec.h274;
        // One pass for each of the three colour components, whose interval and model value counts
        // are independent.
        for (int c = 0; c < 3; c++) {
            h.num_intensity_intervals[c] = tq_clamp_count(h.num_intensity_intervals[c], 256);
            h.num_model_values[c] = tq_clamp_count(h.num_model_values[c], 6);
        }
    }
    return 0;
}

namespace {

// Fixes the layout of one allocation that holds the head and the three blocks it points to. The
// head must stay first, because tq_dovi_metadata_alloc returns its address as the address of the
// whole allocation.
struct DoviBlocks {
    TQDOVIMetadata head;
    TQDOVIRpuDataHeader header;
    TQDOVIDataMapping mapping;
    TQDOVIColorMetadata color;
};

}  // namespace

TQDOVIMetadata *tq_dovi_metadata_alloc(size_t *size)
{
    // The reported size covers all four parts, not just the TQDOVIMetadata that the return type
    // suggests.
    DoviBlocks *b = alloc_record<DoviBlocks>(size);
    if (!b)
        return nullptr;
    // Offsets count from the start of the head rather than being pointers, so they still hold
    // after the whole allocation is copied elsewhere as bytes.
    b->head.header_offset = offsetof(DoviBlocks, header);
    b->head.mapping_offset = offsetof(DoviBlocks, mapping);
    b->head.color_offset = offsetof(DoviBlocks, color);
    return &b->head;
}

// This getter and the two below add the stored offset without any range check. They need a head
// that is followed by its blocks in the same memory; a TQDOVIMetadata copied out alone has nothing
// behind it. For serialised bytes use tq_dovi_metadata_read, which checks the offsets.
TQDOVIRpuDataHeader *tq_dovi_get_header(const TQDOVIMetadata *d)
{
    return (TQDOVIRpuDataHeader *)((uint8_t *)d + d->header_offset);
}

TQDOVIDataMapping *tq_dovi_get_mapping(const TQDOVIMetadata *d)
{
    return (TQDOVIDataMapping *)((uint8_t *)d + d->mapping_offset);
}

TQDOVIColorMetadata *tq_dovi_get_color(const TQDOVIMetadata *d)
{
    return (TQDOVIColorMetadata *)((uint8_t *)d + d->color_offset);
}

namespace {

// Comparing with size - offset avoids the wraparound that offset + block could suffer. With size
// 100 and block 40, offset 60 passes because 40 bytes remain, and offset 61 fails. The first test
// must come first, since an offset above size would make the subtraction wrap.
bool block_fits(size_t offset, size_t block, size_t size) { return offset <= size && block <= size - offset; }

}  // namespace

// Reads the head for its offsets and copies each block into the caller's structs. All three ranges
// are checked before the first copy, so a failure leaves the outputs untouched.
int tq_dovi_metadata_read(const uint8_t *data, size_t size, TQDOVIRpuDataHeader *header, TQDOVIDataMapping *mapping,
                          TQDOVIColorMetadata *color)
{
    TQDOVIMetadata head;
    int ret = tq_side_data_read(&head, data, size);
    if (ret < 0)
        return ret;
    if (!block_fits(head.header_offset, sizeof(*header), size) ||
        !block_fits(head.mapping_offset, sizeof(*mapping), size) ||
        !block_fits(head.color_offset, sizeof(*color), size))
        return ERRTAG_INVALID_DATA;
    // Copying bytes, rather than casting data + offset to a struct pointer, means the offsets need
    // not be aligned for the struct types.
    std::memcpy(header, data + head.header_offset, sizeof(*header));
    std::memcpy((void *)mapping, data + head.mapping_offset, sizeof(*mapping));
    std::memcpy((void *)color, data + head.color_offset, sizeof(*color));
    for (auto &curve : mapping->curves) {
        // num_pivots pivots bound num_pivots - 1 pieces.
        curve.num_pivots = tq_clamp_count(curve.num_pivots, TQ_DOVI_MAX_PIECES + 1);
        // Goes over all the piece slots, not just those in use according to num_pivots, so both
        // orders are bounded in every slot.
        for (int i = 0; i < TQ_DOVI_MAX_PIECES; i++) {
            curve.poly_order[i] = tq_clamp_count(curve.poly_order[i], 2);
            curve.mmr_order[i] = tq_clamp_count(curve.mmr_order[i], 3);
        }
    }
    return 0;
}
