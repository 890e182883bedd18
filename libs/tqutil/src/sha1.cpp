/*
 * Computes SHA-1 digests of data that may arrive in pieces. sha1_init sets the starting chain
 * values, sha1_update has feed_blocks run sha1_compress on 64-byte blocks, and sha1_final sends
 * the padding through sha1_update before writing the five words as 20 big-endian bytes. The calls
 * must come in that order on one state, and a finished state needs sha1_init before it can hash
 * another message.
 */
#include "hash_algorithms.h"

namespace tqhash {

namespace {

void sha1_compress(Sha1State *s, const uint8_t *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; i++)
        w[i] = rotl32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3], e = s->h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = rotl32(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl32(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old chain values, not replacing them, makes the digest depend on every earlier
    // block.
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
    s->h[4] += e;
}

} // namespace

void sha1_init(Sha1State *s)
{
    *s = Sha1State{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}, 0, {}};
}

void sha1_update(Sha1State *s, const uint8_t *src, size_t len) { feed_blocks(s, src, len, 64, sha1_compress); }

void sha1_final(Sha1State *s, uint8_t *dst)
{
    pad_message(s, 64, 8, true, sha1_update);
    for (int i = 0; i < 5; i++)
        store_be32(dst + 4 * i, s->h[i]);
}

} // namespace tqhash
