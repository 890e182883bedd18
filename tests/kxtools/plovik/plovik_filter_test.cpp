// The player's filter graphs: option texts, auto-rotation, chain order and the formats
// the sinks are held to.
#include <gtest/gtest.h>

#include <string>

#include "cmdutils/cmdutils.h"
#include "plovik/plovik_filter.h"
#include "plovik_test_support.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/display.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Pairs are joined by ':' with none at the end. With true, a leading "tqs_" is cut from the key,
// so tqs_flags=bicubic becomes flags=bicubic; with false the key stays whole.
TEST(PlayerFilterOptions, TextOfADictionary)
{
    TQDictionary *d = nullptr;
    // A null dictionary counts as an empty one and gives empty text.
    EXPECT_EQ(filter_option_text(d, true), "");
    tq_dict_set(&d, "a", "1", 0);
    tq_dict_set(&d, "tqs_flags", "bicubic", 0);
    EXPECT_EQ(filter_option_text(d, true), "a=1:flags=bicubic") << "no trailing ':'";
    EXPECT_EQ(filter_option_text(d, false), "a=1:tqs_flags=bicubic");
    tq_dict_free(&d);
}

// rotation_filters writes the filters for one matrix into the caller's array and returns how many
// it wrote. The comparison covers names, arguments and order, so 180 degrees must give hflip
// before vflip.
TEST(PlayerFilterRotation, FiltersForEachDisplayMatrix)
{
    struct Case {
        double angle;
        bool hflip, vflip;
        std::vector<std::pair<std::string, std::string>> expect; // nearest the sink first
    } cases[] = {
        {90, false, false, {{"transpose", "clock"}}},
        {90, true, false, {{"transpose", "cclock_flip"}}},
        {270, false, false, {{"transpose", "cclock"}}},
        {270, true, false, {{"transpose", "clock_flip"}}},
        {180, false, false, {{"hflip", ""}, {"vflip", ""}}},
        {45, false, false, {{"rotate", "45.000000*PI/180"}}},
        {0, false, true, {{"vflip", ""}}},
        {0, false, false, {}},
    };
    for (const Case &c : cases) {
        // The matrix starts uninitialised, so the rotation has to be set first; the flips then
        // change what it wrote.
        int32_t m[9];
        tq_display_rotation_set(m, c.angle);
        tq_display_matrix_flip(m, c.hflip, c.vflip);
        // Two slots are enough for the longest case here, 180 degrees, which needs both flips.
        RotationFilter out[2];
        int n = rotation_filters(m, out);
        std::vector<std::pair<std::string, std::string>> got;
        // Only the first n entries belong to the result; the rest of the array must not be read.
        for (int i = 0; i < n; i++)
            got.emplace_back(out[i].name, out[i].args);
        EXPECT_EQ(got, c.expect) << "angle " << c.angle << " hflip " << c.hflip << " vflip " << c.vflip;
    }
    RotationFilter out[2];
    EXPECT_EQ(rotation_filters(nullptr, out), 0) << "no matrix: nothing to turn";
}

namespace {

// A 32x16 YUV420P picture at 25 frames per second and a renderer that lists one texture format.
// Width and height differ, so a quarter turn shows in the sink's size.
struct VideoGraphFixture : ::testing::Test {
    StatePtr is = make_test_state();
    TQFormatContext *ic = tqformat_alloc_context();
    TQFrame *frame = tq_frame_alloc();
    TQFilterGraph *graph = tqfilter_graph_alloc();
    // The initialiser copies the global list before SetUp overwrites it; TearDown puts the copy
    // back, so later tests see the list they would have had.
    RendererFormats saved = renderer_formats;
    void SetUp() override
    {
        TQStream *st = tqformat_new_stream(ic, nullptr);
        st->time_base = {1, 25};
        st->avg_frame_rate = {25, 1};
        st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
        st->codecpar->width = 32;
        st->codecpar->height = 16;
        is->format_context = ic;
        is->video_stream = st;
        frame->format = TQ_PIX_FMT_YUV420P;
        frame->width = 32;
        frame->height = 16;
        // With a single entry the sink has no choice of format. SDL's ABGR8888 is a packed 32-bit
        // name, which on a little-endian machine lies in memory as R, G, B, A, hence the
        // TQ_PIX_FMT_RGBA expected below.
        renderer_formats.count = 1;
        renderer_formats.formats[0] = SDL_PIXELFORMAT_ABGR8888;
    }
    // The state outlives this call, since members are destroyed after TearDown. Its pointer to the
    // input must therefore be cleared before the context is freed here.
    void TearDown() override
    {
        tqfilter_graph_free(&graph);
        tq_frame_free(&frame);
        is->format_context = nullptr; // the fixture owns the input
        tqformat_free_context(ic);
        renderer_formats = saved;
    }
    // Names come in the order of the graph's filter array, which need not be the order in which
    // the filters are linked.
    std::vector<std::string> filter_names()
    {
        std::vector<std::string> names;
        for (unsigned i = 0; i < graph->nb_filters; i++)
            names.push_back(graph->filters[i]->name);
        return names;
    }
};

} // namespace

TEST_F(VideoGraphFixture, ChainFiltersComeFirstAndTheSinkTakesARendererFormat)
{
    ASSERT_EQ(build_video_filters(graph, is.get(), "hflip,vflip", frame), 0);
    std::vector<std::string> names = filter_names();
    // This stops the test before names[0] and names[1] are read from a short list. Four covers the
    // two chain filters, a source and a sink; more are allowed, such as a format converter.
    ASSERT_GE(names.size(), 4u);
    // The name is searched, not compared whole, so an instance name with something added around
    // the filter's name still matches.
    EXPECT_NE(names[0].find("hflip"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("vflip"), std::string::npos) << names[1];
    EXPECT_EQ(tq_buffersink_get_format(is->video_filter_sink), TQ_PIX_FMT_RGBA)
        << "the only texture format the renderer lists";
    EXPECT_EQ(tq_buffersink_get_w(is->video_filter_sink), 32);
}

TEST_F(VideoGraphFixture, DisplayMatrixTurnsThePictureUnlessAutoRotationIsOff)
{
    // The matrix is nine 32-bit integers. The side data belongs to the frame and goes when the
    // frame is freed.
    TQFrameSideData *sd = tq_frame_new_side_data(frame, TQ_FRAME_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
    ASSERT_NE(sd, nullptr);
    tq_display_rotation_set((int32_t *)sd->data, 90);
    // Without a chain text, a transpose filter can only come from the frame's matrix. A quarter
    // turn swaps the sides, 32x16 to 16x32.
    ASSERT_EQ(build_video_filters(graph, is.get(), nullptr, frame), 0);
    EXPECT_NE(tqfilter_graph_get_filter(graph, "plovik_transpose"), nullptr);
    EXPECT_EQ(tq_buffersink_get_w(is->video_filter_sink), 16) << "turned upright";
    EXPECT_EQ(tq_buffersink_get_h(is->video_filter_sink), 32);

    // The old graph still holds plovik_transpose, which the lookup after the second build would
    // find, so that build gets an empty graph.
    tqfilter_graph_free(&graph);
    graph = tqfilter_graph_alloc();
    // The frame keeps its matrix; the setting alone changes, so it alone decides that the picture
    // stays 32 wide.
    player_settings.auto_rotate = 0;
    ASSERT_EQ(build_video_filters(graph, is.get(), nullptr, frame), 0);
    player_settings.auto_rotate = 1;
    EXPECT_EQ(tqfilter_graph_get_filter(graph, "plovik_transpose"), nullptr);
    EXPECT_EQ(tq_buffersink_get_w(is->video_filter_sink), 32);
}

// The last argument of build_audio_filters chooses whether the sink is held to the device's rate
// and channels. The sample format is S16 either way, although the input is planar float.
TEST(PlayerAudioGraph, ForcedOutputEndsInS16AtTheDeviceFormat)
{
    StatePtr is = make_test_state();
    AudioFormatParams &in = is->audio_filter_params;
    in.sample_rate = 44100;
    in.sample_format = TQ_SAMPLE_FMT_FLTP;
    tq_channel_layout_default(&in.ch_layout, 2);
    // The device differs from the input in both rate and channel count, mono at 48000 against
    // stereo at 44100, so a forced result cannot be mistaken for an unforced one.
    tq_channel_layout_default(&is->audio_target_params.ch_layout, 1);
    is->audio_target_params.sample_rate = 48000;

    ASSERT_EQ(build_audio_filters(is.get(), "volume=0.5", 0), 0);
    EXPECT_EQ(tq_buffersink_get_format(is->audio_filter_sink), TQ_SAMPLE_FMT_S16);
    EXPECT_EQ(tq_buffersink_get_sample_rate(is->audio_filter_sink), 44100) << "unforced: the input's rate";
    EXPECT_EQ(tq_buffersink_get_channels(is->audio_filter_sink), 2);

    // The same state is built again with no clean-up between; the sink read below is the one this
    // second call leaves in the state.
    ASSERT_EQ(build_audio_filters(is.get(), "volume=0.5", 1), 0);
    EXPECT_EQ(tq_buffersink_get_format(is->audio_filter_sink), TQ_SAMPLE_FMT_S16);
    EXPECT_EQ(tq_buffersink_get_sample_rate(is->audio_filter_sink), 48000);
    EXPECT_EQ(tq_buffersink_get_channels(is->audio_filter_sink), 1);

    // An unknown filter name gives a negative error, and the state must not keep a pointer to the
    // graph that was dropped.
    EXPECT_LT(build_audio_filters(is.get(), "no_such_filter", 1), 0);
    EXPECT_EQ(is->audio_graph, nullptr) << "a failed build frees its graph";
    tq_channel_layout_uninit(&in.ch_layout);
}
