// RIFF/WAVE pieces shared by the WAV demuxer and muxer.
#pragma once

#include <cstdint>

#include "tqformat/tqformat.h"

#define WAVE_FORMAT_PCM        0x0001
#define WAVE_FORMAT_IEEE_FLOAT 0x0003
#define WAVE_FORMAT_ALAW       0x0006
#define WAVE_FORMAT_MULAW      0x0007
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

extern const TQCodecTag *const wav_codec_tags[];

// LIST/INFO chunk ids and the metadata keys they carry.
struct RiffInfoTag {
    char id[5];
    const char *key;
};
extern const RiffInfoTag riff_info_tags[];
extern const int riff_info_tag_count;

// The GUID tail shared by the WAVE_FORMAT_EXTENSIBLE sub-formats (after the 2-byte tag).
extern const uint8_t wav_subformat_guid_tail[14];
