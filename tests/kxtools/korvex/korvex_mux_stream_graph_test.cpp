// Output streams fed by complex filter graphs: unlabeled outputs, "[label]" maps and the
// -apad hand-over, through output_file_open with real graphs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_files.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_mux.h"
#include "korvex/korvex_mux_init.h"
#include "korvex_opt_fixture.h"
#include "tqutil/dict.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Complex graphs and output files made by one test, freed with it.
class GraphOutputs : public ::testing::Test {
protected:
    Scheduler *sch = nullptr;

    // Also called by hand between table cases, so it must rebuild all that TearDown takes away:
    // default settings and a new scheduler for the next graphs and files.
    void SetUp() override
    {
        reset_transcode_settings();
        sch = scheduler_alloc();
    }
    // Frees the output files first, while the graphs their streams point to still exist, then the
    // graphs, and the scheduler last. Setting both counts to zero makes the loops do nothing on a
    // second run, which happens when a test calls this itself and the framework calls it again at
    // the end.
    void TearDown() override
    {
        for (int i = 0; i < nb_output_files; i++)
            output_file_free(&output_files[i]);
        tq_freep(&output_files);
        nb_output_files = 0;
        for (int i = 0; i < nb_filtergraphs; i++)
            filtergraph_free(&filtergraphs[i]);
        tq_freep(&filtergraphs);
        nb_filtergraphs = 0;
        scheduler_free(&sch);
    }
    // The assertion returns from this helper only; after a failed creation the calling test still
    // runs on. Graphs are appended, so the newest one is at nb_filtergraphs - 1.
    void add_graph(const char *text)
    {
        char *desc = tq_strdup(text);
        ASSERT_EQ(filtergraph_create(nullptr, &desc, sch, nullptr), 0) << text;
    }
    // Returns the code of output_file_open, so callers can expect a failure as well as success.
    // Parse problems are reported with EXPECT because ASSERT needs a function returning void. The
    // parsed options are local and are destroyed on return, so whatever a test reads afterwards
    // must not depend on them.
    int open(const std::vector<std::string> &words)
    {
        std::vector<std::string> all = {"-f", "null"};
        all.insert(all.end(), words.begin(), words.end());
        ParsedOutput p(all, "-");
        EXPECT_NE(p.group, nullptr) << "the words must form one output group";
        EXPECT_EQ(p.apply_result, 0);
        return output_file_open(&p.o, "-", sch);
    }
    // Needs at least one file in the list: with a count of 0 the index would be -1.
    OutputFile *last() { return output_files[nb_output_files - 1]; }
};

TEST_F(GraphOutputs, UnlabeledOutputFeedsTheFirstOutputOnly)
{
    add_graph("color=c=red:s=16x16:d=1");
    LogCapture log;
    ASSERT_EQ(open({}), 0) << log.all();
    ASSERT_EQ(last()->nb_streams, 1);
    OutputStream *ost = last()->streams[0];
    EXPECT_EQ(ost->type, TQMEDIA_TYPE_VIDEO);
    // Compares pointers: the stream must hold this very graph output, not one with equal settings.
    EXPECT_EQ(ost->output_filter, filtergraphs[0]->outputs[0]);
    EXPECT_TRUE(filtergraphs[0]->outputs[0]->bound);
    EXPECT_TRUE(log.contains("Creating output stream from unlabeled output of complex filtergraph 0."));
    EXPECT_TRUE(log.contains(" This overrides automatic video mapping."));

    // The output is bound now: the next file finds nothing to take.
    EXPECT_EQ(open({}), TQERROR(EINVAL));
    // The refused file is still appended to the list. Otherwise last() would return the first
    // file, which has one stream.
    EXPECT_EQ(last()->nb_streams, 0);
    EXPECT_TRUE(log.contains("Output file does not contain any stream"));
}

TEST_F(GraphOutputs, LabelMaps)
{
    add_graph("color=c=red:s=16x16:d=1[pic]");
    LogCapture log;
    EXPECT_EQ(open({"-map", "[nosuch]"}), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Output with label 'nosuch' does not exist in any defined filter graph"));

    ASSERT_EQ(open({"-map", "[pic]"}), 0) << log.all();
    ASSERT_EQ(last()->nb_streams, 1);
    // The file index is 1 because the refused [nosuch] attempt above already took index 0.
    EXPECT_STREQ(last()->streams[0]->log_name, "vost#1:0/rawvideo");
    EXPECT_TRUE(log.contains("Creating output stream from an explicitly mapped complex filtergraph 0, output [pic]"));

    EXPECT_EQ(open({"-map", "[pic]"}), TQERROR(EINVAL)) << "a label is used once";
    // The log still holds the messages of the earlier attempts; only the label 'pic' ties this one
    // to the third.
    EXPECT_TRUE(log.contains("Output with label 'pic' does not exist in any defined filter graph, or was already "
                             "used elsewhere."));
}

// A filter graph puts out raw frames, so there are no coded packets that copy could pass on.
TEST_F(GraphOutputs, CopyOfAGraphOutputFails)
{
    add_graph("color=c=red:s=16x16:d=1[pic]");
    LogCapture log;
    EXPECT_EQ(open({"-map", "[pic]", "-c:v", "copy"}), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Streamcopy requested for output stream fed from a complex filtergraph."));
}

TEST_F(GraphOutputs, EncoderRequestReachesTheGraphOutput)
{
    struct Case {
        const char *name;
        const char *graph;
        std::vector<std::string> words;
        int ret;
        // The lambdas capture nothing, so they convert to plain function pointers. Null marks the
        // refused case, where the loop looks for the log message instead.
        void (*check)(const OutputFilter *ofp);
    };
    const Case cases[] = {
        {"size, format, rate and trims",
         "color=c=red:s=16x16:d=1[o]",
         {"-map", "[o]", "-s", "32x24", "-pix_fmt", "yuv444p", "-r", "10", "-ss", "1", "-t", "2"}, 0,
         [](const OutputFilter *ofp) {
             EXPECT_EQ(ofp->width, 32);
             EXPECT_EQ(ofp->height, 24);
             EXPECT_EQ(ofp->format, TQ_PIX_FMT_YUV444P);
             EXPECT_EQ(ofp->fps.mode, FRAME_RATE_MODE_CFR);
             EXPECT_EQ(ofp->fps.framerate.num, 10);
             // Times are held in microseconds: -ss 1 becomes 1000000 and -t 2 becomes 2000000.
             EXPECT_EQ(ofp->trim_start_us, 1000000);
             EXPECT_EQ(ofp->trim_duration_us, 2000000);
             EXPECT_EQ(ofp->ts_offset, 1000000);
             // File 0, stream 0. This holds for every case only because the loop empties the file
             // list after each one.
             EXPECT_STREQ(ofp->output_name, "#0:0");
             EXPECT_TRUE(ofp->flags & OFILTER_FLAG_AUTOSCALE);
             EXPECT_FALSE(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);
         }},
        {"no rate on a muxer without timestamps", "color=c=red:s=16x16:d=1[o]", {"-map", "[o]"}, 0,
         [](const OutputFilter *ofp) {
             EXPECT_EQ(ofp->fps.mode, FRAME_RATE_MODE_PASSTHROUGH);
             // Without -ss the start is marked as unset instead of being 0, while the offset is a
             // plain 0.
             EXPECT_EQ(ofp->trim_start_us, NO_TIMESTAMP);
             EXPECT_EQ(ofp->ts_offset, 0);
         }},
        {"a kept pixel format disables conversions", "color=c=red:s=16x16:d=1[o]",
         {"-map", "[o]", "-pix_fmt", "+yuv444p", "-noautoscale"}, 0,
         [](const OutputFilter *ofp) {
             EXPECT_TRUE(ofp->flags & OFILTER_FLAG_DISABLE_CONVERT);
             // The plus sign before the format acts on the whole graph too, not just on this
             // output.
             EXPECT_TRUE(ofp->graph->disable_conversions);
             EXPECT_FALSE(ofp->flags & OFILTER_FLAG_AUTOSCALE);
         }},
        {"the encoder time base request", "color=c=red:s=16x16:d=1[o]", {"-map", "[o]", "-enc_time_base", "demux"}, 0,
         [](const OutputFilter *ofp) {
             // The word demux is stored as the marker -1/0, which is not a usable time base.
             EXPECT_EQ(ofp->output_tb.num, -1);
             EXPECT_EQ(ofp->output_tb.den, 0);
         }},
        {"24-bit audio", "sine=d=1[o]", {"-map", "[o]", "-c:a", "pcm_s24le", "-ar", "8000"}, 0,
         [](const OutputFilter *ofp) {
             EXPECT_TRUE(ofp->flags & OFILTER_FLAG_AUDIO_24BIT);
             EXPECT_EQ(ofp->sample_rate, 8000);
             const TQDictionaryEntry *e = tq_dict_get(ofp->resample_opts, "output_sample_bits", nullptr, 0);
             ASSERT_NE(e, nullptr);
             EXPECT_STREQ(e->value, "24");
         }},
        {"a simple filter on a graph output", "color=c=red:s=16x16:d=1[o]", {"-map", "[o]", "-vf", "null"},
         TQERROR(EINVAL), nullptr},
    };
    for (const Case &c : cases) {
        add_graph(c.graph);
        // Fetched before the open, so the check below can tell that the stream was bound to this
        // same output.
        OutputFilter *ofp = filtergraphs[nb_filtergraphs - 1]->outputs[0];
        LogCapture log;
        EXPECT_EQ(open(c.words), c.ret) << c.name << ": " << log.all();
        if (c.check) {
            EXPECT_EQ(last()->streams[0]->output_filter, ofp) << c.name;
            c.check(ofp);
        } else {
            EXPECT_TRUE(log.contains("Simple and complex filtering cannot be used together for the same stream."))
                << c.name;
        }
        // Starts the next case from empty lists, so its file and its graph get index 0 again.
        TearDown();
        SetUp();
    }
}

// The padding text reaches the graph's audio output only when -shortest is given and the file also
// has a video stream; each of the other two cases drops one of these conditions.
TEST_F(GraphOutputs, ApadGoesToTheAudioOutputWithShortestAndVideo)
{
    struct Case {
        const char *name;
        std::vector<std::string> words;
        const char *expect;  // the audio output's apad, or null
    };
    const Case cases[] = {
        {"with -shortest and video", {"-map", "[v]", "-map", "[a]", "-apad", "pad_len=9", "-shortest"}, "pad_len=9"},
        {"without -shortest", {"-map", "[v]", "-map", "[a]", "-apad", "pad_len=9"}, nullptr},
        {"without video", {"-map", "[a]", "-apad", "pad_len=9", "-shortest"}, nullptr},
    };
    for (const Case &c : cases) {
        add_graph("color=c=red:s=16x16:d=1[v];sine=f=440:d=1[a]");
        FilterGraph *fg = filtergraphs[nb_filtergraphs - 1];
        LogCapture log;
        ASSERT_EQ(open(c.words), 0) << c.name << ": " << log.all();
        // Picks the audio output by type, so the test does not rely on the order in which the
        // graph lists its two outputs.
        OutputFilter *audio = fg->outputs[0]->type == TQMEDIA_TYPE_AUDIO ? fg->outputs[0] : fg->outputs[1];
        if (c.expect) {
            // Compares the text, which must still be readable although open() has already
            // destroyed the parsed options.
            EXPECT_STREQ(audio->apad, c.expect) << c.name;
        } else {
            EXPECT_EQ(audio->apad, nullptr) << c.name;
        }
        // The options holding the text are gone now: no stream may keep pointing at them.
        for (int i = 0; i < last()->nb_streams; i++)
            EXPECT_EQ(last()->streams[i]->apad, nullptr) << c.name;
        // Unbound outputs of this graph would fail a later binding; free it now.
        TearDown();
        // Leaves a fresh scheduler behind, also after the last case, for the framework's own
        // TearDown to free.
        SetUp();
    }
}

}  // namespace
