// H.264 with B-frames, encoded by korvex and decoded again: every picture is the one the
// encoder made (its own reconstruction, which the encoding library writes out) and close to
// the source, also the picture stored ahead of the B-frames before a key frame, which the
// decoder still holds when the key frame arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

constexpr int W = 160, H = 120, FRAMES = 50;
constexpr size_t FRAME_SIZE = (size_t)W * H * 3 / 2;

std::vector<std::string> split_frames(const std::string &yuv)
{
    std::vector<std::string> frames;
    for (size_t pos = 0; pos + FRAME_SIZE <= yuv.size(); pos += FRAME_SIZE)
        frames.push_back(yuv.substr(pos, FRAME_SIZE));
    return frames;
}

double mean_luma_difference(const std::string &a, const std::string &b)
{
    double sum = 0;
    for (size_t i = 0; i < (size_t)W * H; i++)
        sum += std::abs((int)(uint8_t)a[i] - (int)(uint8_t)b[i]);
    return sum / (W * H);
}

// True when, at some key packet after the first, a packet stored earlier is shown later
// than the packet stored just before the key one: a picture is then still waiting to be
// shown when the key frame comes.
bool key_frame_meets_a_waiting_picture(const std::string &framecrc)
{
    std::istringstream in(framecrc);
    long long latest_shown = -1, prev_pts = -1;
    int packets = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line.find(',') == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string stream, dts, pts;
        std::getline(f, stream, ',');
        std::getline(f, dts, ',');
        std::getline(f, pts, ',');
        long long shown = std::atoll(pts.c_str());
        bool key = line.find("F=") == std::string::npos;
        if (key && packets > 0 && latest_shown > prev_pts)
            return true;
        latest_shown = std::max(latest_shown, shown);
        prev_pts = shown;
        packets++;
    }
    return false;
}

struct KeyFrameCase {
    const char *what;
    const char *graph;    // gives [v]
    const char *options;  // of the encoder
    const char *file;
};

const KeyFrameCase key_frame_cases[] = {
    {"a scene cut between two clips",
     "testsrc=size=160x120:rate=25:duration=1[a];testsrc=size=160x120:rate=25:duration=1,vflip,hflip[b];"
     "[a][b]concat=n=2:v=1:a=0,format=yuv420p[v]",
     "-bf 3", "cut.mp4"},
    {"a key frame every 12 frames", "testsrc=size=160x120:rate=25:duration=2,format=yuv420p[v]", "-g 12",
     "gop.mkv"},
};

TEST(KorvexH264KeyFrames, EveryPictureDecodesAsTheEncoderMadeIt)
{
    if (!tqcodec_find_encoder_by_name("libx264") || !tqcodec_find_decoder(TQ_CODEC_ID_H264))
        GTEST_SKIP() << "no H.264 encoder or decoder in this build";
    ScratchDir dir("korvex_h264_key_");
    auto p = [&](const std::string &name) { return "'" + (dir.path / name).string() + "'"; };
    for (const KeyFrameCase &c : key_frame_cases) {
        SCOPED_TRACE(c.what);
        std::string graph = std::string("-filter_complex '") + c.graph + "' -map '[v]' ";
        CommandResult r = run_korvex(graph + "-f rawvideo " + p("src.yuv"));
        ASSERT_EQ(r.status, 0) << r.all;
        // Fixed runs of B-frames, so that a P picture decoded ahead of its B pictures stands
        // just before the key frame. The decoding library does not reproduce B pictures with
        // 8x8 sub-partitions exactly as the encoder made them; without those partitions the
        // pictures can be compared byte for byte.
        r = run_korvex(graph + "-c:v libx264 " + c.options + " -x264-params b-adapt=0:partitions=none:dump-yuv=" +
                       (dir.path / "recon.yuv").string() + " " + p(c.file));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i " + p(c.file) + " -c copy -f framecrc -");
        ASSERT_EQ(r.status, 0) << r.all;
        ASSERT_TRUE(key_frame_meets_a_waiting_picture(r.all)) << r.all;
        r = run_korvex("-i " + p(c.file) + " -f rawvideo -pix_fmt yuv420p " + p("dec.yuv"));
        ASSERT_EQ(r.status, 0) << r.all;

        std::vector<std::string> src = split_frames(read_file((dir.path / "src.yuv").string()));
        std::vector<std::string> recon = split_frames(read_file((dir.path / "recon.yuv").string()));
        std::vector<std::string> dec = split_frames(read_file((dir.path / "dec.yuv").string()));
        ASSERT_EQ(src.size(), (size_t)FRAMES);
        ASSERT_EQ(recon.size(), (size_t)FRAMES);
        ASSERT_EQ(dec.size(), (size_t)FRAMES);
        for (int i = 0; i < FRAMES; i++) {
            EXPECT_TRUE(dec[i] == recon[i]) << "frame " << i << " is not the picture the encoder made";
            // A picture from the wrong place differs by 25 or more here; coding loss is below 1.
            EXPECT_LT(mean_luma_difference(dec[i], src[i]), 2.0) << "frame " << i;
        }
    }
}

} // namespace
