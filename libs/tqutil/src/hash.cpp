/*
 * Offers several digests and checksums behind one context, so callers choose an algorithm by name
 * and then drive it the same way. The table index found at allocation becomes the context's id,
 * and that id selects the union member which init, update and final work on. Allocation already
 * initialises the context, so data can be fed at once. After a final call, the context must be
 * initialised again before it hashes another message.
 */
#include "tqutil/hash.h"

#include <cstdio>
#include <cstring>

#include "hash_algorithms.h"
#include "tqutil/common.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

using namespace tqhash;

namespace {

struct HashType {
    const char *name;
    int size;
};

// The order must match hash_types: tq_hash_alloc casts a table index to this enum, and the name
// and size getters index the table with it.
enum HashId { HASH_MD5, HASH_SHA160, HASH_SHA256, HASH_SHA512, HASH_CRC32, HASH_ADLER32, HASH_MURMUR3 };

constexpr HashType hash_types[] = {
    {"MD5", 16}, {"SHA160", 20}, {"SHA256", 32}, {"SHA512", 64}, {"CRC32", 4}, {"adler32", 4}, {"murmur3", 16},
};

} // namespace

struct TQHashContext {
    HashId id;
    union {
        Md5State md5;
        Sha1State sha1;
        Sha256State sha256;
        Sha512State sha512;
        Murmur3State murmur3;
        uint32_t checksum;
    } state;
};

int tq_hash_alloc(TQHashContext **ctx, const char *name)
{
    if (!ctx || !name)
        return TQERROR(EINVAL);
    *ctx = nullptr;
    for (size_t i = 0; i < TQ_ARRAY_ELEMS(hash_types); i++) {
        // Names match without regard to case, so "md5" finds "MD5".
        if (tq_strcasecmp(name, hash_types[i].name) != 0)
            continue;
        TQHashContext *c = (TQHashContext *)tq_mallocz(sizeof(TQHashContext));
        if (!c)
            return TQERROR(ENOMEM);
        c->id = (HashId)i;
        tq_hash_init(c);
        *ctx = c;
        return 0;
    }
    return TQERROR(EINVAL);
}

const char *tq_hash_names(int i)
{
    return i >= 0 && (size_t)i < TQ_ARRAY_ELEMS(hash_types) ? hash_types[i].name : nullptr;
}

const char *tq_hash_get_name(const TQHashContext *ctx) { return hash_types[ctx->id].name; }

int tq_hash_get_size(const TQHashContext *ctx) { return hash_types[ctx->id].size; }

void tq_hash_init(TQHashContext *ctx)
{
    switch (ctx->id) {
    case HASH_MD5: md5_init(&ctx->state.md5); break;
    case HASH_SHA160: sha1_init(&ctx->state.sha1); break;
    case HASH_SHA256: sha256_init(&ctx->state.sha256); break;
    case HASH_SHA512: sha512_init(&ctx->state.sha512); break;
    case HASH_CRC32: ctx->state.checksum = 0; break;
    // Adler-32 starts at 1, unlike CRC32 above, so an empty message yields 00000001.
    case HASH_ADLER32: ctx->state.checksum = 1; break;
    case HASH_MURMUR3: murmur3_init(&ctx->state.murmur3, 0); break;
    }
}

void tq_hash_update(TQHashContext *ctx, const uint8_t *src, size_t len)
{
    // With no bytes to add, src is not touched and may be null.
    if (!len)
        return;
    switch (ctx->id) {
    case HASH_MD5: md5_update(&ctx->state.md5, src, len); break;
    case HASH_SHA160: sha1_update(&ctx->state.sha1, src, len); break;
    case HASH_SHA256: sha256_update(&ctx->state.sha256, src, len); break;
    case HASH_SHA512: sha512_update(&ctx->state.sha512, src, len); break;
    case HASH_CRC32: ctx->state.checksum = tq_crc32_update(ctx->state.checksum, src, len); break;
    case HASH_ADLER32: ctx->state.checksum = tq_adler32_update(ctx->state.checksum, src, len); break;
    case HASH_MURMUR3: murmur3_update(&ctx->state.murmur3, src, len); break;
    }
}

void tq_hash_final(TQHashContext *ctx, uint8_t *dst)
{
    switch (ctx->id) {
    case HASH_MD5: md5_final(&ctx->state.md5, dst); break;
    case HASH_SHA160: sha1_final(&ctx->state.sha1, dst); break;
    case HASH_SHA256: sha256_final(&ctx->state.sha256, dst); break;
    case HASH_SHA512: sha512_final(&ctx->state.sha512, dst); break;
    // Checksums read as the big-endian number, as their usual hex form shows them.
    case HASH_CRC32:
    case HASH_ADLER32: store_be32(dst, ctx->state.checksum); break;
    case HASH_MURMUR3: murmur3_final(&ctx->state.murmur3, dst); break;
    }
}

// Writes at most size bytes, terminator included, and cuts the digest at a whole byte. For MD5,
// size 33 gives all 32 digits, while size 10 gives (10 - 1) / 2 = 4 bytes, so 8 digits and the
// terminator at dst[8].
void tq_hash_final_hex(TQHashContext *ctx, uint8_t *dst, int size)
{
    // tq_hash_final takes no length, so this buffer must hold the longest digest, the 64 bytes of
    // SHA512.
    uint8_t digest[TQ_HASH_MAX_SIZE];
    tq_hash_final(ctx, digest);
    // Tested after finalising, so the context is used up even when nothing can be written.
    if (size <= 0)
        return;
    int bytes = tq_hash_get_size(ctx);
    if (bytes > (size - 1) / 2)
        bytes = (size - 1) / 2;
    static constexpr char hex[] = "0123456789abcdef";
    for (int i = 0; i < bytes; i++) {
        dst[2 * i] = (uint8_t)hex[digest[i] >> 4];
        dst[2 * i + 1] = (uint8_t)hex[digest[i] & 15];
    }
    dst[2 * bytes] = 0;
}

void tq_hash_freep(TQHashContext **ctx)
{
    if (ctx)
        tq_freep(ctx);
}
