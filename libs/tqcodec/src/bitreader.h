// A big-endian bit reader over a bounded buffer, with the Exp-Golomb codes of the video
// bitstreams. Reading past the end gives zeros and sets `overrun`, so callers check once.
#pragma once

#include <cstddef>
#include <cstdint>

struct BitReader {
    const uint8_t *data;
    size_t size_bits;
    size_t pos;
    bool overrun;
};

inline void br_init(BitReader *b, const uint8_t *data, size_t size)
{
    b->data = data;
    b->size_bits = size * 8;
    b->pos = 0;
    b->overrun = false;
}

inline unsigned br_bit(BitReader *b)
{
    if (b->pos >= b->size_bits) {
        b->overrun = true;
        return 0;
    }
    unsigned v = (b->data[b->pos >> 3] >> (7 - (b->pos & 7))) & 1;
    b->pos++;
    return v;
}

inline uint64_t br_bits(BitReader *b, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 1 | br_bit(b);
    return v;
}

inline void br_skip(BitReader *b, size_t n)
{
    if (b->pos + n > b->size_bits) {
        b->overrun = true;
        b->pos = b->size_bits;
        return;
    }
    b->pos += n;
}

// Unsigned Exp-Golomb; longer than 31 leading zeros is damage and reads as overrun.
inline uint32_t br_ue(BitReader *b)
{
    int zeros = 0;
    while (!br_bit(b)) {
        if (b->overrun || ++zeros > 31) {
            b->overrun = true;
            return 0;
        }
    }
    return (uint32_t)((UINT64_C(1) << zeros) - 1 + br_bits(b, zeros));
}

inline int32_t br_se(BitReader *b)
{
    uint32_t k = br_ue(b);
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

inline size_t br_left(const BitReader *b)
{
    return b->pos < b->size_bits ? b->size_bits - b->pos : 0;
}
