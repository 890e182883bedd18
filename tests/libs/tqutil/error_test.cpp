/*
 * Checks the negative error codes and the texts tq_strerror gives for them: tags packed from four
 * bytes, negated errno values of the host, and numbers that are not known.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "tqutil/error.h"

TEST(ErrorTags, HaveTheirFourByteValues)
{
    EXPECT_EQ((uint32_t)ERRTAG_EOF, 0xdfb9b0bbu);
    // The first character sits in the lowest byte, so 'E', 'X', 'I', 'T' packs to 0x54495845
    // before it is negated.
    EXPECT_EQ(ERRTAG_EXIT, -(int)('E' | 'X' << 8 | 'I' << 16 | 'T' << 24));
    EXPECT_EQ(ERRTAG_OPTION_NOT_FOUND, -(int)(0xF8 | 'O' << 8 | 'P' << 16 | 'T' << 24));
}

TEST(ErrorText, EveryTagHasItsOwnText)
{
    const int tags[] = {ERRTAG_EOF, ERRTAG_EXIT, ERRTAG_OPTION_NOT_FOUND, ERRTAG_INVALID_DATA, ERRTAG_BUG,
                        ERRTAG_DECODER_NOT_FOUND, ERRTAG_ENCODER_NOT_FOUND, ERRTAG_FILTER_NOT_FOUND,
                        ERRTAG_PROTOCOL_NOT_FOUND, ERRTAG_BUFFERS, ERRTAG_ERROR_RATE};
    std::set<std::string> seen;
    for (int tag : tags) {
        char buf[TQ_ERROR_MAX_STRING_SIZE];
        EXPECT_EQ(tq_strerror(tag, buf, sizeof(buf)), 0) << tag;
        EXPECT_GT(std::strlen(buf), 0u);
        // The second member is false when the text was already in the set, which catches two tags
        // sharing one text.
        EXPECT_TRUE(seen.insert(buf).second) << buf;
    }
}

TEST(ErrorText, HostErrnoAndUnknownCodes)
{
    char buf[TQ_ERROR_MAX_STRING_SIZE];
    EXPECT_EQ(tq_strerror(TQERROR(ENOMEM), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, std::strerror(ENOMEM));
    // An unknown code is an error, but the buffer is still filled with a generic text.
    EXPECT_LT(tq_strerror(-123456789, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "Error number -123456789 occurred");
    // Four bytes hold three characters and the terminating zero, so the text is cut to fit.
    char tiny[4];
    tq_strerror(ERRTAG_EOF, tiny, sizeof(tiny));
    EXPECT_STREQ(tiny, "End");
}
