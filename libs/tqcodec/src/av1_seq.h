// AV1 sequence header fields and OBU walking, shared by the av1C writer, the parser and
// the configuration reader.
#pragma once

#include <cstddef>
#include <cstdint>

struct Av1SeqFields {
    unsigned profile, level, tier, high_bitdepth, twelve_bit, mono, sub_x, sub_y, chroma_pos;
    unsigned max_width, max_height;
    unsigned primaries, transfer, matrix;  // 2 (unspecified) without a colour description
    unsigned full_range;
};

// Reads a sequence header OBU's payload up to its colour configuration. false when short.
bool av1_read_sequence_header(const uint8_t *p, size_t size, Av1SeqFields *f);

// The next OBU of p[*pos..size): its type, payload and payload size; *pos moves past it.
// 1 for an OBU, 0 at the end, -1 when a header or size runs past the end.
int av1_next_obu(const uint8_t *p, int size, int *pos, int *type, const uint8_t **payload, int *len);
