/*
 * Checks the "rawvideo" decoder and encoder by sending pseudo-random pictures through them and
 * comparing the bytes that come back. A test first fills the global raw_setup and then opens its
 * codecs, because setup_raw copies that global into the new context. The picture goes from packet
 * to frame, and in the round-trip tests on to a second packet. Two tests also compare buffer
 * identity, to tell a shared block from a copy. The rest cover the stated bit rate, a packet one
 * byte too short, a palette in side data and a hardware format.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec_fixture.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"

namespace {

struct RawSetup {
    int fmt, w, h;
};
// Carries the format and size into setup_raw, whose only parameter is the context. It has to be
// set before open_codec is called, and it keeps its value from one test to the next.
RawSetup raw_setup;

void setup_raw(TQCodecContext *c)
{
    c->pix_fmt = raw_setup.fmt;
    c->width = raw_setup.w;
    c->height = raw_setup.h;
    c->time_base = TQRational{1, 25};
}

// Steps a linear congruential generator once per byte; the unsigned product wraps modulo 2^32. The
// same seed gives the same bytes, so a failure can be repeated.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator modulo a power of two repeat
        // after short cycles.
        b = (uint8_t)(seed >> 24);
    }
    return v;
}

// Packet -> frame -> packet is bit-exact for every software pixel format, at an odd size
// so that chroma rounding and bit packing matter.
TEST(RawVideo, EveryPixelFormatRoundTripsBitExact)
{
    int tested = 0;
    for (const TQPixFmtDescriptor *d = tq_pix_fmt_desc_next(nullptr); d; d = tq_pix_fmt_desc_next(d)) {
        if (d->flags & TQ_PIX_FMT_FLAG_HWACCEL)
            continue;
        int fmt = tq_pix_fmt_desc_get_id(d);
        raw_setup = {fmt, 5, 3};
        // Alignment 1 asks for lines without padding. YUV420P at 5x3 takes 15 luma bytes and two
        // chroma planes of 3x2, 27 bytes in all.
        int size = tq_image_get_buffer_size(fmt, 5, 3, 1);
        ASSERT_GT(size, 0) << d->name;
        TQCodecContext *dec = open_codec("rawvideo", false, setup_raw);
        TQCodecContext *enc = open_codec("rawvideo", true, setup_raw);
        ASSERT_TRUE(dec && enc) << d->name;
        std::vector<uint8_t> bytes = random_bytes(size, (uint32_t)fmt + 1);
        TQPacket *in = packet_of(bytes, 7, TQ_PKT_FLAG_KEY);
        ASSERT_EQ(tqcodec_send_packet(dec, in), 0) << d->name;
        TQFrame *f = tq_frame_alloc();
        ASSERT_EQ(tqcodec_receive_frame(dec, f), 0) << d->name;
        EXPECT_EQ(f->format, fmt);
        EXPECT_EQ(f->width, 5);
        EXPECT_EQ(f->height, 3);
        EXPECT_EQ(f->pts, 7);
        EXPECT_EQ(f->pict_type, TQ_PICTURE_TYPE_I);
        EXPECT_TRUE(f->flags & TQ_FRAME_FLAG_KEY);
        f->time_base = TQRational{1, 25};
        ASSERT_EQ(tqcodec_send_frame(enc, f), 0) << d->name;
        TQPacket *out = tq_packet_alloc();
        ASSERT_EQ(tqcodec_receive_packet(enc, out), 0) << d->name;
        ASSERT_EQ(out->size, size) << d->name;
        EXPECT_EQ(memcmp(out->data, bytes.data(), size), 0) << d->name;
        EXPECT_EQ(out->pts, 7);
        EXPECT_TRUE(out->flags & TQ_PKT_FLAG_KEY);
        tq_packet_free(&in);
        tq_packet_free(&out);
        tq_frame_free(&f);
        tqcodec_free_context(&dec);
        tqcodec_free_context(&enc);
        tested++;
    }
    EXPECT_GT(tested, 80);
}

// Pictures whose lines need no padding are decoded into one pooled block laid out as the
// packed image; the encoder then sends that block instead of a copy. Every size and format
// still gives back the bytes it was given, with zeroed packet padding, and a picture the
// encoder did not copy is never changed by a later decode.
TEST(RawVideo, PackedPicturesLeaveWithoutACopyAndKeepTheirBytes)
{
    struct Case {
        int fmt, w, h;
        bool shared;  // whether the packet can be the frame's own block
    };
    // In the shared cases the lines are already multiples of 64 bytes: RGB24 at width 64 has 192,
    // and YUV420P at width 128 has 128 for luma and 64 for chroma. RGB24 at width 33 has 99 and
    // needs padding.
    const Case cases[] = {
        {TQ_PIX_FMT_RGB24, 64, 8, true},      {TQ_PIX_FMT_YUV420P, 128, 16, true},
        {TQ_PIX_FMT_GRAY8, 64, 3, true},      {TQ_PIX_FMT_PAL8, 64, 4, true},
        {TQ_PIX_FMT_YUV420P, 96, 16, false},  // 96-byte lines padded to 128
        {TQ_PIX_FMT_YUV420P, 128, 9, false},  // a frame's luma plane has a tenth row
        {TQ_PIX_FMT_RGB24, 33, 5, false},
    };
    for (const Case &c : cases) {
        const char *name = tq_get_pix_fmt_name(c.fmt);
        raw_setup = {c.fmt, c.w, c.h};
        int size = tq_image_get_buffer_size(c.fmt, c.w, c.h, 1);
        TQCodecContext *dec = open_codec("rawvideo", false, setup_raw);
        TQCodecContext *enc = open_codec("rawvideo", true, setup_raw);
        ASSERT_TRUE(dec && enc) << name;
        // Both packets are kept until the second picture has been decoded, so a block reused too
        // early would show up as changed bytes in the first.
        TQPacket *out[2] = {tq_packet_alloc(), tq_packet_alloc()};
        std::vector<uint8_t> bytes[2];
        for (int i = 0; i < 2; i++) {
            bytes[i] = random_bytes(size, (uint32_t)(c.fmt * 7 + i + 1));
            TQPacket *in = packet_of(bytes[i], i, TQ_PKT_FLAG_KEY);
            TQFrame *f = tq_frame_alloc();
            ASSERT_EQ(tqcodec_send_packet(dec, in), 0) << name;
            ASSERT_EQ(tqcodec_receive_frame(dec, f), 0) << name;
            f->time_base = TQRational{1, 25};
            ASSERT_EQ(tqcodec_send_frame(enc, f), 0) << name;
            ASSERT_EQ(tqcodec_receive_packet(enc, out[i]), 0) << name;
            // Compares the underlying buffer objects, not the bytes, so equality means that the
            // packet refers to the frame's own block.
            EXPECT_EQ(out[i]->buf->buffer == f->buf[0]->buffer, c.shared) << name << " " << c.w << "x" << c.h;
            // The frame goes before the packet's bytes are checked, so a shared block must be kept
            // alive by the packet's own reference.
            tq_frame_free(&f);
            tq_packet_free(&in);
        }
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(out[i]->size, size) << name;
            EXPECT_EQ(memcmp(out[i]->data, bytes[i].data(), size), 0) << name << " picture " << i;
            // data may lie past the start of its buffer, so that distance counts too. The check
            // comes before the loop below, which reads the padding.
            ASSERT_GE(out[i]->buf->size, (size_t)(out[i]->data - out[i]->buf->data) + size + TQ_INPUT_BUFFER_PADDING_SIZE);
            for (int k = 0; k < TQ_INPUT_BUFFER_PADDING_SIZE; k++)
                ASSERT_EQ(out[i]->data[size + k], 0) << name << " padding byte " << k;
            tq_packet_free(&out[i]);
        }
        tqcodec_free_context(&dec);
        tqcodec_free_context(&enc);
    }
}

void free_aligned(void *, uint8_t *data) { free(data); }

// A packet of `bytes` that starts `offset` bytes past a 64-byte boundary of its buffer,
// with the zeroed padding every packet has.
TQPacket *packet_at(const std::vector<uint8_t> &bytes, size_t offset)
{
    size_t size = offset + bytes.size() + TQ_INPUT_BUFFER_PADDING_SIZE;
    void *block = nullptr;
    if (posix_memalign(&block, 64, size))
        return nullptr;
    // Clears the whole block, so the padding after the copied bytes is zero, as are the offset
    // bytes before them.
    memset(block, 0, size);
    memcpy((uint8_t *)block + offset, bytes.data(), bytes.size());
    TQPacket *pkt = tq_packet_alloc();
    pkt->buf = tq_buffer_create((uint8_t *)block, size, free_aligned, nullptr, 0);
    pkt->data = pkt->buf->data + offset;
    pkt->size = (int)bytes.size();
    pkt->pts = 3;
    pkt->flags = TQ_PKT_FLAG_KEY;
    return pkt;
}

// A packet whose planes and lines lie on a frame's alignment becomes the frame, which
// then outlives the packet; any other packet is copied. Both give the packet's picture.
TEST(RawVideo, AlignedPacketsBecomeTheFrameWithoutACopy)
{
    struct Case {
        int fmt, w, h;
        size_t offset;
        bool shared;
        const char *why;
    };
    const Case cases[] = {
        {TQ_PIX_FMT_YUV420P, 128, 16, 0, true, "64-byte lines and planes"},
        {TQ_PIX_FMT_YUV422P, 128, 8, 0, true, "64-byte chroma lines"},
        {TQ_PIX_FMT_RGB24, 64, 8, 0, true, "192-byte lines"},
        {TQ_PIX_FMT_GRAY8, 64, 3, 0, true, "one plane, any height"},
        {TQ_PIX_FMT_YUV420P, 128, 16, 16, false, "the packet starts off the alignment"},
        {TQ_PIX_FMT_YUV420P, 192, 16, 0, false, "96-byte chroma lines"},
        {TQ_PIX_FMT_YUV420P, 128, 9, 0, false, "an odd height lacks the last luma row of a frame"},
        {TQ_PIX_FMT_PAL8, 64, 4, 0, false, "the palette goes to a plane of its own"},
    };
    for (const Case &c : cases) {
        raw_setup = {c.fmt, c.w, c.h};
        int size = tq_image_get_buffer_size(c.fmt, c.w, c.h, 1);
        std::vector<uint8_t> bytes = random_bytes(size, (uint32_t)(c.fmt * 3 + c.w));
        TQCodecContext *dec = open_codec("rawvideo", false, setup_raw);
        ASSERT_TRUE(dec) << c.why;
        TQPacket *pkt = packet_at(bytes, c.offset);
        ASSERT_TRUE(pkt) << c.why;
        const TQBuffer *packet_memory = pkt->buf->buffer;
        ASSERT_EQ(tqcodec_send_packet(dec, pkt), 0) << c.why;
        // Dropping the packet before the frame is received removes the test's own reference, which
        // the writability check below relies on.
        tq_packet_free(&pkt);
        TQFrame *f = tq_frame_alloc();
        ASSERT_EQ(tqcodec_receive_frame(dec, f), 0) << c.why;
        EXPECT_EQ(f->buf[0]->buffer == packet_memory, c.shared) << c.why;
        EXPECT_EQ(f->pts, 3) << c.why;
        EXPECT_TRUE(f->flags & TQ_FRAME_FLAG_KEY) << c.why;
        EXPECT_EQ(tq_frame_is_writable(f), 1) << c.why << ": nothing else holds the packet now";
        std::vector<uint8_t> got(size);
        // Packs the frame with alignment 1 again, so line padding in a copied frame does not enter
        // the comparison.
        ASSERT_EQ(tq_image_copy_to_buffer(got.data(), size, f->data, f->linesize, c.fmt, c.w, c.h, 1), size) << c.why;
        EXPECT_TRUE(got == bytes) << c.why;
        tq_frame_free(&f);
        tqcodec_free_context(&dec);
    }
}

// The encoder states the rate its pictures make (the output dump and the muxers show it),
// and states none when the frame rate is unknown.
TEST(RawVideo, EncoderBitRateFollowsPictureSizeAndFrameRate)
{
    // A bit_rate of -1 stands for an unknown rate. One 32x24 picture with 3 bytes per pixel has
    // 18432 bits: at 25 per second that makes 460800, and at 30000/1001 it makes 552407.6, cut
    // down to 552407.
    struct Case {
        TQRational framerate;
        int64_t bit_rate;
    } cases[] = {{{25, 1}, 32 * 24 * 3 * 8 * 25}, {{30000, 1001}, 552407}, {{0, 1}, -1}};
    for (const Case &c : cases) {
        raw_setup = {TQ_PIX_FMT_YUV444P, 32, 24};
        // Static, so that the lambda can read it without a capture.
        static TQRational rate;
        rate = c.framerate;
        TQCodecContext *enc = open_codec("rawvideo", true, [](TQCodecContext *ctx) {
            setup_raw(ctx);
            ctx->framerate = rate;
        });
        ASSERT_TRUE(enc);
        if (c.bit_rate >= 0) {
            EXPECT_EQ(enc->bit_rate, c.bit_rate) << c.framerate.num;
        } else {
            // setup_raw still sets a time base of 1/25, so a rate derived from that instead would
            // be exactly this number.
            EXPECT_NE(enc->bit_rate, (int64_t)32 * 24 * 3 * 8 * 25);
        }
        tqcodec_free_context(&enc);
    }
}

// The error comes from sending the packet, and no picture is left queued: receiving then reports
// EAGAIN.
TEST(RawVideo, ShortPacketIsInvalidData)
{
    raw_setup = {TQ_PIX_FMT_YUV420P, 4, 4};
    TQCodecContext *dec = open_codec("rawvideo", false, setup_raw);
    TQPacket *pkt = packet_of(std::vector<uint8_t>(23, 1));  // 24 needed
    EXPECT_EQ(tqcodec_send_packet(dec, pkt), ERRTAG_INVALID_DATA);
    TQFrame *f = tq_frame_alloc();
    EXPECT_EQ(tqcodec_receive_frame(dec, f), TQERROR(EAGAIN));
    tq_frame_free(&f);
    tq_packet_free(&pkt);
    tqcodec_free_context(&dec);
}

// With two one-byte indices the packet has no room for a palette, so the decoder takes it from the
// side data: 256 entries of 4 bytes, 1024 in all.
TEST(RawVideo, PaletteComesFromSideDataWhenNotInThePacket)
{
    raw_setup = {TQ_PIX_FMT_PAL8, 2, 1};
    TQCodecContext *dec = open_codec("rawvideo", false, setup_raw);
    TQPacket *pkt = packet_of({1, 0});
    uint8_t *pal = tq_packet_new_side_data(pkt, TQ_PKT_DATA_PALETTE, 1024);
    const uint32_t red = 0xffff0000u;
    // Entry 1 starts at byte 4, and the first pixel has index 1.
    memcpy(pal + 4, &red, 4);
    ASSERT_EQ(tqcodec_send_packet(dec, pkt), 0);
    TQFrame *f = tq_frame_alloc();
    ASSERT_EQ(tqcodec_receive_frame(dec, f), 0);
    uint32_t entry;
    memcpy(&entry, f->data[1] + 4, 4);
    EXPECT_EQ(entry, red);
    EXPECT_EQ(f->data[0][0], 1);
    tq_frame_free(&f);
    tq_packet_free(&pkt);
    tqcodec_free_context(&dec);
}

// Opened by hand, since the return code of tqcodec_open2 is what counts here.
TEST(RawVideo, HardwareFormatsAreRefused)
{
    raw_setup = {TQ_PIX_FMT_CUDA, 4, 4};
    const TQCodec *c = tqcodec_find_decoder_by_name("rawvideo");
    TQCodecContext *ctx = tqcodec_alloc_context3(c);
    setup_raw(ctx);
    EXPECT_EQ(tqcodec_open2(ctx, c, nullptr), TQERROR(EINVAL));
    tqcodec_free_context(&ctx);
}

} // namespace
