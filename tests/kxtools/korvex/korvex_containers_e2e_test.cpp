// The built korvex program with MP4 and Ogg files: pictures and samples survive a conversion
// into MP4 and back, and -ss before -i lands on the picture or sample of the requested time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

class KorvexContainers : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_containers_");
        write_y4m(dir / "in.y4m");
        samples = tone_samples(8000, 2 * 8000);
        write_wav(dir / "in.wav", 8000, samples);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }
    std::string bytes(const char *name) const
    {
        std::ifstream f(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    fs::path dir;
    std::string samples;
};

TEST_F(KorvexContainers, PicturesAndSamplesSurviveTheRoundTrip)
{
    for (const char *flags : {"", "-movflags faststart", "-movflags frag_keyframe+empty_moov"}) {
        SCOPED_TRACE(flags);
        CommandResult r = run_korvex("-i " + p("in.y4m") + " -i " + p("in.wav") + " -c:v rawvideo -c:a pcm_s16le " +
                                     flags + " " + p("a.mp4"));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i " + p("a.mp4") + " -map 0:v -f rawvideo " + p("v.yuv") + " -map 0:a " + p("a.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::string yuv = bytes("v.yuv");
        ASSERT_EQ(yuv.size(), (size_t)Y4M_FRAMES * Y4M_FRAME_SIZE);
        for (int n = 0; n < Y4M_FRAMES; n++)
            EXPECT_EQ((uint8_t)yuv[(size_t)n * Y4M_FRAME_SIZE], n) << "frame " << n;
        EXPECT_TRUE(wav_data(dir / "a.wav") == samples);
    }
}

TEST_F(KorvexContainers, SeekBeforeTheInputLandsOnTheRightPicture)
{
    ASSERT_EQ(run_korvex("-i " + p("in.y4m") + " -c:v rawvideo " + p("a.mp4")).status, 0);
    struct Case {
        const char *ss;
        const char *codec;
        int first;  // the luma of the first picture out: its frame number
    } cases[] = {{"0.52", "rawvideo", 13}, {"1", "rawvideo", 25}, {"0.52", "copy", 13}, {"1.98", "copy", 49}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ss) + " " + c.codec);
        CommandResult r = run_korvex(std::string("-ss ") + c.ss + " -i " + p("a.mp4") + " -c:v " + c.codec +
                                     " -f rawvideo " + p("cut.yuv"));
        ASSERT_EQ(r.status, 0) << r.all;
        std::string yuv = bytes("cut.yuv");
        ASSERT_GE(yuv.size(), (size_t)Y4M_FRAME_SIZE);
        EXPECT_EQ((uint8_t)yuv[0], c.first);
        EXPECT_EQ(yuv.size(), (size_t)(Y4M_FRAMES - c.first) * Y4M_FRAME_SIZE);
    }
}

// A cut taken with -ss from an Opus file holds the same samples as the whole file from that
// time on (the codec is lossy, so near-equal; a misplaced cut is off by whole waves).
TEST_F(KorvexContainers, OggSeekBeforeTheInputLandsOnTheRightSample)
{
    write_wav(dir / "tone48.wav", 48000, tone_samples(48000, 2 * 48000));
    CommandResult r = run_korvex("-i " + p("tone48.wav") + " -c:a libopus " + p("a.opus"));
    if (r.status != 0 && r.all.find("libopus") != std::string::npos)
        GTEST_SKIP() << "no Opus encoder in this build";
    ASSERT_EQ(r.status, 0) << r.all;
    ASSERT_EQ(run_korvex("-i " + p("a.opus") + " " + p("full.wav")).status, 0);
    r = run_korvex("-ss 1 -i " + p("a.opus") + " " + p("cut.wav"));
    ASSERT_EQ(r.status, 0) << r.all;
    std::string full = wav_data(dir / "full.wav"), cut = wav_data(dir / "cut.wav");
    ASSERT_GT(full.size(), (size_t)48000 * 4);
    EXPECT_EQ(cut.size(), full.size() - (size_t)48000 * 4);
    auto sample = [](const std::string &d, size_t i) { return (int)(int16_t)((uint8_t)d[2 * i] | (uint8_t)d[2 * i + 1] << 8); };
    long err = 0;
    for (size_t i = 2 * 960; i < 2 * 960 + 2 * 2000 && 2 * i + 1 < cut.size(); i++)
        err += std::abs(sample(cut, i) - sample(full, i + 2 * 48000));
    EXPECT_LT(err / 4000, 200);  // per sample, against a signal of amplitude 10000
}

} // namespace
