/*
 * Tests SubRip reading, writing and seeking on small files held in memory. Cues come out of the
 * demuxer as packets timed in milliseconds, with the text as payload. The round trip passes them
 * through the subtitle decoder, the encoder and the muxer, and expects the very same file back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqcodec/codec.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/error.h"

namespace {

// Must stay in the exact form the muxer writes, with cues numbered from 1 and a blank line after
// the last, because the round trip compares every byte.
const char kSrt[] =
    "1\n"
    "00:00:01,000 --> 00:00:02,500\n"
    "Hello <i>world</i>\n"
    "\n"
    "2\n"
    "00:00:03,250 --> 00:00:04,000\n"
    "Two\n"
    "lines\n"
    "\n"
    "3\n"
    "01:02:03,004 --> 01:02:05,000\n"
    "<b>Bold</b> and <u>under</u>\n"
    "\n";

} // namespace

TEST(Srt, ReadsCuesWithTimesInMilliseconds)
{
    // CRLF line ends, a byte-order mark and cues out of order are all accepted.
    std::string f = "\xEF\xBB\xBF" "2\r\n00:00:05,000 --> 00:00:06,000\r\nlater\r\n\r\n"
                    "1\r\n00:00:01,5 --> 00:00:02,000\r\nfirst\r\nsecond\r\n";
    // No format is named, so probing has to recognise the file in spite of its byte-order mark.
    MemInput in(f, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "srt");
    EXPECT_EQ(in.ctx->streams[0]->codecpar->codec_id, TQ_CODEC_ID_SUBRIP);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 2u);
    // The cue that starts first is delivered first although it stands second in the file. Its
    // "1,5" is read as a decimal fraction, 1500 ms and not 1005.
    EXPECT_EQ(pkts[0].pts, 1500);
    EXPECT_EQ(pkts[0].duration, 500);
    EXPECT_EQ(pkts[0].data, "first\nsecond");
    EXPECT_EQ(pkts[1].pts, 5000);
    EXPECT_EQ(pkts[1].data, "later");
}

TEST(Srt, DemuxDecodeEncodeMuxReproducesTheFile)
{
    MemInput in(kSrt, "srt");
    ASSERT_EQ(in.open_ret, 0);
    const TQCodec *dec = tqcodec_find_decoder(TQ_CODEC_ID_SUBRIP);
    const TQCodec *enc = tqcodec_find_encoder(TQ_CODEC_ID_SUBRIP);
    ASSERT_NE(dec, nullptr);
    ASSERT_NE(enc, nullptr);
    TQCodecContext *d = tqcodec_alloc_context3(dec);
    TQCodecContext *e = tqcodec_alloc_context3(enc);
    ASSERT_EQ(tqcodec_parameters_to_context(d, in.ctx->streams[0]->codecpar), 0);
    ASSERT_EQ(tqcodec_open2(d, dec, nullptr), 0);
    e->time_base = TQRational{1, 1000};
    ASSERT_EQ(tqcodec_open2(e, enc, nullptr), 0);

    TQFormatContext *o = mem_output_open("srt");
    TQStream *ost = tqformat_new_stream(o, nullptr);
    ost->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    ost->codecpar->codec_id = TQ_CODEC_ID_SUBRIP;
    ost->time_base = TQRational{1, 1000};
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);

    TQPacket *pkt = tq_packet_alloc();
    TQPacket *out = tq_packet_alloc();
    int cues = 0;
    while (tq_read_frame(in.ctx, pkt) == 0) {
        TQSubtitle sub;
        std::memset(&sub, 0, sizeof(sub));
        int got = 0;
        ASSERT_GE(tqcodec_decode_subtitle2(d, &sub, &got, pkt), 0);
        ASSERT_TRUE(got);
        uint8_t buf[4096];
        int n = tqcodec_encode_subtitle(e, buf, sizeof(buf), &sub);
        ASSERT_GT(n, 0);
        tq_new_packet(out, n);
        std::memcpy(out->data, buf, n);
        // The encoder's buffer supplies only the payload; start and duration are carried over from
        // the demuxed packet, and the muxer needs them for the time line.
        out->pts = out->dts = pkt->pts;
        out->duration = pkt->duration;
        ASSERT_EQ(tq_interleaved_write_frame(o, out), 0);
        tq_packet_unref(out);
        tq_subtitle_free(&sub);
        tq_packet_unref(pkt);
        cues++;
    }
    EXPECT_EQ(cues, 3);
    ASSERT_EQ(tq_write_trailer(o), 0);
    EXPECT_EQ(mem_output_close(&o), std::string(kSrt));
    tq_packet_free(&pkt);
    tq_packet_free(&out);
    tqcodec_free_context(&d);
    tqcodec_free_context(&e);
}

TEST(Srt, SeeksToTheCueInTheBounds)
{
    MemInput in(kSrt, "srt");
    ASSERT_EQ(in.open_ret, 0);
    // The bounds are in milliseconds. The last cue starting at or before 3500 is the one at 3250,
    // which leaves two to read.
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 3500, 3500, 0), 0);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].pts, 3250);
    // No cue starts between 5000 and 7000, since the third is at 3723004, so the seek has to fail.
    EXPECT_LT(tqformat_seek_file(in.ctx, 0, 5000, 6000, 7000, 0), 0);
}

TEST(Srt, SurvivesMutatedInput)
{
    EXPECT_EQ(fuzz_demuxer(kSrt, "srt", 400), 400);
}
