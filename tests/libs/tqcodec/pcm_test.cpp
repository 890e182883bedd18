/*
 * Runs PCM through the codecs in both directions and checks samples, sizes, timestamps and buffer
 * sharing. Codecs are opened through open_codec with setup_pcm as the callback, which reads the
 * shared pcm_setup, so a test must fill that variable before it opens anything. Round trips take
 * input from make_frame and compare it with same_samples, or run all 256 codes of a law codec. The
 * other tests build packets by hand and compare the decoded bytes in the order of a little-endian
 * host.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/samplefmt.h"

namespace {

struct PcmSetup {
    int sample_fmt;
    int channels;
};
// The callback receives nothing but the context, so format and channel count reach it through this
// variable.
PcmSetup pcm_setup;

void setup_pcm(TQCodecContext *c)
{
    c->sample_fmt = pcm_setup.sample_fmt;
    c->sample_rate = 8000;
    tq_channel_layout_default(&c->ch_layout, pcm_setup.channels);
}

// A frame of n samples per channel whose bytes cover the format's range, including the
// extremes; 24-bit codecs only carry the top 24 bits of 32-bit samples.
TQFrame *make_frame(int fmt, int channels, int n, int bits)
{
    TQFrame *f = tq_frame_alloc();
    f->format = fmt;
    f->nb_samples = n;
    f->sample_rate = 8000;
    tq_channel_layout_default(&f->ch_layout, channels);
    EXPECT_EQ(tq_frame_get_buffer(f, 0), 0);
    int bps = tq_get_bytes_per_sample(fmt);
    int planes = tq_sample_fmt_is_planar(fmt) ? channels : 1;
    // An interleaved plane holds all channels: 37 samples of 2 bytes for 3 channels make 222
    // bytes, while each planar plane holds 74.
    size_t plane_bytes = (size_t)n * bps * (planes == 1 ? channels : 1);
    // The fixed seed makes each run identical. The generator runs on from plane to plane, so
    // channels get different bytes and a mix-up between them would show.
    uint32_t seed = 12345;
    for (int p = 0; p < planes; p++) {
        uint8_t *d = f->extended_data[p];
        for (size_t i = 0; i < plane_bytes; i++) {
            seed = seed * 1103515245u + 12345u;
            d[i] = (uint8_t)(seed >> 16);
        }
        size_t samples = plane_bytes / bps;
        for (size_t s = 0; s < samples; s++) {
            uint8_t *sample = d + s * bps;
            // Random bytes could form NaNs or infinities, so floating-point samples are replaced
            // by finite values. They start at -100/64 = -1.5625, outside the usual -1 to 1, which
            // would expose clipping.
            if (fmt == TQ_SAMPLE_FMT_FLT || fmt == TQ_SAMPLE_FMT_FLTP) {
                float v = (float)((int)(s % 200) - 100) / 64.0f;
                memcpy(sample, &v, 4);
            } else if (fmt == TQ_SAMPLE_FMT_DBL || fmt == TQ_SAMPLE_FMT_DBLP) {
                double v = std::sin((double)s) * 1e3;
                memcpy(sample, &v, 8);
            } else if (s == 0) {
                memset(sample, 0xff, bps);  // -1 / max unsigned
                sample[bps - 1] = 0x7f;     // the largest positive value
            } else if (s == 1) {
                memset(sample, 0, bps);
                sample[bps - 1] = 0x80;     // the most negative value
            }
            if (bits == 24)
                sample[0] = 0;  // host little-endian: the low byte is dropped by 24-bit codecs
        }
    }
    return f;
}

bool same_samples(const TQFrame *a, const TQFrame *b, int channels)
{
    if (a->nb_samples != b->nb_samples || a->format != b->format)
        return false;
    int bps = tq_get_bytes_per_sample(a->format);
    int planes = tq_sample_fmt_is_planar(a->format) ? channels : 1;
    // Only bytes that hold samples are compared; what a plane may have after them for alignment is
    // left out.
    size_t bytes = (size_t)a->nb_samples * bps * (planes == 1 ? channels : 1);
    for (int p = 0; p < planes; p++)
        if (memcmp(a->extended_data[p], b->extended_data[p], bytes))
            return false;
    return true;
}

// Every linear PCM codec: samples -> packet -> samples is exact, for 1 and 3 channels.
TEST(Pcm, EncodeThenDecodeIsExactForEveryCodec)
{
    // The cursor of the iteration; it starts as null and tq_codec_iterate moves it on until it
    // returns null.
    void *it = nullptr;
    int tested = 0;
    for (const TQCodec *enc; (enc = tq_codec_iterate(&it));) {
        // The two law codecs are left out because they lose precision, so arbitrary samples would
        // not come back unchanged.
        if (!tq_codec_is_encoder(enc) || strncmp(enc->name, "pcm_", 4) || enc->id == TQ_CODEC_ID_PCM_MULAW ||
            enc->id == TQ_CODEC_ID_PCM_ALAW)
            continue;
        int fmt = enc->sample_fmts[0];
        int bits = tq_get_exact_bits_per_sample(enc->id);
        for (int channels : {1, 3}) {
            pcm_setup = {fmt, channels};
            TQCodecContext *e = open_codec(enc->name, true, setup_pcm);
            // The decoder is looked up by the encoder's name, so both directions of a codec have
            // to share one name.
            TQCodecContext *d = open_codec(enc->name, false, setup_pcm);
            ASSERT_TRUE(e && d) << enc->name;
            EXPECT_EQ(d->sample_fmt, fmt) << enc->name;
            TQFrame *in = make_frame(fmt, channels, 37, bits);
            in->pts = 1000;
            ASSERT_EQ(tqcodec_send_frame(e, in), 0) << enc->name;
            TQPacket *pkt = tq_packet_alloc();
            ASSERT_EQ(tqcodec_receive_packet(e, pkt), 0) << enc->name;
            // bits is the width in the stream, not in memory: 3 channels at 24 bits give 37 * 3 *
            // 24 / 8 = 333 bytes, though each sample takes 4 bytes in the frame.
            EXPECT_EQ(pkt->size, 37 * channels * bits / 8) << enc->name;
            EXPECT_EQ(pkt->pts, 1000);
            // Counted in samples per channel, so it does not depend on the channel count.
            EXPECT_EQ(pkt->duration, 37);
            EXPECT_TRUE(pkt->flags & TQ_PKT_FLAG_KEY);
            ASSERT_EQ(tqcodec_send_packet(d, pkt), 0) << enc->name;
            TQFrame *out = tq_frame_alloc();
            ASSERT_EQ(tqcodec_receive_frame(d, out), 0) << enc->name;
            EXPECT_TRUE(same_samples(in, out, channels)) << enc->name << " with " << channels << " channels";
            EXPECT_EQ(out->pts, 1000);
            tq_frame_free(&in);
            tq_frame_free(&out);
            tq_packet_free(&pkt);
            tqcodec_free_context(&e);
            tqcodec_free_context(&d);
        }
        tested++;
    }
    // Keeps the loop from passing with codecs missing from the registry. The number has to be
    // updated when a linear PCM encoder is added or removed; a codec counts once, not once per
    // channel count.
    EXPECT_EQ(tested, 25);
}

// Byte layouts written out by hand: order, sign, width, planar blocks.
struct LayoutCase {
    const char *codec;
    int channels;
    std::vector<uint8_t> bytes;   // the stream
    std::vector<uint8_t> sample;  // the frame's first samples, host order
};

TEST(Pcm, DecodesKnownByteLayouts)
{
    auto le16 = [](int v) { return std::vector<uint8_t>{(uint8_t)v, (uint8_t)(v >> 8)}; };
    (void)le16;
    // Unsigned codes are shifted down by half their range: u16le 0x8000 becomes 0, and u24be
    // 0x800001 becomes 1. 24-bit samples sit in the top of a 32-bit one, so 0x123456 is stored as
    // 0x12345600, low byte first.
    const LayoutCase cases[] = {
        {"pcm_s16be", 1, {0x12, 0x34}, {0x34, 0x12}},
        {"pcm_s16le", 1, {0x34, 0x12}, {0x34, 0x12}},
        {"pcm_u16le", 1, {0x00, 0x80}, {0x00, 0x00}},
        {"pcm_u16be", 1, {0x00, 0x00}, {0x00, 0x80}},          // 0 -> -32768
        {"pcm_s8", 1, {0x80}, {0x00}},                         // -128 -> unsigned 0
        {"pcm_u8", 1, {0x80}, {0x80}},
        {"pcm_s24le", 1, {0x56, 0x34, 0x12}, {0x00, 0x56, 0x34, 0x12}},
        {"pcm_s24be", 1, {0xff, 0xff, 0xfe}, {0x00, 0xfe, 0xff, 0xff}},
        {"pcm_u24be", 1, {0x80, 0x00, 0x01}, {0x00, 0x01, 0x00, 0x00}},
        {"pcm_s32be", 1, {0x01, 0x02, 0x03, 0x04}, {0x04, 0x03, 0x02, 0x01}},
        {"pcm_u32le", 1, {0, 0, 0, 0x80}, {0, 0, 0, 0}},
        {"pcm_f32be", 1, {0x3f, 0x80, 0, 0}, {0, 0, 0x80, 0x3f}},  // 1.0f
        {"pcm_f64le", 1, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}},
        {"pcm_s64be", 1, {0, 0, 0, 0, 0, 0, 0, 5}, {5, 0, 0, 0, 0, 0, 0, 0}},
        {"pcm_mulaw", 1, {0xff}, {0x00, 0x00}},
        {"pcm_alaw", 1, {0xd5}, {0x08, 0x00}},
        // Planar streams hold each channel's block in turn; the first channel's plane starts with A.
        {"pcm_s16le_planar", 2, {0x0a, 0, 0x0b, 0, 0x0c, 0, 0x0d, 0}, {0x0a, 0, 0x0b, 0}},
        {"pcm_s16be_planar", 2, {0, 0x0a, 0, 0x0b, 0, 0x0c, 0, 0x0d}, {0x0a, 0, 0x0b, 0}},
        {"pcm_s24le_planar", 1, {1, 2, 3}, {0, 1, 2, 3}},
    };
    for (const LayoutCase &c : cases) {
        // No sample format is asked for, so the decoder has to choose the one that fits its codec.
        pcm_setup = {TQ_SAMPLE_FMT_NONE, c.channels};
        TQCodecContext *d = open_codec(c.codec, false, setup_pcm);
        ASSERT_NE(d, nullptr) << c.codec;
        TQPacket *pkt = packet_of(c.bytes);
        ASSERT_EQ(tqcodec_send_packet(d, pkt), 0) << c.codec;
        TQFrame *f = tq_frame_alloc();
        ASSERT_EQ(tqcodec_receive_frame(d, f), 0) << c.codec;
        // Only the first plane is compared, and only as many bytes as the case lists.
        EXPECT_EQ(memcmp(f->extended_data[0], c.sample.data(), c.sample.size()), 0) << c.codec;
        tq_frame_free(&f);
        tq_packet_free(&pkt);
        tqcodec_free_context(&d);
    }
}

// G.711: every code decodes to a value that encodes back to the code (mu-law has two
// zeros, both written back as the positive one).
TEST(Pcm, LawCodesRoundTrip)
{
    for (const char *name : {"pcm_mulaw", "pcm_alaw"}) {
        pcm_setup = {TQ_SAMPLE_FMT_S16, 1};
        TQCodecContext *d = open_codec(name, false, setup_pcm);
        TQCodecContext *e = open_codec(name, true, setup_pcm);
        // Each code sits at its own index, so after decoding v[code] is the value of that code.
        std::vector<uint8_t> codes(256);
        for (int i = 0; i < 256; i++)
            codes[i] = (uint8_t)i;
        TQPacket *pkt = packet_of(codes);
        ASSERT_EQ(tqcodec_send_packet(d, pkt), 0);
        TQFrame *f = tq_frame_alloc();
        ASSERT_EQ(tqcodec_receive_frame(d, f), 0);
        ASSERT_EQ(f->nb_samples, 256);
        const int16_t *v = (const int16_t *)f->data[0];
        if (!strcmp(name, "pcm_alaw")) {
            // A-law has no zero: 0xd5 and 0x55 differ only in the sign bit, 0x80, and give the
            // smallest steps, 8 and -8.
            EXPECT_EQ(v[0xd5], 8);
            EXPECT_EQ(v[0x55], -8);
            EXPECT_EQ(v[0xaa], 32256);
        } else {
            EXPECT_EQ(v[0x80], 32124);
            EXPECT_EQ(v[0x00], -32124);
        }
        // The decoded frame goes straight into the encoder, so no other conversion takes part in
        // the result.
        ASSERT_EQ(tqcodec_send_frame(e, f), 0);
        TQPacket *back = tq_packet_alloc();
        ASSERT_EQ(tqcodec_receive_packet(e, back), 0);
        ASSERT_EQ(back->size, 256);
        for (int i = 0; i < 256; i++) {
            // In mu-law 0x7f and 0xff both decode to 0, and the encoder writes 0 as 0xff.
            int want = (!strcmp(name, "pcm_mulaw") && i == 0x7f) ? 0xff : i;
            EXPECT_EQ(back->data[i], want) << name << " code " << i;
        }
        tq_packet_free(&pkt);
        tq_packet_free(&back);
        tq_frame_free(&f);
        tqcodec_free_context(&d);
        tqcodec_free_context(&e);
    }
}

TEST(Pcm, ShortPacketIsInvalidAndTrailingBytesAreDropped)
{
    pcm_setup = {TQ_SAMPLE_FMT_S16, 2};
    TQCodecContext *d = open_codec("pcm_s16le", false, setup_pcm);
    // One 16-bit sample for each of two channels takes 4 bytes, so 3 bytes hold nothing whole. The
    // error comes from sending the packet, not from receiving a frame.
    TQPacket *tiny = packet_of({1, 2, 3});
    EXPECT_EQ(tqcodec_send_packet(d, tiny), ERRTAG_INVALID_DATA);
    // Nine bytes are two whole groups of 4 and one left over, which gives 2 samples per channel.
    TQPacket *odd = packet_of({1, 0, 2, 0, 3, 0, 4, 0, 9});
    ASSERT_EQ(tqcodec_send_packet(d, odd), 0);
    TQFrame *f = tq_frame_alloc();
    ASSERT_EQ(tqcodec_receive_frame(d, f), 0);
    EXPECT_EQ(f->nb_samples, 2);
    tq_frame_free(&f);
    tq_packet_free(&tiny);
    tq_packet_free(&odd);
    tqcodec_free_context(&d);
}

// Samples in the host's layout that lie on the frame alignment with the packet padding
// after them become the frame without a copy; anywhere else they are copied. Either way the
// frame has the packet's samples, and outlives the packet.
TEST(Pcm, AlignedPacketsAreSharedOthersCopied)
{
    struct Case {
        const char *what;
        size_t offset;      // of the samples from an aligned start in the packet's buffer
        size_t spare_tail;  // bytes of the buffer past the samples
        bool shared;
    };
    const size_t padding = TQ_INPUT_BUFFER_PADDING_SIZE;
    const Case cases[] = {
        {"aligned, padded", 0, padding, true},
        {"aligned further in", 128, padding, true},
        {"off the alignment", 2, padding, false},
        {"no padding after", 0, padding - 4, false},
    };
    const int n = 1000, channels = 2, bytes = n * channels * 2;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pcm_setup = {TQ_SAMPLE_FMT_S16, channels};
        TQCodecContext *d = open_codec("pcm_s16le", false, setup_pcm);
        ASSERT_NE(d, nullptr);
        TQPacket *pkt = tq_packet_alloc();
        // The buffer's own padding comes on top of its size: cut it down so that exactly
        // spare_tail bytes follow the samples.
        ASSERT_EQ(tq_new_packet(pkt, (int)(64 + c.offset + bytes)), 0);
        // Moves up to the next multiple of 64: an address 16 past one skips 48, and the outer
        // remainder turns a skip of 64 into 0 when the address is aligned already. At most 63
        // bytes are skipped, which the extra 64 in the packet size covers.
        uint8_t *start = pkt->buf->data + (64 - (uintptr_t)pkt->buf->data % 64) % 64 + c.offset;
        pkt->buf->size = (size_t)(start - pkt->buf->data) + bytes + c.spare_tail;
        // data may point anywhere inside the buffer, while buf goes on owning the memory.
        pkt->data = start;
        pkt->size = bytes;
        // As 37 is odd, any 256 consecutive bytes are all different, so samples taken from a
        // slightly wrong offset would not match.
        for (int i = 0; i < bytes; i++)
            start[i] = (uint8_t)(i * 37 + 11);
        // A separate copy, because the packet is gone by the time the samples are compared.
        const std::vector<uint8_t> want(start, start + bytes);
        ASSERT_EQ(tqcodec_send_packet(d, pkt), 0);
        TQFrame *f = tq_frame_alloc();
        ASSERT_EQ(tqcodec_receive_frame(d, f), 0);
        // The same address means that the frame uses the packet's memory; a different one means a
        // copy.
        EXPECT_EQ(f->data[0] == start, c.shared);
        EXPECT_EQ(f->nb_samples, n);
        EXPECT_EQ(f->format, TQ_SAMPLE_FMT_S16);
        EXPECT_EQ(f->ch_layout.nb_channels, channels);
        // Packet and decoder are released before the samples are read, so a shared frame must hold
        // its own reference to the buffer.
        tq_packet_free(&pkt);
        tqcodec_free_context(&d);
        EXPECT_EQ(memcmp(f->data[0], want.data(), want.size()), 0);
        tq_frame_free(&f);
    }
}

} // namespace
