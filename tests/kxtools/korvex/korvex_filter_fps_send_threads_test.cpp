// Sending filtered frames to an encoder through the real scheduler: which frames the
// encoder receives with which timestamps and key flags per frame-rate mode, audio
// retiming, the parameters-only frame of an output that never produced one, and a
// consumer that finishes early.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_fps.h"
#include "korvex_filter_fps_fixture.h"
#include "korvex_test_support.h"
#include "sched_fakes.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"

using namespace std::chrono_literals;

namespace {

constexpr TQRational TB25 = {1, 25};
constexpr TQRational MS = {1, 1000};

struct InFrame {
    int64_t pts, duration;
    TQRational tb;
    int key;
};

// What the encoder saw of one frame; src is the index of the input frame whose picture
// it carries (-1 without data).
struct EncFrame {
    int64_t pts, duration;
    TQRational tb;
    int key;
    int src;
    bool operator==(const EncFrame &o) const
    {
        return pts == o.pts && duration == o.duration && tq_cmp_q(tb, o.tb) == 0 && key == o.key && src == o.src;
    }
};

void PrintTo(const EncFrame &f, std::ostream *os)
{
    *os << "{pts " << f.pts << " dur " << f.duration << " tb " << f.tb.num << "/" << f.tb.den << " key " << f.key
        << " src " << f.src << "}";
}

TQFrame *video_frame(const InFrame &in, int src)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_PIX_FMT_GRAY8;
    f->width = f->height = 2;
    if (tq_frame_get_buffer(f, 0) < 0)
        return f;
    f->data[0][0] = (uint8_t)src;
    f->pts = in.pts;
    f->duration = in.duration;
    f->time_base = in.tb;
    if (in.key)
        f->flags |= TQ_FRAME_FLAG_KEY;
    return f;
}

// A filter graph node with one output whose thread sends a script through
// output_filter_send_frame, an encoder that records what it receives, and a muxer.
struct SendRig {
    Scheduler *sch = scheduler_alloc();
    std::deque<FakeTask> tasks;
    FilterGraph fg{};
    OutputFilter ofp{};
    FilterGraphThread fgt{};
    uint8_t eof_out[1] = {0};
    std::vector<int> results;      // of every output_filter_send_frame call
    std::vector<EncFrame> received;
    EncFrame opened{};
    std::pair<int, int> opened_size;
    int opened_format = -1;
    bool open_had_data = false;
    int enc_stop_after = -1;       // the encoder finishes after this many frames
    int enc_idx = -1;

    SendRig()
    {
        fg.sch = sch;
        fg.frame_enc = tq_frame_alloc();
        ofp.graph = &fg;
        ofp.index = 0;
        ofp.fps.dup_warning = 1000;
        fgt.frame = tq_frame_alloc();
        fgt.eof_out = eof_out;
    }
    ~SendRig()
    {
        scheduler_free(&sch);
        tq_frame_free(&fg.frame_enc);
        tq_frame_free(&fgt.frame);
        tq_frame_free(&ofp.fps.last_frame);
    }
    FakeTask *task()
    {
        tasks.emplace_back();
        return &tasks.back();
    }
    void video(int mode, TQRational tb_out)
    {
        ofp.type = TQMEDIA_TYPE_VIDEO;
        ofp.fps.mode = mode;
        ofp.tb_out = tb_out;
        ofp.fps.last_frame = tq_frame_alloc();
    }
    static EncFrame seen(const TQFrame *f)
    {
        return {f->pts, f->duration, f->time_base, (f->flags & TQ_FRAME_FLAG_KEY) ? 1 : 0,
                f->buf[0] ? (int)f->data[0][0] : -1};
    }
    int encoder_body()
    {
        TQFrame *frame = tq_frame_alloc();
        TQPacket *pkt = tq_packet_alloc();
        int ret;
        while ((ret = scheduler_enc_receive(sch, enc_idx, frame)) == 0) {
            received.push_back(seen(frame));
            tq_new_packet(pkt, 4);
            pkt->pts = pkt->dts = frame->pts;
            pkt->time_base = frame->time_base;
            tq_frame_unref(frame);
            ret = scheduler_enc_send(sch, enc_idx, pkt);
            tq_packet_unref(pkt);
            if (ret < 0 || (int)received.size() == enc_stop_after)
                break;
        }
        tq_frame_free(&frame);
        tq_packet_free(&pkt);
        return ret == ERRTAG_EOF ? 0 : ret;
    }
    // Runs the whole graph; make(i) builds input frame i, after_first runs on the graph's
    // thread after the first send.
    void run(int nb_frames, const std::function<TQFrame *(int)> &make,
             const std::function<void()> &after_first = nullptr)
    {
        Watchdog dog(30s);
        MuxRecord rec;
        FakeTask *mt = task();
        int mux = scheduler_add_muxer(sch, FakeTask::run, FakeTask::run_header, mt, 0, 0);
        scheduler_add_mux_stream(sch, mux);
        mt->body = [&] { return fake_mux_record(sch, mux, &rec); };

        FakeTask *gt = task();
        int g = scheduler_add_filtergraph(sch, 0, 1, FakeTask::run, gt);
        fg.sch_idx = g;
        gt->body = [&] {
            for (int i = 0; i < nb_frames; i++) {
                TQFrame *f = make(i);
                results.push_back(output_filter_send_frame(&ofp, &fgt, f));
                tq_frame_free(&f);
                if (i == 0 && after_first)
                    after_first();
            }
            results.push_back(output_filter_send_frame(&ofp, &fgt, nullptr));
            return 0;
        };

        FakeTask *et = task();
        enc_idx = scheduler_add_encoder(sch, FakeTask::run, et, FakeTask::run_open);
        et->body = [&] { return encoder_body(); };
        et->open = [&](const TQFrame *f) {
            opened = seen(f);
            opened_size = {f->width, f->height};
            opened_format = f->format;
            open_had_data = f->buf[0] != nullptr;
            if (!open_had_data) {
                const FramePrivateData *fd = frame_private_data(const_cast<TQFrame *>(f));
                opened.duration = fd ? fd->filter_frame_rate.num : -1;  // rate kept in duration
            }
            return scheduler_mux_stream_ready(sch, mux, 0);
        };
        ASSERT_EQ(scheduler_connect(sch, SCH_FILTER_OUT(g, 0), SCH_ENC(enc_idx)), 0);
        ASSERT_EQ(scheduler_connect(sch, SCH_ENC(enc_idx), SCH_MSTREAM(mux, 0)), 0);
        ASSERT_EQ(scheduler_start(sch), 0);
        while (!scheduler_wait(sch, 100000, nullptr)) {
        }
        EXPECT_EQ(scheduler_stop(sch, nullptr), 0);
    }
    void run_video(const std::vector<InFrame> &in)
    {
        run((int)in.size(), [&](int i) { return video_frame(in[i], i); });
    }
};

struct VideoCase {
    const char *name;
    int mode;
    std::vector<InFrame> in;
    std::vector<EncFrame> expect;
    uint64_t dup, drop;
};

TEST(FrameRateSend, VideoCopiesPerMode)
{
    const VideoCase cases[] = {
        // 12.5 fps into 25: each picture twice, the key flag only on its first copy.
        {"cfr doubles",
         FRAME_RATE_MODE_CFR,
         {{0, 2, TB25, 1}, {2, 2, TB25, 0}, {4, 2, TB25, 0}},
         {{0, 1, TB25, 1, 0}, {1, 1, TB25, 0, 0}, {2, 1, TB25, 0, 1}, {3, 1, TB25, 0, 1}, {4, 1, TB25, 0, 2},
          {5, 1, TB25, 0, 2}},
         3,
         0},
        // Four periods late: the previous picture fills three slots, this one two.
        {"cfr fills a gap with the previous picture",
         FRAME_RATE_MODE_CFR,
         {{0, 1, TB25, 1}, {5, 1, TB25, 0}},
         {{0, 1, TB25, 1, 0}, {1, 1, TB25, 0, 0}, {2, 1, TB25, 0, 0}, {3, 1, TB25, 0, 0}, {4, 1, TB25, 0, 1},
          {5, 1, TB25, 0, 1}},
         4,
         0},
        // A dropped key frame hands its key flag to the next picture sent.
        {"cfr moves the key flag of a dropped frame",
         FRAME_RATE_MODE_CFR,
         {{0, 1, TB25, 1}, {-5, 1, TB25, 1}, {1, 1, TB25, 0}},
         {{0, 1, TB25, 1, 0}, {1, 1, TB25, 1, 2}},
         0,
         1},
        // vfr keeps the late frame's own time and drops the one a period early; the
        // held-back last frame counts as one drop at the end.
        {"vfr",
         FRAME_RATE_MODE_VFR,
         {{0, 1, TB25, 0}, {5, 1, TB25, 0}, {5, 0, TB25, 0}},
         {{0, 1, TB25, 0, 0}, {5, 1, TB25, 0, 1}},
         0,
         1},
        {"passthrough keeps every timestamp",
         FRAME_RATE_MODE_PASSTHROUGH,
         {{3, 1, TB25, 0}, {1, 1, TB25, 0}, {7, 2, TB25, 0}},
         {{3, 1, TB25, 0, 0}, {1, 1, TB25, 0, 1}, {7, 2, TB25, 0, 2}},
         0,
         0},
        // A first frame at 2 s: the output starts at 2 s, no 50 filler frames.
        {"vscfr starts at the first frame",
         FRAME_RATE_MODE_VSCFR,
         {{2000, 40, MS, 1}, {2040, 40, MS, 0}},
         {{50, 1, TB25, 1, 0}, {51, 1, TB25, 0, 1}},
         0,
         0},
        {"cfr fills the start",
         FRAME_RATE_MODE_CFR,
         {{120, 40, MS, 1}},
         // The slots meant for the previous picture take this one while there is none,
         // key flag included.
         {{0, 1, TB25, 1, 0}, {1, 1, TB25, 1, 0}, {2, 1, TB25, 1, 0}, {3, 1, TB25, 0, 0}},
         3,
         0},
    };
    for (const VideoCase &c : cases) {
        SCOPED_TRACE(c.name);
        SendRig rig;
        rig.video(c.mode, TB25);
        FpsLog log;
        rig.run_video(c.in);
        EXPECT_EQ(rig.received, c.expect);
        EXPECT_EQ(rig.ofp.fps.nb_frames_dup.load(), c.dup);
        EXPECT_EQ(rig.ofp.fps.nb_frames_drop.load(), c.drop);
        EXPECT_EQ(rig.results, std::vector<int>(c.in.size() + 1, 0));
        EXPECT_EQ(rig.ofp.fps.frame_number, (int64_t)c.expect.size());
        EXPECT_EQ(rig.eof_out[0], 1);
        EXPECT_EQ(rig.fg.nb_outputs_done, 0);
        EXPECT_EQ(log.count("No filtered frames"), 0);
    }
}

// Audio keeps its timestamps (moved to the output time base, minus the offset); a frame
// without one follows the previous frame.
TEST(FrameRateSend, AudioRetimedToOutput)
{
    SendRig rig;
    rig.ofp.type = TQMEDIA_TYPE_AUDIO;
    rig.ofp.tb_out = TQRational{1, 1000};
    rig.ofp.ts_offset = 500000;
    const int64_t pts_in[] = {48000, NO_TIMESTAMP, 72000};
    rig.run(3, [&](int i) {
        TQFrame *f = fake_audio_frame(pts_in[i], 4800, 48000);
        if (f && f->buf[0])
            f->data[0][0] = (uint8_t)i;
        return f;
    });
    const std::vector<EncFrame> expect = {
        {500, 100, MS, 0, 0}, {600, 100, MS, 0, 1}, {1000, 100, MS, 0, 2}};
    EXPECT_EQ(rig.received, expect);
    EXPECT_EQ(rig.ofp.fps.next_pts, 1100);
    EXPECT_EQ(rig.results, std::vector<int>(4, 0));
}

// An output that never produced a frame opens its encoder from its parameters.
TEST(FrameRateSend, NoFramesStillOpensTheEncoder)
{
    SendRig rig;
    rig.video(FRAME_RATE_MODE_CFR, TB25);
    rig.ofp.format = TQ_PIX_FMT_YUV420P;
    rig.ofp.width = 64;
    rig.ofp.height = 48;
    rig.ofp.fps.framerate = TQRational{25, 1};
    FpsLog log;
    rig.run(0, nullptr);
    EXPECT_FALSE(rig.open_had_data);
    EXPECT_EQ(rig.opened.tb.den, 25);
    EXPECT_EQ(rig.opened_size, (std::pair<int, int>{64, 48}));
    EXPECT_EQ(rig.opened_format, TQ_PIX_FMT_YUV420P);
    EXPECT_EQ(rig.opened.duration, 25) << "the output's frame rate in the private data";
    EXPECT_TRUE(rig.received.empty());
    EXPECT_EQ(rig.results, std::vector<int>{0});
    EXPECT_EQ(log.count("No filtered frames for output stream, trying to initialize anyway.", LOG_LEVEL_WARNING), 1);
}

// A consumer that is done closes the output once; the graph goes on without error.
TEST(FrameRateSend, FinishedConsumerClosesTheOutputOnce)
{
    SendRig rig;
    rig.video(FRAME_RATE_MODE_CFR, TB25);
    rig.enc_stop_after = 1;
    const std::vector<InFrame> in = {{0, 1, TB25, 1}, {1, 3, TB25, 0}, {4, 1, TB25, 0}};
    rig.run(3, [&](int i) { return video_frame(in[i], i); },
            [&] { ASSERT_TRUE(wait_until([&] { return rig.tasks[2].returned.load(); })); });
    EXPECT_EQ(rig.received.size(), 1u);
    EXPECT_EQ(rig.results, std::vector<int>(4, 0));
    EXPECT_EQ(rig.eof_out[0], 1);
    EXPECT_EQ(rig.fg.nb_outputs_done, 1);
}

}  // namespace
