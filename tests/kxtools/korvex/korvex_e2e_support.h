// Running the built korvex program and the small media files its end-to-end tests feed it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tqcodec/codec_id.h"
#include "tqutil/common.h"
#include "support/test_files.h"

struct CommandResult {
    std::string all;  // standard output and error
    int status;
};

// Runs korvex with "-hide_banner -nostdin -y" and args (a shell command line).
CommandResult run_korvex(const std::string &args);
// Runs any shell command, collecting its standard output and error.
CommandResult run_shell(const std::string &cmd);

// True when the shell finds the outside program `name`.
bool have_tool(const char *name);
// The lines of a text file, without their line ends.
std::vector<std::string> read_lines(const std::filesystem::path &path);

void put_le(std::string &s, uint32_t v, int bytes);
// 16-bit stereo: a sine on the left, a frame counter on the right, so that every position
// is unique (a shifted, repeated or swapped stretch cannot match the original by chance).
std::string tone_samples(int rate, int frames);
// A 16-bit stereo PCM WAV file around data.
void write_wav(const std::filesystem::path &path, int rate, const std::string &data);
// 16x8 4:2:0 frames at 25 fps; frame n has luma n so that order and loss show.
constexpr int Y4M_FRAMES = 50;
constexpr int Y4M_FRAME_SIZE = 16 * 8 * 3 / 2;
void write_y4m(const std::filesystem::path &path);
// The bytes of the "data" chunk of a WAV file (empty when there is none).
std::string wav_data(const std::filesystem::path &path);

struct TrackReadBack {
    TQMediaType type;
    TQCodecID codec;
    int width, height, sample_rate, channels;
    std::string language;
    std::string filename;
    std::string encoder;  // the "encoder" tag
    int disposition;
    std::string payload;  // every packet's bytes, in order
};

struct FileReadBack {
    int status = -1;
    std::string title;
    std::vector<TrackReadBack> tracks;
};

// Reads a file back through the container library.
FileReadBack read_back(const std::filesystem::path &path);

// An EBML element of a Matroska file written by a test: the ID bytes as written, the size
// in eight bytes (as the layout allows), the body; ebml_uint's body is an eight-byte number.
std::string ebml(uint32_t id, const std::string &body);
std::string ebml_uint(uint32_t id, uint64_t v);
