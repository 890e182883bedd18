// Writing small ISO base media files for the MP4/MOV tests: raw pictures, PCM and, when
// asked, a stream with reordered pictures, plus tags, chapters and a rotation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format_test_support.h"

struct MovWritten {
    int ret = 0;
    std::vector<PacketCopy> packets;  // as given to the muxer, timestamps in microseconds
};

struct MovWriteSpec {
    const char *format = "mp4";
    const char *movflags = nullptr;
    int video_frames = 10;            // 16x8 yuv420p at 25 fps
    int audio_packets = 5;            // 800 stereo 16-bit frames at 8000 Hz each
    bool reordered = false;           // an extra H.264 stream with B-frame timing
    bool annexb = false;              // ... given in start-code form
    bool tags = true;                 // title, artist, chapters, language, rotation
};

// Writes the file at path. The packets are returned in the order written.
MovWritten write_mov_file(const std::string &path, const MovWriteSpec &spec);

// The types of the top-level boxes of a file, in order ("ftyp moov mdat").
std::string top_level_boxes(const std::string &bytes);

// Opens path (probing) and reads every packet with the timestamps in microseconds.
struct MovReadBack {
    int open_ret = 0;
    TQFormatContext *ctx = nullptr;
    std::vector<PacketCopy> packets;
    ~MovReadBack();
};
void read_mov_file(const std::string &path, MovReadBack *out);
