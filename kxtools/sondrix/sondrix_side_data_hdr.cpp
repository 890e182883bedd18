// Side-data printers of the records with counts inside: HDR10+, film grain, Dolby Vision
// RPU metadata, HDR Vivid and the HDR gain map. Each payload goes through the library's
// checked reader, which refuses a short payload and clamps every count to its array.
#include <cinttypes>
#include <string>

#include "sondrix/sondrix_side_data.h"
#include "tqutil/colorspace.h"
#include "tqutil/dovi_meta.h"
#include "tqutil/film_grain.h"
#include "tqutil/hdr_dynamic.h"
#include "tqutil/side_data_read.h"

using namespace side_data_detail;

namespace {

// Values joined by one space, each formatted with fmt.
template <typename T> std::string join(const T *values, int count, const char *fmt)
{
    // Each value passes through a varargs call, so fmt has to match T exactly: "%d" for int, "%u"
    // for unsigned, PRId64 for int64_t. A count of zero gives an empty string, and text beyond 63
    // characters for one value would be cut.
    std::string text;
    char buf[64];
    for (int i = 0; i < count; i++) {
        snprintf(buf, sizeof(buf), fmt, values[i]);
        if (i)
            text += ' ';
        text += buf;
    }
    return text;
}

// Gives fractions in the same one-space layout as join, which can't format a two-part value. The
// values 1/2 and 3/4 become "1/2 3/4". Nothing is divided or reduced, so a zero denominator is
// printed as it stands.
std::string join_q(const TQRational *values, int count)
{
    std::string text;
    char buf[32];
    for (int i = 0; i < count; i++) {
        // Two full-range ints, their minus signs, the slash and the leading space take at most 24
        // characters, which leaves room in the 32-byte buffer.
        snprintf(buf, sizeof(buf), "%s%d/%d", i ? " " : "", values[i].num, values[i].den);
        text += buf;
    }
    return text;
}

void put_text(TQTextContext *tfc, const char *key, const std::string &text)
{
    tqtext_put_string(tfc, key, text.c_str(), 0);
}

// Prints the placement of one processing window. The caller leaves out window 0, so this output
// appears only for records with two or more windows.
void print_hdr_plus_window_geometry(TQTextContext *tfc, const TQHDRPlusColorTransformParams *p)
{
    put_q(tfc, "window_upper_left_corner_x", p->window_upper_left_corner_x);
    put_q(tfc, "window_upper_left_corner_y", p->window_upper_left_corner_y);
    put_q(tfc, "window_lower_right_corner_x", p->window_lower_right_corner_x);
    put_q(tfc, "window_lower_right_corner_y", p->window_lower_right_corner_y);
    tqtext_put_integer(tfc, "center_of_ellipse_x", p->center_of_ellipse_x, 0);
    tqtext_put_integer(tfc, "center_of_ellipse_y", p->center_of_ellipse_y, 0);
    tqtext_put_integer(tfc, "rotation_angle", p->rotation_angle, 0);
    tqtext_put_integer(tfc, "semimajor_axis_internal_ellipse", p->semimajor_axis_internal_ellipse, 0);
    tqtext_put_integer(tfc, "semimajor_axis_external_ellipse", p->semimajor_axis_external_ellipse, 0);
    tqtext_put_integer(tfc, "semiminor_axis_external_ellipse", p->semiminor_axis_external_ellipse, 0);
    tqtext_put_integer(tfc, "overlap_process_option", p->overlap_process_option, 0);
}

// Prints the dimensions, then the grid row by row with the same key for each cell: 2 rows by 3
// columns give six entries, and a reader needs the two counts to rebuild the grid. The row length
// is fixed at 25 by the parameter type, and both counts must be clamped by the caller because
// nothing is checked here.
void print_peak_luminance(TQTextContext *tfc, const char *rows_key, const char *cols_key, const char *key, int rows,
                          int cols, const TQRational (*values)[25])
{
    tqtext_put_integer(tfc, rows_key, rows, 0);
    tqtext_put_integer(tfc, cols_key, cols, 0);
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < cols; c++)
            put_q(tfc, key, values[r][c]);
}

// Nests the output as component list, component, piece list and piece, one piece for each
// intensity interval. Each begin must have its end on the same path, so the skip of an absent
// component comes before its section is opened.
void print_film_grain_h274(TQTextContext *tfc, const TQFilmGrainParams *fgp)
{
    const TQFilmGrainH274Params *h = &fgp->codec.h274;
    tqtext_put_integer(tfc, "model_id", h->model_id, 0);
    tqtext_put_integer(tfc, "blending_mode_id", h->blending_mode_id, 0);
    tqtext_put_integer(tfc, "log2_scale_factor", h->log2_scale_factor, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    for (int c = 0; c < 3; c++) {
        // An absent component leaves no empty section behind. The position in the output is
        // therefore not the component index: with only components 0 and 2 present, component 2 is
        // the second entry.
        if (!h->component_model_present[c])
            continue;
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        // Index 0 is luma and the other two are chroma, which share one bit depth. The key name is
        // what tells luma from chroma in the output.
        if (c == 0)
            tqtext_put_integer(tfc, "bit_depth_luma", fgp->bit_depth_luma, 0);
        else
            tqtext_put_integer(tfc, "bit_depth_chroma", fgp->bit_depth_chroma, 0);
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
        // Both counts come from the payload and serve as loop bounds over fixed arrays, so they
        // are limited to 256 intervals and 6 model values before use. The second limit also
        // protects the local model array.
        int intervals = tq_clamp_count((int)h->num_intensity_intervals[c], 256);
        int values = tq_clamp_count((int)h->num_model_values[c], 6);
        for (int i = 0; i < intervals; i++) {
            tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE);
            tqtext_put_integer(tfc, "intensity_interval_lower_bound", h->intensity_interval_lower_bound[c][i], 0);
            tqtext_put_integer(tfc, "intensity_interval_upper_bound", h->intensity_interval_upper_bound[c][i], 0);
            // The values are copied into ints so that join can take them with "%d" whatever the
            // width of the stored elements.
            int model[6];
            for (int v = 0; v < values; v++)
                model[v] = h->comp_model_value[c][i][v];
            put_text(tfc, "comp_model_value", join(model, values, "%d"));
            tqtext_end_section(tfc);
        }
        tqtext_end_section(tfc);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

// Splits the (value, scaling) pairs into two parallel strings. The points (0, 20) and (128, 40)
// give "0 128" under value_key and "20 40" under scaling_key, so entries match by position.
void print_points(TQTextContext *tfc, const char *value_key, const char *scaling_key, const uint8_t (*points)[2],
                  int count)
{
    // Sized for the longest list, the 14 luma points; chroma passes at most 10. The count must be
    // clamped before the call, since it is not checked here.
    unsigned values[14], scalings[14];
    for (int i = 0; i < count; i++) {
        values[i] = points[i][0];
        scalings[i] = points[i][1];
    }
    put_text(tfc, value_key, join(values, count, "%u"));
    put_text(tfc, scaling_key, join(scalings, count, "%u"));
}

// Prints the shared settings first, then at most three components: luma and two chroma planes.
// Luma goes first because whether it has points also decides how many coefficients each chroma
// plane has.
void print_film_grain_av1(TQTextContext *tfc, const TQFilmGrainParams *fgp)
{
    const TQFilmGrainAOMParams *a = &fgp->codec.aom;
    tqtext_put_integer(tfc, "chroma_scaling_from_luma", a->chroma_scaling_from_luma, 0);
    tqtext_put_integer(tfc, "scaling_shift", a->scaling_shift, 0);
    tqtext_put_integer(tfc, "ar_coeff_lag", a->ar_coeff_lag, 0);
    tqtext_put_integer(tfc, "ar_coeff_shift", a->ar_coeff_shift, 0);
    tqtext_put_integer(tfc, "grain_scale_shift", a->grain_scale_shift, 0);
    tqtext_put_integer(tfc, "overlap_flag", a->overlap_flag, 0);
    tqtext_put_integer(tfc, "limit_output_range", a->limit_output_range, 0);
    // The coefficient count follows from the lag: 2 * lag * (lag + 1). Lag 2 gives 2 * 2 * 3 = 12
    // and the limit of 3 gives 24, the size of the luma coeffs array. Raising the limit without
    // enlarging the arrays would overrun them. The ar_coeff_lag entry above shows the value as
    // read, before clamping.
    int lag = tq_clamp_count(a->ar_coeff_lag, 3);
    int num_pos_luma = 2 * lag * (lag + 1);
    int y_points = tq_clamp_count(a->num_y_points, 14);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // Luma without scaling points gets no component and its coefficients are not printed. The list
    // section is still opened and closed, even if it ends up empty.
    if (y_points) {
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        tqtext_put_integer(tfc, "bit_depth_luma", fgp->bit_depth_luma, 0);
        print_points(tfc, "y_points_value", "y_points_scaling", a->y_points, y_points);
        int coeffs[24];
        for (int i = 0; i < num_pos_luma; i++)
            coeffs[i] = a->ar_coeffs_y[i];
        put_text(tfc, "ar_coeffs_y", join(coeffs, num_pos_luma, "%d"));
        tqtext_end_section(tfc);
    }
    // Chroma has one coefficient more when luma has points, so lag 3 gives 24 + 1 = 25 and fills
    // the chroma array exactly. Without luma points the count stays at 24.
    int num_pos_chroma = num_pos_luma + (y_points ? 1 : 0);
    for (int uv = 0; uv < 2; uv++) {
        int uv_points = tq_clamp_count(a->num_uv_points[uv], 10);
        // A chroma plane without points of its own is still printed when its scaling is taken from
        // luma. In that case both point strings are empty while the coefficients and multipliers
        // are filled in.
        if (!uv_points && !a->chroma_scaling_from_luma)
            continue;
        tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        tqtext_put_integer(tfc, "bit_depth_chroma", fgp->bit_depth_chroma, 0);
        print_points(tfc, "uv_points_value", "uv_points_scaling", a->uv_points[uv], uv_points);
        int coeffs[25];
        for (int i = 0; i < num_pos_chroma; i++)
            coeffs[i] = a->ar_coeffs_uv[uv][i];
        put_text(tfc, "ar_coeffs_uv", join(coeffs, num_pos_chroma, "%d"));
        tqtext_put_integer(tfc, "uv_mult", a->uv_mult[uv], 0);
        tqtext_put_integer(tfc, "uv_mult_luma", a->uv_mult_luma[uv], 0);
        tqtext_put_integer(tfc, "uv_offset", a->uv_offset[uv], 0);
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
}

// Prints one component: its pivots, a piece for each interval between neighbouring pivots, and
// then the NLQ values for the same component. The index c selects the entry in mapping->nlq and
// must belong to the same component as curve.
void print_dovi_curve(TQTextContext *tfc, const TQDOVIReshapingCurve *curve, const TQDOVIDataMapping *mapping, int c)
{
    tqtext_begin_section(tfc, "Reshaping curve", SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
    // There is one more pivot than there are pieces, hence the + 1 in both the clamp and the array
    // size.
    int pivots = tq_clamp_count((int)curve->num_pivots, TQ_DOVI_MAX_PIECES + 1);
    unsigned pivot_values[TQ_DOVI_MAX_PIECES + 1];
    for (int i = 0; i < pivots; i++)
        pivot_values[i] = curve->pivots[i];
    put_text(tfc, "pivots", join(pivot_values, pivots, "%u"));
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
    // Written as i + 1 < pivots so that zero pivots or one pivot gives no pieces. Three pivots
    // give pieces 0 and 1.
    for (int i = 0; i + 1 < pivots; i++) {
        // The method is handled as a plain int, so a value that matches neither known mapping
        // still prints its number, with the name "unknown" and no coefficients.
        int method = raw_enum(curve->mapping_idc[i]);
        const char *label = method == TQ_DOVI_MAPPING_POLYNOMIAL ? "Polynomial mapping"
                            : method == TQ_DOVI_MAPPING_MMR      ? "MMR mapping"
                                                                 : "Unknown mapping";
        tqtext_begin_section(tfc, label, SECTION_ID_FRAME_SIDE_DATA_PIECE);
        tqtext_put_integer(tfc, "mapping_idc", method, 0);
        if (method == TQ_DOVI_MAPPING_POLYNOMIAL) {
            // A polynomial of order n has n + 1 coefficients, so order 2 prints three. The
            // poly_order entry shows the stored value, while the clamped copy bounds the read.
            int order = tq_clamp_count((int)curve->poly_order[i], 2);
            tqtext_put_string(tfc, "mapping_idc_name", "polynomial", 0);
            tqtext_put_integer(tfc, "poly_order", curve->poly_order[i], 0);
            put_text(tfc, "poly_coef", join(curve->poly_coef[i], order + 1, "%" PRId64));
        } else if (method == TQ_DOVI_MAPPING_MMR) {
            // Each order adds a row of seven coefficients, and the rows are read as one run from
            // the first element. Order 2 gives 14 values and the limit of 3 gives 21. The constant
            // term is stored apart and has its own key.
            int order = tq_clamp_count((int)curve->mmr_order[i], 3);
            tqtext_put_string(tfc, "mapping_idc_name", "mmr", 0);
            tqtext_put_integer(tfc, "mmr_order", curve->mmr_order[i], 0);
            tqtext_put_integer(tfc, "mmr_constant", curve->mmr_constant[i], 0);
            put_text(tfc, "mmr_coef", join(&curve->mmr_coef[i][0][0], order * 7, "%" PRId64));
        } else {
            tqtext_put_string(tfc, "mapping_idc_name", "unknown", 0);
        }
        tqtext_end_section(tfc);
    }
    tqtext_end_section(tfc);
    // The NLQ values follow the closed piece list but sit inside the component section. With
    // method "none" they are left out altogether; the dead-zone slope and threshold appear only
    // for the linear dead-zone method, while any other method prints just the offset and maximum.
    int nlq_method = raw_enum(mapping->nlq_method_idc);
    if (nlq_method != TQ_DOVI_NLQ_NONE) {
        const TQDOVINLQParams *nlq = &mapping->nlq[c];
        tqtext_put_integer(tfc, "nlq_offset", nlq->nlq_offset, 0);
        tqtext_put_integer(tfc, "vdr_in_max", (int64_t)nlq->vdr_in_max, 0);
        if (nlq_method == TQ_DOVI_NLQ_LINEAR_DZ) {
            tqtext_put_integer(tfc, "linear_deadzone_slope", (int64_t)nlq->linear_deadzone_slope, 0);
            tqtext_put_integer(tfc, "linear_deadzone_threshold", (int64_t)nlq->linear_deadzone_threshold, 0);
        }
    }
    tqtext_end_section(tfc);
}

// The table order is the output order, and each row pairs a key with its field. A new header field
// needs only a new row as long as its value fits in an int.
void print_dovi_header(TQTextContext *tfc, const TQDOVIRpuDataHeader *h)
{
    const std::pair<const char *, int> entries[] = {
        {"rpu_type", h->rpu_type},
        {"rpu_format", h->rpu_format},
        {"vdr_rpu_profile", h->vdr_rpu_profile},
        {"vdr_rpu_level", h->vdr_rpu_level},
        {"chroma_resampling_explicit_filter_flag", h->chroma_resampling_explicit_filter_flag},
        {"coef_data_type", h->coef_data_type},
        {"coef_log2_denom", h->coef_log2_denom},
        {"vdr_rpu_normalized_idc", h->vdr_rpu_normalized_idc},
        {"bl_video_full_range_flag", h->bl_video_full_range_flag},
        {"bl_bit_depth", h->bl_bit_depth},
        {"el_bit_depth", h->el_bit_depth},
        {"vdr_bit_depth", h->vdr_bit_depth},
        {"spatial_resampling_filter_flag", h->spatial_resampling_filter_flag},
        {"el_spatial_resampling_filter_flag", h->el_spatial_resampling_filter_flag},
        {"disable_residual_flag", h->disable_residual_flag},
    };
    for (const auto &e : entries)
        tqtext_put_integer(tfc, e.first, e.second, 0);
}

// The matrices are printed as single strings of fractions, nine values in stored order, and the
// offsets as three. The scalar fields follow from a table.
void print_dovi_color(TQTextContext *tfc, const TQDOVIColorMetadata *c)
{
    tqtext_put_integer(tfc, "dm_metadata_id", c->dm_metadata_id, 0);
    tqtext_put_integer(tfc, "scene_refresh_flag", c->scene_refresh_flag, 0);
    put_text(tfc, "ycc_to_rgb_matrix", join_q(c->ycc_to_rgb_matrix, 9));
    put_text(tfc, "ycc_to_rgb_offset", join_q(c->ycc_to_rgb_offset, 3));
    put_text(tfc, "rgb_to_lms_matrix", join_q(c->rgb_to_lms_matrix, 9));
    // Values are held as int64_t here, unlike the int table of the header, so unsigned 32-bit
    // values keep their size and sign on the way to the integer printer.
    const std::pair<const char *, int64_t> entries[] = {
        {"signal_eotf", c->signal_eotf},
        {"signal_eotf_param0", c->signal_eotf_param0},
        {"signal_eotf_param1", c->signal_eotf_param1},
        {"signal_eotf_param2", c->signal_eotf_param2},
        {"signal_bit_depth", c->signal_bit_depth},
        {"signal_color_space", c->signal_color_space},
        {"signal_chroma_format", c->signal_chroma_format},
        {"signal_full_range_flag", c->signal_full_range_flag},
        {"source_min_pq", c->source_min_pq},
        {"source_max_pq", c->source_max_pq},
        {"source_diagonal", c->source_diagonal},
    };
    for (const auto &e : entries)
        tqtext_put_integer(tfc, e.first, e.second, 0);
}

// Prints one parameter set in two optional blocks, base curve and splines. Each enable flag is
// printed even when it is zero, so a reader can tell a disabled block from a missing one.
void print_vivid_tone_mapping(TQTextContext *tfc, const TQHDRVividColorToneMappingParams *tm)
{
    put_q(tfc, "targeted_system_display_maximum_luminance", tm->targeted_system_display_maximum_luminance);
    tqtext_put_integer(tfc, "base_enable_flag", tm->base_enable_flag, 0);
    if (tm->base_enable_flag) {
        put_q(tfc, "base_param_m_p", tm->base_param_m_p);
        put_q(tfc, "base_param_m_m", tm->base_param_m_m);
        put_q(tfc, "base_param_m_a", tm->base_param_m_a);
        put_q(tfc, "base_param_m_b", tm->base_param_m_b);
        put_q(tfc, "base_param_m_n", tm->base_param_m_n);
        tqtext_put_integer(tfc, "base_param_k1", tm->base_param_k1, 0);
        tqtext_put_integer(tfc, "base_param_k2", tm->base_param_k2, 0);
        tqtext_put_integer(tfc, "base_param_k3", tm->base_param_k3, 0);
        tqtext_put_integer(tfc, "base_param_Delta_enable_mode", tm->base_param_Delta_enable_mode, 0);
        put_q(tfc, "base_param_Delta", tm->base_param_Delta);
    }
    tqtext_put_integer(tfc, "3Spline_enable_flag", tm->three_Spline_enable_flag, 0);
    if (!tm->three_Spline_enable_flag)
        return;
    // At most two splines are read. The printed 3Spline_num is the stored number, so it may be
    // larger than the number of spline groups that follow.
    int splines = tq_clamp_count(tm->three_Spline_num, 2);
    tqtext_put_integer(tfc, "3Spline_num", tm->three_Spline_num, 0);
    for (int s = 0; s < splines; s++) {
        const TQHDRVivid3SplineParams *sp = &tm->three_spline[s];
        tqtext_put_integer(tfc, "3Spline_TH_mode", sp->th_mode, 0);
        // The MB value is printed for modes 0 and 2 only. As the splines have no sections of their
        // own, 3Spline_TH_mode marks where each one starts.
        if (sp->th_mode == 0 || sp->th_mode == 2)
            put_q(tfc, "3Spline_TH_enable_MB", sp->th_enable_mb);
        put_q(tfc, "3Spline_TH_enable", sp->th_enable);
        put_q(tfc, "3Spline_TH_Delta1", sp->th_delta1);
        put_q(tfc, "3Spline_TH_Delta2", sp->th_delta2);
        put_q(tfc, "3Spline_enable_Strength", sp->enable_strength);
    }
}

// Prints one alternate image: headroom, component mixing, then the gain curve. No section is
// opened for it, so alternate_hdr_headroom is the key that starts each image in the output.
void print_gain_map_alternate(TQTextContext *tfc, const TQHDRGainMapAlternate *alt)
{
    put_q(tfc, "alternate_hdr_headroom", alt->alternate_hdr_headroom);
    tqtext_put_integer(tfc, "component_mixing_type", alt->component_mixing_type, 0);
    // Only mixing type 3 carries explicit coefficients. All six flags are printed, each followed
    // by its coefficient if set, so a coefficient belongs to the flag just before it.
    if (alt->component_mixing_type == 3) {
        for (int k = 0; k < 6; k++) {
            tqtext_put_integer(tfc, "has_component_mixing_coefficient_flag",
                               alt->has_component_mixing_coefficient_flag[k], 0);
            if (alt->has_component_mixing_coefficient_flag[k])
                put_q(tfc, "component_mixing_coefficient", alt->component_mixing_coefficient[k]);
        }
    }
    // The field stores the number of points less one, so the clamp is to 31 and the 1 is added
    // afterwards. A stored 0 means one point and 31 means 32 points; clamping after the addition
    // would need a different limit.
    int points = tq_clamp_count(alt->gain_curve_num_control_points_minus_1, 31) + 1;
    tqtext_put_integer(tfc, "gain_curve_num_control_points_minus_1", alt->gain_curve_num_control_points_minus_1, 0);
    tqtext_put_integer(tfc, "gain_curve_use_pchip_slope_flag", alt->gain_curve_use_pchip_slope_flag, 0);
    // All x values come first, then all y values, then any theta values. Points are matched by
    // position within each run, not by neighbouring entries.
    for (int k = 0; k < points; k++)
        put_q(tfc, "gain_curve_control_point_x", alt->gain_curve_control_points_x[k]);
    for (int k = 0; k < points; k++)
        put_q(tfc, "gain_curve_control_point_y", alt->gain_curve_control_points_y[k]);
    // Thetas are printed only when the PCHIP slope flag is clear; with the flag set the curve has
    // just its x and y runs.
    if (!alt->gain_curve_use_pchip_slope_flag)
        for (int k = 0; k < points; k++)
            put_q(tfc, "gain_curve_control_point_theta", alt->gain_curve_control_points_theta[k]);
}

} // namespace

// Output goes through the windows in separate passes: geometry, light statistics, then tone
// mapping and saturation, with the display-wide luminance grids between them. Window values carry
// no index, so a reader relies on this order and on num_windows.
void side_data_detail::print_dynamic_hdr(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind)
{
    TQDynamicHDRPlus m;
    // On failure m is not used at all: the warning is logged and the record prints no fields.
    if (tq_dynamic_hdr_plus_read(&m, data, size) < 0) {
        warn_short(kind, size);
        return;
    }
    // The clamped copy bounds every loop over m.params, while the num_windows entry shows the
    // stored number. A stored 5 is printed as 5, but three windows are listed.
    int windows = tq_clamp_count((int)m.num_windows, 3);
    tqtext_put_integer(tfc, "application version", m.application_version, 0);
    tqtext_put_integer(tfc, "num_windows", m.num_windows, 0);
    // Starts at 1, so a record with a single window prints no geometry.
    for (int w = 1; w < windows; w++)
        print_hdr_plus_window_geometry(tfc, &m.params[w]);
    put_q(tfc, "targeted_system_display_maximum_luminance", m.targeted_system_display_maximum_luminance);
    if (m.targeted_system_display_actual_peak_luminance_flag)
        print_peak_luminance(tfc, "num_rows_targeted_system_display_actual_peak_luminance",
                             "num_cols_targeted_system_display_actual_peak_luminance",
                             "targeted_system_display_actual_peak_luminance",
                             tq_clamp_count((int)m.num_rows_targeted_system_display_actual_peak_luminance, 25),
                             tq_clamp_count((int)m.num_cols_targeted_system_display_actual_peak_luminance, 25),
                             m.targeted_system_display_actual_peak_luminance);
    for (int w = 0; w < windows; w++) {
        const TQHDRPlusColorTransformParams *p = &m.params[w];
        for (int i = 0; i < 3; i++)
            put_q(tfc, "maxscl", p->maxscl[i]);
        put_q(tfc, "average_maxrgb", p->average_maxrgb);
        int percentiles = tq_clamp_count((int)p->num_distribution_maxrgb_percentiles, 15);
        tqtext_put_integer(tfc, "num_distribution_maxrgb_percentiles", p->num_distribution_maxrgb_percentiles, 0);
        for (int i = 0; i < percentiles; i++) {
            tqtext_put_integer(tfc, "distribution_maxrgb_percentage", p->distribution_maxrgb[i].percentage, 0);
            put_q(tfc, "distribution_maxrgb_percentile", p->distribution_maxrgb[i].percentile);
        }
        put_q(tfc, "fraction_bright_pixels", p->fraction_bright_pixels);
    }
    if (m.mastering_display_actual_peak_luminance_flag)
        print_peak_luminance(tfc, "num_rows_mastering_display_actual_peak_luminance",
                             "num_cols_mastering_display_actual_peak_luminance",
                             "mastering_display_actual_peak_luminance",
                             tq_clamp_count((int)m.num_rows_mastering_display_actual_peak_luminance, 25),
                             tq_clamp_count((int)m.num_cols_mastering_display_actual_peak_luminance, 25),
                             m.mastering_display_actual_peak_luminance);
    // A window without tone mapping or saturation mapping prints nothing in this pass and no flag
    // either, so with several windows the output alone does not show which one a knee point
    // belongs to.
    for (int w = 0; w < windows; w++) {
        const TQHDRPlusColorTransformParams *p = &m.params[w];
        if (p->tone_mapping_flag) {
            put_q(tfc, "knee_point_x", p->knee_point_x);
            put_q(tfc, "knee_point_y", p->knee_point_y);
            int anchors = tq_clamp_count((int)p->num_bezier_curve_anchors, 15);
            tqtext_put_integer(tfc, "num_bezier_curve_anchors", p->num_bezier_curve_anchors, 0);
            for (int i = 0; i < anchors; i++)
                put_q(tfc, "bezier_curve_anchors", p->bezier_curve_anchors[i]);
        }
        if (p->color_saturation_mapping_flag)
            put_q(tfc, "color_saturation_weight", p->color_saturation_weight);
    }
}

// Prints the fields common to all grain types, then hands over to the printer that matches the
// type. Type "none" stops after the common fields.
void side_data_detail::print_film_grain(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind)
{
    TQFilmGrainParams fgp;
    if (tq_film_grain_params_read(&fgp, data, size) < 0) {
        warn_short(kind, size);
        return;
    }
    static const char *const types[] = {"none", "av1", "h274"};
    int type = raw_enum(fgp.type);
    // This check has to come before the lookup, as it keeps the index inside the three names. A
    // type outside 0 to 2 prints nothing, and no warning is logged.
    if (type < 0 || type > 2)
        return;
    tqtext_put_string(tfc, "type", types[type], 0);
    char seed[32];
    // The seed is written as unsigned text because the integer printer is signed: a seed with its
    // top bit set would come out negative. Twenty digits are the most a 64-bit value needs, so 32
    // bytes are enough.
    snprintf(seed, sizeof(seed), "%llu", (unsigned long long)fgp.seed);
    tqtext_put_string(tfc, "seed", seed, 0);
    tqtext_put_integer(tfc, "width", fgp.width, 0);
    tqtext_put_integer(tfc, "height", fgp.height, 0);
    tqtext_put_integer(tfc, "subsampling_x", fgp.subsampling_x, 0);
    tqtext_put_integer(tfc, "subsampling_y", fgp.subsampling_y, 0);
    put_name(tfc, "color_range", tq_color_range_name(fgp.color_range));
    put_name(tfc, "color_primaries", tq_color_primaries_name(fgp.color_primaries));
    put_name(tfc, "color_trc", tq_color_transfer_name(fgp.color_trc));
    put_name(tfc, "color_space", tq_color_space_name(fgp.color_space));
    // The type decides which member of codec holds meaningful data, so each printer may be called
    // only for its own type.
    if (type == TQ_FILM_GRAIN_PARAMS_H274)
        print_film_grain_h274(tfc, &fgp);
    else if (type == TQ_FILM_GRAIN_PARAMS_AV1)
        print_film_grain_av1(tfc, &fgp);
}

// One read fills three separate structures, and nothing is printed unless it succeeds. The output
// then runs through the header, the mapping with its curves, and the colour data.
void side_data_detail::print_dovi_metadata(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind)
{
    TQDOVIRpuDataHeader header;
    TQDOVIDataMapping mapping;
    TQDOVIColorMetadata color;
    if (tq_dovi_metadata_read(data, size, &header, &mapping, &color) < 0) {
        warn_short(kind, size);
        return;
    }
    print_dovi_header(tfc, &header);
    tqtext_put_integer(tfc, "vdr_rpu_id", mapping.vdr_rpu_id, 0);
    tqtext_put_integer(tfc, "mapping_color_space", mapping.mapping_color_space, 0);
    tqtext_put_integer(tfc, "mapping_chroma_format_idc", mapping.mapping_chroma_format_idc, 0);
    int nlq_method = raw_enum(mapping.nlq_method_idc);
    tqtext_put_integer(tfc, "nlq_method_idc", nlq_method, 0);
    tqtext_put_string(tfc, "nlq_method_idc_name",
                      nlq_method == TQ_DOVI_NLQ_NONE        ? "none"
                      : nlq_method == TQ_DOVI_NLQ_LINEAR_DZ ? "linear_dz"
                                                            : "unknown",
                      0);
    tqtext_put_integer(tfc, "num_x_partitions", mapping.num_x_partitions, 0);
    tqtext_put_integer(tfc, "num_y_partitions", mapping.num_y_partitions, 0);
    tqtext_begin_section(tfc, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // All three components are printed without a presence check. The whole mapping goes along with
    // each curve because the NLQ method and values are stored there and not in the curve.
    for (int c = 0; c < 3; c++)
        print_dovi_curve(tfc, &mapping.curves[c], &mapping, c);
    tqtext_end_section(tfc);
    print_dovi_color(tfc, &color);
}

// Runs over the windows twice, first for the brightness statistics of all of them and then for
// tone mapping and saturation. With two windows the output is statistics 0, statistics 1, mapping
// 0, mapping 1.
void side_data_detail::print_hdr_vivid(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind)
{
    TQDynamicHDRVivid m;
    if (tq_dynamic_hdr_vivid_read(&m, data, size) < 0) {
        warn_short(kind, size);
        return;
    }
    int windows = tq_clamp_count((int)m.num_windows, 3);
    tqtext_put_integer(tfc, "system_start_code", m.system_start_code, 0);
    tqtext_put_integer(tfc, "num_windows", m.num_windows, 0);
    for (int w = 0; w < windows; w++) {
        const TQHDRVividColorTransformParams *p = &m.params[w];
        put_q(tfc, "minimum_maxrgb", p->minimum_maxrgb);
        put_q(tfc, "average_maxrgb", p->average_maxrgb);
        put_q(tfc, "variance_maxrgb", p->variance_maxrgb);
        put_q(tfc, "maximum_maxrgb", p->maximum_maxrgb);
    }
    for (int w = 0; w < windows; w++) {
        const TQHDRVividColorTransformParams *p = &m.params[w];
        tqtext_put_integer(tfc, "tone_mapping_mode_flag", p->tone_mapping_mode_flag, 0);
        if (p->tone_mapping_mode_flag) {
            // At most two parameter sets and, further down, eight saturation gains are read per
            // window. The stored counts are printed unclamped beside them.
            int sets = tq_clamp_count(p->tone_mapping_param_num, 2);
            tqtext_put_integer(tfc, "tone_mapping_param_num", p->tone_mapping_param_num, 0);
            for (int t = 0; t < sets; t++)
                print_vivid_tone_mapping(tfc, &p->tm_params[t]);
        }
        tqtext_put_integer(tfc, "color_saturation_mapping_flag", p->color_saturation_mapping_flag, 0);
        if (p->color_saturation_mapping_flag) {
            int gains = tq_clamp_count(p->color_saturation_num, 8);
            tqtext_put_integer(tfc, "color_saturation_num", p->color_saturation_num, 0);
            for (int g = 0; g < gains; g++)
                put_q(tfc, "color_saturation_gain", p->color_saturation_gain[g]);
        }
    }
}

// Flags decide how far the output goes: the function returns early once the remaining fields don't
// apply. The four leading version and flag entries are printed for every record that could be
// read.
void side_data_detail::print_gain_map(TQTextContext *tfc, const uint8_t *data, size_t size, const char *kind)
{
    TQHDRGainMap m;
    if (tq_hdr_gain_map_read(&m, data, size) < 0) {
        warn_short(kind, size);
        return;
    }
    tqtext_put_integer(tfc, "application_version", m.application_version, 0);
    tqtext_put_integer(tfc, "minimum_application_version", m.minimum_application_version, 0);
    tqtext_put_integer(tfc, "has_custom_hdr_reference_white_flag", m.has_custom_hdr_reference_white_flag, 0);
    tqtext_put_integer(tfc, "has_adaptive_tone_map_flag", m.has_adaptive_tone_map_flag, 0);
    // The custom reference white does not depend on the adaptive tone map, so it is handled before
    // the return below.
    if (m.has_custom_hdr_reference_white_flag)
        put_q(tfc, "hdr_reference_white", m.hdr_reference_white);
    if (!m.has_adaptive_tone_map_flag)
        return;
    put_q(tfc, "baseline_hdr_headroom", m.baseline_hdr_headroom);
    tqtext_put_integer(tfc, "use_reference_white_tone_mapping_flag", m.use_reference_white_tone_mapping_flag, 0);
    // With reference-white tone mapping the record ends here: neither the number of alternate
    // images nor their curves are printed.
    if (m.use_reference_white_tone_mapping_flag)
        return;
    tqtext_put_integer(tfc, "num_alternate_images", m.num_alternate_images, 0);
    tqtext_put_integer(tfc, "gain_application_space_chromaticities_flag",
                       m.gain_application_space_chromaticities_flag, 0);
    tqtext_put_integer(tfc, "has_common_component_mix_params_flag", m.has_common_component_mix_params_flag, 0);
    tqtext_put_integer(tfc, "has_common_curve_params_flag", m.has_common_curve_params_flag, 0);
    // Explicit chromaticities, eight values under one repeated key, are printed only for flag
    // value 3. For other values the flag printed above is the only information given.
    if (m.gain_application_space_chromaticities_flag == 3)
        for (int i = 0; i < 8; i++)
            put_q(tfc, "gain_application_space_chromaticities", m.gain_application_space_chromaticities[i]);
    // No more than four images are read, even if the num_alternate_images entry shows a larger
    // stored number.
    int images = tq_clamp_count(m.num_alternate_images, 4);
    for (int i = 0; i < images; i++)
        print_gain_map_alternate(tfc, &m.alternate_images[i]);
}
