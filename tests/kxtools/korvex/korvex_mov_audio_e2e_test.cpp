// Compressed audio in MP4 and QuickTime files plays in an outside player (GStreamer's
// demuxer and decoders), also when every packet has the same size: CBR MP3 at 48 kHz has no
// padding bit, so its frames are all 384 bytes at 128 kb/s, while at 44.1 kHz they vary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace fs = std::filesystem;

namespace {

bool have_gst_decodebin()
{
    return std::system("gst-inspect-1.0 decodebin >/dev/null 2>&1 && gst-inspect-1.0 qtdemux >/dev/null 2>&1") == 0;
}

struct MovAudioCase {
    int rate;
    const char *file;
};

const MovAudioCase mov_audio_cases[] = {
    {48000, "a48.mp4"}, {48000, "a48.mov"}, {48000, "a48.m4a"},
    {44100, "a44.mp4"}, {44100, "a44.mov"},
};

TEST(KorvexMovAudio, MP3OfEqualSizedFramesPlaysInAnOutsidePlayer)
{
    if (!tqcodec_find_encoder_by_name("libmp3lame"))
        GTEST_SKIP() << "libmp3lame missing";
    if (!have_gst_decodebin())
        GTEST_SKIP() << "GStreamer's decodebin or qtdemux missing";
    fs::path dir = make_test_dir("korvex_mov_audio_");
    auto p = [&](const std::string &name) { return "'" + (dir / name).string() + "'"; };
    for (const MovAudioCase &c : mov_audio_cases) {
        SCOPED_TRACE(c.file);
        std::string src = "src" + std::to_string(c.rate) + ".mp4";
        // A 6 s source cut to 4 s on the way, as a user shortens a recording.
        CommandResult r = run_korvex("-f ltqfi -i sine=frequency=440:sample_rate=" + std::to_string(c.rate) +
                                     ":duration=6 -c:a libmp3lame " + p(src));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_korvex("-i " + p(src) + " -t 4 -vn -c:a libmp3lame -b:a 128k " + p(c.file));
        ASSERT_EQ(r.status, 0) << r.all;
        r = run_shell("gst-launch-1.0 -q filesrc location=" + p(c.file) +
                      " ! decodebin ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! filesink location=" +
                      p("gst.raw") + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.all;
        long samples = (long)(fs::file_size(dir / "gst.raw") / 2);
        // The player may trim the encoder's delay and padding its own way: within two frames.
        EXPECT_NEAR(samples, 4L * c.rate, 2 * 1152);
    }
    fs::remove_all(dir);
}

} // namespace
