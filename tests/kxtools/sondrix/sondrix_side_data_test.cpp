// Side-data printers on records built in memory, printed through a buffer writer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sondrix/sondrix.h"
#include "sondrix_support.h"
#include "tqformat/tqformat.h"
#include "tqutil/dict.h"
#include "tqutil/dovi_meta.h"
#include "tqutil/spherical.h"
#include "tqutil/stereo3d.h"
#include "tqutil/timecode.h"
#include "tqutil/downmix_info.h"
#include "tqutil/film_grain.h"
#include "tqutil/frame.h"
#include "tqutil/hdr_dynamic.h"
#include "tqutil/mastering_display.h"
#include "tqutil/mem.h"

namespace {

// Prints one packet side-data record straight from the caller's bytes, without a packet or stream
// around it. The size is passed separately from the data, so a test can claim fewer bytes than a
// structure has and see how the printer copes.
std::string print_coded(int type, const void *data, size_t size)
{
    BufferPrinter p;
    TQPacketSideData sd{(uint8_t *)data, size, (TQPacketSideDataType)type};
    print_side_data(p.tfc(), 64, 32, &sd, SECTION_ID_STREAM_SIDE_DATA);
    tqtext_end_section(p.tfc());
    return p.text();
}

// The frame counterpart of print_coded. The bytes are copied into a side-data block owned by a
// temporary frame, so the caller keeps its own structure and may change it and call again. size
// must not exceed what data really holds, because memcpy reads that much.
std::string print_frame_datum(int type, const void *data, size_t size)
{
    TQFrame *frame = tq_frame_alloc();
    TQFrameSideData *sd = tq_frame_new_side_data(frame, (TQFrameSideDataType)type, size);
    memcpy(sd->data, data, size);
    TQFormatContext *fmt = tqformat_alloc_context();
    TQStream *st = tqformat_new_stream(fmt, nullptr);
    st->avg_frame_rate = {25, 1};
    BufferPrinter p;
    print_frame_side_data(p.tfc(), frame, st);
    // The text is taken as a string of its own before the container and the frame are freed.
    std::string text = p.text();
    tqformat_free_context(fmt);
    tq_frame_free(&frame);
    return text;
}

// Matrices written out by hand (16.16 fixed point, the last element 2.30). The rotation
// printed is the counter-clockwise angle atan2(b, a) of the first column's direction,
// negated, truncated towards zero.
TEST(SondrixSideData, DisplayMatrixRowsAndRotation)
{
    struct Case {
        const char *name;
        int32_t m[9];
        const char *rows;
        const char *rotation;
    };
    // For the first row a = 0 and b = 65536: atan2 gives 90 and the negation makes it -90. For the
    // half turn a = -65536 and b = 0 give 180, hence -180. The rows text may be a single line of
    // the dump, since it is looked up as a substring.
    const Case cases[] = {
        {"a quarter turn clockwise (a phone held upright)", {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30},
         "00000000:            0       65536           0\n00000001:       -65536           0           0\n"
         "00000002:            0           0  1073741824\n",
         "-90"},
        {"a quarter turn counter-clockwise", {0, -65536, 0, 65536, 0, 0, 0, 0, 1 << 30},
         "00000000:            0      -65536           0\n", "90"},
        {"a half turn", {-65536, 0, 0, 0, -65536, 0, 0, 0, 1 << 30}, "00000000:       -65536           0           0\n",
         "-180"},
        // cos 30 and sin 30 in 16.16 give 29.99993 degrees: truncated, not rounded.
        {"thirty degrees clockwise", {56756, 32768, 0, -32768, 56756, 0, 0, 0, 1 << 30},
         "00000001:       -32768       56756           0\n", "-29"},
        {"no rotation", {65536, 0, 0, 0, 65536, 0, 0, 0, 1 << 30}, "00000000:        65536           0           0\n",
         "0"},
    };
    for (const Case &c : cases) {
        std::string text = print_coded(TQ_PKT_DATA_DISPLAYMATRIX, c.m, sizeof(c.m));
        EXPECT_NE(text.find("displaymatrix=\n"), std::string::npos) << c.name << "\n" << text;
        EXPECT_NE(text.find(c.rows), std::string::npos) << c.name << "\n" << text;
        EXPECT_EQ(entry_value(text, "rotation"), c.rotation) << c.name;
    }
    // Too short for a matrix: the type only.
    std::string short_text = print_coded(TQ_PKT_DATA_DISPLAYMATRIX, cases[0].m, 20);
    // 20 bytes hold five of the nine 32-bit elements. entry_value returns (absent) for a key that
    // is not in the text, which sets a missing entry apart from one with an empty value.
    EXPECT_EQ(entry_value(short_text, "rotation"), "(absent)");
}

// One payload with a wrong size. Not every entry is short: skip samples has 12 bytes where 10 are
// right, so that printer has to compare for equality, not just for a minimum.
struct SizeCase {
    int type;
    size_t size;
    const char *key;  // present only when the size is right
};

TEST(SondrixSideData, ShortPayloadsPrintOnlyTheirType)
{
    // All bytes are 1, not 0, so a field read despite the wrong size would show up with a real
    // value. The buffer is larger than each size in the table.
    std::vector<uint8_t> bytes(4096, 1);
    const SizeCase cases[] = {
        {TQ_PKT_DATA_SKIP_SAMPLES, 12, "skip_samples"},
        {TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(TQMasteringDisplayMetadata) - 1, "max_luminance"},
        {TQ_PKT_DATA_CONTENT_LIGHT_LEVEL, 4, "max_content"},
        {TQ_PKT_DATA_STEREO3D, 8, "baseline"},
        {TQ_PKT_DATA_SPHERICAL, 8, "yaw"},
        {TQ_PKT_DATA_CPB_PROPERTIES, 16, "vbv_delay"},
        {TQ_PKT_DATA_DYNAMIC_HDR10_PLUS, 100, "num_windows"},
        {TQ_PKT_DATA_FRAME_CROPPING, 15, "crop_top"},
        {TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 7, "block_additional_id"},
        {TQ_PKT_DATA_AUDIO_SERVICE_TYPE, 2, "service_type"},
    };
    for (const SizeCase &c : cases) {
        std::string text = print_coded(c.type, bytes.data(), c.size);
        EXPECT_EQ(entry_value(text, c.key), "(absent)") << c.key << "\n" << text;
        // The type has to be printed even when the payload is refused, so the reader still learns
        // that the record exists.
        EXPECT_NE(entry_value(text, "side_data_type"), "(absent)") << c.key;
    }
    // The right sizes print the fields.
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_SKIP_SAMPLES, "\x05\0\0\0\x06\0\0\0\x01\x02", 10), "discard_padding"),
              "6");
    // The first eight bytes are a big-endian id, 0x0102 = 258, and the remaining two are the
    // payload. The escape \x02 ends where it should because z is not a hex digit.
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_MATROSKA_BLOCKADDITIONAL, "\0\0\0\0\0\0\x01\x02zz", 10),
                          "block_additional_id"),
              "258");
}

TEST(SondrixSideData, MasteringDisplayAndLightLevel)
{
    TQMasteringDisplayMetadata m{};
    // Only a few fields are filled and the rest stay zero, so a mix-up of axis or colour would
    // show. The fractions must print as stored, 34000/50000, without being reduced.
    m.display_primaries[0][0] = {34000, 50000};
    m.white_point[1] = {16450, 50000};
    m.max_luminance = {1000, 1};
    m.has_primaries = 1;
    m.has_luminance = 1;
    std::string text = print_coded(TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, &m, sizeof(m));
    EXPECT_EQ(entry_value(text, "red_x"), "34000/50000");
    EXPECT_EQ(entry_value(text, "white_point_y"), "16450/50000");
    EXPECT_EQ(entry_value(text, "max_luminance"), "1000/1");
    // The primaries are still in the structure. Clearing the flag alone must hide them, so the
    // flag decides and not the values.
    m.has_primaries = 0;
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_MASTERING_DISPLAY_METADATA, &m, sizeof(m)), "red_x"), "(absent)");
    TQContentLightMetadata cll{1000, 400};
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_CONTENT_LIGHT_LEVEL, &cll, sizeof(cll)), "max_average"), "400");
}

TEST(SondrixSideData, HdrPlusCountsAreClamped)
{
    // The counts are deliberately larger than what may be printed: 7 windows, 200 percentiles, 99
    // curve anchors and 30 rows. Each must be cut to its limit, because the printer uses them as
    // loop bounds over the structure.
    TQDynamicHDRPlus h{};
    h.application_version = 1;
    h.num_windows = 7;
    h.params[0].num_distribution_maxrgb_percentiles = 200;
    h.params[0].tone_mapping_flag = 1;
    h.params[0].num_bezier_curve_anchors = 99;
    h.targeted_system_display_actual_peak_luminance_flag = 1;
    h.num_rows_targeted_system_display_actual_peak_luminance = 30;
    h.num_cols_targeted_system_display_actual_peak_luminance = 2;
    std::string text = print_coded(TQ_PKT_DATA_DYNAMIC_HDR10_PLUS, &h, sizeof(h));
    EXPECT_EQ(entry_value(text, "application version"), "1");
    // The 7 windows are cut to 3, and each prints three maxscl values, which makes 9 lines.
    EXPECT_EQ(count_of(text, "\nmaxscl="), 3u * 3u);  // three windows at most
    // Only the first window has a percentile count, so its 200 cut to 15 is the whole total. The
    // other two windows add nothing.
    EXPECT_EQ(count_of(text, "\ndistribution_maxrgb_percentile="), 15u);
    EXPECT_EQ(count_of(text, "\nbezier_curve_anchors="), 15u);
    // The 30 rows are cut to 25 while the 2 columns are within their limit, which leaves 50
    // values.
    EXPECT_EQ(count_of(text, "\ntargeted_system_display_actual_peak_luminance="), 25u * 2u);
}

TEST(SondrixSideData, FrameKinds)
{
    // The levels are stored as linear factors and printed in decibels: 20 * log10(1.0) = 0.0, and
    // 20 * log10(0.5) = -6.02, shown as -6.0.
    TQDownmixInfo d{TQ_DOWNMIX_TYPE_LTRT, 1.0, 0.5, 1.0, 1.0, 1.0};
    std::string dm = print_frame_datum(TQ_FRAME_DATA_DOWNMIX_INFO, &d, sizeof(d));
    EXPECT_EQ(entry_value(dm, "preferred_downmix_type"), "ltrt");
    EXPECT_EQ(entry_value(dm, "center_mix_level_db"), "0.0");
    EXPECT_EQ(entry_value(dm, "center_mix_level_ltrt_db"), "-6.0");

    // The first word is the number of time codes that follow. Zero is valid and prints the type
    // with no value lines.
    uint32_t none[4] = {0, 0, 0, 0};
    std::string empty = print_frame_datum(TQ_FRAME_DATA_S12M_TIMECODE, none, sizeof(none));
    EXPECT_EQ(entry_value(empty, "side_data_type"), "SMPTE 12-1 timecode");
    EXPECT_EQ(count_of(empty, "\nvalue="), 0u);
    // The count claims 5, but the record has room for three codes after it, so three are printed.
    uint32_t five[4] = {5, 0x01020304, 0x01020305, 0x01020306};
    EXPECT_EQ(count_of(print_frame_datum(TQ_FRAME_DATA_S12M_TIMECODE, five, sizeof(five)), "\nvalue="), 3u);
    // With 12 bytes in place of 16 the record is refused as a whole, even though two complete
    // codes would fit.
    EXPECT_EQ(count_of(print_frame_datum(TQ_FRAME_DATA_S12M_TIMECODE, five, 12), "\nvalue="), 0u);

    int32_t view = 3;
    EXPECT_EQ(entry_value(print_frame_datum(TQ_FRAME_DATA_VIEW_ID, &view, sizeof(view)), "view_id"), "3");
    EXPECT_EQ(entry_value(print_frame_datum(TQ_FRAME_DATA_VIEW_ID, &view, 2), "view_id"), "(absent)");
}

TEST(SondrixSideData, FilmGrainAv1CoefficientCounts)
{
    TQFilmGrainParams fg{};
    fg.type = TQ_FILM_GRAIN_PARAMS_AV1;
    fg.seed = 12345678901234ULL;
    fg.codec.aom.num_y_points = 2;
    fg.codec.aom.num_uv_points[0] = 1;
    // A lag of 3 gives 2 * 3 * (3 + 1) = 24 luma coefficients. Chroma has one more, 25, because
    // num_y_points is not zero and the luma sample then takes part in the prediction.
    fg.codec.aom.ar_coeff_lag = 3;
    std::string text = print_frame_datum(TQ_FRAME_DATA_FILM_GRAIN_PARAMS, &fg, sizeof(fg));
    EXPECT_EQ(entry_value(text, "type"), "av1");
    EXPECT_EQ(entry_value(text, "seed"), "12345678901234");
    std::string y = entry_value(text, "ar_coeffs_y");
    std::string uv = entry_value(text, "ar_coeffs_uv");
    // The values are separated by blanks. Putting one in front makes the number of blanks equal to
    // the number of values.
    EXPECT_EQ(count_of(" " + y, " "), 24u) << y;
    EXPECT_EQ(count_of(" " + uv, " "), 25u) << uv;
    // Only the Cb plane has points and chroma is not scaled from luma: one chroma component.
    EXPECT_EQ(count_of(text, "\nuv_mult="), 1u);
    // The first 40 bytes do contain the type, yet it must not be printed: a size that does not
    // cover the structure rules out all its fields.
    EXPECT_EQ(entry_value(print_frame_datum(TQ_FRAME_DATA_FILM_GRAIN_PARAMS, &fg, 40), "type"), "(absent)");
}

} // namespace

namespace {

TEST(SondrixSideData, DolbyVisionPolynomialAndMmrPieces)
{
    size_t size;
    TQDOVIMetadata *dovi = tq_dovi_metadata_alloc(&size);
    ASSERT_TRUE(dovi);
    tq_dovi_get_header(dovi)->vdr_rpu_profile = 8;
    TQDOVIDataMapping *map = tq_dovi_get_mapping(dovi);
    map->nlq_method_idc = TQ_DOVI_NLQ_LINEAR_DZ;
    map->nlq[0].linear_deadzone_slope = 77;
    // Three pivots bound two pieces: piece 0 from 0 to 512 is a polynomial, and piece 1 from 512
    // to 1023 uses MMR. The arrays for method, order and coefficients are indexed by piece, not by
    // pivot.
    TQDOVIReshapingCurve *curve = &map->curves[0];
    curve->num_pivots = 3;
    curve->pivots[0] = 0;
    curve->pivots[1] = 512;
    curve->pivots[2] = 1023;
    curve->mapping_idc[0] = TQ_DOVI_MAPPING_POLYNOMIAL;
    // A polynomial of order 2 has three coefficients, constant term included, hence the three
    // values -1 2 3 in the output.
    curve->poly_order[0] = 2;
    curve->poly_coef[0][0] = -1;
    curve->poly_coef[0][1] = 2;
    curve->poly_coef[0][2] = 3;
    curve->mapping_idc[1] = TQ_DOVI_MAPPING_MMR;
    // Each MMR order brings seven coefficients, so order 2 prints 14. The loop below numbers them
    // 0 to 13 across both rows, which makes a wrong row length or order visible at once.
    curve->mmr_order[1] = 2;
    curve->mmr_constant[1] = 9;
    for (int i = 0; i < 2 * 7; i++)
        (&curve->mmr_coef[1][0][0])[i] = i;
    tq_dovi_get_color(dovi)->ycc_to_rgb_matrix[0] = {1, 2};
    // The copy made for the frame works like the original because the parts of the record are
    // found through offsets within the block, not through pointers.
    std::string text = print_frame_datum(TQ_FRAME_DATA_DOVI_METADATA, dovi, size);
    EXPECT_EQ(entry_value(text, "vdr_rpu_profile"), "8");
    EXPECT_EQ(entry_value(text, "nlq_method_idc_name"), "linear_dz");
    EXPECT_EQ(entry_value(text, "pivots"), "0 512 1023");
    EXPECT_EQ(entry_value(text, "mapping_idc_name"), "polynomial");
    EXPECT_EQ(entry_value(text, "poly_coef"), "-1 2 3");
    EXPECT_EQ(entry_value(text, "mmr_coef"), "0 1 2 3 4 5 6 7 8 9 10 11 12 13");
    EXPECT_EQ(entry_value(text, "mmr_constant"), "9");
    EXPECT_EQ(entry_value(text, "linear_deadzone_slope"), "77");
    // Only the first of the nine fractions was set. The others must print as 0/0 without a
    // division being tried.
    EXPECT_EQ(entry_value(text, "ycc_to_rgb_matrix"), "1/2 0/0 0/0 0/0 0/0 0/0 0/0 0/0 0/0");
    // Both pieces belong to the first curve. The other curves have no pivots and must add no
    // piece.
    EXPECT_EQ(count_of(text, "[PIECE]"), 2u);
    // Offsets pointing past the datum: nothing is read.
    dovi->color_offset = size;
    // The colour part now starts just past the end of the block. rpu_type is absent too, although
    // it lies in the header, so the offsets must be checked before the first field is printed.
    EXPECT_EQ(entry_value(print_frame_datum(TQ_FRAME_DATA_DOVI_METADATA, dovi, size), "rpu_type"), "(absent)");
    tq_free(dovi);
}

TEST(SondrixSideData, NamesTheLibraryLacksPrintUnknown)
{
    TQStereo3D s3d{};
    const int unnamed = 200;  // a number a file may hold, outside the enumeration
    // memcpy puts the raw number into the enumeration field, as happens when a structure is filled
    // from file bytes. The printer then has to handle a value for which there is no name.
    memcpy(&s3d.type, &unnamed, sizeof(unnamed));
    s3d.view = TQ_STEREO3D_VIEW_RIGHT;
    s3d.flags = TQ_STEREO3D_FLAG_INVERT;
    std::string text = print_coded(TQ_PKT_DATA_STEREO3D, &s3d, sizeof(s3d));
    EXPECT_EQ(entry_value(text, "type"), "unknown");
    EXPECT_EQ(entry_value(text, "inverted"), "1");
    EXPECT_EQ(entry_value(text, "view"), "right");

    TQSphericalMapping sph{};
    memcpy(&sph.projection, &unnamed, sizeof(unnamed));
    // The angles are 16.16 fixed point. This one is 5 / 65536 of a degree beyond -90, and division
    // towards zero gives -90, where an arithmetic right shift would round down to -91.
    sph.yaw = -(90 << 16) - 5;
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_SPHERICAL, &sph, sizeof(sph)), "projection"), "unknown");
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_SPHERICAL, &sph, sizeof(sph)), "yaw"), "-90");
    // Padding belongs to the cubemap projection, so the projection has to be set for the entry to
    // appear.
    sph.projection = TQ_SPHERICAL_CUBEMAP;
    sph.padding = 4;
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_SPHERICAL, &sph, sizeof(sph)), "padding"), "4");

    TQDOVIDecoderConfigurationRecord conf{};
    conf.dv_profile = 8;
    // 9 has no name in the table of compression methods and must print unknown; 3, tried below, is
    // a named one.
    conf.dv_md_compression = 9;
    std::string dv = print_coded(TQ_PKT_DATA_DOVI_CONF, &conf, sizeof(conf));
    EXPECT_EQ(entry_value(dv, "dv_profile"), "8");
    EXPECT_EQ(entry_value(dv, "dv_md_compression"), "unknown");
    conf.dv_md_compression = 3;
    EXPECT_EQ(entry_value(print_coded(TQ_PKT_DATA_DOVI_CONF, &conf, sizeof(conf)), "dv_md_compression"), "extended");
}

TEST(SondrixSideData, IccProfileAndGopTimecode)
{
    TQFrame *frame = tq_frame_alloc();
    // The test checks the size and the name, not the profile's contents, so the ten bytes are left
    // unset.
    TQFrameSideData *icc = tq_frame_new_side_data(frame, TQ_FRAME_DATA_ICC_PROFILE, 10);
    // The name does not come from the profile bytes but from the metadata of the side-data entry.
    // It passes through the same UTF-8 replacement as other text, so 0xff turns into ef bf bd.
    tq_dict_set(&icc->metadata, "name", "sRGB \xff", 0);
    // The 25 bits of a GOP time code: drop-frame flag, hours (5 bits), minutes (6), a marker
    // bit, seconds (6), pictures (6): here a drop-frame 10:20:30, picture 15.
    int64_t gop = 1 << 24 | 10 << 19 | 20 << 13 | 1 << 12 | 30 << 6 | 15;
    // The printer expects the time code as a 64-bit integer, so eight bytes are stored although
    // the code uses only 25 bits.
    memcpy(tq_frame_new_side_data(frame, TQ_FRAME_DATA_GOP_TIMECODE, 8)->data, &gop, 8);
    TQFormatContext *fmt = tqformat_alloc_context();
    TQStream *st = tqformat_new_stream(fmt, nullptr);
    std::string text;
    {
        // The inner block ends the printer's life before the stream and the frame it printed from
        // are freed.
        BufferPrinter p;
        print_frame_side_data(p.tfc(), frame, st);
        text = p.text();
    }
    EXPECT_EQ(entry_value(text, "name"), "sRGB \xef\xbf\xbd");
    EXPECT_EQ(entry_value(text, "size"), "10");
    // The semicolon before the picture number is what shows the drop-frame flag; without the flag
    // a colon would stand there.
    EXPECT_EQ(entry_value(text, "timecode"), "10:20:30;15");
    tqformat_free_context(fmt);
    tq_frame_free(&frame);
}

} // namespace
