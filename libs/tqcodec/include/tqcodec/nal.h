// NAL unit streams of H.264 and HEVC in their two layouts: start codes (00 00 01) before
// each unit, as encoders and elementary streams give them, and big-endian length fields,
// as Matroska and MP4 store them with a decoder configuration record in the extradata
// ("avcC" for H.264, "hvcC" for HEVC). Every function reads only the bytes it is given.
#pragma once

#include <cstddef>
#include <cstdint>

// One NAL unit found in a buffer: the payload (header byte first), without start code or
// length field.
struct TQNalUnit {
    const uint8_t *data;
    int size;
};

// Splits a start-code stream into units; at most max_units are stored. Returns the number
// of units in the buffer (may exceed max_units).
int tqcodec_nal_split_annexb(const uint8_t *buf, int size, TQNalUnit *units, int max_units);
// Splits a length-prefixed stream (length_size 1, 2 or 4). Returns the number of units or
// ERRTAG_INVALID_DATA when a length runs past the end.
int tqcodec_nal_split_lengths(const uint8_t *buf, int size, int length_size, TQNalUnit *units, int max_units);

// True when buf starts with a start code (00 00 01 or 00 00 00 01).
bool tqcodec_nal_is_annexb(const uint8_t *buf, int size);

// Rewrites a start-code stream with 4-byte length fields. *out is tq_malloc'ed (padded).
// 0 or an error.
int tqcodec_nal_annexb_to_lengths(const uint8_t *buf, int size, uint8_t **out, int *out_size);
// Rewrites a length-prefixed stream with 4-byte start codes. 0 or an error.
int tqcodec_nal_lengths_to_annexb(const uint8_t *buf, int size, int length_size, uint8_t **out, int *out_size);

// An "avcC" record from start-code parameter sets (SPS and PPS units in buf). *out is
// tq_malloc'ed. 0, or ERRTAG_INVALID_DATA when buf holds no SPS or PPS.
int tqcodec_h264_avcc_from_annexb(const uint8_t *buf, int size, uint8_t **out, int *out_size);
// An "hvcC" record from start-code VPS, SPS and PPS units. 0 or ERRTAG_INVALID_DATA.
int tqcodec_hevc_hvcc_from_annexb(const uint8_t *buf, int size, uint8_t **out, int *out_size);

// The parameter sets of an "avcC" or "hvcC" record as a start-code stream, and the size of
// the record's length fields. 0 or ERRTAG_INVALID_DATA.
int tqcodec_h264_avcc_to_annexb(const uint8_t *rec, int size, uint8_t **out, int *out_size, int *length_size);
int tqcodec_hevc_hvcc_to_annexb(const uint8_t *rec, int size, uint8_t **out, int *out_size, int *length_size);

// Removes emulation-prevention bytes (00 00 03 -> 00 00) from a unit's payload into dst
// (at least size bytes). Returns the new size.
int tqcodec_nal_unescape(const uint8_t *src, int size, uint8_t *dst);
