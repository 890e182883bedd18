// Cutting a byte stream of self-framed audio (ADTS, MPEG audio) into frames: each frame
// starts with a header that gives its length.
#pragma once

#include <cstdint>
#include <vector>

#include "tqcodec/parser.h"

struct FrameSplitter {
    std::vector<uint8_t> pending;
    std::vector<uint8_t> ready;
};

// The length of the frame whose header starts at p (at least header_size bytes), or 0
// when p holds no valid header.
typedef int (*FrameLengthFn)(TQCodecParserContext *s, const uint8_t *p);

// Byte-stream mode of a parser: consumes buf, and hands out the oldest whole frame. Bytes
// before a valid header are dropped; at the end of the stream (size 0) a frame cut short
// is dropped too. Returns the bytes of buf consumed.
int frame_splitter_parse(TQCodecParserContext *s, FrameSplitter *fs, int header_size, FrameLengthFn length,
                         const uint8_t **out, int *out_size, const uint8_t *buf, int size);
