/*
 * Feeds one tiny stream to the muxers that write digests or checksums in place of the packets, and
 * compares the text that comes out. A shared helper opens an in-memory output, writes header, two
 * packets and trailer in that order, and returns the result. The expected strings rest on its
 * payload bytes and, for the per-frame listings, also on its time base, picture size and
 * timestamps. The last test builds its own output, as it needs the header to be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"
#include "tqutil/opt.h"
#include "tqutil/pixdesc.h"

namespace {

// Two gray frames of 4x1 whose payloads are "abc" and 00 01 02 03. The digests below were
// computed with md5sum, sha256sum and a zlib adler32 over the same bytes.
std::string mux_known_input(const char *format, TQDictionary **opts = nullptr)
{
    TQFormatContext *o = mem_output_open(format);
    EXPECT_NE(o, nullptr);
    // ASSERT macros need a function that returns void, so the helper records the failure and then
    // leaves by itself with an empty string.
    if (!o)
        return {};
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_VIDEO;
    st->codecpar->codec_id = TQ_CODEC_ID_RAWVIDEO;
    st->codecpar->width = 4;
    st->codecpar->height = 1;
    st->codecpar->format = TQ_PIX_FMT_GRAY8;
    st->time_base = TQRational{1, 25};
    EXPECT_GE(tqformat_write_header(o, opts), 0);
    // The explicit length 4 matters: taken as a plain C string, the second payload would stop at
    // its leading zero byte and be empty.
    const std::string payloads[] = {"abc", std::string("\x00\x01\x02\x03", 4)};
    TQPacket *pkt = tq_packet_alloc();
    for (int i = 0; i < 2; i++) {
        tq_new_packet(pkt, (int)payloads[i].size());
        std::memcpy(pkt->data, payloads[i].data(), payloads[i].size());
        pkt->pts = pkt->dts = i;
        pkt->duration = 1;
        pkt->flags = TQ_PKT_FLAG_KEY;
        EXPECT_EQ(tq_interleaved_write_frame(o, pkt), 0);
    }
    tq_packet_free(&pkt);
    EXPECT_EQ(tq_write_trailer(o), 0);
    return mem_output_close(&o);
}

} // namespace

TEST(HashMuxers, Framemd5MatchesHandComputedDigests)
{
    EXPECT_EQ(mux_known_input("framemd5"),
              "#format: frame checksums\n"
              "#version: 2\n"
              "#hash: MD5\n"
              "#tb 0: 1/25\n"
              "#media_type 0: video\n"
              "#codec_id 0: rawvideo\n"
              "#dimensions 0: 4x1\n"
              "#sar 0: 0/1\n"
              "#stream#, dts,        pts, duration,     size, hash\n"
              "0,          0,          0,        1,        3, 900150983cd24fb0d6963f7d28e17f72\n"
              "0,          1,          1,        1,        4, 37b59afd592725f9305e484a5d7f5168\n");
}

TEST(HashMuxers, WholeFileDigestsAndChecksums)
{
    struct Case {
        const char *format;
        const char *option;  // value of "hash", or null
        std::string expect;
    };
    // Both packets run into one digest, over the seven bytes 61 62 63 00 01 02 03, so "md5" and
    // "hash" with the md5 option must give the same line.
    const Case cases[] = {
        {"md5", nullptr, "MD5=553cdbbd92dee6cb0bf7c7d33ce42ef2\n"},
        {"hash", nullptr, "SHA256=b6b378a22323c3ec16f8f100c032403a3664c32e4350e7c65cc4a22451bea01b\n"},
        {"hash", "md5", "MD5=553cdbbd92dee6cb0bf7c7d33ce42ef2\n"},
    };
    for (const Case &c : cases) {
        TQDictionary *opts = nullptr;
        if (c.option)
            tq_dict_set(&opts, "hash", c.option, 0);
        EXPECT_EQ(mux_known_input(c.format, &opts), c.expect) << c.format;
        EXPECT_EQ(opts, nullptr);  // "hash" was consumed by the muxer
    }
    std::string crc = mux_known_input("framecrc");
    // Adler-32 starts from 1: for "abc" the low half is 1+97+98+99 = 295 = 0x0127, and the high
    // half adds up the running values, 98+196+295 = 589 = 0x024d.
    EXPECT_NE(crc.find("0,          0,          0,        1,        3, 0x024d0127\n"), std::string::npos) << crc;
    EXPECT_NE(crc.find("0,          1,          1,        1,        4, 0x000e0007\n"), std::string::npos) << crc;
}

TEST(HashMuxers, UnknownHashFailsAtHeader)
{
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "hash", "nosuchhash", 0);
    TQFormatContext *o = mem_output_open("hash");
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_AUDIO;
    st->codecpar->codec_id = TQ_CODEC_ID_PCM_S16LE;
    st->codecpar->sample_rate = 8000;
    tq_channel_layout_default(&st->codecpar->ch_layout, 1);
    // The refusal is expected, so its log output is muted for this one call.
    tq_log_set_level(LOG_LEVEL_QUIET);
    EXPECT_LT(tqformat_write_header(o, &opts), 0);
    tq_log_set_level(LOG_LEVEL_INFO);
    tq_dict_free(&opts);
    mem_output_close(&o);
}
