// plyth playing into a real window under a private X server: what the window shows, and
// window keys acting on the transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plyth_run_support.h"

namespace {

bool have(const char* tool)
{
    return system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// SDL and the system's message bus keep a little memory for the life of the process.
std::string leak_suppressions(const TempDir& dir)
{
    std::string path = dir.file("sdl.supp");
    FILE* f = fopen(path.c_str(), "w");
    if (f) {
        fputs("leak:libdbus-1.so\nleak:libSDL2-2.0.so\n", f);
        fclose(f);
    }
    return path;
}

// Runs the shell script under its own X server (never a fixed display number) with SDL's X11
// driver, whatever the test process has set, and returns the status that the script printed
// last as "status=N", or -1.
int run_under_xvfb(const TempDir& dir, const std::string& script)
{
    std::string path = dir.file("run.sh");
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return -1;
    fprintf(f, "cd '%s'\nexport LSAN_OPTIONS=suppressions=%s\nexport SDL_AUDIODRIVER=dummy\nunset SDL_VIDEODRIVER\n%s\n",
            dir.path.c_str(), leak_suppressions(dir).c_str(), script.c_str());
    fclose(f);
    std::string command = "timeout -s KILL 120 sh '" KX_SOURCE_DIR "/tests/xvfb_run.sh' sh '" + path + "' > '" +
                          dir.file("script.out") + "' 2>&1";
    system(command.c_str());
    std::string out = read_file(dir.file("script.out"));
    size_t at = out.rfind("status=");
    return at == std::string::npos ? -1 : atoi(out.c_str() + at + 7);
}

// The lines that start plyth in the background and wait until its window shows.
std::string start_plyth(const std::string& args, const std::string& title)
{
    return plyth_path() + " " + args + " </dev/null >log.txt 2>&1 & pid=$!\n"
           "for i in $(seq 300); do xwd -silent -name " + title + " -out /dev/null 2>/dev/null && break; sleep 0.1; done\n"
           "sleep 0.3\n";
}

struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB
    uint32_t at(int x, int y) const { return rgb[size_t(y) * size_t(width) + size_t(x)]; }
    int red(int x, int y) const { return int(at(x, y) >> 16) & 0xff; }
    int green(int x, int y) const { return int(at(x, y) >> 8) & 0xff; }
    int blue(int x, int y) const { return int(at(x, y)) & 0xff; }
};

uint32_t be32(const std::string& d, size_t at)
{
    return uint32_t(uint8_t(d[at])) << 24 | uint32_t(uint8_t(d[at + 1])) << 16 | uint32_t(uint8_t(d[at + 2])) << 8 |
           uint8_t(d[at + 3]);
}

// A 32-bit TrueColor window dump as the X server's xwd writes it.
Shot read_xwd(const std::string& path)
{
    std::string d = read_file(path);
    Shot s;
    if (d.size() < 100 || be32(d, 44) != 32)
        return s;
    uint32_t header = be32(d, 0), width = be32(d, 16), height = be32(d, 20), byte_order = be32(d, 28);
    uint32_t stride = be32(d, 48), ncolours = be32(d, 76);
    size_t data = header + size_t(ncolours) * 12;
    if (d.size() < data + size_t(stride) * height)
        return s;
    s.width = int(width);
    s.height = int(height);
    for (uint32_t y = 0; y < height; y++)
        for (uint32_t x = 0; x < width; x++) {
            size_t at = data + size_t(y) * stride + x * 4;
            uint32_t v = byte_order ? be32(d, at)
                                    : uint32_t(uint8_t(d[at])) | uint32_t(uint8_t(d[at + 1])) << 8 |
                                          uint32_t(uint8_t(d[at + 2])) << 16;
            s.rgb.push_back(v & 0xffffff);
        }
    return s;
}

// Byte 0 of the pattern wraps from 255 to 0 between neighbours, which smooth scaling blends
// a little: values are compared around the circle.
int circular_distance(int a, int b)
{
    int d = std::abs(a - b) & 0xff;
    return std::min(d, 256 - d);
}

// Checks that the picture inside `rect` is one frame of the 16x12 pattern (byte 0 moves
// with the frame across x, byte 1 follows y, byte 2 counts frames) and returns its frame.
int expect_pattern(const Shot& s, int rx, int ry, int rw, int rh, const char* what)
{
    int position = s.red(rx + rw / 32, ry + rh / 24);
    for (int y = 0; y < 12; y++)
        for (int x = 0; x < 16; x++) {
            int cx = rx + (2 * x + 1) * rw / 32, cy = ry + (2 * y + 1) * rh / 24;
            EXPECT_LE(circular_distance(s.red(cx, cy), x * 16 + position), 8) << what << " at " << x << "," << y;
            EXPECT_NEAR(s.green(cx, cy), (y * 16) & 0xff, 3) << what << " at " << x << "," << y;
            EXPECT_NEAR(s.blue(cx, cy), (position * 8) & 0xff, 3) << what << " at " << x << "," << y;
        }
    return position;
}

class PlythWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have("Xvfb") || !have("xwd"))
            GTEST_SKIP() << "Xvfb or xwd is missing (scripts/install-deps.sh installs them)";
    }
    TempDir dir;
};

TEST_F(PlythWindow, ShowsThePatternAtItsOwnSize)
{
    // The shot waits until the transport has passed frame 2, so a window that appeared
    // before its first picture on a loaded machine is not caught empty.
    const std::string frames_shown = "for i in $(seq 300); do tr '\\r' '\\n' <log.txt | "
                                     "grep -q 'Current Frame: *\\([2-9]\\|[1-9][0-9]\\)' && break; sleep 0.1; done\n";
    int status = run_under_xvfb(dir, start_plyth("pattern: length=125 -consumer sdl2", "plyth") + frames_shown +
                                         "xwd -silent -name plyth -out shot.xwd\nwait $pid\necho status=$?");
    EXPECT_EQ(status, 0) << read_file(dir.file("log.txt")) << read_file(dir.file("script.out"));
    Shot s = read_xwd(dir.file("shot.xwd"));
    ASSERT_EQ(s.width, 16) << read_file(dir.file("script.out"));
    ASSERT_EQ(s.height, 12);
    int position = expect_pattern(s, 0, 0, 16, 12, "native window");
    EXPECT_LT(position, 125);
}

// A wider window shows the picture at its own aspect ratio, centred between black bars;
// 5 pauses (the picture stays), space plays on, q quits long before the end.
TEST_F(PlythWindow, FitsTheWindowAndObeysItsKeys)
{
    if (!have("xdotool"))
        GTEST_SKIP() << "xdotool is missing (scripts/install-deps.sh installs it)";
    std::string key = "xdotool search --sync --name plythkeys windowfocus --sync key ";
    std::string script =
        start_plyth("pattern: length=5000 -consumer sdl2 title=plythkeys window_width=400 window_height=240",
                    "plythkeys") +
        key + "5\nsleep 0.5\n"
              "xwd -silent -name plythkeys -out paused1.xwd\nsleep 0.6\n"
              "xwd -silent -name plythkeys -out paused2.xwd\n" +
        key + "space\nsleep 0.8\n"
              "xwd -silent -name plythkeys -out playing.xwd\n" +
        key + "q\nwait $pid\necho status=$?";
    int status = run_under_xvfb(dir, script);
    std::string log = read_file(dir.file("log.txt"));
    EXPECT_EQ(status, 0) << log << read_file(dir.file("script.out"));
    Shot paused1 = read_xwd(dir.file("paused1.xwd")), paused2 = read_xwd(dir.file("paused2.xwd"));
    Shot playing = read_xwd(dir.file("playing.xwd"));
    ASSERT_EQ(paused1.width, 400) << read_file(dir.file("script.out"));
    ASSERT_EQ(paused1.height, 240);
    ASSERT_EQ(playing.width, 400);
    // 4:3 in 400x240: 320x240 from x 40, black on both sides.
    for (int y : {0, 120, 239})
        for (int x : {0, 39, 360, 399})
            EXPECT_EQ(paused1.at(x, y), 0u) << "bar at " << x << "," << y;
    int p1 = expect_pattern(paused1, 40, 0, 320, 240, "paused");
    int p2 = expect_pattern(paused2, 40, 0, 320, 240, "still paused");
    int p3 = expect_pattern(playing, 40, 0, 320, 240, "playing again");
    EXPECT_EQ(p1, p2) << "5 pauses";
    EXPECT_NE(p3, p2) << "space plays";
    // q ends the run: the last progress line is far from the end of the 5000 frames.
    size_t at = log.rfind("Current Frame:");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_LT(atoi(log.c_str() + at + 14), 1000) << log;
}

// Without a display the default is the null consumer, and a window asked for is an error.
TEST(PlythWithoutDisplay, DefaultRunsAndAWindowFails)
{
    RunOptions headless;
    headless.unset = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    RunResult plain = run_plyth({"pattern:", "length=5", "-silent"}, headless);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    RunResult window = run_plyth({"pattern:", "length=5", "-consumer", "sdl2", "-silent"}, headless);
    EXPECT_EQ(window.exit_code, 1) << window.err;
    EXPECT_NE(window.err.find("cannot open a window: no display"), std::string::npos) << window.err;
}

} // namespace
