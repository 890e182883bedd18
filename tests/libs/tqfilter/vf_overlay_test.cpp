// Composition: overlay with alpha and positions, and the stacking filters.
#include <gtest/gtest.h>

#include <string>

#include "convert_filters_support.h"
#include "tqutil/pixdesc.h"

namespace {

// Feeds small gray, alpha and palette pictures into graphs built from a text description, then
// checks chosen pixels of the composed result. An argument string describes each source to
// build(), and the [in0], [in1] labels tie the sources to the filter's inputs in that order.
// Frames go in by input index, the inputs are closed with an end time, and after that the sink is
// drained into a Delivered. Pixels numbered by position show where an output pixel came from, so a
// wrong offset gives a wrong number. A pushed frame still belongs to the test, which frees it.
std::string src_args(const char *fmt, int w, int h)
{
    // With a time base of 1/25 one tick is one frame at 25 per second, so the frame number n can
    // serve directly as the timestamp.
    return std::string("video_size=") + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=" + fmt +
           ":time_base=1/25:pixel_aspect=1/1";
}

// Pushes `frames` frames per input (made by make(i, n)), ends all inputs, drains.
void run(ChainGraph &g, int frames, TQFrame *(*make)(int input, int n), Delivered *out, int inputs)
{
    // Frame n goes to each input before frame n + 1 goes to any, so the inputs advance together. A
    // failing ASSERT leaves this helper only, so callers still check the number of delivered
    // frames themselves.
    for (int n = 0; n < frames; n++)
        for (int i = 0; i < inputs; i++) {
            TQFrame *f = make(i, n);
            ASSERT_EQ(g.push(i, f), 0);
            tq_frame_free(&f);
        }
    // The frames are stamped 0 to frames - 1, so the end time is one past the last of them.
    ASSERT_EQ(g.close_all(frames), 0);
    drain_sink(g.sink, out, true);
}

TEST(OverlayFilter, BlendsWithAlphaAtTheGivenPosition)
{
    ChainGraph g;
    // W and H are the main picture's size, w and h the overlay's: x = 6 - 2 - 1 = 3, so the
    // overlay covers columns 3 and 4 of rows 1 and 2.
    ASSERT_EQ(g.build({src_args("gray", 6, 4), src_args("ya8", 2, 2)}, "[in0][in1]overlay=x=W-w-1:y=1[out]"), 0);
    Delivered d;
    run(g, 2, [](int input, int n) {
        if (input == 0)
            return numbered_gray(6, 4, n);
        TQFrame *o = alloc_video(TQ_PIX_FMT_YA8, 2, 2, n);
        // Indexed [y][x] like the picture: the half transparent pixel is bottom left, which lands
        // at (3, 2) of the output.
        const int alpha[2][2] = {{255, 0}, {128, 255}};
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) {
                set_pix(o, 0, x, y, 200);
                set_pix(o, 1, x, y, alpha[y][x]);
            }
        return o;
    }, &d, 2);
    ASSERT_EQ(d.frames.size(), 2u);
    const TQFrame *f = d.frames[1];
    EXPECT_EQ(f->format, TQ_PIX_FMT_GRAY8);
    EXPECT_EQ(pix(f, 0, 3, 1), 200);                                  // opaque
    EXPECT_EQ(pix(f, 0, 4, 1), 10 * 1 + 4 + 1);                       // transparent
    // The main pixel at (3, 2) is 10 * 2 + 3 + 1 = 24. With alpha 128 the sum is 3048 + 25600 +
    // 127 = 28775, and dividing by 255 gives 112; the 127 makes the division round to nearest.
    EXPECT_EQ(pix(f, 0, 3, 2), (24 * 127 + 200 * 128 + 127) / 255);   // half
    EXPECT_EQ(pix(f, 0, 0, 0), 1);                                    // outside
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 1}));
}

TEST(OverlayFilter, PaletteOverlayIsConvertedAndBlended)
{
    // A subtitle-like pal8 picture: index 0 transparent, index 1 opaque white.
    ChainGraph g;
    ASSERT_EQ(g.build({src_args("yuv444p", 4, 2), src_args("pal8", 2, 1)}, "[in0][in1]overlay=1:1[out]"), 0);
    TQFrame *m = alloc_video(TQ_PIX_FMT_YUV444P, 4, 2);
    for (int c = 0; c < 3; c++)
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 4; x++)
                set_pix(m, c, x, y, c ? 128 : 16);
    TQFrame *o = alloc_video(TQ_PIX_FMT_PAL8, 2, 1);
    // For pal8, plane 0 holds one index per pixel and plane 1 the 32-bit colours, with alpha in
    // the top byte.
    uint32_t *pal = (uint32_t *)o->data[1];
    pal[0] = 0x00000000;
    pal[1] = 0xffffffff;
    o->data[0][0] = 1;
    o->data[0][1] = 0;
    ASSERT_EQ(g.push(0, m), 0);
    ASSERT_EQ(g.push(1, o), 0);
    tq_frame_free(&m);
    tq_frame_free(&o);
    ASSERT_EQ(g.close_all(1), 0);
    Delivered d;
    drain_sink(g.sink, &d, true);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0]->format, TQ_PIX_FMT_YUV444P);
    // The overlay starts at (1, 1), so its index 1 pixel lands here and its index 0 pixel one
    // column to the right. Full white in the palette becomes limited range luma, 235 and not 255.
    EXPECT_EQ(pix(d.frames[0], 0, 1, 1), 235);  // white where the palette is opaque
    EXPECT_EQ(pix(d.frames[0], 0, 2, 1), 16);   // untouched where it is transparent
    EXPECT_EQ(pix(d.frames[0], 0, 1, 0), 16);
}

TEST(OverlayFilter, EofActionDecidesAfterTheOverlayEnds)
{
    // last_value is what the last delivered frame shows at (0, 1), the one pixel the overlay
    // covers: 99 while the overlay is drawn, 1 + 10 when the main picture shows through.
    struct Case { const char *opts; size_t frames; int last_value; };
    // Main has 4 frames, the overlay only the first 2.
    const Case cases[] = {{"eof_action=repeat", 4, 99}, {"eof_action=pass", 4, 1 + 10}, {"eof_action=endall", 2, 99},
                          {"shortest=1", 2, 99}};
    for (const auto &c : cases) {
        ChainGraph g;
        std::string desc = std::string("[in0][in1]overlay=0:1:") + c.opts + "[out]";
        ASSERT_EQ(g.build({src_args("gray", 4, 3), src_args("gray", 1, 1)}, desc.c_str()), 0) << c.opts;
        for (int n = 0; n < 4; n++) {
            TQFrame *m = numbered_gray(4, 3, n);
            ASSERT_EQ(g.push(0, m), 0);
            tq_frame_free(&m);
            if (n < 2) {
                TQFrame *o = alloc_video(TQ_PIX_FMT_GRAY8, 1, 1, n);
                set_pix(o, 0, 0, 0, 99);
                ASSERT_EQ(g.push(1, o), 0);
                tq_frame_free(&o);
            }
            // The overlay ends at time 2 while the main input goes on with frames 2 and 3. Closing
            // it here, before those are pushed, lets the graph know that no overlay frame will
            // come for them.
            if (n == 1) {
                ASSERT_EQ(tq_buffersrc_close(g.srcs[1], 2, 0), 0);
            }
        }
        ASSERT_EQ(tq_buffersrc_close(g.srcs[0], 4, 0), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), c.frames) << c.opts;
        EXPECT_EQ(pix(d.frames.back(), 0, 0, 1), c.last_value) << c.opts;
    }
}

TEST(StackFilters, PlaceInputsByLayout)
{
    // The output pixel (probe_x, probe_y) must come from pixel (in_x, in_y) of the given input. In
    // the last layout the second picture starts at (4 + 2, 3), so the probe (7, 4) is its pixel
    // (1, 1).
    struct Case { const char *desc; int w, h; int inputs; int probe_x, probe_y, input, in_x, in_y; };
    const Case cases[] = {
        {"hstack", 8, 3, 2, 5, 1, 1, 1, 1},
        {"vstack=inputs=3", 4, 9, 3, 2, 7, 2, 2, 1},
        {"xstack=inputs=3:layout=0_0|w0_0|0_h0", 8, 6, 3, 1, 4, 2, 1, 1},
        {"xstack=inputs=2:layout=0_0|w0+2_h0", 10, 6, 2, 7, 4, 1, 1, 1},
    };
    for (const auto &c : cases) {
        ChainGraph g;
        std::string labels;
        std::vector<std::string> srcs;
        for (int i = 0; i < c.inputs; i++) {
            labels += "[in" + std::to_string(i) + "]";
            srcs.push_back(src_args("gray", 4, 3));
        }
        std::string desc = labels + c.desc + "[out]";
        ASSERT_EQ(g.build(srcs, desc.c_str()), 0) << c.desc;
        Delivered d;
        for (int i = 0; i < c.inputs; i++) {
            TQFrame *f = numbered_gray(4, 3);
            // Adding 100 per input makes the value name its source as well as its position. Three
            // inputs are the limit: the largest value is 200 + 20 + 3 + 1 = 224, and a fourth
            // input would overflow a byte.
            for (int y = 0; y < 3; y++)
                for (int x = 0; x < 4; x++)
                    set_pix(f, 0, x, y, 100 * i + 10 * y + x + 1);
            ASSERT_EQ(g.push(i, f), 0);
            tq_frame_free(&f);
        }
        ASSERT_EQ(g.close_all(1), 0);
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), 1u) << c.desc;
        const TQFrame *o = d.frames[0];
        EXPECT_EQ(o->width, c.w) << c.desc;
        EXPECT_EQ(o->height, c.h) << c.desc;
        EXPECT_EQ(pix(o, 0, c.probe_x, c.probe_y), 100 * c.input + 10 * c.in_y + c.in_x + 1) << c.desc;
        EXPECT_EQ(pix(o, 0, 0, 0), 1) << c.desc;
    }
    // The gap of the last layout is filled (black when no colour is given).
    ChainGraph g;
    // The second picture starts at x = 2 + 1 = 3, which leaves column 2 covered by neither input.
    // The expected 235 is plain white: the alpha of the fill colour does not dim it.
    ASSERT_EQ(g.build({src_args("gray", 2, 2), src_args("gray", 2, 2)},
                      "[in0][in1]xstack=layout=0_0|w0+1_0:fill=white@0.5[out]"), 0);
    Delivered d;
    run(g, 1, [](int, int n) { return numbered_gray(2, 2, n); }, &d, 2);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(pix(d.frames[0], 0, 2, 0), 235);
    ChainGraph bad;
    // hstack needs inputs of equal height, so 3 against 2 rows must already fail when the graph is
    // configured.
    EXPECT_LT(bad.build({src_args("gray", 4, 3), src_args("gray", 4, 2)}, "[in0][in1]hstack[out]"), 0);
}

TEST(StackFilters, EndedInputsRepeatTheirLastFrameUnlessShortest)
{
    for (int shortest : {0, 1}) {
        ChainGraph g;
        std::string desc = std::string("[in0][in1]hstack=shortest=") + std::to_string(shortest) + "[out]";
        ASSERT_EQ(g.build({src_args("gray", 2, 2), src_args("gray", 2, 2)}, desc.c_str()), 0);
        for (int n = 0; n < 3; n++) {
            TQFrame *f = numbered_gray(2, 2, n);
            ASSERT_EQ(g.push(0, f), 0);
            // Only the first frame reaches the second input. The other two outputs can only be
            // made by repeating it, which shortest=1 forbids.
            if (n == 0) {
                ASSERT_EQ(g.push(1, f), 0);
            }
            tq_frame_free(&f);
        }
        ASSERT_EQ(g.close_all(3), 0);
        Delivered d;
        drain_sink(g.sink, &d);
        EXPECT_EQ(d.pts.size(), shortest ? 1u : 3u) << shortest;
    }
}

} // namespace
