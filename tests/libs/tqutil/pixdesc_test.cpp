/*
 * Checks the pixel format descriptor table and the functions that read it. The first tests walk
 * the table by iterator and by id, making sure that names, ids and byte order twins agree. Later
 * ones compare bits per pixel, flags and the choice between two candidate formats with values
 * worked out from the layouts. Several loops rely on ids running from 0 without gaps up to
 * TQ_PIX_FMT_NB, with the hardware formats at the end, so a new format must keep to that order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tqutil/pixdesc.h"

TEST(PixelFormatTable, EveryDescriptorIsFoundByItsNameAndIterated)
{
    // The iterator must follow id order, so count doubles as the id expected next. Ending at
    // TQ_PIX_FMT_NB shows that no id was skipped.
    int count = 0;
    for (const TQPixFmtDescriptor *d = tq_pix_fmt_desc_next(nullptr); d; d = tq_pix_fmt_desc_next(d)) {
        int id = tq_pix_fmt_desc_get_id(d);
        EXPECT_EQ(id, count) << d->name;
        EXPECT_EQ(tq_get_pix_fmt(d->name), id) << d->name;
        EXPECT_STREQ(tq_get_pix_fmt_name(id), d->name);
        count++;
    }
    EXPECT_EQ(count, TQ_PIX_FMT_NB);
    // Unknown and null names both give NONE, and ids just outside the range have no name.
    EXPECT_EQ(tq_get_pix_fmt("no-such-format"), TQ_PIX_FMT_NONE);
    EXPECT_EQ(tq_get_pix_fmt(nullptr), TQ_PIX_FMT_NONE);
    EXPECT_EQ(tq_get_pix_fmt_name(TQ_PIX_FMT_NONE), nullptr);
    EXPECT_EQ(tq_get_pix_fmt_name(TQ_PIX_FMT_NB), nullptr);
}

// Swapping must work both ways, and formats without a byte order suffix must have no twin.
TEST(PixelFormatTable, ByteOrderTwinsDifferOnlyInTheBigEndianFlag)
{
    for (int id = 0; id < TQ_PIX_FMT_NB; id++) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(id);
        std::string name = d->name;
        // The byte order is read from the last two letters of the name, so a format whose name
        // ends in "be" or "le" for another reason would break this test.
        bool be = name.size() > 2 && name.ends_with("be");
        bool le = name.size() > 2 && name.ends_with("le");
        // The double negation turns the masked flag bits into a bool that can be compared with be.
        EXPECT_EQ(!!(d->flags & TQ_PIX_FMT_FLAG_BE), be) << name;
        int twin = tq_pix_fmt_swap_endianness(id);
        if (!be && !le) {
            EXPECT_EQ(twin, TQ_PIX_FMT_NONE) << name;
            continue;
        }
        ASSERT_NE(twin, TQ_PIX_FMT_NONE) << name;
        const TQPixFmtDescriptor *t = tq_pix_fmt_desc_get(twin);
        EXPECT_EQ(tq_pix_fmt_swap_endianness(twin), id);
        // XOR leaves the bits in which the two flag words differ, and that must be the big endian
        // bit alone.
        EXPECT_EQ(d->flags ^ t->flags, (uint64_t)TQ_PIX_FMT_FLAG_BE) << name;
        // Twins keep their components in the same places with the same depths; only the order of
        // bytes within a sample changes.
        EXPECT_EQ(0, std::memcmp(d->comp, t->comp, sizeof(d->comp))) << name;
    }
}

// A name without a suffix resolves to the variant of the machine the test runs on, so the expected
// gray16 id is picked from the compiler's byte order macros.
TEST(PixelFormatNames, PlainNamesMeanTheHostByteOrderAndAliasesWork)
{
    bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    EXPECT_EQ(tq_get_pix_fmt("gray16"), little ? TQ_PIX_FMT_GRAY16LE : TQ_PIX_FMT_GRAY16BE);
    EXPECT_EQ(tq_get_pix_fmt("yuv420p10"), TQ_PIX_FMT_YUV420P10);
    EXPECT_EQ(tq_get_pix_fmt("p010"), TQ_PIX_FMT_P010);
    EXPECT_EQ(tq_get_pix_fmt("y400a"), TQ_PIX_FMT_YA8);
    EXPECT_EQ(tq_get_pix_fmt("gray8"), TQ_PIX_FMT_GRAY8);
    EXPECT_EQ(tq_get_pix_fmt("yuv420"), TQ_PIX_FMT_NONE);  // a prefix is not a name
}

// bits counts the bits that carry picture data, padded the bits stored. In 4:2:0 each chroma plane
// has a quarter of the luma samples, so 10-bit YUV420P has 10 + 2 * 10 / 4 = 15 bits, and 16 + 2 *
// 16 / 4 = 24 when samples sit in 16-bit words. RGB0 stores 32 bits but its fourth byte counts
// only as padding. Hardware surfaces have no components and give 0.
TEST(PixelFormatBits, BitsPerPixelOfEveryLayoutKind)
{
    struct Case {
        int fmt;
        int bits, padded;
    };
    const Case cases[] = {
        {TQ_PIX_FMT_YUV420P, 12, 12},     {TQ_PIX_FMT_YUV422P, 16, 16},     {TQ_PIX_FMT_YUV444P, 24, 24},
        {TQ_PIX_FMT_YUV410P, 9, 9},       {TQ_PIX_FMT_YUV411P, 12, 12},     {TQ_PIX_FMT_YUV440P, 16, 16},
        {TQ_PIX_FMT_YUVA420P, 20, 20},    {TQ_PIX_FMT_YUV420P10LE, 15, 24}, {TQ_PIX_FMT_YUV444P16BE, 48, 48},
        {TQ_PIX_FMT_NV12, 12, 12},        {TQ_PIX_FMT_P010LE, 15, 24},      {TQ_PIX_FMT_YUYV422, 16, 16},
        {TQ_PIX_FMT_UYVY422, 16, 16},     {TQ_PIX_FMT_RGB24, 24, 24},       {TQ_PIX_FMT_BGRA, 32, 32},
        {TQ_PIX_FMT_RGB0, 24, 32},        {TQ_PIX_FMT_RGB48LE, 48, 48},     {TQ_PIX_FMT_RGBA64BE, 64, 64},
        {TQ_PIX_FMT_GBRP, 24, 24},        {TQ_PIX_FMT_GBRAP12LE, 48, 64},   {TQ_PIX_FMT_GRAY10LE, 10, 16},
        {TQ_PIX_FMT_YA8, 16, 16},         {TQ_PIX_FMT_MONOWHITE, 1, 1},     {TQ_PIX_FMT_PAL8, 8, 8},
        {TQ_PIX_FMT_CUDA, 0, 0},
    };
    for (const Case &c : cases) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(c.fmt);
        EXPECT_EQ(tq_get_bits_per_pixel(d), c.bits) << d->name;
        EXPECT_EQ(tq_get_padded_bits_per_pixel(d), c.padded) << d->name;
    }
}

// The two loops split the ids at VAAPI: from there on each format must be a hardware one, and
// before it none may be. A software format added after VAAPI fails here.
TEST(PixelFormatFlags, HardwareFormatsAreFlaggedAndHaveNoComponents)
{
    for (int fmt = TQ_PIX_FMT_VAAPI; fmt < TQ_PIX_FMT_NB; fmt++) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
        EXPECT_TRUE(d->flags & TQ_PIX_FMT_FLAG_HWACCEL) << d->name;
        EXPECT_EQ(d->nb_components, 0) << d->name;
    }
    for (int fmt = 0; fmt < TQ_PIX_FMT_VAAPI; fmt++)
        EXPECT_FALSE(tq_pix_fmt_desc_get(fmt)->flags & TQ_PIX_FMT_FLAG_HWACCEL) << fmt;
    EXPECT_TRUE(tq_pix_fmt_desc_get(TQ_PIX_FMT_PAL8)->flags & TQ_PIX_FMT_FLAG_PAL);
    EXPECT_TRUE(tq_pix_fmt_desc_get(TQ_PIX_FMT_MONOBLACK)->flags & TQ_PIX_FMT_FLAG_BITSTREAM);
    EXPECT_TRUE(tq_pix_fmt_desc_get(TQ_PIX_FMT_GBRAP)->flags & TQ_PIX_FMT_FLAG_RGB);
    EXPECT_TRUE(tq_pix_fmt_desc_get(TQ_PIX_FMT_GBRAP)->flags & TQ_PIX_FMT_FLAG_ALPHA);
    // The fourth byte of RGB0 is filler, so the format must not claim an alpha channel.
    EXPECT_FALSE(tq_pix_fmt_desc_get(TQ_PIX_FMT_RGB0)->flags & TQ_PIX_FMT_FLAG_ALPHA);
}

TEST(PixelFormatChoice, BestOfTwoKeepsWhatTheSourceHas)
{
    // loss: what the chosen format drops from the source, worked out from the two layouts.
    struct Case {
        // a and b are the candidates, src is the format being converted, and has_alpha says
        // whether its alpha matters.
        int a, b, src, has_alpha, expect, loss;
    };
    const Case cases[] = {
        {TQ_PIX_FMT_RGB24, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV420P, 0, TQ_PIX_FMT_YUV420P, 0},
        {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV444P, TQ_PIX_FMT_YUV444P, 0, TQ_PIX_FMT_YUV444P, 0},
        {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV420P10LE, TQ_PIX_FMT_YUV420P10LE, 0, TQ_PIX_FMT_YUV420P10LE, 0},
        {TQ_PIX_FMT_RGB24, TQ_PIX_FMT_BGRA, TQ_PIX_FMT_RGBA, 1, TQ_PIX_FMT_BGRA, 0},
        // Without alpha to keep, the smaller format wins.
        {TQ_PIX_FMT_BGRA, TQ_PIX_FMT_RGB24, TQ_PIX_FMT_RGBA, 0, TQ_PIX_FMT_RGB24, 0},
        // Halving the chroma rows and columns beats dropping chroma altogether.
        {TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV444P, 0, TQ_PIX_FMT_YUV420P, TQ_LOSS_RESOLUTION},
        // Both lose two bits; RGB keeps the colour that grey would drop.
        {TQ_PIX_FMT_GRAY8, TQ_PIX_FMT_RGB24, TQ_PIX_FMT_YUV420P10LE, 0, TQ_PIX_FMT_RGB24,
         TQ_LOSS_DEPTH | TQ_LOSS_COLORSPACE},
        {TQ_PIX_FMT_NONE, TQ_PIX_FMT_NV12, TQ_PIX_FMT_YUV420P, 0, TQ_PIX_FMT_NV12, 0},
        {TQ_PIX_FMT_NV12, TQ_PIX_FMT_NONE, TQ_PIX_FMT_YUV420P, 0, TQ_PIX_FMT_NV12, 0},
    };
    for (const Case &c : cases) {
        // Starting at -1 shows a call that never stores the loss, as no row expects that value.
        int loss = -1;
        EXPECT_EQ(tq_find_best_pix_fmt_of_2(c.a, c.b, c.src, c.has_alpha, &loss), c.expect)
            << tq_get_pix_fmt_name(c.a) << " / " << tq_get_pix_fmt_name(c.b) << " from " << tq_get_pix_fmt_name(c.src);
        EXPECT_EQ(loss, c.loss) << tq_get_pix_fmt_name(c.expect) << " from " << tq_get_pix_fmt_name(c.src);
    }
    // The first argument is the target and the second the source. From YUV444P to YUV420P the
    // chroma resolution drops, from RGBA to RGB24 the alpha goes, and a palette forces colours to
    // be quantised.
    EXPECT_EQ(tq_get_pix_fmt_loss(TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_YUV444P, 0), TQ_LOSS_RESOLUTION);
    EXPECT_EQ(tq_get_pix_fmt_loss(TQ_PIX_FMT_RGB24, TQ_PIX_FMT_RGBA, 1), TQ_LOSS_ALPHA);
    EXPECT_EQ(tq_get_pix_fmt_loss(TQ_PIX_FMT_PAL8, TQ_PIX_FMT_RGB24, 0), TQ_LOSS_COLORQUANT);
}
