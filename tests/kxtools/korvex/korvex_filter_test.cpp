// Filter graphs without threads: descriptions and their pads, option values from files,
// binding errors, and the filters a configuration inserts around the description.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_input.h"
#include "korvex_test_support.h"

#include "tqcodec/codec_par.h"
#include "tqfilter/buffersink.h"
#include "tqfilter/tqfilter.h"
#include "tqutil/dict.h"
#include "tqutil/display.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Fixture for tests that build filter graphs against a scheduler that is never started. A graph
// made with create goes into owned, and one made with create_complex goes into the global
// filtergraphs list; TearDown empties both, so a test can return early from a failed ASSERT
// without cleaning up. The log recorder starts in SetUp, which lets the tests check messages as
// well as return codes.
struct FilterGraphTest : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    LogRecorder logs{LOG_LEVEL_VERBOSE};
    // Each pointer here is freed in TearDown, so a test that frees such a graph itself has to take
    // its entry out first.
    std::vector<FilterGraph *> owned;

    void SetUp() override
    {
        logs.install();
    }
    void TearDown() override
    {
        // Iterating by reference hands filtergraph_free the address of the vector's own slot.
        for (FilterGraph *&fg : owned)
            filtergraph_free(&fg);
        clear_complex();
        scheduler_free(&sch);
        logs.restore();
    }
    // The list and its count are globals that outlive a test. Resetting both makes the next
    // complex graph start at index 0 again, which expected names such as fg:1:0 rely on.
    void clear_complex()
    {
        for (int i = 0; i < nb_filtergraphs; i++)
            filtergraph_free(&filtergraphs[i]);
        tq_freep(&filtergraphs);
        nb_filtergraphs = 0;
    }
    // A caller-owned graph (index -1).
    int create(const char *desc, FilterGraph **out)
    {
        // The create call takes over a heap string and nulls the pointer, so the literal has to be
        // copied first.
        char *text = tq_strdup(desc);
        *out = nullptr;
        int ret = filtergraph_create(out, &text, sch, nullptr);
        EXPECT_EQ(text, nullptr) << "the description is always taken over";
        // The test is on the pointer and not on ret, so a graph handed back together with an error
        // is freed too.
        if (*out)
            owned.push_back(*out);
        return ret;
    }
    // A null out pointer makes filtergraph_create append to the global list. Callers get only the
    // error code and reach the graph through filtergraphs; clear_complex frees it.
    int create_complex(const char *desc)
    {
        char *text = tq_strdup(desc);
        return filtergraph_create(nullptr, &text, sch, nullptr);
    }
};

TEST_F(FilterGraphTest, DiscoversPadsWithNamesLabelsAndTypes)
{
    FilterGraph *fg;
    // The two chains are not linked to each other. split=2 leaves one input and two outputs open
    // and anull one of each, which gives 1 + 1 inputs and 2 + 1 outputs, numbered in the order of
    // the description.
    ASSERT_EQ(create("[in]split=2[a][b];[0:a]anull", &fg), 0);
    ASSERT_EQ(fg->nb_inputs, 2);
    ASSERT_EQ(fg->nb_outputs, 3);
    EXPECT_STREQ(fg->inputs[0]->linklabel, "in");
    EXPECT_STREQ(fg->inputs[0]->name, "split:default");
    EXPECT_EQ(fg->inputs[0]->type, TQMEDIA_TYPE_VIDEO);
    // No frame has arrived and no parameters were set, so the format is still unknown.
    EXPECT_EQ(fg->inputs[0]->format, -1);
    EXPECT_STREQ(fg->inputs[1]->linklabel, "0:a");
    EXPECT_EQ(fg->inputs[1]->type, TQMEDIA_TYPE_AUDIO);
    // split has two output pads, so its outputs are named by the filter alone.
    EXPECT_STREQ(fg->outputs[0]->name, "split");
    EXPECT_STREQ(fg->outputs[0]->linklabel, "a");
    EXPECT_STREQ(fg->outputs[1]->linklabel, "b");
    // With a single output pad the pad name is appended to the filter name, unlike split above.
    EXPECT_STREQ(fg->outputs[2]->name, "anull:default");
    EXPECT_EQ(fg->outputs[2]->linklabel, nullptr);
    // The log name joins the media type's letter, an o and the output's index, so audio output 2
    // becomes ao2.
    EXPECT_STREQ(output_filter_log_name(fg->outputs[2]), "ao2");
    EXPECT_STREQ(filtergraph_log_name(fg), "fc#-1");
    EXPECT_EQ(fg->index, -1);
}

// The index is the position in the list at creation. Both descriptions are pure sources, so no
// input needs binding.
TEST_F(FilterGraphTest, ComplexGraphsJoinTheListWithTheirIndex)
{
    ASSERT_EQ(create_complex("anullsrc"), 0);
    ASSERT_EQ(create_complex("nullsrc"), 0);
    ASSERT_EQ(nb_filtergraphs, 2);
    EXPECT_EQ(filtergraphs[1]->index, 1);
    EXPECT_STREQ(filtergraph_log_name(filtergraphs[1]), "fc#1");
}

// The cases fail at different points: a buffersink in the description leaves no output pad open,
// an unknown filter name stops the parser, and an unknown option fails when it is applied to a
// filter that does exist.
TEST_F(FilterGraphTest, RefusesDescriptionsItCannotRun)
{
    struct Case {
        const char *desc;
        int err;
        const char *message;  // null: the parser's own
    } cases[] = {
        {"null,buffersink", TQERROR(ENOSYS), "A filtergraph has zero outputs, this is not supported"},
        {"nosuchfilter", ERRTAG_FILTER_NOT_FOUND, nullptr},
        {"scale=w=16:nosuchoption=1", ERRTAG_OPTION_NOT_FOUND, "Error applying option 'nosuchoption' to filter 'scale'"},
    };
    for (const auto &c : cases) {
        // The recorder accumulates, so a message left by an earlier case could satisfy this one.
        logs.clear();
        FilterGraph *fg;
        int ret = create(c.desc, &fg);
        EXPECT_EQ(ret, c.err) << c.desc;
        if (c.message) {
            EXPECT_TRUE(logs.contains(c.message)) << c.desc;
        }
    }
}

TEST_F(FilterGraphTest, LoadsOptionValuesFromFiles)
{
    // mkstemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/kxfg_optXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // There is no trailing newline, so the value read back can be compared with exactly 24.
    ASSERT_EQ(write(fd, "24", 2), 2);
    close(fd);

    TQFilterGraph *graph = tqfilter_graph_alloc();
    TQFilterInOut *ins = nullptr, *outs = nullptr;
    // The slash before h marks the value as a path whose contents become the option value: /h=path
    // ends up as h=24, while w=16 is taken literally.
    std::string desc = std::string("scale=w=16:/h=") + path;
    // Parsing works without a FilterGraph here. The open pads come back in ins and outs, and ins
    // is also the way to reach the scale filter below.
    ASSERT_EQ(filtergraph_parse(nullptr, graph, desc.c_str(), &ins, &outs, nullptr), 0);
    ASSERT_NE(ins, nullptr);
    char *h = nullptr;
    // The option belongs to the filter's private data and not to the generic context, hence the
    // search through children.
    ASSERT_EQ(tq_opt_get(ins->filter_ctx, "h", TQ_OPT_SEARCH_CHILDREN, &h), 0);
    EXPECT_STREQ(h, "24");
    tq_free(h);
    // The pad lists are separate from the graph and have to be freed on their own.
    tqfilter_inout_free(&ins);
    tqfilter_inout_free(&outs);
    tqfilter_graph_free(&graph);
    unlink(path);

    graph = tqfilter_graph_alloc();
    EXPECT_LT(filtergraph_parse(nullptr, graph, "scale=w=16:/h=/nonexistent/kxfg", &ins, &outs, nullptr), 0);
    EXPECT_TRUE(logs.contains("Error loading value for option 'h' from file '/nonexistent/kxfg'"));
    tqfilter_inout_free(&ins);
    tqfilter_inout_free(&outs);
    tqfilter_graph_free(&graph);
}

// ---- simple graphs and binding ----

struct SimpleGraphTest : FilterGraphTest {
    // Only par is filled in. It is allocated in SetUp because the cases write the codec type
    // through it.
    InputStream ist{};
    void SetUp() override
    {
        // The base SetUp installs the log recorder, and overriding it without this call would
        // leave the message checks with nothing to read.
        FilterGraphTest::SetUp();
        ist.par = tqcodec_parameters_alloc();
    }
    void TearDown() override
    {
        tqcodec_parameters_free(&ist.par);
        FilterGraphTest::TearDown();
    }
};

// The first case fails on the count, with one input but two outputs. The second has one of each
// and fails on the type, since its audio output is meant for a video stream.
TEST_F(SimpleGraphTest, RefusesGraphsThatDoNotFitOneStream)
{
    struct Case {
        int stream_type;
        const char *desc;
        const char *message;
    } cases[] = {
        {TQMEDIA_TYPE_VIDEO, "split=2[a][b]",
         "Simple filtergraph 'split=2[a][b]' was expected to have exactly 1 input and 1 output. However, it had 1 "
         "input(s) and 2 output(s)."},
        {TQMEDIA_TYPE_VIDEO, "anull", "Filtergraph has a audio output, cannot connect it to video output stream"},
    };
    for (const auto &c : cases) {
        logs.clear();
        ist.par->codec_type = (TQMediaType)c.stream_type;
        OutputFilterOptions opts{};
        opts.name = "#0:0";
        opts.nb_threads = -1;
        char *text = tq_strdup(c.desc);
        FilterGraph *fg = nullptr;
        EXPECT_EQ(single_stream_graph_create(&fg, &ist, &text, sch, 0, &opts), TQERROR(EINVAL)) << c.desc;
        EXPECT_EQ(text, nullptr);
        // A refusal still hands the graph back, so the caller has to free it. This one is not in
        // owned, hence the explicit free at the end of each pass.
        ASSERT_NE(fg, nullptr);
        EXPECT_TRUE(fg->is_simple);
        // The name shows the filter kind for the stream type followed by opts.name, so even an
        // early refusal can be traced to its output.
        EXPECT_STREQ(filtergraph_log_name(fg), "vf#0:0");
        EXPECT_TRUE(logs.contains(c.message)) << c.desc;
        filtergraph_free(&fg);
    }
}

// No input file is open, so any file index is out of range. The cases also cover an index too
// large for 32 bits, a negative one, a label that is no number, and a hexadecimal decoder index,
// where 0x5 is reported as 5.
TEST_F(FilterGraphTest, BindingErrorsNameTheLabel)
{
    struct Case {
        const char *desc;
        const char *message;
    } cases[] = {
        {"[3:v]null", "Invalid file index 3 in filtergraph description [3:v]null."},
        {"[99999999999]null", "Invalid file index 99999999999 in filtergraph description [99999999999]null."},
        {"[-1]null", "Invalid file index -1 in filtergraph description [-1]null."},
        {"[zz]null[o]", "Input label [zz] in filtergraph description [zz]null[o] names no filtergraph output and no "
                        "input file."},
        {"[dec:0x5]null", "Invalid decoder index 5 in filtergraph description [dec:0x5]null"},
        {"null", "Cannot find an unused video input stream to feed the unlabeled input pad null:default."},
    };
    for (const auto &c : cases) {
        logs.clear();
        clear_complex();  // an unlabeled input would take an earlier graph's free output
        // Creation succeeds for all these descriptions, because labels are only resolved when the
        // inputs are bound.
        ASSERT_EQ(create_complex(c.desc), 0) << c.desc;
        FilterGraph *fg = filtergraphs[nb_filtergraphs - 1];
        EXPECT_EQ(filtergraph_bind_inputs(fg, 0), TQERROR(EINVAL)) << c.desc;
        EXPECT_TRUE(logs.contains(c.message)) << c.desc;
    }
}

// Binding takes two passes over the same graph. The first only marks the source output as needed;
// the second makes the connection.
TEST_F(FilterGraphTest, BindsGraphOutputsToLaterGraphsByLabel)
{
    ASSERT_EQ(create_complex("anullsrc[x]"), 0);
    ASSERT_EQ(create_complex("[x]anull"), 0);
    FilterGraph *src = filtergraphs[0], *dst = filtergraphs[1];

    // After this pass the output is wanted but still free, which is why needed and bound are
    // checked separately.
    ASSERT_EQ(filtergraph_bind_inputs(dst, 0), 0);
    EXPECT_TRUE(src->outputs[0]->needed);
    EXPECT_FALSE(src->outputs[0]->bound);

    ASSERT_EQ(filtergraph_bind_inputs(dst, 1), 0);
    EXPECT_TRUE(src->outputs[0]->bound);
    // The label is cleared once used, so it no longer offers this output to another input.
    EXPECT_EQ(src->outputs[0]->linklabel, nullptr);
    // The output is named after its consumer: graph 1, input 0.
    EXPECT_STREQ(src->outputs[0]->output_name, "fg:1:0");
    EXPECT_STREQ(output_filter_log_name(src->outputs[0]), "ao0->fg:1:0");
    EXPECT_EQ(dst->inputs[0]->ofilter_src, src->outputs[0]);
    EXPECT_TRUE(logs.contains("Binding input with label 'x' to filtergraph output 0:0"));
}

TEST_F(FilterGraphTest, BindAllRefusesUnconnectedOutputsAndDropsInternalGraphs)
{
    // anullsrc feeds anull inside the chain, so the only open pad is the output of anull.
    ASSERT_EQ(create_complex("anullsrc,anull"), 0);
    EXPECT_EQ(filtergraphs_bind_all(), TQERROR(EINVAL));
    EXPECT_TRUE(logs.contains("Filter 'anull:default' has output 0 (unlabeled) unconnected"));

    // The same graph that was refused above is now removed without an error, which shows that the
    // flag alone decides.
    filtergraphs[0]->is_internal = 1;
    logs.clear();
    EXPECT_EQ(filtergraphs_bind_all(), 0);
    EXPECT_EQ(nb_filtergraphs, 0);
}

TEST_F(FilterGraphTest, EncoderBindingTakesTheRequest)
{
    FilterGraph *fg;
    ASSERT_EQ(create("aresample=8000", &fg), 0);
    // The zeroed last entry ends the list. Mono comes first, so taking the first entry blindly
    // would fail the stereo check below.
    static const TQChannelLayout layouts[] = {TQ_CHANNEL_LAYOUT_MASK(1, TQ_CH_LAYOUT_MONO), TQ_CHANNEL_LAYOUT_MASK(2, TQ_CH_LAYOUT_STEREO), {}};
    OutputFilterOptions opts{};
    opts.name = "#0:1";
    opts.format = -1;
    // These two values mean no trimming; a start of 0 would be a real limit.
    opts.trim_start_us = NO_TIMESTAMP;
    opts.trim_duration_us = INT64_MAX;
    opts.flags = OFILTER_FLAG_AUDIO_24BIT;
    opts.ch_layout.order = TQ_CHANNEL_ORDER_UNSPEC;
    opts.ch_layout.nb_channels = 2;
    opts.ch_layouts = layouts;
    // The encoder task never runs. Binding only needs a valid encoder index to connect to.
    int enc = scheduler_add_encoder(sch, [](void *) { return 0; }, fg, nullptr);
    ASSERT_GE(enc, 0);
    OutputFilter *ofp = fg->outputs[0];
    ASSERT_EQ(output_filter_bind_encoder(ofp, enc, &opts), 0);
    EXPECT_TRUE(ofp->bound);
    EXPECT_STREQ(output_filter_log_name(ofp), "ao0->#0:1");
    // An unordered request takes the allowed layout with that many channels.
    TQChannelLayout stereo = TQ_CHANNEL_LAYOUT_MASK(2, TQ_CH_LAYOUT_STEREO);
    EXPECT_EQ(tq_channel_layout_compare(&ofp->ch_layout, &stereo), 0);
    // The 24-bit flag is passed on as a resampler option and not as a sample format.
    EXPECT_STREQ(tq_dict_get(ofp->resample_opts, "output_sample_bits", nullptr, 0)->value, "24");
    EXPECT_EQ(output_filter_bind_encoder(ofp, enc, &opts), TQERROR(EINVAL)) << "bound twice";
}

// ---- configuration without the thread ----

struct SetupTest : FilterGraphTest {
    // The same graph is also in owned, which does the freeing in TearDown.
    FilterGraph *fg = nullptr;
    // The state a graph's thread would normally hold. The test keeps it itself, so
    // filtergraph_setup can be called directly and the result inspected.
    FilterGraphThread fgt{};

    void TearDown() override
    {
        tqfilter_graph_free(&fgt.graph);
        tq_freep(&fgt.eof_in);
        tq_freep(&fgt.eof_out);
        FilterGraphTest::TearDown();
    }
    // A one-input video graph whose input already knows its parameters.
    void make_video(const char *desc, int w, int h, unsigned iflags)
    {
        ASSERT_EQ(create(desc, &fg), 0);
        // One end-of-stream byte per input and per output. The extra one keeps the allocation from
        // being empty when a count is 0.
        fgt.eof_in = static_cast<uint8_t *>(tq_mallocz(fg->nb_inputs + 1));
        fgt.eof_out = static_cast<uint8_t *>(tq_mallocz(fg->nb_outputs + 1));
        InputFilter *ifp = fg->inputs[0];
        // These fields stand in for what a first frame would have told the graph.
        ifp->format = TQ_PIX_FMT_GRAY8;
        ifp->width = w;
        ifp->height = h;
        ifp->sample_aspect_ratio = {1, 1};
        ifp->time_base = {1, 25};
        ifp->opts.flags = iflags;
    }
    // Gives filter type names such as crop, not instance names such as scaler_out_null:default, in
    // the order the graph stores them.
    std::vector<std::string> inserted_kinds() const
    {
        std::vector<std::string> kinds;
        for (unsigned i = 0; i < fgt.graph->nb_filters; i++)
            kinds.push_back(fgt.graph->filters[i]->filter->name);
        return kinds;
    }
    // Returns the first filter of that type, or null if the graph has none.
    const TQFilterContext *find_kind(const char *kind) const
    {
        for (unsigned i = 0; i < fgt.graph->nb_filters; i++)
            if (!strcmp(fgt.graph->filters[i]->filter->name, kind))
                return fgt.graph->filters[i];
        return nullptr;
    }
};

// The input is 64x48. Quarter turns swap the sides to 48x64, while a half turn, no turn and the
// free angle of 30 degrees keep them. A flip combined with a quarter turn needs no extra filter,
// only another transpose direction.
TEST_F(SetupTest, AutorotationUndoesTheDisplayMatrix)
{
    // dir values of the transpose filter: cclock_flip 0, clock 1, cclock 2, clock_flip 3.
    struct Case {
        double cw_angle;  // the clockwise rotation written into the matrix
        bool hflip;
        std::vector<std::string> filters;  // rotation filters inserted, in order
        int transpose_dir;                 // -1: no transpose
        int out_w, out_h;
    } cases[] = {
        {90, false, {"transpose"}, 1, 48, 64},
        {90, true, {"transpose"}, 0, 48, 64},
        {-90, false, {"transpose"}, 2, 48, 64},
        {180, false, {"hflip", "vflip"}, -1, 64, 48},
        {0, false, {}, -1, 64, 48},
        {30, false, {"rotate"}, -1, 64, 48},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "angle " << c.cw_angle << " hflip " << c.hflip);
        make_video("null", 64, 48, IFILTER_FLAG_AUTOROTATE);
        InputFilter *ifp = fg->inputs[0];
        tq_display_rotation_set(ifp->displaymatrix, c.cw_angle);
        if (c.hflip)
            tq_display_matrix_flip(ifp->displaymatrix, 1, 0);
        ifp->displaymatrix_present = 1;

        ASSERT_EQ(filtergraph_setup(fg, &fgt), 0);
        std::vector<std::string> got;
        // Buffers, sinks and the description's own null filter are also in the graph, so only the
        // rotation kinds are compared.
        for (const auto &k : inserted_kinds())
            if (k == "transpose" || k == "hflip" || k == "vflip" || k == "rotate")
                got.push_back(k);
        EXPECT_EQ(got, c.filters);
        if (c.transpose_dir >= 0) {
            int64_t dir = -1;
            // The cast drops const because the option getter takes a plain pointer.
            ASSERT_EQ(tq_opt_get_int((void *)find_kind("transpose"), "dir", TQ_OPT_SEARCH_CHILDREN, &dir), 0);
            EXPECT_EQ(dir, c.transpose_dir);
        }
        EXPECT_EQ(fg->outputs[0]->width, c.out_w);
        EXPECT_EQ(fg->outputs[0]->height, c.out_h);
        // This holds for the angle of 0 too, where no filter was inserted.
        EXPECT_TRUE(ifp->displaymatrix_applied);

        tqfilter_graph_free(&fgt.graph);
        tq_freep(&fgt.eof_in);
        tq_freep(&fgt.eof_out);
        // fg and the last entry of owned point to the same graph. Dropping the entry before the
        // free keeps TearDown from freeing it again.
        owned.pop_back();
        filtergraph_free(&fg);
    }
}

// Cropping 8 pixels from each side leaves 64 - 8 - 8 = 48 columns, and scaling then gives the
// requested 32x16.
TEST_F(SetupTest, OutputConstraintsReachTheSink)
{
    make_video("null", 64, 48, 0);
    OutputFilter *ofp = fg->outputs[0];
    // The output stores just this pointer, so the array is static to stay valid until TearDown
    // frees the graph. The -1 ends the list.
    static const int formats[] = {TQ_PIX_FMT_YUV420P, TQ_PIX_FMT_RGB24, -1};
    ofp->formats = formats;
    ofp->flags = OFILTER_FLAG_AUTOSCALE | OFILTER_FLAG_CROP;
    ofp->width = 32;
    ofp->height = 16;
    ofp->crop_left = 8;
    ofp->crop_right = 8;
    ofp->trim_duration_us = 1000000;

    ASSERT_EQ(filtergraph_setup(fg, &fgt), 0);
    // Grey input: RGB24 holds every grey level exactly (r = g = b) at full resolution, where
    // 4:2:0 counts as halving the chroma.
    EXPECT_EQ(ofp->format, TQ_PIX_FMT_RGB24) << tq_get_pix_fmt_name(ofp->format);
    EXPECT_EQ(ofp->width, 32);
    EXPECT_EQ(ofp->height, 16);
    const auto kinds = inserted_kinds();
    for (const char *k : {"crop", "scale", "format", "trim", "buffersink", "buffer"})
        EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
    // Inserted filters carry the name of the output they serve, which makes them findable by
    // instance name.
    EXPECT_NE(tqfilter_graph_get_filter(fgt.graph, "scaler_out_null:default"), nullptr);
    EXPECT_FALSE(fg->is_meta);
}

// The crop turns 64x48 into 64 - 8 - 8 = 48 by 48 - 4 - 4 = 40.
TEST_F(SetupTest, InputCropAndTrimComeBeforeTheDescription)
{
    make_video("null", 64, 48, IFILTER_FLAG_CROP);
    InputFilter *ifp = fg->inputs[0];
    ifp->opts.crop_left = 8;
    ifp->opts.crop_right = 8;
    ifp->opts.crop_top = 4;
    ifp->opts.crop_bottom = 4;
    // A start of 0 counts as a set limit, so a trim filter is inserted for the input even though
    // nothing is cut off the front.
    ifp->opts.trim_start_us = 0;
    ASSERT_EQ(filtergraph_setup(fg, &fgt), 0);
    EXPECT_EQ(fg->outputs[0]->width, 48);
    EXPECT_EQ(fg->outputs[0]->height, 40);
    EXPECT_NE(tqfilter_graph_get_filter(fgt.graph, "trim_in_null:default"), nullptr);
    EXPECT_EQ(tqfilter_graph_get_filter(fgt.graph, "trim_out_null:default"), nullptr) << "the output is not limited";
}

// The input is mono s16 at 16000 Hz and each list allows a single other value, so every property
// has to be converted. The lists end in -1, 0 and a zeroed layout respectively.
TEST_F(SetupTest, AudioOutputListsNarrowTheSink)
{
    ASSERT_EQ(create("anull", &fg), 0);
    fgt.eof_in = static_cast<uint8_t *>(tq_mallocz(2));
    fgt.eof_out = static_cast<uint8_t *>(tq_mallocz(2));
    InputFilter *ifp = fg->inputs[0];
    ifp->format = TQ_SAMPLE_FMT_S16;
    ifp->sample_rate = 16000;
    ifp->time_base = {1, 16000};
    tq_channel_layout_default(&ifp->ch_layout, 1);
    OutputFilter *ofp = fg->outputs[0];
    static const int formats[] = {TQ_SAMPLE_FMT_FLT, -1};
    static const int rates[] = {8000, 0};
    static const TQChannelLayout layouts[] = {TQ_CHANNEL_LAYOUT_MASK(2, TQ_CH_LAYOUT_STEREO), {}};
    ofp->formats = formats;
    ofp->sample_rates = rates;
    ofp->ch_layouts = layouts;

    ASSERT_EQ(filtergraph_setup(fg, &fgt), 0);
    EXPECT_EQ(ofp->format, TQ_SAMPLE_FMT_FLT);
    EXPECT_EQ(ofp->sample_rate, 8000);
    EXPECT_EQ(ofp->ch_layout.nb_channels, 2);
    EXPECT_NE(tqfilter_graph_get_filter(fgt.graph, "format_out_anull:default"), nullptr);
}

// With no flags and no output constraints, nothing that touches pixels joins the null filter. The
// crop and scale in OutputConstraintsReachTheSink clear this same flag.
TEST_F(SetupTest, MetadataOnlyGraphsAreRecognised)
{
    make_video("null", 64, 48, 0);
    ASSERT_EQ(filtergraph_setup(fg, &fgt), 0);
    EXPECT_TRUE(fg->is_meta);
}

}  // namespace
