/*
 * Checks Base64 in both directions against known vectors and over the full byte range, then the
 * error results. Encoding yields a terminated string or null, while decoding returns the byte
 * count or a negative code that tells malformed text from a short buffer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tqutil/base64.h"
#include "tqutil/common.h"
#include "tqutil/error.h"

namespace {

struct Base64Case {
    const char *plain;
    const char *encoded;
};

// RFC 4648, section 10.
const Base64Case rfc_cases[] = {
    {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

} // namespace

TEST(Base64, EncodesAndDecodesTheRfcVectors)
{
    for (const Base64Case &c : rfc_cases) {
        int n = (int)std::strlen(c.plain);
        char out[TQ_BASE64_SIZE(6)];
        // Passing the exact size for n, not the whole array, proves that the macro leaves enough
        // room.
        ASSERT_NE(tq_base64_encode(out, TQ_BASE64_SIZE(n), (const uint8_t *)c.plain, n), nullptr) << c.plain;
        EXPECT_STREQ(out, c.encoded);
        uint8_t back[16];
        int len = tq_base64_decode(back, c.encoded, sizeof(back));
        ASSERT_EQ(len, n) << c.encoded;
        // Decoded bytes carry no terminator, so the string is built with the returned length.
        EXPECT_EQ(std::string((const char *)back, (size_t)len), c.plain);
    }
}

TEST(Base64, RoundTripsEveryByteValue)
{
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = (uint8_t)i;
    char text[TQ_BASE64_SIZE(256)];
    ASSERT_NE(tq_base64_encode(text, sizeof(text), all, 256), nullptr);
    uint8_t back[256];
    ASSERT_EQ(tq_base64_decode(back, text, sizeof(back)), 256);
    EXPECT_EQ(std::memcmp(all, back, 256), 0);
}

TEST(Base64, RejectsBadInputAndSmallBuffers)
{
    char small[4];
    // One byte encodes to four characters, and the terminator needs a fifth.
    EXPECT_EQ(tq_base64_encode(small, sizeof(small), (const uint8_t *)"f", 1), nullptr);
    uint8_t out[8];
    EXPECT_EQ(tq_base64_decode(out, "Zm9v!", sizeof(out)), ERRTAG_INVALID_DATA);
    // A lone fifth character holds six bits, too few for a byte.
    EXPECT_EQ(tq_base64_decode(out, "Zm9vY", sizeof(out)), ERRTAG_INVALID_DATA);
    // Eight characters decode to six bytes, one more than the buffer takes.
    EXPECT_EQ(tq_base64_decode(out, "Zm9vYmFy", 5), TQERROR(ERANGE));
    // Padding is optional.
    EXPECT_EQ(tq_base64_decode(out, "Zm8", sizeof(out)), 2);
}
