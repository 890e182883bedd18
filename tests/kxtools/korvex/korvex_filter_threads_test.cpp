// Filter graphs on their own thread inside the real scheduler: a scripted decoder feeds
// the graph, a recording encoder takes what leaves it. Configuration on the first frame,
// reconfiguration on parameter changes, trimming, and the end of stream.
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex/korvex.h"
#include "korvex/korvex_dec.h"
#include "korvex/korvex_filter.h"
#include "korvex_test_support.h"
#include "sched_fakes.h"

#include "tqcodec/packet.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

using namespace std::chrono_literals;

namespace {

// What the scripted decoder makes of packet i.
struct FrameSpec {
    int width, height;     // video
    // A nonzero rate is what makes make_frame build an audio frame; video specs leave it and
    // samples at 0.
    int sample_rate;       // audio: frames of `samples` mono s16 samples
    int samples;
};

// Copies of the fields, since the encoder body releases its frame right after recording it.
// has_data tells real frames from those that only carry parameters.
struct EncodedFrame {
    bool has_data;
    int format, width, height, sample_rate, nb_samples;
    int64_t pts;
    TQRational tb;
};

// Fixture that runs demuxer, decoder, filter graph, encoder and muxer under one scheduler.
// add_source and add_sink come first because add_graph connects to the dec and enc indices they
// store; run then starts everything and waits. What reached the encoder is left in opened and
// encoded for the test to check.
struct GraphRun : ::testing::Test {
    Scheduler *sch = scheduler_alloc();
    // The scheduler keeps pointers to these tasks. A deque does not move its elements when it
    // grows at the end, as a vector could.
    std::deque<FakeTask> tasks;
    LogRecorder logs{LOG_LEVEL_INFO};
    FilterGraph *fg = nullptr;
    // Guards encoded and opened, which the encoder callbacks fill while the scheduler runs.
    std::mutex enc_lock;
    std::vector<EncodedFrame> encoded;
    std::vector<EncodedFrame> opened;  // the frames the encoder opened with
    MuxRecord rec;
    int dec = -1, enc = -1, mux = -1;

    void SetUp() override
    {
        logs.install();
    }
    // Also called by hand between the cases of one test, at first with no graph made yet, so fg
    // may be null here.
    void TearDown() override
    {
        scheduler_free(&sch);
        filtergraph_free(&fg);
        logs.restore();
    }
    FakeTask *task()
    {
        tasks.emplace_back();
        return &tasks.back();
    }

    static TQFrame *make_frame(const FrameSpec &s, int64_t pts, TQRational tb)
    {
        TQFrame *f = tq_frame_alloc();
        if (s.sample_rate) {
            f->format = TQ_SAMPLE_FMT_S16;
            tq_channel_layout_default(&f->ch_layout, 1);
            f->nb_samples = s.samples;
            f->sample_rate = s.sample_rate;
        } else {
            f->format = TQ_PIX_FMT_GRAY8;
            f->width = s.width;
            f->height = s.height;
            f->sample_aspect_ratio = {1, 1};
        }
        f->pts = pts;
        f->time_base = tb;
        // On failure the free call nulls f, so the caller gets a null pointer and never a frame
        // without data.
        if (tq_frame_get_buffer(f, 0) < 0)
            tq_frame_free(&f);
        else
            for (int p = 0; p < TQ_NUM_DATA_POINTERS && f->buf[p]; p++)
                memset(f->buf[p]->data, 0x40, f->buf[p]->size);
        return f;
    }

    // A demuxer with one packet per frame and a decoder that turns packet i into
    // frames[i], then ends with an end-of-stream frame at end_pts.
    void add_source(const std::vector<FrameSpec> &frames, TQRational tb, int64_t step, int64_t end_pts)
    {
        std::vector<ScriptPacket> script;
        for (size_t i = 0; i < frames.size(); i++)
            script.push_back({0, (int64_t)i * step, step, tb, 8});
        auto *dt = task();
        int dmx = scheduler_add_demuxer(sch, FakeTask::run, dt);
        scheduler_add_demux_stream(sch, dmx);
        // The body needs the index that registration returned, so it is set afterwards. That works
        // because no task runs before scheduler_start. The script is copied into the lambda, since
        // this function has returned by then.
        dt->body = [this, dmx, script] { return fake_demux_run(sch, dmx, script); };

        auto *t = task();
        dec = scheduler_add_decoder(sch, FakeTask::run, t, 0);
        ASSERT_GE(dec, 0);
        t->body = [this, frames, tb, end_pts] {
            TQPacket *pkt = tq_packet_alloc();
            int ret;
            size_t i = 0;
            while ((ret = scheduler_dec_receive(sch, dec, pkt)) == 0) {
                // Packets beyond the list produce no frame but are still consumed.
                TQFrame *f = i < frames.size() ? make_frame(frames[i], pkt->pts, tb) : nullptr;
                i++;
                tq_packet_unref(pkt);
                if (!f)
                    continue;
                ret = scheduler_dec_send(sch, dec, 0, f);
                tq_frame_free(&f);
                if (ret < 0)
                    break;
            }
            tq_packet_free(&pkt);
            TQFrame *eof = tq_frame_alloc();
            // The marker in opaque, and not the missing data, tells the receiver that this is the
            // end of the stream. end_pts says where the last frame ends.
            eof->opaque = FRAME_OPAQUE_EOF;
            eof->pts = end_pts;
            eof->time_base = tb;
            int sret = scheduler_dec_send(sch, dec, 0, eof);
            tq_frame_free(&eof);
            // ERRTAG_EOF from a send means the receiver has already finished, as when the output
            // is trimmed, so it does not count as a failure.
            if (sret < 0 && sret != ERRTAG_EOF)
                return sret;
            // Both ways out of the loop can leave ERRTAG_EOF here, either from the demuxer ending
            // or from a consumer that closed early.
            return ret == ERRTAG_EOF ? 0 : ret;
        };
        ASSERT_EQ(scheduler_connect(sch, SCH_DSTREAM(dmx, 0), SCH_DEC_IN(dec)), 0);
    }

    // A recording encoder and its muxer.
    void add_sink()
    {
        auto *mt = task();
        mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, mt, 0, 0);
        scheduler_add_mux_stream(sch, mux);
        // The lambda reads mux through this when it runs, so the index only has to be stored
        // before the start.
        mt->body = [this] { return fake_mux_record(sch, mux, &rec); };
        auto *et = task();
        enc = scheduler_add_encoder(sch, FakeTask::run, et, FakeTask::run_open);
        // Kept apart from encoded, because the encoder can open with a frame that has no data and
        // never receives a real one.
        et->open = [this](const TQFrame *f) {
            std::lock_guard<std::mutex> guard(enc_lock);
            opened.push_back({f->buf[0] != nullptr, f->format, f->width, f->height, f->sample_rate, f->nb_samples,
                              f->pts, f->time_base});
            // The muxer stream is reported ready only from here, so it depends on the encoder
            // having opened.
            return scheduler_mux_stream_ready(sch, mux, 0);
        };
        et->body = [this] {
            TQFrame *frame = tq_frame_alloc();
            TQPacket *pkt = tq_packet_alloc();
            int ret;
            while ((ret = scheduler_enc_receive(sch, enc, frame)) == 0) {
                {
                    // The inner block releases the lock before the send below, which could
                    // otherwise block while holding it.
                    std::lock_guard<std::mutex> guard(enc_lock);
                    encoded.push_back({frame->buf[0] != nullptr, frame->format, frame->width, frame->height,
                                       frame->sample_rate, frame->nb_samples, frame->pts, frame->time_base});
                }
                // The payload does not matter; the muxer side only checks that one packet arrives
                // per frame.
                tq_new_packet(pkt, 16);
                pkt->pts = pkt->dts = frame->pts;
                pkt->time_base = frame->time_base;
                tq_frame_unref(frame);
                ret = scheduler_enc_send(sch, enc, pkt);
                tq_packet_unref(pkt);
                if (ret < 0)
                    break;
            }
            tq_frame_free(&frame);
            tq_packet_free(&pkt);
            // The end of the input is the normal way out and must not be reported as an error.
            return ret == ERRTAG_EOF ? 0 : ret;
        };
        ASSERT_EQ(scheduler_connect(sch, SCH_ENC(enc), SCH_MSTREAM(mux, 0)), 0);
    }

    // The graph between them: its input bound to the decoder as a stream binding would
    // bind it, its output to the encoder.
    // With `next`, the output feeds that graph's first input instead.
    void add_graph(const char *desc, unsigned iflags, OutputFilterOptions opts, const TQFrame *fallback = nullptr,
                   FilterGraph *next = nullptr)
    {
        // Stands in for the real stream binding: it marks the input as bound and fills in its
        // options by hand, then makes the scheduler connection itself.
        char *text = tq_strdup(desc);
        ASSERT_EQ(filtergraph_create(&fg, &text, sch, nullptr), 0);
        InputFilter *ifp = fg->inputs[0];
        ifp->bound = 1;
        ifp->opts.flags = iflags;
        ifp->opts.name = tq_strdup("0:0");
        tq_freep(&ifp->name);
        // The pad's own name is replaced, so log messages speak of input 0:0.
        ifp->name = tq_strdup("0:0");
        // The frame exists even when no fallback is given. Its format then stays unset, which is
        // how the graph can tell that it has nothing to fall back on.
        ifp->opts.fallback = tq_frame_alloc();
        if (fallback) {
            ifp->opts.fallback->format = fallback->format;
            ifp->opts.fallback->width = fallback->width;
            ifp->opts.fallback->height = fallback->height;
            ifp->opts.fallback->time_base = fallback->time_base;
        }
        ASSERT_EQ(scheduler_connect(sch, SCH_DEC_OUT(dec, 0), SCH_FILTER_IN(fg->sch_idx, 0)), 0);
        if (next) {
            // The next graph takes this output, so no encoder is bound here. The caller has to
            // bind the output of next, and opts goes unused.
            ASSERT_EQ(input_filter_bind_output_filter(next->inputs[0], fg, 0), 0);
            return;
        }
        opts.name = "#0:0";
        ASSERT_EQ(output_filter_bind_encoder(fg->outputs[0], enc, &opts), 0);
    }

    // Returns the first error from starting or else the result of stopping. The tests read the
    // recorded frames only after this, when the tasks are done.
    int run()
    {
        // Ends a hung run after 30 seconds instead of blocking the whole test program.
        Watchdog dog(30s);
        int ret = scheduler_start(sch);
        if (ret < 0)
            return ret;
        while (!scheduler_wait(sch, 100000, nullptr)) {
        }
        ret = scheduler_stop(sch, nullptr);
        // The captured log is printed only on failure, since the return code alone would not show
        // which task went wrong.
        if (ret < 0)
            for (const auto &l : logs.lines())
                fprintf(stderr, "  log: %s", l.c_str());
        return ret;
    }
};

// Options that ask for nothing. Zeroed fields would not do: a trim start of 0 is a real limit and
// a duration of 0 would leave no output, so the values for unset are written out.
OutputFilterOptions default_options()
{
    OutputFilterOptions o{};
    o.format = -1;
    o.trim_start_us = NO_TIMESTAMP;
    o.trim_duration_us = INT64_MAX;
    o.nb_threads = -1;
    o.fps_mode = FRAME_RATE_MODE_PASSTHROUGH;
    o.color_space = TQCOL_SPC_UNSPECIFIED;
    return o;
}

constexpr TQRational TB25 = {1, 25};

// Three frames of 64x48 are followed by three of 80x60. With null the encoder sees the change;
// with scale=32:24 the output size stays the same and only the log shows it; with DROPCHANGED the
// last three frames are discarded and three remain.
TEST_F(GraphRun, VideoGraphReconfiguresWhenTheSizeChanges)
{
    struct Case {
        const char *desc;
        unsigned flags;
        std::vector<std::pair<int, int>> sizes;  // what the encoder gets, in order
        const char *message;
    } cases[] = {
        {"null", IFILTER_FLAG_REINIT, {{64, 48}, {64, 48}, {64, 48}, {80, 60}, {80, 60}, {80, 60}},
         "Reconfiguring filter graph because video parameters changed to gray("},
        {"scale=32:24", IFILTER_FLAG_REINIT, {{32, 24}, {32, 24}, {32, 24}, {32, 24}, {32, 24}, {32, 24}},
         ", 80x60, "},
        {"null", IFILTER_FLAG_REINIT | IFILTER_FLAG_DROPCHANGED, {{64, 48}, {64, 48}, {64, 48}},
         "Total changed input frames dropped : 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.desc);
        // Each case needs a new scheduler and graph, so the fixture is torn down and set up by
        // hand. The framework's own TearDown then cleans up after the last case.
        TearDown();
        sch = scheduler_alloc();
        encoded.clear();
        {
            // The muxer record has its own lock, separate from enc_lock.
            std::lock_guard<std::mutex> guard(rec.lock);
            rec.packets.clear();
        }
        SetUp();
        std::vector<FrameSpec> frames = {{64, 48, 0, 0}, {64, 48, 0, 0}, {64, 48, 0, 0},
                                         {80, 60, 0, 0}, {80, 60, 0, 0}, {80, 60, 0, 0}};
        add_source(frames, TB25, 1, 6);
        add_sink();
        add_graph(c.desc, c.flags, default_options());
        ASSERT_EQ(run(), 0);

        std::vector<std::pair<int, int>> sizes;
        for (size_t i = 0; i < encoded.size(); i++) {
            EXPECT_TRUE(encoded[i].has_data);
            // Timestamps match the index in every case, since the dropped frames are the last ones
            // and leave no gap.
            EXPECT_EQ(encoded[i].pts, (int64_t)i) << "frame " << i;
            EXPECT_EQ(tq_cmp_q(encoded[i].tb, TB25), 0);
            sizes.emplace_back(encoded[i].width, encoded[i].height);
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_TRUE(logs.contains(c.message)) << c.message;
        std::string reconf = logs.find("Reconfiguring filter graph");
        // The line need not be there, as when changed frames are dropped instead of causing a
        // reconfiguration.
        if (!reconf.empty()) {
            EXPECT_EQ(reconf.find(", \n"), std::string::npos) << "the last comma is cut: " << reconf;
        }
        EXPECT_EQ(rec.snapshot().size(), c.sizes.size());
    }
}

// The input counts in milliseconds with a step of 40, which is one frame at 25 per second.
// Timestamps 0, 40, 80 up to 200 therefore come out as 0, 1, 2 up to 5 in 1/25, with no frame
// repeated or dropped.
TEST_F(GraphRun, ConstantRateOutputLocksItsTimeBaseOnTheFirstFrame)
{
    // No rate anywhere: the output falls back to 25 frames per second, with a warning.
    std::vector<FrameSpec> frames(6, FrameSpec{16, 16, 0, 0});
    add_source(frames, TQRational{1, 1000}, 40, 240);
    add_sink();
    OutputFilterOptions o = default_options();
    o.fps_mode = FRAME_RATE_MODE_CFR;
    add_graph("null", 0, o);
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(logs.contains("Falling back to a default value of 25fps."));
    ASSERT_EQ(encoded.size(), 6u);
    for (size_t i = 0; i < encoded.size(); i++) {
        EXPECT_EQ(tq_cmp_q(encoded[i].tb, TB25), 0);
        EXPECT_EQ(encoded[i].pts, (int64_t)i);
    }
}

// Frames without a timestamp keep having none when the input counts in a forced rate's
// time base, instead of turning into a huge negative one.
TEST_F(GraphRun, MissingTimestampsStayMissingThroughTheInput)
{
    add_source(std::vector<FrameSpec>(3, FrameSpec{16, 16, 0, 0}), TQRational{1, 1000}, 40, 120);
    add_sink();
    add_graph("null", 0, default_options());
    // add_graph offers no parameter for the frame rate, so it is set here together with its flag.
    // Changing the options is still possible because nothing has started.
    fg->inputs[0]->opts.flags |= IFILTER_FLAG_CFR;
    fg->inputs[0]->opts.framerate = TQRational{25, 1};
    // The scripted demuxer gives the decoder packets without timestamps.
    tasks[0].body = [this] {
        std::vector<ScriptPacket> script(3, ScriptPacket{0, NO_TIMESTAMP, 40, TQRational{1, 1000}, 8});
        return fake_demux_run(sch, 0, script);
    };
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(encoded.size(), 3u);
    for (const auto &e : encoded)
        EXPECT_EQ(e.pts, NO_TIMESTAMP);
}

// Four frames of 1600 samples make 6400 at 16000 Hz, or 0.4 s, and that is 3200 samples at 8000
// Hz.
TEST_F(GraphRun, AudioGraphResamplesAndConvertsToTheEncoderFormat)
{
    std::vector<FrameSpec> frames(4, FrameSpec{0, 0, 16000, 1600});
    add_source(frames, TQRational{1, 16000}, 1600, 6400);
    add_sink();
    OutputFilterOptions o = default_options();
    o.format = TQ_SAMPLE_FMT_FLT;
    add_graph("aresample=8000", IFILTER_FLAG_REINIT, o);
    ASSERT_EQ(run(), 0);

    ASSERT_FALSE(encoded.empty());
    // How the resampler splits its output into frames is not fixed, so the test adds up the
    // samples and checks that each frame starts where the one before it ended. Starting at 0 also
    // pins the first timestamp.
    int64_t samples = 0, next_pts = 0;
    for (const auto &e : encoded) {
        EXPECT_EQ(e.sample_rate, 8000);
        EXPECT_EQ(e.format, TQ_SAMPLE_FMT_FLT);
        EXPECT_EQ(tq_cmp_q(e.tb, TQRational{1, 8000}), 0);
        EXPECT_EQ(e.pts, next_pts) << "audio stays contiguous";
        next_pts = e.pts + e.nb_samples;
        samples += e.nb_samples;
    }
    EXPECT_EQ(samples, 3200) << "0.4 s of input is 0.4 s of output";
}

TEST_F(GraphRun, TrimmedOutputEndsTheWholeChain)
{
    std::vector<FrameSpec> frames(50, FrameSpec{16, 16, 0, 0});
    add_source(frames, TB25, 1, 50);
    add_sink();
    OutputFilterOptions o = default_options();
    // The limit is in microseconds: 200000 / 40000 = 5 frames, with timestamps 0 to 4.
    o.trim_duration_us = 200000;  // five frames of 40 ms
    add_graph("null", 0, o);
    // A return of 0 matters here: the source still has 45 frames when the output closes, and being
    // cut off must not look like an error to the tasks upstream.
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(encoded.size(), 5u);
    EXPECT_EQ(encoded.back().pts, 4);
}

TEST_F(GraphRun, InputEndingBeforeAnyFrameUsesTheFallbackParameters)
{
    TQFrame *fallback = tq_frame_alloc();
    fallback->format = TQ_PIX_FMT_GRAY8;
    fallback->width = 64;
    fallback->height = 48;
    fallback->time_base = TB25;
    // With no frames the decoder sends its end-of-stream frame and nothing else.
    add_source({}, TB25, 1, 0);
    add_sink();
    add_graph("null", 0, default_options(), fallback);
    // add_graph copied the needed fields into its own frame, so this one can go before the run.
    tq_frame_free(&fallback);
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(encoded.empty());
    // The encoder learns its parameters from the fallback although nothing is ever encoded, so the
    // muxer stream can still become ready.
    ASSERT_EQ(opened.size(), 1u) << "a parameters-only frame lets the encoder open";
    EXPECT_FALSE(opened[0].has_data);
    EXPECT_EQ(opened[0].format, TQ_PIX_FMT_GRAY8);
    EXPECT_EQ(opened[0].width, 64);
    EXPECT_EQ(opened[0].height, 48);
}

// Same run as InputEndingBeforeAnyFrameUsesTheFallbackParameters but with an empty fallback. No
// format can be found, so the graph's error has to come out of run.
TEST_F(GraphRun, InputEndingWithoutAnyParametersFails)
{
    add_source({}, TB25, 1, 0);
    add_sink();
    add_graph("null", 0, default_options());
    EXPECT_EQ(run(), ERRTAG_INVALID_DATA);
    EXPECT_TRUE(logs.contains("Cannot determine format of input 0:0 after EOF"));
}

// There is no decoder, and add_graph expects an input pad, so the graph is created and bound
// directly. The source makes 0.2 s at 25 frames per second, which is 5 frames.
TEST_F(GraphRun, SourceOnlyGraphRunsUntilItsOutputCloses)
{
    add_sink();
    char *text = tq_strdup("testsrc=size=16x16:rate=25:duration=0.2");
    ASSERT_EQ(filtergraph_create(&fg, &text, sch, nullptr), 0);
    ASSERT_EQ(fg->nb_inputs, 0);
    OutputFilterOptions o = default_options();
    o.name = "#0:0";
    ASSERT_EQ(output_filter_bind_encoder(fg->outputs[0], enc, &o), 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(encoded.size(), 5u);
}

// The second graph's input ends when the first graph closes its output, without an
// end-of-stream frame; what the second graph still holds must come out all the same.
TEST_F(GraphRun, ChainedGraphsDeliverEverySampleToTheEnd)
{
    // 6400 samples at 16000 Hz become 3200 after the first graph and 1600 after the second.
    // Anything left in the second resampler at the end would make the sum fall short.
    std::vector<FrameSpec> frames(4, FrameSpec{0, 0, 16000, 1600});
    add_source(frames, TQRational{1, 16000}, 1600, 6400);
    add_sink();
    char *text = tq_strdup("aresample=4000");
    FilterGraph *second = nullptr;
    ASSERT_EQ(filtergraph_create(&second, &text, sch, nullptr), 0);
    // The second graph has to exist already, because add_graph binds its input to the output of
    // the graph made here.
    add_graph("aresample=8000", IFILTER_FLAG_REINIT, default_options(), nullptr, second);
    ASSERT_EQ(second->inputs[0]->ofilter_src, fg->outputs[0]);
    OutputFilterOptions o = default_options();
    o.name = "#0:0";
    ASSERT_EQ(output_filter_bind_encoder(second->outputs[0], enc, &o), 0);
    int ret = run();
    // The fixture does not know this graph, so it is freed before the ASSERT, which would leave
    // the function on failure.
    filtergraph_free(&second);
    ASSERT_EQ(ret, 0);

    int64_t samples = 0;
    for (const auto &e : encoded) {
        EXPECT_EQ(e.sample_rate, 4000);
        samples += e.nb_samples;
    }
    EXPECT_EQ(samples, 1600) << "0.4 s of input is 0.4 s of output";
}

// Commands queued before the start reach a graph that configures at once (no inputs);
// the reply goes to standard error.
TEST_F(GraphRun, CommandsRunOnTheGraphThread)
{
    // As with any graph without inputs, there is no source to add; the sine filter supplies 0.1 s
    // of audio.
    add_sink();
    char *text = tq_strdup("sine=duration=0.1:sample_rate=8000,volume=1.0");
    ASSERT_EQ(filtergraph_create(&fg, &text, sch, nullptr), 0);
    OutputFilterOptions o = default_options();
    o.name = "#0:0";
    ASSERT_EQ(output_filter_bind_encoder(fg->outputs[0], enc, &o), 0);
    // The command queue holds two before the graph's thread runs.
    filtergraph_send_command(fg, "volume", "volume", "0.5", 0, -1.0);
    // The volume filter does not know this command, so its reply should carry an error code, while
    // the first one should return 0 with an empty result.
    filtergraph_send_command(fg, "volume", "nosuchcommand", "1", 1, -1.0);

    // The replies are written during the run, so capturing has to start before it. It ends before
    // the ASSERT, so that a failure cannot leave standard error redirected.
    testing::internal::CaptureStderr();
    int ret = run();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ret, 0);
    EXPECT_NE(err.find("Command reply for stream -1: ret:0 res:\n"), std::string::npos) << err;
    // The number is built from the macro because the value of ENOSYS differs between platforms.
    EXPECT_NE(err.find("Command reply for stream -1: ret:" + std::to_string(TQERROR(ENOSYS))), std::string::npos)
        << err;
    // The rejected command must not stop the graph from delivering its audio.
    EXPECT_FALSE(encoded.empty());
}

}  // namespace
