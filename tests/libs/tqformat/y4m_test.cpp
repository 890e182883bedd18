/*
 * Builds small YUV4MPEG2 files in memory and checks how they are demuxed: header fields,
 * timestamps, byte positions, buffer alignment, seeking, and the errors for broken input. Most
 * tests start from make_y4m, whose payload bytes depend on the frame number, so a packet's content
 * shows which picture it came from. The table of cases drives the round trip, where reading a file
 * and muxing it again has to reproduce the same bytes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "format_test_support.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"

namespace {

struct Y4mCase {
    const char *params;   // header after the magic, in the muxer's field order
    int pix_fmt;
    TQFieldOrder field_order;
    TQColorRange range;
    TQChromaLocation chroma;
    // Numerator of the A field alone: A4:3 gives 4, and the unknown ratio A0:0 gives 0.
    int sar_num;
};

// A header without XCOLORRANGE expects an unspecified range, and only the 420jpeg and 420mpeg2
// tags expect a definite chroma location.
const Y4mCase y4m_cases[] = {
    {"W8 H4 F25:1 Ip A1:1 C420jpeg", TQ_PIX_FMT_YUV420P, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_CENTER, 1},
    {"W8 H4 F30000:1001 It A0:0 C420mpeg2", TQ_PIX_FMT_YUV420P, TQ_FIELD_TT, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_LEFT, 0},
    {"W6 H2 F24:1 Ib A4:3 C422 XCOLORRANGE=LIMITED", TQ_PIX_FMT_YUV422P, TQ_FIELD_BB, TQCOL_RANGE_MPEG,
     TQCHROMA_LOC_UNSPECIFIED, 4},
    {"W4 H4 F25:1 Ip A1:1 C444alpha", TQ_PIX_FMT_YUVA444P, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
    {"W4 H2 F25:1 I? A0:0 C420p10 XCOLORRANGE=FULL", TQ_PIX_FMT_YUV420P10LE, TQ_FIELD_UNKNOWN, TQCOL_RANGE_JPEG,
     TQCHROMA_LOC_UNSPECIFIED, 0},
    {"W4 H2 F25:1 Ip A1:1 C444p12", TQ_PIX_FMT_YUV444P12LE, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
    {"W4 H2 F25:1 Ip A1:1 C422p16", TQ_PIX_FMT_YUV422P16LE, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
    {"W4 H2 F25:1 Ip A1:1 Cmono16", TQ_PIX_FMT_GRAY16LE, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
    {"W8 H2 F25:1 Ip A1:1 C411", TQ_PIX_FMT_YUV411P, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
    {"W4 H2 F25:1 Ip A1:1 Cmono", TQ_PIX_FMT_GRAY8, TQ_FIELD_PROGRESSIVE, TQCOL_RANGE_UNSPECIFIED,
     TQCHROMA_LOC_UNSPECIFIED, 1},
};

// Byte i of frame f is f * 31 + i * 7, cut to 8 bits, so frame 2 starts with 62, 69, 76. The bytes
// ignore the sample depth: a 10-bit sample may hold a value above 1023, which must still pass
// through unchanged.
std::string make_y4m(const char *params, int pix_fmt, int w, int h, int frames)
{
    std::string out = std::string("YUV4MPEG2 ") + params + "\n";
    // Alignment 1 packs rows and planes without gaps, as the file stores them: 8x4 in 4:2:0 takes
    // 32 + 8 + 8 = 48 bytes.
    int size = tq_image_get_buffer_size(pix_fmt, w, h, 1);
    for (int f = 0; f < frames; f++) {
        out += "FRAME\n";
        for (int i = 0; i < size; i++)
            out += (char)(f * 31 + i * 7);
    }
    return out;
}

// Reads the number after a field letter. The leading space in the search keeps it to the start of
// a field; the first field has no space before it, hence the separate check of p[0]. In "W8 H4
// ...", 'H' is found at index 3 and gives 4.
int dim(const char *params, char which)
{
    std::string p = params;
    size_t at = p.find(std::string(" ") + which);
    if (p[0] == which)
        at = 0;
    else
        at++;
    return std::atoi(p.c_str() + at + 1);
}

} // namespace

TEST(Y4m, ReadsEveryColourTagAndWritesItBackBitExact)
{
    for (const Y4mCase &c : y4m_cases) {
        int w = dim(c.params, 'W'), h = dim(c.params, 'H');
        std::string file = make_y4m(c.params, c.pix_fmt, w, h, 3);
        MemInput in(file, nullptr);
        ASSERT_EQ(in.open_ret, 0) << c.params;
        EXPECT_STREQ(in.ctx->iformat->name, "yuv4mpegpipe");
        const TQStream *st = in.ctx->streams[0];
        const TQCodecParameters *par = st->codecpar;
        EXPECT_EQ(par->codec_id, TQ_CODEC_ID_RAWVIDEO);
        EXPECT_EQ(par->format, c.pix_fmt) << c.params;
        EXPECT_EQ(par->width, w);
        EXPECT_EQ(par->height, h);
        EXPECT_EQ(par->field_order, c.field_order) << c.params;
        EXPECT_EQ(par->color_range, c.range) << c.params;
        EXPECT_EQ(par->chroma_location, c.chroma) << c.params;
        EXPECT_EQ(st->sample_aspect_ratio.num, c.sar_num) << c.params;
        // Three frames last 3 units because one time base unit is one frame.
        EXPECT_EQ(st->duration, 3);
        int ret = 0;
        std::string again = remux(in.ctx, "yuv4mpegpipe", &ret);
        EXPECT_EQ(ret, 0) << c.params;
        // A plain comparison keeps binary pictures out of the failure message, which shows just
        // the rewritten header line.
        EXPECT_TRUE(again == file) << c.params << "\n" << again.substr(0, again.find('\n'));
    }
}

TEST(Y4m, TimestampsCountFramesInTheStatedRate)
{
    std::string file = make_y4m("W8 H4 F30000:1001 Ip A1:1 C420jpeg", TQ_PIX_FMT_YUV420P, 8, 4, 4);
    MemInput in(file, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    // The time base is the inverse of the frame rate, so 30000:1001 becomes 1001/30000.
    EXPECT_EQ(in.ctx->streams[0]->time_base.num, 1001);
    EXPECT_EQ(in.ctx->streams[0]->time_base.den, 30000);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 4u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(pkts[i].pts, i);
        // A packet's position is that of its "FRAME\n" line, 6 bytes before the 48 picture bytes.
        // Frame 2 therefore lies 108 bytes after the end of the header.
        EXPECT_EQ(pkts[i].pos, (int64_t)(file.find('\n') + 1 + i * (6 + 48)));
        EXPECT_EQ(pkts[i].data, file.substr(pkts[i].pos + 6, 48));
    }
}

// Pictures are read into memory on a frame's plane alignment, with zeroed packet padding,
// so that the raw decoder can hand them on as frames; also while earlier ones are held.
TEST(Y4m, PicturesArriveOnTheFrameAlignment)
{
    std::string file = make_y4m("W128 H16 F25:1 Ip A1:1 C420jpeg", TQ_PIX_FMT_YUV420P, 128, 16, 5);
    MemInput in(file, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    // Three packets are reused in turn, so when picture 3 is read, only picture 0 has been
    // released and pictures 1 and 2 still hold their data.
    TQPacket *held[3] = {tq_packet_alloc(), tq_packet_alloc(), tq_packet_alloc()};
    for (int i = 0; i < 5; i++) {
        TQPacket *pkt = held[i % 3];
        tq_packet_unref(pkt);
        ASSERT_EQ(tq_read_frame(in.ctx, pkt), 0) << i;
        ASSERT_EQ(pkt->size, 128 * 16 * 3 / 2) << i;
        // At this size the chroma planes begin at offsets 2048 and 2560, both multiples of 64, so
        // an aligned start aligns all three planes.
        EXPECT_EQ((uintptr_t)pkt->data % 64, 0u) << "picture " << i;
        for (int k = 0; k < TQ_INPUT_BUFFER_PADDING_SIZE; k++)
            ASSERT_EQ(pkt->data[pkt->size + k], 0) << "picture " << i << " padding byte " << k;
        EXPECT_EQ((char)pkt->data[1], (char)(i * 31 + 7)) << i;
    }
    for (TQPacket *&p : held)
        tq_packet_free(&p);
}

TEST(Y4m, SeeksLandOnTheExactFrame)
{
    std::string file = make_y4m("W8 H4 F25:1 Ip A1:1 C420jpeg", TQ_PIX_FMT_YUV420P, 8, 4, 10);
    MemInput in(file, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    struct Case {
        int stream;
        int64_t min, ts, max;
        int64_t expect;  // -1: failure
    };
    // With stream 0 the times are frame numbers; with stream -1 they are microseconds. The cases
    // share one context, so each seek starts where the previous case stopped, and the one to frame
    // 0 has to go backwards.
    const Case cases[] = {
        {0, 0, 7, 7, 7},
        {-1, 0, 120000, 120000, 3},     // 0.12 s at 25 fps
        {-1, 0, 130000, 150000, 3},     // nearest frame to 0.13 s within [0, 0.15 s]
        {0, 0, 0, 0, 0},
        {0, 11, 12, 20, -1},            // past the last frame
    };
    for (const Case &c : cases) {
        int ret = tqformat_seek_file(in.ctx, c.stream, c.min, c.ts, c.max, 0);
        if (c.expect < 0) {
            EXPECT_LT(ret, 0);
            continue;
        }
        ASSERT_EQ(ret, 0) << c.ts;
        auto pkts = read_all(in.ctx, nullptr, 1);
        ASSERT_EQ(pkts.size(), 1u);
        EXPECT_EQ(pkts[0].pts, c.expect) << c.ts;
        // Both sides are cut to 8 bits because the product can exceed a signed char: frame 7
        // starts with 217.
        EXPECT_EQ((uint8_t)pkts[0].data[0], (uint8_t)(c.expect * 31)) << c.ts;
    }
}

TEST(Y4m, RejectsBadHeadersAndTruncatedFrames)
{
    // In turn: a zero width, dimensions whose product is near 10^16, an unknown colour tag, and a
    // frame rate without a denominator.
    const char *bad[] = {
        "YUV4MPEG2 W0 H4 F25:1\nFRAME\n",
        "YUV4MPEG2 W99999999 H99999999 F25:1\nFRAME\n",
        "YUV4MPEG2 W8 H4 F25:1 Cnonsense\nFRAME\n",
        "YUV4MPEG2 W8 H4 F25\nFRAME\n",
    };
    tq_log_set_level(LOG_LEVEL_QUIET);
    for (const char *f : bad) {
        MemInput in(f, "yuv4mpegpipe");
        EXPECT_LT(in.open_ret, 0) << f;
    }
    std::string file = make_y4m("W8 H4 F25:1 Ip A1:1 C420jpeg", TQ_PIX_FMT_YUV420P, 8, 4, 2);
    // Dropping 5 bytes leaves the second picture with 43 of its 48. Opening still succeeds and the
    // first picture arrives; the short one must end reading with an error, not as a normal end of
    // file.
    MemInput cut(file.substr(0, file.size() - 5), "yuv4mpegpipe");
    ASSERT_EQ(cut.open_ret, 0);
    int end = 0;
    auto pkts = read_all(cut.ctx, &end);
    EXPECT_EQ(pkts.size(), 1u);
    EXPECT_EQ(end, ERRTAG_INVALID_DATA);
    tq_log_set_level(LOG_LEVEL_INFO);
}

TEST(Y4m, SurvivesMutatedInput)
{
    // This header has every kind of field that the table uses, so changed bytes can fall in any of
    // them.
    std::string file = make_y4m("W8 H4 F25:1 It A4:3 C420p10 XCOLORRANGE=FULL", TQ_PIX_FMT_YUV420P10LE, 8, 4, 4);
    EXPECT_EQ(fuzz_demuxer(file, "yuv4mpegpipe", 400), 400);
}
