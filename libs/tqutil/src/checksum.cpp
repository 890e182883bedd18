/*
 * Computes CRC-32 and Adler-32 checksums over byte buffers; passing the previous result back in
 * continues the sum over the next chunk.
 */
#include "tqutil/hash.h"

namespace {

struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v()
    {
        // Reflected IEEE 802.3 polynomial.
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            v[i] = c;
        }
    }
};

constexpr CrcTable crc_table;

} // namespace

uint32_t tq_crc32_update(uint32_t crc, const uint8_t *buf, size_t len)
{
    // This inversion undoes the one on return, which makes chaining work; a first call with 0
    // starts from all ones.
    crc = ~crc;
    for (size_t i = 0; i < len; i++)
        crc = crc_table.v[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
    return ~crc;
}

uint32_t tq_adler32_update(uint32_t adler, const uint8_t *buf, size_t len)
{
    constexpr uint32_t mod = 65521;
    // 5552 is the longest run whose sums cannot overflow 32 bits before the reduction.
    constexpr size_t run = 5552;
    // The low half sums the bytes, the high half sums those running sums.
    uint32_t a = adler & 0xffff, b = adler >> 16;
    while (len) {
        size_t n = len < run ? len : run;
        len -= n;
        for (size_t i = 0; i < n; i++) {
            a += buf[i];
            b += a;
        }
        buf += n;
        a %= mod;
        b %= mod;
    }
    return b << 16 | a;
}
