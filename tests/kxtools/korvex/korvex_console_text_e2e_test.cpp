// What the built korvex prints on the console: the stream dumps, log flags, option errors,
// help on a protocol and the refusal of an output format the build lacks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

// The search resumes one character after each match starts, so overlapping matches count
// separately: "aa" is found twice in "aaa".
size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class KorvexConsoleText : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_console_text_");
        write_wav(dir / "a.wav", 8000, tone_samples(8000, 1600));
        write_y4m(dir / "v.y4m");
    }
    void TearDown() override { fs::remove_all(dir); }
    // The single quotes keep a path with spaces together as one argument in the command string.
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }
    fs::path dir;
};

TEST_F(KorvexConsoleText, StreamDumpsCarryNoContextPrefixAndShowRates)
{
    // The rate is set for the output, so " 10 fps" below has to come from the output's dump and
    // not from an input's.
    CommandResult r = run_korvex("-i " + p("a.wav") + " -i " + p("v.y4m") + " -r 10 -c:v rawvideo -f null -");
    ASSERT_EQ(r.status, 0) << r.all;
    // rfind with position 0 can match only at the very start, so this also fails if anything is
    // printed before the first dump.
    EXPECT_EQ(r.all.rfind("Input #0, wav, from ", 0), 0u) << r.all;
    // The search text stops at "0x" because the address after it differs from run to run.
    EXPECT_EQ(r.all.find("[wav @ 0x"), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("[null @ 0x"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find(" 10 fps"), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("0k fps"), std::string::npos) << r.all;
}

TEST_F(KorvexConsoleText, LogFlagsLeaveNoStrayLevelFragments)
{
    for (const char *flags : {"level+info", "time+info", "level+time+info"}) {
        CommandResult r = run_korvex(std::string("-loglevel ") + flags + " -i " + p("a.wav") + " -f null -");
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_EQ(r.all.find("[quiet]"), std::string::npos) << flags << "\n" << r.all;
    }
}

TEST_F(KorvexConsoleText, OptionErrorsAndHelpTopicsPrintOnce)
{
    CommandResult r = run_korvex("-v bogus");
    EXPECT_NE(r.status, 0);
    // An exact count fails both when the message is lost and when it is printed twice, which a
    // plain find would miss.
    EXPECT_EQ(count(r.all, "Invalid loglevel \"bogus\""), 1u) << r.all;
    EXPECT_EQ(count(r.all, "Possible flags are:"), 1u) << r.all;

    r = run_korvex("-h protocol=file");
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_NE(r.all.find("file TQOptions:"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("-truncate"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("-blocksize"), std::string::npos) << r.all;

    // Only the text matters for plain help; the exit status is not checked here.
    r = run_korvex("-h");
    EXPECT_EQ(r.all.find("man korvex"), std::string::npos) << r.all;
}

TEST_F(KorvexConsoleText, AnExtensionOfAMissingContainerSaysSo)
{
    CommandResult r = run_korvex("-i " + p("a.wav") + " " + p("out.avi"));
    EXPECT_NE(r.status, 0);
    // The message is matched in two pieces, so the words between them are left open.
    EXPECT_NE(r.all.find("The output format 'avi' that the extension of"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("is not available in this build"), std::string::npos) << r.all;
    EXPECT_EQ(r.all.find("use a standard extension"), std::string::npos) << r.all;
    // An extension nobody uses keeps the advice.
    r = run_korvex("-i " + p("a.wav") + " " + p("out.zzz"));
    EXPECT_NE(r.all.find("use a standard extension"), std::string::npos) << r.all;
    // This refers to the first, refused run: it must fail before it leaves an output file behind.
    EXPECT_FALSE(fs::exists(dir / "out.avi"));
}

} // namespace
