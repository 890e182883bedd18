/*
 * Checks the sample format table and the helpers that size, allocate, copy and silence audio
 * buffers. What ties them together is packed against planar layout: packed data interleaves the
 * channels in one plane, while planar data has a plane for each channel. The table tests pair up
 * the two forms of each type, and the buffer tests then work out sizes and contents from that
 * layout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

TEST(SampleFormats, NamesSizesAndTwins)
{
    // packed and planar_twin name the two layouts of one sample type, so one of them is always the
    // row's own format.
    struct Case {
        const char *name;
        int fmt, bytes, planar, packed, planar_twin;
    };
    const Case cases[] = {
        {"u8", TQ_SAMPLE_FMT_U8, 1, 0, TQ_SAMPLE_FMT_U8, TQ_SAMPLE_FMT_U8P},
        {"s16", TQ_SAMPLE_FMT_S16, 2, 0, TQ_SAMPLE_FMT_S16, TQ_SAMPLE_FMT_S16P},
        {"s32", TQ_SAMPLE_FMT_S32, 4, 0, TQ_SAMPLE_FMT_S32, TQ_SAMPLE_FMT_S32P},
        {"flt", TQ_SAMPLE_FMT_FLT, 4, 0, TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_FLTP},
        {"dbl", TQ_SAMPLE_FMT_DBL, 8, 0, TQ_SAMPLE_FMT_DBL, TQ_SAMPLE_FMT_DBLP},
        {"u8p", TQ_SAMPLE_FMT_U8P, 1, 1, TQ_SAMPLE_FMT_U8, TQ_SAMPLE_FMT_U8P},
        {"s16p", TQ_SAMPLE_FMT_S16P, 2, 1, TQ_SAMPLE_FMT_S16, TQ_SAMPLE_FMT_S16P},
        {"s32p", TQ_SAMPLE_FMT_S32P, 4, 1, TQ_SAMPLE_FMT_S32, TQ_SAMPLE_FMT_S32P},
        {"fltp", TQ_SAMPLE_FMT_FLTP, 4, 1, TQ_SAMPLE_FMT_FLT, TQ_SAMPLE_FMT_FLTP},
        {"dblp", TQ_SAMPLE_FMT_DBLP, 8, 1, TQ_SAMPLE_FMT_DBL, TQ_SAMPLE_FMT_DBLP},
        {"s64", TQ_SAMPLE_FMT_S64, 8, 0, TQ_SAMPLE_FMT_S64, TQ_SAMPLE_FMT_S64P},
        {"s64p", TQ_SAMPLE_FMT_S64P, 8, 1, TQ_SAMPLE_FMT_S64, TQ_SAMPLE_FMT_S64P},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tq_get_sample_fmt(c.name), c.fmt);
        EXPECT_STREQ(tq_get_sample_fmt_name(c.fmt), c.name);
        EXPECT_EQ(tq_get_bytes_per_sample(c.fmt), c.bytes) << c.name;
        EXPECT_EQ(tq_sample_fmt_is_planar(c.fmt), c.planar) << c.name;
        EXPECT_EQ(tq_get_packed_sample_fmt(c.fmt), c.packed) << c.name;
        EXPECT_EQ(tq_get_planar_sample_fmt(c.fmt), c.planar_twin) << c.name;
    }
    // Names outside the table give NONE; ids outside it give a null name, zero bytes or NONE,
    // depending on the function.
    EXPECT_EQ(tq_get_sample_fmt("s24"), TQ_SAMPLE_FMT_NONE);
    EXPECT_EQ(tq_get_sample_fmt_name(TQ_SAMPLE_FMT_NB), nullptr);
    EXPECT_EQ(tq_get_bytes_per_sample(TQ_SAMPLE_FMT_NONE), 0);
    EXPECT_EQ(tq_get_packed_sample_fmt(TQ_SAMPLE_FMT_NONE), TQ_SAMPLE_FMT_NONE);
}

// A negative id yields the heading, other ids a padded name and the depth in bits, so S16 with 2
// bytes shows 16. A short buffer cuts the line but keeps the terminator, which leaves "flt" in
// four bytes.
TEST(SampleFormats, CatalogueLines)
{
    char buf[64];
    EXPECT_STREQ(tq_get_sample_fmt_string(buf, sizeof(buf), -1), "name   depth");
    EXPECT_STREQ(tq_get_sample_fmt_string(buf, sizeof(buf), TQ_SAMPLE_FMT_S16), "s16      16 ");
    EXPECT_STREQ(tq_get_sample_fmt_string(buf, sizeof(buf), TQ_SAMPLE_FMT_DBLP), "dblp     64 ");
    char tiny[4];
    EXPECT_STREQ(tq_get_sample_fmt_string(tiny, sizeof(tiny), TQ_SAMPLE_FMT_FLTP), "flt");
}

// linesize is the length of one plane after rounding up to align. Packed stereo S16 with 1023
// samples needs 1023 * 2 * 2 = 4092 bytes, rounded to 4096. Planar float with 100 samples needs
// 400 bytes per channel, rounded to 416, and six planes make 2496. With align 0 the three U8
// samples stay at 3 bytes.
TEST(SampleBuffers, SizesWithAlignment)
{
    struct Case {
        int channels, samples, fmt, align, size, linesize;
    };
    const Case cases[] = {
        {2, 1024, TQ_SAMPLE_FMT_S16, 1, 4096, 4096},
        {2, 1023, TQ_SAMPLE_FMT_S16, 32, 4096, 4096},
        {6, 100, TQ_SAMPLE_FMT_FLTP, 32, 6 * 416, 416},
        {1, 3, TQ_SAMPLE_FMT_U8P, 0, 3, 3},
    };
    for (const Case &c : cases) {
        int line = -1;
        EXPECT_EQ(tq_samples_get_buffer_size(&line, c.channels, c.samples, c.fmt, c.align), c.size);
        EXPECT_EQ(line, c.linesize);
    }
    EXPECT_LT(tq_samples_get_buffer_size(nullptr, 0, 10, TQ_SAMPLE_FMT_S16, 1), 0);
    EXPECT_LT(tq_samples_get_buffer_size(nullptr, 2, -1, TQ_SAMPLE_FMT_S16, 1), 0);
    EXPECT_LT(tq_samples_get_buffer_size(nullptr, 2, 10, TQ_SAMPLE_FMT_NONE, 1), 0);
    // 65536 channels of 65536 samples at 8 bytes come to 2^35 bytes, which an int cannot hold, so
    // the call has to fail instead of wrapping.
    EXPECT_LT(tq_samples_get_buffer_size(nullptr, 1 << 16, 1 << 16, TQ_SAMPLE_FMT_DBL, 1), 0);
}

TEST(SampleBuffers, AllocIsSilentAndCopyHandlesOverlap)
{
    uint8_t *data[2];
    int line = 0;
    ASSERT_GT(tq_samples_alloc(data, &line, 2, 8, TQ_SAMPLE_FMT_U8P, 1), 0);
    EXPECT_EQ(line, 8);
    // Unsigned 8-bit audio is centred on 0x80, so a buffer filled with zeros would not be silent.
    for (int ch = 0; ch < 2; ch++)
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(data[ch][i], 0x80);
    for (int i = 0; i < 8; i++)
        data[0][i] = (uint8_t)i;
    // Shift one channel right by two samples inside its own buffer.
    ASSERT_EQ(tq_samples_copy(data, data, 2, 0, 6, 2, TQ_SAMPLE_FMT_U8P), 0);
    // Samples 0 to 5 land at positions 2 to 7 and the first two stay. A simple forward copy would
    // read back what it had just written and end as 0 1 0 1 0 1 0 1.
    const uint8_t expect[8] = {0, 1, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(0, std::memcmp(data[0], expect, 8));
    // Silences two samples from position 6 on, so the 5 that the copy left at position 7 becomes
    // 0x80.
    ASSERT_EQ(tq_samples_set_silence(data, 6, 2, 2, TQ_SAMPLE_FMT_U8P), 0);
    EXPECT_EQ(data[0][7], 0x80);
    tq_freep(&data[0]);

    uint8_t *s16[1];
    ASSERT_GT(tq_samples_alloc(s16, nullptr, 2, 4, TQ_SAMPLE_FMT_S16, 1), 0);
    // Packed stereo puts 4 samples * 2 channels * 2 bytes = 16 bytes in a single plane, hence one
    // pointer. Signed formats are silent at zero.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(s16[0][i], 0);
    tq_freep(&s16[0]);
}
