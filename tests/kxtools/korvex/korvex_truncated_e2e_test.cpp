// The built korvex program on inputs cut short: it reads every whole sample frame or packet
// before the cut, says what the cut cost, and finishes as a normal run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

std::string read_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

class KorvexTruncated : public ::testing::Test {
protected:
    void SetUp() override { dir = make_test_dir("korvex_cut_"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }
    fs::path dir;
};

// 44 header bytes, then 4-byte stereo frames. Cut in the samples (on a frame boundary and
// inside one) the data before the cut survives whole; cut in the header nothing can be read.
TEST_F(KorvexTruncated, WavCutShortKeepsEveryWholeFrame)
{
    const std::string samples = tone_samples(8000, 8000);
    write_wav(dir / "whole.wav", 8000, samples);
    const std::string whole = read_bytes(dir / "whole.wav");
    struct Case { size_t cut; bool short_packet; };
    const Case cases[] = {{44 + 4000, false}, {44 + 4001, true}, {44 + 30003, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        write_bytes(dir / "cut.wav", whole.substr(0, c.cut));
        CommandResult r = run_korvex("-i " + p("cut.wav") + " -c copy " + p("out.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("WAV data chunk announces 32000 bytes but the file holds " + std::to_string(c.cut - 44) +
                             " after its header: the file was cut short"),
                  std::string::npos)
            << r.all;
        EXPECT_EQ(r.all.find("the last packet is short") != std::string::npos, c.short_packet) << r.all;
        size_t kept = (c.cut - 44) / 4 * 4;
        EXPECT_TRUE(wav_data(dir / "out.wav") == samples.substr(0, kept));
    }
    // Inside the header there is no format to read: the run fails and says why.
    write_bytes(dir / "cut.wav", whole.substr(0, 30));
    CommandResult r = run_korvex("-i " + p("cut.wav") + " -c copy " + p("out.wav"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.all.find("cut.wav"), std::string::npos) << r.all;
}

// A framed file cut inside a packet line: the packets on the whole lines before it are
// copied, the cut one is dropped with a warning that names its line.
TEST_F(KorvexTruncated, FramedFileCutInsideAPacketDropsOnlyThatPacket)
{
    CommandResult made = run_korvex("-f ltqfi -i testsrc=size=16x8:rate=10:duration=1 -c:v tqtestvideo " +
                                    p("whole.tqt"));
    ASSERT_EQ(made.status, 0) << made.all;
    const std::string whole = read_bytes(dir / "whole.tqt");
    std::vector<size_t> line_starts;
    for (size_t at = whole.find("\npacket "); at != std::string::npos; at = whole.find("\npacket ", at + 1))
        line_starts.push_back(at + 1);
    ASSERT_EQ(line_starts.size(), 10u);
    // Inside the third packet's fields, inside the sixth packet's payload, one byte short of
    // the last line's end.
    struct Case { size_t cut; size_t whole_packets; int line; };
    const size_t header_lines = 2;  // "tqtest 1" and the stream line
    const Case cases[] = {
        {line_starts[2] + 12, 2, int(header_lines + 3)},
        {line_starts[5] + 200, 5, int(header_lines + 6)},
        {whole.size() - 1, 9, int(header_lines + 10)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("cut at " + std::to_string(c.cut));
        write_bytes(dir / "cut.tqt", whole.substr(0, c.cut));
        CommandResult r = run_korvex("-i " + p("cut.tqt") + " -c copy -f framecrc " + p("out.crc"));
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("tqtest line " + std::to_string(c.line) + ": the file ends inside this line (cut short after " +
                             std::to_string(c.cut) + " bytes); the last packet is dropped"),
                  std::string::npos)
            << r.all;
        EXPECT_EQ(r.all.find("Invalid data"), std::string::npos) << r.all;
        size_t packets = 0;
        for (const std::string &line : read_lines(dir / "out.crc"))
            packets += !line.empty() && line[0] != '#';
        EXPECT_EQ(packets, c.whole_packets);
    }
    // Cut inside the stream declaration: there is nothing to copy, and the run says both.
    write_bytes(dir / "cut.tqt", whole.substr(0, whole.find('\n') + 20));
    CommandResult r = run_korvex("-i " + p("cut.tqt") + " -c copy -f framecrc " + p("out.crc"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.all.find("tqtest line 2: the file ends inside this line"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("the line is dropped"), std::string::npos) << r.all;
}

// The offset of the first Ogg page whose granule position is not 0: the end of the headers.
size_t first_data_page(const std::string &ogg)
{
    for (size_t at = ogg.find("OggS"); at != std::string::npos && at + 14 <= ogg.size(); at = ogg.find("OggS", at + 1)) {
        uint64_t granule = 0;
        for (int i = 7; i >= 0; i--)
            granule = granule << 8 | static_cast<uint8_t>(ogg[at + 6 + i]);
        if (granule != 0)
            return at;
    }
    return std::string::npos;
}

// An Ogg file cut right after its headers: its streams are there, their audio is not. The run
// says so on top of the empty output, and ends as an empty output does.
TEST_F(KorvexTruncated, OggCutAfterItsHeadersSaysItHoldsNoAudio)
{
    write_wav(dir / "tone.wav", 8000, tone_samples(8000, 8000));
    for (const char *codec : {"libvorbis", "libopus", "flac"}) {
        SCOPED_TRACE(codec);
        CommandResult made = run_korvex("-i " + p("tone.wav") + " -c:a " + codec + " -f ogg " + p("whole.ogg"));
        ASSERT_EQ(made.status, 0) << made.all;
        const std::string whole = read_bytes(dir / "whole.ogg");
        const size_t cut = first_data_page(whole);
        ASSERT_NE(cut, std::string::npos);
        write_bytes(dir / "cut.ogg", whole.substr(0, cut));
        CommandResult r = run_korvex("-i " + p("cut.ogg") + " -c copy " + p("out.ogg"));
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_NE(r.all.find("The input ends before its first audio page: it holds only the stream headers"),
                  std::string::npos)
            << r.all;
        EXPECT_NE(r.all.find("Output file is empty"), std::string::npos) << r.all;
        // A whole file says nothing of the kind.
        r = run_korvex("-i " + p("whole.ogg") + " -c copy " + p("out.ogg"));
        EXPECT_EQ(r.status, 0) << r.all;
        EXPECT_EQ(r.all.find("The input ends before"), std::string::npos) << r.all;
    }
}

// The top-level boxes of an MP4 file without its moov box.
std::string without_moov(const std::string &mp4)
{
    std::string out;
    for (size_t at = 0; at + 8 <= mp4.size();) {
        uint32_t size = 0;
        for (int i = 0; i < 4; i++)
            size = size << 8 | static_cast<uint8_t>(mp4[at + i]);
        if (size < 8 || at + size > mp4.size())
            break;
        if (mp4.compare(at + 4, 4, "moov") != 0)
            out += mp4.substr(at, size);
        at += size;
    }
    return out;
}

// An MP4 recording that stopped before its index was written: its samples are there but
// nothing says where. The run names the missing index as the cause.
TEST_F(KorvexTruncated, Mp4WithoutItsIndexSaysItWasNotFinished)
{
    write_wav(dir / "tone.wav", 8000, tone_samples(8000, 8000));
    CommandResult made = run_korvex("-i " + p("tone.wav") + " -c:a flac " + p("whole.mp4"));
    ASSERT_EQ(made.status, 0) << made.all;
    const std::string whole = read_bytes(dir / "whole.mp4");
    const std::string cut = without_moov(whole);
    ASSERT_LT(cut.size(), whole.size());
    ASSERT_NE(cut.find("mdat"), std::string::npos);
    write_bytes(dir / "cut.mp4", cut);
    CommandResult r = run_korvex("-i " + p("cut.mp4") + " -f null -");
    EXPECT_NE(r.status, 0) << r.all;
    EXPECT_NE(r.all.find("the file has no index (moov box); it was probably not finished"), std::string::npos)
        << r.all;
    EXPECT_EQ(r.all.find("moov box not found"), std::string::npos) << r.all;
    // The recovery the README offers: a fragmented recording cut in the middle still reads.
    made = run_korvex("-i " + p("tone.wav") + " -c:a flac -movflags frag_keyframe+empty_moov " + p("frag.mp4"));
    ASSERT_EQ(made.status, 0) << made.all;
    const std::string frag = read_bytes(dir / "frag.mp4");
    write_bytes(dir / "cut.mp4", frag.substr(0, frag.size() * 6 / 10));
    r = run_korvex("-i " + p("cut.mp4") + " -c copy -f framecrc " + p("out.crc"));
    EXPECT_EQ(r.status, 0) << r.all;
    size_t packets = 0;
    for (const std::string &line : read_lines(dir / "out.crc"))
        packets += !line.empty() && line[0] != '#';
    EXPECT_GT(packets, 0u) << r.all;
}

} // namespace
