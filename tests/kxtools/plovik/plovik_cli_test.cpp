// The built plovik program run as a user runs it: exit codes, messages, sound written by
// SDL's disk audio driver, and pictures saved by the dummy video driver.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plovik_cli_support.h"

namespace fs = std::filesystem;

// These tests run the player as a separate process and judge it by what it leaves behind: exit
// status, printed text, raw samples from SDL's disk driver, BMP files from its dummy video driver,
// or a screenshot under Xvfb. Each test makes its own directory, writes its input there, runs the
// player in it and decodes the result with the support helpers. Tests that read output files from
// several runs in one directory delete the old ones before each run, so that stale output cannot
// pass. Status and sizes are asserted before contents are read, because the pixel helpers do not
// check bounds.
TEST(PlovikCli, ExitCodesAndMessages)
{
    fs::path dir = make_test_dir("exit");
    write_tone_sequence(dir / "tone.wav", {440});
    write_marker_y4m(dir / "marker.y4m", 64, 36, 5);
    // The files in.wav, a.wav, b.wav and missing.wav are never created, so those cases need no
    // readable input. tone.wav has a single audio stream, which is why stream specifier 5 matches
    // nothing.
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
        {"-nodisp -ast 5 tone.wav", 1,
         {"Stream specifier 5 does not match any audio stream", "Failed to open file 'tone.wav' or configure filtergraph"}},
        {"-an -hwaccel cuda marker.y4m", 1,
         {"Enable vulkan renderer to support hwaccel cuda", "Doesn't support vulkan renderer, fallback to SDL renderer",
          "Vulkan renderer is not available", "Failed to open file 'marker.y4m' or configure filtergraph"}},
    };
    // The checks are EXPECT, so one failing case does not hide the others.
    for (const Case &c : cases) {
        RunResult r = run_plovik(dir, "SDL_AUDIODRIVER=dummy SDL_VIDEODRIVER=dummy", c.args);
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.output;
        for (const std::string &m : c.messages)
            EXPECT_NE(r.output.find(m), std::string::npos) << c.args << ": " << m << "\n" << r.output;
    }
}

// Checks length, level and pitch of the sound together, so a wrong seek, volume, channel count or
// order of tones shows up in at least one of them.
TEST(PlovikCli, PlaysToneFilesThroughTheDiskDriver)
{
    fs::path dir = make_test_dir("tones");
    write_tone_sequence(dir / "tones.wav", {440, 880, 1320});
    // The expected level of the half-scale sines is 0.354, and volume 50 halves it to 0.177.
    // Seeking to 1 s and playing for 1 s leaves only the middle tone, 880 Hz. In the mono case
    // channels must be 1, or find_sound would skip every other sample.
    struct Case {
        std::string env, args;
        int channels;
        double seconds;
        std::vector<double> frequencies; // per second of sound, in order
        double rms;
        std::string input;
    } cases[] = {
        {"", "-ss 1 -t 1 -volume 50", 2, 1.0, {880}, 0.177, "tones.wav"},
        {"SDL_AUDIO_CHANNELS=1", "", 1, 3.0, {440, 880, 1320}, 0.354, "tones.wav"},
        {"", "", 2, 3.0, {440, 880, 1320}, 0.354, "- < tones.wav"}, // a lone - reads standard input
    };
    for (const Case &c : cases) {
        fs::path raw = dir / "out.raw";
        // Without this, a run that wrote nothing would be judged by the sound of the case before
        // it.
        fs::remove(raw);
        RunResult r = run_plovik(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw " + c.env,
                                 "-nodisp -autoexit " + c.args + " " + c.input);
        ASSERT_EQ(r.status, 0) << r.output;
        SoundSpan span = find_sound(read_s16(raw), c.channels, 48000);
        // One packet of the input plus one device buffer either side.
        EXPECT_NEAR(span.seconds, c.seconds, 0.1) << c.args << c.env;
        EXPECT_NEAR(span.rms, c.rms, 0.012) << c.args << c.env;
        // This has to stop the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(span.frequencies.size(), c.frequencies.size()) << c.args << c.env;
        // Two percent is 8.8 Hz at 440 Hz, enough for the cycle that may be lost at the edge of a
        // one-second window.
        for (size_t i = 0; i < c.frequencies.size(); i++)
            EXPECT_NEAR(span.frequencies[i], c.frequencies[i], c.frequencies[i] * 0.02) << c.args << c.env << " #" << i;
    }
}

// The span runs from the first loud sample to the last and includes any gaps, so three plays of a
// one-second tone give 3.0 s only if none is missing and the pauses between them are short.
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

// The disk driver cannot create a file in a directory that does not exist, so every attempt to
// open the device fails. The player is then expected to try 6, 4, 2 and 1 channels at 48000 Hz and
// the same four at 44100 Hz, eight attempts in all, before giving up.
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
    // Each search starts after the previous match, so the messages must appear in the listed order
    // and not merely somewhere in the output.
    size_t pos = 0;
    for (const std::string &e : expected) {
        size_t at = r.output.find(e, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << e << "\n" << r.output;
        pos = at + e.size();
    }
    EXPECT_EQ(r.output.find("SDL_OpenAudio", pos), std::string::npos) << "no ninth try";
}

// Ten seconds of sound keep the player busy when the signal arrives, and data in out.raw shows
// that playback has begun. Status 123 has to come from the player itself: a process killed by
// SIGINT would be reported by the shell as 128 + 2 = 130.
TEST(PlovikCli, InterruptEndsThePlayerAtOnceWith123)
{
    fs::path dir = make_test_dir("signal");
    write_tone_sequence(dir / "long.wav", {440, 440, 440, 440, 440, 440, 440, 440, 440, 440});
    RunResult r = run_plovik_and_signal(dir, "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw", "-nodisp long.wav",
                                        dir / "out.raw", SIGINT);
    EXPECT_EQ(r.status, 123) << r.output;
}

// The red quadrant shows the orientation: upright it is top left, hflip moves it to the right, and
// vflip with hflip moves it to the bottom right.
TEST(PlovikCli, ShowsTheVideoLetterboxedUprightAndThroughTheFilterChain)
{
    fs::path dir = make_test_dir("video");
    write_marker_y4m(dir / "marker.y4m", 64, 36, 10);
    struct Case {
        std::string args;
        Quadrant red;
    } cases[] = {
        {"", Quadrant::TOP_LEFT},
        {"-vf hflip", Quadrant::TOP_RIGHT},
        {"-vf vflip,hflip", Quadrant::BOTTOM_RIGHT},
    };
    for (const Case &c : cases) {
        // Frames left by the previous case would be counted and could be taken for the last
        // picture of this one.
        for (const fs::path &f : saved_frames(dir))
            fs::remove(f);
        // -noframedrop: every picture is presented, however loaded the machine.
        RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                                 "-an -autoexit -noframedrop -x 160 -y 120 " + c.args + " marker.y4m");
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<fs::path> frames = saved_frames(dir);
        ASSERT_GE(frames.size(), 10u) << "one frame per picture at least";
        // All pictures of the input are alike, so the last saved frame stands for any of them.
        Bitmap bmp = read_bmp(frames.back());
        ASSERT_EQ(bmp.width, 160);
        ASSERT_EQ(bmp.height, 120);
        // 64x36 fitted into 160x120 is 160x90 at y 15, with black bars above and below.
        EXPECT_EQ(bmp.at(80, 5), 0x000000u) << c.args;
        // The width limits the scale to 160 / 64 = 2.5, so the picture covers rows 15 to 104 and
        // this row lies in the lower bar.
        EXPECT_EQ(bmp.at(80, 114), 0x000000u) << c.args;
        expect_marker_picture(bmp, SDL_Rect{0, 15, 160, 90}, c.red);
    }
}

// The window is exactly twice the size of the 32x16 input, so there are no bars and the probe at
// (32, 16) is in the middle of the picture.
TEST(PlovikCli, ShowsEveryPictureInOrder)
{
    fs::path dir = make_test_dir("order");
    const int pictures = 12;
    write_counter_y4m(dir / "counter.y4m", 32, 16, pictures);
    RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                             "-an -autoexit -noframedrop -x 64 -y 32 counter.y4m");
    ASSERT_EQ(r.status, 0) << r.output;
    // Consecutive presents of one picture (redraws) show the same grey; each new picture
    // is lighter than the one before.
    std::vector<int> levels;
    for (const fs::path &f : saved_frames(dir)) {
        int level = (int)((read_bmp(f).at(32, 16) >> 8) & 0xff);
        // A new level is recorded only when it differs by more than 3 from the last one.
        // Neighbouring pictures are at least 16 apart in luma, so redraws collapse into one entry
        // while a dropped picture leaves the count short.
        if (levels.empty() || std::abs(levels.back() - level) > 3)
            levels.push_back(level);
    }
    ASSERT_EQ(levels.size(), (size_t)pictures) << "each picture once";
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end())) << "in order";
}

// Reads the A-V differences that -stats prints during three seconds of playback and judges their
// median, so a few late pictures on a busy machine do not fail the test.
TEST(PlovikCli, AudioAndVideoStayInSync)
{
    fs::path dir = make_test_dir("sync");
    fs::path mkv = write_av_matroska(dir, 3);
    ASSERT_FALSE(mkv.empty());
    RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy", "-autoexit -stats av.mkv");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<double> diffs = status_values(r.output, "A-V:");
    // The minimum also guarantees that the settled list below is not empty when its middle element
    // is taken.
    ASSERT_GT(diffs.size(), 20u) << r.output;
    // The first half second settles the clocks; after it the pictures follow the audio
    // within the largest sync threshold.
    std::vector<double> settled(diffs.begin() + diffs.size() / 4, diffs.end());
    // Sorting by size without the sign makes the middle element the median distance, so pictures
    // that are early and pictures that are late cannot cancel out.
    std::sort(settled.begin(), settled.end(), [](double a, double b) { return fabs(a) < fabs(b); });
    EXPECT_LT(fabs(settled[settled.size() / 2]), 0.1) << "median A-V";
}

// Repeats the loop check with a container that holds two streams. Only the sound is measured: two
// plays of one second should span about 2.0 s.
TEST(PlovikCli, LoopsAMatroskaFileWithAudioAndVideo)
{
    fs::path dir = make_test_dir("loopmkv");
    ASSERT_FALSE(write_av_matroska(dir, 1).empty());
    RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=out.raw",
                             "-autoexit -loop 2 av.mkv");
    ASSERT_EQ(r.status, 0) << r.output;
    SoundSpan span = find_sound(read_s16(dir / "out.raw"), 2, 48000);
    EXPECT_NEAR(span.seconds, 2.0, 0.15);
}

TEST(PlovikCli, DrawsTheAudioAsWavesOrSpectrum)
{
    fs::path dir = make_test_dir("visual");
    write_tone_sequence(dir / "tone.wav", {440});
    // The lambdas capture nothing, so they convert to plain function pointers. Waves are
    // recognised by more than 200 pure white pixels among the 12288 of the window, the spectrum by
    // pixels that are neither black nor white.
    struct Case {
        const char *mode;
        bool (*drawn)(const Bitmap &);
    } cases[] = {
        {"waves", [](const Bitmap &b) { return count_pixels(b, [](uint32_t p) { return p == 0xffffff; }) > 200; }},
        {"rdft", [](const Bitmap &b) {
             return count_pixels(b, [](uint32_t p) { return p != 0 && p != 0xffffff; }) > 20;
         }},
    };
    for (const Case &c : cases) {
        for (const fs::path &f : saved_frames(dir))
            fs::remove(f);
        RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                                 std::string("-autoexit -x 128 -y 96 -showmode ") + c.mode + " tone.wav");
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<fs::path> frames = saved_frames(dir);
        ASSERT_GT(frames.size(), 5u) << c.mode;
        // The middle frame is used because the first ones may be drawn before there is enough
        // sound to show.
        EXPECT_TRUE(c.drawn(read_bmp(frames[frames.size() / 2]))) << c.mode;
    }
}

// The subtitle lasts as long as the two-second video, so the middle frame must show it.
TEST(PlovikCli, DrawsBitmapSubtitlesOverTheVideo)
{
    fs::path dir = make_test_dir("subtitles");
    // Bottom-left block of the 64x36 canvas; shown at 2.5x in a 160x90 window.
    ASSERT_FALSE(write_subtitled_matroska(dir, SDL_Rect{4, 20, 24, 12}, 2).empty());
    RunResult r = run_plovik(dir, "SDL_VIDEODRIVER=dummy SDL_VIDEO_DUMMY_SAVE_FRAMES=1 SDL_AUDIODRIVER=dummy",
                             "-autoexit -noframedrop -x 160 -y 90 subtitled.mkv");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<fs::path> frames = saved_frames(dir);
    ASSERT_GE(frames.size(), 10u);
    // At a scale of 2.5 the block {4, 20, 24, 12} covers x 10 to 70 and y 50 to 80. The point (40,
    // 65) is its centre, and (120, 20) lies in the bare video.
    expect_subtitle_over_video(read_bmp(frames[frames.size() / 2]), 40, 65, 120, 20);
}

// Repeats the picture checks on a real X window, read back from a screenshot and not from SDL's
// saved frames. It is skipped where the X tools are not installed.
TEST(PlovikCli, WindowUnderXvfbShowsPicturesSubtitlesAndVisualisations)
{
    if (system("command -v Xvfb >/dev/null 2>&1 && command -v xwd >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "Xvfb and xwd are installed by scripts/install-deps.sh";
    fs::path dir = make_test_dir("xvfb");
    // All inputs last ten seconds (250 pictures at 25 fps here), so the player is still showing
    // something when the screenshot is taken after the first second.
    write_marker_y4m(dir / "marker.y4m", 64, 36, 250);
    ASSERT_FALSE(write_subtitled_matroska(dir, SDL_Rect{4, 20, 24, 12}, 10).empty());
    write_tone_sequence(dir / "tone.wav", std::vector<int>(10, 440));
    struct Case {
        std::string args;
        void (*check)(const Bitmap &);
    } cases[] = {
        {"-an marker.y4m", [](const Bitmap &b) { expect_marker_picture(b, SDL_Rect{0, 0, 160, 90}, Quadrant::TOP_LEFT); }},
        {"-an -vf hflip marker.y4m",
         [](const Bitmap &b) { expect_marker_picture(b, SDL_Rect{0, 0, 160, 90}, Quadrant::TOP_RIGHT); }},
        {"subtitled.mkv", [](const Bitmap &b) { expect_subtitle_over_video(b, 40, 65, 120, 20); }},
        {"-showmode waves tone.wav",
         [](const Bitmap &b) { EXPECT_GT(count_pixels(b, [](uint32_t p) { return p == 0xffffff; }), 200); }},
        {"-showmode rdft tone.wav",
         [](const Bitmap &b) { EXPECT_GT(count_pixels(b, [](uint32_t p) { return p != 0 && p != 0xffffff; }), 20); }},
    };
    for (const Case &c : cases) {
        // If the run takes no screenshot, read_xwd then finds no file and returns width 0, which
        // the size check below reports.
        fs::remove(dir / "window.xwd");
        // The title must be the one run_under_xvfb passes to its script. A 160x90 window has the
        // shape of the 64x36 video, so the picture fills it without bars.
        RunResult r = run_under_xvfb(dir, "-x 160 -y 90 -window_title plovik-xvfb-test " + c.args, "window.xwd");
        ASSERT_EQ(r.status, 0) << c.args << "\n" << r.output;
        Bitmap shot = read_xwd(dir / "window.xwd");
        ASSERT_EQ(shot.width, 160) << c.args << "\n" << r.output;
        ASSERT_EQ(shot.height, 90) << c.args;
        // The check functions do not know which case they serve; the trace adds the arguments to
        // any failure inside them.
        SCOPED_TRACE(c.args);
        c.check(shot);
    }
}
