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

// Values an option cannot mean are refused where the option is taken, with a message that
// names the option; none is silently read as another value or as "not given".
TEST_F(KorvexHostile, ValuesAnOptionCannotMeanAreRefused)
{
    const std::string in = "-i " + p("tone.wav");
    const std::string out = " " + p("out.wav");
    struct Family {
        std::string before; // up to the option's name
        std::string after;  // the rest of the command line
        struct Value {
            const char *text;
            const char *message;
        } values[8];
    } families[] = {
        {"-readrate ", " " + in + " -f null -",
         {{"nan", "Option -readrate is nan; it must be a number from 0 to 1000000."},
          {"inf", "Option -readrate is inf; it must be a number from 0 to 1000000."},
          {"-inf", "Option -readrate is -inf; it must be non-negative."},
          {"1e308", "Option -readrate is inf; it must be a number from 0 to 1000000."},
          {"-1e308", "it must be non-negative."},
          {"9223372036854775807", "Option -readrate is 9223372036854775808.000; it must be a number from 0 to 1000000."},
          {"''", "Expected number for readrate but found: "}}},
        {"-readrate 1 -readrate_initial_burst ", " " + in + " -f null -",
         {{"nan", "Option -readrate_initial_burst is nan; it must be a number from 0 to 1000000000."},
          {"inf", "Option -readrate_initial_burst is inf"},
          {"1e308", "it must be a number from 0 to 1000000000."}}},
        {"-readrate 1 -readrate_catchup ", " " + in + " -f null -",
         {{"nan", "Option -readrate_catchup is nan; it must be a number from 0 to 1000000."},
          {"inf", "Option -readrate_catchup is inf"}}},
        {in + " -ac ", out,
         {{"-5", "-ac value -5 must be non-negative; aborting."},
          {"-1", "-ac value -1 must be non-negative; aborting."},
          {"-9223372036854775808", "The value for ac was -9223372036854775808 which is not within"},
          {"''", "Expected number for ac but found: "}}},
        {in + " -ar ", out,
         {{"-5", "-ar value -5 must be non-negative; aborting."},
          {"-2147483648", "-ar value -2147483648 must be non-negative; aborting."},
          {"2147483647", "Cannot convert 8000 Hz to 2147483647 Hz: the ratio is beyond 1024"}}},
        {in + " -fs ", out,
         {{"-5", "-fs value must be non-negative; aborting."},
          {"-9223372036854775808", "-fs value must be non-negative; aborting."},
          {"nan", "The value for fs was nan which is not within"}}},
        {in + " -ss ", out,
         {{"-5", "-ss value of an output must be non-negative; aborting."},
          {"-9223372036", "-ss value of an output must be non-negative; aborting."}}},
        {in + " -frames:a ", out,
         {{"-1", "-frames value -1 must be non-negative; aborting."},
          {"-9223372036854775808", "-frames value -9223372036854775808 must be non-negative; aborting."}}},
        {in + " -to ", out,
         {{"0", "-to value must be positive; aborting."}, {"-5", "-to value must be positive; aborting."}}},
        {in + " -ss 10 -to ", out, {{"5", "-to value smaller than -ss; aborting."}}},
    };
    for (const Family &f : families)
        for (const Family::Value &v : f.values) {
            if (!v.text)
                break;
            const std::string args = f.before + v.text + f.after;
            CommandResult r = run_korvex(args);
            EXPECT_NE(r.status, 0) << args << "\n" << r.all;
            EXPECT_NE(r.all.find(v.message), std::string::npos) << args << "\n" << r.all;
            EXPECT_EQ(r.all.find("runtime error"), std::string::npos) << args << "\n" << r.all;
        }
}

// A header the muxer refused is the cause of an empty output: the message about streams that
// received no packets would name another.
TEST_F(KorvexHostile, AnEmptyOutputNamesItsOwnCause)
{
    CommandResult r = run_korvex("-i " + p("tone.wav") + " -c:a copy -f webm " + p("out.webm"));
    EXPECT_NE(r.status, 0) << r.all;
    EXPECT_NE(r.all.find("Could not write header"), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("Nothing was written into output file"), std::string::npos) << r.all;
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
