// The built korvex program given extreme values on its command line and in its inputs:
// each ends in a clear error and a non-zero status, or runs with the values clamped,
// never with undefined behaviour, an abort or work without end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

class KorvexHostile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_hostile_");
        write_wav(dir / "tone.wav", 8000, tone_samples(8000, 8000));
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }
    // A framed-format file of two 2x2 grey frames, the second lasting `last_duration` ticks.
    std::string framed(const std::string &name, const std::string &stream, const std::string &last_duration)
    {
        std::ofstream(dir / name) << "tqtest 1\n" << stream << "\n"
                                  << "packet stream=0 pts=0 dts=0 duration=1 flags=K data=00112233\n"
                                  << "packet stream=0 pts=1 dts=1 duration=" << last_duration
                                  << " flags=K data=44556677\n";
        return p(name);
    }
    fs::path dir;
};

const char *const kVideoStream = "stream type=video codec=rawvideo width=2 height=2 format=gray tb=1/25";
const char *const kTestsrc = "-f ltqfi -i testsrc=size=16x8:duration=0.2";

TEST_F(KorvexHostile, ExtremeValuesEndInAClearError)
{
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {std::string(kTestsrc) + " -s 1x2147483647 -f null -", "Invalid output size 1x2147483647"},
        {std::string(kTestsrc) + " -t 9223372036854775807 -f null -", "Invalid duration for option t"},
        {"-i " + p("tone.wav") + " -ar 2147483647 -f null -", "the ratio is beyond"},
        {std::string(kTestsrc) + " -vf split=100000 -f null -", "Too many pads"},
        {"-f ltqfi -i sine=d=0.2 -af asplit=100000 -f null -", "Too many pads"},
        {"-i " + framed("id.tqt", "stream codec_id=999999 tb=1/25", "1") + " -c copy -f null -",
         "invalid codec id"},
        {"-i " + framed("long.tqt", kVideoStream, "9223372036854775807") + " -vf fps=5 -f null -",
         "repeated over more than"},
    };
    for (const Case &c : cases) {
        CommandResult r = run_korvex(c.args);
        EXPECT_NE(r.status, 0) << c.args << "\n" << r.all;
        EXPECT_NE(r.all.find(c.message), std::string::npos) << c.args << "\n" << r.all;
        EXPECT_EQ(r.all.find("runtime error"), std::string::npos) << c.args << "\n" << r.all;
    }
}

// Values at the edge of their type that are still meaningful run to the end.
TEST_F(KorvexHostile, ExtremeButValidValuesRun)
{
    const std::string cases[] = {
        std::string(kTestsrc) + " -muxing_queue_data_threshold 2147483647 -f null -",
        std::string(kTestsrc) + " -max_muxing_queue_size 2147483647 -f null -",
        std::string(kTestsrc) + " -t 9223372036 -f null -",
        "-itsoffset -9223372036 " + std::string(kTestsrc) + " -f null -",
        "-i " + p("tone.wav") + " -af apad=pad_len=1000,volume=1e300 -f null -",
    };
    for (const std::string &args : cases) {
        CommandResult r = run_korvex(args);
        EXPECT_EQ(r.status, 0) << args << "\n" << r.all;
    }
}

// A box placed at the largest position lies outside the picture: the frames come out as
// they went in.
TEST_F(KorvexHostile, BoxAtTheEdgeOfTheIntRangeLeavesThePictureAlone)
{
    CommandResult plain = run_korvex(std::string(kTestsrc) + " -f framemd5 " + p("plain.md5"));
    CommandResult boxed =
        run_korvex(std::string(kTestsrc) + " -vf drawbox=x=2147483647:t=fill -f framemd5 " + p("boxed.md5"));
    ASSERT_EQ(plain.status, 0) << plain.all;
    ASSERT_EQ(boxed.status, 0) << boxed.all;
    std::vector<std::string> a = read_lines(dir / "plain.md5"), b = read_lines(dir / "boxed.md5");
    ASSERT_GE(a.size(), 5u);
    auto is_frame = [](const std::string &l) { return !l.empty() && l[0] != '#'; };
    std::vector<std::string> fa, fb;
    for (const std::string &l : a)
        if (is_frame(l))
            fa.push_back(l);
    for (const std::string &l : b)
        if (is_frame(l))
            fb.push_back(l);
    EXPECT_EQ(fa, fb);
}

// A packet lasting the largest 64-bit duration is copied, in a time base the output keeps
// (1/1000) and in one it rescales: end times saturate instead of wrapping, and the output
// holds both packets. A creation time far in the future saturates in the header likewise.
TEST_F(KorvexHostile, LargestPacketDurationIsCopied)
{
    const char *streams[] = {kVideoStream, "stream type=video codec=rawvideo width=2 height=2 format=gray tb=1/1000"};
    for (const char *stream : streams) {
        std::string in = framed("max.tqt", stream, "9223372036854775807");
        for (const char *out : {"out.mkv", "out.tqt"}) {
            CommandResult r = run_korvex("-i " + in + " -c copy -metadata creation_time=9999-12-31T00:00:00Z " + p(out));
            ASSERT_EQ(r.status, 0) << stream << " " << out << "\n" << r.all;
            FileReadBack back = read_back(dir / out);
            ASSERT_EQ(back.status, 0) << out;
            ASSERT_EQ(back.tracks.size(), 1u) << out;
            EXPECT_EQ(back.tracks[0].payload, std::string("\x00\x11\x22\x33\x44\x55\x66\x77", 8)) << out;
        }
    }
}

} // namespace
