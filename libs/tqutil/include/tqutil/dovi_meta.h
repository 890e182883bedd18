// Dolby Vision decoder configuration and RPU metadata.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/error.h"

#include "tqutil/rational.h"

// Describes Dolby Vision metadata in two separate forms: a decoder configuration record, and an
// RPU datum whose small head locates header, mapping and colour blocks by offset. The getters give
// access to the blocks inside a datum that is already well formed, while the size-checked reader
// takes payload bytes and fills structures the caller provides.
struct TQFrame;

enum TQDOVICompression {
    TQ_DOVI_COMPRESSION_NONE = 0,
    TQ_DOVI_COMPRESSION_LIMITED = 1,
    TQ_DOVI_COMPRESSION_RESERVED = 2,
    TQ_DOVI_COMPRESSION_EXTENDED = 3,
};

struct TQDOVIDecoderConfigurationRecord {
    uint8_t dv_version_major;
    uint8_t dv_version_minor;
    uint8_t dv_profile;
    uint8_t dv_level;
    uint8_t rpu_present_flag;
    uint8_t el_present_flag;
    uint8_t bl_present_flag;
    uint8_t dv_bl_signal_compatibility_id;
    uint8_t dv_md_compression;  // TQDOVICompression
};

struct TQDOVIRpuDataHeader {
    uint8_t rpu_type;
    uint16_t rpu_format;
    uint8_t vdr_rpu_profile;
    uint8_t vdr_rpu_level;
    uint8_t chroma_resampling_explicit_filter_flag;
    uint8_t coef_data_type;
    uint8_t coef_log2_denom;
    uint8_t vdr_rpu_normalized_idc;
    uint8_t bl_video_full_range_flag;
    uint8_t bl_bit_depth;
    uint8_t el_bit_depth;
    uint8_t vdr_bit_depth;
    uint8_t spatial_resampling_filter_flag;
    uint8_t el_spatial_resampling_filter_flag;
    uint8_t disable_residual_flag;
};

enum TQDOVIMappingMethod { TQ_DOVI_MAPPING_POLYNOMIAL = 0, TQ_DOVI_MAPPING_MMR = 1 };
enum TQDOVINLQMethod { TQ_DOVI_NLQ_NONE = -1, TQ_DOVI_NLQ_LINEAR_DZ = 0 };
// Because none is -1, a zero-filled mapping block selects the linear dead-zone method; a mapping
// without NLQ has to set the field explicitly.
static_assert(TQ_DOVI_MAPPING_MMR == 1 && TQ_DOVI_NLQ_NONE == -1 && TQ_DOVI_NLQ_LINEAR_DZ == 0);

#define TQ_DOVI_MAX_PIECES 8

// Pivots are the borders between pieces, so n pivots delimit n - 1 pieces: 2 give one piece, 9
// give the full 8. Entries of the per-piece arrays past that count carry no meaning.
struct TQDOVIReshapingCurve {
    uint8_t num_pivots;  // 2 to 9
    uint16_t pivots[TQ_DOVI_MAX_PIECES + 1];
    // Chosen per piece, so one curve can mix methods; it decides whether the poly or the mmr
    // arrays apply at that index.
    TQDOVIMappingMethod mapping_idc[TQ_DOVI_MAX_PIECES];
    uint8_t poly_order[TQ_DOVI_MAX_PIECES];  // 1 to 2
    // Order 2 needs three coefficients, the constant term included.
    int64_t poly_coef[TQ_DOVI_MAX_PIECES][3];
    uint8_t mmr_order[TQ_DOVI_MAX_PIECES];   // 1 to 3
    int64_t mmr_constant[TQ_DOVI_MAX_PIECES];
    // One row of seven per order, up to three; the constant term is kept apart in mmr_constant.
    int64_t mmr_coef[TQ_DOVI_MAX_PIECES][3][7];
};

struct TQDOVINLQParams {
    uint16_t nlq_offset;
    uint64_t vdr_in_max;
    uint64_t linear_deadzone_slope;
    uint64_t linear_deadzone_threshold;
};

struct TQDOVIDataMapping {
    uint8_t vdr_rpu_id;
    uint8_t mapping_color_space;
    uint8_t mapping_chroma_format_idc;
    TQDOVIReshapingCurve curves[3];
    TQDOVINLQMethod nlq_method_idc;
    uint32_t num_x_partitions;
    uint32_t num_y_partitions;
    TQDOVINLQParams nlq[3];
};

struct TQDOVIColorMetadata {
    uint8_t dm_metadata_id;
    uint8_t scene_refresh_flag;
    TQRational ycc_to_rgb_matrix[9];
    TQRational ycc_to_rgb_offset[3];
    TQRational rgb_to_lms_matrix[9];
    uint16_t signal_eotf;
    uint16_t signal_eotf_param0, signal_eotf_param1;
    uint32_t signal_eotf_param2;
    uint8_t signal_bit_depth;
    uint8_t signal_color_space;
    uint8_t signal_chroma_format;
    uint8_t signal_full_range_flag;
    uint16_t source_min_pq, source_max_pq, source_diagonal;
};

// One datum: this head, then the three blocks at their offsets from the head's start.
struct TQDOVIMetadata {
    // Offsets instead of pointers keep the datum valid when its bytes are copied to another
    // address.
    size_t header_offset;
    size_t mapping_offset;
    size_t color_offset;
};

TQDOVIMetadata *tq_dovi_metadata_alloc(size_t *size);
// The getters receive no size, so the offsets must already be known to lie inside the datum.
TQDOVIRpuDataHeader *tq_dovi_get_header(const TQDOVIMetadata *data);
TQDOVIDataMapping *tq_dovi_get_mapping(const TQDOVIMetadata *data);
TQDOVIColorMetadata *tq_dovi_get_color(const TQDOVIMetadata *data);
// Reads the three blocks of a payload, checking that every offset leaves room for its block
// inside `size`, and clamps the curve counts. 0 or ERRTAG_INVALID_DATA.
int tq_dovi_metadata_read(const uint8_t *data, size_t size, TQDOVIRpuDataHeader *header, TQDOVIDataMapping *mapping,
                          TQDOVIColorMetadata *color);
