/*
 * Table-driven checks of the text helpers: token reading, number parsing with unit suffixes,
 * bounded copies, comparison and search without regard to case, and UTF-8 decoding and encoding.
 * The token, number and UTF-8 readers report where they stopped as well as what they read. The
 * tables therefore check both, since a caller goes on from that position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

TEST(Token, ReadsUpToUnescapedTerminators)
{
    struct TokenCase {
        const char *input;
        const char *term;
        const char *token;
        const char *rest;
    };
    const TokenCase cases[] = {
        {"abc:def", ":", "abc", ":def"},
        {"  spaced out  :x", ":", "spaced out", ":x"},
        {"a\\:b:c", ":", "a:b", ":c"},
        {"'quoted: text':c", ":", "quoted: text", ":c"},
        {"keep\\ :x", ":", "keep ", ":x"},
        {"'  inner  '  :x", ":", "  inner  ", ":x"},
        {"label]rest", "]", "label", "]rest"},
        {"", ":", "", ""},
        {"trailing\\", ":", "trailing\\", ""},
    };
    for (const TokenCase &c : cases) {
        // The call advances this pointer, so it works on a copy and c.input still names the row in
        // messages.
        const char *p = c.input;
        char *tok = tq_get_token(&p, c.term);
        ASSERT_NE(tok, nullptr);
        EXPECT_STREQ(tok, c.token) << c.input;
        EXPECT_STREQ(p, c.rest) << c.input;
        // Each token is a separate allocation that the caller has to free.
        tq_free(tok);
    }
}

TEST(Strtod, NumbersWithPrefixesAndSuffixes)
{
    struct NumberCase {
        const char *text;
        double value;
        size_t used;
    };
    // A plain prefix scales by powers of 1000, a following i switches to powers of 1024, and B
    // multiplies by 8, so 1KiB is 1 * 1024 * 8 = 8192. Decibels become an amplitude ratio,
    // 10^(dB/20), which makes 20dB equal to 10. The used column includes leading spaces and the
    // sign, and stops before the first character that does not fit, as in 1.5kx.
    const NumberCase cases[] = {
        {"42", 42, 2},
        {"-1.5e3", -1500, 6},
        {"  +7", 7, 4},
        {"0x1F", 31, 4},
        {"1k", 1000, 2},
        {"1K", 1000, 2},
        {"2M", 2e6, 2},
        {"1G", 1e9, 2},
        {"1Ki", 1024, 3},
        {"3Mi", 3 * 1048576.0, 3},
        {"1KiB", 8192, 4},
        {"1B", 8, 2},
        {"500m", 0.5, 4},
        {"2u", 2e-6, 2},
        {"1.5kx", 1500, 4},
        {"12xyz", 12, 2},
        {"3a", 3e-18, 2}, // a is the atto prefix
        {"1e", 1, 1},    // an exponent without digits is not read
        {"1E", 1e18, 2}, // ... and capital E is then the exa prefix
        {"abc", 0, 0},
        {"", 0, 0},
        {"-6dB", 0.50118723362727224, 4}, // decibels: a gain, never deci times bytes
        {"0dB", 1, 3},
        {"20dB", 10, 4},
        {"1d", 0.1, 2},
        {"1dBx", 1.1220184543019633, 3},
    };
    for (const NumberCase &c : cases) {
        char *tail = nullptr;
        double v = tq_strtod(c.text, &tail);
        EXPECT_DOUBLE_EQ(v, c.value) << c.text;
        // When no number is found the tail equals the start of the text, which is how a caller
        // tells "abc" from a real zero.
        EXPECT_EQ((size_t)(tail - c.text), c.used) << c.text;
    }
    struct UnitCase {
        const char *text;
        unsigned units;
    };
    const UnitCase unit_cases[] = {
        {"42", 0},
        {"1k", TQ_NUMBER_UNIT_SI},
        {"1Ki", TQ_NUMBER_UNIT_BINARY},
        {"1KiB", TQ_NUMBER_UNIT_BINARY | TQ_NUMBER_UNIT_BYTES},
        {"1kB", TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BYTES},
        {"1B", TQ_NUMBER_UNIT_BYTES},
        {"-6dB", TQ_NUMBER_UNIT_DECIBEL},
        {"1d", TQ_NUMBER_UNIT_SI},
        {"x", 0},
    };
    for (const UnitCase &c : unit_cases) {
        // Starts from a value no row expects, so the rows with 0 prove that the units are written
        // even when there is no suffix or no number.
        unsigned units = 99;
        tq_strtod_unit(c.text, nullptr, &units);
        EXPECT_EQ(units, c.units) << c.text;
    }
    char *tail;
    // Overflow gives infinity, yet the whole text still counts as read.
    EXPECT_TRUE(std::isinf(tq_strtod("1e999", &tail)));
    EXPECT_EQ(*tail, 0);
}

TEST(Strings, PrefixesCopiesAndCase)
{
    const char *rest = nullptr;
    EXPECT_TRUE(tq_strstart("video_size", "video", &rest));
    EXPECT_STREQ(rest, "_size");
    // The rest pointer may be null when the caller only wants the answer.
    EXPECT_FALSE(tq_strstart("vid", "video", nullptr));
    EXPECT_TRUE(tq_stristart("VIDEO_size", "video_", &rest));
    EXPECT_STREQ(rest, "size");

    // Room for five characters and the terminator. Both copy functions return the length the full
    // result would have had, so a value of at least the buffer size means it was cut: 8 for the
    // copy, and 2 + 5 = 7 for the append.
    char buf[6];
    EXPECT_EQ(tq_strlcpy(buf, "abcdefgh", sizeof(buf)), 8u);
    EXPECT_STREQ(buf, "abcde");
    tq_strlcpy(buf, "ab", sizeof(buf));
    EXPECT_EQ(tq_strlcat(buf, "cdefg", sizeof(buf)), 7u);
    EXPECT_STREQ(buf, "abcde");

    EXPECT_EQ(tq_strcasecmp("MiXeD", "mixed"), 0);
    EXPECT_LT(tq_strcasecmp("abc", "abd"), 0);
    // When one string is a prefix of the other, the longer one sorts after it.
    EXPECT_GT(tq_strcasecmp("abc", "AB"), 0);
    EXPECT_EQ(tq_strncasecmp("ABCx", "abcy", 3), 0);
    EXPECT_NE(tq_strncasecmp("ABCx", "abcy", 4), 0);
    // A length of zero compares nothing, so the strings count as equal.
    EXPECT_EQ(tq_strncasecmp("a", "b", 0), 0);
}

TEST(Strings, MatchName)
{
    // The name has to equal a whole item of the comma-separated list, ignoring case; a prefix such
    // as "als" is not enough. A null name matches nothing here, while an empty name matches the
    // empty item between two commas.
    EXPECT_TRUE(tq_match_name("alsa", "pulse,ALSA,oss"));
    EXPECT_TRUE(tq_match_name("oss", "pulse,alsa,oss"));
    EXPECT_FALSE(tq_match_name("als", "pulse,alsa"));
    EXPECT_FALSE(tq_match_name("alsa2", "alsa"));
    EXPECT_FALSE(tq_match_name(nullptr, "alsa"));
    EXPECT_TRUE(tq_match_name("", "a,,b"));
}

TEST(Strings, CaseInsensitiveSearch)
{
    struct SearchCase {
        const char *haystack;
        const char *needle;
        int offset;  // -1: not found
    };
    // In "aaab" the attempt at offset 0 fails on its third character, and the search must resume
    // at offset 1 and not after the partial match. An empty needle is found at the start.
    const SearchCase cases[] = {
        {"<pre>\n__###__\n</pre>", "__###__", 6},
        {"Hello World", "WORLD", 6},
        {"aaab", "aab", 1},
        {"abc", "", 0},
        {"abc", "abcd", -1},
        {"", "a", -1},
    };
    for (const SearchCase &c : cases) {
        const char *p = tq_stristr(c.haystack, c.needle);
        EXPECT_EQ(p ? (int)(p - c.haystack) : -1, c.offset) << c.haystack << " / " << c.needle;
    }
}

TEST(Utf8, DecodesAndRejects)
{
    struct Utf8Case {
        std::string bytes;
        unsigned flags;
        int ret;
        int32_t code;
        size_t used;
    };
    // In the failing rows the decoder still moves forward by at least one byte, so a loop that
    // skips bad input comes to an end. The ACCEPT flags each let through one kind of value that is
    // refused by default, while the EXCLUDE flag refuses control codes that otherwise pass, though
    // not the tab.
    const Utf8Case cases[] = {
        {"A", 0, 0, 'A', 1},
        {"\xC3\xA9", 0, 0, 0xE9, 2},
        {"\xE2\x82\xAC", 0, 0, 0x20AC, 3},
        {"\xF0\x9F\x98\x80", 0, 0, 0x1F600, 4},
        {"\xC0\xAF", 0, ERRTAG_INVALID_DATA, 0, 2},      // overlong '/'
        {"\x80", 0, ERRTAG_INVALID_DATA, 0x80, 1},        // lone continuation
        {"\xC3(", 0, ERRTAG_INVALID_DATA, 0xC3, 1},       // cut short; '(' is kept for the next call
        {"\xED\xA0\x80", 0, ERRTAG_INVALID_DATA, 0, 3},   // surrogate
        {"\xED\xA0\x80", TQ_UTF8_FLAG_ACCEPT_SURROGATES, 0, 0xD800, 3},
        {"\xEF\xBF\xBF", 0, ERRTAG_INVALID_DATA, 0, 3},   // U+FFFF
        {"\xEF\xBF\xBF", TQ_UTF8_FLAG_ACCEPT_NON_CHARACTERS, 0, 0xFFFF, 3},
        {"\xF4\x90\x80\x80", 0, ERRTAG_INVALID_DATA, 0, 4}, // above U+10FFFF
        {"\xF4\x90\x80\x80", TQ_UTF8_FLAG_ACCEPT_INVALID_BIG_CODES, 0, 0x110000, 4},
        {std::string("\x01", 1), 0, 0, 1, 1},
        {std::string("\x01", 1), TQ_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES, ERRTAG_INVALID_DATA, 1, 1},
        {"\t", TQ_UTF8_FLAG_EXCLUDE_XML_INVALID_CONTROL_CODES, 0, '\t', 1},
    };
    for (const Utf8Case &c : cases) {
        const uint8_t *p = (const uint8_t *)c.bytes.data();
        int32_t code = -1;
        int ret = tq_utf8_decode(&code, &p, p + c.bytes.size(), c.flags);
        EXPECT_EQ(ret, c.ret) << c.bytes;
        // The code is compared only on success, so its value in the failing rows has no effect on
        // the result.
        if (ret == 0) {
            EXPECT_EQ(code, c.code) << c.bytes;
        }
        EXPECT_EQ((size_t)(p - (const uint8_t *)c.bytes.data()), c.used) << c.bytes;
    }
    // A three-byte sequence with its last byte absent: the decoder fails and stops at the end of
    // the buffer, not beyond it.
    const uint8_t cut[] = {0xE2, 0x82};
    const uint8_t *p = cut;
    int32_t code;
    EXPECT_EQ(tq_utf8_decode(&code, &p, cut + 2, 0), ERRTAG_INVALID_DATA);
    EXPECT_EQ(p, cut + 2);
}

TEST(Utf8, ValidationAndEncodingRoundTrip)
{
    EXPECT_TRUE(tq_utf8_is_valid((const uint8_t *)"h\xC3\xA9llo", 6, 0));
    // Here 0xC3 announces a second byte, but the letter l is no continuation byte.
    EXPECT_FALSE(tq_utf8_is_valid((const uint8_t *)"h\xC3llo", 5, 0));
    // The values sit around the changes in encoded length: 0x7FF is the last two-byte code, 0x800
    // the first of three bytes and 0x10000 the first of four. 0xFFFD stands near the top of the
    // three-byte range because 0xFFFF would be refused when decoded with no flags.
    for (int32_t c : {0x24, 0x7FF, 0x800, 0xFFFD, 0x10000, 0x10FFFD}) {
        uint8_t buf[4];
        int n = tq_utf8_encode(c, buf);
        const uint8_t *p = buf;
        int32_t back = 0;
        ASSERT_EQ(tq_utf8_decode(&back, &p, buf + n, 0), 0) << c;
        EXPECT_EQ(back, c);
        EXPECT_EQ(p, buf + n);
    }
    uint8_t buf[4];
    // A code above 0x10FFFF cannot be encoded, and the returned length is 0.
    EXPECT_EQ(tq_utf8_encode(0x110000, buf), 0);
}
