// Complex graph inputs bound to the streams of real input files: by label with a stream
// specifier, and unlabeled ones taking the next stream nothing uses yet.
#include <string>

#include <gtest/gtest.h>

#include "korvex_demux_fixture.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_filter.h"

#include "tqutil/mem.h"

namespace {

// Stream 0 audio, streams 1 and 2 video.
const char *two_video_file =
    "tqtest 1\n"
    "stream type=audio codec=tqtestaudio tb=1/1000 sample_rate=1000 ch_layout=mono format=s16\n"
    "stream type=video codec=tqtestvideo tb=1/1000 width=2 height=2 format=gray\n"
    "stream type=video codec=tqtestvideo tb=1/1000 width=2 height=2 format=gray\n"
    "packet stream=1 pts=0 dts=0 duration=40 flags=K data=00112233\n";

// Opens the three-stream file as input 0 for each test. Graphs land in the global filtergraphs
// array, so they have to be removed between tests or the next one would start with old entries.
struct FilterBindTest : DemuxFileTest {
    void SetUp() override
    {
        DemuxFileTest::SetUp();
        ASSERT_EQ(ifile_open(&o, write("in.tqt", two_video_file).c_str(), sch), 0);
    }
    void TearDown() override
    {
        // The graphs were created with sch, so they are freed before the base class tears down.
        // Resetting the count matters too, as graph() finds the newest entry through it.
        for (int i = 0; i < nb_filtergraphs; i++)
            filtergraph_free(&filtergraphs[i]);
        tq_freep(&filtergraphs);
        nb_filtergraphs = 0;
        DemuxFileTest::TearDown();
    }
    FilterGraph *graph(const char *desc)
    {
        // filtergraph_create takes the address of the string pointer, so it gets a heap copy
        // instead of the caller's literal.
        char *text = tq_strdup(desc);
        EXPECT_EQ(filtergraph_create(nullptr, &text, sch, nullptr), 0) << desc;
        return nb_filtergraphs ? filtergraphs[nb_filtergraphs - 1] : nullptr;
    }
};

TEST_F(FilterBindTest, LabelWithSpecifierTakesTheFirstMatchingStreamOfItsType)
{
    FilterGraph *fg = graph("[0:v]null[out]");
    ASSERT_NE(fg, nullptr);
    // Stream 0:0 is audio, so the first video stream is 0:1.
    ASSERT_EQ(filtergraph_bind_inputs(fg, 1), 0);
    EXPECT_TRUE(fg->inputs[0]->bound);
    EXPECT_EQ(log.count("Binding input with label '0:v' to input stream 0:1"), 1) << log.all();
    InputStream *ist = input_files[0]->streams[1];
    ASSERT_EQ(ist->nb_filters, 1);
    EXPECT_EQ(ist->filters[0], fg->inputs[0]);
}

TEST_F(FilterBindTest, UnlabeledInputsTakeTheNextUnusedStream)
{
    // Both null filters take video, so the audio stream is passed over. Once the first input holds
    // 0:1, only 0:2 is still unused.
    FilterGraph *fg = graph("null[o1];null[o2]");
    ASSERT_NE(fg, nullptr);
    ASSERT_EQ(filtergraph_bind_inputs(fg, 1), 0);
    EXPECT_EQ(log.count("Binding unlabeled input 0 to input stream 0:1"), 1) << log.all();
    EXPECT_EQ(log.count("Binding unlabeled input 1 to input stream 0:2"), 1) << log.all();
}

TEST_F(FilterBindTest, SpecifiersThatMatchNothingOrDoNotParseAreRefused)
{
    // The file has two video streams, so v:5 finds none. In the second case an audio stream
    // exists, but null is a video filter and its input cannot take it.
    struct Case {
        const char *desc;
        const char *message;
    } cases[] = {
        {"[0:v:5]null", "Stream specifier 'v:5' in filtergraph description [0:v:5]null matches no streams."},
        {"[0:a]null", "Stream specifier 'a' in filtergraph description [0:a]null matches no streams."},
        // Only video inputs read a view selector after the specifier.
        {"[0:a:0:view:1]anull", "Invalid stream specifier: a:0:view:1"},
    };
    for (const auto &c : cases) {
        // Graphs of earlier cases stay in the global array until TearDown; graph() returns the
        // newest, so each case binds its own.
        FilterGraph *fg = graph(c.desc);
        ASSERT_NE(fg, nullptr);
        EXPECT_EQ(filtergraph_bind_inputs(fg, 0), TQERROR(EINVAL)) << c.desc;
        EXPECT_EQ(log.count(c.message), 1) << log.all();
    }
}

}  // namespace
