// Routing of names no table row knows to the libraries' option dictionaries.
#include <gtest/gtest.h>

#include <string>

#include "cmdutils_fixture.h"

namespace {

// Checks where route_library_option puts an option: in the global codec, format, scale or resample
// dictionary, or nowhere with an error code. dump flattens a dictionary to "key=value" pairs
// joined by spaces, and to "" when it has no entries, so a test can compare whole contents. Since
// the dictionaries are globals that keep their entries between calls, RouteTest frees them after a
// test, while its members supply the option classes to search and the captured log.
std::string dump(const TQDictionary *d)
{
    std::string s;
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        s += std::string(s.empty() ? "" : " ") + e->key + "=" + e->value;
    return s;
}

class RouteTest : public ::testing::Test {
protected:
    void TearDown() override { free_option_dictionaries(); }
    LogCapture log;
    FixtureClasses classes;
};

TEST_F(RouteTest, EachNameReachesTheDictionaryOfTheClassThatKnowsIt)
{
    struct Case {
        const char *opt;
        const char *arg;
        int ret;
        const char *codec, *format, *scale, *resample;
    };
    // An empty column still asserts something: that dictionary must have no entries. This shows
    // that a failed option leaves nothing behind.
    const Case cases[] = {
        {"b:v", "1M", 0, "b:v=1M", "", "", ""},
        {"vb", "2M", 0, "vb=2M", "", "", ""},          // media letter before a codec option
        {"crf", "20", 0, "crf=20", "", "", ""},        // the codec's private class, a child
        {"probesize", "100", 0, "", "probesize=100", "", ""},
        {"timeout", "5", 0, "", "timeout=5", "", ""},  // a protocol class under the container class
        {"both", "1", 0, "both=1", "both=1", "", ""},
        {"tqs_flags", "bicubic", 0, "", "", "tqs_flags=bicubic", ""},
        {"dither_method", "2", 0, "", "", "", "dither_method=2"},
        {"internal", "1", ERRTAG_OPTION_NOT_FOUND, "", "", "", ""}, // flags word 0: not for callers
        {"nosuch", "1", ERRTAG_OPTION_NOT_FOUND, "", "", "", ""},
        {"srcw", "100", TQERROR(EINVAL), "", "", "", ""},
        {"src_format", "yuv420p", TQERROR(EINVAL), "", "", "", ""},
    };
    for (const Case &c : cases) {
        // Without this, entries pile up: the "vb" row would dump "b:v=1M vb=2M".
        free_option_dictionaries();
        EXPECT_EQ(route_library_option(nullptr, c.opt, c.arg), c.ret) << c.opt;
        EXPECT_EQ(dump(codec_option_dict), c.codec) << c.opt;
        EXPECT_EQ(dump(format_option_dict), c.format) << c.opt;
        EXPECT_EQ(dump(scale_option_dict), c.scale) << c.opt;
        EXPECT_EQ(dump(resample_option_dict), c.resample) << c.opt;
    }
    // The log is not cleared between rows, so one look after the loop covers the whole table.
    EXPECT_TRUE(log.contains("Routing option both to both codec and muxer layer"));
    EXPECT_TRUE(log.contains("Directly using tqscale dimensions/format options is not supported, please use the -s "
                             "or -pix_fmt options"));
}

TEST_F(RouteTest, FlagsTypeValuesWithASignAppend)
{
    ASSERT_EQ(route_library_option(nullptr, "flags", "+x"), 0);
    ASSERT_EQ(route_library_option(nullptr, "flags", "-y"), 0);
    EXPECT_EQ(dump(codec_option_dict), "flags=+x-y");
    // The dictionary still holds "+x-y" here, which is what makes the replacement visible.
    ASSERT_EQ(route_library_option(nullptr, "flags", "z"), 0); // no sign: replaces
    EXPECT_EQ(dump(codec_option_dict), "flags=z");
    ASSERT_EQ(route_library_option(nullptr, "fflags", "+genpts"), 0);
    ASSERT_EQ(route_library_option(nullptr, "fflags", "+genpts"), 0);
    EXPECT_EQ(dump(format_option_dict), "fflags=+genpts+genpts");
    // Only flags-type options append.
    ASSERT_EQ(route_library_option(nullptr, "b", "+1"), 0);
    // The sign in "+2" does not matter for this type, so "+1" is replaced and not extended to
    // "+1+2".
    ASSERT_EQ(route_library_option(nullptr, "b", "+2"), 0);
    EXPECT_EQ(dump(codec_option_dict), "flags=z b=+2");
}

TEST_F(RouteTest, DebugRaisesTheLogLevelEvenWhenNoClassKnowsIt)
{
    // The level outlives a call, so it is put back to INFO before each check; otherwise the second
    // one could pass on the first one's DEBUG.
    tq_log_set_level(LOG_LEVEL_INFO);
    EXPECT_EQ(route_library_option(nullptr, "debug", "1"), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(tq_log_get_level(), LOG_LEVEL_DEBUG);
    tq_log_set_level(LOG_LEVEL_INFO);
    route_library_option(nullptr, "fdebug", "ts");
    EXPECT_EQ(tq_log_get_level(), LOG_LEVEL_DEBUG);
}

TEST_F(RouteTest, TheFallbackRowOfParseOneOptionRoutes)
{
    // A lone empty row ends the table at once, so no name matches and the fallback is reached.
    const OptionDefinition empty[] = {{}};
    // Success is 1 here, unlike the 0 of route_library_option.
    EXPECT_EQ(parse_one_option(nullptr, "b:a:1", "128k", empty), 1);
    EXPECT_EQ(dump(codec_option_dict), "b:a:1=128k");
    EXPECT_EQ(parse_one_option(nullptr, "b", nullptr, empty), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Missing argument for option 'b'"));
}

TEST(RouteWithoutClasses, LayersWithoutAClassAreSkipped)
{
    LogCapture log;
    // Holds the previous getters that set_library_option_class returns, so that the last loop can
    // put them back for later tests.
    LibraryClassGetter saved[LIBRARY_LAYER_NB];
    for (int i = 0; i < LIBRARY_LAYER_NB; i++)
        saved[i] = set_library_option_class((LibraryOptionLayer)i, nullptr);
    EXPECT_EQ(library_option_class(LIBRARY_LAYER_CODEC), nullptr);
    EXPECT_EQ(route_library_option(nullptr, "b", "1"), ERRTAG_OPTION_NOT_FOUND);
    // Null, not just empty: a failed lookup must not create the dictionary.
    EXPECT_EQ(codec_option_dict, nullptr);
    for (int i = 0; i < LIBRARY_LAYER_NB; i++)
        set_library_option_class((LibraryOptionLayer)i, saved[i]);
}

} // namespace
