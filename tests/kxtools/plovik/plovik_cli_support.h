// Running the built player and the small media files and pictures its end-to-end tests
// make and read.
#pragma once

#include <SDL.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>
#include "support/test_files.h"

struct RunResult {
    std::string output; // standard output and error
    int status;
};

// A fresh directory for this test, named after prefix and the process.
// Runs "plovik -hide_banner ARGS" in dir with the environment assignments env (shell words).
RunResult run_plovik(const std::filesystem::path &dir, const std::string &env, const std::string &args);
// Starts the player, waits until `playing` (a file it writes) has data, then sends signo.
RunResult run_plovik_and_signal(const std::filesystem::path &dir, const std::string &env, const std::string &args,
                                const std::filesystem::path &playing, int signo);
// Plays under a fresh X server and saves a screenshot of the window titled by -window_title.
RunResult run_under_xvfb(const std::filesystem::path &dir, const std::string &args, const std::string &shot);

// A 48 kHz stereo 16-bit WAV of one-second sines at half of full scale, one per frequency.
void write_tone_sequence(const std::filesystem::path &path, const std::vector<int> &frequencies);
std::vector<int16_t> read_s16(const std::filesystem::path &path);

struct SoundSpan {
    double seconds = 0;               // from the first to the last sample above silence
    double rms = 0;                   // of channel 0 over the span, 1.0 = full scale
    std::vector<double> frequencies;  // rising zero crossings per whole second of the span
};
SoundSpan find_sound(const std::vector<int16_t> &samples, int channels, int rate);

// YUV 4:2:0 frames at 25 fps: grey with a red top-left quadrant.
void write_marker_y4m(const std::filesystem::path &path, int width, int height, int frames);

struct Bitmap {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb; // 0xRRGGBB, top row first
    uint32_t at(int x, int y) const { return rgb[(size_t)y * width + x]; }
};
// The BMP files SDL's dummy driver saved in dir, in the order they were written.
std::vector<std::filesystem::path> saved_frames(const std::filesystem::path &dir);
Bitmap read_bmp(const std::filesystem::path &path);
Bitmap read_xwd(const std::filesystem::path &path);
enum class Quadrant { TOP_LEFT, TOP_RIGHT, BOTTOM_LEFT, BOTTOM_RIGHT };
// The marker picture fills rect: red in one quadrant, grey in the others.
void expect_marker_picture(const Bitmap &bmp, SDL_Rect rect, Quadrant red);
// Grey frames, each lighter than the one before.
void write_counter_y4m(const std::filesystem::path &path, int width, int height, int frames);
// Matroska with the marker video and a tone as audio, `seconds` long, written by the
// project's transcoder as dir/av.mkv; empty when that failed.
std::filesystem::path write_av_matroska(const std::filesystem::path &dir, int seconds);
// Matroska with `seconds` of grey video and one DVD (bitmap) subtitle over all of it: an
// opaque yellow block at rect of the 64x36 canvas. Empty when writing failed.
std::filesystem::path write_subtitled_matroska(const std::filesystem::path &dir, SDL_Rect rect, int seconds);
// The subtitle's yellow at (x, y) of the picture and the grey video at (gx, gy).
void expect_subtitle_over_video(const Bitmap &bmp, int x, int y, int gx, int gy);
// The numbers after `label` in the status lines of the output.
std::vector<double> status_values(const std::string &output, const std::string &label);
template <class F> int count_pixels(const Bitmap &b, F f)
{
    int n = 0;
    for (uint32_t p : b.rgb)
        n += f(p) ? 1 : 0;
    return n;
}
