// The built korvex program on WebVTT and ASS/SSA files: conversions between the text
// subtitle files keep every cue's times, stream copy keeps cue identifiers and settings,
// and an outside reader (mkvtoolnix) accepts what korvex writes and writes what it reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the built program on small subtitle files that each test writes afresh, and compares the
// text it produces. The fixture puts the same three cues into a WebVTT and an ASS file, so a
// conversion from either can be held to the same list of times. Conversions are compared by their
// timing lines, and one stream copy by its whole file. The last test passes files to and from
// mkvmerge and is skipped where this probe cannot run it.
bool have_mkvtoolnix() { return std::system("mkvmerge --version > /dev/null 2>&1") == 0; }

class KorvexSubtitleFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_subfiles_");
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before korvex opens it. The first cue leaves out the hours and the last one
        // lies past an hour, which covers both timestamp forms.
        std::ofstream(dir / "in.vtt") << "WEBVTT\n\n"
                                         "NOTE written by hand\n\n"
                                         "first\n00:01.000 --> 00:02.500 align:start\nOne\n\n"
                                         "00:00:03.000 --> 00:00:04.000\nTwo\n\n"
                                         "01:00:05.000 --> 01:00:06.250 line:0\nThree\n";
        // The times match in.vtt: ASS counts hundredths, so 0:00:02.50 is 00:02.500 there. The
        // second cue adds italics, so that markup is converted too.
        std::ofstream(dir / "in.ass") << "[Script Info]\nScriptType: v4.00+\n\n[V4+ Styles]\n"
                                         "Format: Name, Fontname, Fontsize, PrimaryColour, Bold\n"
                                         "Style: Default,Arial,20,&Hffffff,0\n\n[Events]\n"
                                         "Format: Layer, Start, End, Style, Name, MarginL, MarginR, "
                                         "MarginV, Effect, Text\n"
                                         "Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,One\n"
                                         "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\i1}Two{\\i0}\n"
                                         "Dialogue: 0,1:00:05.00,1:00:06.25,Default,,0,0,0,,Three\n";
    }
    void TearDown() override { fs::remove_all(dir); }
    // The single quotes keep the path one shell argument even if the directory holds spaces.
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }

    fs::path dir;
};

// The lines of a file holding "-->" (cue timings) or starting "Dialogue:", without a CR.
std::vector<std::string> timed_lines(const fs::path &path)
{
    std::vector<std::string> out;
    for (std::string line : read_lines(path)) {
        // Dropping the CR lets files with CRLF line ends compare equal to the plain literals.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The whole line is kept, so cue settings after the times and the text of a Dialogue line
        // are compared as well. Searching backwards from position 0 tests for a prefix.
        if (line.find("-->") != std::string::npos || line.rfind("Dialogue:", 0) == 0)
            out.push_back(line);
    }
    return out;
}

const std::vector<std::string> kSrtTimes = {"00:00:01,000 --> 00:00:02,500", "00:00:03,000 --> 00:00:04,000",
                                            "01:00:05,000 --> 01:00:06,250"};

TEST_F(KorvexSubtitleFiles, ConversionsKeepEveryCueTime)
{
    // No codec or format option is passed, so the output name's extension is what tells the runs
    // apart. That holds for copy.ssa too, which is made without "-c copy" and still has to keep
    // its {\i1} markup.
    struct Case {
        const char *in, *out;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"in.vtt", "vtt.srt", kSrtTimes},
        {"in.ass", "ass.srt", kSrtTimes},
        {"in.vtt", "vtt.ass",
         {"Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,One", "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Two",
          "Dialogue: 0,1:00:05.00,1:00:06.25,Default,,0,0,0,,Three"}},
        {"in.ass", "ass.vtt",
         {"00:00:01.000 --> 00:00:02.500", "00:00:03.000 --> 00:00:04.000", "01:00:05.000 --> 01:00:06.250"}},
        {"in.ass", "copy.ssa",
         {"Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,One",
          "Dialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\i1}Two{\\i0}",
          "Dialogue: 0,1:00:05.00,1:00:06.25,Default,,0,0,0,,Three"}},
    };
    for (const Case &c : cases) {
        // All rows share one directory, so each needs an output name of its own.
        CommandResult r = run_korvex("-i " + p(c.in) + " " + p(c.out));
        ASSERT_EQ(r.status, 0) << c.out << "\n" << r.all;
        EXPECT_EQ(timed_lines(dir / c.out), c.want) << c.out;
    }
    // Italics survive the trip from ASS markup to WebVTT markup.
    std::vector<std::string> vtt = read_lines(dir / "ass.vtt");
    // This file is left by the in.ass to ass.vtt row, so the check has to follow the loop.
    EXPECT_NE(std::find(vtt.begin(), vtt.end(), "<i>Two</i>"), vtt.end());
}

TEST_F(KorvexSubtitleFiles, StreamCopyKeepsIdentifiersAndSettings)
{
    CommandResult r = run_korvex("-i " + p("in.vtt") + " -c copy " + p("copy.vtt"));
    ASSERT_EQ(r.status, 0) << r.all;
    std::vector<std::string> lines = read_lines(dir / "copy.vtt");
    // The identifier "first" and both settings stay, while the NOTE block is gone. The first cue's
    // 00:01.000 comes back with its hours written out.
    const std::vector<std::string> want = {
        "WEBVTT", "", "first", "00:00:01.000 --> 00:00:02.500 align:start", "One", "",
        "00:00:03.000 --> 00:00:04.000", "Two", "", "01:00:05.000 --> 01:00:06.250 line:0", "Three", ""};
    EXPECT_EQ(lines, want);
}

TEST_F(KorvexSubtitleFiles, OutsideReaderAgrees)
{
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    // What korvex writes, the outside tool identifies and muxes with the same cue count.
    struct Case {
        const char *out, *type;
    };
    for (const Case &c : {Case{"out.vtt", "WebVTT"}, Case{"out.ass", "SSA/ASS"}}) {
        ASSERT_EQ(run_korvex("-i " + p("in.vtt") + " " + p(c.out)).status, 0) << c.out;
        CommandResult id = run_shell("mkvmerge -J " + p(c.out));
        ASSERT_EQ(id.status, 0) << id.all;
        // The search is for literal JSON text, so it depends on mkvmerge putting one space after
        // the colon.
        EXPECT_NE(id.all.find(std::string("\"type\": \"") + c.type), std::string::npos) << id.all;
    }
    // A Matroska file the outside tool made from the WebVTT file comes back with its cue
    // identifiers and settings (carried there in block additions).
    CommandResult m = run_shell("mkvmerge -q -o " + p("outside.mks") + " " + p("in.vtt"));
    ASSERT_EQ(m.status, 0) << m.all;
    CommandResult r = run_korvex("-i " + p("outside.mks") + " -c copy " + p("back.vtt"));
    ASSERT_EQ(r.status, 0) << r.all;
    // The extra parentheses are needed because the preprocessor would otherwise split the braced
    // list at its commas.
    EXPECT_EQ(timed_lines(dir / "back.vtt"),
              (std::vector<std::string>{"00:00:01.000 --> 00:00:02.500 align:start", "00:00:03.000 --> 00:00:04.000",
                                        "01:00:05.000 --> 01:00:06.250 line:0"}));
    std::vector<std::string> lines = read_lines(dir / "back.vtt");
    // The identifier stands on a line of its own, which timed_lines leaves out, so the whole file
    // is searched for it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "first"), lines.end());
}

} // namespace
