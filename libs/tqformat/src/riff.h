// RIFF pieces shared by the WAV and AVI demuxers, the WAV muxer and the Matroska demuxer
// (bitmap-header tracks).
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

// The PCM codec of a WAVE format tag and sample size; TQ_CODEC_ID_NONE when none fits.
TQCodecID riff_pcm_codec(unsigned tag, int bits);

// The codec of a bitmap header's compression four-character code (not the raw layouts).
TQCodecID riff_video_codec(uint32_t compression);

// The codec (and for raw layouts the pixel format) of a bitmap header's compression code and
// bit count: uncompressed RGB, raw YUV/RGB four-character codes, or riff_video_codec. The
// codec stays TQ_CODEC_ID_NONE (or the format TQ_PIX_FMT_NONE) when neither is known.
void riff_bitmap_codec(uint32_t compression, int bits, TQCodecParameters *par);
