// The built korvex program on inputs cut short: it reads every whole sample frame or packet
// before the cut, says what the cut cost, and finishes as a normal run.
#include <gtest/gtest.h>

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

} // namespace
