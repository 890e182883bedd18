// Film grain synthesis parameters (AV1 and H.274 models).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/error.h"

// Holds film grain parameters for two codec models in one tagged record: the type picks the union
// member, while seed, picture size, colour and bit depth are common to both.
struct TQFrame;

enum TQFilmGrainParamsType {
    TQ_FILM_GRAIN_PARAMS_NONE = 0,
    TQ_FILM_GRAIN_PARAMS_AV1 = 1,
    TQ_FILM_GRAIN_PARAMS_H274 = 2,
};
static_assert(TQ_FILM_GRAIN_PARAMS_AV1 == 1 && TQ_FILM_GRAIN_PARAMS_H274 == 2);

struct TQFilmGrainAOMParams {
    int num_y_points;  // <= 14
    uint8_t y_points[14][2];
    int chroma_scaling_from_luma;
    int num_uv_points[2];  // <= 10
    uint8_t uv_points[2][10][2];
    int scaling_shift;
    int ar_coeff_lag;  // <= 3
    // Sized for the largest lag: 2 * 3 * (3 + 1) = 24 neighbours. Chroma has one more coefficient,
    // for the luma contribution.
    int8_t ar_coeffs_y[24];
    int8_t ar_coeffs_uv[2][25];
    int ar_coeff_shift;
    int grain_scale_shift;
    int uv_mult[2];
    int uv_mult_luma[2];
    int uv_offset[2];
    int overlap_flag;
    int limit_output_range;
};

struct TQFilmGrainH274Params {
    int model_id;
    int blending_mode_id;
    int log2_scale_factor;
    int component_model_present[3];
    // 256 intervals are allowed, one more than uint8_t can hold, hence the wider type.
    uint16_t num_intensity_intervals[3];  // <= 256
    uint8_t num_model_values[3];          // <= 6
    uint8_t intensity_interval_lower_bound[3][256];
    uint8_t intensity_interval_upper_bound[3][256];
    int16_t comp_model_value[3][256][6];
};

struct TQFilmGrainParams {
    TQFilmGrainParamsType type;
    uint64_t seed;
    // Check type before reading: the members share storage, so the wrong one would reinterpret the
    // other model's bytes.
    union {
        TQFilmGrainAOMParams aom;
        TQFilmGrainH274Params h274;
    } codec;
    int width, height;
    int subsampling_x, subsampling_y;
    int color_range, color_primaries, color_trc, color_space;
    int bit_depth_luma, bit_depth_chroma;
};

TQFilmGrainParams *tq_film_grain_params_alloc(size_t *size);
// Reads a payload with every count clamped. 0 or ERRTAG_INVALID_DATA.
int tq_film_grain_params_read(TQFilmGrainParams *out, const uint8_t *data, size_t size);
