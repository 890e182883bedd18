// Format conversions: round trips, colour matrices, ranges, palettes and odd sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "scale_support.h"
#include "tqscale/tqscale.h"
#include "tqutil/pixdesc.h"

namespace {

// Largest absolute difference over all components, 0 for equal pictures. Format and size are read
// from the first frame alone, so the second must match it in both.
int max_diff(const TQFrame *a, const TQFrame *b)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(a->format);
    int worst = 0;
    for (int c = 0; c < d->nb_components; c++) {
        int w, h;
        // Subsampled chroma has fewer samples than luma, so each component is walked over its own
        // size.
        comp_size(a, c, &w, &h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                worst = std::max(worst, std::abs(get_comp(a, c, x, y) - get_comp(b, c, x, y)));
    }
    return worst;
}

// Formats are held by name and looked up in the test, so a misspelt one fails there with its name
// in the message.
struct RoundTrip {
    const char *from, *via;
    int tolerance;  // in units of `from`'s least significant bit
};

// Lossless pairs must come back exactly; pairs that go through another colour model or
// subsampling within the stated error.
const RoundTrip round_trips[] = {
    {"yuv420p", "nv12", 0},       {"yuv420p", "nv21", 0},       {"yuv422p", "yuyv422", 0},
    {"yuv422p", "uyvy422", 0},    {"rgb24", "bgr24", 0},        {"rgba", "bgra", 0},
    {"rgba", "argb", 0},          {"rgba", "abgr", 0},          {"rgb24", "gbrp", 0},
    {"rgba", "gbrap", 0},         {"rgb24", "rgb0", 0},         {"rgb24", "bgr0", 0},
    {"gray", "gray16le", 0},      {"gray", "gray16be", 0},      {"yuv420p10le", "p010le", 0},
    {"yuv420p10le", "yuv420p10be", 0}, {"rgb48le", "rgb48be", 0}, {"yuv444p", "yuv444p16le", 0},
    {"yuv420p", "yuv420p12le", 0}, {"gray", "yuv444p", 0},        {"rgb24", "rgb48le", 0},
    {"rgba", "rgba64le", 0},      {"yuva420p", "yuva444p", 0},  {"yuv440p", "yuv440p10le", 0},
    {"ya8", "yuva444p", 0},       {"gray", "yuv420p", 0},
    // RGB through YUV: limited 8-bit YUV has fewer levels than RGB.
    {"rgb24", "yuv444p", 2},      {"gbrp10le", "yuv444p12le", 1}, {"rgb24", "yuv444p16le", 1},
    {"bgra", "yuva444p", 2},
};

// Each pair is converted there and back at one size, and only the first and last pictures are
// compared. An error that the two directions cancel out would not show here; the matrix and range
// tests below check single directions.
TEST(ScaleConvert, RoundTripsStayWithinTheirError)
{
    for (const auto &t : round_trips) {
        int from = tq_get_pix_fmt(t.from), via = tq_get_pix_fmt(t.via);
        ASSERT_GE(from, 0) << t.from;
        ASSERT_GE(via, 0) << t.via;
        // Both sides are even, so 4:2:0 chroma covers the picture exactly as 17x9 without a padded
        // column or row.
        FramePtr src = make_frame(from, 34, 18);
        fill_pattern(src.get(), 7);
        // With equal sizes the filter matters only where chroma subsampling changes. Point
        // sampling repeats a chroma sample on the way up and picks it again on the way down, which
        // is how yuva420p through yuva444p can have a tolerance of 0.
        FramePtr mid = convert(src.get(), via, 34, 18, TQS_POINT);
        ASSERT_TRUE(mid) << t.from << " -> " << t.via;
        FramePtr back = convert(mid.get(), from, 34, 18, TQS_POINT);
        ASSERT_TRUE(back) << t.via << " -> " << t.from;
        EXPECT_LE(max_diff(src.get(), back.get()), t.tolerance) << t.from << " via " << t.via;
    }
}

// Expected 8-bit RGB of limited-range YUV, from the luma weights in doubles.
void reference_rgb(double kr, double kb, int y, int u, int v, int rgb[3])
{
    // Limited range puts luma on 16 to 235 and chroma on 16 to 240 around 128, so Y runs from 0 to
    // 1 and U and V from -0.5 to 0.5. White, 235/128/128, gives Y = 1 and U = V = 0, and so 255 in
    // all three channels.
    double Y = (y - 16) / 219.0, U = (u - 128) / 224.0, V = (v - 128) / 224.0, kg = 1 - kr - kb;
    double r = Y + 2 * (1 - kr) * V, b = Y + 2 * (1 - kb) * U;
    // Green has no difference signal of its own; it is what remains when Y = kr * r + kg * g + kb
    // * b is solved for g. It uses r and b before clamping, as clamped values would break that
    // equation.
    double g = (Y - kr * r - kb * b) / kg;
    double vals[3] = {r, g, b};
    // Clamping comes before scaling because legal YUV can fall outside RGB. With the BT.601
    // weights 81/90/240 gives r = 0.9978, which becomes 254, and b = -0.0038, which becomes 0.
    for (int i = 0; i < 3; i++)
        rgb[i] = (int)std::lround(std::fmin(1, std::fmax(0, vals[i])) * 255);
}

TEST(ScaleConvert, YuvToRgbFollowsTheChosenMatrix)
{
    struct Case { int colorspace; double kr, kb; };
    const Case cases[] = {{1, 0.2126, 0.0722}, {5, 0.299, 0.114}, {9, 0.2627, 0.0593}};
    // The first two samples are white and black, which are the same under every matrix. The next
    // three are close to pure red, green and blue under the BT.601 weights, and the other matrices
    // read them as different colours, so a wrong table shows up.
    const int samples[][3] = {{235, 128, 128}, {16, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {120, 160, 90}};
    for (const auto &c : cases) {
        FramePtr src = make_frame(TQ_PIX_FMT_YUV444P, 6, 2);
        // Each sample fills one column in both rows. 4:4:4 gives every pixel its own chroma, so
        // neighbouring samples cannot mix.
        for (int i = 0; i < 6; i++)
            for (int r = 0; r < 2; r++)
                for (int k = 0; k < 3; k++)
                    set_comp(src.get(), k, i, r, samples[i][k]);
        TQSContext *ctx = tqs_getContext(6, 2, TQ_PIX_FMT_YUV444P, 6, 2, TQ_PIX_FMT_RGB24, TQS_POINT, nullptr, nullptr, nullptr);
        ASSERT_TRUE(ctx);
        const int *table = tqs_getCoefficients(c.colorspace);
        // The ranges are 0 for the limited YUV source and 1 for the full-range RGB output,
        // matching the formula in reference_rgb. Brightness 0 and contrast and saturation of 1 <<
        // 16, which is 1.0 in 16.16 fixed point, leave the picture unadjusted.
        ASSERT_EQ(tqs_setColorspaceDetails(ctx, table, 0, tqs_getCoefficients(5), 1, 0, 1 << 16, 1 << 16), 0);
        FramePtr dst = make_frame(TQ_PIX_FMT_RGB24, 6, 2);
        ASSERT_EQ(tqs_scale(ctx, src->data, src->linesize, 0, 2, dst->data, dst->linesize), 2);
        tqs_free_context(&ctx);
        for (int i = 0; i < 6; i++) {
            int rgb[3];
            reference_rgb(c.kr, c.kb, samples[i][0], samples[i][1], samples[i][2], rgb);
            for (int k = 0; k < 3; k++)
                EXPECT_NEAR(get_comp(dst.get(), k, i, 1), rgb[k], 1) << "space " << c.colorspace << " sample " << i;
        }
    }
}

TEST(ScaleConvert, FastYuvToPackedRgbKeepsChannelOrderAndMatrix)
{
    // Same-size 4:2:0 and 4:2:2 to packed RGB takes a shortcut; flat colours must still
    // match the matrix, in every byte order, within the shortcut's fixed-point error.
    struct Out { int fmt; int r, g, b; };
    // The three numbers are byte offsets of red, green and blue inside one packed pixel. BGR24
    // keeps red in its third byte, hence 2, 1, 0.
    const Out outs[] = {{TQ_PIX_FMT_RGB24, 0, 1, 2}, {TQ_PIX_FMT_BGR24, 2, 1, 0}, {TQ_PIX_FMT_RGBA, 0, 1, 2},
                        {TQ_PIX_FMT_BGRA, 2, 1, 0}, {TQ_PIX_FMT_BGR0, 2, 1, 0}};
    struct Space { int cs; double kr, kb; };
    const Space spaces[] = {{1, 0.2126, 0.0722}, {5, 0.299, 0.114}};
    // This colour separates the two matrices clearly: the reference gives about 0, 255, 1 with the
    // BT.601 weights and 0, 216, 0 with the BT.709 ones. The gap of 39 in green is far beyond the
    // tolerance of 2.
    const int colour[3] = {145, 54, 34};
    for (int src_fmt : {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV422P})
        for (const auto &o : outs)
            for (const auto &sp : spaces) {
                FramePtr src = make_frame(src_fmt, 64, 8);
                // The picture is one flat colour in every plane, so how the shortcut places or
                // interpolates chroma cannot change the result.
                for (int c = 0; c < 3; c++) {
                    int w, h;
                    comp_size(src.get(), c, &w, &h);
                    for (int y = 0; y < h; y++)
                        for (int x = 0; x < w; x++)
                            set_comp(src.get(), c, x, y, colour[c]);
                }
                TQSContext *ctx = tqs_getContext(64, 8, src_fmt, 64, 8, o.fmt, TQS_BILINEAR, nullptr, nullptr, nullptr);
                ASSERT_TRUE(ctx);
                ASSERT_EQ(tqs_setColorspaceDetails(ctx, tqs_getCoefficients(sp.cs), 0, tqs_getCoefficients(sp.cs), 1, 0,
                                                   1 << 16, 1 << 16), 0);
                FramePtr dst = make_frame(o.fmt, 64, 8);
                ASSERT_EQ(tqs_scale(ctx, src->data, src->linesize, 0, 8, dst->data, dst->linesize), 8);
                tqs_free_context(&ctx);
                int rgb[3];
                reference_rgb(sp.kr, sp.kb, colour[0], colour[1], colour[2], rgb);
                // Bytes per pixel: 3 for the two 24-bit formats and 4 for the others, whose last
                // byte is alpha or padding.
                int step = o.fmt == TQ_PIX_FMT_RGB24 || o.fmt == TQ_PIX_FMT_BGR24 ? 3 : 4;
                // Pixel 17 of row 3 lies inside the picture, at an odd column and row, so in 4:2:0
                // it shares its chroma sample with neighbours. For RGBA it starts 68 bytes into
                // the row.
                const uint8_t *p = dst->data[0] + 3 * dst->linesize[0] + 17 * step;
                EXPECT_NEAR(p[o.r], rgb[0], 2) << tq_get_pix_fmt_name(o.fmt) << " space " << sp.cs;
                EXPECT_NEAR(p[o.g], rgb[1], 2) << tq_get_pix_fmt_name(o.fmt) << " space " << sp.cs;
                EXPECT_NEAR(p[o.b], rgb[2], 2) << tq_get_pix_fmt_name(o.fmt) << " space " << sp.cs;
                if (step == 4) {
                    EXPECT_EQ(p[3], 255);  // alpha (or the padding byte) is opaque
                }
            }
}

// The factor 255 / 224 stretches limited-range chroma to 8-bit full scale. The first entry works
// out as 1.402 * 255 / 224 = 1.59603, or 104597 after multiplying by 65536.
TEST(ScaleConvert, CoefficientTablesMatchTheLumaWeights)
{
    // 16.16 factor of V in R for BT.601: 2 * 0.701 * 255 / 224.
    EXPECT_EQ(tqs_getCoefficients(TQS_CS_ITU601)[0], (int)std::lround(2 * 0.701 * 255 / 224 * 65536));
    EXPECT_NE(tqs_getCoefficients(TQS_CS_ITU709)[0], tqs_getCoefficients(TQS_CS_ITU601)[0]);
    // Pointers are compared here, not entries: an unknown colour space number must return the very
    // same table as the default.
    EXPECT_EQ(tqs_getCoefficients(12345), tqs_getCoefficients(TQS_CS_DEFAULT));
}

TEST(ScaleConvert, RangeConversionIsExactAtTheEnds)
{
    struct Level { int limited, full; bool chroma; };
    // Luma and chroma have different limited ranges, 16 to 235 and 16 to 240, so the same input of
    // 16 or a top level of 255 appears once for each kind. Chroma 128 is neutral and must stay put
    // in both directions.
    const Level levels[] = {{16, 0, false}, {235, 255, false}, {16, 0, true}, {240, 255, true}, {128, 128, true}};
    FramePtr tv = make_frame(TQ_PIX_FMT_YUV444P, 5, 1);
    FramePtr pc = make_frame(TQ_PIX_FMT_YUVJ444P, 5, 1);
    for (int i = 0; i < 5; i++)
        for (int c = 0; c < 3; c++) {
            bool chroma = c > 0;
            const Level *l = &levels[i];
            // Each pixel tests one level in the components it is meant for. The others get a
            // harmless value, neutral 128 for chroma or black for luma, which is 16 in limited and
            // 0 in full range. Pixel 1, for example, is luma 235 with both chroma samples at 128.
            int lim = (l->chroma == chroma) ? l->limited : (chroma ? 128 : 16);
            int full = (l->chroma == chroma) ? l->full : (chroma ? 128 : 0);
            set_comp(tv.get(), c, i, 0, lim);
            set_comp(pc.get(), c, i, 0, full);
        }
    FramePtr to_pc = convert(tv.get(), TQ_PIX_FMT_YUVJ444P, 5, 1, TQS_POINT);
    FramePtr to_tv = convert(pc.get(), TQ_PIX_FMT_YUV444P, 5, 1, TQS_POINT);
    ASSERT_TRUE(to_pc && to_tv);
    // Each direction is checked against its own table of expected values, so two errors that
    // cancel in a round trip would still be seen.
    EXPECT_EQ(max_diff(to_pc.get(), pc.get()), 0);
    EXPECT_EQ(max_diff(to_tv.get(), tv.get()), 0);
}

TEST(ScaleConvert, PaletteExpandsToEveryOutput)
{
    FramePtr src = make_frame(TQ_PIX_FMT_PAL8, 4, 2);
    // The pixel plane holds one-byte indices and the second plane holds the colours as 32-bit ARGB
    // words.
    uint32_t *pal = (uint32_t *)src->data[1];
    pal[0] = 0x80ff0000;  // ARGB: half-transparent red
    pal[1] = 0xff00ff00;
    // Blue with zero alpha. The expansion must keep the colour bytes as they are instead of
    // clearing or multiplying them by alpha.
    pal[2] = 0x000000ff;
    pal[3] = 0xffffffff;
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            src->data[0][y * src->linesize[0] + x] = (uint8_t)((x + y) & 3);
    FramePtr bgra = convert(src.get(), TQ_PIX_FMT_BGRA, 4, 2, 0);
    ASSERT_TRUE(bgra);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++) {
            // The index pattern is computed again: row 0 uses entries 0, 1, 2, 3 and row 1 uses 1,
            // 2, 3, 0. BGRA stores the low byte of the ARGB word first, so entry 0 must come out
            // as the bytes 0, 0, 255, 128.
            uint32_t argb = pal[(x + y) & 3];
            const uint8_t *p = bgra->data[0] + y * bgra->linesize[0] + x * 4;
            EXPECT_EQ(p[0], argb & 0xff);
            EXPECT_EQ(p[1], (argb >> 8) & 0xff);
            EXPECT_EQ(p[2], (argb >> 16) & 0xff);
            EXPECT_EQ(p[3], argb >> 24);
        }
    // Only success is checked for YUV output; the colours were compared above. The last two checks
    // say that the palette format can be read but not written.
    EXPECT_TRUE(convert(src.get(), TQ_PIX_FMT_YUV420P, 4, 2, 0));
    EXPECT_TRUE(tqs_isSupportedInput(TQ_PIX_FMT_PAL8));
    EXPECT_FALSE(tqs_isSupportedOutput(TQ_PIX_FMT_PAL8));
}

TEST(ScaleConvert, MonochromeBitsBecomeBlackAndWhite)
{
    FramePtr src = make_frame(TQ_PIX_FMT_MONOWHITE, 10, 1);
    // The highest bit is the leftmost pixel: 0xA0 is 1010 0000, and 0x40 in the second byte sets
    // pixel 8 + 1 = 9.
    src->data[0][0] = 0xA0;  // pixels 0 and 2 set: black in monowhite
    src->data[0][1] = 0x40;  // pixel 9
    FramePtr gray = convert(src.get(), TQ_PIX_FMT_GRAY8, 10, 1, 0);
    ASSERT_TRUE(gray);
    for (int x = 0; x < 10; x++)
        EXPECT_EQ(gray->data[0][x], (x == 0 || x == 2 || x == 9) ? 16 : 235) << x;  // grey is limited range
    // In monoblack a set bit is white, the reverse of the source format, so the first byte comes
    // back inverted: 0xA0 becomes 0x5F.
    FramePtr back = convert(gray.get(), TQ_PIX_FMT_MONOBLACK, 10, 1, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data[0][0], 0x5F);
    // Only the top two bits belong to the 10-pixel row. Pixel 8 is white and pixel 9 black, giving
    // binary 10, and the mask ignores the six bits past the width.
    EXPECT_EQ(back->data[0][1] & 0xC0, 0x80);
}

TEST(ScaleConvert, OddSizesConvertWithoutTouchingPadding)
{
    // Odd sides round the 4:2:0 chroma size up: 1, 3 and 5 pixels need 1, 2 and 3 samples each
    // way, and the last sample covers only part of its usual block.
    for (int w : {1, 3, 5}) {
        // Every pixel is the same colour, 100, 120, 140, so averaging chroma loses nothing and the
        // tolerance of 2 has to cover only rounding in the colour conversions.
        FramePtr src = make_frame(TQ_PIX_FMT_RGB24, w, w);
        for (int y = 0; y < w; y++)
            for (int x = 0; x < w; x++)
                for (int c = 0; c < 3; c++)
                    set_comp(src.get(), c, x, y, 100 + 20 * c);
        FramePtr yuv = convert(src.get(), TQ_PIX_FMT_YUV420P, w, w, TQS_BILINEAR);
        ASSERT_TRUE(yuv) << w;
        FramePtr back = convert(yuv.get(), TQ_PIX_FMT_RGB24, w, w, TQS_BILINEAR);
        ASSERT_TRUE(back) << w;
        EXPECT_LE(max_diff(src.get(), back.get()), 2) << w;
    }
}

// The four refused setups are a palette as output, a hardware format, a zero width and no format
// at all. Each must give a null context instead of one that fails later.
TEST(ScaleConvert, RejectsWhatItCannotDo)
{
    EXPECT_EQ(tqs_getContext(16, 16, TQ_PIX_FMT_YUV420P, 16, 16, TQ_PIX_FMT_PAL8, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(tqs_getContext(16, 16, TQ_PIX_FMT_CUDA, 16, 16, TQ_PIX_FMT_YUV420P, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(tqs_getContext(0, 16, TQ_PIX_FMT_YUV420P, 16, 16, TQ_PIX_FMT_RGB24, 0, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(tqs_getContext(16, 16, TQ_PIX_FMT_NONE, 16, 16, TQ_PIX_FMT_RGB24, 0, nullptr, nullptr, nullptr), nullptr);
    TQSContext *c = tqs_getContext(16, 16, TQ_PIX_FMT_YUV420P, 16, 16, TQ_PIX_FMT_RGB24, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(c);
    // The refused call returns a negative value but does not free the context, so it is still
    // freed here, and tqs_free_context must also set the caller's pointer to null.
    EXPECT_LT(tqs_setColorspaceDetails(c, tqs_getCoefficients(1), 0, tqs_getCoefficients(1), 0, 10, 1 << 16, 1 << 16), 0);
    tqs_free_context(&c);
    EXPECT_EQ(c, nullptr);
    EXPECT_FALSE(tqs_isSupportedInput(TQ_PIX_FMT_VAAPI));
}

} // namespace
