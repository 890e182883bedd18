/*
 * Computes MD5 digests step by step. Call md5_init first, then md5_update any number of times,
 * then md5_final, which pads the message and writes 16 bytes. The chaining values and the pending
 * input live in the caller's Md5State; only the constant table is shared.
 */
#include <cmath>

#include "hash_algorithms.h"

namespace tqhash {

namespace {

struct Md5Tables {
    uint32_t k[64];
    Md5Tables()
    {
        // The constants are the integer parts of |sin(i + 1)| * 2^32 by definition of the algorithm.
        for (int i = 0; i < 64; i++)
            k[i] = (uint32_t)(uint64_t)std::floor(std::fabs(std::sin((double)(i + 1))) * 4294967296.0);
    }
};

// Built on the first call; C++ makes this initialisation safe across threads.
const Md5Tables &md5_tables()
{
    static const Md5Tables tables;
    return tables;
}

// One row per round, indexed by step modulo 4.
constexpr int shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void md5_compress(Md5State *s, const uint8_t *block)
{
    const uint32_t *k = md5_tables().k;
    uint32_t m[16];
    for (int i = 0; i < 16; i++)
        m[i] = load_le32(block + 4 * i);
    uint32_t a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int g;
        // g picks the message word: step 17 in round 1 gives (5 * 17 + 1) % 16 = 6.
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl32(a + f + k[i] + m[g], shifts[round][i % 4]);
        a = t;
    }
    // Adding the old state chains this block to those before it.
    s->h[0] += a;
    s->h[1] += b;
    s->h[2] += c;
    s->h[3] += d;
}

} // namespace

void md5_init(Md5State *s)
{
    *s = Md5State{{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {}};
}

void md5_update(Md5State *s, const uint8_t *src, size_t len) { feed_blocks(s, src, len, 64, md5_compress); }

void md5_final(Md5State *s, uint8_t *dst)
{
    pad_message(s, 64, 8, false, md5_update);
    for (int i = 0; i < 4; i++)
        store_le32(dst + 4 * i, s->h[i]);
}

} // namespace tqhash
