// Named hashes and checksums behind one interface: MD5, SHA160 (SHA-1), SHA256, SHA512,
// CRC32 (IEEE), adler32 and murmur3 (the 128-bit x64 variant, seed 0).
#pragma once

#include <cstddef>
#include <cstdint>

#define TQ_HASH_MAX_SIZE 64

struct TQHashContext;

// Allocates a context for the hash called `name` (case-insensitive) into *ctx.
// Returns 0, EINVAL for an unknown name, or ENOMEM.
int tq_hash_alloc(TQHashContext **ctx, const char *name);
// The i-th hash name, or null past the end.
const char *tq_hash_names(int i);
const char *tq_hash_get_name(const TQHashContext *ctx);
// Size of the digest in bytes.
int tq_hash_get_size(const TQHashContext *ctx);
// Starts a new digest; call before the first update and after each final.
void tq_hash_init(TQHashContext *ctx);
void tq_hash_update(TQHashContext *ctx, const uint8_t *src, size_t len);
// Writes the digest (tq_hash_get_size bytes) into dst.
void tq_hash_final(TQHashContext *ctx, uint8_t *dst);
// Writes the digest as lower-case hex into dst of `size` bytes, terminated; a small
// buffer gets the leading bytes of the digest only.
void tq_hash_final_hex(TQHashContext *ctx, uint8_t *dst, int size);
void tq_hash_freep(TQHashContext **ctx);

// Running checksums for callers that checksum packet by packet.
// Start adler32 from 1 and CRC32 from 0; pass the previous result to continue.
uint32_t tq_adler32_update(uint32_t adler, const uint8_t *buf, size_t len);
uint32_t tq_crc32_update(uint32_t crc, const uint8_t *buf, size_t len);
// One-shot 128-bit murmur3 with a seed; out gets h1 then h2, each little-endian.
void tq_murmur3_128(const uint8_t *buf, size_t len, uint64_t seed, uint8_t out[16]);
