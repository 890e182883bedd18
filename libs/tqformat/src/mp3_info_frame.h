// The Xing/Info frame at the start of an MP3 file: frame and byte counts, a seek table and
// the encoder's delay and padding, so that readers know the exact length without a scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct Mp3InfoStats {
    uint32_t frames = 0;        // audio frames after the Info frame
    uint32_t bytes = 0;         // the Info frame and the audio frames
    bool variable = false;      // frames of other bit rates than the Info frame's ("Xing", else "Info")
    bool has_delay = false;     // the delay and padding are known (the extension is written)
    int delay = 0;              // encoder delay in samples (the decoder's own not counted)
    int padding = 0;            // samples that pad the last frame (the decoder's delay counted)
    uint16_t music_crc = 0;     // mp3_info_crc16 of the audio frames
    std::vector<uint32_t> frame_ends;  // byte offset after each audio frame, from the first one
};

// An Info frame with the version, rate and mode of the audio frame header `first` (4 bytes)
// and its bit rate when that frame holds the fields (a reader that takes a file of "Info"
// frames for constant bit rate then reads the right rate and length), else the smallest
// bit rate that does; empty when none gives it room.
std::vector<uint8_t> mp3_info_frame_build(const uint8_t first[4], const Mp3InfoStats &st);

// The CRC-16 of the tag's checksum fields, continued over n more bytes from crc.
uint16_t mp3_info_crc16(uint16_t crc, const uint8_t *d, size_t n);
