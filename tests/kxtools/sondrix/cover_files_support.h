// Audio files that carry a cover picture, one per container, made the way other programs
// make them: FLAC by flac and metaflac, Matroska by mkvmerge, MP3 and MP4 written here from
// the public ID3v2 and ISO base media layouts. Shared by the prober's and the player's tests,
// so it keeps to the standard library and the files helpers of every test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace cover_files {

// The cover: a 64x36 PNG, grey (128) with a red top-left quadrant.
constexpr int kWidth = 64, kHeight = 36;
std::string marker_png();
// A second picture (blue, 16x16) for the cases that add a cover.
std::string blue_png();
// One second of a 44.1 kHz stereo 16-bit tone as WAV.
std::string tone_wav();
// Silent MPEG-1 layer III frames (44.1 kHz, 128 kb/s, stereo): n * 1152 samples.
std::string silent_mp3_frames(int n);
// An ID3v2.3 tag with a title and one APIC frame (front cover, "Front") holding picture.
std::string id3v23_tag_with_cover(const std::string &mime, const std::string &picture);
// An MP4 (brand M4A) with one MPEG audio track of the frames of silent_mp3_frames(n) and
// an item list whose covr item holds the PNG picture.
std::string mp4_with_cover(int frames, const std::string &png);

struct Fixture {
    const char *name;       // "FLAC", ...
    const char *file;       // in the fixture directory
    const char *extension;  // of a copy in the same container
};
// flac.flac, mp3.mp3, mp4.m4a and mkv.mkv; the cover is described as "Front" in all but the
// MP4 file, whose covr item has no description.
const std::vector<Fixture> &fixtures();

// Writes cover.png, blue.png, tone.wav and the four files into dir. Empty on success, else
// what failed (a missing outside program among others).
std::string write_fixtures(const std::filesystem::path &dir);
// Whether flac, metaflac, mkvmerge, mkvinfo, exiftool and mediainfo are all installed.
bool have_outside_tools();

} // namespace cover_files
