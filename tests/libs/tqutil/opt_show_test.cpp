/*
 * Checks the help text tq_opt_show2 logs for an option table by capturing the log and searching it
 * for whole lines or fragments. One test lists the options of a live object without filters, the
 * other works from a class pointer and filters by required and rejected flags.
 */
#include <gtest/gtest.h>

#include <string>

#include "opt_fixture.h"

namespace {

TEST(OptShow, ListsOptionsWithTypeRangeDefaultAndConstants)
{
    // The object must outlive the capture block, as its option values and class are read while the
    // listing is made.
    TestObject *obj = test_object_new(false);
    std::string out;
    {
        LogCapture cap;
        tq_opt_show2(obj, nullptr, 0, 0);
        // cap ends with the inner block, so its text is copied out first.
        out = cap.text();
    }
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    EXPECT_EQ(out.rfind("TestObject TQOptions:\n", 0), 0u) << out;
    EXPECT_NE(out.find("  -i                 <int>        .D.V....... an int (from -10 to 100) (default 5)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<flags>"), std::string::npos);
    EXPECT_NE(out.find("     fast            1            .D.V....... go fast\n"), std::string::npos) << out;
    EXPECT_NE(out.find("a string (default hello)\n"), std::string::npos);
    EXPECT_NE(out.find("[<int>]"), std::string::npos);
    EXPECT_NE(out.find("(from I64_MIN to I64_MAX)"), std::string::npos);
    test_object_free(&obj);
}

TEST(OptShow, RequiredAndRejectedFlags)
{
    // An object starts with a pointer to its class, so the address of this local pointer can be
    // passed where an object is expected.
    const TQClass *cls = &test_object_class;
    std::string out;
    {
        LogCapture cap;
        // A class alone is enough, as for catalogue help.
        tq_opt_show2(&cls, nullptr, TQ_OPT_FLAG_AUDIO_PARAM, TQ_OPT_FLAG_ENCODING_PARAM);
        out = cap.text();
    }
    EXPECT_NE(out.find("  -d "), std::string::npos) << out;
    EXPECT_NE(out.find("  -sample_fmt "), std::string::npos);
    EXPECT_EQ(out.find("  -u "), std::string::npos); // audio but rejected for encoding
    EXPECT_EQ(out.find("  -s "), std::string::npos); // not audio
}

} // namespace
