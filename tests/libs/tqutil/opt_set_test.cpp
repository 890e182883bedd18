/*
 * Sets options from text, numbers, typed values and dictionaries, and reads them back. Tables
 * drive the text tests: accepted input is compared with its printed form and then set again, while
 * rejected input must return a given error and leave the old value in place. The remaining tests
 * cover the typed calls, the search through child objects and the entries a dictionary keeps.
 * Where errors are expected, a LogCapture holds back the log lines or lets a test read them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "opt_fixture.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

namespace {

// Reads an option as text and frees the library's buffer. A failed read becomes text with the
// error code, so callers can compare results without handling failure apart.
std::string get_text(void *obj, const char *name)
{
    char *text = nullptr;
    int ret = tq_opt_get(obj, name, 0, &text);
    std::string s = ret < 0 ? "<error " + std::to_string(ret) + ">" : text;
    tq_free(text);
    return s;
}

// Pairs the text given to the setter with the form the getter prints, which may differ: "3:4"
// reads back as "3/4".
struct TextCase {
    const char *name;
    const char *in;
    const char *out;
};

// Numbers are expressions that may use names: "default-1" on i is 5 - 1 = 4, and "1.6" is rounded
// to 2. For i64 a B multiplies by eight after the prefix, so "2kB" is 2 * 1000 * 8 = 16000 and
// "1KiB" is 1024 * 8 = 8192. Flags with a leading sign change the default of 1: "+safe" gives 1 |
// 2 = 3 and "-fast" clears it to 0.
const TextCase text_cases[] = {
    {"i", "42", "42"},
    {"i", "-10", "-10"},
    {"i", "2*3+1", "7"},
    {"i", "max", "100"},
    {"i", "default-1", "4"},
    {"i", "1.6", "2"},
    {"mode", "high", "2"},
    {"mode", "auto", "-1"},
    {"mode", "low+1", "2"},
    {"i64", "9223372036854775807", "9223372036854775807"},
    {"i64", "-9223372036854775808", "-9223372036854775808"},
    {"i64", "0x7fffffffffffffff", "9223372036854775807"},
    {"i64", "1B", "8"}, // a quantity of data may be given in bytes
    {"i64", "2kB", "16000"},
    {"i64", "1KiB", "8192"},
    {"i64", "1.5MB", "12000000"},
    {"i64", "-1MiB", "-8388608"},
    {"i64", "2M", "2000000"}, // prefixes alone stay plain powers
    {"u", "4294967295", "4294967295"},
    {"d", "1.5k", "1500"},
    {"d", "0.1", "0.1"},
    {"d", "-PI", "-3.141592653589793"},
    {"f", "0.1", "0.1"},
    {"s", "x:y=z", "x:y=z"},
    {"q", "3:4", "3/4"},
    {"q", "30000/1001", "30000/1001"},
    {"q", "0.25", "1/4"},
    {"bin", "DEADbeef", "deadbeef"},
    {"bin", "", ""},
    {"dict", "k=v:x=y", "k=v:x=y"},
    {"size", "hd720", "1280x720"},
    {"size", "320x240", "320x240"},
    {"pix_fmt", "rgb24", "rgb24"},
    {"pix_fmt", "none", "none"},
    {"sample_fmt", "fltp", "fltp"},
    {"rate", "ntsc", "30000/1001"},
    {"rate", "50", "50/1"},
    {"duration", "1:02:03.5", "1:02:03.500000"},
    {"duration", "90", "0:01:30.000000"},
    {"duration", "250ms", "0:00:00.250000"},
    {"color", "blue@0.5", "0x0000ff80"},
    {"color", "#102030", "0x102030ff"},
    {"b", "yes", "true"},
    {"b", "off", "false"},
    {"b", "auto", "auto"},
    {"b", "1", "true"},
    {"layout", "mono", "mono"},
    {"flags", "fast+loud", "0x00000005"},
    {"flags", "+safe", "0x00000003"},
    {"flags", "-fast", "0x00000000"},
    {"flags", "safe-safe+loud", "0x00000004"},
    {"flags", "6", "0x00000006"},
    {"ints", "4, 5,6", "4,5,6"},
};

TEST(OptSet, TextOfEveryTypeReadsBack)
{
    // Each case gets a new object, because signed flag text depends on the value already held.
    for (const TextCase &c : text_cases) {
        TestObject *obj = test_object_new(false);
        SCOPED_TRACE(std::string(c.name) + "=" + c.in);
        EXPECT_EQ(tq_opt_set(obj, c.name, c.in, 0), 0);
        std::string out = get_text(obj, c.name);
        EXPECT_EQ(out, c.out);
        // What get gives, set takes back to the same value.
        EXPECT_EQ(tq_opt_set(obj, c.name, out.c_str(), 0), 0);
        // The printed form must be stable: setting it again may not change what is printed.
        EXPECT_EQ(get_text(obj, c.name), c.out);
        test_object_free(&obj);
    }
}

// Holds input that must fail and the exact code expected, so a change from EINVAL to ERANGE is
// noticed too.
struct ErrorCase {
    const char *name;
    const char *in;
    int error;
};

// ERANGE stands for a value that was understood but lies outside the row's bounds, such as 101 for
// i with its limit of 100. EINVAL stands for text that has no usable meaning for the type, such as
// "10abc". An unknown pixel format number counts as EINVAL when it comes as text.
const ErrorCase error_cases[] = {
    {"i", "101", TQERROR(ERANGE)},
    {"i", "-11", TQERROR(ERANGE)},
    {"i", "1e400", TQERROR(ERANGE)},
    {"i", "0/0", TQERROR(EINVAL)}, // NaN
    {"i", "abc", TQERROR(EINVAL)},
    {"i", "10abc", TQERROR(EINVAL)},
    {"i", "", TQERROR(EINVAL)},
    {"i64", "9223372036854775808", TQERROR(ERANGE)}, // 2^63 never reaches a cast
    {"i64", "2^63", TQERROR(ERANGE)},
    {"i64", "-2^63*2", TQERROR(ERANGE)},
    {"u", "-1", TQERROR(ERANGE)},
    {"u", "4294967296", TQERROR(ERANGE)},
    {"f", "1e39", TQERROR(ERANGE)},
    {"d", "0/0", TQERROR(EINVAL)},
    {"q", "1:0", TQERROR(EINVAL)},
    {"q", "101", TQERROR(ERANGE)},
    {"q", "-1:2", TQERROR(ERANGE)},
    {"bin", "abc", TQERROR(EINVAL)},
    {"bin", "zz", TQERROR(EINVAL)},
    {"dict", "novalue", TQERROR(EINVAL)},
    {"size", "10000x10", TQERROR(ERANGE)},
    {"size", "foo", TQERROR(EINVAL)},
    {"size", "-5x10", TQERROR(EINVAL)},
    {"pix_fmt", "nosuchformat", TQERROR(EINVAL)},
    {"pix_fmt", "99999", TQERROR(EINVAL)},
    {"sample_fmt", "s17", TQERROR(EINVAL)},
    {"rate", "0", TQERROR(EINVAL)},
    {"rate", "2000", TQERROR(ERANGE)},
    {"duration", "1:60", TQERROR(EINVAL)},
    {"duration", "-1", TQERROR(ERANGE)},
    {"duration", "5x", TQERROR(EINVAL)},
    {"color", "nosuchcolor", TQERROR(EINVAL)},
    {"color", "red@2", TQERROR(EINVAL)},
    {"b", "maybe", TQERROR(EINVAL)},
    {"b", "2", TQERROR(ERANGE)},
    {"layout", "nonsense", TQERROR(EINVAL)},
    {"flags", "fast+bogus", TQERROR(EINVAL)},
    {"flags", "", TQERROR(EINVAL)},
    {"flags", "fast+", TQERROR(EINVAL)},
    {"mode", "3", TQERROR(ERANGE)},
    {"ints", "1,2,3,4,5", TQERROR(ERANGE)}, // more elements than allowed
    {"ints", "", TQERROR(ERANGE)},          // fewer
    {"ints", "1,x", TQERROR(EINVAL)},
    {"ints", "1,10", TQERROR(ERANGE)}, // element range
    {"exported", "x", TQERROR(EINVAL)}, // read-only
    {"nosuch", "1", ERRTAG_OPTION_NOT_FOUND},
    {"fast", "1", ERRTAG_OPTION_NOT_FOUND}, // constants are not options
    {"d", "6dB", TQERROR(EINVAL)},          // no numeric option is a gain
    {"i64", "-6dB", TQERROR(EINVAL)},
    // Bytes only where the row declares a quantity of data: elsewhere B would multiply a
    // count, a frequency or a level by eight. Every path into a number refuses it.
    {"i", "1B", TQERROR(EINVAL)},
    {"i", "1+1B", TQERROR(EINVAL)},
    {"u", "1kB", TQERROR(EINVAL)},
    {"d", "0.5KiB", TQERROR(EINVAL)},
    {"f", "1MB", TQERROR(EINVAL)},
    {"q", "1B", TQERROR(EINVAL)},
    {"b", "1B", TQERROR(EINVAL)},
    {"flags", "fast+1B", TQERROR(EINVAL)},
    {"mode", "low+1B", TQERROR(EINVAL)},
    {"ints", "1,1B", TQERROR(EINVAL)},
};

TEST(OptSet, RejectsBadValuesAndKeepsTheOldOne)
{
    LogCapture quiet;
    // One object serves all cases, so damage done by a failed set would stay visible in later
    // cases.
    TestObject *obj = test_object_new(false);
    for (const ErrorCase &c : error_cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.in);
        // For names that are not options this is the error text, which must also be the same after
        // the call.
        std::string before = get_text(obj, c.name);
        EXPECT_EQ(tq_opt_set(obj, c.name, c.in, 0), c.error);
        EXPECT_EQ(get_text(obj, c.name), before);
    }
    test_object_free(&obj);
}

// A suffix the option has no use for is told with the option's name, the unit and the text.
TEST(OptSet, NamesTheOptionThatTakesNoSuchSuffix)
{
    struct Case {
        const char *name;
        const char *in;
        const char *message;
    };
    // The quoted part is the number that failed, not always the whole input: for "fast+2kB" it is
    // "2kB", and for the list "1,1KiB" it is the second element.
    const Case cases[] = {
        {"i", "1B", "Option 'i' takes no value in bytes: \"1B\""},
        {"flags", "fast+2kB", "Option 'flags' takes no value in bytes: \"2kB\""},
        {"ints", "1,1KiB", "Option 'ints' takes no value in bytes: \"1KiB\""},
        {"d", "6dB", "Option 'd' takes no decibel value: \"6dB\""},
        {"i64", "-6dB", "Option 'i64' takes no decibel value: \"-6dB\""},
    };
    TestObject *obj = test_object_new(false);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.in);
        // Created anew in each round, which empties the buffer, so a message from an earlier case
        // cannot satisfy this one.
        LogCapture log;
        EXPECT_EQ(tq_opt_set(obj, c.name, c.in, 0), TQERROR(EINVAL));
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }
    test_object_free(&obj);
}

TEST(OptSet, NumbersKeepIntegersExactAndCheckRanges)
{
    LogCapture quiet;
    TestObject *obj = test_object_new(false);
    int64_t v = 0;
    EXPECT_EQ(tq_opt_set_int(obj, "i64", INT64_MAX, 0), 0);
    EXPECT_EQ(tq_opt_get_int(obj, "i64", 0, &v), 0);
    EXPECT_EQ(v, INT64_MAX);
    // 2^62 + 1 needs 63 bits and a double holds 53, so passing through a double would lose the 1.
    // Reading back the exact number shows that integers take a path of their own.
    EXPECT_EQ(tq_opt_set_int(obj, "i64", (int64_t(1) << 62) + 1, 0), 0);
    EXPECT_EQ(obj->i64, (int64_t(1) << 62) + 1);
    // This double is exactly 2^63, one above INT64_MAX. The upper bound in the table is INT64_MAX
    // converted to double, which rounds up to the same 2^63, so a plain comparison with that bound
    // would let it through to an overflowing cast.
    EXPECT_EQ(tq_opt_set_double(obj, "i64", 9223372036854775808.0, 0), TQERROR(ERANGE));
    EXPECT_EQ(obj->i64, (int64_t(1) << 62) + 1);
    EXPECT_EQ(tq_opt_set_double(obj, "d", NAN, 0), TQERROR(EINVAL));
    // Lies below the limit of 100 and is then rounded up to it.
    EXPECT_EQ(tq_opt_set_double(obj, "i", 99.6, 0), 0);
    EXPECT_EQ(obj->i, 100);
    EXPECT_EQ(tq_opt_set_double(obj, "i", 100.4, 0), TQERROR(ERANGE)); // checked before rounding
    // A string option has no numeric form, so the number is refused and not converted to text.
    EXPECT_EQ(tq_opt_set_int(obj, "s", 1, 0), TQERROR(EINVAL));
    EXPECT_EQ(tq_opt_set_int(obj, "exported", 1, 0), TQERROR(EINVAL));

    EXPECT_EQ(tq_opt_set_q(obj, "q", TQRational{3, 4}, 0), 0);
    TQRational q{};
    EXPECT_EQ(tq_opt_get_q(obj, "q", 0, &q), 0);
    EXPECT_EQ(q.num, 3);
    EXPECT_EQ(q.den, 4);
    // A rational may also be set on a double option, where 3/4 is stored as 0.75.
    EXPECT_EQ(tq_opt_set_q(obj, "d", TQRational{3, 4}, 0), 0);
    double d = 0;
    EXPECT_EQ(tq_opt_get_double(obj, "d", 0, &d), 0);
    EXPECT_EQ(d, 0.75);
    // The quotient is what counts against the range: 202/2 is 101, above the limit of 100.
    EXPECT_EQ(tq_opt_set_q(obj, "q", TQRational{202, 2}, 0), TQERROR(ERANGE));
    test_object_free(&obj);
}

TEST(OptSet, TypedSettersAndGetters)
{
    LogCapture quiet;
    TestObject *obj = test_object_new(false);
    const uint8_t bytes[] = {1, 2, 0xfe};
    EXPECT_EQ(tq_opt_set_bin(obj, "bin", bytes, 3, 0), 0);
    // Binary data prints as two lower-case hex digits per byte, with a leading zero kept.
    EXPECT_EQ(get_text(obj, "bin"), "0102fe");
    // No data and length 0 clear the option, leaving a null pointer and a zero size.
    EXPECT_EQ(tq_opt_set_bin(obj, "bin", nullptr, 0, 0), 0);
    EXPECT_EQ(obj->bin, nullptr);
    EXPECT_EQ(obj->bin_size, 0);

    int w = 0, h = 0;
    EXPECT_EQ(tq_opt_set_image_size(obj, "size", 64, 48, 0), 0);
    EXPECT_EQ(tq_opt_get_image_size(obj, "size", 0, &w, &h), 0);
    // Checks both sides at once: 64 * 1000 + 48 = 64048.
    EXPECT_EQ(w * 1000 + h, 64048);
    EXPECT_EQ(tq_opt_set_image_size(obj, "size", -1, 48, 0), TQERROR(ERANGE));

    int fmt = 0;
    EXPECT_EQ(tq_opt_set_pixel_fmt(obj, "pix_fmt", TQ_PIX_FMT_RGBA, 0), 0);
    EXPECT_EQ(tq_opt_get_pixel_fmt(obj, "pix_fmt", 0, &fmt), 0);
    EXPECT_EQ(fmt, TQ_PIX_FMT_RGBA);
    // The typed setter reports an unknown format number as out of range, while the same number
    // given as text is EINVAL.
    EXPECT_EQ(tq_opt_set_pixel_fmt(obj, "pix_fmt", 99999, 0), TQERROR(ERANGE));
    EXPECT_EQ(tq_opt_set_sample_fmt(obj, "sample_fmt", TQ_SAMPLE_FMT_DBL, 0), 0);
    EXPECT_EQ(tq_opt_get_sample_fmt(obj, "sample_fmt", 0, &fmt), 0);
    EXPECT_EQ(fmt, TQ_SAMPLE_FMT_DBL);
    // The setter checks the option's type before anything is stored, so a sample format cannot
    // land in a pixel format field although both are plain ints.
    EXPECT_EQ(tq_opt_set_sample_fmt(obj, "pix_fmt", TQ_SAMPLE_FMT_DBL, 0), TQERROR(EINVAL));

    TQRational rate{};
    EXPECT_EQ(tq_opt_set_video_rate(obj, "rate", TQRational{24000, 1001}, 0), 0);
    EXPECT_EQ(tq_opt_get_video_rate(obj, "rate", 0, &rate), 0);
    EXPECT_EQ(rate.num, 24000);
    EXPECT_EQ(rate.den, 1001);

    // Both start zeroed. The getter fills out with a layout that the caller releases, so each is
    // uninitialised on its own afterwards.
    TQChannelLayout in{}, out{};
    ASSERT_EQ(tq_channel_layout_from_string(&in, "5.1"), 0);
    EXPECT_EQ(tq_opt_set_chlayout(obj, "layout", &in, 0), 0);
    EXPECT_EQ(tq_opt_get_chlayout(obj, "layout", 0, &out), 0);
    EXPECT_EQ(tq_channel_layout_compare(&in, &out), 0);
    tq_channel_layout_uninit(&in);
    tq_channel_layout_uninit(&out);

    TQDictionary *dict = nullptr, *copy = nullptr;
    tq_dict_set(&dict, "key", "value", 0);
    EXPECT_EQ(tq_opt_set_dict_val(obj, "dict", dict, 0), 0);
    // Freed before the value is read back, which proves that the option keeps its own copy. The
    // getter in turn hands out a copy that the caller frees.
    tq_dict_free(&dict);
    EXPECT_EQ(tq_opt_get_dict_val(obj, "dict", 0, &copy), 0);
    ASSERT_NE(tq_dict_get(copy, "key", nullptr, 0), nullptr);
    EXPECT_STREQ(tq_dict_get(copy, "key", nullptr, 0)->value, "value");
    EXPECT_EQ(tq_dict_count(copy), 1);
    tq_dict_free(&copy);

    // A string may be set to null, which get reports as empty text.
    EXPECT_EQ(tq_opt_set(obj, "s", nullptr, 0), 0);
    EXPECT_EQ(obj->s, nullptr);
    EXPECT_EQ(get_text(obj, "s"), "");
    test_object_free(&obj);
}

TEST(OptSet, ChildSearchReachesTheChild)
{
    TestObject *obj = test_object_new(true);
    // Without the search flag the child's option is unknown, even though the object has a child.
    EXPECT_EQ(tq_opt_set(obj, "depth", "4", 0), ERRTAG_OPTION_NOT_FOUND);
    EXPECT_EQ(tq_opt_set(obj, "depth", "4", TQ_OPT_SEARCH_CHILDREN), 0);
    EXPECT_EQ(obj->child->depth, 4);
    int64_t v = 0;
    EXPECT_EQ(tq_opt_get_int(obj, "depth", TQ_OPT_SEARCH_CHILDREN, &v), 0);
    EXPECT_EQ(v, 4);
    test_object_free(&obj);
}

TEST(OptSet, DictionaryLeavesUnknownEntries)
{
    LogCapture quiet;
    TestObject *obj = test_object_new(true);
    TQDictionary *opts = nullptr;
    tq_dict_set(&opts, "s", "abc", 0);
    tq_dict_set(&opts, "label", "kid", 0);
    tq_dict_set(&opts, "unknown", "1", 0);

    // Without child search "label" is unknown too.
    TQDictionary *copy = nullptr;
    // The call replaces the dictionary with the entries it could not use, so it works on a copy
    // and opts stays complete for the second call.
    tq_dict_copy(&copy, opts, 0);
    EXPECT_EQ(tq_opt_set_dict(obj, &copy), 0);
    // "s" was used up; "label" and "unknown" are left.
    EXPECT_EQ(tq_dict_count(copy), 2);
    EXPECT_NE(tq_dict_get(copy, "label", nullptr, 0), nullptr);
    tq_dict_free(&copy);

    EXPECT_EQ(tq_opt_set_dict2(obj, &opts, TQ_OPT_SEARCH_CHILDREN), 0);
    EXPECT_STREQ(obj->s, "abc");
    EXPECT_STREQ(obj->child->label, "kid");
    // The child took "label" this time, so a single entry remains.
    ASSERT_EQ(tq_dict_count(opts), 1);
    EXPECT_NE(tq_dict_get(opts, "unknown", nullptr, 0), nullptr);
    tq_dict_free(&opts);

    // A bad value stops at once and leaves the caller's dictionary whole.
    tq_dict_set(&opts, "u", "-5", 0);
    tq_dict_set(&opts, "unknown", "1", 0);
    // The value -5 is below the lower bound of 0 for u. Both entries are still there afterwards,
    // including the one that failed.
    EXPECT_EQ(tq_opt_set_dict(obj, &opts), TQERROR(ERANGE));
    EXPECT_EQ(tq_dict_count(opts), 2);
    tq_dict_free(&opts);

    // Relies on tq_dict_free having set opts to null just above.
    EXPECT_EQ(tq_opt_set_dict(obj, &opts), 0); // null dictionary: nothing to do
    EXPECT_EQ(opts, nullptr);
    test_object_free(&obj);
}

} // namespace
