/*
 * Exercises the metadata records that travel beside packets and frames, mostly by turning them
 * into bytes and reading them back. The two coded records have a fixed little endian layout, while
 * the HDR, Dolby Vision and IAMF tests use the allocated structure itself as the payload. Readers
 * must refuse payloads that are too short, and the HDR readers also pull excessive counts back
 * into range in the copy they return. The remaining tests attach records to a frame and check
 * names and tile geometry.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tqutil/coded_records.h"
#include "tqutil/downmix_info.h"
#include "tqutil/dovi_meta.h"
#include "tqutil/film_grain.h"
#include "tqutil/frame.h"
#include "tqutil/hdr_dynamic.h"
#include "tqutil/iamf.h"
#include "tqutil/mastering_display.h"
#include "tqutil/mem.h"
#include "tqutil/spherical.h"
#include "tqutil/stereo3d.h"

TEST(CodedRecords, SkipSamplesNeedExactlyTenBytes)
{
    // Two bytes longer than the record, so the same array serves for the exact, the long and the
    // short read.
    const uint8_t payload[12] = {0x10, 0x02, 0, 0, 0x20, 0, 0, 0, 3, 4, 0, 0};
    TQSkipSamples s{};
    ASSERT_EQ(tq_skip_samples_read(&s, payload, 10), 0);
    // The first four bytes are little endian: 0x10 + 0x02 * 256 = 0x210.
    EXPECT_EQ(s.skip_samples, 0x210u);
    EXPECT_EQ(s.discard_padding, 0x20u);
    EXPECT_EQ(s.skip_reason, 3);
    EXPECT_EQ(s.discard_reason, 4);
    // Extra bytes are refused just like missing ones.
    EXPECT_EQ(tq_skip_samples_read(&s, payload, 12), ERRTAG_INVALID_DATA);
    EXPECT_EQ(tq_skip_samples_read(&s, payload, 9), ERRTAG_INVALID_DATA);
    uint8_t out[TQ_SKIP_SAMPLES_SIZE];
    // Writing the parsed record must give back the ten bytes it came from.
    tq_skip_samples_write(out, &s);
    EXPECT_EQ(0, std::memcmp(out, payload, 10));
}

TEST(CodedRecords, FrameCroppingIsFourLittleEndianWords)
{
    // The fourth word starts at byte 12. Its four bytes all differ, so a wrong byte order shows up
    // as a swap of 0x04 and 0x01.
    TQFrameCropping c{1, 2, 3, 0x01020304};
    uint8_t buf[TQ_FRAME_CROPPING_SIZE];
    tq_frame_cropping_write(buf, &c);
    EXPECT_EQ(buf[12], 0x04);
    EXPECT_EQ(buf[15], 0x01);
    TQFrameCropping back{};
    ASSERT_EQ(tq_frame_cropping_read(&back, buf, sizeof(buf)), 0);
    EXPECT_EQ(back.right, 0x01020304u);
    EXPECT_EQ(back.top, 1u);
    EXPECT_EQ(tq_frame_cropping_read(&back, buf, 15), ERRTAG_INVALID_DATA);
    size_t size = 0;
    TQCPBProperties *cpb = tq_cpb_properties_alloc(&size);
    EXPECT_EQ(size, sizeof(TQCPBProperties));
    EXPECT_EQ(cpb->vbv_delay, UINT64_MAX);
    tq_free(cpb);
}

// Each block allocates a record, puts counts beyond their limits in it and reads its bytes into a
// second record. size is overwritten by each allocation, so a read must use the value from its own
// record.
TEST(HdrRecords, ReadersRejectShortPayloadsAndClampCounts)
{
    size_t size = 0;
    TQDynamicHDRPlus *hdr = tq_dynamic_hdr_plus_alloc(&size);
    // The reader lowers these counts to 3, 15 and 25, so that code looping over the copy never
    // sees the values set here.
    hdr->num_windows = 200;
    hdr->params[0].num_distribution_maxrgb_percentiles = 99;
    hdr->num_rows_targeted_system_display_actual_peak_luminance = 255;
    TQDynamicHDRPlus read{};
    ASSERT_EQ(tq_dynamic_hdr_plus_read(&read, (const uint8_t *)hdr, size), 0);
    EXPECT_EQ(read.num_windows, 3);
    EXPECT_EQ(read.params[0].num_distribution_maxrgb_percentiles, 15);
    EXPECT_EQ(read.num_rows_targeted_system_display_actual_peak_luminance, 25);
    EXPECT_EQ(tq_dynamic_hdr_plus_read(&read, (const uint8_t *)hdr, size - 1), ERRTAG_INVALID_DATA);
    tq_free(hdr);

    TQFilmGrainParams *fg = tq_film_grain_params_alloc(&size);
    // type says which part of codec is in use, so it has to be set for the h274 counts to be
    // looked at.
    fg->type = TQ_FILM_GRAIN_PARAMS_H274;
    fg->codec.h274.num_intensity_intervals[2] = 1000;
    fg->codec.h274.num_model_values[0] = 7;
    TQFilmGrainParams fgr;
    ASSERT_EQ(tq_film_grain_params_read(&fgr, (const uint8_t *)fg, size), 0);
    EXPECT_EQ(fgr.codec.h274.num_intensity_intervals[2], 256);
    EXPECT_EQ(fgr.codec.h274.num_model_values[0], 6);
    tq_free(fg);

    TQHDRGainMap *gm = tq_hdr_gain_map_alloc(&size);
    // Clamping works at both ends: the negative count becomes 0. The curve of image 1 is still
    // limited from 32 to 31 although that count says there are no images.
    gm->num_alternate_images = -3;
    gm->alternate_images[1].gain_curve_num_control_points_minus_1 = 32;
    TQHDRGainMap gmr;
    ASSERT_EQ(tq_hdr_gain_map_read(&gmr, (const uint8_t *)gm, size), 0);
    EXPECT_EQ(gmr.num_alternate_images, 0);
    EXPECT_EQ(gmr.alternate_images[1].gain_curve_num_control_points_minus_1, 31);
    tq_free(gm);

    TQDynamicHDRVivid *viv = tq_dynamic_hdr_vivid_alloc(&size);
    viv->params[2].color_saturation_num = 9;
    TQDynamicHDRVivid vivr;
    ASSERT_EQ(tq_dynamic_hdr_vivid_read(&vivr, (const uint8_t *)viv, size), 0);
    EXPECT_EQ(vivr.params[2].color_saturation_num, 8);
    tq_free(viv);
}

TEST(HdrRecords, DolbyVisionBlocksAreReachedByCheckedOffsets)
{
    size_t size = 0;
    TQDOVIMetadata *dovi = tq_dovi_metadata_alloc(&size);
    ASSERT_NE(dovi, nullptr);
    // Header, mapping and colour blocks are reached through accessors because their positions are
    // stored as offsets in the record.
    tq_dovi_get_header(dovi)->bl_bit_depth = 10;
    tq_dovi_get_mapping(dovi)->curves[1].num_pivots = 40;
    tq_dovi_get_color(dovi)->source_max_pq = 3079;
    TQDOVIRpuDataHeader h;
    TQDOVIDataMapping m;
    TQDOVIColorMetadata c;
    ASSERT_EQ(tq_dovi_metadata_read((const uint8_t *)dovi, size, &h, &m, &c), 0);
    EXPECT_EQ(h.bl_bit_depth, 10);
    // The pivots are the borders between pieces, so a curve with the maximum number of pieces has
    // one pivot more; the 40 set above is cut to that.
    EXPECT_EQ(m.curves[1].num_pivots, TQ_DOVI_MAX_PIECES + 1);
    EXPECT_EQ(c.source_max_pq, 3079);
    // This must be worked out while color_offset is still intact, since the next step overwrites
    // it.
    size_t cut = dovi->color_offset + sizeof(TQDOVIColorMetadata) - 1;  // the colour block is one byte short
    EXPECT_EQ(tq_dovi_metadata_read((const uint8_t *)dovi, cut, &h, &m, &c), ERRTAG_INVALID_DATA);
    // Added to a block of n bytes, this offset wraps to n - 3, which is smaller than size. A check
    // that compares only the sum would let it through.
    dovi->color_offset = SIZE_MAX - 2;  // would wrap around without the check
    EXPECT_EQ(tq_dovi_metadata_read((const uint8_t *)dovi, size, &h, &m, &c), ERRTAG_INVALID_DATA);
    tq_free(dovi);
}

// A new record must read as unknown, with its flag at 0 and a denominator of 1 that can be divided
// by.
TEST(HdrRecords, StaticRecordsStartUnknownOnFrames)
{
    TQFrame *f = tq_frame_alloc();
    TQMasteringDisplayMetadata *m = tq_mastering_display_metadata_create_side_data(f);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->has_primaries, 0);
    EXPECT_EQ(m->max_luminance.den, 1);
    TQContentLightMetadata *cll = tq_content_light_metadata_create_side_data(f);
    ASSERT_NE(cll, nullptr);
    // The pointer leads into the frame's own side data, so a write through it is seen when the
    // record is looked up by type.
    cll->MaxCLL = 1000;
    EXPECT_EQ(((TQContentLightMetadata *)tq_frame_get_side_data(f, TQ_FRAME_DATA_CONTENT_LIGHT_LEVEL)->data)->MaxCLL,
              1000u);
    TQDownmixInfo *dm = tq_downmix_info_update_side_data(f);
    dm->preferred_downmix_type = TQ_DOWNMIX_TYPE_LTRT;
    EXPECT_EQ(tq_downmix_info_update_side_data(f), dm);  // the existing record is returned
    // Mastering display, light level and downmix make three; the repeated downmix call must not
    // add a fourth.
    EXPECT_EQ(f->nb_side_data, 3);
    tq_frame_free(&f);
}

// The check compares the size implied by type and subblock count with the payload size, so each
// step below spoils one of these and expects a refusal.
TEST(IamfParams, DefinitionsAreCheckedBeforeWalking)
{
    size_t size = 0;
    TQIAMFParamDefinition *par = tq_iamf_param_definition_alloc(TQ_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 3, &size);
    ASSERT_NE(par, nullptr);
    // Index 2 is the last of the three subblocks, and index 3 must give null instead of a pointer
    // past the end.
    auto *g = (TQIAMFMixGain *)tq_iamf_param_definition_get_subblock(par, 2);
    ASSERT_NE(g, nullptr);
    g->subblock_duration = 960;
    EXPECT_EQ(tq_iamf_param_definition_get_subblock(par, 3), nullptr);
    EXPECT_EQ(tq_iamf_param_definition_check((const uint8_t *)par, size), 0);
    EXPECT_EQ(tq_iamf_param_definition_check((const uint8_t *)par, size - 1), ERRTAG_INVALID_DATA);
    par->nb_subblocks = 1000;
    EXPECT_EQ(tq_iamf_param_definition_check((const uint8_t *)par, size), ERRTAG_INVALID_DATA);
    // The count is put back first, so that the next refusal can come only from the changed type.
    par->nb_subblocks = 3;
    par->type = TQ_IAMF_PARAMETER_DEFINITION_RECON_GAIN;  // subblocks of another size
    EXPECT_EQ(tq_iamf_param_definition_check((const uint8_t *)par, size), ERRTAG_INVALID_DATA);
    tq_free(par);
}

TEST(StereoAndSpherical, NamesAndTileBounds)
{
    EXPECT_STREQ(tq_stereo3d_type_name(TQ_STEREO3D_SIDEBYSIDE), "side by side");
    EXPECT_STREQ(tq_stereo3d_type_name(99), "unknown");
    EXPECT_EQ(tq_stereo3d_from_name("top and bottom"), TQ_STEREO3D_TOPBOTTOM);
    EXPECT_STREQ(tq_stereo3d_view_name(TQ_STEREO3D_VIEW_RIGHT), "right");
    EXPECT_STREQ(tq_stereo3d_primary_eye_name(TQ_PRIMARY_EYE_NONE), "none");
    EXPECT_STREQ(tq_spherical_projection_name(TQ_SPHERICAL_CUBEMAP), "cubemap");
    EXPECT_STREQ(tq_spherical_projection_name(TQ_SPHERICAL_EQUIRECTANGULAR_TILE), "tiled equirectangular");
    EXPECT_EQ(tq_spherical_from_name("equirectangular"), TQ_SPHERICAL_EQUIRECTANGULAR);

    // A 2000x1000 tile cut from the middle of a 4000x2000 sphere.
    TQSphericalMapping map{};
    map.projection = TQ_SPHERICAL_EQUIRECTANGULAR_TILE;
    // Bounds are fractions of the sphere in units of 1 / 2^32, so 1 << 30 is a quarter on each
    // side. The tile then covers half the width and half the height: 2000 / 0.5 = 4000 with 1000
    // cut off left and right, and 1000 / 0.5 = 2000 with 500 cut off above and below.
    map.bound_left = map.bound_right = map.bound_top = map.bound_bottom = 1u << 30;
    size_t l, t, r, b;
    tq_spherical_tile_bounds(&map, 2000, 1000, &l, &t, &r, &b);
    EXPECT_EQ(l, 1000u);
    EXPECT_EQ(r, 1000u);
    EXPECT_EQ(t, 500u);
    EXPECT_EQ(b, 500u);
    // Bounds that cover the whole sphere cannot be honoured: nothing is reported outside.
    map.bound_left = map.bound_right = 0x90000000u;
    tq_spherical_tile_bounds(&map, 2000, 1000, &l, &t, &r, &b);
    EXPECT_EQ(l, 0u);
    EXPECT_EQ(r, 0u);
}
