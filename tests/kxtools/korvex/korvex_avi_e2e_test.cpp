// The built korvex program on AVI files an outside tool (GStreamer's avimux) wrote: MJPEG
// with PCM, raw video, and MP3 streams come out with every frame, their times and the tags;
// what korvex makes of them is read back by an outside reader (mkvtoolnix).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0; }

class KorvexAvi : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have("gst-launch-1.0"))
            GTEST_SKIP() << "GStreamer is not installed";
        dir = make_test_dir("korvex_avi_");
    }
    void TearDown() override
    {
        if (!dir.empty())
            fs::remove_all(dir);
    }
    std::string p(const std::string &name) const { return "'" + (dir / name).string() + "'"; }
    void gst(const std::string &pipeline)
    {
        CommandResult r = run_shell("gst-launch-1.0 -q " + pipeline);
        ASSERT_EQ(r.status, 0) << r.all;
    }
    // framecrc lines of one stream without the checksum: "stream, dts, pts, duration, size".
    std::vector<std::string> frames(const std::string &args, int stream)
    {
        CommandResult r = run_korvex(args + " -f framecrc " + p("out.crc"));
        EXPECT_EQ(r.status, 0) << r.all;
        std::vector<std::string> out;
        for (const std::string &line : read_lines(dir / "out.crc"))
            if (!line.empty() && line[0] != '#' && std::stoi(line) == stream)
                out.push_back(line.substr(0, line.rfind(',')));
        return out;
    }

    fs::path dir;
};

TEST_F(KorvexAvi, MjpegAndPcmWithTags)
{
    gst("videotestsrc num-buffers=25 ! video/x-raw,width=64,height=48,framerate=25/1 ! jpegenc ! "
        "taginject tags=\"title=Hello,artist=Someone\" ! avimux name=m ! filesink location=" + p("in.avi") +
        " audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,format=S16LE,rate=44100,channels=2 ! m.");
    CommandResult probe = run_korvex("-i " + p("in.avi") + " -f null -");
    EXPECT_NE(probe.all.find("title           : Hello"), std::string::npos) << probe.all;
    EXPECT_NE(probe.all.find("Duration: 00:00:01.00"), std::string::npos) << probe.all;

    // 25 pictures one frame time apart, decoded at their full size.
    std::vector<std::string> v = frames("-i " + p("in.avi") + " -map 0:v -pix_fmt yuv444p", 0);
    ASSERT_EQ(v.size(), 25u);
    EXPECT_EQ(v[24], "0,         24,         24,        1,     9216");
    // A seek before the input lands on the picture at 0.48 s, the last one at or before 0.5 s.
    EXPECT_EQ(frames("-noaccurate_seek -ss 0.5 -i " + p("in.avi") + " -map 0:v", 0).size(), 13u);
    // One second of stereo 16-bit samples, whole: 44100 frames of 4 bytes.
    CommandResult r = run_korvex("-i " + p("in.avi") + " -map 0:a -f s16le " + p("pcm.raw"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(fs::file_size(dir / "pcm.raw"), 44100u * 4);

    if (!have("mkvmerge"))
        GTEST_SKIP() << "mkvtoolnix is not installed";
    r = run_korvex("-i " + p("in.avi") + " -c copy " + p("copy.mkv"));
    ASSERT_EQ(r.status, 0) << r.all;
    CommandResult id = run_shell("mkvmerge -J " + p("copy.mkv"));
    ASSERT_EQ(id.status, 0) << id.all;
    EXPECT_NE(id.all.find("\"codec_id\": \"V_MJPEG\""), std::string::npos) << id.all;
    EXPECT_NE(id.all.find("\"codec_id\": \"A_PCM/INT/LIT\""), std::string::npos) << id.all;
    EXPECT_NE(id.all.find("\"pixel_dimensions\": \"64x48\""), std::string::npos) << id.all;
}

TEST_F(KorvexAvi, RawVideoAndMp3)
{
    gst("videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=64,height=48,framerate=10/1 ! avimux ! "
        "filesink location=" + p("raw.avi"));
    std::vector<std::string> v = frames("-i " + p("raw.avi") + " -c copy", 0);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[9], "0,          9,          9,        1,     4608");
    // The pictures are the outside tool's bytes, unchanged.
    CommandResult r = run_korvex("-i " + p("raw.avi") + " -f rawvideo " + p("ours.yuv"));
    ASSERT_EQ(r.status, 0) << r.all;
    gst("videotestsrc num-buffers=10 ! video/x-raw,format=I420,width=64,height=48,framerate=10/1 ! filesink location=" +
        p("theirs.yuv"));
    EXPECT_EQ(fs::file_size(dir / "ours.yuv"), 10u * 4608);
    EXPECT_EQ(run_shell("cmp " + p("ours.yuv") + " " + p("theirs.yuv")).status, 0);

    if (run_shell("gst-inspect-1.0 lamemp3enc").status != 0)
        GTEST_SKIP() << "GStreamer's MP3 encoder is not installed";
    gst("audiotestsrc num-buffers=20 ! audio/x-raw,rate=44100,channels=1 ! lamemp3enc ! avimux ! filesink location=" +
        p("mp3.avi"));
    // Every sample the encoder was given comes back (with at most its delay and padding).
    r = run_korvex("-i " + p("mp3.avi") + " -f s16le " + p("mp3.raw"));
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_NE(r.all.find("Audio: mp3"), std::string::npos) << r.all;
    uintmax_t samples = fs::file_size(dir / "mp3.raw") / 2;
    EXPECT_GE(samples, 20480u);
    EXPECT_LT(samples, 20480u + 3 * 1152);
}

} // namespace
