// Stream properties that the codec headers and container headers carry, as the built
// sondrix reports them and as korvex keeps them: the pixel format of a Theora header, VP9
// profile 3 pictures, the durations of IVF and ADTS files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <theora/codec.h>

#include "sondrix_support.h"
#include "stream_headers_support.h"

namespace fs = std::filesystem;

namespace {

struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const std::string &prefix) : path(make_test_dir(prefix)) {}
    ~ScratchDir()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string file_bytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of key in "key=value" lines, the first line included.
std::string field(const std::string &text, const std::string &key) { return entry_value("\n" + text, key); }

std::string stream_entries(const fs::path &file, const std::string &entries)
{
    CommandResult r = run_sondrix("-show_entries stream=" + entries + " -of default=nw=1 " + file.string());
    EXPECT_EQ(r.status, 0) << file;
    return r.all;
}

std::string first_frame_entries(const fs::path &file, const std::string &entries)
{
    CommandResult r = run_sondrix("-read_intervals %+#1 -show_frames -show_entries frame=" + entries +
                                  " -of default=nw=1 " + file.string());
    EXPECT_EQ(r.status, 0) << file;
    return r.all;
}

struct TheoraCase {
    int theora_pixel_fmt;
    const char *pix_fmt;
    const char *ogginfo;  // how the outside reader names the header's field
};

const TheoraCase theora_cases[] = {
    {TH_PF_420, "yuv420p", "4:2:0"},
    {TH_PF_422, "yuv422p", "4:2:2"},
    {TH_PF_444, "yuv444p", "4:4:4"},
};

TEST(StreamHeadersE2e, TheoraPixelFormatComesFromItsHeader)
{
    ScratchDir dir("sondrix_theora_");
    for (const TheoraCase &c : theora_cases) {
        SCOPED_TRACE(c.pix_fmt);
        fs::path ogv = dir.path / (std::string(c.pix_fmt) + ".ogv");
        write_theora_ogg(ogv, c.theora_pixel_fmt, 3);
        EXPECT_EQ(field(stream_entries(ogv, "pix_fmt"), "pix_fmt"), c.pix_fmt);
        EXPECT_EQ(field(first_frame_entries(ogv, "pix_fmt"), "pix_fmt"), c.pix_fmt);
        CommandResult dump = run_korvex("-i " + ogv.string());
        EXPECT_NE(dump.all.find(std::string("Video: theora, ") + c.pix_fmt), std::string::npos) << dump.all;

        // A copy into Matroska keeps the headers; the stream's format is read from them there too.
        fs::path mkv = dir.path / (std::string(c.pix_fmt) + ".mkv");
        CommandResult copy = run_korvex("-i " + ogv.string() + " -c copy " + mkv.string());
        ASSERT_EQ(copy.status, 0) << copy.all;
        EXPECT_EQ(field(stream_entries(mkv, "pix_fmt"), "pix_fmt"), c.pix_fmt);
        EXPECT_EQ(field(first_frame_entries(mkv, "pix_fmt"), "pix_fmt"), c.pix_fmt);

        if (run_shell("command -v ogginfo >/dev/null").status == 0) {
            CommandResult info = run_shell("ogginfo " + ogv.string());
            EXPECT_NE(info.all.find(c.ogginfo), std::string::npos) << info.all;
        }
    }
}

TEST(StreamHeadersE2e, VP9Profile3DecodesTo12Bit444)
{
    ScratchDir dir("sondrix_vp9p3_");
    fs::path ivf = dir.path / "p3.ivf";
    if (!write_vp9_444_12bit_ivf(ivf, 3))
        GTEST_SKIP() << "this libvpx codes no 12-bit pictures";
    std::string s = stream_entries(ivf, "profile,pix_fmt");
    EXPECT_EQ(field(s, "profile"), "Profile 3");
    EXPECT_EQ(field(s, "pix_fmt"), "yuv444p12le");
    EXPECT_EQ(field(first_frame_entries(ivf, "pix_fmt,width,height"), "pix_fmt"), "yuv444p12le");

    // Every picture decodes: three frames come out, at the samples' own 12-bit range.
    fs::path raw = dir.path / "p3.yuv";
    CommandResult r = run_korvex("-i " + ivf.string() + " -f rawvideo " + raw.string());
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_EQ(r.all.find("Unsupported"), std::string::npos) << r.all;
    EXPECT_EQ(fs::file_size(raw), 3u * 3 * 32 * 32 * 2);
    std::string bytes = file_bytes(raw);
    // Luma at (x=16, first row) of frame 0 was coded as 256 + 16 * 80 = 1536.
    unsigned luma = (unsigned char)bytes[32] | (unsigned char)bytes[33] << 8;
    EXPECT_NEAR((int)luma, 1536, 64);
}

} // namespace
