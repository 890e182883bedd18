// MPEG audio (layers I-III) frame headers.
#pragma once

#include <cstdint>

struct MpaFrameInfo {
    int frame_size;   // bytes, header included
    int sample_rate;
    int channels;
    int samples;      // per channel
    int bit_rate;     // bits per second
    int layer;
};

// Reads the four header bytes at h. true for a valid header (free-format frames are not).
bool mpa_read_header(const uint8_t *h, MpaFrameInfo *info);
