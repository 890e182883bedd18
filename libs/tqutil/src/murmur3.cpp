/*
 * Computes the 128-bit MurmurHash3 of a byte stream as two 64-bit lanes seeded alike. Update hands
 * full 16-byte blocks to the compression step through feed_blocks; final folds in the leftover
 * bytes and the total length. Final changes the lanes, so a state needs init again before its next
 * message. The one-shot function runs the three steps on a local state.
 */
#include "hash_algorithms.h"
#include "tqutil/hash.h"

namespace tqhash {

namespace {

constexpr uint64_t c1 = 0x87c37b91114253d5ULL;
constexpr uint64_t c2 = 0x4cf5ad432745937fULL;

uint64_t final_mix(uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ULL;
    k ^= k >> 33;
    return k;
}

uint64_t mix_k1(uint64_t k1) { return rotl64(k1 * c1, 31) * c2; }
uint64_t mix_k2(uint64_t k2) { return rotl64(k2 * c2, 33) * c1; }

void murmur3_compress(Murmur3State *s, const uint8_t *block)
{
    s->h1 ^= mix_k1(load_le64(block));
    s->h1 = rotl64(s->h1, 27) + s->h2;
    s->h1 = s->h1 * 5 + 0x52dce729;
    s->h2 ^= mix_k2(load_le64(block + 8));
    s->h2 = rotl64(s->h2, 31) + s->h1;
    s->h2 = s->h2 * 5 + 0x38495ab5;
}

} // namespace

void murmur3_init(Murmur3State *s, uint64_t seed) { *s = Murmur3State{seed, seed, 0, {}}; }

void murmur3_update(Murmur3State *s, const uint8_t *src, size_t len)
{
    feed_blocks(s, src, len, 16, murmur3_compress);
}

void murmur3_final(Murmur3State *s, uint8_t *dst)
{
    // The tail of fewer than 16 bytes is mixed in without the block rounds.
    size_t tail = s->length % 16;
    uint64_t k1 = 0, k2 = 0;
    // Packs the leftover bytes little-endian, highest index first. With a tail of 10, k2 takes
    // bytes 9 and 8, and k1 takes bytes 7 down to 0.
    for (size_t i = tail; i > 8; i--)
        k2 = (k2 << 8) | s->block[i - 1];
    for (size_t i = tail < 8 ? tail : 8; i > 0; i--)
        k1 = (k1 << 8) | s->block[i - 1];
    if (tail > 8)
        s->h2 ^= mix_k2(k2);
    if (tail > 0)
        s->h1 ^= mix_k1(k1);
    uint64_t h1 = s->h1 ^ s->length, h2 = s->h2 ^ s->length;
    h1 += h2;
    h2 += h1;
    h1 = final_mix(h1);
    h2 = final_mix(h2);
    h1 += h2;
    h2 += h1;
    store_le64(dst, h1);
    store_le64(dst + 8, h2);
}

} // namespace tqhash

void tq_murmur3_128(const uint8_t *buf, size_t len, uint64_t seed, uint8_t out[16])
{
    tqhash::Murmur3State s;
    tqhash::murmur3_init(&s, seed);
    tqhash::murmur3_update(&s, buf, len);
    tqhash::murmur3_final(&s, out);
}
