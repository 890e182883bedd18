// The stream sync queue: limiting streams, frame limits, audio re-chunking, heartbeats.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_test_support.h"
#include "korvex/sync_queue.h"
#include "tqcodec/packet.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/samplefmt.h"

namespace {

// One tick is a millisecond, so 1000 in a test means one second; buffer sizes are in microseconds.
constexpr TQRational MS = {1, 1000};


// A test calls make first, then adds streams, which are numbered from 0 in the order they are
// added. The single packet serves both send and drain, so nothing in it survives from one call to
// the next.
struct PacketQueue : ::testing::Test {
    StreamSyncQueue *sq = nullptr;
    TQPacket *pkt = tq_packet_alloc();
    void make(int64_t buf_us) { sq = sync_queue_alloc(SYNC_QUEUE_PACKETS, buf_us, nullptr); }
    void TearDown() override
    {
        sync_queue_free(&sq);
        tq_packet_free(&pkt);
    }
    int send(unsigned stream, int64_t pts_ms, int64_t dur_ms, TQRational tb = MS)
    {
        pkt->pts = pkt->dts = pts_ms;
        pkt->duration = dur_ms;
        pkt->time_base = tb;
        return sync_queue_send(sq, stream, pkt);
    }
    // Receives everything that may leave now: "stream:pts" texts, then the final result.
    std::string drain(int stream = -1)
    {
        std::string out;
        int ret;
        // With stream -1 any stream may deliver, and the result is the number of the stream that
        // did, so 0 is a success too.
        while ((ret = sync_queue_receive(sq, stream, pkt)) >= 0) {
            out += std::to_string(ret) + ":" + std::to_string(pkt->pts) + " ";
            tq_packet_unref(pkt);
        }
        return out + (ret == ERRTAG_EOF ? "EOF" : ret == TQERROR(EAGAIN) ? "AGAIN" : "ERR");
    }
};

TEST_F(PacketQueue, FirstLimitingStreamToEndCutsTheOthersThere)
{
    make(10 * 1000000);
    sync_queue_add_stream(sq, 1);
    sync_queue_add_stream(sq, 1);
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(send(0, i * 1000, 1000), 0);
    // A null packet ends the stream. Its last packet started at 4 s and lasts 1 s, so stream 0
    // ends at 5 s.
    ASSERT_EQ(sync_queue_send(sq, 0, nullptr), 0);
    int ret = 0, sent = 0;
    for (int i = 0; i < 10 && ret == 0; i++, sent++)
        ret = send(1, i * 1000, 1000);
    // The fifth packet reaches 5 s and finishes the stream; the sixth is refused.
    EXPECT_EQ(ret, ERRTAG_EOF);
    // The loop's increment runs before its condition is tested again, so the refused packet is
    // counted as well.
    EXPECT_EQ(sent, 6);
    // The expected order is grouped by stream, not merged by pts: what is ready in stream 0 leaves
    // before stream 1 is served.
    EXPECT_EQ(drain(), "0:0 0:1000 0:2000 0:3000 0:4000 1:0 1:1000 1:2000 1:3000 1:4000 EOF");
}

TEST_F(PacketQueue, ItemsWaitForTheSlowestLimitingStream)
{
    make(10 * 1000000);
    sync_queue_add_stream(sq, 1);
    sync_queue_add_stream(sq, 1);
    ASSERT_EQ(send(0, 0, 1000), 0);
    ASSERT_EQ(send(0, 1000, 1000), 0);
    EXPECT_EQ(drain(), "AGAIN") << "nothing leaves before every limiting stream has a head";
    ASSERT_EQ(send(1, 0, 1500), 0);
    // The slowest head is now stream 1 at 1.5 s. The packets ending at 1 s and 1.5 s may leave,
    // while 0:1000 ends at 2 s and waits. An end equal to the head is early enough.
    EXPECT_EQ(drain(), "0:0 1:0 AGAIN");
}

TEST_F(PacketQueue, FrameLimitFinishesTheStreamOnItsLastFrame)
{
    make(1000000);
    sync_queue_add_stream(sq, 0);
    sync_queue_limit_frames(sq, 0, 10);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(send(0, i * 40, 40), 0) << i;
    // The tenth packet reaches the limit and is still accepted; the refusal shows only at the next
    // send.
    EXPECT_EQ(send(0, 400, 40), ERRTAG_EOF);

    // A second queue is needed for a limit of 0, and since TearDown frees only sq, it is freed
    // here by hand.
    StreamSyncQueue *zero = sync_queue_alloc(SYNC_QUEUE_PACKETS, 1000000, nullptr);
    sync_queue_add_stream(zero, 0);
    sync_queue_limit_frames(zero, 0, 0);
    pkt->time_base = MS;
    EXPECT_EQ(sync_queue_send(zero, 0, pkt), ERRTAG_EOF) << "a limit already reached finishes at once";
    sync_queue_free(&zero);
}

TEST_F(PacketQueue, StalledLimitingStreamIsPushedOnceTheBufferIsFull)
{
    ScopedLogRecorder log(INT_MAX);  // the queue reports the push at debug level
    tq_log_set_level(LOG_LEVEL_DEBUG);
    make(1000000);  // 1 s
    sync_queue_add_stream(sq, 1);
    sync_queue_add_stream(sq, 0);
    ASSERT_EQ(send(0, 0, 1000), 0);
    ASSERT_EQ(send(1, 0, 1000), 0);
    ASSERT_EQ(send(1, 1000, 1000), 0);
    EXPECT_EQ(drain(), "0:0 1:0 AGAIN");
    // So far stream 0 itself had reached 1 s, which let 1:0 out without a push.
    EXPECT_EQ(log.count("overflow heardbeat"), 0);
    // Stream 1 now holds 1 s past its oldest queued end: stream 0 is pushed forward.
    ASSERT_EQ(send(1, 2000, 1000), 0);
    // Stream 1 holds packets ending at 2 s and 3 s, a span equal to the 1 s buffer. The push frees
    // the first of them and keeps the second waiting.
    EXPECT_EQ(drain(), "1:1000 AGAIN");
    EXPECT_EQ(log.count("sq: 0 overflow heardbeat"), 1);
    // The log level outlives this test, so it is set back for the ones that follow.
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST_F(PacketQueue, TimeBaseChangeCarriesTheHeadOrIsRefused)
{
    make(10 * 1000000);
    sync_queue_add_stream(sq, 1);
    sync_queue_add_stream(sq, 0);
    ASSERT_EQ(send(0, 0, 1000), 0);  // head 1 s
    // Stream 0 has to be empty before its time base may change, as the last check of this test
    // shows.
    EXPECT_EQ(drain(0), "0:0 AGAIN");
    constexpr TQRational tb90k = {1, 90000};
    // An earlier end in the new base must not pull the carried head back.
    ASSERT_EQ(send(0, 0, 45000, tb90k), 0);
    ASSERT_EQ(send(1, 0, 800), 0);
    EXPECT_EQ(drain(1), "1:0 AGAIN") << "0.8 s lies before the carried head of 1 s";
    // The 90 kHz packet is still queued, because the drain above took from stream 1 only.
    EXPECT_EQ(send(0, 45000, 100, MS), ERRTAG_BUG) << "changing the base with items queued";
}

struct AudioCase {
    const char *name;
    TQSampleFormat fmt;
    int in_samples;   // per input frame
    int frames_in;
    int frame_size;   // encoder's fixed size
};

// Each sample holds its absolute position modulo 30000 plus its channel number, so a lost,
// repeated or swapped sample shows up as a wrong value. With two channels the largest value is
// 30000, which fits in 16 bits. The caller owns the frame.
TQFrame *make_audio_frame(TQSampleFormat fmt, int channels, int nb_samples, int64_t first_sample)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    tq_channel_layout_default(&f->ch_layout, channels);
    f->nb_samples = nb_samples;
    f->sample_rate = 48000;
    f->time_base = TQRational{1, 48000};
    f->pts = first_sample;
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // frame.
    EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
    bool planar = tq_sample_fmt_is_planar(fmt);
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < nb_samples; i++) {
            int16_t v = (int16_t)((first_sample + i) % 30000 + c);
            if (planar)
                ((int16_t *)f->extended_data[c])[i] = v;
            else
                ((int16_t *)f->extended_data[0])[i * channels + c] = v;
        }
    return f;
}

// Checks that frame f holds the continuous sample sequence starting at first_sample.
void expect_samples(const TQFrame *f, int64_t first_sample, const char *name)
{
    bool planar = tq_sample_fmt_is_planar(f->format);
    int channels = f->ch_layout.nb_channels;
    for (int c = 0; c < channels; c++)
        for (int i = 0; i < f->nb_samples; i++) {
            int16_t want = (int16_t)((first_sample + i) % 30000 + c);
            int16_t got = planar ? ((const int16_t *)f->extended_data[c])[i]
                                 : ((const int16_t *)f->extended_data[0])[i * channels + c];
            // A failed ASSERT leaves only this helper, after its first wrong sample; the calling
            // test goes on.
            ASSERT_EQ(got, want) << name << " sample " << first_sample + i << " channel " << c;
        }
}

TEST(SyncQueueAudio, RechunksToTheEncoderFrameSize)
{
    // The totals cover both kinds of ending. 5 * 1000 samples give four frames of 1024 and a rest
    // of 904, 3 * 2048 give exactly six frames, and 3 * 1536 give four frames and a rest of 512.
    const AudioCase cases[] = {
        {"interleaved, copy path", TQ_SAMPLE_FMT_S16, 1000, 5, 1024},
        {"planar, copy path", TQ_SAMPLE_FMT_S16P, 1000, 5, 1024},
        {"interleaved, reference path", TQ_SAMPLE_FMT_S16, 2048, 3, 1024},
        {"planar, reference path", TQ_SAMPLE_FMT_S16P, 2048, 3, 1024},
        {"planar, mixed paths", TQ_SAMPLE_FMT_S16P, 1536, 3, 1024},
    };
    for (const auto &c : cases) {
        StreamSyncQueue *sq = sync_queue_alloc(SYNC_QUEUE_FRAMES, 1000000, nullptr);
        sync_queue_add_stream(sq, 0);
        sync_queue_set_frame_samples(sq, 0, c.frame_size);
        int total = c.in_samples * c.frames_in;
        std::vector<int> sizes;
        TQFrame *out = tq_frame_alloc();
        int64_t next = 0;
        // Takes all that is ready and returns the code that stopped it, so the caller can tell
        // waiting for more samples from the end. It moves next and sizes on across calls, which
        // makes the sample check continuous over all inputs.
        auto take_all = [&] {
            int ret;
            while ((ret = sync_queue_receive(sq, 0, out)) == 0) {
                EXPECT_EQ(out->pts, next) << c.name;
                // The time base is one tick per sample, so the duration has to equal the sample
                // count.
                EXPECT_EQ(out->duration, out->nb_samples) << c.name;
                expect_samples(out, next, c.name);
                next += out->nb_samples;
                sizes.push_back(out->nb_samples);
                tq_frame_unref(out);
            }
            return ret;
        };
        for (int i = 0; i < c.frames_in; i++) {
            TQFrame *in = make_audio_frame(c.fmt, 2, c.in_samples, (int64_t)i * c.in_samples);
            ASSERT_EQ(sync_queue_send(sq, 0, in), 0) << c.name;
            // The frame itself stays with the caller after a successful send and must be freed
            // here.
            tq_frame_free(&in);
            EXPECT_EQ(take_all(), TQERROR(EAGAIN)) << c.name;
        }
        // Ending the stream releases the last samples even when they do not fill a frame.
        ASSERT_EQ(sync_queue_send(sq, 0, nullptr), 0);
        EXPECT_EQ(take_all(), ERRTAG_EOF) << c.name;
        EXPECT_EQ(next, total) << c.name;
        // Only the last frame may be short. Writing i + 1 keeps the unsigned comparison right when
        // no frame came out.
        for (size_t i = 0; i + 1 < sizes.size(); i++)
            EXPECT_EQ(sizes[i], c.frame_size) << c.name << " frame " << i;
        // Calling back() on an empty vector is undefined, so the test stops here in that case.
        ASSERT_FALSE(sizes.empty());
        EXPECT_EQ(sizes.back(), total % c.frame_size ? total % c.frame_size : c.frame_size) << c.name;
        tq_frame_free(&out);
        sync_queue_free(&sq);
    }
}

TEST(SyncQueueAudio, FrameLimitCountsFixedSizeFrames)
{
    StreamSyncQueue *sq = sync_queue_alloc(SYNC_QUEUE_FRAMES, 1000000, nullptr);
    sync_queue_add_stream(sq, 0);
    sync_queue_set_frame_samples(sq, 0, 1024);
    sync_queue_limit_frames(sq, 0, 2);
    // 1000 + 1000 samples make one full frame; the third input reaches 2 frames.
    int results[3];
    for (int i = 0; i < 3; i++) {
        TQFrame *in = make_audio_frame(TQ_SAMPLE_FMT_S16, 1, 1000, i * 1000);
        results[i] = sync_queue_send(sq, 0, in);
        tq_frame_free(&in);
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    // If inputs were counted, the second would reach the limit and this one would be refused.
    // Counted in full frames, 2000 samples are one frame and 3000 are two, so the limit is reached
    // only now and the next send is refused.
    EXPECT_EQ(results[2], 0);
    TQFrame *in = make_audio_frame(TQ_SAMPLE_FMT_S16, 1, 1000, 3000);
    EXPECT_EQ(sync_queue_send(sq, 0, in), ERRTAG_EOF);
    tq_frame_free(&in);
    sync_queue_free(&sq);
}

}  // namespace
