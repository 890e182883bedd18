// VorbisComment blocks (the tags of Vorbis, Opus, Theora and FLAC streams) and the FLAC
// header pieces that the Ogg and native FLAC formats share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqformat/tqformat.h"

// Adds the comments of a block (vendor string, count, "KEY=value" entries, all lengths
// little-endian) to *dict. Pictures and entries without '=' are skipped. 0 or
// ERRTAG_INVALID_DATA for a block whose lengths run past its end.
int vorbiscomment_parse(const uint8_t *buf, size_t size, TQDictionary **dict);
// The block for m (with vendor), optionally followed by the framing bit Vorbis needs.
std::string vorbiscomment_build(const char *vendor, const TQDictionary *m, bool framing_bit);

// STREAMINFO (34 bytes): sample rate, channels, bits per sample and total samples.
struct FlacStreamInfo {
    int min_block, max_block;
    int sample_rate, channels, bits;
    int64_t total_samples;  // 0 when unknown
};
int flac_parse_streaminfo(const uint8_t *buf, size_t size, FlacStreamInfo *info);
// The samples of the FLAC frame that starts buf, from its header's block-size code; 0 when
// buf does not start with a frame header.
int flac_frame_samples(const uint8_t *buf, size_t size);
// Sets codec parameters from a STREAMINFO block (extradata becomes the 34 bytes). 0 or an error.
int flac_set_parameters(TQCodecParameters *par, const uint8_t *info, size_t size);
