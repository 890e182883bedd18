/*
 * Exercises WebVTT reading, writing and seeking on a small sample text whose cues differ in timing
 * form, identifier and settings. The usual path is to open the text with MemInput, collect the
 * cues with read_cues and compare them with values worked out by hand; the remux tests send the
 * packets through a muxer first and open the result again. Cue text travels as packet payload,
 * while identifier and settings travel as packet side data. Times are in milliseconds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format_test_support.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"

namespace {

// Hours in some timings and not others, a NOTE, a STYLE block, identifiers and settings.
const char kVtt[] =
    "WEBVTT - a title\n"
    "Kind: captions\n"
    "\n"
    "STYLE\n"
    "::cue { color: yellow }\n"
    "\n"
    "NOTE this is a comment\n"
    "and stays out\n"
    "\n"
    "intro\n"
    "00:01.000 --> 00:02.500 align:start line:10%\n"
    "Hello <i>world</i>\n"
    "\n"
    "00:00:03.250 --> 00:00:04.000\n"
    "Two\n"
    "lines\n"
    "\n"
    "third cue\n"
    "01:02:03.004 --> 01:02:05.000 position:20%\n"
    "<b>Bold</b>\n";

// Missing side data and empty side data both come back as an empty string, so the tests cannot
// tell them apart.
std::string side_text(const TQPacket *pkt, TQPacketSideDataType type)
{
    size_t size = 0;
    const uint8_t *d = tq_packet_get_side_data(pkt, type, &size);
    return d ? std::string(reinterpret_cast<const char *>(d), size) : std::string();
}

// Holds copies of the packet's contents, so a cue stays valid after its packet is released.
struct Cue {
    int64_t pts, duration;
    std::string text, id, settings;
};

// Reads from the current position, so after a seek it returns only the remaining cues. An error
// ends the loop just as the end of the file does; callers notice it by the cue count.
std::vector<Cue> read_cues(TQFormatContext *s)
{
    std::vector<Cue> cues;
    TQPacket *pkt = tq_packet_alloc();
    while (tq_read_frame(s, pkt) == 0) {
        cues.push_back({pkt->pts, pkt->duration, std::string(reinterpret_cast<char *>(pkt->data), pkt->size),
                        side_text(pkt, TQ_PKT_DATA_WEBVTT_IDENTIFIER), side_text(pkt, TQ_PKT_DATA_WEBVTT_SETTINGS)});
        // Drops the payload and side data but keeps the packet itself for the next read, which is
        // why the strings are copied first.
        tq_packet_unref(pkt);
    }
    tq_packet_free(&pkt);
    return cues;
}

} // namespace

TEST(WebVtt, ReadsCuesIdentifiersSettingsAndTheHeader)
{
    MemInput in(kVtt, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "webvtt");
    const TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, TQ_CODEC_ID_WEBVTT);
    // The stream header keeps the signature line, the metadata and the STYLE block, but neither
    // the NOTE nor the blank line before the first cue.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(st->codecpar->extradata), st->codecpar->extradata_size),
              "WEBVTT - a title\nKind: captions\n\nSTYLE\n::cue { color: yellow }");
    EXPECT_EQ(st->start_time, 1000);
    // Runs from the first cue's start to the last cue's end: 01:02:05.000 is 3725000 ms.
    EXPECT_EQ(st->duration, 3725000 - 1000);

    std::vector<Cue> cues = read_cues(in.ctx);
    ASSERT_EQ(cues.size(), 3u);
    // The third start is 3600000 + 120000 + 3000 + 4 = 3723004 ms, and its end at 3725000 leaves
    // 1996. The second cue has neither identifier nor settings.
    const Cue want[] = {
        {1000, 1500, "Hello <i>world</i>", "intro", "align:start line:10%"},
        {3250, 750, "Two\nlines", "", ""},
        {3723004, 1996, "<b>Bold</b>", "third cue", "position:20%"},
    };
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(cues[i].pts, want[i].pts) << i;
        EXPECT_EQ(cues[i].duration, want[i].duration) << i;
        EXPECT_EQ(cues[i].text, want[i].text) << i;
        EXPECT_EQ(cues[i].id, want[i].id) << i;
        EXPECT_EQ(cues[i].settings, want[i].settings) << i;
    }
}

TEST(WebVtt, RejectsWhatIsNotWebVtt)
{
    struct Case {
        const char *text;
        size_t cues;  // when it opens
        bool opens;
    };
    // A bad signature makes opening fail, whereas a bad timing line only drops that cue and the
    // file still opens. A byte order mark and CRLF line ends are accepted.
    const Case cases[] = {
        {"WEBVTTX\n\n00:01.000 --> 00:02.000\nx\n", 0, false},   // signature must stand alone
        {"\xEF\xBB\xBFWEBVTT\r\n\r\n00:01.000 --> 00:02.000\r\nx\r\n", 1, true},
        {"WEBVTT\n\n00:01.000 --> 00:00.500\nends before it starts\n", 0, true},
        {"WEBVTT\n\n0:01.000 --> 00:02.000\nminutes need two digits\n", 0, true},
        {"WEBVTT\n\n00:61.000 --> 00:62.000\nseconds above 59\n", 0, true},
        {"WEBVTT\n\n00:01.000 --> 00:02.000x\nno blank after the time\n", 0, true},
    };
    for (const Case &c : cases) {
        MemInput in(c.text, "webvtt");
        EXPECT_EQ(in.open_ret == 0, c.opens) << c.text;
        if (in.open_ret == 0) {
            EXPECT_EQ(read_cues(in.ctx).size(), c.cues) << c.text;
        }
    }
}

TEST(WebVtt, RemuxKeepsEveryCueField)
{
    MemInput in(kVtt, "webvtt");
    ASSERT_EQ(in.open_ret, 0);
    int ret = 0;
    std::string out = remux(in.ctx, "webvtt", &ret);
    ASSERT_EQ(ret, 0);
    // The writer puts hours in all timings, so 00:01.000 becomes 00:00:01.000, and ends cues with
    // a blank line. The NOTE is gone because the demuxer never passed it on.
    EXPECT_EQ(out, "WEBVTT - a title\nKind: captions\n\nSTYLE\n::cue { color: yellow }\n\n"
                   "intro\n00:00:01.000 --> 00:00:02.500 align:start line:10%\nHello <i>world</i>\n\n"
                   "00:00:03.250 --> 00:00:04.000\nTwo\nlines\n\n"
                   "third cue\n01:02:03.004 --> 01:02:05.000 position:20%\n<b>Bold</b>\n\n");
    // The written file reads back to the same cues.
    MemInput again(out, nullptr);
    ASSERT_EQ(again.open_ret, 0);
    EXPECT_EQ(read_cues(again.ctx).size(), 3u);
}

TEST(WebVtt, MatroskaRoundTripKeepsIdentifiersAndSettings)
{
    for (const char *container : {"matroska", "webm"}) {
        MemInput in(kVtt, "webvtt");
        ASSERT_EQ(in.open_ret, 0);
        int ret = 0;
        std::string mkv = remux(in.ctx, container, &ret);
        ASSERT_EQ(ret, 0) << container;
        MemInput back(mkv, nullptr);
        ASSERT_EQ(back.open_ret, 0) << container;
        std::vector<Cue> cues = read_cues(back.ctx);
        ASSERT_EQ(cues.size(), 3u) << container;
        EXPECT_EQ(cues[0].id, "intro") << container;
        EXPECT_EQ(cues[0].settings, "align:start line:10%") << container;
        // The late cue shows that a start beyond one hour keeps its exact millisecond.
        EXPECT_EQ(cues[2].pts, 3723004) << container;
    }
}

TEST(WebVtt, SeeksToTheCueInTheBounds)
{
    MemInput in(kVtt, "webvtt");
    ASSERT_EQ(in.open_ret, 0);
    // Cues start at 1000 and 3250 within these bounds, and the one nearest the target 3500 must
    // win.
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 3500, 3500, 0), 0);
    EXPECT_EQ(read_cues(in.ctx).front().pts, 3250);
    // No cue starts between 5000 and 7000, so the seek has to fail instead of landing on a
    // neighbour outside the bounds.
    EXPECT_LT(tqformat_seek_file(in.ctx, 0, 5000, 6000, 7000, 0), 0);
}

TEST(WebVtt, MuxerRefusesCuesWithoutAStart)
{
    TQFormatContext *o = mem_output_open("webvtt");
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_WEBVTT;
    ASSERT_GE(tqformat_write_header(o, nullptr), 0);
    TQPacket *pkt = tq_packet_alloc();
    // Gives the packet a payload but sets no pts, so the missing start is the reason for the
    // refusal.
    ASSERT_EQ(tq_new_packet(pkt, 1), 0);
    pkt->data[0] = 'x';
    EXPECT_LT(tq_write_frame(o, pkt), 0);
    tq_packet_free(&pkt);
    tq_write_trailer(o);
    // Only the signature and its blank line are present: the refused cue left no partial output
    // behind.
    EXPECT_EQ(mem_output_close(&o), "WEBVTT\n\n");
}

TEST(WebVtt, SurvivesMutatedInput)
{
    // The result must equal the number of rounds passed in.
    EXPECT_EQ(fuzz_demuxer(kVtt, "webvtt", 400), 400);
}
