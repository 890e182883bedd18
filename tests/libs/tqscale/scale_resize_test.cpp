// Resizing against references computed here in doubles; slices, frames, cached contexts
// and the option class.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "scale_support.h"
#include "tqscale/tqscale.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// The values stay between 28 and 228, which leaves room at both ends for the overshoot of a cubic
// filter. The two waves have different steps, so swapped axes or shifted rows change the picture.
FramePtr gray_pattern(int w, int h)
{
    FramePtr f = make_frame(TQ_PIX_FMT_GRAY8, w, h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            f->data[0][y * f->linesize[0] + x] = (uint8_t)(128 + 100 * std::sin(x * 0.7 + 0.3) * std::cos(y * 0.45));
    return f;
}

using Kernel = std::function<double(double)>;

// Separable resampling with centre-aligned sample positions and edge clamping; the kernel
// is widened by the ratio when shrinking.
std::vector<double> reference_resize(const TQFrame *src, int dw, int dh, const Kernel &k, double support)
{
    int sw = src->width, sh = src->height;
    // Builds the filter for one axis: for each output position, a list of source indices with
    // their weights. Both axes use it with their own sizes.
    auto pass = [&](int n_in, int n_out, auto get) {
        std::vector<std::vector<std::pair<int, double>>> taps(n_out);
        double ratio = (double)n_in / n_out, widen = std::max(1.0, ratio);
        for (int i = 0; i < n_out; i++) {
            // Pixel centres are lined up, not corners. For 48 to 20 the ratio is 2.4 and output 0
            // is centred at 0.5 * 2.4 - 0.5 = 0.7; for 16 to 40 it is centred at -0.3, outside the
            // picture.
            double centre = (i + 0.5) * ratio - 0.5, sum = 0;
            for (int s = (int)std::floor(centre - support * widen); s <= (int)std::ceil(centre + support * widen); s++) {
                double w = k((s - centre) / widen);
                // The window is rounded outwards and so can include samples on or past the edge of
                // the kernel, which add nothing.
                if (w == 0)
                    continue;
                // Indices outside the picture are pulled to the border, so one index can appear
                // several times and its weights add up. With the tent at centre -0.3, samples -1
                // and 0 weigh 0.3 and 0.7 and both read pixel 0.
                taps[i].push_back({std::clamp(s, 0, n_in - 1), w});
                sum += w;
            }
            // Dividing by the sum makes the weights add up to 1, so flat areas keep their level. A
            // kernel widened by 2.4 would otherwise add up to roughly 2.4.
            for (auto &t : taps[i])
                t.second /= sum;
        }
        (void)get;
        return taps;
    };
    // Rows are resized first into a buffer of the new width and old height, then columns. Values
    // stay in doubles between the passes, so no rounding is added, and the result may leave the 0
    // to 255 range.
    auto tx = pass(sw, dw, 0), ty = pass(sh, dh, 0);
    std::vector<double> tmp((size_t)dw * sh), out((size_t)dw * dh);
    for (int y = 0; y < sh; y++)
        for (int x = 0; x < dw; x++) {
            double acc = 0;
            for (auto &t : tx[x])
                acc += t.second * src->data[0][y * src->linesize[0] + t.first];
            tmp[(size_t)y * dw + x] = acc;
        }
    for (int y = 0; y < dh; y++)
        for (int x = 0; x < dw; x++) {
            double acc = 0;
            for (auto &t : ty[y])
                acc += t.second * tmp[(size_t)t.first * dw + x];
            out[(size_t)y * dw + x] = acc;
        }
    return out;
}

double tent(double t) { return std::max(0.0, 1 - std::fabs(t)); }

// Cubic of the B/C family with B = 0, C = 0.6.
double cubic(double t)
{
    // With these values the curve is 1 at distance 0 and 0 at distances 1 and 2. Between 1 and 2
    // it is negative, -0.075 at 1.5, which is why results can overshoot the source levels.
    const double B = 0, C = 0.6;
    t = std::fabs(t);
    if (t < 1)
        return ((12 - 9 * B - 6 * C) * t * t * t + (-18 + 12 * B + 6 * C) * t * t + (6 - 2 * B)) / 6;
    if (t < 2)
        return ((-B - 6 * C) * t * t * t + (6 * B + 30 * C) * t * t + (-12 * B - 48 * C) * t + (8 * B + 24 * C)) / 6;
    return 0;
}

// The support is the distance beyond which the kernel is zero, before any widening: 1 for the tent
// and 2 for the cubic. A smaller value would cut taps from the reference.
struct ResizeCase {
    const char *name;
    int flags;
    int sw, sh, dw, dh;
    Kernel kernel;
    double support;
    int margin;  // border pixels left out: edge handling is the library's choice
};

TEST(ScaleResize, MatchesDoubleReferenceWithinOne)
{
    const ResizeCase cases[] = {
        {"bilinear up", TQS_BILINEAR, 16, 12, 40, 30, tent, 1, 0},
        {"bilinear down", TQS_BILINEAR, 48, 36, 20, 15, tent, 1, 2},
        {"bicubic up", TQS_BICUBIC, 16, 12, 37, 29, cubic, 2, 3},
        {"bicubic down", TQS_BICUBIC, 60, 40, 24, 16, cubic, 2, 3},
    };
    for (const auto &c : cases) {
        FramePtr src = gray_pattern(c.sw, c.sh);
        FramePtr dst = convert(src.get(), TQ_PIX_FMT_GRAY8, c.dw, c.dh, c.flags);
        ASSERT_TRUE(dst) << c.name;
        std::vector<double> ref = reference_resize(src.get(), c.dw, c.dh, c.kernel, c.support);
        int worst = 0;
        for (int y = c.margin; y < c.dh - c.margin; y++)
            for (int x = c.margin; x < c.dw - c.margin; x++) {
                // The reference is clamped because the library's output is 8-bit, while the
                // cubic's negative weights can push the exact value outside that range.
                double r = std::clamp(ref[(size_t)y * c.dw + x], 0.0, 255.0);
                // The difference is rounded up, so 1.2 counts as 2 and a worst value of 1 means
                // that no pixel is off by more than one full level. The tiny amount subtracted
                // keeps floating-point noise at exactly 1.0 from counting as 2.
                worst = std::max(worst, (int)std::ceil(std::fabs(dst->data[0][y * dst->linesize[0] + x] - r) - 1e-9));
            }
        EXPECT_LE(worst, 1) << c.name;
    }
}

// From 12x9 to 4x3 each output pixel covers exactly nine source pixels, so the result is their
// plain mean and may differ from it only by rounding to the nearest level.
TEST(ScaleResize, AreaAveragesTheCoveredPixels)
{
    FramePtr src = gray_pattern(12, 9);
    FramePtr dst = convert(src.get(), TQ_PIX_FMT_GRAY8, 4, 3, TQS_AREA);
    ASSERT_TRUE(dst);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            double sum = 0;
            for (int j = 0; j < 3; j++)
                for (int i = 0; i < 3; i++)
                    sum += src->data[0][(3 * y + j) * src->linesize[0] + 3 * x + i];
            EXPECT_NEAR(dst->data[0][y * dst->linesize[0] + x], sum / 9, 0.5 + 1e-9) << x << "," << y;
        }
    // A fractional ratio weighs partly covered pixels: 3 -> 2 gives (a + b/2) / 1.5.
    FramePtr row = make_frame(TQ_PIX_FMT_GRAY8, 3, 1);
    row->data[0][0] = 30;
    row->data[0][1] = 90;
    row->data[0][2] = 210;
    FramePtr half = convert(row.get(), TQ_PIX_FMT_GRAY8, 2, 1, TQS_AREA);
    ASSERT_TRUE(half);
    // Each output pixel covers 1.5 source pixels: (30 + 45) / 1.5 = 50 on the left and (45 + 210)
    // / 1.5 = 170 on the right.
    EXPECT_EQ(half->data[0][0], 50);
    EXPECT_EQ(half->data[0][1], 170);
}

// Both sides double exactly, so integer halving finds the source pixel: output columns 2 and 3
// both copy column 1.
TEST(ScaleResize, PointDuplicatesPixels)
{
    FramePtr src = gray_pattern(5, 4);
    FramePtr dst = convert(src.get(), TQ_PIX_FMT_GRAY8, 10, 8, TQS_POINT);
    ASSERT_TRUE(dst);
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 10; x++)
            EXPECT_EQ(dst->data[0][y * dst->linesize[0] + x], src->data[0][(y / 2) * src->linesize[0] + x / 2]);
}

TEST(ScaleResize, SlicesGiveTheSamePictureAsOneCall)
{
    FramePtr src = make_frame(TQ_PIX_FMT_YUV420P, 64, 48);
    fill_pattern(src.get(), 3);
    FramePtr whole = convert(src.get(), TQ_PIX_FMT_RGB24, 40, 30, TQS_BICUBIC);
    ASSERT_TRUE(whole);
    TQSContext *c = tqs_getContext(64, 48, TQ_PIX_FMT_YUV420P, 40, 30, TQ_PIX_FMT_RGB24, TQS_BICUBIC, nullptr, nullptr, nullptr);
    ASSERT_TRUE(c);
    FramePtr sliced = make_frame(TQ_PIX_FMT_RGB24, 40, 30);
    // Slice borders are even so that they also fall between 4:2:0 chroma rows: each 16 luma rows
    // bring 8 chroma rows.
    const int bounds[] = {0, 16, 32, 48};
    for (int i = 0; i < 3; i++) {
        int y = bounds[i], h = bounds[i + 1] - y;
        // The source pointers are moved to the first row of the slice, with half as many rows for
        // chroma. The output pointers stay at the top of the picture in every call.
        const uint8_t *planes[4] = {src->data[0] + y * src->linesize[0], src->data[1] + y / 2 * src->linesize[1],
                                    src->data[2] + y / 2 * src->linesize[2], nullptr};
        // The first two slices return 0, and the full 30 rows are reported by the call that
        // completes the source.
        EXPECT_EQ(tqs_scale(c, planes, src->linesize, y, h, sliced->data, sliced->linesize), i == 2 ? 30 : 0);
    }
    // Out of order is refused.
    EXPECT_LT(tqs_scale(c, src->data, src->linesize, 16, 16, sliced->data, sliced->linesize), 0);
    tqs_free_context(&c);
    // The comparison comes after the refused call, so it would also catch output rows that call
    // had changed. 120 bytes are 40 pixels of 3 bytes, which leaves out any row padding.
    for (int y = 0; y < 30; y++)
        EXPECT_EQ(memcmp(whole->data[0] + y * whole->linesize[0], sliced->data[0] + y * sliced->linesize[0], 120), 0) << y;
}

TEST(ScaleResize, FrameConversionAllocatesAndLabelsTheOutput)
{
    FramePtr src = make_frame(TQ_PIX_FMT_YUV420P, 32, 16);
    fill_pattern(src.get(), 1);
    src->pts = 1234;
    src->colorspace = TQCOL_SPC_BT709;
    src->color_range = TQCOL_RANGE_MPEG;
    // The context is used without options or an init call; tqs_scale_frame has to take sizes,
    // formats and colour settings from the frames.
    TQSContext *c = tqs_alloc_context();
    ASSERT_TRUE(c);
    // Only size and format are filled in. With no buffers attached, the call must allocate the
    // picture itself, which the check of buf[0] confirms.
    FramePtr dst(tq_frame_alloc());
    dst->width = 16;
    dst->height = 8;
    dst->format = TQ_PIX_FMT_BGRA;
    ASSERT_EQ(tqs_scale_frame(c, dst.get(), src.get()), 0);
    EXPECT_EQ(dst->width, 16);
    EXPECT_EQ(dst->format, TQ_PIX_FMT_BGRA);
    EXPECT_EQ(dst->pts, 1234);
    // The source is limited-range YUV but the output is RGB, so the range label must be the full
    // one and not a copy of the source's.
    EXPECT_EQ(dst->color_range, TQCOL_RANGE_JPEG);
    EXPECT_TRUE(dst->buf[0]);
    // The context now holds the frames' setup; a frame of another size is refused.
    FramePtr other = make_frame(TQ_PIX_FMT_YUV420P, 8, 8);
    FramePtr out(tq_frame_alloc());
    EXPECT_LT(tqs_scale_frame(c, out.get(), other.get()), 0);
    tqs_free_context(&c);
}

TEST(ScaleResize, CachedContextIsReusedOnlyForTheSameSetup)
{
    TQSContext *a = tqs_getCachedContext(nullptr, 8, 8, TQ_PIX_FMT_PAL8, 8, 8, TQ_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(a);
    TQSContext *b = tqs_getCachedContext(a, 8, 8, TQ_PIX_FMT_PAL8, 8, 8, TQ_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
    EXPECT_EQ(a, b);
    // Each call passes in the context from the one before, and only the last result is freed, so a
    // and b count as given up here. The width is read back because comparing addresses would prove
    // little: a new context may land at an old address.
    TQSContext *c = tqs_getCachedContext(b, 9, 8, TQ_PIX_FMT_PAL8, 9, 8, TQ_PIX_FMT_BGRA, 0, nullptr, nullptr, nullptr);
    ASSERT_TRUE(c);
    int w = 0;
    int64_t v;
    ASSERT_EQ(tq_opt_get_int(c, "srcw", 0, &v), 0);
    w = (int)v;
    EXPECT_EQ(w, 9);
    tqs_free_context(&c);
}

// The same 5x4 to 10x8 doubling as in the point test, set up purely from strings: flags and
// formats by name, numbers as text. For param0 only acceptance is checked, and an unknown option
// must give an error.
TEST(ScaleResize, OptionsConfigureTheContext)
{
    TQSContext *c = tqs_alloc_context();
    ASSERT_TRUE(c);
    EXPECT_EQ(tq_opt_set(c, "tqs_flags", "neighbor", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "srcw", "5", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "srch", "4", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "dstw", "10", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "dsth", "8", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "src_format", "gray", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "dst_format", "gray", 0), 0);
    EXPECT_EQ(tq_opt_set(c, "param0", "1.5", 0), 0);
    EXPECT_LT(tq_opt_set(c, "no_such_option", "1", 0), 0);
    ASSERT_EQ(tqs_init_context(c, nullptr, nullptr), 0);
    FramePtr src = gray_pattern(5, 4);
    FramePtr dst = make_frame(TQ_PIX_FMT_GRAY8, 10, 8);
    ASSERT_EQ(tqs_scale(c, src->data, src->linesize, 0, 4, dst->data, dst->linesize), 8);
    // The bottom right output pixel (9, 7) must copy source pixel (4, 3), which shows that both
    // sizes and the nearest-neighbour flag took effect.
    EXPECT_EQ(dst->data[0][dst->linesize[0] * 7 + 9], src->data[0][src->linesize[0] * 3 + 4]);
    tqs_free_context(&c);
    EXPECT_STREQ(tqs_get_class()->class_name, "TQSContext");
    // Compares the major version reported by the library at run time with the one in the headers
    // this test was built against.
    EXPECT_EQ(TQ_VERSION_MAJOR_OF(tqscale_version()), TQSCALE_VERSION_MAJOR);
}

} // namespace
