// The built korvex program on image files: numbered PNG/JPEG sequences and single pictures
// written by an outside tool (GStreamer's pngenc/jpegenc with multifilesink) are read with
// every frame, and the sequences korvex writes are read back by GStreamer and mediainfo
// with the same pixels and sizes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

std::string bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KorvexImageFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = make_test_dir("korvex_images_"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }

    // Writes `frames` 64x48 test pictures with GStreamer's encoder element into pattern.
    void gst_write(const char *encoder, int frames, const char *pattern)
    {
        CommandResult r = run_shell("gst-launch-1.0 -q videotestsrc num-buffers=" + std::to_string(frames) +
                                    " ! video/x-raw,width=64,height=48,framerate=5/1 ! " + encoder +
                                    " ! multifilesink location=" + p(pattern));
        ASSERT_EQ(r.status, 0) << r.all;
    }
    // Frame lines of korvex's framecrc output for an input: "stream, dts, pts, duration, size, crc".
    std::vector<std::string> frame_lines(const std::string &input_args)
    {
        CommandResult r = run_korvex(input_args + " -f framecrc " + p("frames.crc"));
        EXPECT_EQ(r.status, 0) << r.all;
        std::vector<std::string> out;
        for (const std::string &line : read_lines(dir / "frames.crc"))
            if (!line.empty() && line[0] != '#')
                out.push_back(line.substr(0, line.rfind(',')));
        return out;
    }

    fs::path dir;
};

TEST_F(KorvexImageFiles, ReadsSequencesAnOutsideToolWrote)
{
    if (!have("gst-launch-1.0"))
        GTEST_SKIP() << "GStreamer is not installed";
    gst_write("pngenc", 5, "g%03d.png");
    gst_write("jpegenc", 3, "j%d.jpg");
    // Every file is one frame at the -framerate given, numbered from the first file found.
    std::vector<std::string> png = frame_lines("-framerate 5 -i " + p("g%03d.png") + " -pix_fmt rgb24");
    ASSERT_EQ(png.size(), 5u);
    EXPECT_EQ(png[0], "0,          0,          0,        1,     9216");
    EXPECT_EQ(png[4], "0,          4,          4,        1,     9216");
    std::vector<std::string> jpg = frame_lines("-framerate 5 -start_number 1 -i " + p("j%d.jpg") + " -pix_fmt yuv420p");
    ASSERT_EQ(jpg.size(), 2u) << "files 1 and 2 from -start_number 1";
    EXPECT_EQ(jpg[1], "0,          1,          1,        1,     4608");
    // A seek before the input starts at the file of that time: 0.4 s at 5 per second is file 2.
    EXPECT_EQ(frame_lines("-noaccurate_seek -ss 0.4 -framerate 5 -i " + p("g%03d.png") + " -pix_fmt rgb24").size(), 3u);
    // One picture alone is read by its content.
    std::vector<std::string> one = frame_lines("-i " + p("j0.jpg") + " -pix_fmt yuv420p");
    EXPECT_EQ(one.size(), 1u);

    // The same pixels as the outside decoder gives for the outside tool's PNG files.
    CommandResult r = run_korvex("-i " + p("g%03d.png") + " -pix_fmt rgb24 -f rawvideo " + p("ours.rgb"));
    ASSERT_EQ(r.status, 0) << r.all;
    r = run_shell("gst-launch-1.0 -q multifilesrc location=" + p("g%03d.png") +
                  " index=0 caps=image/png,framerate=5/1 ! pngdec ! videoconvert ! video/x-raw,format=RGB ! "
                  "filesink location=" + p("theirs.rgb"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(fs::file_size(dir / "ours.rgb"), 5u * 64 * 48 * 3);
    EXPECT_TRUE(bytes(dir / "ours.rgb") == bytes(dir / "theirs.rgb")) << "decoded pixels differ";
}

TEST_F(KorvexImageFiles, SequencesKorvexWritesReadBackOutside)
{
    CommandResult r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=10:duration=1 -start_number 0 " +
                                 p("out%03d.png"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_TRUE(fs::exists(dir / "out009.png"));
    EXPECT_FALSE(fs::exists(dir / "out010.png"));
    r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=10:duration=1 -frames:v 1 " + p("one.jpg"));
    ASSERT_EQ(r.status, 0) << r.all;
    // More than one picture into one file name is refused rather than overwritten in turn.
    r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=10:duration=1 " + p("many.png"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.all.find("Could not get frame filename number 2"), std::string::npos) << r.all;

    if (!have("mediainfo") || !have("gst-launch-1.0"))
        GTEST_SKIP() << "mediainfo or GStreamer is not installed";
    for (const char *f : {"out000.png", "one.jpg"}) {
        CommandResult m = run_shell("mediainfo --Inform='Image;%Format% %Width%x%Height%' " + p(f));
        EXPECT_EQ(m.all, std::string(f[0] == 'o' && f[1] == 'u' ? "PNG" : "JPEG") + " 64x48\n") << f;
    }
    // Lossless pictures: the outside decoder sees exactly the pixels korvex wrote.
    r = run_shell("gst-launch-1.0 -q multifilesrc location=" + p("out%03d.png") +
                  " index=0 caps=image/png,framerate=10/1 ! pngdec ! videoconvert ! video/x-raw,format=RGB ! "
                  "filesink location=" + p("theirs.rgb"));
    ASSERT_EQ(r.status, 0) << r.all;
    r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=10:duration=1 -pix_fmt rgb24 -f rawvideo " + p("ours.rgb"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(fs::file_size(dir / "theirs.rgb"), 10u * 64 * 48 * 3);
    EXPECT_TRUE(bytes(dir / "ours.rgb") == bytes(dir / "theirs.rgb")) << "decoded pixels differ";
    r = run_shell("gst-launch-1.0 -q filesrc location=" + p("one.jpg") + " ! jpegdec ! fakesink");
    EXPECT_EQ(r.status, 0) << r.all;
}

} // namespace
