// Geometry filters on small numbered frames: crop, pad, hflip, vflip, transpose, rotate.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "convert_filters_support.h"
#include "tqutil/pixdesc.h"

namespace {

struct Case {
    const char *desc;
    int w, h;
    std::function<int(int x, int y)> expect;  // expected value at output (x, y), from a 4x3 input
};

int numbered(int x, int y) { return 10 * y + x + 1; }

TEST(GeometryFilters, MovePixelsWhereExpected)
{
    const Case cases[] = {
        {"crop=2:2:1:1", 2, 2, [](int x, int y) { return numbered(x + 1, y + 1); }},
        // The form the transcoder writes for its cropping values (left 1, right 1, top 0, bottom 1).
        {"crop=w=iw-1-1:h=ih-0-1:x=1:y=0:exact=1", 2, 2, [](int x, int y) { return numbered(x + 1, y); }},
        {"crop=w=iw*2", 0, 0, nullptr},  // larger than the input: the graph must fail
        {"crop=iw-2:ih-1", 2, 2, [](int x, int y) { return numbered(x + 1, y); }},  // centred: x=1, y=0
        {"pad=6:5:1:2:color=white", 6, 5,
         [](int x, int y) { return (x >= 1 && x < 5 && y >= 2 && y < 5) ? numbered(x - 1, y - 2) : 235; }},
        {"pad=w=iw+2:h=ih:x=-1:y=0", 6, 3, [](int x, int y) { return x >= 1 && x < 5 ? numbered(x - 1, y) : 16; }},
        {"hflip", 4, 3, [](int x, int y) { return numbered(3 - x, y); }},
        {"vflip", 4, 3, [](int x, int y) { return numbered(x, 2 - y); }},
        {"transpose=clock", 3, 4, [](int x, int y) { return numbered(y, 2 - x); }},
        {"transpose=cclock", 3, 4, [](int x, int y) { return numbered(3 - y, x); }},
        {"transpose=clock_flip", 3, 4, [](int x, int y) { return numbered(3 - y, 2 - x); }},
        {"transpose=0", 3, 4, [](int x, int y) { return numbered(y, x); }},
        {"transpose=dir=1:passthrough=portrait", 3, 4, [](int x, int y) { return numbered(y, 2 - x); }},
        {"transpose=dir=1:passthrough=landscape", 4, 3, numbered},
        {"rotate=PI", 4, 3, [](int x, int y) { return numbered(3 - x, 2 - y); }},
        {"rotate=0:bilinear=0", 4, 3, numbered},
    };
    for (const auto &c : cases) {
        TQFrame *in = numbered_gray(4, 3);
        TQFrame *out = run_one(in, c.desc);
        tq_frame_free(&in);
        if (!c.expect) {
            EXPECT_EQ(out, nullptr) << c.desc;
            tq_frame_free(&out);
            continue;
        }
        ASSERT_TRUE(out) << c.desc;
        ASSERT_EQ(out->width, c.w) << c.desc;
        ASSERT_EQ(out->height, c.h) << c.desc;
        for (int y = 0; y < c.h; y++)
            for (int x = 0; x < c.w; x++)
                EXPECT_EQ(pix(out, 0, x, y), c.expect(x, y)) << c.desc << " at " << x << "," << y;
        tq_frame_free(&out);
    }
}

TEST(GeometryFilters, RotateQuarterTurnFillsTheCorners)
{
    // A 4x4 picture turned by 90 degrees clockwise keeps its size: (x, y) shows (y, 3 - x).
    TQFrame *in = numbered_gray(4, 4);
    TQFrame *out = run_one(in, "rotate=a=PI/2:c=white:bilinear=0");
    tq_frame_free(&in);
    ASSERT_TRUE(out);
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++)
            EXPECT_EQ(pix(out, 0, x, y), numbered(y, 3 - x)) << x << "," << y;
    tq_frame_free(&out);
    // A wider output leaves uncovered areas in the fill colour.
    in = numbered_gray(4, 2);
    out = run_one(in, "rotate=0:ow=6:oh=2:c=white");
    tq_frame_free(&in);
    ASSERT_TRUE(out);
    EXPECT_EQ(pix(out, 0, 0, 0), 235);
    EXPECT_EQ(pix(out, 0, 1, 0), numbered(0, 0));
    EXPECT_EQ(pix(out, 0, 5, 1), 235);
    tq_frame_free(&out);
}

TEST(GeometryFilters, SubsampledFormatsKeepTheirChroma)
{
    // Crop on yuv420p moves chroma by half as much, on whole chroma samples.
    TQFrame *in = alloc_video(TQ_PIX_FMT_YUV420P, 8, 4);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 4; x++)
            set_pix(in, 1, x, y, 50 + 10 * y + x);
    TQFrame *out = run_one(in, "crop=4:2:2:2");
    ASSERT_TRUE(out);
    EXPECT_EQ(pix(out, 1, 0, 0), 50 + 10 + 1);
    tq_frame_free(&out);
    // Packed 4:2:2 goes through a converter first and comes out planar.
    TQFrame *yuyv = alloc_video(TQ_PIX_FMT_YUYV422, 4, 2);
    out = run_one(yuyv, "hflip");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->format, TQ_PIX_FMT_YUV422P);
    tq_frame_free(&out);
    tq_frame_free(&yuyv);
    tq_frame_free(&in);
}

} // namespace
