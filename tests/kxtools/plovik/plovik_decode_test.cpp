// The serial-aware decoding step against the codec library's PCM decoder.
#include <gtest/gtest.h>

#include "plovik/plovik_decode.h"
#include "plovik/plovik_queue.h"
#include "tqutil/samplefmt.h"

namespace {

// Feeds hand-made PCM packets through a real queue and decoder. The one frame and the one packet
// are reused by every step of a test, which is why the tests unreference the frame between
// decodes.
struct DecodeFixture : ::testing::Test {
    StreamPacketQueue q;
    SDL_cond *empty = SDL_CreateCond();
    StreamDecoder d;
    TQFrame *frame = tq_frame_alloc();
    TQPacket *pkt = tq_packet_alloc();
    void SetUp() override
    {
        ASSERT_EQ(create_packet_queue(&q), 0);
        start_packet_queue(&q);
        const TQCodec *codec = tqcodec_find_decoder(TQ_CODEC_ID_PCM_S16LE);
        ASSERT_NE(codec, nullptr);
        TQCodecContext *ctx = tqcodec_alloc_context3(codec);
        // Raw PCM has no header to read these from, so rate and channel layout must be set before
        // the codec is opened.
        ctx->sample_rate = 8000;
        tq_channel_layout_default(&ctx->ch_layout, 1);
        // One tick is one sample at 8000 Hz, so a packet of 100 samples spans 100 units of pts.
        ctx->pkt_timebase = {1, 8000};
        ASSERT_EQ(tqcodec_open2(ctx, codec, nullptr), 0);
        ASSERT_EQ(init_stream_decoder(&d, ctx, &q, empty), 0);
    }
    void TearDown() override
    {
        // The decoder was given the queue and the condition variable, so it goes before both.
        destroy_stream_decoder(&d);
        destroy_packet_queue(&q);
        SDL_DestroyCond(empty);
        tq_frame_free(&frame);
        tq_packet_free(&pkt);
    }
    // A packet of `samples` samples, each `value`, at pts (NO_TIMESTAMP for none).
    void put(int samples, int16_t value, int64_t pts)
    {
        // Two bytes for each mono 16-bit sample.
        tq_new_packet(pkt, samples * 2);
        for (int i = 0; i < samples; i++)
            ((int16_t *)pkt->data)[i] = value;
        pkt->pts = pkt->dts = pts;
        ASSERT_EQ(queue_packet(&q, pkt), 0);
    }
    int16_t first_sample() const { return ((const int16_t *)frame->data[0])[0]; }
};

} // namespace

TEST_F(DecodeFixture, PacketsOfAnOldSerialAreSkipped)
{
    put(100, 111, 0);
    flush_packet_queue(&q);
    put(100, 222, 800);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 1);
    EXPECT_EQ(first_sample(), 222) << "the packet queued before the flush never decodes";
    EXPECT_EQ(d.packet_serial, q.serial.load());
    EXPECT_EQ(frame->pts, 800);
}

TEST_F(DecodeFixture, FramesWithoutTimestampsContinueFromTheLastOne)
{
    // Initial pts and packets share the time base 1/8000, so nothing is rescaled: the first frame
    // covers 4000 to 4099 and the second starts at 4000 + 100.
    d.initial_pts = 4000;
    d.initial_pts_time_base = {1, 8000};
    put(100, 1, NO_TIMESTAMP);
    put(50, 2, NO_TIMESTAMP);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 1);
    EXPECT_EQ(frame->pts, 4000) << "the first frame starts at the initial pts";
    tq_frame_unref(frame);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 1);
    EXPECT_EQ(frame->pts, 4100) << "then each frame where the last one ended";
}

TEST_F(DecodeFixture, AnEndMarkerDrainsAndFinishesTheSerialOnce)
{
    put(100, 5, 0);
    ASSERT_EQ(queue_end_marker(&q, pkt, 0), 0);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 1);
    tq_frame_unref(frame);
    // The marker is queued but not yet reached. Only the next call drains the codec, returns 0 and
    // records the serial as finished.
    EXPECT_EQ(d.finished_serial, 0);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 0);
    EXPECT_EQ(d.finished_serial, q.serial.load());

    // A new serial clears the end; the codec takes packets again after its flush.
    flush_packet_queue(&q);
    put(100, 6, 0);
    ASSERT_EQ(decode_next_frame(&d, frame, nullptr), 1);
    EXPECT_EQ(first_sample(), 6);
    EXPECT_EQ(d.finished_serial, 0);

    // An aborted queue gives -1, distinct from the 0 of a finished serial and the 1 of a decoded
    // frame.
    abort_packet_queue(&q);
    EXPECT_EQ(decode_next_frame(&d, frame, nullptr), -1);
}
