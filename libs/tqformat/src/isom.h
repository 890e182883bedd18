// ISO base media (MP4, QuickTime) pieces shared by the demuxer and the muxer: box names,
// sample-entry tags, the metadata item table and language codes.
#pragma once

#include <cstdint>

#include "tqformat/tqformat.h"

// A box type or sample-entry tag as its four bytes read big-endian.
constexpr uint32_t mov_tag(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] << 24 | (uint32_t)(uint8_t)s[1] << 16 | (uint32_t)(uint8_t)s[2] << 8 |
           (uint8_t)s[3];
}

// The codec tag of a sample entry: the same four characters, first one in the lowest byte.
constexpr uint32_t mov_codec_tag(const char (&s)[5])
{
    return (uint32_t)(uint8_t)s[0] | (uint32_t)(uint8_t)s[1] << 8 | (uint32_t)(uint8_t)s[2] << 16 |
           (uint32_t)(uint8_t)s[3] << 24;
}
constexpr uint32_t mov_swap_tag(uint32_t t)
{
    return t >> 24 | (t >> 8 & 0xFF00) | (t << 8 & 0xFF0000) | t << 24;
}

// Reads the version and flags of a full box; returns the flags.
inline uint32_t mov_read_version_flags(TQIOContext *pb, int *version)
{
    uint32_t vf = tqio_rb32(pb);
    *version = (int)(vf >> 24);
    return vf & 0xFFFFFF;
}

// Sample-entry tags of the codecs carried (video, audio, subtitle and data together), as
// codec tags (the first character in the lowest byte: the byte swap of the box type).
extern const TQCodecTag *const mov_codec_tags[];
// Object type indications of the elementary stream descriptor (esds).
TQCodecID mov_codec_from_object_type(unsigned oti);
unsigned mov_object_type_of(TQCodecID id);

// Uncompressed pictures: the codec tag and depth of a pixel format and back.
// 0 / TQ_PIX_FMT_NONE when the format has no tag.
uint32_t mov_raw_tag(int pix_fmt, int *depth);
int mov_raw_pix_fmt(uint32_t tag, int depth);

// Metadata items of the iTunes-style list (ilst) and the QuickTime user data, with the key
// the library uses for each.
struct MovMetaKey {
    uint32_t tag;
    const char *key;
};
extern const MovMetaKey mov_meta_keys[];
extern const int mov_meta_key_count;
// The key of an item tag, or null.
const char *mov_meta_key_of(uint32_t tag);
// The item tag of a key, or 0.
uint32_t mov_meta_tag_of(const char *key);

// Languages: the packed ISO 639-2/T code of mdhd (three 5-bit letters) and back. A packed
// value below 0x400 is a Macintosh language code. Returns 0 when the code cannot be unpacked
// (out holds 4 bytes).
int mov_lang_unpack(unsigned code, char out[4]);
// The packed form of a three-letter code; 0x55C4 ("und") when lang is not one.
unsigned mov_lang_pack(const char *lang);

// Seconds between 1904-01-01 (the epoch of the file's dates) and 1970-01-01.
constexpr int64_t MOV_EPOCH_OFFSET = 2082844800LL;
