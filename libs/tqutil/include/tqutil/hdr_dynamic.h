// Dynamic HDR records: HDR10+ (SMPTE ST 2094-40), HDR Vivid (CUVA 005.1) and the HDR
// gain map of an alternate image. Counts are bounded by the arrays; readers clamp them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/error.h"

#include "tqutil/rational.h"

// Describes three families of HDR metadata as nested plain structs and declares an allocator and a
// payload reader for each. Variable-length parts sit in fixed arrays beside a count, so one block
// holds a whole record, and code walking such an array must stop at the count, not at the array's
// length. HDR10+ and Vivid nest their values per window, the gain map per alternate image. A
// caller passes a record and the raw bytes to the matching reader, checks the result, then uses
// the fields.
struct TQFrame;

struct TQHDRPlusPercentile {
    uint8_t percentage;
    TQRational percentile;
};

struct TQHDRPlusColorTransformParams {
    TQRational window_upper_left_corner_x, window_upper_left_corner_y;
    TQRational window_lower_right_corner_x, window_lower_right_corner_y;
    uint16_t center_of_ellipse_x, center_of_ellipse_y;
    uint8_t rotation_angle;
    uint16_t semimajor_axis_internal_ellipse;
    uint16_t semimajor_axis_external_ellipse;
    uint16_t semiminor_axis_external_ellipse;
    int overlap_process_option;
    TQRational maxscl[3];
    TQRational average_maxrgb;
    uint8_t num_distribution_maxrgb_percentiles;  // <= 15
    TQHDRPlusPercentile distribution_maxrgb[15];
    TQRational fraction_bright_pixels;
    uint8_t tone_mapping_flag;
    TQRational knee_point_x, knee_point_y;
    uint8_t num_bezier_curve_anchors;  // <= 15
    TQRational bezier_curve_anchors[15];
    uint8_t color_saturation_mapping_flag;
    TQRational color_saturation_weight;
};

// Both 25 by 25 grids lie inside the record, 1250 rationals in total whatever the row and column
// counts say, so it is large for a stack variable.
struct TQDynamicHDRPlus {
    uint8_t itu_t_t35_country_code;
    uint8_t application_version;
    uint8_t num_windows;  // <= 3
    TQHDRPlusColorTransformParams params[3];
    TQRational targeted_system_display_maximum_luminance;
    uint8_t targeted_system_display_actual_peak_luminance_flag;
    uint8_t num_rows_targeted_system_display_actual_peak_luminance;  // <= 25
    uint8_t num_cols_targeted_system_display_actual_peak_luminance;  // <= 25
    // Indexed by row, then column. The stride stays 25 even when fewer columns are used: with 10
    // columns, row 1 starts at element 25, not 10.
    TQRational targeted_system_display_actual_peak_luminance[25][25];
    uint8_t mastering_display_actual_peak_luminance_flag;
    // The grid below limits this count and the column count to 25 each.
    uint8_t num_rows_mastering_display_actual_peak_luminance;
    uint8_t num_cols_mastering_display_actual_peak_luminance;
    TQRational mastering_display_actual_peak_luminance[25][25];
};

TQDynamicHDRPlus *tq_dynamic_hdr_plus_alloc(size_t *size);
// Reads a payload into *out with every count clamped. 0 or ERRTAG_INVALID_DATA.
int tq_dynamic_hdr_plus_read(TQDynamicHDRPlus *out, const uint8_t *data, size_t size);

struct TQHDRVivid3SplineParams {
    int th_mode;
    TQRational th_enable_mb, th_enable, th_delta1, th_delta2, enable_strength;
};

struct TQHDRVividColorToneMappingParams {
    TQRational targeted_system_display_maximum_luminance;
    int base_enable_flag;
    TQRational base_param_m_p, base_param_m_m, base_param_m_a, base_param_m_b, base_param_m_n;
    int base_param_k1, base_param_k2, base_param_k3;
    int base_param_Delta_enable_mode;
    TQRational base_param_Delta;
    int three_Spline_enable_flag;
    int three_Spline_num;  // <= 2
    TQHDRVivid3SplineParams three_spline[2];
};

struct TQHDRVividColorTransformParams {
    TQRational minimum_maxrgb, average_maxrgb, variance_maxrgb, maximum_maxrgb;
    int tone_mapping_mode_flag;
    int tone_mapping_param_num;  // <= 2
    TQHDRVividColorToneMappingParams tm_params[2];
    int color_saturation_mapping_flag;
    int color_saturation_num;  // <= 8
    TQRational color_saturation_gain[8];
};

struct TQDynamicHDRVivid {
    uint8_t system_start_code;
    uint8_t num_windows;  // <= 3
    TQHDRVividColorTransformParams params[3];
};

TQDynamicHDRVivid *tq_dynamic_hdr_vivid_alloc(size_t *size);
// Fills a record the caller already holds: out is a single pointer, so the call cannot hand back a
// different one.
int tq_dynamic_hdr_vivid_read(TQDynamicHDRVivid *out, const uint8_t *data, size_t size);


struct TQHDRGainMapAlternate {
    TQRational alternate_hdr_headroom;
    int component_mixing_type;
    // Entry i tells whether component_mixing_coefficient[i] is present, so test it before using
    // that coefficient.
    int has_component_mixing_coefficient_flag[6];
    TQRational component_mixing_coefficient[6];
    // Stored as one less than the number of points: 0 means one point and 31 fills all 32 entries.
    // Loops over the arrays below must include this index.
    int gain_curve_num_control_points_minus_1;  // <= 31
    int gain_curve_use_pchip_slope_flag;
    // The x, y and theta arrays run in parallel; index i in each describes the same control point.
    TQRational gain_curve_control_points_x[32];
    TQRational gain_curve_control_points_y[32];
    TQRational gain_curve_control_points_theta[32];
};

struct TQHDRGainMap {
    int application_version;
    int minimum_application_version;
    int has_custom_hdr_reference_white_flag;
    int has_adaptive_tone_map_flag;
    TQRational hdr_reference_white;
    TQRational baseline_hdr_headroom;
    int use_reference_white_tone_mapping_flag;
    int num_alternate_images;  // <= 4
    int gain_application_space_chromaticities_flag;
    int has_common_component_mix_params_flag;
    int has_common_curve_params_flag;
    TQRational gain_application_space_chromaticities[8];
    TQHDRGainMapAlternate alternate_images[4];
};

TQHDRGainMap *tq_hdr_gain_map_alloc(size_t *size);
int tq_hdr_gain_map_read(TQHDRGainMap *out, const uint8_t *data, size_t size);
