/*
 * Runs the named hash interface and the direct checksum functions against known digests. Most
 * checks go through hex_digest, which allocates a context by name, initialises it, feeds the input
 * in pieces and returns the lower-case hex text. Feeding the same input in different piece sizes
 * shows that buffering between updates does not alter the result. The remaining tests cover the
 * list of names, restarting a context, short output buffers and running checksums.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tqutil/common.h"
#include "tqutil/hash.h"
#include "tqutil/tqstring.h"

namespace {

// An unknown name returns a text that can match no digest, so the caller's comparison fails and
// shows it.
std::string hex_digest(const char *name, const std::string &data, size_t chunk)
{
    TQHashContext *ctx = nullptr;
    if (tq_hash_alloc(&ctx, name) < 0)
        return "alloc failed";
    tq_hash_init(ctx);
    // Empty input makes no update call at all, so the digest is taken straight after init. The
    // last piece is cut to what remains: 43 bytes in steps of 7 give six full pieces and one of a
    // single byte.
    for (size_t pos = 0; pos < data.size(); pos += chunk)
        tq_hash_update(ctx, (const uint8_t *)data.data() + pos, std::min(chunk, data.size() - pos));
    // Two hex digits per digest byte plus the terminating zero.
    uint8_t hex[2 * TQ_HASH_MAX_SIZE + 1];
    tq_hash_final_hex(ctx, hex, sizeof(hex));
    tq_hash_freep(&ctx);
    // EXPECT works in a function that returns a value; the ASSERT forms would not compile here.
    EXPECT_EQ(ctx, nullptr);
    return (const char *)hex;
}

struct Vector {
    const char *hash;
    const char *input;
    const char *digest;
};

// These 56 bytes leave too little room in a 64-byte block for the padding byte and the 8-byte
// length, so the padding spills into a second block.
const char *const abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char *const fox = "The quick brown fox jumps over the lazy dog";

// Published test vectors (FIPS 180 and RFC 1321 examples, zlib's checksums).
const Vector vectors[] = {
    {"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5", fox, "9e107d9d372bb6826bd81d3542a419d6"},
    {"SHA160", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"SHA160", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA160", abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"SHA256", abc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"SHA512", "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {"SHA512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"SHA512", fox,
     "07e547d9586f6a73f73fbac0435ed76951218fb7d0c8d788a309d785436bbb642e93a252a954f23912547d1e8a3b5ed6e1bfd7097821233fa0538f3db854fee6"},
    {"CRC32", "", "00000000"},
    {"CRC32", "abc", "352441c2"},
    {"CRC32", fox, "414fa339"},
    {"adler32", "", "00000001"},
    {"adler32", "abc", "024d0127"},
    {"adler32", fox, "5bdc0fda"},
    {"murmur3", "", "00000000000000000000000000000000"},
};

} // namespace

TEST(Hash, PublishedVectorsInOneAndManyPieces)
{
    // Chunk sizes that straddle every block boundary (16, 64 and 128 bytes).
    for (const Vector &v : vectors)
        for (size_t chunk : {(size_t)1000, (size_t)1, (size_t)7, (size_t)63})
            EXPECT_EQ(hex_digest(v.hash, v.input, chunk), v.digest) << v.hash << " '" << v.input << "' chunk " << chunk;
}

TEST(Hash, MillionTimesA)
{
    // Pieces of 4096 bytes give 244 full updates and a last one of 576. The names below differ in
    // case from those in the table, so the lookup must ignore case.
    const std::string data(1000000, 'a');
    EXPECT_EQ(hex_digest("md5", data, 4096), "7707d6ae4e027c70eea2a935c2296f21");
    EXPECT_EQ(hex_digest("sha160", data, 4096), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    EXPECT_EQ(hex_digest("sha256", data, 4096), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    EXPECT_EQ(hex_digest("SHA512", data, 4096),
              "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
    // Long runs exercise the deferred modulo of adler32.
    EXPECT_EQ(hex_digest("ADLER32", data, 4096), "15d870f9");
    EXPECT_EQ(hex_digest("crc32", data, 4096), "dc25bfbc");
}

TEST(Hash, Murmur3MatchesTheReferenceVerificationValue)
{
    // The reference suite's check: hash keys {0}, {0,1}, ... of lengths 0..255 with seed
    // 256 - length, hash the concatenated results with seed 0; the first four bytes read
    // little-endian are 0x6384BA69 for the x64 128-bit variant.
    uint8_t key[256];
    std::vector<uint8_t> hashes(256 * 16);
    for (int i = 0; i < 256; i++) {
        // Byte i is stored before hashing but lies just past the i bytes hashed now; it first
        // counts in the next round. The seed runs from 256 for the empty key down to 1.
        key[i] = (uint8_t)i;
        tq_murmur3_128(key, (size_t)i, (uint64_t)(256 - i), &hashes[(size_t)i * 16]);
    }
    uint8_t final_hash[16];
    tq_murmur3_128(hashes.data(), hashes.size(), 0, final_hash);
    // The top byte is made unsigned before shifting, since a value of 0x80 or more shifted by 24
    // would not fit a signed int.
    uint32_t verification = final_hash[0] | final_hash[1] << 8 | final_hash[2] << 16 | (uint32_t)final_hash[3] << 24;
    EXPECT_EQ(verification, 0x6384BA69u);

    // The named interface streams the same function with seed 0.
    std::string data(hashes.begin(), hashes.end());
    // 37 bytes are two 16-byte blocks and a tail of 5. Pieces of 5 never end on a block boundary,
    // so partial blocks have to be carried over.
    uint8_t direct[16];
    tq_murmur3_128(hashes.data(), 37, 0, direct);
    char hex[33];
    // Each call writes two digits and a terminator that the next pair overwrites; the last
    // terminator lands in hex[32].
    for (int i = 0; i < 16; i++)
        std::snprintf(hex + 2 * i, 3, "%02x", direct[i]);
    EXPECT_EQ(hex_digest("murmur3", data.substr(0, 37), 5), hex);
}

TEST(Hash, NamesSizesAndErrors)
{
    // Digest sizes in bytes, in the order tq_hash_names lists the algorithms. A new algorithm
    // needs its size at the same position, and the count of 7 below has to follow.
    const int sizes[] = {16, 20, 32, 64, 4, 4, 16};
    int i = 0;
    for (; tq_hash_names(i); i++) {
        TQHashContext *ctx = nullptr;
        ASSERT_EQ(tq_hash_alloc(&ctx, tq_hash_names(i)), 0);
        EXPECT_STREQ(tq_hash_get_name(ctx), tq_hash_names(i));
        EXPECT_EQ(tq_hash_get_size(ctx), sizes[i]) << tq_hash_names(i);
        tq_hash_freep(&ctx);
    }
    EXPECT_EQ(i, 7);
    EXPECT_EQ(tq_hash_names(-1), nullptr);

    // A non-null start value shows that a failed allocation clears the pointer. Freeing the null
    // context afterwards must do nothing.
    TQHashContext *ctx = (TQHashContext *)1;
    EXPECT_EQ(tq_hash_alloc(&ctx, "SHA3"), TQERROR(EINVAL));
    EXPECT_EQ(ctx, nullptr);
    tq_hash_freep(&ctx);
}

TEST(Hash, ReinitStartsOverAndSmallHexBufferIsTruncated)
{
    TQHashContext *ctx = nullptr;
    ASSERT_EQ(tq_hash_alloc(&ctx, "MD5"), 0);
    tq_hash_update(ctx, (const uint8_t *)"junk", 4);
    // A second init has to drop the bytes already fed, or the digest would be that of junkabc.
    tq_hash_init(ctx);
    tq_hash_update(ctx, (const uint8_t *)"abc", 3);
    // Nine bytes hold the first four digest bytes as eight digits, plus the terminator.
    uint8_t hex[9];
    tq_hash_final_hex(ctx, hex, sizeof(hex));
    EXPECT_STREQ((const char *)hex, "90015098");
    tq_hash_freep(&ctx);
}

TEST(Checksum, RunningUpdatesEqualOneShot)
{
    const uint8_t *p = (const uint8_t *)fox;
    size_t n = std::strlen(fox);
    // Each result is passed back in as the next start value. CRC32 starts from 0 and adler32 from
    // 1, which are also their values for empty input.
    EXPECT_EQ(tq_crc32_update(tq_crc32_update(0, p, 10), p + 10, n - 10), 0x414fa339u);
    EXPECT_EQ(tq_adler32_update(tq_adler32_update(1, p, 10), p + 10, n - 10), 0x5bdc0fdau);
}
