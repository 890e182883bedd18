/*
 * Checks the lookups between media constants and their names, the text forms of timestamps and the
 * choice of a sample aspect ratio. Values without a name are expected as a null pointer, '?' or a
 * negative result, depending on the function.
 */
#include <gtest/gtest.h>

#include "tqutil/frame.h"
#include "tqutil/media_names.h"

TEST(MediaNames, MediaTypesAndPictureTypes)
{
    EXPECT_STREQ(tq_get_media_type_string(TQMEDIA_TYPE_VIDEO), "video");
    EXPECT_STREQ(tq_get_media_type_string(TQMEDIA_TYPE_SUBTITLE), "subtitle");
    EXPECT_STREQ(tq_get_media_type_string(TQMEDIA_TYPE_ATTACHMENT), "attachment");
    EXPECT_EQ(tq_get_media_type_string(TQMEDIA_TYPE_UNKNOWN), nullptr);
    EXPECT_EQ(tq_get_media_type_string(TQMEDIA_TYPE_NB), nullptr);
    // The position in the string is the picture type number; 0 and the out-of-range 99 give '?'.
    const char expect[] = "?IPBSipb";
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(tq_get_picture_type_char(t), expect[t]) << t;
    EXPECT_EQ(tq_get_picture_type_char(99), '?');
}

TEST(MediaNames, DispositionsNameSingleBitsOnly)
{
    EXPECT_STREQ(tq_disposition_to_string(0x1), "default");
    EXPECT_STREQ(tq_disposition_to_string(0x400), "attached_pic");
    EXPECT_STREQ(tq_disposition_to_string(1 << 21), "multilayer");
    EXPECT_EQ(tq_disposition_to_string(0x3), nullptr);
    EXPECT_EQ(tq_disposition_to_string(0), nullptr);
    EXPECT_EQ(tq_disposition_to_string(1 << 13), nullptr);
    EXPECT_EQ(tq_disposition_to_string((int)(1u << 31)), nullptr);
    int named = 0;
    // All 32 bits are tried, the sign bit included, hence the unsigned shift; each name must lead
    // back to its own bit.
    for (int bit = 0; bit < 32; bit++)
        if (const char *name = tq_disposition_to_string((int)(1u << bit))) {
            EXPECT_EQ(tq_disposition_from_string(name), (int)(1u << bit)) << name;
            named++;
        }
    EXPECT_EQ(named, 19);
    EXPECT_LT(tq_disposition_from_string("bogus"), 0);
}

TEST(MediaNames, TimestampTexts)
{
    EXPECT_STREQ(tq_ts2str(NO_TIMESTAMP).str, "NOPTS");
    EXPECT_STREQ(tq_ts2str(-42).str, "-42");
    EXPECT_STREQ(tq_ts2timestr(NO_TIMESTAMP, TQRational{1, 1000}).str, "NOPTS");
    EXPECT_STREQ(tq_ts2timestr(1500, TQRational{1, 1000}).str, "1.5");
    EXPECT_STREQ(tq_ts2timestr(1, TQRational{1, 3}).str, "0.333333");
}

TEST(MediaNames, SampleAspectRatioGuess)
{
    TQRational frame{4, 3};
    // A valid first ratio wins; with 0/1 the frame decides, and without a frame the second ratio
    // does.
    EXPECT_EQ(tq_guess_sample_aspect_ratio_of({16, 15}, {1, 1}, &frame).num, 16);
    EXPECT_EQ(tq_guess_sample_aspect_ratio_of({0, 1}, {1, 1}, &frame).num, 4);
    EXPECT_EQ(tq_guess_sample_aspect_ratio_of({0, 1}, {10, 11}, nullptr).num, 10);
    // A frame ratio takes the place of the second argument when it is given, so an invalid one
    // does not fall back to {1, 1}; the answer is 0/1.
    TQRational bad{-1, 0};
    TQRational r = tq_guess_sample_aspect_ratio_of({1, 0}, {1, 1}, &bad);
    EXPECT_EQ(r.num, 0);
    EXPECT_EQ(r.den, 1);
}
