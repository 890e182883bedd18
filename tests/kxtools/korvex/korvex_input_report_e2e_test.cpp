// The built korvex on what it reports about its inputs and libraries, and on inputs whose
// streams form a tile grid: the version lines, the closing input statistics, and the
// stacked (and cropped) picture of a grid.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "korvex_e2e_support.h"

namespace fs = std::filesystem;

namespace {

// Runs the built korvex on small inputs made in a temporary directory and checks what it prints or
// writes. Two tests search the captured output for version and statistics lines. The third
// describes a tile grid in a text input, has korvex write raw grey video, and compares the file
// byte for byte, which is why slurp reads in binary mode.
std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class KorvexInputReport : public ::testing::Test {
protected:
    void SetUp() override { dir = make_test_dir("korvex_input_report_"); }
    void TearDown() override { fs::remove_all(dir); }
    std::string p(const char *name) const { return "'" + (dir / name).string() + "'"; }
    fs::path dir;
};

TEST_F(KorvexInputReport, VersionListsEveryLibraryWithTheDeviceLibrary)
{
    CommandResult r = run_korvex("-version");
    EXPECT_EQ(r.status, 0) << r.all;
    size_t format = r.all.find("libtqformat "), device = r.all.find("libtqdevice "),
           filter = r.all.find("libtqfilter ");
    ASSERT_NE(device, std::string::npos) << r.all;
    EXPECT_LT(format, device);
    EXPECT_LT(device, filter);
}

TEST_F(KorvexInputReport, ClosingStatisticsCountDecodedFramesAndErrors)
{
    write_wav(dir / "a.wav", 8000, tone_samples(8000, 4000));
    write_y4m(dir / "v.y4m");
    // The order of the -i options sets the input numbers: the WAV file is #0.
    CommandResult r = run_korvex("-v verbose -i " + p("a.wav") + " -i " + p("v.y4m") +
                                 " -c:v rawvideo -c:a pcm_s16le -f null -");
    ASSERT_EQ(r.status, 0) << r.all;
    EXPECT_NE(r.all.find("Input stream #0:0 (audio): "), std::string::npos) << r.all;
    // The text starts after the frame count, so the test fixes the 4000 samples but not how many
    // frames they are split into.
    EXPECT_NE(r.all.find(" frames decoded; 0 decode errors (4000 samples); "), std::string::npos) << r.all;
    // Each packet is one frame of 192 bytes: 50 * 192 = 9600.
    EXPECT_NE(r.all.find("(video): 50 packets read (9600 bytes); 50 frames decoded; 0 decode errors; "),
              std::string::npos)
        << r.all;
}

// Two 4x2 grey tiles side by side on an 8x2 canvas; the grid may show only part of it.
std::string grid(const char *geometry)
{
    // Tile 1 starts at column 4, right of the 4-wide tile 0. Each packet holds two rows of four
    // bytes, so the top canvas row is 01 02 03 04 11 12 13 14.
    return std::string("tqtest 1\n"
                       "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=gray\n"
                       "stream type=video codec=tqtestvideo tb=1/25 width=4 height=2 format=gray\n"
                       "group type=tile_grid streams=0,1 tiles=0:0:0,1:4:0 coded_width=8 coded_height=2 ") +
           geometry +
           " background=000000FF\n"
           "packet stream=0 pts=0 dts=0 duration=1 flags=K data=0102030405060708\n"
           "packet stream=1 pts=0 dts=0 duration=1 flags=K data=1112131415161718\n";
}

TEST_F(KorvexInputReport, TileGridBecomesOneStackedPicture)
{
    struct Case {
        const char *what, *geometry, *options;
        std::string picture;  // rows of the grey output
    } cases[] = {
        {"whole canvas", "width=8 height=2", "", "\x01\x02\x03\x04\x11\x12\x13\x14\x05\x06\x07\x08\x15\x16\x17\x18"},
        {"cropped to the grid", "width=6 height=2 hoff=1", "", "\x02\x03\x04\x11\x12\x13\x06\x07\x08\x15\x16\x17"},
        {"cropping off for the group", "width=6 height=2 hoff=1", "-apply_cropping:g:0 0 ",
         "\x01\x02\x03\x04\x11\x12\x13\x14\x05\x06\x07\x08\x15\x16\x17\x18"},
    };
    for (const Case &c : cases) {
        // The temporary stream closes at the end of this statement, so the whole description is on
        // disk before korvex starts.
        std::ofstream(dir / "grid.tqt") << grid(c.geometry);
        // The case's options come before -i because they apply to that input; their text ends in a
        // space to keep them apart from it.
        CommandResult r =
            run_korvex(std::string(c.options) + "-i " + p("grid.tqt") + " -c:v rawvideo -f rawvideo " + p("out.raw"));
        ASSERT_EQ(r.status, 0) << c.what << "\n" << r.all;
        EXPECT_EQ(slurp(dir / "out.raw"), c.picture) << c.what;
    }
}

} // namespace
