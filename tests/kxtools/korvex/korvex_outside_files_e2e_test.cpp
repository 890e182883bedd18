// The built korvex program on files other tools write and read: subtitle cue times, and
// Matroska outputs checked by an outside reader (mkvtoolnix) where it is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include <cstdint>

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

// ---- a laced Opus file as another muxer writes it ----

// Opus at 48 kHz with pre-skip and pre-roll, no DefaultDuration, and two Xiph-laced blocks of
// packets of 20, 10 and 60 ms, then 20 and 2.5 ms.
std::string laced_opus_file()
{
    const std::string head("OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00", 19);
    const std::string rate48k("\x40\xe7\x70\x00\x00\x00\x00\x00", 8);  // 48000.0 as a double
    std::string track = ebml_uint(0xD7, 1) + ebml_uint(0x73C5, 1) + ebml_uint(0x83, 2) + ebml(0x86, "A_OPUS") +
                        ebml(0x63A2, head) + ebml_uint(0x56AA, 6500000) + ebml_uint(0x56BB, 80000000) +
                        ebml(0xE1, ebml(0xB5, rate48k) + ebml_uint(0x9F, 2));
    auto laced = [](int16_t rel, const std::vector<std::string> &frames) {
        std::string b = std::string("\x81", 1) + (char)(rel >> 8) + (char)rel + '\x82' + (char)(frames.size() - 1);
        for (size_t i = 0; i + 1 < frames.size(); i++)
            b += (char)frames[i].size();
        for (const std::string &f : frames)
            b += f;
        return ebml(0xA3, b);
    };
    std::string cluster = ebml_uint(0xE7, 0) +
                          laced(0, {std::string("\xfc\x01\x02", 3), std::string("\xf4\x11", 2),
                                    std::string("\xfb\x03\x21\x22\x23", 5)}) +
                          laced(90, {std::string("\xfc\x31\x32\x33", 4), std::string("\x84\x41", 2)});
    std::string header = ebml(0x1A45DFA3, ebml_uint(0x4286, 1) + ebml(0x4282, "matroska"));
    std::string segment = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000)) + ebml(0x1654AE6B, ebml(0xAE, track)) +
                          ebml(0x1F43B675, cluster);
    return header + ebml(0x18538067, segment);
}

// A stream copy of laced Opus keeps one time per frame, strictly increasing, and the codec
// delay, as the outside reader sees it.
TEST_F(KorvexOutsideFiles, LacedOpusCopyKeepsEveryFrameTimeAndTheCodecDelay)
{
    {
        std::ofstream out(dir / "laced.mka", std::ios::binary);
        std::string bytes = laced_opus_file();
        out.write(bytes.data(), (std::streamsize)bytes.size());
    }
    CommandResult r = run_korvex("-i " + p("laced.mka") + " -c copy " + p("copy.mka"));
    ASSERT_EQ(r.status, 0) << r.all;
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    r = run_shell("mkvmerge -J " + p("copy.mka") +
                  " | python3 -c 'import json,sys; d=json.load(sys.stdin); t=d[\"tracks\"][0][\"properties\"]; "
                  "print(t[\"codec_id\"], t.get(\"codec_delay\"), len(d[\"errors\"]))'");
    EXPECT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(r.all, "A_OPUS 6500000 0\n");
    r = run_shell("mkvextract " + p("copy.mka") + " timestamps_v2 0:" + p("ts.txt") + " > /dev/null");
    ASSERT_EQ(r.status, 0) << r.all;
    std::vector<std::string> lines = read_lines(dir / "ts.txt");
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // the format line
    // Each frame, then the end of the last one.
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "20", "30", "90", "110", "113"}));
}

// Vorbis and Opus as the outside muxer laces them (eight frames a block): every frame's time
// plus its length is where the next frame starts, across the blocks the outside muxer timed,
// so the frame lengths read from the packets agree with the ones it counted.
TEST_F(KorvexOutsideFiles, FramesOfOutsideLacedBlocksFollowOneAnother)
{
    if (!have_mkvtoolnix())
        GTEST_SKIP() << "mkvtoolnix is not installed";
    write_wav(dir / "tone.wav", 48000, tone_samples(48000, 48000));
    for (const char *codec : {"libvorbis", "libopus"}) {
        SCOPED_TRACE(codec);
        if (run_korvex(std::string("-h encoder=") + codec).all.find(std::string("Encoder ") + codec) ==
            std::string::npos)
            continue;  // a build without that codec library
        CommandResult r = run_korvex("-i " + p("tone.wav") + " -c:a " + codec + " " + p("ours.mka"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("mkvmerge -q -o " + p("laced.mka") + " " + p("ours.mka"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("mkvinfo -v -v " + p("laced.mka") + " | grep -c '8 frame(s)'");
        ASSERT_GT(std::atoi(r.all.c_str()), 3) << "the outside muxer laced the blocks";
        r = run_korvex("-i " + p("laced.mka") + " -c copy -f framecrc " + p("frames.txt"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::vector<std::pair<long long, long long>> frames;  // pts, duration
        for (const std::string &line : read_lines(dir / "frames.txt")) {
            long long stream, dts, pts, duration;
            if (line[0] != '#' && std::sscanf(line.c_str(), "%lld, %lld, %lld, %lld", &stream, &dts, &pts,
                                              &duration) == 4)
                frames.emplace_back(pts, duration);
        }
        ASSERT_GT(frames.size(), 40u);
        for (size_t i = 0; i + 1 < frames.size(); i++) {
            EXPECT_GT(frames[i].second, 0) << "frame " << i;
            EXPECT_NEAR((double)(frames[i].first + frames[i].second), (double)frames[i + 1].first, 1.0)
                << "frame " << i;
        }
    }
}

} // namespace
