/*
 * Checks the conversions between frame numbers, packed 32-bit timecodes and text. The expected
 * strings carry the drop-frame state in their last separator, a semicolon when it applies and a
 * colon otherwise. Frame numbers are turned into text both directly and through the packed form,
 * and the two results must agree.
 */
#include <gtest/gtest.h>

#include <string>

#include "tqutil/timecode.h"

namespace {

// Packs a timecode with hours in the lowest byte, then minutes, seconds and frames, each as two
// BCD digits, and the drop flag in bit 30. For example, 23:59:59 frame 29 with drop gives
// 0x69595923. Nothing is masked, so ff must stay below 40 or its tens digit runs into the flag.
uint32_t smpte(unsigned hh, unsigned mm, unsigned ss, unsigned ff, bool drop)
{
    auto bcd = [](unsigned v) { return (v / 10) << 4 | v % 10; };
    return (uint32_t)drop << 30 | bcd(ff) << 24 | bcd(ss) << 16 | bcd(mm) << 8 | bcd(hh);
}

}  // namespace

TEST(TimecodeText, SmpteValues)
{
    char buf[TQ_TIMECODE_STR_SIZE];
    struct Case {
        uint32_t value;
        TQRational rate;
        int prevent_df, skip_field;
        const char *expect;
    };
    // In the fast-rate rows the stored 12 with the field bit set gives 12 * 2 + 1 = 25. That bit
    // is 23 at 60 fps but 7 at 50 fps. With skip_field set the stored 12 is printed as it is.
    const Case cases[] = {
        {smpte(1, 2, 3, 4, false), {25, 1}, 0, 0, "01:02:03:04"},
        {smpte(23, 59, 59, 29, true), {30000, 1001}, 0, 0, "23:59:59;29"},
        {smpte(23, 59, 59, 29, true), {30000, 1001}, 1, 0, "23:59:59:29"},
        // Above 30 fps the stored number counts frame pairs; the field bit picks one.
        {smpte(0, 0, 1, 12, false) | 1u << 23, {60, 1}, 0, 0, "00:00:01:25"},
        {smpte(0, 0, 1, 12, false) | 1u << 7, {50, 1}, 0, 0, "00:00:01:25"},
        {smpte(0, 0, 1, 12, false) | 1u << 23, {60, 1}, 0, 1, "00:00:01:12"},
        {0xffffffffu, {25, 1}, 0, 0, "00:00:00;00"},  // invalid BCD digits read as 0
    };
    for (const Case &c : cases)
        EXPECT_STREQ(tq_timecode_make_smpte_tc_string2(buf, c.rate, c.value, c.prevent_df, c.skip_field), c.expect);
    EXPECT_STREQ(tq_timecode_make_smpte_tc_string(buf, smpte(10, 0, 0, 1, true), 0), "10:00:00;01");
}

TEST(TimecodeText, MpegGopValue)
{
    char buf[TQ_TIMECODE_STR_SIZE];
    // These fields are plain binary, not BCD: frames from bit 0, seconds from bit 6, minutes from
    // bit 13 and hours from bit 19. Bit 24 is the drop flag.
    uint32_t tc = 10u << 19 | 20u << 13 | 30u << 6 | 5u;
    EXPECT_STREQ(tq_timecode_make_mpeg_tc_string(buf, tc), "10:20:30:05");
    EXPECT_STREQ(tq_timecode_make_mpeg_tc_string(buf, tc | 1u << 24), "10:20:30;05");
}

TEST(TimecodeFrames, DropFrameSkipsLabelsExceptEveryTenthMinute)
{
    TQTimecode tc;
    ASSERT_EQ(tq_timecode_init(&tc, TQRational{30000, 1001}, TQ_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    char buf[TQ_TIMECODE_STR_SIZE];
    struct Case {
        int frame;
        const char *expect;
    };
    // Frame 1800 is labelled ;02 because ;00 and ;01 are skipped when a minute begins. Ten minutes
    // skip two labels in nine of their minutes, so the tenth begins at frame 18000 - 18 = 17982
    // with ;00 present.
    const Case cases[] = {{0, "00:00:00;00"}, {1799, "00:00:59;29"}, {1800, "00:01:00;02"},
                          {17982, "00:10:00;00"}, {17981, "00:09:59;29"}};
    for (const Case &c : cases) {
        EXPECT_STREQ(tq_timecode_make_string(&tc, buf, c.frame), c.expect) << c.frame;
        uint32_t v = tq_timecode_get_smpte_from_framenum(&tc, c.frame);
        EXPECT_STREQ(tq_timecode_make_smpte_tc_string2(buf, tc.rate, v, 0, 0), c.expect) << c.frame;
    }
    TQTimecode parsed;
    ASSERT_EQ(tq_timecode_init_from_string(&parsed, TQRational{30000, 1001}, "00:01:00;02", nullptr), 0);
    // The label counts as 60 * 30 + 2 = 1802, less the two skipped labels, which gives 1800.
    EXPECT_EQ(parsed.start, 1800);
}

TEST(TimecodeFrames, NonDropRatesAndErrors)
{
    TQTimecode tc;
    // A start of 90000 frames is one hour at 25 fps, and frame 61 adds 2 seconds and 11 frames.
    ASSERT_EQ(tq_timecode_init(&tc, TQRational{25, 1}, 0, 90000, nullptr), 0);
    char buf[TQ_TIMECODE_STR_SIZE];
    EXPECT_STREQ(tq_timecode_make_string(&tc, buf, 61), "01:00:02:11");
    // The start is 25 hours, which the flag wraps to 1.
    ASSERT_EQ(tq_timecode_init(&tc, TQRational{25, 1}, TQ_TIMECODE_FLAG_24HOURSMAX, 25 * 3600 * 25, nullptr), 0);
    EXPECT_STREQ(tq_timecode_make_string(&tc, buf, 0), "01:00:00:00");
    // Rejected in turn: drop-frame at 25 fps, a zero rate, frame label 25 where labels end at 24,
    // and text that does not parse.
    EXPECT_LT(tq_timecode_init(&tc, TQRational{25, 1}, TQ_TIMECODE_FLAG_DROPFRAME, 0, nullptr), 0);
    EXPECT_LT(tq_timecode_init(&tc, TQRational{0, 1}, 0, 0, nullptr), 0);
    EXPECT_LT(tq_timecode_init_from_string(&tc, TQRational{25, 1}, "00:00:00:25", nullptr), 0);
    EXPECT_LT(tq_timecode_init_from_string(&tc, TQRational{25, 1}, "garbage", nullptr), 0);
}
