// Stream-copy cuts keep the key-frame rule: a copy that has to begin at an earlier key frame,
// and a copy that finds no key frame in its range, go on as before, but say so, with the
// times as the user gave them. The outputs are read back through mkvinfo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// 6 s of video with key frames only at 0 and 3.6 s, and audio beside it.
class KorvexCopyTrimNotes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!tqcodec_find_encoder_by_name("libx264") || !tqcodec_find_encoder_by_name("libopus"))
            GTEST_SKIP() << "libx264 or libopus is not in this build";
        if (!have_tool("mkvinfo"))
            GTEST_SKIP() << "mkvinfo is not installed";
        dir = make_test_dir("korvex_copy_notes_");
        CommandResult r = run_korvex("-f ltqfi -i testsrc=size=160x120:rate=25:duration=6 -f ltqfi -i sine=duration=6 "
                                     "-pix_fmt yuv420p -c:v libx264 -x264-params keyint=1000:scenecut=0 "
                                     "-force_key_frames 0,3.6 -c:a libopus " + p("src.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    fs::path dir;
};

struct CopyTrimCase {
    const char *name;
    const char *args;  // around the input; the output follows
    const char *warning;  // nullptr: no copy warning at all
    int warnings;         // lines with the warning
    bool video_blocks;    // mkvinfo lists video blocks in the output
};

const CopyTrimCase copy_trim_cases[] = {
    // The input seek lands on the key frame at 0: both streams start 1.5 s early.
    {"input cut between key frames", "-ss 1.5 -i SRC -t 2 -c copy",
     "Stream copy starts at 0.000 s, 1.500 s before the requested start at 1.500 s", 2, true},
    // No key frame from 1 s to 3 s: the video track stays empty, the audio is cut.
    {"output cut without a key frame", "-i SRC -ss 1 -t 2 -c copy",
     "Stream copy wrote no packets: the stream has no key frame between 1.000 s and 3.000 s", 1, false},
    {"input cut after the second key frame", "-ss 4 -i SRC -t 1 -map 0:v -c copy",
     "Stream copy starts at 3.600 s, 0.400 s before the requested start at 4.000 s", 1, true},
    {"whole copy", "-i SRC -c copy", nullptr, 0, true},
};

TEST_F(KorvexCopyTrimNotes, CopyCutsSayWhenTheyStartEarlyOrLeaveAStreamEmpty)
{
    for (const CopyTrimCase &c : copy_trim_cases) {
        SCOPED_TRACE(c.name);
        std::string args = c.args;
        args.replace(args.find("SRC"), 3, p("src.mkv"));
        CommandResult r = run_korvex(args + " " + p("out.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        if (c.warning)
            EXPECT_EQ(count_of(r.all, c.warning), (size_t)c.warnings) << r.all;
        else
            EXPECT_EQ(count_of(r.all, "Stream copy "), 0u) << r.all;

        CommandResult info = run_shell("mkvinfo -s " + p("out.mkv") + " 2>&1");
        ASSERT_EQ(info.status, 0) << info.all;
        EXPECT_EQ(count_of(info.all, "Track 1: video"), 1u) << info.all;
        EXPECT_EQ(count_of(info.all, "track 1, timestamp") > 0, c.video_blocks) << info.all;
    }
}

// The copy keeps the key-frame rule: the early start is kept, from the key frame at 0 to
// the end asked for (3.5 s of source).
TEST_F(KorvexCopyTrimNotes, AnEarlyStartKeepsThePacketsFromTheKeyFrame)
{
    CommandResult r = run_korvex("-ss 1.5 -i " + p("src.mkv") + " -t 2 -map 0:v -c copy " + p("out.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    CommandResult info = run_shell("mkvinfo -s " + p("out.mkv") + " 2>&1");
    ASSERT_EQ(info.status, 0) << info.all;
    EXPECT_EQ(count_of(info.all, "I frame, track 1"), 1u) << info.all;
    // 2 s asked are 50 frames; from the key frame at 0 to 3.5 s, give or take the frames
    // that reordering moves across the end, are about 88.
    size_t frames = count_of(info.all, "frame, track 1");
    EXPECT_GE(frames, 86u) << info.all;
    EXPECT_LE(frames, 93u) << info.all;
}

} // namespace
