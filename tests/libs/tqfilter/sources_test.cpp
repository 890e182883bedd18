// Sources without inputs, ending by duration, and their content.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "filter_test_support.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Builds a graph from a source description, adds a video or audio sink and configures it, leaving
// the first error in ret for the test to check. Tests then drain the sink, or pull single frames
// when the source has no end, and compare counts, timestamps and content. The graph lives as long
// as the object, so the sink must not be used after it.
struct SourceGraph {
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *sink = nullptr;
    int ret = 0;
    SourceGraph(const char *desc, bool audio)
    {
        TQFilterInOut *in = nullptr, *out = nullptr;
        ret = tqfilter_graph_parse2(g, desc, &in, &out);
        if (ret < 0)
            return;
        ret = tqfilter_graph_create_filter(&sink, tqfilter_get_by_name(audio ? "abuffersink" : "buffersink"), "sink",
                                           nullptr, nullptr, g);
        if (ret >= 0)
            ret = tqfilter_link(out->filter_ctx, out->pad_idx, sink, 0);
        if (ret >= 0)
            ret = tqfilter_graph_config(g, nullptr);
        tqfilter_inout_free(&in);
        tqfilter_inout_free(&out);
    }
    ~SourceGraph() { tqfilter_graph_free(&g); }
};

TEST(FilterSources, VideoSourcesEndAfterTheirDuration)
{
    // The count is rate times duration, rounded up: 25 * 2 = 50, and 10 * 0.25 = 2.5 gives 3.
    // nullsrc names no rate, and its 2 frames in 0.08 seconds come from 25 per second.
    struct Case {
        const char *desc;
        size_t frames;
        int w, h;
        int format;
    } cases[] = {
        {"testsrc=size=64x48:rate=25:duration=2", 50, 64, 48, TQ_PIX_FMT_RGB24},
        {"color=c=red:s=16x8:r=10:d=0.25", 3, 16, 8, TQ_PIX_FMT_YUV420P},  // 2.5 frames round up
        {"nullsrc=s=4x4:d=0.08", 2, 4, 4, TQ_PIX_FMT_YUV420P},
    };
    for (const auto &c : cases) {
        SourceGraph t(c.desc, false);
        ASSERT_EQ(t.ret, 0) << c.desc;
        Delivered d;
        drain_sink(t.sink, &d, true);
        ASSERT_EQ(d.pts.size(), c.frames) << c.desc;
        // Timestamps count frames from 0, so the time base is one frame long whatever the rate.
        for (size_t i = 0; i < d.pts.size(); i++)
            EXPECT_EQ(d.pts[i], (int64_t)i) << c.desc;
        EXPECT_EQ(d.end, ERRTAG_EOF);
        EXPECT_EQ(d.frames[0]->width, c.w);
        EXPECT_EQ(d.frames[0]->height, c.h);
        EXPECT_EQ(d.frames[0]->format, c.format);
    }
}

// Two separate graphs must agree byte for byte, while neighbouring frames of one graph must
// differ. At 25 frames per second 0.12 seconds give the 3 frames compared.
TEST(FilterSources, TestPatternMovesAndRepeatsExactly)
{
    SourceGraph a("testsrc=size=32x16:rate=25:duration=0.12", false);
    SourceGraph b("testsrc=size=32x16:rate=25:duration=0.12", false);
    Delivered da, db;
    drain_sink(a.sink, &da, true);
    drain_sink(b.sink, &db, true);
    ASSERT_EQ(da.frames.size(), 3u);
    auto same = [](const TQFrame *x, const TQFrame *y) {
        // Compares 3 bytes for each pixel of RGB24, row by row, and leaves out the padding up to
        // linesize, which may hold anything.
        for (int r = 0; r < x->height; r++)
            if (memcmp(x->data[0] + r * x->linesize[0], y->data[0] + r * y->linesize[0], 3 * x->width))
                return false;
        return true;
    };
    for (size_t i = 0; i < 3; i++)
        EXPECT_TRUE(same(da.frames[i], db.frames[i])) << i;
    EXPECT_FALSE(same(da.frames[0], da.frames[1]));
    EXPECT_FALSE(same(da.frames[1], da.frames[2]));
}

// No duration is given, so this source does not end by itself and the test takes frames one at a
// time.
TEST(FilterSources, ColorFollowsItsCommand)
{
    SourceGraph t("color@bg=c=red:s=4x4:r=25", false);
    ASSERT_EQ(t.ret, 0);
    TQFrame *f = tq_frame_alloc();
    ASSERT_EQ(tq_buffersink_get_frame(t.sink, f), 0);
    // Limited-range BT.601 red and blue.
    EXPECT_EQ(f->data[0][0], 81);
    EXPECT_EQ(f->data[1][0], 90);
    EXPECT_EQ(f->data[2][0], 240);
    tq_frame_unref(f);
    char res[8];
    // The command reaches the filter by its instance name, bg.
    ASSERT_EQ(tqfilter_graph_send_command(t.g, "bg", "c", "blue", res, sizeof(res), 0), 0);
    ASSERT_EQ(tq_buffersink_get_frame(t.sink, f), 0);
    EXPECT_EQ(f->data[0][0], 41);
    EXPECT_EQ(f->data[1][0], 240);
    EXPECT_EQ(f->data[2][0], 110);
    // The second frame is already blue and has timestamp 1, so no red frame had been made ahead of
    // the command.
    EXPECT_EQ(f->pts, 1);
    tq_frame_free(&f);
}

TEST(FilterSources, ColorWritesTheFormatThatFollows)
{
    SourceGraph t("color=c=0x102030:s=2x2:d=0.04,format=rgb24", false);
    ASSERT_EQ(t.ret, 0);
    Delivered d;
    drain_sink(t.sink, &d, true);
    ASSERT_EQ(d.frames.size(), 1u);
    EXPECT_EQ(d.frames[0]->format, TQ_PIX_FMT_RGB24);
    // Bytes 3 to 5 are red, green and blue of the second pixel. They must match the given colour
    // exactly, which a detour through YUV could miss by rounding.
    EXPECT_EQ(d.frames[0]->data[0][3], 0x10);
    EXPECT_EQ(d.frames[0]->data[0][4], 0x20);
    EXPECT_EQ(d.frames[0]->data[0][5], 0x30);
}

// Power of x at frequency f (Goertzel).
double power_at(const std::vector<double> &x, double f, int rate)
{
    // w is the phase step per sample, about 0.346 radians for 440 Hz at 8000. Only the last two
    // states are kept, so no table of sines is needed.
    double w = 2 * M_PI * f / rate, c = 2 * cos(w), s1 = 0, s2 = 0;
    for (double v : x) {
        double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The power is not divided by the length, so results compare fairly only between signals with
    // equally many samples.
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

TEST(FilterSources, SinePeaksAtItsFrequency)
{
    SourceGraph t("sine=frequency=440:sample_rate=8000:duration=1", true);
    ASSERT_EQ(t.ret, 0);
    Delivered d;
    drain_sink(t.sink, &d, true);
    std::vector<double> x;
    for (TQFrame *f : d.frames)
        for (int i = 0; i < f->nb_samples; i++)
            x.push_back(reinterpret_cast<const int16_t *>(f->data[0])[i] / 32768.0);
    ASSERT_EQ(x.size(), 8000u);
    double best_f = 0, best_p = -1;
    // Steps of 10 from 50 meet 440 exactly, so the peak can be compared without a tolerance. The
    // scan stays below 4000, half the sample rate.
    for (double f = 50; f < 4000; f += 10) {
        double p = power_at(x, f, 8000);
        if (p > best_p) {
            best_p = p;
            best_f = f;
        }
    }
    EXPECT_EQ(best_f, 440);
    // 880 is the second harmonic, so this bounds distortion as well as stray tones.
    EXPECT_GT(best_p, 1000 * power_at(x, 880, 8000));
}

// With b=4 the beep lies at 4 * 200 = 800 Hz. The first 320 samples of each second, 0.04 seconds,
// are compared with an equally long stretch taken well after the beep.
TEST(FilterSources, SineBeepsOncePerSecond)
{
    SourceGraph t("sine=f=200:b=4:r=8000:d=2", true);
    ASSERT_EQ(t.ret, 0);
    Delivered d;
    drain_sink(t.sink, &d, true);
    std::vector<double> first, later;
    // k runs on across frames, because the beep depends on the position in the stream and not on
    // where a frame starts.
    int64_t k = 0;
    for (TQFrame *f : d.frames)
        for (int i = 0; i < f->nb_samples; i++, k++) {
            double v = reinterpret_cast<const int16_t *>(f->data[0])[i] / 32768.0;
            // 320 samples hold 8 full periods of 200 Hz and 32 of 800 Hz, so neither tone leaks
            // into the other's power.
            if (k % 8000 < 320)
                first.push_back(v);
            else if (k % 8000 >= 1000 && k % 8000 < 1320)
                later.push_back(v);
        }
    EXPECT_GT(power_at(first, 800, 8000), 10 * power_at(first, 200, 8000));
    EXPECT_GT(power_at(later, 200, 8000), 10 * power_at(later, 800, 8000));
}

TEST(FilterSources, AnullsrcGivesSilenceInTheWantedFormat)
{
    SourceGraph t("anullsrc=cl=5.1:r=48000:n=480:d=0.025,aformat=sample_fmts=fltp", true);
    ASSERT_EQ(t.ret, 0);
    Delivered d;
    drain_sink(t.sink, &d, true);
    // 0.025 seconds at 48000 are 1200 samples: two full frames of 480 and a last one of 240.
    // Timestamps count samples.
    EXPECT_EQ(d.nb_samples, (std::vector<int>{480, 480, 240}));
    EXPECT_EQ(d.pts, (std::vector<int64_t>{0, 480, 960}));
    ASSERT_FALSE(d.frames.empty());
    EXPECT_EQ(d.frames[0]->format, TQ_SAMPLE_FMT_FLTP);
    EXPECT_EQ(d.frames[0]->ch_layout.nb_channels, 6);
    // Planar audio has one plane per channel, so index 5 is the last of six. Sample 479 is the
    // last of the first frame, which shows that the silence reaches its end.
    const float *c5 = reinterpret_cast<const float *>(d.frames[0]->extended_data[5]);
    EXPECT_EQ(c5[479], 0.0f);
}

}  // namespace
