// Timing and stream-shaping filters on small graphs with hand-computed results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "filter_test_support.h"
#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Sources named in0, in1, ... and sinks out0, out1, ... around a description.
struct MultiGraph {
    TQFilterGraph *g = tqfilter_graph_alloc();
    std::vector<TQFilterContext *> srcs, sinks;
    int ret = 0;
    MultiGraph(const char *src_kind, const char *src_args, int nb_in, const char *sink_kind, int nb_out,
               const char *desc)
    {
        TQFilterInOut *outputs = nullptr, *inputs = nullptr, **to = &outputs, **ti = &inputs;
        for (int i = 0; i < nb_in && ret >= 0; i++) {
            TQFilterContext *s = nullptr;
            std::string name = "in" + std::to_string(i);
            ret = tqfilter_graph_create_filter(&s, tqfilter_get_by_name(src_kind), name.c_str(), src_args, nullptr, g);
            srcs.push_back(s);
            *to = tqfilter_inout_alloc();
            (*to)->name = tq_strdup(name.c_str());
            (*to)->filter_ctx = s;
            to = &(*to)->next;
        }
        for (int i = 0; i < nb_out && ret >= 0; i++) {
            TQFilterContext *s = nullptr;
            std::string name = "out" + std::to_string(i);
            ret = tqfilter_graph_create_filter(&s, tqfilter_get_by_name(sink_kind), name.c_str(), nullptr, nullptr, g);
            sinks.push_back(s);
            *ti = tqfilter_inout_alloc();
            (*ti)->name = tq_strdup(name.c_str());
            (*ti)->filter_ctx = s;
            ti = &(*ti)->next;
        }
        if (ret >= 0)
            ret = tqfilter_graph_parse_ptr(g, desc, &inputs, &outputs, nullptr);
        if (ret >= 0)
            ret = tqfilter_graph_config(g, nullptr);
        tqfilter_inout_free(&inputs);
        tqfilter_inout_free(&outputs);
    }
    ~MultiGraph() { tqfilter_graph_free(&g); }

    void push_video(int src, std::vector<int64_t> pts)
    {
        for (int64_t p : pts) {
            TQFrame *f = make_video_frame(8, 8, p, (int)(16 + p % 200));
            EXPECT_EQ(tq_buffersrc_add_frame_flags(srcs[src], f, TQ_BUFFERSRC_FLAG_PUSH), 0);
            tq_frame_free(&f);
        }
    }
};

const char *kVideo = "video_size=8x8:pix_fmt=yuv420p:time_base=1/10";

TEST(FilterTiming, FpsDuplicatesAndDropsToTheGrid)
{
    // Input at 1/10 s units; output 5 fps (0.2 s slots, halves round up): 0 -> slot 0,
    // 1 -> slot 1 but 2 takes that slot too and replaces it, 8 -> slot 4 with slots 2 and 3
    // repeating frame 2.
    MultiGraph t("buffer", kVideo, 1, "buffersink", 1, "[in0]fps=fps=5[out0]");
    ASSERT_EQ(t.ret, 0);
    t.push_video(0, {0, 1, 2, 8});
    tq_buffersrc_close(t.srcs[0], 9, TQ_BUFFERSRC_FLAG_PUSH);
    Delivered d;
    drain_sink(t.sinks[0], &d, true);
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    std::vector<int> luma;
    for (TQFrame *f : d.frames)
        luma.push_back(f->data[0][0]);
    EXPECT_EQ(luma, (std::vector<int>{16, 18, 18, 18, 24}));
    EXPECT_EQ(tq_buffersink_get_time_base(t.sinks[0]).den, 5);
}

// The last frame covers the slots up to the input's end, rounded like the others: 25 fps
// for 2 s into 10 fps is 20 frames, not 21. "pass" sends it once even past the end, and a
// lone frame whose end rounds to its own slot is still sent.
TEST(FilterTiming, FpsEndsWhereTheInputEnds)
{
    struct Case {
        const char *desc;
        const char *input;
        std::vector<int64_t> pts;
        int64_t end;
        std::vector<int64_t> expect;
    } cases[] = {
        {"[in0]fps=fps=10[out0]", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 25,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"[in0]fps=fps=10:eof_action=pass[out0]", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25",
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}, 25,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"[in0]fps=fps=5[out0]", kVideo, {0}, 0, {0}},
        {"[in0]fps=fps=5[out0]", kVideo, {0, 2}, 9, {0, 1, 2, 3, 4}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        MultiGraph t("buffer", c.input, 1, "buffersink", 1, c.desc);
        ASSERT_EQ(t.ret, 0);
        t.push_video(0, c.pts);
        tq_buffersrc_close(t.srcs[0], c.end, TQ_BUFFERSRC_FLAG_PUSH);
        Delivered d;
        drain_sink(t.sinks[0], &d, true);
        EXPECT_EQ(d.pts, c.expect);
    }
}

TEST(FilterTiming, SelectKeepsFramesByExpression)
{
    struct Case {
        const char *desc;
        std::vector<int64_t> expect;
    } cases[] = {
        {"[in0]select='not(mod(n,3))'[out0]", {0, 3, 6, 9}},
        {"[in0]select=expr='gte(t,0.5)*lt(t,0.8)'[out0]", {5, 6, 7}},
        {"[in0]select=0[out0]", {}},
    };
    for (const auto &c : cases) {
        MultiGraph t("buffer", kVideo, 1, "buffersink", 1, c.desc);
        ASSERT_EQ(t.ret, 0) << c.desc;
        t.push_video(0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        tq_buffersrc_close(t.srcs[0], 10, TQ_BUFFERSRC_FLAG_PUSH);
        Delivered d;
        drain_sink(t.sinks[0], &d);
        EXPECT_EQ(d.pts, c.expect) << c.desc;
        EXPECT_EQ(d.end, ERRTAG_EOF);
    }
}

TEST(FilterTiming, SetptsAndSettbRewriteTimestamps)
{
    struct Case {
        const char *desc;
        std::vector<int64_t> expect;
        int tb_den;
    } cases[] = {
        {"[in0]setpts=2*PTS[out0]", {6, 8, 14}, 10},
        {"[in0]setpts=N[out0]", {0, 1, 2}, 10},
        {"[in0]setpts='PTS-STARTPTS'[out0]", {0, 1, 4}, 10},
        // No previous frame yet: the first timestamp is unknown.
        {"[in0]setpts='PREV_INPTS+1'[out0]", {NO_TIMESTAMP, 4, 5}, 10},
        {"[in0]settb=1/1000[out0]", {300, 400, 700}, 1000},
        {"[in0]settb=expr=intb/2[out0]", {6, 8, 14}, 20},
    };
    for (const auto &c : cases) {
        MultiGraph t("buffer", kVideo, 1, "buffersink", 1, c.desc);
        ASSERT_EQ(t.ret, 0) << c.desc;
        t.push_video(0, {3, 4, 7});
        tq_buffersrc_close(t.srcs[0], 8, TQ_BUFFERSRC_FLAG_PUSH);
        Delivered d;
        drain_sink(t.sinks[0], &d);
        EXPECT_EQ(d.pts, c.expect) << c.desc;
        EXPECT_EQ(tq_buffersink_get_time_base(t.sinks[0]).den, c.tb_den) << c.desc;
    }
}

TEST(FilterStreams, ConcatPlaysSegmentsInOrder)
{
    // Segment 1 is pushed first; its frames wait until segment 0 has ended.
    MultiGraph t("buffer", kVideo, 2, "buffersink", 1, "[in0][in1]concat=n=2:v=1:a=0[out0]");
    ASSERT_EQ(t.ret, 0);
    t.push_video(1, {100, 101});
    t.push_video(0, {0, 1, 2});
    tq_buffersrc_close(t.srcs[1], 102, TQ_BUFFERSRC_FLAG_PUSH);
    tq_buffersrc_close(t.srcs[0], 3, TQ_BUFFERSRC_FLAG_PUSH);
    Delivered d;
    drain_sink(t.sinks[0], &d, true);
    // Segment 0 lasts 0.3 s (three frames of 0.1 s); segment 1 starts there.
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(d.frames.size(), 5u);
    EXPECT_EQ(d.frames[3]->data[0][0], 16 + 100);
    EXPECT_EQ(d.end, ERRTAG_EOF);
}

TEST(FilterStreams, ConcatOriginDoesNotDependOnWhichStreamArrivesFirst)
{
    // Two segments of two video streams: a segment's origin is the earliest first frame of
    // its streams, whichever stream's frame the graph was handed first. a-d push the frames
    // of in0-in3, A-D end them.
    const std::vector<int64_t> frames[] = {{12, 13}, {10, 11, 12, 13}, {51}, {50}};
    const int64_t ends[] = {14, 14, 52, 51};
    for (const char *order : {"abcdABCD", "bacdABCD", "cdabABCD", "dcbaDCBA", "aAbBcCdD", "bBaAdDcC", "aAbBdcDC"}) {
        MultiGraph t("buffer", kVideo, 4, "buffersink", 2, "[in0][in1][in2][in3]concat=n=2:v=2:a=0[out0][out1]");
        ASSERT_EQ(t.ret, 0);
        for (const char *o = order; *o; o++) {
            if (*o >= 'a')
                t.push_video(*o - 'a', frames[*o - 'a']);
            else
                tq_buffersrc_close(t.srcs[*o - 'A'], ends[*o - 'A'], TQ_BUFFERSRC_FLAG_PUSH);
        }
        Delivered d0, d1;
        drain_sink(t.sinks[0], &d0, true);
        drain_sink(t.sinks[1], &d1, true);
        // Segment 0 starts at 10 and ends at 14; segment 1 starts at 50, placed at 4.
        EXPECT_EQ(d0.pts, (std::vector<int64_t>{2, 3, 5})) << order;
        EXPECT_EQ(d1.pts, (std::vector<int64_t>{0, 1, 2, 3, 4})) << order;
    }
}

TEST(FilterStreams, ConcatRefusesSegmentsThatDiffer)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *a = nullptr, *b = nullptr, *c = nullptr, *sink = nullptr;
    ASSERT_EQ(tqfilter_graph_create_filter(&a, tqfilter_get_by_name("buffer"), "a", kVideo, nullptr, g), 0);
    ASSERT_EQ(tqfilter_graph_create_filter(&b, tqfilter_get_by_name("buffer"), "b",
                                           "video_size=4x4:pix_fmt=yuv420p:time_base=1/10", nullptr, g),
              0);
    ASSERT_EQ(tqfilter_graph_create_filter(&c, tqfilter_get_by_name("concat"), "c", "n=2", nullptr, g), 0);
    ASSERT_EQ(tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "s", nullptr, nullptr, g), 0);
    ASSERT_EQ(tqfilter_link(a, 0, c, 0), 0);
    ASSERT_EQ(tqfilter_link(b, 0, c, 1), 0);
    ASSERT_EQ(tqfilter_link(c, 0, sink, 0), 0);
    tqfilter_graph_set_auto_convert(g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
    EXPECT_EQ(tqfilter_graph_config(g, nullptr), TQERROR(ENOSYS));
    tqfilter_graph_free(&g);
}

int constant(int64_t, int c) { return c ? 300 : 100; }
int other(int64_t, int c) { return c ? 30 : 10; }

TEST(FilterStreams, AmixSumsWithWeightsAndEndsByDurationRule)
{
    struct Case {
        const char *desc;
        std::vector<int> nb_samples;
        int first_left;  // first left-channel sample of the mix
    } cases[] = {
        // Normalised by the weight sum 2: (100 + 10) / 2.
        {"[in0][in1]amix[out0]", {100, 50}, 55},
        {"[in0][in1]amix=duration=shortest:normalize=0[out0]", {100}, 110},
        // The first input is the longer one: its last 50 samples are mixed alone.
        {"[in0][in1]amix=weights=1 3:normalize=0:duration=first[out0]", {100, 50}, 130},
        {"[in1][in0]amix=duration=first:normalize=0[out0]", {100}, 110},
    };
    for (const auto &c : cases) {
        MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=stereo", 2,
                     "abuffersink", 1, c.desc);
        ASSERT_EQ(t.ret, 0) << c.desc;
        TQFrame *f0 = make_s16_frame(150, 2, 0, constant), *f1 = make_s16_frame(100, 2, 0, other);
        ASSERT_EQ(tq_buffersrc_add_frame_flags(t.srcs[1], f1, TQ_BUFFERSRC_FLAG_PUSH), 0);
        ASSERT_EQ(tq_buffersrc_add_frame_flags(t.srcs[0], f0, TQ_BUFFERSRC_FLAG_PUSH), 0);
        tq_frame_free(&f0);
        tq_frame_free(&f1);
        tq_buffersrc_close(t.srcs[1], 100, TQ_BUFFERSRC_FLAG_PUSH);
        tq_buffersrc_close(t.srcs[0], 150, TQ_BUFFERSRC_FLAG_PUSH);
        Delivered d;
        drain_sink(t.sinks[0], &d, true);
        EXPECT_EQ(d.nb_samples, c.nb_samples) << c.desc;
        ASSERT_FALSE(d.frames.empty()) << c.desc;
        EXPECT_EQ(reinterpret_cast<const int16_t *>(d.frames[0]->data[0])[0], c.first_left) << c.desc;
        EXPECT_EQ(d.pts[0], 0);
        EXPECT_EQ(d.end, ERRTAG_EOF);
    }
}

TEST(FilterStreams, AmixRefusesWeightsThatAreNoPlainFactor)
{
    // A suffix or text after a weight was skipped, leaving the number as a bare ratio.
    for (const char *weights : {"1 0.5dB", "1 -6dB", "2k 1", "1 x"}) {
        std::string desc = std::string("[in0][in1]amix=weights=") + weights + "[out0]";
        MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=stereo", 2,
                     "abuffersink", 1, desc.c_str());
        EXPECT_EQ(t.ret, TQERROR(EINVAL)) << desc;
    }
    for (const char *weights : {"1 0.5", " 2  1e-1 ", "3"}) {
        std::string desc = std::string("[in0][in1]amix=weights=") + weights + "[out0]";
        MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=stereo", 2,
                     "abuffersink", 1, desc.c_str());
        EXPECT_EQ(t.ret, 0) << desc;
    }
}

TEST(FilterStreams, AmixRampsTheScaleWhenAnInputDropsOut)
{
    // Input 1 ends after 100 samples; the scale of input 0 then goes from 1/2 to 1 over
    // dropout_transition seconds (0 jumps at once).
    struct Case {
        const char *desc;
        int at_100, at_110, at_149;
    } cases[] = {
        {"[in0][in1]amix=dropout_transition=0[out0]", 100, 100, 100},
        {"[in0][in1]amix=dropout_transition=0.02[out0]", 50, 75, 100},
    };
    for (const auto &c : cases) {
        MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=stereo", 2,
                     "abuffersink", 1, c.desc);
        ASSERT_EQ(t.ret, 0) << c.desc;
        TQFrame *f0 = make_s16_frame(150, 2, 0, constant), *f1 = make_s16_frame(100, 2, 0, constant);
        tq_buffersrc_add_frame_flags(t.srcs[0], f0, TQ_BUFFERSRC_FLAG_PUSH);
        tq_buffersrc_add_frame_flags(t.srcs[1], f1, TQ_BUFFERSRC_FLAG_PUSH);
        tq_frame_free(&f0);
        tq_frame_free(&f1);
        tq_buffersrc_close(t.srcs[1], 100, TQ_BUFFERSRC_FLAG_PUSH);
        tq_buffersrc_close(t.srcs[0], 150, TQ_BUFFERSRC_FLAG_PUSH);
        tq_buffersink_set_frame_size(t.sinks[0], 150);
        Delivered d;
        drain_sink(t.sinks[0], &d, true);
        ASSERT_EQ(d.frames.size(), 1u) << c.desc;
        auto left = [&](int k) { return reinterpret_cast<const int16_t *>(d.frames[0]->data[0])[2 * k]; };
        EXPECT_EQ(left(0), 100) << c.desc;  // (100 + 100) / 2
        EXPECT_EQ(left(100), c.at_100) << c.desc;
        EXPECT_EQ(left(110), c.at_110) << c.desc;
        EXPECT_EQ(left(149), c.at_149) << c.desc;
    }
}

// The left channel of everything an amix graph delivers when its two inputs are fed the
// same frames (input 0: 150 samples from pts 10, input 1: 300 samples from pts 0) in the
// order given: 'a'/'b' pushes input 0/1's frame, 'A'/'B' ends input 0/1.
struct MixRun {
    std::vector<int16_t> left;
    int64_t first_pts = NO_TIMESTAMP;
};
MixRun run_amix(const char *desc, const char *order)
{
    MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=stereo", 2,
                 "abuffersink", 1, desc);
    EXPECT_EQ(t.ret, 0) << desc;
    MixRun r;
    if (t.ret < 0)
        return r;
    for (const char *o = order; *o; o++) {
        int in = *o == 'a' || *o == 'A' ? 0 : 1;
        if (*o == 'A' || *o == 'B') {
            tq_buffersrc_close(t.srcs[in], in ? 300 : 160, TQ_BUFFERSRC_FLAG_PUSH);
            continue;
        }
        TQFrame *f = in ? make_s16_frame(300, 2, 0, other) : make_s16_frame(150, 2, 10, constant);
        EXPECT_EQ(tq_buffersrc_add_frame_flags(t.srcs[in], f, TQ_BUFFERSRC_FLAG_PUSH), 0);
        tq_frame_free(&f);
    }
    Delivered d;
    drain_sink(t.sinks[0], &d, true);
    EXPECT_EQ(d.end, ERRTAG_EOF) << desc << " " << order;
    if (!d.pts.empty())
        r.first_pts = d.pts[0];
    for (const TQFrame *f : d.frames)
        for (int k = 0; k < f->nb_samples; k++)
            r.left.push_back(reinterpret_cast<const int16_t *>(f->data[0])[2 * k]);
    return r;
}

TEST(FilterStreams, AmixOutputDoesNotDependOnTheOrderInputsArrive)
{
    // Where the ramp starts, where a shortest mix stops and where the mix starts must follow
    // from the samples, not from whether the short input's end came before the long one's data.
    struct Case {
        const char *desc;
        size_t length;
        int at_150, at_158;  // after the short input ended
    } cases[] = {
        {"[in0][in1]amix=dropout_transition=0.02[out0]", 300, 5, 7},
        {"[in0][in1]amix=dropout_transition=0[out0]", 300, 10, 10},
        {"[in0][in1]amix=duration=shortest:normalize=0[out0]", 150, 0, 0},
        {"[in0][in1]amix=duration=first:normalize=0[out0]", 150, 0, 0},
        {"[in0][in1]amix=duration=longest:normalize=0[out0]", 300, 10, 10},
    };
    const char *orders[] = {"abAB", "baAB", "aAbB", "bBaA", "abBA", "baBA"};
    for (const auto &c : cases) {
        MixRun ref = run_amix(c.desc, orders[0]);
        ASSERT_EQ(ref.left.size(), c.length) << c.desc;
        EXPECT_EQ(ref.left[0], (100 + 10) / (strstr(c.desc, "normalize=0") ? 1 : 2)) << c.desc;
        EXPECT_EQ(ref.first_pts, 0) << c.desc;
        if (c.length > 160) {
            EXPECT_EQ(ref.left[150], c.at_150) << c.desc;
            EXPECT_EQ(ref.left[158], c.at_158) << c.desc;
        }
        for (const char *order : orders) {
            MixRun r = run_amix(c.desc, order);
            EXPECT_EQ(r.left, ref.left) << c.desc << " fed " << order;
            EXPECT_EQ(r.first_pts, ref.first_pts) << c.desc << " fed " << order;
        }
    }
}

TEST(FilterStreams, AsplitAndCopyDeliverIndependentCopies)
{
    MultiGraph t("buffer", kVideo, 1, "buffersink", 2, "[in0]split=outputs=2[x][y];[x]copy[out0];[y]null[out1]");
    ASSERT_EQ(t.ret, 0);
    t.push_video(0, {5});
    Delivered a, b;
    drain_sink(t.sinks[0], &a, true, TQ_BUFFERSINK_FLAG_NO_REQUEST);
    drain_sink(t.sinks[1], &b, true, TQ_BUFFERSINK_FLAG_NO_REQUEST);
    ASSERT_EQ(a.frames.size(), 1u);
    ASSERT_EQ(b.frames.size(), 1u);
    // copy made its own buffer; null passed a reference.
    EXPECT_NE(a.frames[0]->data[0], b.frames[0]->data[0]);
    EXPECT_EQ(a.frames[0]->data[0][0], b.frames[0]->data[0][0]);
}

TEST(FilterStreams, AsetptsAndAselectOnAudio)
{
    MultiGraph t("abuffer", "time_base=1/1000:sample_rate=1000:sample_fmt=s16:channel_layout=mono", 1, "abuffersink",
                 1, "[in0]aselect='gte(n,1)',asetpts=N*10[out0]");
    ASSERT_EQ(t.ret, 0);
    for (int i = 0; i < 4; i++) {
        TQFrame *f = make_s16_frame(10, 1, i * 10, constant);
        tq_buffersrc_add_frame_flags(t.srcs[0], f, TQ_BUFFERSRC_FLAG_PUSH);
        tq_frame_free(&f);
    }
    Delivered d;
    drain_sink(t.sinks[0], &d, false, TQ_BUFFERSINK_FLAG_NO_REQUEST);
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 10, 20}));
}

// A gap the fps filter would fill with one picture over more than 2^20 slots is refused
// with ERANGE, both between frames and at an end point at the edge of the int64 range;
// a long gap below the limit is filled completely and in order.
TEST(FilterTiming, FpsRefusesGapsItWouldFillWithoutEnd)
{
    struct Case {
        std::vector<int64_t> pts;
        int64_t end;
    } refused[] = {
        {{0, 2100000}, 2100001},
        {{0}, INT64_MAX},
    };
    for (const Case &c : refused) {
        MultiGraph t("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/5", 1, "buffersink", 1,
                     "[in0]fps=fps=5[out0]");
        ASSERT_EQ(t.ret, 0);
        int ret = 0;
        for (int64_t p : c.pts) {
            TQFrame *f = make_video_frame(8, 8, p);
            if (ret >= 0)
                ret = tq_buffersrc_add_frame_flags(t.srcs[0], f, TQ_BUFFERSRC_FLAG_PUSH);
            tq_frame_free(&f);
        }
        if (ret >= 0)
            ret = tq_buffersrc_close(t.srcs[0], c.end, TQ_BUFFERSRC_FLAG_PUSH);
        EXPECT_EQ(ret, TQERROR(ERANGE)) << c.pts[0] << " .. " << c.end;
    }

    MultiGraph t("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/5", 1, "buffersink", 1,
                 "[in0]fps=fps=5[out0]");
    ASSERT_EQ(t.ret, 0);
    t.push_video(0, {0, 60000});
    tq_buffersrc_close(t.srcs[0], 60001, TQ_BUFFERSRC_FLAG_PUSH);
    Delivered d;
    drain_sink(t.sinks[0], &d);
    ASSERT_EQ(d.pts.size(), 60001u);
    for (size_t i = 0; i < d.pts.size(); i++)
        if (d.pts[i] != (int64_t)i)
            FAIL() << "slot " << i << " has pts " << d.pts[i];
}

// Filters whose pad count is an option are held to 65536 pads instead of spending minutes
// and gigabytes creating them; counts below stay quick.
TEST(FilterStreams, PadCountsBeyondTheLimitAreRefused)
{
    struct Case {
        const char *desc;
        int expect;
        unsigned open_outputs;
    } cases[] = {
        {"split=100000", TQERROR(EINVAL), 0},
        {"asplit=65537", TQERROR(EINVAL), 0},
        {"concat=n=123112310", TQERROR(EINVAL), 0},  // refused before its tables are allocated
        {"split=20000", 0, 20000},
    };
    for (const Case &c : cases) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterInOut *in = nullptr, *out = nullptr;
        LogCapture log(LOG_LEVEL_ERROR);
        EXPECT_EQ(tqfilter_graph_parse2(g, c.desc, &in, &out), c.expect) << c.desc;
        unsigned n = 0;
        for (TQFilterInOut *o = out; o; o = o->next)
            n++;
        EXPECT_EQ(n, c.open_outputs) << c.desc;
        if (c.expect < 0) {
            EXPECT_NE(log.text().find("Too many pads"), std::string::npos) << c.desc << ": " << log.text();
        }
        tqfilter_inout_free(&in);
        tqfilter_inout_free(&out);
        tqfilter_graph_free(&g);
    }
}

}  // namespace
