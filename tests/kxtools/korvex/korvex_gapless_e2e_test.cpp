// Lossy audio keeps its length through the built korvex: the encoders' delay and the padding
// of their last frame are marked in each container and dropped on reading, so a WAV file
// converted to a lossy format and back has exactly its samples again, generation after
// generation, and sondrix reports the length of the original. Outside readers (mkvinfo,
// GStreamer) see the same marks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr int kSamples = 3 * kRate;  // the 3 s source

class KorvexGapless : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_gapless_");
        CommandResult r = run_korvex("-f ltqfi -i sine=frequency=440:duration=3 -ac 1 " + p("src.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    // Samples of `file` decoded to 16-bit mono at the source's rate, or -1.
    long decoded_samples(const std::string &file)
    {
        CommandResult r = run_korvex("-i " + p(file) + " -f s16le -ac 1 -ar 44100 " + p("back.pcm"));
        EXPECT_EQ(r.status, 0) << file << ": " << r.all;
        return r.status == 0 ? (long)(fs::file_size(dir / "back.pcm") / 2) : -1;
    }

    double sondrix_duration(const std::string &file)
    {
        CommandResult r = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -v error -show_entries "
                                    "format=duration -of csv=p=0 " + p(file) + " 2>&1");
        EXPECT_EQ(r.status, 0) << r.all;
        return std::atof(r.all.c_str());
    }

    fs::path dir;
};

struct GaplessCase {
    const char *file;
    const char *encoder;  // by name, so that a build without it skips the case
    double duration_error;  // seconds sondrix may be off: Matroska counts whole milliseconds
};

const GaplessCase gapless_cases[] = {
    {"a.ogg", "libvorbis", 1e-6},
    {"a.opus", "libopus", 1e-6},
    {"a.webm", "libopus", 1e-6},
    {"vorbis.mka", "libvorbis", 1e-3},
    {"mp3.mka", "libmp3lame", 1e-3},
    {"a.mp3", "libmp3lame", 1e-6},
    {"a.m4a", "libopus", 1e-6},
    {"mp3.mp4", "libmp3lame", 1e-6},
    {"a.flac", "flac", 1e-6},
};

TEST_F(KorvexGapless, LossyConversionsKeepEverySampleAndTheDuration)
{
    std::string left_out;  // cases this build cannot run; the test then counts as skipped
    for (const GaplessCase &c : gapless_cases) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        // Two generations: the second starts from the first one's decoded output.
        std::string from = "src.wav";
        for (int generation = 1; generation <= 2; generation++) {
            CommandResult r = run_korvex("-i " + p(from) + " -c:a " + c.encoder + " " + p(c.file));
            ASSERT_EQ(r.status, 0) << c.file << ": " << r.all;
            EXPECT_EQ(decoded_samples(c.file), kSamples) << c.file << " generation " << generation;
            EXPECT_NEAR(sondrix_duration(c.file), 3.0, c.duration_error) << c.file << " generation " << generation;
            r = run_korvex("-i " + p(c.file) + " " + p("gen.wav"));
            ASSERT_EQ(r.status, 0) << r.all;
            from = "gen.wav";
        }
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

// Seeking before the input: the rest of the stream from the time asked for, to the sample
// (the delay counts before zero, so times are those of the source).
TEST_F(KorvexGapless, SeekingGivesTheRestToTheSample)
{
    const GaplessCase seeks[] = {{"a.mp3", "libmp3lame", 0}, {"a.opus", "libopus", 0}, {"a.ogg", "libvorbis", 0},
                                 {"a.m4a", "libopus", 0}, {"a.webm", "libopus", 0}};
    std::string left_out;  // cases this build cannot run; the test then counts as skipped
    for (const GaplessCase &c : seeks) {
        if (!tqcodec_find_encoder_by_name(c.encoder)) {
            left_out += std::string(" ") + c.encoder;
            continue;
        }
        CommandResult r = run_korvex("-i " + p("src.wav") + " -c:a " + c.encoder + " " + p(c.file));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-ss 1 -i " + p(c.file) + " -f s16le -ac 1 -ar 44100 " + p("rest.pcm"));
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_EQ((long)(fs::file_size(dir / "rest.pcm") / 2), kSamples - kRate) << c.file;
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

TEST_F(KorvexGapless, StreamCopyKeepsTheMarks)
{
    if (!tqcodec_find_encoder_by_name("libopus") || !tqcodec_find_encoder_by_name("libmp3lame"))
        GTEST_SKIP() << "libopus or libmp3lame missing";
    struct Copy {
        const char *encoder, *first, *second;
    } copies[] = {
        {"libopus", "a.opus", "copy.webm"},
        {"libopus", "a.webm", "copy.opus"},
        {"libopus", "a.webm", "copy.m4a"},
        {"libmp3lame", "a.mp3", "copy.mp3"},
        {"libmp3lame", "a.mp3", "copy.mka"},
    };
    for (const Copy &c : copies) {
        CommandResult r = run_korvex("-i " + p("src.wav") + " -c:a " + c.encoder + " " + p(c.first));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i " + p(c.first) + " -c copy " + p(c.second));
        ASSERT_EQ(r.status, 0) << c.second << ": " << r.all;
        EXPECT_EQ(decoded_samples(c.second), kSamples) << c.first << " -> " << c.second;
    }
}

TEST_F(KorvexGapless, OutsideReadersSeeTheDelayAndTheEnd)
{
    if (!tqcodec_find_encoder_by_name("libopus") || !tqcodec_find_encoder_by_name("libmp3lame"))
        GTEST_SKIP() << "libopus or libmp3lame missing";
    ASSERT_EQ(run_korvex("-i " + p("src.wav") + " -c:a libopus " + p("a.webm")).status, 0);
    ASSERT_EQ(run_korvex("-i " + p("src.wav") + " " + p("a.opus")).status, 0);
    ASSERT_EQ(run_korvex("-i " + p("src.wav") + " " + p("a.mp3")).status, 0);
    std::string left_out;  // outside readers this machine lacks; the test then counts as skipped
    if (!have_tool("mkvinfo")) {
        left_out += " mkvinfo";
    } else {
        // 312 samples of Opus lookahead at 48 kHz, 80 ms of pre-roll, and 648 samples of
        // padding in the last 20 ms frame (151 frames for 3 s and the lookahead).
        CommandResult r = run_shell("mkvinfo -v " + p("a.webm") + " 2>&1");
        EXPECT_NE(r.all.find("Codec-inherent delay: 00:00:00.006500000"), std::string::npos) << r.all.substr(0, 3000);
        EXPECT_NE(r.all.find("Seek pre-roll: 00:00:00.080000000"), std::string::npos) << r.all.substr(0, 3000);
        EXPECT_NE(r.all.find("Discard padding: 13500000"), std::string::npos);
    }
    if (!have_tool("gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer missing" << left_out;
    struct Case {
        const char *file, *pipeline;
        long samples;
    } cases[] = {
        {"a.opus", "oggdemux ! opusdec", 144000},  // the decoder gives 48 kHz
        {"a.webm", "matroskademux ! opusdec", 144000},
        {"a.mp3", "mpegaudioparse ! mpg123audiodec", kSamples},  // the LAME-style Info frame
    };
    for (const Case &c : cases) {
        CommandResult r = run_shell("gst-launch-1.0 -q filesrc location=" + p(c.file) + " ! " + c.pipeline +
                                    " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! filesink location=" +
                                    p("gst.raw") + " 2>&1");
        if (r.status != 0 && r.all.find("no element") != std::string::npos) {
            left_out += " " + r.all;
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.all;
        EXPECT_EQ((long)(fs::file_size(dir / "gst.raw") / 2), c.samples) << c.file;
    }
    if (!left_out.empty())
        GTEST_SKIP() << "not in this build or on this machine:" << left_out;
}

} // namespace
