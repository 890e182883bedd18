// "scale" and the converter the graph inserts: sizes from expressions, content, and the
// automatic conversion between filters that disagree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "convert_filters_support.h"
#include "tqutil/pixdesc.h"

namespace {

// Runs the scale filter, named in the description or put in by the graph itself, and checks sizes,
// pixel values and colour tags. Most tests describe one source, build the graph, push a frame of
// known content, close the input and drain the sink. Size, format and range are settled when the
// graph is configured, so they can be read from the sink before a frame is pushed. Options that
// shape the graph therefore have to be in place before it is built. Values that pass through a
// range conversion are mostly compared with a tolerance of 1 for rounding.
const char *gray_src(int w, int h)
{
    // The returned pointer refers to this shared string and holds only until the next call, so the
    // result is handed straight to build().
    static std::string s;
    s = "video_size=" + std::to_string(w) + "x" + std::to_string(h) + ":pix_fmt=gray:time_base=1/25:pixel_aspect=1/1";
    return s.c_str();
}

TEST(ScaleFilter, OutputSizeFollowsTheExpressions)
{
    // The input is 32x16, a ratio of 2:1. A size of -1 follows from the other side and the ratio,
    // -2 also keeps it even, and 0 takes the input's size. Fitting into 40x40 gives 40x20 when the
    // size may only decrease, and 80x40 when it may only increase.
    struct Case { const char *args; int w, h; };
    const Case cases[] = {
        {"iw/2:-1", 16, 8},          {"-2:10", 20, 10},        {"w=48:h=ih", 48, 16},
        {"0:0", 32, 16},             {"oh*2:12", 24, 12},      {"40:40:force_original_aspect_ratio=decrease", 40, 20},
        {"40:40:force_original_aspect_ratio=increase", 80, 40}, {"s=8x6", 8, 6},
        // Options of the scaler itself reach it through the filter.
        {"16:8:tqs_flags=area:param0=1", 16, 8},
    };
    for (const auto &c : cases) {
        ChainGraph g;
        std::string desc = std::string("[in0]scale=") + c.args + "[out]";
        ASSERT_EQ(g.build({gray_src(32, 16)}, desc.c_str()), 0) << c.args;
        EXPECT_EQ(tq_buffersink_get_w(g.sink), c.w) << c.args;
        EXPECT_EQ(tq_buffersink_get_h(g.sink), c.h) << c.args;
    }
    ChainGraph bad;
    // An unknown name in a size expression has to stop the build, not pass as some default size.
    EXPECT_LT(bad.build({gray_src(32, 16)}, "[in0]scale=nonsense_var:10[out]"), 0);
}

TEST(ScaleFilter, NeighbourUpscaleDuplicatesPixels)
{
    ChainGraph g;
    ASSERT_EQ(g.build({gray_src(3, 2)}, "[in0]scale=6:4:flags=neighbor[out]"), 0);
    TQFrame *f = alloc_video(TQ_PIX_FMT_GRAY8, 3, 2);
    const int v[2][3] = {{10, 20, 30}, {40, 50, 60}};
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            set_pix(f, 0, x, y, v[y][x]);
    ASSERT_EQ(g.push(0, f), 0);
    tq_frame_free(&f);
    ASSERT_EQ(g.close_all(1), 0);
    Delivered d;
    drain_sink(g.sink, &d, true);
    ASSERT_EQ(d.frames.size(), 1u);
    const TQFrame *o = d.frames[0];
    ASSERT_EQ(o->width, 6);
    // Both sides double, so each source pixel fills a 2x2 block: output (5, 3) is v[1][2] = 60.
    // Any smoothing between neighbours would show as a value in between.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++)
            EXPECT_EQ(pix(o, 0, x, y), v[y / 2][x / 2]) << x << "," << y;
}

TEST(ScaleFilter, GraphInsertsAConverterBeforeFormat)
{
    ChainGraph g;
    ASSERT_EQ(g.build({"video_size=8x4:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1"}, "[in0]format=gray[out]"), 0);
    // The description names only the format filter, so a filter called scale in the list can only
    // have been added by the graph.
    bool found = false;
    for (unsigned i = 0; i < g.g->nb_filters; i++)
        found |= !strcmp(g.g->filters[i]->filter->name, "scale");
    EXPECT_TRUE(found);
    EXPECT_EQ(tq_buffersink_get_format(g.sink), TQ_PIX_FMT_GRAY8);
    TQFrame *f = make_video_frame(8, 4, 0, 100);
    ASSERT_EQ(g.push(0, f), 0);
    tq_frame_free(&f);
    ASSERT_EQ(g.close_all(1), 0);
    Delivered d;
    drain_sink(g.sink, &d, true);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0]->format, TQ_PIX_FMT_GRAY8);
    EXPECT_EQ(pix(d.frames[0], 0, 5, 3), 100);  // luma kept, same range
}

TEST(ScaleFilter, RangeAndMatrixOptionsChangeTheValues)
{
    // Expanding to full range takes 16 to (16 - 16) * 255 / 219 = 0. Read as full range and
    // squeezed into limited, the same 16 becomes 16 + 16 * 219 / 255, about 30.
    struct Case { const char *args; int expect_luma; int range; };
    // Input luma 16 (black in limited range) and 235 (white).
    const Case cases[] = {{"out_range=full", 0, TQCOL_RANGE_JPEG}, {"out_range=tv", 16, TQCOL_RANGE_MPEG},
                          {"in_range=full:out_range=limited", 16 + 14, TQCOL_RANGE_MPEG}};
    for (const auto &c : cases) {
        ChainGraph g;
        std::string desc = std::string("[in0]scale=") + c.args + "[out]";
        ASSERT_EQ(g.build({"video_size=4x2:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1:range=1"}, desc.c_str()), 0)
            << c.args;
        EXPECT_EQ(tq_buffersink_get_color_range(g.sink), c.range) << c.args;
        TQFrame *f = make_video_frame(4, 2, 0, 16);
        // The frame is tagged as limited range, so in the last case in_range=full has to win over
        // the tag for luma 30 to come out.
        f->color_range = TQCOL_RANGE_MPEG;
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(1), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), 1u) << c.args;
        EXPECT_NEAR(pix(d.frames[0], 0, 1, 1), c.expect_luma, 1) << c.args;
    }
    // BT.709 and BT.601 read the same YUV as different RGB.
    int green[2];
    // The chroma is far from neutral, since the matrices differ in how much Cb and Cr they take
    // from green. For Cb 90 and Cr 200 the two results lie about 13 apart, well over the 5 asked
    // for below.
    const char *matrices[] = {"bt709", "bt601"};
    for (int i = 0; i < 2; i++) {
        ChainGraph g;
        std::string desc = std::string("[in0]scale=in_color_matrix=") + matrices[i] + ",format=rgb24[out]";
        ASSERT_EQ(g.build({"video_size=2x2:pix_fmt=yuv444p:time_base=1/25:pixel_aspect=1/1"}, desc.c_str()), 0);
        TQFrame *f = alloc_video(TQ_PIX_FMT_YUV444P, 2, 2);
        for (int y = 0; y < 2; y++)
            for (int x = 0; x < 2; x++) {
                set_pix(f, 0, x, y, 120);
                set_pix(f, 1, x, y, 90);
                set_pix(f, 2, x, y, 200);
            }
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(1), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), 1u);
        // For rgb24 component 1 is green, the channel that depends on both chroma values.
        green[i] = pix(d.frames[0], 1, 0, 0);
    }
    EXPECT_GT(std::abs(green[0] - green[1]), 5);
}

TEST(ScaleFilter, InsertedConverterTakesTheGraphsScalerOptions)
{
    for (bool full : {false, true}) {
        // The options must be set before build(), because the converter is created while the graph
        // is configured. As no scale is written in the description, they can reach the converter
        // only through the graph.
        ChainGraph g;
        if (full)
            g.tqs_opts = "flags=neighbor:out_range=full";
        ASSERT_EQ(g.build({"video_size=4x2:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1:range=1"}, "[in0]format=gray[out]"),
                  0);
        TQFrame *f = make_video_frame(4, 2, 0, 16);
        f->color_range = TQCOL_RANGE_MPEG;
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(1), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), 1u);
        EXPECT_EQ(pix(d.frames[0], 0, 0, 0), full ? 0 : 16) << full;
    }
}

TEST(ScaleFilter, ConversionsOffMeansTheGraphFails)
{
    // This test makes its graph by hand and looks the filters up by name, so they have to be
    // registered first.
    register_convert_filters();
    ChainGraph g;
    g.g = nullptr;
    TQFilterGraph *graph = tqfilter_graph_alloc();
    // Conversion must be switched off before the graph is configured, as that is when converters
    // would be inserted.
    tqfilter_graph_set_auto_convert(graph, TQFILTER_AUTO_CONVERT_NONE);
    TQFilterContext *src = nullptr, *fmt = nullptr, *sink = nullptr;
    ASSERT_EQ(tqfilter_graph_create_filter(&src, tqfilter_get_by_name("buffer"), "in",
                                           "video_size=8x4:pix_fmt=yuv420p:time_base=1/25", nullptr, graph), 0);
    ASSERT_EQ(tqfilter_graph_create_filter(&fmt, tqfilter_get_by_name("format"), "f", "pix_fmts=gray", nullptr, graph), 0);
    ASSERT_EQ(tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph), 0);
    // Linking succeeds although yuv420p meets a filter that accepts only gray: formats are not
    // compared until the graph is configured, and that is the call which must fail.
    ASSERT_EQ(tqfilter_link(src, 0, fmt, 0), 0);
    ASSERT_EQ(tqfilter_link(fmt, 0, sink, 0), 0);
    EXPECT_LT(tqfilter_graph_config(graph, nullptr), 0);
    // The graph owns the filters created in it, so this one call also releases them after the
    // failed configuration.
    tqfilter_graph_free(&graph);
}

} // namespace

namespace {

// White RGB turned into YUV: limited range unless a range is asked for, wherever in the
// chain the request stands (also on a scale that still outputs RGB, or on the format filter
// an encoder's range option becomes). The pictures name the matrix they were made with:
// the scaler's BT.601 unless another was asked for.
TEST(ScaleFilter, RgbBecomesLimitedYuvUnlessARangeIsAsked)
{
    // Rows that leave out space expect the BT.601 tag. Gray has no chroma and so needs no matrix,
    // which is why its row expects the tag to stay unspecified.
    struct Case {
        const char *chain;
        int luma;
        int range;
        int space = TQCOL_SPC_SMPTE170M;
    } cases[] = {
        {"format=yuv420p", 235, TQCOL_RANGE_MPEG},
        {"scale=out_range=tv,format=yuv420p", 235, TQCOL_RANGE_MPEG},
        {"scale=out_range=pc,format=yuv420p", 255, TQCOL_RANGE_JPEG},
        {"scale=out_range=full,null,format=yuv444p", 255, TQCOL_RANGE_JPEG},
        {"format=yuv420p,scale=out_range=pc", 255, TQCOL_RANGE_JPEG},
        {"format=pix_fmts=yuv420p:color_ranges=pc", 255, TQCOL_RANGE_JPEG},
        {"format=pix_fmts=yuv420p:color_ranges=tv", 235, TQCOL_RANGE_MPEG},
        {"format=pix_fmts=yuv420p:color_spaces=bt709", 235, TQCOL_RANGE_MPEG, TQCOL_SPC_BT709},
        {"format=gray", 235, TQCOL_RANGE_MPEG, TQCOL_SPC_UNSPECIFIED},
    };
    for (const Case &c : cases) {
        ChainGraph g;
        std::string desc = std::string("[in0]") + c.chain + "[out]";
        ASSERT_EQ(g.build({"video_size=4x2:pix_fmt=rgb24:time_base=1/25:pixel_aspect=1/1"}, desc.c_str()), 0)
            << c.chain;
        // The range is checked twice, here as negotiated for the link and below on the delivered
        // frame. Both have to agree with the luma, or a consumer would read the picture with the
        // wrong levels.
        EXPECT_EQ(tq_buffersink_get_color_range(g.sink), c.range) << c.chain;
        TQFrame *f = alloc_video(TQ_PIX_FMT_RGB24, 4, 2);
        for (int y = 0; y < 2; y++)
            memset(f->data[0] + y * f->linesize[0], 255, 12);
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(1), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_EQ(d.frames.size(), 1u) << c.chain;
        // White is 235 in limited range and 255 in full range, so the luma shows whether the
        // values were converted and not merely tagged.
        EXPECT_NEAR(pix(d.frames[0], 0, 1, 1), c.luma, 1) << c.chain;
        EXPECT_EQ(d.frames[0]->color_range, c.range) << c.chain;
        EXPECT_EQ(d.frames[0]->colorspace, c.space) << c.chain;
    }
}

} // namespace
