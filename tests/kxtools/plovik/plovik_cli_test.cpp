// The built plovik program run as a user runs it: exit codes, messages, sound written by
// SDL's disk audio driver, and pictures saved by the dummy video driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plovik_cli_support.h"

namespace fs = std::filesystem;

TEST(PlovikCli, ExitCodesAndMessages)
{
    fs::path dir = make_test_dir("exit");
    struct Case {
        std::string args;
        int status;
        std::vector<std::string> messages;
    } cases[] = {
        {"", 1, {"An input file must be specified", "Use -h to get full help"}},
        {"-sync foo in.wav", 1, {"Unknown value for sync: foo"}},
        {"-codec:x pcm_s16le in.wav", 1, {"Invalid media specifier 'x' in option 'codec:x'"}},
        {"a.wav b.wav", 1, {"Argument 'b.wav' provided as input filename, but 'a.wav' was already specified."}},
        {"-h", 0, {"Simple media player", "Main options:", "While playing:", "left double-click   toggle full screen"}},
        {"-nodisp missing.wav", 1, {"missing.wav: No such file or directory"}},
    };
    for (const Case &c : cases) {
        RunResult r = run_plovik(dir, "SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy", c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        for (const std::string &m : c.messages)
            EXPECT_NE(r.output.find(m), std::string::npos) << c.args << ": " << m << "\n" << r.output;
    }
}

TEST(PlovikCli, PlaysToneFilesThroughTheDiskDriver)
{
    fs::path dir = make_test_dir("tones");
    write_tone_sequence(dir / "tones.wav", {440, 880, 1320});
    struct Case {
        std::string env, args;
        int channels;
        double seconds;
        std::vector<double> frequencies; // per second of sound, in order
        double rms;
    } cases[] = {
        {"", "-ss 1 -t 1 -volume 50", 2, 1.0, {880}, 0.177},
        {"SDL_AUDIO_CHANNELS=1", "", 1, 3.0, {440, 880, 1320}, 0.354},
    };
    for (const Case &c : cases) {
        fs::path raw = dir / "out.raw";
        fs::remove(raw);
        RunResult r = run_plovik(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw " + c.env,
                                 "-nodisp -autoexit " + c.args + " tones.wav");
        ASSERT_EQ(r.status, 0) << r.output;
        SoundSpan span = find_sound(read_s16(raw), c.channels, 48000);
        // One packet of the input plus one device buffer either side.
        EXPECT_NEAR(span.seconds, c.seconds, 0.1) << c.args << c.env;
        EXPECT_NEAR(span.rms, c.rms, 0.012) << c.args << c.env;
        ASSERT_EQ(span.frequencies.size(), c.frequencies.size()) << c.args << c.env;
        for (size_t i = 0; i < c.frequencies.size(); i++)
            EXPECT_NEAR(span.frequencies[i], c.frequencies[i], c.frequencies[i] * 0.02) << c.args << c.env << " #" << i;
    }
}

TEST(PlovikCli, LoopsThePlaybackTheNumberOfTimesAsked)
{
    fs::path dir = make_test_dir("loop");
    write_tone_sequence(dir / "tone.wav", {660});
    RunResult r =
        run_plovik(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw", "-nodisp -autoexit -loop 3 tone.wav");
    ASSERT_EQ(r.status, 0) << r.output;
    SoundSpan span = find_sound(read_s16(dir / "out.raw"), 2, 48000);
    EXPECT_NEAR(span.seconds, 3.0, 0.15);
}

TEST(PlovikCli, DeviceThatRefusesEveryFormatEndsAfterTheFallBacks)
{
    fs::path dir = make_test_dir("fallback");
    write_tone_sequence(dir / "tone.wav", {440});
    RunResult r = run_plovik(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/nonexistent/x.raw SDL_AUDIO_CHANNELS=6",
                             "-nodisp -autoexit tone.wav");
    EXPECT_EQ(r.status, 1) << r.output;
    std::vector<std::string> expected = {
        "SDL_OpenAudio (6 channels, 48000 Hz)", "SDL_OpenAudio (4 channels, 48000 Hz)",
        "SDL_OpenAudio (2 channels, 48000 Hz)", "SDL_OpenAudio (1 channels, 48000 Hz)",
        "SDL_OpenAudio (6 channels, 44100 Hz)", "SDL_OpenAudio (4 channels, 44100 Hz)",
        "SDL_OpenAudio (2 channels, 44100 Hz)", "SDL_OpenAudio (1 channels, 44100 Hz)",
        "No more combinations to try, audio open failed", "Failed to open file 'tone.wav' or configure filtergraph",
    };
    size_t pos = 0;
    for (const std::string &e : expected) {
        size_t at = r.output.find(e, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << r.output;
        pos = at + e.size();
    }
    EXPECT_EQ(r.output.find("SDL_OpenAudio", pos), std::string::npos) << "no ninth try";
}

TEST(PlovikCli, InterruptEndsThePlayerAtOnceWith123)
{
    fs::path dir = make_test_dir("signal");
    write_tone_sequence(dir / "long.wav", {440, 440, 440, 440, 440, 440, 440, 440, 440, 440});
    RunResult r = run_plovik_and_signal(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw", "-nodisp long.wav",
                                        dir / "out.raw", SIGINT);
    EXPECT_EQ(r.status, 123) << r.output;
}

TEST(PlovikCli, ShowsTheVideoLetterboxedAndUpright)
{
    fs::path dir = make_test_dir("video");
    write_marker_y4m(dir / "marker.y4m", 64, 36, 10);
    RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                             "-an -autoexit -x 160 -y 120 marker.y4m");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<fs::path> frames = saved_frames(dir);
    ASSERT_GE(frames.size(), 10u) << "one frame per picture at least";
    Bitmap bmp = read_bmp(frames.back());
    ASSERT_EQ(bmp.width, 160);
    ASSERT_EQ(bmp.height, 120);
    // 64x36 fitted into 160x120 is 160x90 at y 15, with black bars above and below.
    EXPECT_EQ(bmp.at(80, 5), 0x000000u);
    EXPECT_EQ(bmp.at(80, 114), 0x000000u);
    expect_marker_picture(bmp, SDL_Rect{0, 15, 160, 90});
}

TEST(PlovikCli, WindowUnderXvfbShowsTheVideo)
{
    if (system("command -v xvfb-run >/dev/null 2>&1 && command -v xwd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run and xwd are installed by scripts/install-deps.sh";
    fs::path dir = make_test_dir("xvfb");
    write_marker_y4m(dir / "marker.y4m", 64, 36, 250);
    RunResult r = run_under_xvfb(dir, "-an -x 160 -y 90 -window_title plovik-xvfb-test marker.y4m", "window.xwd");
    ASSERT_EQ(r.status, 0) << r.output;
    Bitmap shot = read_xwd(dir / "window.xwd");
    ASSERT_GE(shot.width, 160) << r.output;
    ASSERT_GE(shot.height, 90) << r.output;
    expect_marker_picture(shot, SDL_Rect{0, 0, 160, 90});
}
