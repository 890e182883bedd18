// An MP3 file written by korvex opens with an Info frame that describes the whole stream:
// its frame and byte counts, seek table, and the encoder's delay and padding. Outside
// readers (exiftool, mediainfo) and sondrix then read the true bit rate and length of a
// 2 s tone, at a constant bit rate, at one too low for the Info frame to share it, and in
// the encoder's variable mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

std::string file_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The frames of an MPEG-1/2 layer III stream, walked by their headers after the ID3v2 tag:
// the count, the bytes, and the first frame's tag ("Xing", "Info" or none) and bit rate.
struct Mp3Layout {
    int frames = 0;
    long bytes = 0;
    std::string tag;
    int first_kbps = 0;
};

Mp3Layout walk_frames(const std::string &f)
{
    static const int kbps_v1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kbps_v2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int rates_v1[3] = {44100, 48000, 32000};
    Mp3Layout l;
    size_t at = 0;
    if (f.size() >= 10 && f.compare(0, 3, "ID3") == 0)
        at = 10 + (size_t)((f[6] & 0x7F) << 21 | (f[7] & 0x7F) << 14 | (f[8] & 0x7F) << 7 | (f[9] & 0x7F));
    while (at + 4 <= f.size()) {
        const auto *h = reinterpret_cast<const uint8_t *>(f.data() + at);
        if (h[0] != 0xFF || (h[1] & 0xE6) != 0xE2)
            break;
        const bool v1 = h[1] & 0x08;
        const int rate_index = h[2] >> 2 & 3;
        if (rate_index == 3)
            break;
        const int rate = rates_v1[rate_index] / (v1 ? 1 : 2) / ((h[1] & 0x10) ? 1 : 2);
        const int kbps = (v1 ? kbps_v1 : kbps_v2)[h[2] >> 4];
        if (!kbps)
            break;
        const size_t size = (size_t)((v1 ? 144 : 72) * kbps * 1000 / rate + (h[2] >> 1 & 1));
        if (!l.frames) {
            const bool mono = (h[3] >> 6) == 3;
            const size_t side = v1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
            l.tag = f.substr(at + 4 + side, 4);
            l.first_kbps = kbps;
        }
        l.frames++;
        l.bytes += (long)size;
        at += size;
    }
    return l;
}

// One numeric field of exiftool's JSON output (-n: plain numbers), NaN when absent.
double exif_number(const std::string &json, const std::string &key)
{
    const size_t k = json.find("\"" + key + "\":");
    return k == std::string::npos ? NAN : std::atof(json.c_str() + k + key.size() + 3);
}

struct Mp3Case {
    const char *args;      // the encoder and its rate or quality
    bool constant;         // every audio frame at the Info frame's bit rate
    int kbps;              // the bit rate of a constant case
};

const Mp3Case mp3_cases[] = {
    {"-ar 48000 -ac 2 -c:a libmp3lame -b:a 192k", true, 192},
    {"-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k", true, 128},
    // 104-byte frames cannot hold the fields: the Info frame takes a higher rate, so the
    // file is one of two rates and says so.
    {"-ar 44100 -ac 1 -c:a libmp3lame -b:a 32k", false, 32},
    {"-ar 44100 -ac 2 -c:a libmp3lame -q:a 2", false, 0},
};

} // namespace

TEST(Mp3InfoFrame, ReadersGetTheTrueRateAndLength)
{
    if (!tqcodec_find_encoder_by_name("libmp3lame"))
        GTEST_SKIP() << "libmp3lame missing";
    if (!have_tool("exiftool") || !have_tool("mediainfo"))
        GTEST_SKIP() << "exiftool and mediainfo read the MP3 files back";
    const fs::path dir = make_test_dir("kx_mp3_info_");
    const std::string src = "'" + (dir / "tone.wav").string() + "'";
    ASSERT_EQ(run_korvex("-f ltqfi -i sine=frequency=440:duration=2:sample_rate=48000 -ac 2 " + src).status, 0);
    for (const Mp3Case &c : mp3_cases) {
        SCOPED_TRACE(c.args);
        const std::string out = "'" + (dir / "o.mp3").string() + "'";
        CommandResult r = run_korvex("-i " + src + " " + c.args + " " + out);
        ASSERT_EQ(r.status, 0) << r.all;
        const Mp3Layout l = walk_frames(file_bytes(dir / "o.mp3"));
        ASSERT_GT(l.frames, 2);
        EXPECT_EQ(l.tag, c.constant ? "Info" : "Xing");
        const double avg_kbps = l.bytes * 8 / 2.0 / 1000;  // the frames over the 2 s of audio
        if (c.constant) {
            EXPECT_EQ(l.first_kbps, c.kbps) << "the Info frame has another bit rate than the audio";
        }

        // exiftool takes an "Info" file's rate from its first frame and its length from the
        // size; a "Xing" file's from the frame and byte counts.
        CommandResult ex = run_shell("exiftool -n -j -AudioBitrate -Duration -VBRFrames -VBRBytes " + out + " 2>&1");
        ASSERT_EQ(ex.status, 0) << ex.all;
        EXPECT_NEAR(exif_number(ex.all, "Duration"), 2.0, 0.1) << ex.all;
        if (c.constant) {
            EXPECT_EQ(exif_number(ex.all, "AudioBitrate"), c.kbps * 1000) << ex.all;
        } else {
            EXPECT_EQ(exif_number(ex.all, "VBRFrames"), l.frames - 1) << ex.all;
            EXPECT_EQ(exif_number(ex.all, "VBRBytes"), l.bytes) << ex.all;
            EXPECT_NEAR(exif_number(ex.all, "AudioBitrate") / 1000, avg_kbps, avg_kbps * 0.05) << ex.all;
        }

        // mediainfo takes the frame count from the Info frame and the length from it (whole
        // frames, the delay and padding counted); its rate of a variable file is an estimate.
        CommandResult mi = run_shell("mediainfo --Inform='Audio;%FrameCount% %Duration% %BitRate%' " + out + " 2>&1");
        ASSERT_EQ(mi.status, 0) << mi.all;
        long frames = 0;
        double ms = 0, bps = 0;
        ASSERT_EQ(std::sscanf(mi.all.c_str(), "%ld %lf %lf", &frames, &ms, &bps), 3) << mi.all;
        EXPECT_EQ(frames, l.frames - 1) << mi.all;
        EXPECT_NEAR(ms, 2000, 60) << mi.all;
        if (c.constant) {
            EXPECT_EQ(bps, c.kbps * 1000) << mi.all;
        }

        // sondrix takes the length from the frame count less the delay and padding.
        CommandResult sx = run_shell(std::string(KX_BINARY_DIR) + "/bin/sondrix -v error -show_entries "
                                     "stream=duration_ts,duration -of csv=p=0 " + out + " 2>&1");
        ASSERT_EQ(sx.status, 0) << sx.all;
        EXPECT_NEAR(std::atof(sx.all.substr(sx.all.find(',') + 1).c_str()), 2.0, 1e-3) << sx.all;
    }
    fs::remove_all(dir);
}
