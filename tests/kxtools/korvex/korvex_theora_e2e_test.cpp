// Theora through the built korvex, against GStreamer's Theora elements: the decoded
// pictures of a stream must match the outside decoder's byte for byte (Theora decoding is
// exact), whichever side encoded it, for every chroma layout and a picture region smaller
// than the coded frame.
#include <gtest/gtest.h>

#include <string>

#include "korvex_e2e_support.h"
#include "tqcodec/tqcodec.h"

namespace {

struct TheoraCase {
    const char *gst_format;  // GStreamer's name of the layout
    const char *pix_fmt;     // korvex's name
    int width, height;
    bool korvex_encodes;  // else GStreamer's encoder writes the stream
};

const TheoraCase theora_cases[] = {
    {"I420", "yuv420p", 64, 48, false},
    {"Y42B", "yuv422p", 64, 48, false},
    {"Y444", "yuv444p", 64, 48, false},
    {"I420", "yuv420p", 64, 48, true},
    // Coded as 64x48 with the picture at an offset: the decoder must cut it out.
    {"I420", "yuv420p", 56, 40, true},
};

std::string quoted(const std::filesystem::path &p)
{
    return "'" + p.string() + "'";
}

TEST(KorvexTheora, DecodedPicturesMatchTheOutsideDecoder)
{
    if (!have_tool("gst-launch-1.0") || !have_tool("ogginfo"))
        GTEST_SKIP() << "GStreamer or ogginfo is not installed";
    if (!tqcodec_find_decoder_by_name("libtheora") || !tqcodec_find_encoder_by_name("libtheora"))
        GTEST_SKIP() << "libtheora is not in this build";
    ScratchDir dir("korvex_theora_");
    const std::string ogv = quoted(dir.path / "in.ogv"), ours = quoted(dir.path / "ours.yuv"),
                      theirs = quoted(dir.path / "theirs.yuv");
    for (const TheoraCase &c : theora_cases) {
        const std::string what = std::string(c.gst_format) + " " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + (c.korvex_encodes ? " by korvex" : " by GStreamer");
        const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        CommandResult r =
            c.korvex_encodes
                ? run_korvex("-f ltqfi -i testsrc=size=" + size + ":rate=25:duration=0.8 -pix_fmt " + c.pix_fmt +
                             " -c:v libtheora " + ogv)
                : run_shell("gst-launch-1.0 -q videotestsrc num-buffers=20 pattern=ball ! video/x-raw,format=" +
                            std::string(c.gst_format) + ",width=" + std::to_string(c.width) +
                            ",height=" + std::to_string(c.height) +
                            ",framerate=25/1 ! theoraenc ! oggmux ! filesink location=" + ogv + " 2>&1");
        ASSERT_EQ(r.status, 0) << what << ": " << r.all;
        if (c.korvex_encodes) {
            r = run_shell("ogginfo " + ogv + " 2>&1");
            EXPECT_EQ(r.status, 0) << what << ": " << r.all;
            EXPECT_NE(r.all.find("Width: " + std::to_string(c.width)), std::string::npos) << what << ": " << r.all;
        }
        r = run_korvex("-i " + ogv + " -f rawvideo -pix_fmt " + c.pix_fmt + " " + ours);
        ASSERT_EQ(r.status, 0) << what << ": " << r.all;
        r = run_shell("gst-launch-1.0 -q filesrc location=" + ogv + " ! oggdemux ! theoradec ! video/x-raw,format=" +
                      c.gst_format + " ! filesink location=" + theirs + " 2>&1");
        ASSERT_EQ(r.status, 0) << what << ": " << r.all;
        const std::string a = read_file((dir.path / "ours.yuv").string()),
                          b = read_file((dir.path / "theirs.yuv").string());
        const int chroma = std::string(c.pix_fmt) == "yuv420p" ? 4 : std::string(c.pix_fmt) == "yuv422p" ? 2 : 1;
        EXPECT_EQ(a.size(), (size_t)(20 * c.width * c.height * (1 + 2.0 / chroma))) << what;
        EXPECT_TRUE(a == b) << what << ": " << a.size() << " bytes against " << b.size();
    }
}

} // namespace
