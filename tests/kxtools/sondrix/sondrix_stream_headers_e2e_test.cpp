// Stream properties that the codec headers and container headers carry, as the built
// sondrix reports them and as korvex keeps them: the pixel format of a Theora header, VP9
// profile 3 pictures, the durations of IVF and ADTS files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <theora/codec.h>

#include "sondrix_support.h"
#include "stream_headers_support.h"

namespace fs = std::filesystem;

namespace {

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
    const bool have_ogginfo = run_shell("command -v ogginfo >/dev/null").status == 0;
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

        if (!have_ogginfo)
            continue;
        CommandResult info = run_shell("ogginfo " + ogv.string());
        EXPECT_NE(info.all.find(c.ogginfo), std::string::npos) << info.all;
    }
    if (!have_ogginfo)
        GTEST_SKIP() << "ogginfo is not installed: the headers were not read back outside the suite";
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

namespace {

std::string format_entries(const fs::path &file, bool merged = false)
{
    CommandResult r = run_sondrix("-loglevel warning -show_entries format=duration,bit_rate:stream=duration -of default " +
                                      file.string(),
                                  merged);
    EXPECT_EQ(r.status, 0) << file << r.all;
    return r.all;
}

uint32_t get_le32(const std::string &s, size_t at)
{
    return (uint8_t)s[at] | (uint8_t)s[at + 1] << 8 | (uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}

void set_le32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = (char)(v >> (8 * i));
}

// The IVF file with its time base scaled: 1/(25 * scale) and every timestamp times scale
// (the layout a writer at 1/1000 gives); count replaces the header's frame count unless -1.
std::string rewrite_ivf(std::string ivf, uint32_t scale, int64_t count)
{
    set_le32(ivf, 16, get_le32(ivf, 16) * scale);
    if (count >= 0)
        set_le32(ivf, 24, (uint32_t)count);
    for (size_t at = 32; at + 12 <= ivf.size(); at += 12 + get_le32(ivf, at))
        set_le32(ivf, at + 4, get_le32(ivf, at + 4) * scale);
    return ivf;
}

struct IvfCase {
    const char *name;
    uint32_t scale;
    int64_t count;         // -1: as written
    const char *duration;  // of the stream and the file
};

const IvfCase ivf_cases[] = {
    {"frame-rate time base", 1, -1, "1.200000"},
    {"millisecond time base", 40, -1, "1.200000"},
    {"no frame count", 1, 0, "N/A"},
};

TEST(StreamHeadersE2e, IvfDurationIsTheHeaderFrameCountTimesTheFrameStep)
{
    ScratchDir dir("sondrix_ivf_");
    const bool have_mediainfo = run_shell("command -v mediainfo >/dev/null").status == 0;
    fs::path made = dir.path / "made.ivf";
    // A fixed speed: at a positive one the realtime encoder picks its speed from how long
    // the frames took, so the file's size would follow the machine's load. This speed
    // gives a size whose rate over 1.2 s has a fraction above one half.
    CommandResult r = run_korvex("-f ltqfi -i testsrc=size=64x48:rate=25 -frames:v 30 -c:v libvpx -deadline realtime "
                                 "-cpu-used -14 " +
                                 made.string());
    ASSERT_EQ(r.status, 0) << r.all;
    const std::string written = file_bytes(made);
    ASSERT_EQ(get_le32(written, 24), 30u);
    for (const IvfCase &c : ivf_cases) {
        SCOPED_TRACE(c.name);
        fs::path ivf = dir.path / (std::to_string(c.scale) + "_" + std::to_string(c.count) + ".ivf");
        std::ofstream(ivf, std::ios::binary) << rewrite_ivf(written, c.scale, c.count);
        std::string e = format_entries(ivf);
        // The stream's section comes first: its duration, then the file's.
        EXPECT_EQ(field(e, "duration"), c.duration);
        EXPECT_EQ(field(e.substr(e.find("[FORMAT]")), "duration"), c.duration);
        if (c.count == 0)
            continue;
        // The whole file over 1.2 s, to the nearest bit per second.
        EXPECT_EQ(field(e.substr(e.find("[FORMAT]")), "bit_rate"),
                  std::to_string(std::llround(written.size() * 8 / 1.2)));
        if (c.scale == 1 && have_mediainfo) {
            CommandResult mi = run_shell("mediainfo --Inform='General;%Duration%' " + ivf.string());
            EXPECT_EQ(mi.all.substr(0, mi.all.find('\n')), "1200") << mi.all;
        }
    }
    if (!have_mediainfo)
        GTEST_SKIP() << "mediainfo is not installed: the duration was not read back outside the suite";
}

struct AdtsCase {
    int frames;
    const char *duration;
    bool estimated;  // the scan stops before the end, and says so
};

const AdtsCase adts_cases[] = {
    {100, "2.321995", false},      // 100 x 1024 samples at 44100 Hz
    {6000, "139.319728", true},    // past the frames scanned: the rest at their rate
};

TEST(StreamHeadersE2e, AdtsDurationCountsItsFramesOrEstimatesFromTheirRate)
{
    ScratchDir dir("sondrix_adts_");
    for (const AdtsCase &c : adts_cases) {
        SCOPED_TRACE(c.frames);
        fs::path aac = dir.path / (std::to_string(c.frames) + ".aac");
        write_adts(aac, c.frames, 200);
        std::string e = format_entries(aac, true);
        EXPECT_EQ(field(e.substr(e.find("[STREAM]")), "duration"), c.duration) << e;
        EXPECT_EQ(field(e.substr(e.find("[FORMAT]")), "duration"), c.duration) << e;
        // 200 bytes per 1024 samples at 44100 Hz.
        EXPECT_EQ(field(e.substr(e.find("[FORMAT]")), "bit_rate"), "68906");
        EXPECT_EQ(e.find("may be inaccurate") != std::string::npos, c.estimated) << e;
        CommandResult count = run_sondrix("-count_packets -show_entries stream=nb_read_packets -of default=nw=1 " +
                                          aac.string());
        EXPECT_EQ(field(count.all, "nb_read_packets"), std::to_string(c.frames));
    }
}

} // namespace
