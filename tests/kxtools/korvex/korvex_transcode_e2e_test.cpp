// The built korvex program decoding, filtering and encoding end to end: generated WAV and
// Y4M inputs through decoders, simple and complex filter graphs and encoders, with the
// progress and statistics files it writes on the way.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqformat/tqformat.h"

namespace fs = std::filesystem;

namespace {

class KorvexTranscode : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_test_dir("korvex_tc_");
        a = tone_samples(48000, 5 * 48000);
        write_wav(dir / "a.wav", 48000, a);
        b = tone_samples(44100, 3 * 44100);
        write_wav(dir / "b.wav", 44100, b);
        write_y4m(dir / "v.y4m");
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }

    fs::path dir;
    std::string a, b;
};

// Two decoders and encoders under -shortest into a null output, a second output cut at
// two seconds, shared statistics files and the progress blocks.
TEST_F(KorvexTranscode, TwoOutputsWithStatisticsAndProgress)
{
    CommandResult r = run_korvex("-i " + p("a.wav") + " -i " + p("b.wav") +
                                 " -map 0:a -map 1:a -c:a pcm_s16le -shortest"
                                 " -stats_enc_post " + p("enc.stats") +
                                 " -stats_enc_post_fmt '{fidx} {sidx} {n} {t} {size} {key}'"
                                 " -stats_mux_pre " + p("mux.stats") + " -progress " + p("prog.txt") +
                                 " -stats_period 0.1 -f null - -map 0:a -t 2 " + p("out.wav"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(r.all.find("Conversion failed"), std::string::npos) << r.all;
    EXPECT_NE(r.all.find("video:0KiB audio:"), std::string::npos) << r.all;

    // Decoding and encoding 16-bit PCM loses nothing: the cut output is the input's start.
    const std::string out = wav_data(dir / "out.wav");
    EXPECT_GE(out.size() / 4, 2u * 48000);
    EXPECT_LT(out.size() / 4, 2u * 48000 + 4096);
    EXPECT_TRUE(a.compare(0, out.size(), out) == 0);

    const std::regex enc_line(R"(^0 ([01]) (\d+) ([0-9.]+) (\d+) ([KN])$)");
    std::map<int, long> last_n;
    std::map<int, long> lines_per_stream;
    for (const std::string &line : read_lines(dir / "enc.stats")) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, enc_line)) << "line: " << line;
        const int sidx = std::stoi(m[1]);
        const long n = std::stol(m[2]);
        if (last_n.count(sidx)) {
            EXPECT_EQ(n, last_n[sidx] + 1) << line;
        }
        last_n[sidx] = n;
        lines_per_stream[sidx]++;
    }
    EXPECT_EQ(lines_per_stream.size(), 2u);
    const std::regex mux_line(R"(^0 [01] \d+ [0-9.]+$)");
    const std::vector<std::string> mux = read_lines(dir / "mux.stats");
    EXPECT_FALSE(mux.empty());
    for (const std::string &line : mux)
        EXPECT_TRUE(std::regex_match(line, mux_line)) << "line: " << line;

    // Blocks of key=value lines, each closed by a progress line, the last one "end".
    const std::vector<std::string> prog = read_lines(dir / "prog.txt");
    ASSERT_FALSE(prog.empty());
    EXPECT_EQ(prog.back(), "progress=end");
    long long out_time_us = -1;
    for (const std::string &line : prog) {
        if (line.rfind("progress=", 0) == 0) {
            EXPECT_TRUE(line == "progress=continue" || line == "progress=end") << line;
        }
        if (line.rfind("out_time_us=", 0) == 0 && line != "out_time_us=N/A")
            out_time_us = std::stoll(line.substr(12));
    }
    EXPECT_NEAR((double)out_time_us, 3000000.0, 50000.0);
}

TEST_F(KorvexTranscode, SimpleAndComplexAudioGraphs)
{
    // volume=0.5 halves every left sample of the generated tone (the right one counts frames).
    struct Case {
        const char *graph;
    } cases[] = {
        {"-af volume=0.5 -c:a pcm_s16le"},
        {"-filter_complex '[0:a]volume=0.5[half]' -map '[half]' -c:a pcm_s16le"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.graph);
        CommandResult r = run_korvex("-i " + p("a.wav") + " " + c.graph + " -t 1 " + p("half.wav"));
        ASSERT_EQ(r.status, 0) << r.all;
        const std::string out = wav_data(dir / "half.wav");
        ASSERT_GE(out.size(), 4u * 48000);
        for (size_t i = 0; i < 48000; i += 997) {
            const int in_left = (int16_t)((uint8_t)a[4 * i] | (uint8_t)a[4 * i + 1] << 8);
            const int out_left = (int16_t)((uint8_t)out[4 * i] | (uint8_t)out[4 * i + 1] << 8);
            EXPECT_NEAR(out_left, in_left / 2.0, 1.0) << "frame " << i;
        }
    }
}

TEST_F(KorvexTranscode, VideoIsScaledAndResampledInTime)
{
    struct Case {
        const char *opts;
        int width, height;
        size_t frames;
    } cases[] = {
        {"-c:v rawvideo", 16, 8, Y4M_FRAMES},
        {"-vf scale=32:16 -c:v rawvideo", 32, 16, Y4M_FRAMES},
        {"-r 50 -c:v rawvideo", 16, 8, 2 * Y4M_FRAMES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        CommandResult r = run_korvex("-i " + p("v.y4m") + " " + c.opts + " " + p("out.mkv"));
        ASSERT_EQ(r.status, 0) << r.all;
        FileReadBack back = read_back(dir / "out.mkv");
        ASSERT_EQ(back.tracks.size(), 1u);
        EXPECT_EQ(back.tracks[0].width, c.width);
        EXPECT_EQ(back.tracks[0].height, c.height);
        const size_t frame_size = (size_t)c.width * c.height * 3 / 2;
        EXPECT_EQ(back.tracks[0].payload.size(), c.frames * frame_size);
    }
}

// Copied and encoded streams, metadata, dispositions and an attachment in one output.
TEST_F(KorvexTranscode, MixedCopyAndEncodeWithMetadata)
{
    std::ofstream(dir / "notes.txt") << "hello";
    const std::string cmd = "-i " + p("v.y4m") + " -i " + p("a.wav") + " -bitexact" +
                            " -map 0:v -map 1:a -map 1:a -c:v rawvideo -c:a:0 copy -c:a:1 pcm_s16le"
                            " -metadata title=T -metadata:s:a:1 language=eng -disposition:a:1 default"
                            " -map_metadata -1 -t 1 -shortest -attach " + p("notes.txt") +
                            " -metadata:s:t mimetype=text/plain " + p("mixed.mkv");
    CommandResult r = run_korvex(cmd);
    ASSERT_EQ(r.status, 0) << r.all;
    FileReadBack back = read_back(dir / "mixed.mkv");
    ASSERT_EQ(back.tracks.size(), 4u);
    EXPECT_EQ(back.tracks[0].type, TQMEDIA_TYPE_VIDEO);
    EXPECT_EQ(back.tracks[1].type, TQMEDIA_TYPE_AUDIO);
    EXPECT_EQ(back.tracks[2].type, TQMEDIA_TYPE_AUDIO);
    EXPECT_EQ(back.tracks[3].type, TQMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(back.tracks[3].filename, "notes.txt");
    EXPECT_FALSE(back.tracks[1].disposition & TQ_DISPOSITION_DEFAULT);
    EXPECT_TRUE(back.tracks[2].disposition & TQ_DISPOSITION_DEFAULT);
    EXPECT_EQ(back.tracks[2].language, "eng");
    EXPECT_EQ(back.title, "T");
    // Bit-exact outputs name the encoder without the library version; copies name none.
    EXPECT_EQ(back.tracks[0].encoder, "Ltqc rawvideo");
    EXPECT_EQ(back.tracks[1].encoder, "");
    EXPECT_EQ(back.tracks[2].encoder, "Ltqc pcm_s16le");
    // One second of video at 25 fps, and about a second of each audio stream.
    EXPECT_EQ(back.tracks[0].payload.size(), 25u * Y4M_FRAME_SIZE);
    EXPECT_NEAR((double)back.tracks[2].payload.size() / 4, 48000.0, 2048.0);

    // Again without -y: the output exists and nothing asks the user.
    CommandResult again = run_shell(std::string(KX_BINARY_DIR) + "/bin/korvex -hide_banner -nostdin " + cmd + " 2>&1");
    EXPECT_NE(again.status, 0);
    EXPECT_NE(again.all.find("already exists. Exiting."), std::string::npos) << again.all;
}

}  // namespace
