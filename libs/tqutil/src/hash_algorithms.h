// The hash algorithms behind tq_hash_*: one state type and four functions per algorithm.
#pragma once

#include <cstddef>
#include <cstdint>

// A namespace of its own: these short names must not meet other code in the same library.
namespace tqhash {

struct Md5State {
    uint32_t h[4];
    uint64_t length; // bytes hashed so far
    uint8_t block[64];
};

struct Sha1State {
    uint32_t h[5];
    uint64_t length;
    uint8_t block[64];
};

struct Sha256State {
    uint32_t h[8];
    uint64_t length;
    uint8_t block[64];
};

struct Sha512State {
    uint64_t h[8];
    uint64_t length; // enough for 2^64 bytes; the 128-bit length field is written with a zero top
    uint8_t block[128];
};

struct Murmur3State {
    uint64_t h1, h2;
    uint64_t length;
    uint8_t block[16];
};

void md5_init(Md5State *s);
void md5_update(Md5State *s, const uint8_t *src, size_t len);
void md5_final(Md5State *s, uint8_t *dst);

void sha1_init(Sha1State *s);
void sha1_update(Sha1State *s, const uint8_t *src, size_t len);
void sha1_final(Sha1State *s, uint8_t *dst);

void sha256_init(Sha256State *s);
void sha256_update(Sha256State *s, const uint8_t *src, size_t len);
void sha256_final(Sha256State *s, uint8_t *dst);

void sha512_init(Sha512State *s);
void sha512_update(Sha512State *s, const uint8_t *src, size_t len);
void sha512_final(Sha512State *s, uint8_t *dst);

void murmur3_init(Murmur3State *s, uint64_t seed);
void murmur3_update(Murmur3State *s, const uint8_t *src, size_t len);
void murmur3_final(Murmur3State *s, uint8_t *dst);

// Feeds whole blocks of `block_size` bytes to `compress`, buffering the rest in `block`.
// `length` counts every byte seen.
template <typename State, typename Compress>
void feed_blocks(State *s, const uint8_t *src, size_t len, size_t block_size, Compress compress)
{
    size_t used = s->length % block_size;
    s->length += len;
    if (used) {
        size_t take = block_size - used < len ? block_size - used : len;
        for (size_t i = 0; i < take; i++)
            s->block[used + i] = src[i];
        src += take;
        len -= take;
        if (used + take < block_size)
            return;
        compress(s, s->block);
    }
    for (; len >= block_size; src += block_size, len -= block_size)
        compress(s, src);
    for (size_t i = 0; i < len; i++)
        s->block[i] = src[i];
}

inline uint32_t rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t rotr32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint64_t rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }
inline uint64_t rotr64(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint32_t load_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
inline uint32_t load_le32(const uint8_t *p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }
inline uint64_t load_be64(const uint8_t *p) { return (uint64_t)load_be32(p) << 32 | load_be32(p + 4); }
inline uint64_t load_le64(const uint8_t *p) { return (uint64_t)load_le32(p + 4) << 32 | load_le32(p); }
inline void store_be32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i)); }
inline void store_le32(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i)); }
inline void store_be64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (56 - 8 * i)); }
inline void store_le64(uint8_t *p, uint64_t v) { for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i)); }

// Merkle-Damgard padding shared by MD5 and the SHA family: 0x80, zeros, then the bit
// length in the last `length_bytes` bytes of a block (big- or little-endian).
template <typename State, typename Update>
void pad_message(State *s, size_t block_size, size_t length_bytes, bool big_endian, Update update)
{
    uint64_t bits = s->length * 8;
    static const uint8_t pad[128] = {0x80};
    size_t used = s->length % block_size;
    size_t fill = used < block_size - length_bytes ? block_size - length_bytes - used
                                                   : 2 * block_size - length_bytes - used;
    update(s, pad, fill);
    uint8_t len_field[16] = {0};
    if (big_endian)
        store_be64(len_field + length_bytes - 8, bits);
    else
        store_le64(len_field, bits);
    update(s, len_field, length_bytes);
}

} // namespace tqhash
