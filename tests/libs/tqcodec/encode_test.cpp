/*
 * Checks the encoding side of the API, where frames are sent and packets received under the same
 * again, drain and EOF rules as in decoding. Silent audio frames drive a PCM encoder through its
 * states, and test codecs cover the round trip and delayed output. Packets are judged by
 * timestamps, sizes and opaque values, which the tests set up so that each can be traced to its
 * frame.
 */
#include <gtest/gtest.h>

#include <vector>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// With 1000 samples per second and a time base of 1/1000, one sample lasts exactly one tick, so
// sample counts and timestamps can be compared directly.
void setup_mono(TQCodecContext *c)
{
    c->sample_fmt = TQ_SAMPLE_FMT_S16;
    c->sample_rate = 1000;
    c->time_base = TQRational{1, 1000};
    tq_channel_layout_default(&c->ch_layout, 1);
}

// Builds a silent 16-bit frame that the caller must free. The channel count is a parameter so that
// a test can make a frame that does not fit the mono encoder.
TQFrame *audio_frame(int n, int64_t pts, int channels = 1)
{
    TQFrame *f = tq_frame_alloc();
    f->format = TQ_SAMPLE_FMT_S16;
    f->nb_samples = n;
    f->sample_rate = 1000;
    f->pts = pts;
    tq_channel_layout_default(&f->ch_layout, channels);
    // The buffer size depends on the format, sample count and channel layout, so these must be set
    // first. Silence is written afterwards into the new memory.
    tq_frame_get_buffer(f, 0);
    tq_samples_set_silence(f->extended_data, 0, n, channels, f->format);
    return f;
}

TEST(EncodeStateMachine, AgainLaterDrainAndEof)
{
    TQCodecContext *e = open_codec("pcm_s16le", true, setup_mono);
    TQPacket *pkt = tq_packet_alloc();
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), TQERROR(EAGAIN));
    // The second frame has no timestamp, which makes the encoder work one out: 0 plus the 10
    // samples of the first frame gives 10.
    TQFrame *f1 = audio_frame(10, 0), *f2 = audio_frame(5, NO_TIMESTAMP);
    EXPECT_EQ(tqcodec_send_frame(e, f1), 0);
    EXPECT_EQ(tqcodec_send_frame(e, f2), TQERROR(EAGAIN));  // a packet waits to be received
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), 0);
    EXPECT_EQ(pkt->pts, 0);
    EXPECT_EQ(pkt->duration, 10);
    EXPECT_EQ(pkt->time_base.den, 1000);
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), TQERROR(EAGAIN));
    // The refused frame was not consumed, so the same one is accepted now that the waiting packet
    // has been taken.
    EXPECT_EQ(tqcodec_send_frame(e, f2), 0);
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), 0);
    EXPECT_EQ(pkt->pts, 10);  // continued from the previous frame
    // Five samples of two bytes each; that this equals the pts is a coincidence.
    EXPECT_EQ(pkt->size, 10);
    EXPECT_EQ(tqcodec_send_frame(e, nullptr), 0);
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), ERRTAG_EOF);
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), ERRTAG_EOF);
    EXPECT_EQ(tqcodec_send_frame(e, f1), ERRTAG_EOF);
    // Only the two accepted frames count, not the sends answered with EAGAIN or EOF.
    EXPECT_EQ(e->frame_num, 2);
    // Flushing ends the drained state: receiving asks for input again and a new frame is accepted,
    // where both answered EOF before.
    tqcodec_flush_buffers(e);
    EXPECT_EQ(tqcodec_receive_packet(e, pkt), TQERROR(EAGAIN));
    EXPECT_EQ(tqcodec_send_frame(e, f1), 0);
    tq_frame_free(&f1);
    tq_frame_free(&f2);
    tq_packet_free(&pkt);
    tqcodec_free_context(&e);
}

TEST(EncodeStateMachine, FramesThatDoNotMatchAreRejected)
{
    TQCodecContext *e = open_codec("pcm_s16le", true, setup_mono);
    // Format and sample rate match the encoder; only the two channels differ from its one, so the
    // refusal must come from the layout.
    TQFrame *stereo = audio_frame(4, 0, 2);
    EXPECT_EQ(tqcodec_send_frame(e, stereo), TQERROR(EINVAL));
    tq_frame_free(&stereo);
    tqcodec_free_context(&e);
}

TEST(EncodeStateMachine, OpaqueValuesReachThePacketWithCopyOpaque)
{
    TQCodecContext *e = open_codec("pcm_s16le", true, [](TQCodecContext *c) {
        setup_mono(c);
        c->flags |= TQ_CODEC_FLAG_COPY_OPAQUE;
    });
    TQFrame *f = audio_frame(3, 7);
    f->opaque = 55;
    f->opaque_ref = tq_buffer_allocz(8);
    ASSERT_EQ(tqcodec_send_frame(e, f), 0);
    TQPacket *pkt = tq_packet_alloc();
    ASSERT_EQ(tqcodec_receive_packet(e, pkt), 0);
    EXPECT_EQ(pkt->opaque, 55);
    ASSERT_NE(pkt->opaque_ref, nullptr);
    // Equal data pointers show that the packet refers to the same buffer as the frame and did not
    // get a copy. Each holds its own reference, so both are freed.
    EXPECT_EQ(pkt->opaque_ref->data, f->opaque_ref->data);
    tq_packet_free(&pkt);
    tq_frame_free(&f);
    tqcodec_free_context(&e);
}

TEST(EncodeStateMachine, TestCodecsEncodeTheExactInverseOfDecoding)
{
    // Decoder and encoder share this setup, since the bytes can only match if both use the same
    // sample format and channel count.
    auto setup = [](TQCodecContext *c) {
        c->sample_fmt = TQ_SAMPLE_FMT_S16P;
        c->sample_rate = 1000;
        tq_channel_layout_default(&c->ch_layout, 2);
    };
    TQCodecContext *d = open_codec("tqtestaudio", false, setup);
    TQCodecContext *e = open_codec("tqtestaudio", true, setup);
    // Twelve bytes give 12 / (2 * 2) = 3 samples per channel, with bytes 1 to 6 in the first plane
    // and 7 to 12 in the second. Different values everywhere reveal swapped planes or samples.
    std::vector<uint8_t> payload = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<TQPacket *> pkts = {packet_of(payload, 0)};
    std::vector<TQFrame *> frames;
    EXPECT_EQ(decode_all(d, pkts, &frames), ERRTAG_EOF);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(tqcodec_send_frame(e, frames[0]), 0);
    TQPacket *out = tq_packet_alloc();
    ASSERT_EQ(tqcodec_receive_packet(e, out), 0);
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->size), payload);
    tq_packet_free(&out);
    free_frames(&frames);
    free_packets(&pkts);
    tqcodec_free_context(&d);
    tqcodec_free_context(&e);
}

} // namespace

namespace {

// An encoder holding packets back: every packet still carries its own frame's opaque
// values, and draining hands out the rest before EOF.
TEST(EncodeStateMachine, DelayedEncoderDrainsInOrderWithOpaqueValues)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "delay", "2", 0);
    tq_dict_set(&opts, "flags", "+copy_opaque", 0);
    TQCodecContext *e = open_codec("tqtestvideo", true, [](TQCodecContext *c) {
        c->pix_fmt = TQ_PIX_FMT_GRAY8;
        c->width = c->height = 2;
        c->time_base = TQRational{1, 25};
    }, &opts);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(opts, nullptr);
    std::vector<int64_t> pts, opaque;
    TQPacket *pkt = tq_packet_alloc();
    for (int i = 0; i < 4; i++) {
        TQFrame *f = tq_frame_alloc();
        f->format = TQ_PIX_FMT_GRAY8;
        f->width = f->height = 2;
        tq_frame_get_buffer(f, 0);
        f->pts = i;
        // The opaque value differs from the pts by 10, so the two lists cannot be confused.
        f->opaque = 10 + i;
        ASSERT_EQ(tqcodec_send_frame(e, f), 0);
        // Takes whatever is ready before the next send. With a delay of 2 the first two rounds
        // give nothing, the third gives pts 0 and the fourth pts 1.
        while (tqcodec_receive_packet(e, pkt) == 0) {
            pts.push_back(pkt->pts);
            opaque.push_back(pkt->opaque);
            tq_packet_unref(pkt);
        }
        // The frame goes away while its packet may still be held, so the encoder cannot depend on
        // the caller keeping it.
        tq_frame_free(&f);
    }
    EXPECT_EQ(pts.size(), 2u);  // two are still held
    // The null frame releases the packets with pts 2 and 3, which the second loop adds to the same
    // lists.
    ASSERT_EQ(tqcodec_send_frame(e, nullptr), 0);
    int ret;
    while ((ret = tqcodec_receive_packet(e, pkt)) == 0) {
        pts.push_back(pkt->pts);
        opaque.push_back(pkt->opaque);
        tq_packet_unref(pkt);
    }
    EXPECT_EQ(ret, ERRTAG_EOF);
    EXPECT_EQ(pts, (std::vector<int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(opaque, (std::vector<int64_t>{10, 11, 12, 13}));
    tq_packet_free(&pkt);
    tqcodec_free_context(&e);
}

} // namespace
