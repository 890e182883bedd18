/*
 * Runs the ASS subtitle demuxer and muxer on scripts held in memory. The cases open a script made
 * mostly from kHeader and kEvents, then read its packets or remux it and compare the output with
 * the input text, line ends included. The header travels as the stream's extradata and the events
 * as packets, so a remux has to join the two again; one case sends them through Matroska on the
 * way.
 */
#include <gtest/gtest.h>

#include <string>

#include "format_test_support.h"
#include "tqutil/error.h"

namespace {

// Ends right after the Format line of [Events], because the demuxer's extradata is compared with
// exactly this text, CRLF line ends included.
const char kHeader[] =
    "[Script Info]\r\n"
    "ScriptType: v4.00+\r\n"
    "PlayResX: 384\r\n"
    "PlayResY: 288\r\n"
    "\r\n"
    "[V4+ Styles]\r\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\r\n"
    "\r\n"
    "[Events]\r\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// The lines are already in order of start time (100, 325 and 372304 hundredths of a second), so a
// remux that writes packets by time gives back the same order. The text has a comma, override tags
// and a \N break, which must pass through unchanged.
const char kEvents[] =
    "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, {\\i1}world{\\i0}\r\n"
    "Dialogue: 1,0:00:03.25,0:00:04.00,Default,Bob,0,0,0,,Two\\Nlines\r\n"
    "Dialogue: 0,1:02:03.04,1:02:05.00,Default,,0,0,0,,Last\r\n";

std::string script() { return std::string(kHeader) + kEvents; }

} // namespace

TEST(Ass, ReadsTheHeaderAndEventsInTheCodecForm)
{
    // Events out of order in the file: packets come by start time, each with its read order.
    std::string f = std::string(kHeader) +
                    "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,later\r\n"
                    "Comment: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,not an event\r\n"
                    "Dialogue: 2,0:00:01.5,0:00:02.00,Default,,0,0,0,,first, with a comma\r\n";
    // With no format name given, the open has to recognise the script by its content, which the
    // check of the name below confirms.
    MemInput in(f, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    EXPECT_STREQ(in.ctx->iformat->name, "ass");
    const TQStream *st = in.ctx->streams[0];
    EXPECT_EQ(st->codecpar->codec_id, TQ_CODEC_ID_ASS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(st->codecpar->extradata), st->codecpar->extradata_size), kHeader);
    EXPECT_EQ(st->time_base.den, 100);
    // The time base is 1/100 s and "0:00:01.5" means five tenths, so the earliest start is 150.
    // The duration runs from there to the latest end, 6.00 s or 600.
    EXPECT_EQ(st->start_time, 150);
    EXPECT_EQ(st->duration, 600 - 150);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 2u);
    EXPECT_EQ(pkts[0].pts, 150);
    EXPECT_EQ(pkts[0].duration, 50);
    // Packet data is the read order, the layer and then the fields after End; Start and End live
    // on in pts and duration. The read order is 1 and not 2 because the Comment line between the
    // two events is not counted.
    EXPECT_EQ(pkts[0].data, "1,2,Default,,0,0,0,,first, with a comma");
    EXPECT_EQ(pkts[1].pts, 500);
    EXPECT_EQ(pkts[1].data, "0,0,Default,,0,0,0,,later");
}

TEST(Ass, RemuxReproducesTheScript)
{
    MemInput in(script(), "ass");
    ASSERT_EQ(in.open_ret, 0);
    int ret = 0;
    EXPECT_EQ(remux(in.ctx, "ass", &ret), script());
    EXPECT_EQ(ret, 0);
}

TEST(Ass, SsaScriptsKeepTheirMarkedField)
{
    std::string ssa = "[Script Info]\nScriptType: v4.00\n\n[Events]\n"
                      "Format: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                      "Dialogue: Marked=0,0:00:01.00,0:00:02.00,Default,,0000,0000,0000,,old style\n";
    MemInput in(ssa, nullptr);
    ASSERT_EQ(in.open_ret, 0);
    auto pkts = read_all(in.ctx);
    ASSERT_EQ(pkts.size(), 1u);
    // "Marked=0" is reduced to its number in the place of the layer, and the four-digit margins
    // keep their zeros. The muxer has to put "Marked=" back for the remux below to match.
    EXPECT_EQ(pkts[0].data, "0,0,Default,,0000,0000,0000,,old style");
    // Opened afresh because read_all has already used up the packets of the first input.
    MemInput again(ssa, "ass");
    int ret = 0;
    EXPECT_EQ(remux(again.ctx, "ass", &ret), ssa);
}

TEST(Ass, MatroskaRoundTripKeepsHeaderAndEvents)
{
    MemInput in(script(), "ass");
    ASSERT_EQ(in.open_ret, 0);
    int ret = 0;
    std::string mkv = remux(in.ctx, "matroska", &ret);
    ASSERT_EQ(ret, 0);
    // Matroska must store both the extradata and the read order and layer of the events, or the
    // script written from this second input would differ from the first.
    MemInput back(mkv, nullptr);
    ASSERT_EQ(back.open_ret, 0);
    EXPECT_EQ(remux(back.ctx, "ass", &ret), script());
}

TEST(Ass, BadInputFailsClearly)
{
    // No [Script Info]: not an ASS file.
    MemInput no_info("[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,x\n", "ass");
    EXPECT_LT(no_info.open_ret, 0);
    // Lines that only look like events are skipped.
    MemInput broken(std::string(kHeader) + "Dialogue: 0,0:00:01.00,0:00:02.00,Default\r\n"
                                           "Dialogue: 0,0:61:01.00,0:00:02.00,Default,,0,0,0,,x\r\n"
                                           "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,ok\r\n",
                    "ass");
    // The first line has too few fields and the second has 61 minutes; both are dropped without
    // failing the open, which leaves the one good event.
    ASSERT_EQ(broken.open_ret, 0);
    EXPECT_EQ(read_all(broken.ctx).size(), 1u);
    // A muxer without the script header cannot write a usable file.
    TQFormatContext *o = mem_output_open("ass");
    TQStream *st = tqformat_new_stream(o, nullptr);
    st->codecpar->codec_type = TQMEDIA_TYPE_SUBTITLE;
    st->codecpar->codec_id = TQ_CODEC_ID_ASS;
    // The stream has a type and a codec id but no extradata, so there is no header text to write.
    EXPECT_LT(tqformat_write_header(o, nullptr), 0);
    mem_output_close(&o);
}

TEST(Ass, SeeksToTheEventInTheBounds)
{
    MemInput in(script(), "ass");
    ASSERT_EQ(in.open_ret, 0);
    // The events start at 100, 325 and 372304. With bounds 0 to 350 and a target of 350, the
    // nearest start not past the target is 325.
    ASSERT_EQ(tqformat_seek_file(in.ctx, 0, 0, 350, 350, 0), 0);
    EXPECT_EQ(read_all(in.ctx).front().pts, 325);
}

TEST(Ass, SurvivesMutatedInput)
{
    // The result must equal the number of rounds asked for, so a run that stops early fails here.
    EXPECT_EQ(fuzz_demuxer(script(), "ass", 400), 400);
}
