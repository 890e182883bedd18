// MPEG audio (layers I-III) frame headers.
#pragma once

#include <cstdint>

struct MpaFrameInfo {
    int version;      // 1, 2, or 25 for MPEG-2.5
    int frame_size;   // bytes, header included
    int sample_rate;
    int channels;
    int samples;      // per channel
    int bit_rate;     // bits per second
    int layer;
};

// Reads the four header bytes at h (the container and the codec read frames alike). true for a valid header (free-format frames are not).
bool mpa_read_header(const uint8_t *h, MpaFrameInfo *info);
