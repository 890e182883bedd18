// The built korvex program on files other tools write and read: subtitle cue times, and
// Matroska outputs checked by an outside reader (mkvtoolnix) where it is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

bool have_mkvtoolnix() { return std::system("mkvmerge --version > /dev/null 2>&1") == 0; }

// The "start --> end" lines of a SubRip file.
std::vector<std::string> cue_times(const fs::path &path)
{
    std::vector<std::string> out;
    for (const std::string &line : read_lines(path))
        if (line.find("-->") != std::string::npos)
            out.push_back(line);
    return out;
}

class KorvexOutsideFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_outside_");
        std::ofstream(dir / "subs.srt") << "1\n00:00:01,000 --> 00:00:02,000\nOne\n\n"
                                           "2\n00:00:03,000 --> 00:00:04,000\nTwo\n\n"
                                           "3\n00:00:05,000 --> 00:00:06,500\nThree\n";
        write_y4m(dir / "v.y4m");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }
    // Extracts track `track` of a Matroska file with the outside tool.
    fs::path extract(const char *file, int track, const char *out)
    {
        CommandResult r = run_shell("mkvextract " + p(file) + " tracks " + std::to_string(track) + ":" + p(out));
        EXPECT_EQ(r.status, 0) << r.all;
        return dir / out;
    }

    fs::path dir;
};

const std::vector<std::string> kCues = {"00:00:01,000 --> 00:00:02,000", "00:00:03,000 --> 00:00:04,000",
                                        "00:00:05,000 --> 00:00:06,500"};

TEST_F(KorvexOutsideFiles, SubtitleCuesKeepTheirTimes)
{
    CommandResult r = run_korvex("-i " + p("subs.srt") + " " + p("out.srt"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(cue_times(dir / "out.srt"), kCues) << "SubRip to SubRip";

    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    r = run_korvex("-i " + p("subs.srt") + " " + p("out.mks"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(cue_times(extract("out.mks", 0, "mks.srt")), kCues) << "SubRip into Matroska";

    // Beside a video input that starts at 0 the cues keep their times too.
    r = run_korvex("-i " + p("v.y4m") + " -i " + p("subs.srt") + " -map 0 -map 1 -c:v rawvideo " + p("out.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(cue_times(extract("out.mkv", 1, "mkv.srt")), kCues) << "video and SubRip into Matroska";
}

// An output the container refuses leaves no file, and an existing file keeps its bytes.
TEST_F(KorvexOutsideFiles, RefusedOutputLeavesNoFileAndKeepsAnOldOne)
{
    write_wav(dir / "a.wav", 8000, tone_samples(8000, 800));
    CommandResult r = run_korvex("-i " + p("a.wav") + " -c:a pcm_s16le " + p("new.webm"));
    EXPECT_NE(r.status, 0) << r.all;
    EXPECT_FALSE(fs::exists(dir / "new.webm")) << "a refused output left a file";
    std::ofstream(dir / "old.webm") << "keep me";
    r = run_korvex("-i " + p("a.wav") + " -c:a pcm_s16le " + p("old.webm"));
    EXPECT_NE(r.status, 0) << r.all;
    std::vector<std::string> lines = read_lines(dir / "old.webm");
    EXPECT_EQ(lines, std::vector<std::string>{"keep me"});
    // An output whose header and trailer hold no bytes is still made.
    r = run_korvex("-i " + p("subs.srt") + " -t 0.5 " + p("empty.srt"));
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_TRUE(fs::exists(dir / "empty.srt"));
}

} // namespace
