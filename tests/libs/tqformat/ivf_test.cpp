// IVF: frames with their timestamps and key flags through the muxer and back, the frame
// count in the header, and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "format_test_support.h"
#include "tqutil/error.h"

namespace {

// A VP8 frame: bit 0 of the first byte clear marks a key frame.
std::string vp8_frame(int n) { return std::string(1, (char)(n % 5 ? 0x01 : 0x00)) + std::string(20 + n, (char)n); }

// Returns a complete IVF file as bytes. Frame n is 21 + n bytes long, so sizes differ from frame
// to frame and a wrongly read length shows up as wrong data.
std::string write_ivf(int frames)
{
    TQFormatContext *s = mem_output_open("ivf");
    EXPECT_NE(s, nullptr);
    // Set before the header is written: the frame count is known only at the end, so storing it in
    // the header takes a seek back.
    s->pb->seekable = TQIO_SEEKABLE_NORMAL;
    TQStream *st = tqformat_new_stream(s, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = TQ_CODEC_ID_VP8;
    st->codecpar->width = 64;
    st->codecpar->height = 48;
    st->time_base = TQRational{1, 30};
    EXPECT_EQ(tqformat_write_header(s, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    for (int n = 0; n < frames; n++) {
        std::string f = vp8_frame(n);
        tq_new_packet(pkt, (int)f.size());
        std::memcpy(pkt->data, f.data(), f.size());
        pkt->pts = pkt->dts = n * 2;  // every other tick
        // Keys fall on frames 0, 5, 10, in step with the bit set by vp8_frame. An IVF frame header
        // holds only a size and a timestamp, so a reader must take the flag from the payload.
        pkt->flags = n % 5 ? 0 : TQ_PKT_FLAG_KEY;
        EXPECT_EQ(tq_write_frame(s, pkt), 0);
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(s), 0);
    return mem_output_close(&s);
}

TEST(Ivf, FramesTimesKeyFlagsAndCountSurvive)
{
    MemInput in(write_ivf(12), nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "ivf");
    TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, TQ_CODEC_ID_VP8);
    EXPECT_EQ(st->codecpar->width, 64);
    EXPECT_EQ(st->time_base.den, 30);
    EXPECT_EQ(st->nb_frames, 12);
    std::vector<PacketCopy> pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 12u);
    for (int n = 0; n < 12; n++) {
        EXPECT_TRUE(pkts[n].data == vp8_frame(n)) << n;
        // Doubled timestamps, up to 22 for frame 11, differ from the frame index, so a reader that
        // merely counted frames would fail.
        EXPECT_EQ(pkts[n].pts, n * 2) << n;
        EXPECT_EQ((pkts[n].flags & TQ_PKT_FLAG_KEY) != 0, n % 5 == 0) << n;
    }
}

TEST(Ivf, DamagedFilesFailCleanly)
{
    EXPECT_GT(fuzz_demuxer(write_ivf(8), "ivf", 300), 0);
    std::string file = write_ivf(3);
    // The file header takes 32 bytes, so these four are the first frame's size: 0x7f7f7f7f =
    // 2139062143.
    file[32] = file[33] = file[34] = file[35] = '\x7f';  // a frame claiming 2 GiB
    MemInput in(file, "ivf");
    // The file header is intact, so opening succeeds and the damage must surface while reading, as
    // an error rather than a normal end of file.
    ASSERT_EQ(in.open_ret, 0);
    int end = 0;
    read_all(in.ctx, &end);
    EXPECT_EQ(end, ERRTAG_INVALID_DATA);
}

} // namespace
