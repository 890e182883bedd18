// Frames through whole graphs: sources, sinks, trimming, padding, negotiation, requests.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filter_test_support.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// A graph with one source and named sinks, joined by a description through parse_ptr.
struct TestGraph {
    // The graph lives as long as this object. src and sinks only borrow filters that belong to it,
    // so neither may be used once the destructor has run.
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = nullptr;
    // Kept in the order of the names given to build, so sinks[0] is the first name and sinks[1]
    // the second.
    std::vector<TQFilterContext *> sinks;

    // Returns the first negative code met, or the parser's result. The graph is left unconfigured
    // on purpose: the caller can still change the conversion policy, or expect
    // tqfilter_graph_config itself to fail.
    int build(const char *src_kind, const char *src_args, const char *sink_kind, std::vector<std::string> sink_names,
              const char *desc)
    {
        int ret = tqfilter_graph_create_filter(&src, tqfilter_get_by_name(src_kind), "in", src_args, nullptr, g);
        if (ret < 0)
            return ret;
        // The two lists are named from the side of the filters that already exist: the source's
        // free output goes into outputs, and the sinks' free inputs go into inputs. The
        // description is then fitted between them.
        TQFilterInOut *outputs = tqfilter_inout_alloc(), *inputs = nullptr;
        outputs->name = tq_strdup("in");
        outputs->filter_ctx = src;
        // tail points at the pointer to fill next, first the list head and then each entry's next.
        // Appending therefore needs no special first case, and names {"a", "b"} give the list a,
        // b.
        TQFilterInOut **tail = &inputs;
        for (const auto &n : sink_names) {
            TQFilterContext *sink = nullptr;
            if ((ret = tqfilter_graph_create_filter(&sink, tqfilter_get_by_name(sink_kind), n.c_str(), nullptr,
                                                    nullptr, g)) < 0)
                return ret;
            sinks.push_back(sink);
            *tail = tqfilter_inout_alloc();
            (*tail)->name = tq_strdup(n.c_str());
            (*tail)->filter_ctx = sink;
            tail = &(*tail)->next;
        }
        // The parser gets the addresses of both lists and may change them, so whatever is left is
        // freed here, whether or not parsing worked. ret is held back until that is done.
        ret = tqfilter_graph_parse_ptr(g, desc, &inputs, &outputs, nullptr);
        tqfilter_inout_free(&inputs);
        tqfilter_inout_free(&outputs);
        return ret;
    }
    ~TestGraph() { tqfilter_graph_free(&g); }
};

// Gives 1 to 1000 and never 0 for non-negative i, so a real sample can't be mistaken for silent
// padding. ramp(100, 0) is 101, and ramp(1099, 0) wraps to 100. The second argument is ignored.
int ramp(int64_t i, int) { return (int)(i % 1000) + 1; }

// Runs the same stream twice. Without the push flag the frames wait at the source until a sink is
// drained; with it each frame runs through the graph as it is added. Both ways must deliver the
// same frames, and only the return codes of the adds differ.
TEST(FilterGraph, VideoTrimSetptsSplitReachesBothSinks)
{
    // Frames 0..19 at 1/25 s; trim keeps [0.2 s, 0.6 s) = pts 5..14; setpts restarts at 0.
    for (int push : {0, 1}) {
        // Each pass needs its own graph, because a source that has been closed takes no more
        // frames.
        TestGraph t;
        ASSERT_EQ(t.build("buffer", "video_size=16x8:pix_fmt=yuv420p:time_base=1/25:pixel_aspect=1/1", "buffersink",
                          {"a", "b"}, "[in]trim=start=0.2:end=0.6,setpts=PTS-STARTPTS,split[a][b]"),
                  0);
        ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
        // Frame i has pts i and luma 16 + i. Since setpts rewrites the timestamps, the luma is
        // what still tells which source frame arrived.
        for (int i = 0; i < 20; i++) {
            TQFrame *f = make_video_frame(16, 8, i, 16 + i);
            // Pushed frames after the trimmed part find the graph closed behind trim.
            int expect = push && i > 15 ? ERRTAG_EOF : 0;
            // Frame 15 is at 15/25 = 0.6 s, the excluded end. Its own push still returns 0, and
            // only frames 16 to 19 are refused. Without the push flag nothing has run yet, so all
            // 20 adds succeed.
            EXPECT_EQ(tq_buffersrc_add_frame_flags(t.src, f, push ? TQ_BUFFERSRC_FLAG_PUSH : 0), expect) << i;
            tq_frame_free(&f);
        }
        // The end timestamp 20 is one past the last frame. Closing must succeed even in the push
        // pass, where trim has already ended the stream.
        ASSERT_EQ(tq_buffersrc_close(t.src, 20, push ? TQ_BUFFERSRC_FLAG_PUSH : 0), 0);
        Delivered a, b;
        // Sink a is emptied to its end before b is touched, so the frames split sends to b have to
        // wait there without being lost.
        drain_sink(t.sinks[0], &a, true);
        drain_sink(t.sinks[1], &b, true);
        const std::vector<int64_t> expect{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        EXPECT_EQ(a.pts, expect) << "push " << push;
        EXPECT_EQ(b.pts, expect) << "push " << push;
        EXPECT_EQ(a.end, ERRTAG_EOF);
        EXPECT_EQ(b.end, ERRTAG_EOF);
        ASSERT_EQ(a.frames.size(), 10u);
        // The right frames survive: the first kept one carried luma 16 + 5.
        EXPECT_EQ(a.frames[0]->data[0][0], 21);
        // The tenth kept frame is source frame 14, so its luma is 16 + 14 = 30.
        EXPECT_EQ(b.frames[9]->data[0][0], 30);
        EXPECT_EQ(tq_buffersink_get_w(t.sinks[0]), 16);
        EXPECT_EQ(tq_buffersink_get_format(t.sinks[1]), TQ_PIX_FMT_YUV420P);
        EXPECT_EQ(tq_buffersink_get_time_base(t.sinks[0]).den, 25);
    }
}

// Checks that an end decided in the middle of the graph travels back to the source, so that a
// feeder which never closes it still learns to stop.
TEST(FilterGraph, TrimEndsTheStreamBeforeTheSourceDoes)
{
    TestGraph t;
    ASSERT_EQ(t.build("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/10", "buffersink", {"out"},
                      "trim=durationi=300000"),
              0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    // Starting at pts 4 tells a duration apart from an absolute end time. The limit of 300000
    // microseconds is 3 ticks of 1/10 s, so trim stops at 4 + 3 = 7, while an absolute end at tick
    // 3 would keep nothing.
    for (int i = 4; i < 8; i++) {
        TQFrame *f = make_video_frame(8, 8, i);
        // Frame 7 is the one that makes trim finish, yet its push still returns 0. The refusal
        // shows only on the next add.
        EXPECT_EQ(tq_buffersrc_add_frame_flags(t.src, f, TQ_BUFFERSRC_FLAG_PUSH), 0);
        tq_frame_free(&f);
    }
    // Asked before the sink is drained: the end must have reached the source through the pushes
    // alone, not through a request from the sink.
    EXPECT_EQ(tq_buffersrc_get_status(t.src), ERRTAG_EOF);
    Delivered d;
    drain_sink(t.sinks[0], &d);
    // 0.3 s from the first frame: pts 4, 5, 6. The source was never closed, but it now
    // reports its end and refuses more frames, so its feeder can stop.
    EXPECT_EQ(d.pts, (std::vector<int64_t>{4, 5, 6}));
    EXPECT_EQ(d.end, ERRTAG_EOF);
    EXPECT_EQ(tq_buffersrc_get_status(t.src), ERRTAG_EOF);
    TQFrame *late = make_video_frame(8, 8, 20);
    EXPECT_EQ(tq_buffersrc_add_frame_flags(t.src, late, TQ_BUFFERSRC_FLAG_PUSH), ERRTAG_EOF);
    // The caller frees its frame whether the source accepted or refused it, as the other tests
    // here do too.
    tq_frame_free(&late);
}

// 3000 samples go in, atrim keeps samples 100 to 1099, which is 1000, and apad adds 1000 zeros to
// reach 2000 in all.
TEST(FilterGraph, AudioTrimPadDeliversExactSampleCounts)
{
    TestGraph t;
    ASSERT_EQ(t.build("abuffer", "time_base=1/48000:sample_rate=48000:sample_fmt=s16:channel_layout=mono",
                      "abuffersink", {"out"}, "atrim=start_sample=100:end_sample=1100,apad=whole_len=2000"),
              0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    // The sink now regroups the 300-sample input into blocks of 512. 2000 samples make three full
    // blocks (1536), and the last one is delivered short with 464 once the stream has ended.
    tq_buffersink_set_frame_size(t.sinks[0], 512);
    for (int i = 0; i < 10; i++) {
        // Frame i begins at sample i * 300 both in time and in the ramp, so the sample at stream
        // position n has the value ramp(n, 0).
        TQFrame *f = make_s16_frame(300, 1, i * 300, ramp, i * 300);
        ASSERT_EQ(tq_buffersrc_add_frame_flags(t.src, f, 0), 0);
        tq_frame_free(&f);
    }
    ASSERT_EQ(tq_buffersrc_close(t.src, 3000, 0), 0);
    Delivered d;
    drain_sink(t.sinks[0], &d, true);
    EXPECT_EQ(d.nb_samples, (std::vector<int>{512, 512, 512, 464}));
    // atrim does not restart the timestamps: the first block keeps pts 100, and the others follow
    // in steps of 512 samples.
    EXPECT_EQ(d.pts, (std::vector<int64_t>{100, 612, 1124, 1636}));
    EXPECT_EQ(d.end, ERRTAG_EOF);
    ASSERT_EQ(d.frames.size(), 4u);
    // Finds output sample k by block and offset, which works because only the last block is
    // shorter than 512. Sample 1000 is block 1, offset 488, and sample 1999 is block 3, offset
    // 463, the last one there. Indexing by sample alone holds only for mono.
    auto sample = [&](int k) {
        return reinterpret_cast<const int16_t *>(d.frames[k / 512]->data[0])[k % 512];
    };
    EXPECT_EQ(sample(0), ramp(100, 0));      // the first kept sample
    EXPECT_EQ(sample(999), ramp(1099, 0));   // the last kept sample
    EXPECT_EQ(sample(1000), 0);              // padding
    EXPECT_EQ(sample(1999), 0);
    EXPECT_EQ(tq_buffersink_get_sample_rate(t.sinks[0]), 48000);
    EXPECT_EQ(tq_buffersink_get_channels(t.sinks[0]), 1);
}

// A bare channel count is enough for abuffer, but giving neither a count nor a layout is an error.
TEST(FilterGraph, AbufferTakesChannelsWithoutLayout)
{
    TestGraph t;
    ASSERT_EQ(t.build("abuffer", "time_base=1/8000:sample_rate=8000:sample_fmt=s16:channels=3", "abuffersink", {"o"},
                      "anull"),
              0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    EXPECT_EQ(tq_buffersink_get_channels(t.sinks[0]), 3);
    // A second, empty graph, so that nb_filters shows the failed filter was taken out again rather
    // than left half made.
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *bad = nullptr;
    EXPECT_EQ(tqfilter_graph_create_filter(&bad, tqfilter_get_by_name("abuffer"), "x",
                                           "time_base=1/8000:sample_rate=8000:sample_fmt=s16", nullptr, g),
              TQERROR(EINVAL));
    EXPECT_EQ(g->nb_filters, 0u);
    tqfilter_graph_free(&g);
}

TEST(FilterGraph, SourceRefusesFramesAfterClose)
{
    TestGraph t;
    ASSERT_EQ(t.build("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", "buffersink", {"o"}, "null"), 0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    Delivered d;
    // With the source open but empty, draining ends in EAGAIN, which means try again later, and
    // not in an end of stream. The attempt also raises the source's count of failed requests.
    drain_sink(t.sinks[0], &d);
    EXPECT_EQ(d.end, TQERROR(EAGAIN));
    EXPECT_GE(tq_buffersrc_get_nb_failed_requests(t.src), 1u);
    // Pushing the close carries the end right through to the sink. That is why the last read can
    // find it with the no-request flag, which never asks upstream.
    ASSERT_EQ(tq_buffersrc_close(t.src, 0, TQ_BUFFERSRC_FLAG_PUSH), 0);
    TQFrame *f = make_video_frame(8, 8, 1);
    EXPECT_EQ(tq_buffersrc_add_frame_flags(t.src, f, 0), ERRTAG_EOF);
    tq_frame_free(&f);
    EXPECT_EQ(tq_buffersrc_get_status(t.src), ERRTAG_EOF);
    TQFrame *out = tq_frame_alloc();
    EXPECT_EQ(tq_buffersink_get_frame_flags(t.sinks[0], out, TQ_BUFFERSINK_FLAG_NO_REQUEST), ERRTAG_EOF);
    tq_frame_free(&out);
}

// Separates reading a sink from running the graph. A frame added without the push flag stays
// upstream until tqfilter_graph_request_oldest moves it.
TEST(FilterGraph, NoRequestFlagOnlyTakesWhatIsBuffered)
{
    TestGraph t;
    ASSERT_EQ(t.build("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", "buffersink", {"o"}, "null"), 0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    TQFrame *f = make_video_frame(8, 8, 7);
    // Keeping the reference leaves f with its own buffer after the add, so both the caller and the
    // graph hold the picture, and f must still be freed.
    ASSERT_EQ(tq_buffersrc_add_frame_flags(t.src, f, TQ_BUFFERSRC_FLAG_KEEP_REF), 0);
    EXPECT_NE(f->buf[0], nullptr);  // kept
    tq_frame_free(&f);
    TQFrame *out = tq_frame_alloc();
    EXPECT_EQ(tq_buffersink_get_frame_flags(t.sinks[0], out, TQ_BUFFERSINK_FLAG_NO_REQUEST), TQERROR(EAGAIN));
    // Returns 0 once a frame has reached the sink, and the read after it can then succeed without
    // a request.
    EXPECT_EQ(tqfilter_graph_request_oldest(t.g), 0);
    EXPECT_EQ(tq_buffersink_get_frame_flags(t.sinks[0], out, TQ_BUFFERSINK_FLAG_NO_REQUEST), 0);
    EXPECT_EQ(out->pts, 7);
    EXPECT_EQ(tqfilter_graph_request_oldest(t.g), TQERROR(EAGAIN));
    // Closed without the push flag, so the sink learns of the end only when the next request goes
    // upstream. The result changes from EAGAIN to end of stream.
    tq_buffersrc_close(t.src, 8, 0);
    EXPECT_EQ(tqfilter_graph_request_oldest(t.g), ERRTAG_EOF);
    tq_frame_free(&out);
}

// The single filter has neither of its pads linked. Configuration must refuse it and name the pad,
// the instance and the filter kind in the log.
TEST(FilterGraph, UnlinkedPadFailsConfiguration)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *f = nullptr;
    ASSERT_EQ(tqfilter_graph_create_filter(&f, tqfilter_get_by_name("null"), "lonely", nullptr, nullptr, g), 0);
    LogCapture log(16);
    EXPECT_EQ(tqfilter_graph_config(g, nullptr), TQERROR(EINVAL));
    EXPECT_NE(log.text().find("Input pad \"default\" with type video of the filter instance \"lonely\" of null not "
                              "connected to any source"),
              std::string::npos);
    tqfilter_graph_free(&g);
}

// A stand-in converter for the negotiation tests when the real one is not built in:
// it turns yuv420p into gray by keeping the luma plane.
int luma_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    // Takes ownership of in: it is freed here, after its rows and properties are copied. The new
    // frame is handed to the next link and not freed here.
    TQFilterLink *out = inlink->dst->outputs[0];
    TQFrame *f = tq_frame_alloc();
    // The format comes from the negotiated output link. It and the size must be set before
    // tq_frame_get_buffer, which works out the planes from them.
    f->format = out->format;
    f->width = in->width;
    f->height = in->height;
    tq_frame_get_buffer(f, 0);
    tq_frame_copy_props(f, in);
    // Copied row by row because the two frames may have different line sizes. Only the first width
    // bytes of a row are picture data, at one byte per luma pixel.
    for (int y = 0; y < in->height; y++)
        memcpy(f->data[0] + y * f->linesize[0], in->data[0] + y * in->linesize[0], in->width);
    tq_frame_free(&in);
    return tqfilter_filter_frame(out, f);
}

const TQFilterPad luma_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, luma_filter_frame, nullptr, nullptr}};
const TQFilterPad luma_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
// The name matters: insert_converter_check looks for a filter called "scale" and registers this
// one only if there is none. Being at namespace scope, the object outlives its registration.
const TQFilter luma_scale = {"scale", "test converter", luma_inputs, luma_outputs, 1, 1, nullptr, 0, 0,
                             nullptr, nullptr, nullptr, nullptr, nullptr};

// In each case source and description disagree on one property: pixel format, a list of pixel
// formats, sample format, sample rate or channel layout. Building must still succeed, since the
// conflict is only found when formats are negotiated.
TEST(FilterNegotiation, MismatchFailsCleanlyWithoutConversions)
{
    struct Case {
        const char *src_kind, *src_args, *sink_kind, *desc;
    } cases[] = {
        {"buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", "buffersink", "format=gray"},
        {"buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", "buffersink", "null,format=pix_fmts=rgb24|bgr24"},
        {"abuffer", "time_base=1/8000:sample_rate=8000:sample_fmt=flt:channel_layout=stereo", "abuffersink",
         "aformat=sample_fmts=s16"},
        {"abuffer", "time_base=1/8000:sample_rate=8000:sample_fmt=s16:channel_layout=stereo", "abuffersink",
         "aformat=sample_rates=44100|48000"},
        {"abuffer", "time_base=1/8000:sample_rate=8000:sample_fmt=s16:channel_layout=stereo", "abuffersink",
         "aformat=channel_layouts=mono"},
    };
    for (const auto &c : cases) {
        TestGraph t;
        ASSERT_EQ(t.build(c.src_kind, c.src_args, c.sink_kind, {"out"}, c.desc), 0) << c.desc;
        // Must come before tqfilter_graph_config, where the converters would otherwise be
        // inserted.
        tqfilter_graph_set_auto_convert(t.g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
        // One capture per case, so a message from an earlier case can't satisfy the check.
        LogCapture log(16);
        EXPECT_EQ(tqfilter_graph_config(t.g, nullptr), TQERROR(ENOSYS)) << c.desc;
        EXPECT_NE(log.text().find("Impossible to convert between the formats supported by the filter"),
                  std::string::npos)
            << log.text();
    }
}

// The source's format is second in the list, so it must be found by matching and not by taking the
// first entry. The trailing colon in the description must be tolerated.
TEST(FilterNegotiation, AcceptedFormatsNeedNoConverter)
{
    TestGraph t;
    ASSERT_EQ(t.build("buffer", "video_size=8x8:pix_fmt=yuv420p:time_base=1/25", "buffersink", {"out"},
                      "format=pix_fmts=nv12|yuv420p:"),
              0);
    tqfilter_graph_set_auto_convert(t.g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    EXPECT_EQ(t.g->nb_filters, 3u);  // source, format, sink
    EXPECT_EQ(tq_buffersink_get_format(t.sinks[0]), TQ_PIX_FMT_YUV420P);
}

// Runs in a child process: the stand-in converter must not stay registered for other tests.
int insert_converter_check()
{
    int ours = !tqfilter_get_by_name("scale") && tqfilter_register(&luma_scale) == 0;
    TestGraph t;
    // Automatic conversion is left at its default here, unlike in the tests that expect a mismatch
    // to fail.
    if (t.build("buffer", "video_size=8x4:pix_fmt=yuv420p:time_base=1/25", "buffersink", {"out"}, "format=gray") < 0 ||
        tqfilter_graph_config(t.g, nullptr) < 0)
        return 1;
    const TQFilterContext *conv = nullptr;
    for (unsigned i = 0; i < t.g->nb_filters; i++)
        if (!strcmp(t.g->filters[i]->filter->name, "scale"))
            conv = t.g->filters[i];
    // Only the 11 characters of "auto_scale_" are compared, so any suffix may follow. The
    // converter must sit directly between the source and the format filter, with gray already on
    // its output link.
    if (!conv || strncmp(conv->name, "auto_scale_", 11) || conv->inputs[0]->src != t.src ||
        strcmp(conv->outputs[0]->dst->filter->name, "format") || conv->outputs[0]->format != TQ_PIX_FMT_GRAY8 ||
        tq_buffersink_get_format(t.sinks[0]) != TQ_PIX_FMT_GRAY8)
        return 2;
    TQFrame *f = make_video_frame(8, 4, 0, 99);
    if (tq_buffersrc_add_frame_flags(t.src, f, TQ_BUFFERSRC_FLAG_PUSH) < 0)
        return 3;
    tq_frame_free(&f);
    TQFrame *out = tq_frame_alloc();
    int ret = tq_buffersink_get_frame(t.sinks[0], out);
    int bad = ret < 0 || out->format != TQ_PIX_FMT_GRAY8 || (ours && out->data[0][0] != 99);
    tq_frame_free(&out);
    return bad ? 4 : 0;
}

TEST(FilterNegotiation, InsertsTheConverterWhereEndsDisagree)
{
    // In this style the child runs the test program afresh instead of carrying on from a fork of
    // the parent. The registration happens only in that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(insert_converter_check()), ::testing::ExitedWithCode(0), "");
}

// Options set on the sink itself must restrict negotiation just as a format filter would: the
// source offers fltp, the sink takes only s16, and with no converter allowed configuration fails.
TEST(FilterNegotiation, SinkArrayOptionsConstrainLikeFormat)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    // Allocated but not yet initialised, because the option has to be set in between.
    // tqfilter_graph_create_filter would do both in one step.
    TQFilterContext *src = nullptr, *sink = tqfilter_graph_alloc_filter(g, tqfilter_get_by_name("abuffersink"), "o");
    ASSERT_EQ(tqfilter_graph_create_filter(&src, tqfilter_get_by_name("abuffer"), "i",
                                           "sample_rate=44100:sample_fmt=fltp:time_base=1/44100:channel_layout=stereo",
                                           nullptr, g),
              0);
    ASSERT_NE(sink, nullptr);
    ASSERT_EQ(tq_opt_set(sink, "sample_formats", "s16", TQ_OPT_SEARCH_CHILDREN), 0);
    ASSERT_EQ(tqfilter_init_str(sink, nullptr), 0);
    ASSERT_EQ(tqfilter_link(src, 0, sink, 0), 0);
    tqfilter_graph_set_auto_convert(g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
    EXPECT_EQ(tqfilter_graph_config(g, nullptr), TQERROR(ENOSYS));
    tqfilter_graph_free(&g);
}

// settb should change only the time base, while size, aspect ratio and frame rate reach the last
// link as the source declared them.
TEST(FilterGraph, LinksCarryPropertiesForIntrospection)
{
    TestGraph t;
    ASSERT_EQ(t.build("buffer", "video_size=32x16:pix_fmt=yuv420p:time_base=1/30:frame_rate=30/1:sar=4/3",
                      "buffersink", {"out"}, "settb=1/90000,showinfo"),
              0);
    ASSERT_EQ(tqfilter_graph_config(t.g, nullptr), 0);
    const TQFilterLink *l = t.sinks[0]->inputs[0];
    EXPECT_STREQ(l->src->filter->name, "showinfo");
    EXPECT_EQ(l->type, TQMEDIA_TYPE_VIDEO);
    EXPECT_EQ(l->w, 32);
    EXPECT_EQ(l->h, 16);
    EXPECT_EQ(l->sample_aspect_ratio.num, 4);
    EXPECT_EQ(l->time_base.den, 90000);
    EXPECT_EQ(l->frame_rate.num, 30);
    EXPECT_STREQ(l->dstpad->name, "default");
    TQFrame *f = make_video_frame(32, 16, 2);
    LogCapture log(32);
    // The push runs the frame through showinfo at once, so the log is filled without reading the
    // sink.
    ASSERT_EQ(tq_buffersrc_add_frame_flags(t.src, f, TQ_BUFFERSRC_FLAG_PUSH), 0);
    tq_frame_free(&f);
    // One line per frame, at the new time base: 2/30 s = 6000/90000.
    EXPECT_NE(log.text().find("n:   0 pts:   6000 pts_time:0.0666667"), std::string::npos) << log.text();
    // The line shows sar 0/1 although the source was given 4/3, so the printed value is not the
    // one declared for the stream.
    EXPECT_NE(log.text().find("fmt:yuv420p sar:0/1 s:32x16"), std::string::npos) << log.text();
}

}  // namespace

namespace {

// The source is set up from a record instead of an option string, in a fixed order: allocate, set
// the parameters, initialise without arguments, then link and configure. The values are told apart
// from each other so that a dropped or swapped field shows at the sink.
TEST(FilterGraph, ParameterRecordConfiguresTheSource)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = tqfilter_graph_alloc_filter(g, tqfilter_get_by_name("buffer"), "src");
    TQFilterContext *sink = nullptr;
    ASSERT_NE(src, nullptr);
    TQBufferSrcParameters *par = tq_buffersrc_parameters_alloc();
    par->format = TQ_PIX_FMT_NV12;
    par->time_base = TQRational{1, 90000};
    par->width = 20;
    par->height = 10;
    par->sample_aspect_ratio = TQRational{16, 15};
    par->frame_rate = TQRational{30000, 1001};
    par->color_space = TQCOL_SPC_BT709;
    par->color_range = TQCOL_RANGE_JPEG;
    par->alpha_mode = TQALPHA_MODE_STRAIGHT;
    ASSERT_EQ(tq_buffersrc_parameters_set(src, par), 0);
    // Freed before the source is initialised, so the source must not depend on the record after
    // tq_buffersrc_parameters_set returns.
    tq_free(par);
    ASSERT_EQ(tqfilter_init_str(src, nullptr), 0);
    ASSERT_EQ(tqfilter_graph_create_filter(&sink, tqfilter_get_by_name("buffersink"), "sink", nullptr, nullptr, g), 0);
    ASSERT_EQ(tqfilter_link(src, 0, sink, 0), 0);
    ASSERT_EQ(tqfilter_graph_config(g, nullptr), 0);
    EXPECT_EQ(tq_buffersink_get_format(sink), TQ_PIX_FMT_NV12);
    EXPECT_EQ(tq_buffersink_get_w(sink), 20);
    EXPECT_EQ(tq_buffersink_get_h(sink), 10);
    EXPECT_EQ(tq_buffersink_get_sample_aspect_ratio(sink).num, 16);
    EXPECT_EQ(tq_buffersink_get_frame_rate(sink).num, 30000);
    EXPECT_EQ(tq_buffersink_get_time_base(sink).den, 90000);
    EXPECT_EQ(tq_buffersink_get_colorspace(sink), TQCOL_SPC_BT709);
    EXPECT_EQ(tq_buffersink_get_color_range(sink), TQCOL_RANGE_JPEG);
    EXPECT_EQ(tq_buffersink_get_alpha_mode(sink), TQALPHA_MODE_STRAIGHT);
    EXPECT_EQ(tq_buffersink_get_type(sink), TQMEDIA_TYPE_VIDEO);
    tqfilter_graph_free(&g);
}

// Compares the two ways to fail. A filter allocated separately stays in the graph when its
// initialisation fails, whereas tqfilter_graph_create_filter removes its own and leaves the
// pointer null, so the count stays at 1.
TEST(FilterGraph, SourceWithoutParametersFailsToInitialise)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = tqfilter_graph_alloc_filter(g, tqfilter_get_by_name("buffer"), "src");
    EXPECT_EQ(tqfilter_init_str(src, nullptr), TQERROR(EINVAL));
    TQFilterContext *other = nullptr;
    EXPECT_EQ(tqfilter_graph_create_filter(&other, tqfilter_get_by_name("buffer"), "x", "video_size=0x0", nullptr, g),
              TQERROR(EINVAL));
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(g->nb_filters, 1u);  // the first one stays until the graph goes
    tqfilter_graph_free(&g);
}

TEST(FilterRegistry, IteratesEveryKindAndFindsByName)
{
    // The cursor starts at null and is advanced by the iterator, which returns null after the last
    // filter.
    void *it = nullptr;
    int count = 0, found_buffer = 0;
    const TQFilter *f;
    while ((f = tq_filter_iterate(&it))) {
        count++;
        found_buffer |= !strcmp(f->name, "buffer");
        // Holds only if names are unique: a second filter with the same name would be found as the
        // first.
        EXPECT_EQ(tqfilter_get_by_name(f->name), f);
        EXPECT_NE(f->description, nullptr) << f->name;
    }
    // A lower bound, so adding filters does not break the test.
    EXPECT_GT(count, 25);
    EXPECT_TRUE(found_buffer);
    EXPECT_EQ(tqfilter_get_by_name("nosuch"), nullptr);
    // Registering a name that is already present must be refused.
    EXPECT_EQ(tqfilter_register(tqfilter_get_by_name("null")), TQERROR(EEXIST));
    const TQFilter *split = tqfilter_get_by_name("split");
    EXPECT_TRUE(split->flags & TQFILTER_FLAG_DYNAMIC_OUTPUTS);
    EXPECT_TRUE(tqfilter_get_by_name("volume")->flags & TQFILTER_FLAG_SUPPORT_TIMELINE);
    // The generic class reaches every private class for listings.
    const TQClass *cls = tqfilter_get_class();
    void *ci = nullptr;
    int classes = 0;
    while (tq_opt_child_class_iterate(cls, &ci))
        classes++;
    EXPECT_GT(classes, 15);
}

}  // namespace

namespace {

// The player's way of narrowing sinks: typed array options set before initialisation.
TEST(FilterNegotiation, SinkArraysSetByTypeDecideAcceptance)
{
    // ok says whether the sink should accept the source. The second row names no colorspace and
    // still passes, although the sink lists three. The third fails on its pixel format and the
    // last on its colorspace.
    struct Case {
        const char *src_args;
        int ok;
    } cases[] = {
        {"video_size=8x8:pix_fmt=rgb24:time_base=1/25:colorspace=1", 1},
        {"video_size=8x8:pix_fmt=bgra:time_base=1/25:alpha_mode=2", 1},
        {"video_size=8x8:pix_fmt=yuv420p:time_base=1/25", 0},
        {"video_size=8x8:pix_fmt=rgb24:time_base=1/25:colorspace=9", 0},  // bt2020nc is not listed
    };
    for (const auto &c : cases) {
        TQFilterGraph *g = tqfilter_graph_alloc();
        TQFilterContext *src = nullptr, *sink = tqfilter_graph_alloc_filter(g, tqfilter_get_by_name("buffersink"), "s");
        ASSERT_EQ(tqfilter_graph_create_filter(&src, tqfilter_get_by_name("buffer"), "b", c.src_args, nullptr, g), 0);
        const int fmts[] = {TQ_PIX_FMT_RGB24, TQ_PIX_FMT_BGRA};
        const int spaces[] = {TQCOL_SPC_BT709, TQCOL_SPC_BT470BG, TQCOL_SPC_SMPTE170M};
        const int alphas[] = {TQALPHA_MODE_UNSPECIFIED, TQALPHA_MODE_STRAIGHT};
        // The two numbers after the search flag are the first index and the element count, and the
        // count must match the array. The type says how the elements are to be read. The search
        // flag reaches the options of the sink's own kind.
        ASSERT_EQ(tq_opt_set_array(sink, "pixel_formats", TQ_OPT_SEARCH_CHILDREN, 0, 2, TQ_OPT_TYPE_PIXEL_FMT, fmts),
                  0);
        ASSERT_EQ(tq_opt_set_array(sink, "colorspaces", TQ_OPT_SEARCH_CHILDREN, 0, 3, TQ_OPT_TYPE_INT, spaces), 0);
        ASSERT_EQ(tq_opt_set_array(sink, "alphamodes", TQ_OPT_SEARCH_CHILDREN, 0, 2, TQ_OPT_TYPE_INT, alphas), 0);
        ASSERT_EQ(tqfilter_init_str(sink, nullptr), 0);
        ASSERT_EQ(tqfilter_link(src, 0, sink, 0), 0);
        tqfilter_graph_set_auto_convert(g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
        EXPECT_EQ(tqfilter_graph_config(g, nullptr), c.ok ? 0 : TQERROR(ENOSYS)) << c.src_args;
        tqfilter_graph_free(&g);
    }
}

// Each list holds just the value the source has, so negotiation succeeds with converters
// forbidden. One option is set as a string and the others as typed arrays, and both forms must
// work together.
TEST(FilterNegotiation, AudioSinkArraysSetByType)
{
    TQFilterGraph *g = tqfilter_graph_alloc();
    TQFilterContext *src = nullptr, *sink = tqfilter_graph_alloc_filter(g, tqfilter_get_by_name("abuffersink"), "s");
    ASSERT_EQ(tqfilter_graph_create_filter(&src, tqfilter_get_by_name("abuffer"), "b",
                                           "sample_rate=48000:sample_fmt=s16:time_base=1/48000:channel_layout=stereo",
                                           nullptr, g),
              0);
    TQChannelLayout stereo{};
    tq_channel_layout_from_string(&stereo, "stereo");
    const int rates[] = {48000};
    ASSERT_EQ(tq_opt_set(sink, "sample_formats", "s16", TQ_OPT_SEARCH_CHILDREN), 0);
    // The address of one layout serves as an array of one element, hence the count of 1.
    ASSERT_EQ(tq_opt_set_array(sink, "channel_layouts", TQ_OPT_SEARCH_CHILDREN, 0, 1, TQ_OPT_TYPE_CHLAYOUT, &stereo),
              0);
    ASSERT_EQ(tq_opt_set_array(sink, "samplerates", TQ_OPT_SEARCH_CHILDREN, 0, 1, TQ_OPT_TYPE_INT, rates), 0);
    ASSERT_EQ(tqfilter_init_str(sink, nullptr), 0);
    ASSERT_EQ(tqfilter_link(src, 0, sink, 0), 0);
    tqfilter_graph_set_auto_convert(g, (unsigned)TQFILTER_AUTO_CONVERT_NONE);
    EXPECT_EQ(tqfilter_graph_config(g, nullptr), 0);
    TQChannelLayout got{};
    ASSERT_EQ(tq_buffersink_get_ch_layout(sink, &got), 0);
    EXPECT_EQ(tq_channel_layout_compare(&got, &stereo), 0);
    // A channel layout may own memory, so both the copy read from the sink and the local one are
    // released.
    tq_channel_layout_uninit(&got);
    tq_channel_layout_uninit(&stereo);
    tqfilter_graph_free(&g);
}

}  // namespace
