/*
 * Exercises the growing print buffer: appending past its internal storage, truncation at a size
 * limit, reuse after clearing, and the escaping helper. Each buffer goes through init, appends and
 * finalize, and a string received from finalize or from the escaper is released with tq_free.
 * Truncation does not stop the length count, which is how the loss shows up afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "tqutil/bprint.h"
#include "tqutil/common.h"
#include "tqutil/mem.h"

TEST(BPrint, GrowsPastTheInternalBuffer)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 0, TQ_BPRINT_SIZE_UNLIMITED);
    std::string expect;
    for (int i = 0; i < 500; i++) {
        tq_bprintf(&bp, "%d,", i);
        expect += std::to_string(i) + ",";
    }
    tq_bprint_chars(&bp, '-', 3);
    // The explicit size takes two of the three characters, hence "xy" below.
    tq_bprint_append_data(&bp, "xyz", 2);
    expect += "---xy";
    EXPECT_TRUE(tq_bprint_is_complete(&bp));
    EXPECT_EQ(bp.len, expect.size());
    char *out = nullptr;
    ASSERT_EQ(tq_bprint_finalize(&bp, &out), 0);
    EXPECT_EQ(out, expect);
    tq_free(out);
}

TEST(BPrint, SizeLimitTruncatesAndIsReported)
{
    struct LimitCase {
        unsigned size_max;
        unsigned text_len;
        bool complete;
    };
    const LimitCase cases[] = {
        {TQ_BPRINT_SIZE_AUTOMATIC, 999, true},  // fits the internal buffer exactly
        {TQ_BPRINT_SIZE_AUTOMATIC, 1000, false},
        {16, 15, true},
        {16, 40, false},
        {2000, 1999, true},
        {2000, 2000, false},
    };
    // Half of the text comes from the fill call and half from the formatted one, so both appending
    // paths meet the limit. With limit 16 and length 40, the 20 fill characters already overflow.
    for (const LimitCase &c : cases) {
        TQBPrint bp;
        tq_bprint_init(&bp, 0, c.size_max);
        tq_bprint_chars(&bp, 'a', c.text_len / 2);
        tq_bprintf(&bp, "%s", std::string(c.text_len - c.text_len / 2, 'b').c_str());
        // The length counts the text requested, not the text stored. A buffer of 16 is complete at
        // 15, because the terminator takes the last byte.
        EXPECT_EQ(bp.len, c.text_len);
        EXPECT_EQ((bool)tq_bprint_is_complete(&bp), c.complete) << c.size_max << " " << c.text_len;
        EXPECT_LT(std::string(bp.str).size(), bp.size); // always terminated inside the buffer
        char *out = nullptr;
        EXPECT_EQ(tq_bprint_finalize(&bp, &out), c.complete ? 0 : TQERROR(ENOMEM));
        ASSERT_NE(out, nullptr); // what fitted is still handed over
        tq_free(out);
    }
}

TEST(BPrint, ClearAndFinalizeWithoutResult)
{
    TQBPrint bp;
    tq_bprint_init(&bp, 5000, TQ_BPRINT_SIZE_UNLIMITED);
    EXPECT_GE(bp.size, 5000u);
    tq_bprintf(&bp, "abc");
    tq_bprint_clear(&bp);
    EXPECT_STREQ(bp.str, "");
    tq_bprintf(&bp, "d");
    EXPECT_STREQ(bp.str, "d");
    // With a null result pointer no string is handed over, so nothing is left to free here.
    EXPECT_EQ(tq_bprint_finalize(&bp, nullptr), 0);
}

TEST(BPrint, EscapeModes)
{
    struct EscapeCase {
        const char *src;
        const char *special;
        TQEscapeMode mode;
        int flags;
        const char *expect;
    };
    // XML mode leaves quotes alone unless a flag asks for them. Backslash mode escapes the special
    // characters, the backslash itself, and spaces at either end; the whitespace flag adds inner
    // spaces, and the strict flag leaves the single quote bare. Quote mode closes the quotation,
    // adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    const EscapeCase cases[] = {
        {"a<b>&\"c'", nullptr, TQ_ESCAPE_MODE_XML, 0, "a&lt;b&gt;&amp;\"c'"},
        {"a\"c'", nullptr, TQ_ESCAPE_MODE_XML, TQ_ESCAPE_FLAG_XML_DOUBLE_QUOTES, "a&quot;c'"},
        {"a\"c'", nullptr, TQ_ESCAPE_MODE_XML, TQ_ESCAPE_FLAG_XML_SINGLE_QUOTES, "a\"c&apos;"},
        {"k=v:w\\", "=:", TQ_ESCAPE_MODE_BACKSLASH, 0, "k\\=v\\:w\\\\"},
        {" pad ", "", TQ_ESCAPE_MODE_BACKSLASH, 0, "\\ pad\\ "},
        {"it's", nullptr, TQ_ESCAPE_MODE_QUOTE, 0, "'it'\\''s'"},
        {"a b", "b", TQ_ESCAPE_MODE_BACKSLASH, TQ_ESCAPE_FLAG_WHITESPACE, "a\\ \\b"},
        {"a'b", "b", TQ_ESCAPE_MODE_BACKSLASH, TQ_ESCAPE_FLAG_STRICT, "a'\\b"},
    };
    for (const EscapeCase &c : cases) {
        char *out = nullptr;
        int len = tq_escape(&out, c.src, c.special, c.mode, c.flags);
        ASSERT_GE(len, 0) << c.src;
        EXPECT_STREQ(out, c.expect) << c.src;
        // The returned length leaves out the terminator.
        EXPECT_EQ((size_t)len, std::string(c.expect).size());
        tq_free(out);
    }
}
