// Bands of output rows: every band count gives the bytes of the whole conversion, and
// conversions that cannot be split exactly stay in one piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "scale_support.h"
#include "tqscale/tqscale.h"
#include "tqutil/imgutils.h"
#include "tqutil/opt.h"
#include "tqutil/colorspace.h"
#include "tqutil/pixdesc.h"
#include "support/picture_bytes.h"

namespace {

// Each format comes before its size here, while tqs_getContext takes width, height and then
// format, so the calls below pass these fields in another order.
struct BandCase {
    int src_fmt, sw, sh, dst_fmt, dw, dh, flags;
};

// Downscales, upscales, odd ratios, subsampled and packed ends, alpha, 16-bit samples and
// the formats that go through the row rings (packed RGB, semi-planar, big-endian).
const BandCase cases[] = {
    {TQ_PIX_FMT_YUV420P, 1920, 1080, TQ_PIX_FMT_YUV420P, 1280, 720, TQS_BICUBIC},
    {TQ_PIX_FMT_YUV420P, 192, 108, TQ_PIX_FMT_YUV420P, 128, 72, TQS_BICUBIC},
    {TQ_PIX_FMT_YUV420P, 96, 96, TQ_PIX_FMT_YUVJ420P, 64, 64, TQS_BICUBIC},
    {TQ_PIX_FMT_GRAY8, 96, 96, TQ_PIX_FMT_YUV420P, 64, 48, TQS_BILINEAR},
    {TQ_PIX_FMT_YUV420P, 128, 72, TQ_PIX_FMT_YUV420P, 192, 108, TQS_BICUBIC},
    {TQ_PIX_FMT_YUV420P, 160, 90, TQ_PIX_FMT_RGB24, 96, 54, TQS_BILINEAR},
    {TQ_PIX_FMT_YUV420P, 176, 144, TQ_PIX_FMT_YUV420P, 176, 144 * 5 / 4, TQS_LANCZOS},
    {TQ_PIX_FMT_YUV422P, 120, 96, TQ_PIX_FMT_YUV444P, 80, 64, TQS_SPLINE},
    {TQ_PIX_FMT_RGB24, 100, 75, TQ_PIX_FMT_YUV422P, 64, 48, TQS_BICUBIC},
    {TQ_PIX_FMT_RGBA, 90, 60, TQ_PIX_FMT_RGBA, 60, 40, TQS_BICUBIC},
    {TQ_PIX_FMT_NV12, 128, 96, TQ_PIX_FMT_NV12, 96, 72, TQS_BILINEAR},
    {TQ_PIX_FMT_YUV420P10LE, 96, 96, TQ_PIX_FMT_YUV420P, 64, 64, TQS_BICUBIC},
    {TQ_PIX_FMT_GRAY8, 99, 81, TQ_PIX_FMT_GRAY16BE, 66, 54, TQS_POINT},
    {TQ_PIX_FMT_YUV420P, 64, 64, TQ_PIX_FMT_RGB24, 64, 64, TQS_BICUBIC | TQS_BITEXACT},  // conversion alone
};

// Label for failure messages. The first name is wrapped in std::string so that + joins text; two
// bare C strings cannot be added. The flags are left out, so cases that differ only in flags read
// the same.
std::string name_of(const BandCase &c)
{
    return std::string(tq_get_pix_fmt_name(c.src_fmt)) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh) +
           " -> " + tq_get_pix_fmt_name(c.dst_fmt) + " " + std::to_string(c.dw) + "x" + std::to_string(c.dh);
}

// Where two pictures first differ, or -1.
long first_difference(const std::string &a, const std::string &b)
{
    // Equal strings leave here, so from now on the two differ either in a byte or in length.
    if (a == b)
        return -1;
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i])
            return (long)i;
    // One string is a prefix of the other, so the first difference is where the shorter one ends:
    // lengths 10 and 12 with ten equal bytes give 10.
    return (long)n;
}

// One context per case first converts the whole picture as the reference, then is split again for
// each count and run band by band. Splitting must therefore replace the split before it and leave
// the conversion itself unchanged.
TEST(ScaleBands, EveryBandCountGivesTheWholeConversion)
{
    for (const BandCase &c : cases) {
        FramePtr src = make_frame(c.src_fmt, c.sw, c.sh);
        fill_pattern(src.get(), 7);
        TQSContext *ctx = tqs_getContext(c.sw, c.sh, c.src_fmt, c.dw, c.dh, c.dst_fmt, c.flags, nullptr, nullptr,
                                         nullptr);
        ASSERT_NE(ctx, nullptr) << name_of(c);
        FramePtr whole = make_frame(c.dst_fmt, c.dw, c.dh);
        ASSERT_GT(tqs_scale(ctx, src->data, src->linesize, 0, c.sh, whole->data, whole->linesize), 0);
        std::string expected = picture_bytes(whole.get());
        // A split may lawfully return a single band, and the byte comparison would then prove
        // nothing about bands. The largest count seen is kept so that the check after the loop can
        // demand at least one real split.
        int most = 0;
        for (int count : {2, 3, 4, 5, 7, 16}) {
            // The count is a request and the result is what was granted, so the band loop runs
            // over the result. Asking for 7 may give fewer, but never more and never 0.
            int bands = tqs_split_bands(ctx, count);
            ASSERT_GE(bands, 1) << name_of(c);
            ASSERT_LE(bands, count) << name_of(c);
            most = std::max(most, bands);
            // A new frame for each count keeps rows written by an earlier split from standing in
            // for rows that a band failed to write.
            FramePtr banded = make_frame(c.dst_fmt, c.dw, c.dh);
            // Last band first: a band must not depend on the rows of the bands before it.
            for (int b = bands - 1; b >= 0; b--)
                ASSERT_EQ(tqs_scale_band(ctx, src->data, src->linesize, banded->data, banded->linesize, b), 0)
                    << name_of(c) << " band " << b;
            // Compared only after the last band has run, because each band fills just its own part
            // of the picture. The number printed on a failure is an offset into the picture_bytes
            // string, not a row.
            EXPECT_EQ(first_difference(picture_bytes(banded.get()), expected), -1)
                << name_of(c) << " in " << bands << " bands";
        }
        EXPECT_GT(most, 1) << name_of(c) << " was never split";
        tqs_free_context(&ctx);
    }
}

// Here a split request must succeed with the answer 1 rather than fail, and the band call must
// then work as a second way to convert the whole picture.
TEST(ScaleBands, ConversionsThatCannotBeSplitExactlyStayWhole)
{
    struct Whole {
        const char *why;
        BandCase c;
    };
    // This table hides the one of the same name above. In the 67 to 61 row the heights share no
    // factor, so output row d starts at source row d * 67 / 61, which is whole only at 0 and 61.
    // In the next row 63 luma rows need 32 chroma rows, which stand for 64. The RGB24 row repeats
    // a size from the table above that does split with 4:2:2 output; only the vertically halved
    // chroma differs.
    const Whole cases[] = {
        {"plain copy", {TQ_PIX_FMT_YUV420P, 64, 64, TQ_PIX_FMT_YUV420P, 64, 64, TQS_BICUBIC}},
        {"libyuv shortcut", {TQ_PIX_FMT_YUV420P, 64, 64, TQ_PIX_FMT_RGB24, 64, 64, TQS_BILINEAR}},
        {"area pass", {TQ_PIX_FMT_YUV420P, 128, 128, TQ_PIX_FMT_YUV420P, 64, 64, TQS_AREA}},
        {"band edges never meet whole source rows", {TQ_PIX_FMT_GRAY8, 64, 67, TQ_PIX_FMT_GRAY8, 64, 61, TQS_BICUBIC}},
        {"odd height padded for chroma", {TQ_PIX_FMT_YUV420P, 64, 63, TQ_PIX_FMT_YUV420P, 48, 31, TQS_BICUBIC}},
        {"chroma subsampled after conversion", {TQ_PIX_FMT_RGB24, 100, 75, TQ_PIX_FMT_YUV420P, 64, 48, TQS_BICUBIC}},
        {"one bit per pixel", {TQ_PIX_FMT_GRAY8, 64, 64, TQ_PIX_FMT_MONOBLACK, 32, 32, TQS_POINT}},
    };
    for (const Whole &w : cases) {
        const BandCase &c = w.c;
        TQSContext *ctx = tqs_getContext(c.sw, c.sh, c.src_fmt, c.dw, c.dh, c.dst_fmt, c.flags, nullptr, nullptr,
                                         nullptr);
        // A plain failure and continue let the remaining rows of the table run, where an ASSERT
        // would leave the whole test.
        if (!ctx) {
            ADD_FAILURE() << w.why;
            continue;
        }
        EXPECT_EQ(tqs_split_bands(ctx, 4), 1) << w.why;
        // Band 0 of a context in one piece is the whole picture; no other band exists.
        FramePtr src = make_frame(c.src_fmt, c.sw, c.sh), a = make_frame(c.dst_fmt, c.dw, c.dh),
                 b = make_frame(c.dst_fmt, c.dw, c.dh);
        fill_pattern(src.get(), 3);
        // The two calls report success differently: tqs_scale returns a positive number,
        // tqs_scale_band returns 0.
        ASSERT_GT(tqs_scale(ctx, src->data, src->linesize, 0, c.sh, a->data, a->linesize), 0) << w.why;
        EXPECT_EQ(tqs_scale_band(ctx, src->data, src->linesize, b->data, b->linesize, 0), 0) << w.why;
        EXPECT_EQ(first_difference(picture_bytes(a.get()), picture_bytes(b.get())), -1) << w.why;
        EXPECT_LT(tqs_scale_band(ctx, src->data, src->linesize, b->data, b->linesize, 1), 0) << w.why;
        tqs_free_context(&ctx);
    }
}

// The setup goes through options because tqs_getContext has no arguments for the colour matrix.
// Options are set first and tqs_init_context then applies them, so the later change of
// dst_colorspace needs a second init before it can affect the split.
TEST(ScaleBands, AMatrixChangeOfSubsampledYuvStaysWhole)
{
    TQSContext *ctx = tqs_alloc_context();
    ASSERT_NE(ctx, nullptr);
    const char *settings[][2] = {{"srcw", "96"}, {"srch", "96"}, {"src_format", "yuv420p"}, {"dstw", "64"},
                                 {"dsth", "64"}, {"dst_format", "yuv420p"}};
    for (const auto &kv : settings)
        ASSERT_EQ(tq_opt_set(ctx, kv[0], kv[1], 0), 0) << kv[0];
    ASSERT_EQ(tq_opt_set_int(ctx, "src_colorspace", TQCOL_SPC_BT470BG, 0), 0);
    ASSERT_EQ(tq_opt_set_int(ctx, "dst_colorspace", TQCOL_SPC_BT709, 0), 0);
    ASSERT_EQ(tqs_init_context(ctx, nullptr, nullptr), 0);
    EXPECT_EQ(tqs_split_bands(ctx, 4), 1);
    // The same matrix on both ends resizes chroma from the source: split.
    ASSERT_EQ(tq_opt_set_int(ctx, "dst_colorspace", TQCOL_SPC_BT470BG, 0), 0);
    ASSERT_EQ(tqs_init_context(ctx, nullptr, nullptr), 0);
    // Here the heights divide evenly: 64 output rows in 4 bands are 16 each, made from 24 of the
    // 96 source rows, and for 4:2:0 chroma 8 rows from 12.
    EXPECT_EQ(tqs_split_bands(ctx, 4), 4);
    tqs_free_context(&ctx);
}

TEST(ScaleBands, ReinitialisingDropsTheBands)
{
    TQSContext *ctx = tqs_getContext(96, 96, TQ_PIX_FMT_YUV420P, 64, 64, TQ_PIX_FMT_YUV420P, TQS_BICUBIC, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tqs_split_bands(ctx, 4), 4);
    // A count of zero is an error, not another way to ask for one piece.
    EXPECT_LT(tqs_split_bands(ctx, 0), 0);
    ASSERT_EQ(tqs_init_context(ctx, nullptr, nullptr), 0);
    FramePtr src = make_frame(TQ_PIX_FMT_YUV420P, 96, 96), dst = make_frame(TQ_PIX_FMT_YUV420P, 64, 64);
    // Band 3 was valid under the split into 4. After the second init it must be refused, while
    // band 0, now the whole picture, still works. The source is left unfilled because only return
    // values are checked.
    EXPECT_LT(tqs_scale_band(ctx, src->data, src->linesize, dst->data, dst->linesize, 3), 0);
    EXPECT_EQ(tqs_scale_band(ctx, src->data, src->linesize, dst->data, dst->linesize, 0), 0);
    tqs_free_context(&ctx);
}

} // namespace
