// "aresample": rate changes through a graph with exact counts, and the converter the
// graph inserts before "aformat".
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "convert_filters_support.h"
#include "tqutil/samplefmt.h"

namespace {

// A sine of amplitude 8000 that advances 0.05 rad per sample, raised by 1000 for each further
// channel. i is the absolute sample index, so passing the running position as first_index keeps
// the wave continuous across frame boundaries.
int tone(int64_t i, int c) { return (int)(8000 * std::sin(i * 0.05)) + c * 1000; }

TEST(AResampleFilter, ChangesRateWithExactTotal)
{
    ChainGraph g;
    ASSERT_EQ(g.build({"sample_rate=48000:sample_fmt=s16:channel_layout=mono:time_base=1/48000"},
                      "[in0]aresample=16000[out]", true), 0);
    EXPECT_EQ(tq_buffersink_get_sample_rate(g.sink), 16000);
    // With a time base of 1/48000 one tick is one sample, so this count serves as pts, as the
    // first index for tone and as the end time.
    int64_t sent = 0;
    for (int i = 0; i < 10; i++) {
        TQFrame *f = make_s16_frame(1024, 1, sent, tone, sent);
        f->sample_rate = 48000;
        ASSERT_EQ(g.push(0, f), 0);
        sent += 1024;
        tq_frame_free(&f);
    }
    // The end is signalled before draining so that the total also counts samples delivered only at
    // the end of the stream.
    ASSERT_EQ(g.close_all(sent), 0);
    Delivered d;
    drain_sink(g.sink, &d);
    int64_t total = 0;
    for (int n : d.nb_samples)
        total += n;
    // 10 frames of 1024 make 10240 samples at 48000 Hz; a third of that is 3413.33, so exactly
    // 3413 are expected.
    EXPECT_EQ(total, (int64_t)std::llround(sent / 3.0));
    ASSERT_FALSE(d.pts.empty());
    EXPECT_EQ(d.pts[0], 0);
}

TEST(AResampleFilter, RatesWhoseProductOutgrowsAnIntKeepTimestamps)
{
    struct Case {
        int in_rate, out_rate;
    };
    // The products are 2,304,000,000 and 4,608,000,000, both above the int maximum of
    // 2,147,483,647. The first pair also covers equal rates.
    for (const Case &c : {Case{48000, 48000}, Case{96000, 48000}}) {
        ChainGraph g;
        std::string src = "sample_rate=" + std::to_string(c.in_rate) +
                          ":sample_fmt=s16:channel_layout=mono:time_base=1/" + std::to_string(c.in_rate);
        std::string chain = "[in0]aresample=" + std::to_string(c.out_rate) + "[out]";
        ASSERT_EQ(g.build({src.c_str()}, chain.c_str(), true), 0) << c.in_rate;
        // The start must be non-zero for a wrong rescale to show: for 96000 -> 48000 it is 480000
        // ticks in and 240000 ticks out.
        int64_t start = 5 * (int64_t)c.in_rate;  // 5 s in
        TQFrame *f = make_s16_frame(c.in_rate / 10, 1, start, tone, start);
        f->sample_rate = c.in_rate;
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(start + c.in_rate / 10), 0);
        Delivered d;
        drain_sink(g.sink, &d);
        ASSERT_FALSE(d.pts.empty()) << c.in_rate;
        EXPECT_EQ(d.pts[0], 5 * (int64_t)c.out_rate) << c.in_rate << " -> " << c.out_rate;
    }
}

TEST(AResampleFilter, GraphInsertsAConverterBeforeAformat)
{
    ChainGraph g;
    ASSERT_EQ(g.build({"sample_rate=8000:sample_fmt=s16:channel_layout=stereo:time_base=1/8000"},
                      "[in0]aformat=sample_fmts=flt:channel_layouts=mono[out]", true), 0);
    EXPECT_EQ(tq_buffersink_get_format(g.sink), TQ_SAMPLE_FMT_FLT);
    EXPECT_EQ(tq_buffersink_get_channels(g.sink), 1);
    // 8192 / 32768 = 0.25 on the left and 4096 / 32768 = 0.125 on the right. Both are constant, so
    // the sample index checked below is arbitrary.
    TQFrame *f = make_s16_frame(64, 2, 0, [](int64_t, int c) { return c ? 4096 : 8192; });
    f->sample_rate = 8000;
    ASSERT_EQ(g.push(0, f), 0);
    tq_frame_free(&f);
    ASSERT_EQ(g.close_all(64), 0);
    Delivered d;
    drain_sink(g.sink, &d, true);
    ASSERT_FALSE(d.frames.empty());
    // Stereo folds into mono at -3 dB per side: (0.25 + 0.125) / sqrt(2).
    EXPECT_NEAR(((float *)d.frames[0]->data[0])[10], (0.25 + 0.125) * M_SQRT1_2, 1e-4);
}

TEST(AResampleFilter, InsertedConverterTakesTheGraphsResamplerOptions)
{
    // 2.1 (FL FR LFE) folded into stereo: the LFE is dropped unless the graph's resampler
    // options give it a level.
    for (bool with_lfe : {false, true}) {
        ChainGraph g;
        // Set before build(), which copies the text into the graph's options before it creates the
        // filters.
        if (with_lfe)
            g.tqr_opts = "lfe_mix_level=1";
        ASSERT_EQ(g.build({"sample_rate=8000:sample_fmt=flt:channel_layout=2.1:time_base=1/8000"},
                          "[in0]aformat=channel_layouts=stereo[out]", true), 0);
        TQFrame *f = tq_frame_alloc();
        f->format = TQ_SAMPLE_FMT_FLT;
        f->nb_samples = 16;
        f->sample_rate = 8000;
        tq_channel_layout_from_string(&f->ch_layout, "2.1");
        // Format, sample count and layout must be set by now, because the buffer is sized from
        // them.
        ASSERT_EQ(tq_frame_get_buffer(f, 0), 0);
        float *p = (float *)f->data[0];
        // Interleaved triples: FL 0.25, FR silent, LFE 0.5.
        for (int i = 0; i < 16; i++) {
            p[i * 3] = 0.25f;
            p[i * 3 + 1] = 0;
            p[i * 3 + 2] = 0.5f;
        }
        f->pts = 0;
        ASSERT_EQ(g.push(0, f), 0);
        tq_frame_free(&f);
        ASSERT_EQ(g.close_all(16), 0);
        Delivered d;
        drain_sink(g.sink, &d, true);
        ASSERT_FALSE(d.frames.empty());
        // Index 4 is the left channel of the third stereo sample.
        float left = ((float *)d.frames[0]->data[0])[4];
        // With the LFE mixed in, 0.25 + 0.5 * 0.7071 gives about 0.6036.
        EXPECT_NEAR(left, with_lfe ? 0.25 + 0.5 * M_SQRT1_2 : 0.25, 1e-4) << with_lfe;
    }
}

TEST(AResampleFilter, ResamplerOptionsReachTheResampler)
{
    ChainGraph g;
    // No frame is pushed: the sink's format and rate are already settled once build() has
    // configured the graph.
    ASSERT_EQ(g.build({"sample_rate=8000:sample_fmt=s16:channel_layout=mono:time_base=1/8000"},
                      "[in0]aresample=osf=s32:osr=16000[out]", true), 0);
    EXPECT_EQ(tq_buffersink_get_format(g.sink), TQ_SAMPLE_FMT_S32);
    EXPECT_EQ(tq_buffersink_get_sample_rate(g.sink), 16000);
}

} // namespace
