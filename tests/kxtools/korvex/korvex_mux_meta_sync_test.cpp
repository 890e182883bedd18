// Forced key-frame times and the sync queues of an output (-shortest, -frames, encoders
// that need fixed-size audio frames).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux_init.h"
#include "korvex_mux_meta_fixture.h"
#include "korvex/korvex_sched_internal.h"
#include "tqcodec/codec.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"

namespace {

TEST(ForcedKeyframes, TimeListsAndModes)
{
    // The chapters start at 0 s, 2 s and 7 s. The third uses a time base of 1/10, so its start of
    // 70 comes out right only if each chapter is converted with its own time base. With
    // "chapters-0.1" they become -100000, 1900000 and 6900000 microseconds; a time before zero is
    // kept.
    TQFormatContext *oc = tqformat_alloc_context();
    tq_new_chapter(oc, 0, {1, 1000}, 0, 1000, nullptr);
    tq_new_chapter(oc, 1, {1, 1000}, 2000, 3000, nullptr);
    tq_new_chapter(oc, 2, {1, 10}, 70, 80, nullptr);
    struct Case {
        const char *text;
        int expect;
        std::vector<int64_t> times;
        int mode;
        const char *log;  // a part of what is logged; "": nothing is
    } cases[] = {
        // Three chapters stand for three times: five in all, sorted.
        {"10,chapters-0.1,5", 0, {-100000, 1900000, 5000000, 6900000, 10000000}, KF_FORCE_TIMES_OR_EXPR, ""},
        {"chapters", 0, {0, 2000000, 7000000}, KF_FORCE_TIMES_OR_EXPR, ""},
        {"2.5,1", 0, {1000000, 2500000}, KF_FORCE_TIMES_OR_EXPR, ""},
        {"source", 0, {}, KF_FORCE_SOURCE, ""},
        {"scd_metadata", 0, {}, KF_FORCE_SCD_METADATA, ""},
        {"1,soon", TQERROR(EINVAL), {}, 0, "Invalid keyframe time: soon\n"},
        {"chaptersX", TQERROR(EINVAL), {}, 0, "Invalid chapter time offset: X\n"},
    };
    for (const Case &c : cases) {
        // Cleared for each case, so that a failed parse is seen to leave the mode at 0 and the
        // list empty.
        KeyframeForcing kf{};
        MuxLogCapture cap;
        EXPECT_EQ(keyframe_forcing_parse(nullptr, &kf, c.text, oc), c.expect) << c.text;
        EXPECT_TRUE(logged_as_expected(cap, c.log)) << c.text;
        EXPECT_EQ(kf.mode, c.mode) << c.text;
        EXPECT_EQ(std::vector<int64_t>(kf.times, kf.times + kf.nb_times), c.times) << c.text;
        // The list belongs to the caller of the parser. The capture of this round is gone as well
        // before the next case starts its own.
        tq_freep(&kf.times);
    }
    tqformat_free_context(oc);
}

TEST(ForcedKeyframes, Expressions)
{
    KeyframeForcing kf{};
    // No container context is passed, since only the "chapters" form needs one.
    ASSERT_EQ(keyframe_forcing_parse(nullptr, &kf, "expr:gte(t,n_forced*2)", nullptr), 0);
    ASSERT_NE(kf.expression, nullptr);
    EXPECT_EQ(kf.expression_values[KF_VAR_N], 0);
    // No frame has been forced yet, so the time of the previous one is NaN; a 0 could be taken for
    // a frame forced at the start.
    EXPECT_TRUE(std::isnan(kf.expression_values[KF_VAR_PREV_FORCED_T]));
    // With nothing forced so far n_forced * 2 is 0, so at t = 3 the expression is gte(3, 0), which
    // gives 1.
    kf.expression_values[KF_VAR_T] = 3;
    EXPECT_EQ(tq_expr_eval(kf.expression, kf.expression_values, nullptr), 1.0);
    // Freed before kf is used again for the failing parse, which would otherwise lose the pointer.
    tq_expr_free(&kf.expression);

    MuxLogCapture cap;
    EXPECT_LT(keyframe_forcing_parse(nullptr, &kf, "expr:gte(t,", nullptr), 0);
    EXPECT_NE(cap.str().find("Invalid force_key_frames expression 'gte(t,'\n"), std::string::npos) << cap.str();
}

TEST(ForcedKeyframes, OnlyEncodedVideoStreamsTakeThem)
{
    MetaInputs in{{}};
    MetaOutput out{{VIDEO_STREAM}};
    MetaOptions mo;
    add_option(&mo.o.force_key_frames, "", "1,2", true);
    ASSERT_EQ(force_keyframes_parse(out.of(), &mo.o), 0);
    EXPECT_EQ(out.of()->streams[0]->keyframes.nb_times, 0);  // a copied stream

    // A stream counts as encoded once its enc is set; an empty Encoder is enough, as it is not run
    // here.
    Encoder enc{};
    out.of()->streams[0]->enc = &enc;
    EXPECT_EQ(force_keyframes_parse(out.of(), &mo.o), 0);
    EXPECT_EQ(out.of()->streams[0]->keyframes.nb_times, 2);
    // enc is declared after out and so is destroyed first; the output must not find a dangling
    // pointer when it is freed.
    out.of()->streams[0]->enc = nullptr;
}

// An output whose streams are copied, or encoded through encoders registered with a real
// scheduler (the encoders never run).
class SyncQueues : public ::testing::Test {
protected:
    // Shared by all outputs of one test, so encoders and queues registered by an earlier block are
    // still there in a later one.
    Scheduler *sch = scheduler_alloc();
    std::vector<std::unique_ptr<Encoder>> encoders;

    void TearDown() override { scheduler_free(&sch); }
    // The task function given to the scheduler, which is never started here.
    static int idle(void *) { return 0; }

    // Makes stream i of the output an encoded one. The stream only borrows the Encoder, which
    // stays in encoders, and release() has to be called before the output goes away. An ASSERT
    // that fails in here ends this helper but not the test.
    void encode(OutputFile *of, int i, const char *codec, int flags2 = 0)
    {
        auto enc = std::make_unique<Encoder>();
        enc->enc_ctx = tqcodec_alloc_context3(tqcodec_find_encoder_by_name(codec));
        ASSERT_NE(enc->enc_ctx, nullptr) << codec;
        enc->enc_ctx->flags2 = flags2;
        OutputStream *ost = of->streams[i];
        ost->enc = enc.get();
        ost->scheduler_encoder_index = scheduler_add_encoder(sch, idle, ost, nullptr);
        ASSERT_GE(ost->scheduler_encoder_index, 0);
        encoders.push_back(std::move(enc));
    }
    // The output's encoders go before the fixture frees it.
    void release(OutputFile *of)
    {
        for (int i = 0; i < of->nb_streams; i++)
            of->streams[i]->enc = nullptr;
        // The list also holds the encoders of earlier blocks, so contexts already released are
        // passed again; this relies on the call clearing the pointer it is given.
        for (auto &e : encoders)
            tqcodec_free_context(&e->enc_ctx);
    }
    // Number of encoder queues made so far on this scheduler. Releasing an output does not lower
    // it.
    int encoder_queues() const { return (int)sch->nb_sq_enc; }
};

TEST_F(SyncQueues, CopiedStreamsUseTheMuxerQueue)
{
    // An index of -1 means that the stream is not in the queue. The last case limits stream 0
    // only, yet stream 1 joins too, because the limit has to end both.
    struct Case {
        const char *name;
        int shortest;
        int64_t frames0;  // -frames of stream 0 (INT64_MAX: none)
        bool muxer_queue;
        int index0, index1, index_attachment;
    } cases[] = {
        {"nothing to sync", 0, INT64_MAX, false, -1, -1, -1},
        {"-shortest over two streams; attachments stay out", 1, INT64_MAX, true, 0, 1, -1},
        {"a frame limit alone", 0, 10, true, 0, 1, -1},
    };
    for (const Case &c : cases) {
        MetaOutput out{{AUDIO_STREAM, VIDEO_STREAM, ATTACHMENT_STREAM}};
        OutputFile *of = out.of();
        of->scheduler = sch;
        of->streams[0]->max_frames = c.frames0;
        ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, c.shortest), 0) << c.name;
        EXPECT_EQ(of->sync_queue != nullptr, c.muxer_queue) << c.name;
        // The packet for reading from the queue exists exactly when the queue does.
        EXPECT_EQ(of->sync_packet != nullptr, c.muxer_queue) << c.name;
        EXPECT_EQ(of->streams[0]->sync_queue_index, c.index0) << c.name;
        EXPECT_EQ(of->streams[1]->sync_queue_index, c.index1) << c.name;
        EXPECT_EQ(of->streams[2]->sync_queue_index, c.index_attachment) << c.name;
        EXPECT_EQ(encoder_queues(), 0) << c.name;
    }
}

TEST_F(SyncQueues, ShortestStopsTheLimitedCopyWithTheOther)
{
    // Packets of a limited stream leave the muxer queue only up to the limit; the queue
    // then ends every stream.
    MetaOutput out{{AUDIO_STREAM, AUDIO_STREAM}};
    OutputFile *of = out.of();
    of->streams[0]->max_frames = 2;
    ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, 1), 0);
    ASSERT_NE(of->sync_queue, nullptr);
    int sent = 0;
    for (int n = 0; n < 5; n++)
        for (int s = 0; s < 2; s++) {
            // Both streams get the same timestamps, so neither runs ahead and the limit alone
            // decides where they stop.
            TQPacket *pkt = make_packet(n * 1024, n * 1024, {1, 48000}, 4, TQ_PKT_FLAG_KEY, 1024);
            // A result other than 0 means that the queue no longer takes packets for this stream.
            // Sending all would give 5 * 2 = 10, so fewer must have been accepted.
            if (sync_queue_send(of->sync_queue, (unsigned)of->streams[s]->sync_queue_index, pkt) == 0)
                sent++;
            tq_packet_free(&pkt);
        }
    EXPECT_LT(sent, 10);
    int received = 0;
    while (sync_queue_receive(of->sync_queue, -1, of->sync_packet) >= 0) {
        received++;
        // The same packet receives the next one, so its data is dropped first.
        tq_packet_unref(of->sync_packet);
    }
    // At most the limit of 2 packets from each of the two streams.
    EXPECT_LE(received, 4);
}

TEST_F(SyncQueues, EncodedStreamsUseTheEncoderQueue)
{
    // -shortest with an encoded video and audio stream: the encoder queue only.
    {
        MetaOutput out{{VIDEO_STREAM, AUDIO_STREAM}};
        OutputFile *of = out.of();
        of->scheduler = sch;
        encode(of, 0, "rawvideo");
        encode(of, 1, "pcm_s16le");
        ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, 1), 0);
        EXPECT_EQ(encoder_queues(), 1);
        // The second entry is the stream's place in the queue, in stream order. Encoders 0 and 1
        // are those of this block only because it is the first to use the scheduler.
        EXPECT_EQ(sch->enc[0].sq_idx[1], 0);
        EXPECT_EQ(sch->enc[1].sq_idx[1], 1);
        EXPECT_EQ(of->sync_queue, nullptr);
        release(of);
    }
    // Adding a copied subtitle stream also makes the muxer queue, over all three.
    {
        MetaOutput out{{VIDEO_STREAM, AUDIO_STREAM, {TQMEDIA_TYPE_SUBTITLE, TQ_CODEC_ID_SUBRIP, {1, 1000}}}};
        OutputFile *of = out.of();
        of->scheduler = sch;
        encode(of, 0, "rawvideo");
        encode(of, 1, "pcm_s16le");
        ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, 1), 0);
        // One queue from the block above and one new.
        EXPECT_EQ(encoder_queues(), 2);
        ASSERT_NE(of->sync_queue, nullptr);
        // The two encoded streams take places 0 and 1 in the muxer queue as well, which leaves 2
        // for the subtitles.
        EXPECT_EQ(of->streams[2]->sync_queue_index, 2);
        release(of);
    }
    // One encoded video stream with -frames:v: an encoder queue with that stream limiting.
    {
        MetaOutput out{{VIDEO_STREAM}};
        OutputFile *of = out.of();
        of->scheduler = sch;
        encode(of, 0, "rawvideo");
        of->streams[0]->max_frames = 5;
        ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, 0), 0);
        EXPECT_EQ(encoder_queues(), 3);
        EXPECT_EQ(of->sync_queue, nullptr);
        release(of);
    }
    // An audio encoder that needs fixed-size frames gets the queue without any limit.
    {
        MetaOutput out{{AUDIO_STREAM}};
        OutputFile *of = out.of();
        of->scheduler = sch;
        // The codec flag is the only reason for a queue here: there is no -shortest and max_frames
        // is left alone.
        encode(of, 0, "pcm_s16le", TQ_CODEC_FLAG2_FIXED_FRAME_SIZE);
        ASSERT_EQ(output_sync_queues_setup(of, out.oc(), 10000000, 0), 0);
        EXPECT_EQ(encoder_queues(), 4);
        release(of);
    }
}

TEST(Int64Ascending, OrdersWithoutOverflow)
{
    // Subtracting INT64_MIN from INT64_MAX overflows, and a 64-bit difference does not fit the int
    // that qsort expects, so the comparison function has to compare the values and not subtract
    // them.
    int64_t v[] = {INT64_MAX, -5, INT64_MIN, 0, 7};
    qsort(v, 5, sizeof(*v), int64_ascending);
    EXPECT_EQ(v[0], INT64_MIN);
    EXPECT_EQ(v[1], -5);
    EXPECT_EQ(v[4], INT64_MAX);
}

}  // namespace
