// Option rows and typed values: conversions, prefixes, per-stream lists, table rules.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

#include "cmdutils_fixture.h"
#include "tqutil/mem.h"

namespace {

// Table rows locate these fields with offsetof, and parse() passes the struct's address as the
// base. A field's type must therefore match its row's type: a duration row writes an int64_t, a
// list row a SpecifiedOptionList.
struct Targets {
    int flag;
    int i;
    int64_t i64;
    float f;
    double d;
    int64_t dur;
    char *s;
    SpecifiedOptionList codecs;  // per-stream strings
    SpecifiedOptionList meta;    // plain specifier strings
    SpecifiedOptionList frames;  // per-stream int64
    SpecifiedOptionList copyts;  // per-stream bool
    SpecifiedOptionList offsets; // per-stream durations
};

int handler_calls = 0;
// Counts calls that fail as well as those that succeed, so a count of zero proves the handler was
// not reached. The null check comes before strcmp because rows without an argument may pass none.
int counting_handler(void *, const char *, const char *arg)
{
    handler_calls++;
    return arg && !strcmp(arg, "fail") ? TQERROR(EINVAL) : 0;
}

// Like the transcoder's device option: "list" prints the devices and stops the program.
int device_handler(void *, const char *, const char *arg)
{
    return !strcmp(arg, "list") ? ERRTAG_EXIT : TQERROR(EINVAL);
}

constexpr int OFF = OPT_FLAG_AT_OFFSET;
// OPT_FLAG_OUTPUT is here because a per-file row must also name a kind of file; OptionTableRules
// below checks that rule.
constexpr int LIST = OPT_FLAG_AT_OFFSET | OPT_FLAG_SPECIFIER_LIST | OPT_FLAG_PER_FILE | OPT_FLAG_OUTPUT;
// "c" and "codec" write to the same list, and canonical_name links the alias to its target. The
// last row, with a null name, ends the table.
constexpr OptionDefinition table[] = {
    {"flag", OPT_TYPE_BOOL, OFF, {.off = offsetof(Targets, flag)}, "a flag", nullptr, {}},
    {"int", OPT_TYPE_INT, OFF, {.off = offsetof(Targets, i)}, "an int", nullptr, {}},
    {"int64", OPT_TYPE_INT64, OFF, {.off = offsetof(Targets, i64)}, "an int64", nullptr, {}},
    {"float", OPT_TYPE_FLOAT, OFF, {.off = offsetof(Targets, f)}, "a float", nullptr, {}},
    {"double", OPT_TYPE_DOUBLE, OFF, {.off = offsetof(Targets, d)}, "a double", nullptr, {}},
    {"dur", OPT_TYPE_DURATION, OFF, {.off = offsetof(Targets, dur)}, "a duration", nullptr, {}},
    {"str", OPT_TYPE_STRING, OFF, {.off = offsetof(Targets, s)}, "a string", nullptr, {}},
    {"c", OPT_TYPE_STRING, LIST | OPT_FLAG_PER_STREAM, {.off = offsetof(Targets, codecs)}, "codec", nullptr, {}},
    {"codec", OPT_TYPE_STRING, LIST | OPT_FLAG_PER_STREAM | OPT_FLAG_ALIAS, {.off = offsetof(Targets, codecs)},
     "codec", nullptr, {.canonical_name = "c"}},
    {"metadata", OPT_TYPE_STRING, LIST, {.off = offsetof(Targets, meta)}, "metadata", nullptr, {}},
    {"frames", OPT_TYPE_INT64, LIST | OPT_FLAG_PER_STREAM, {.off = offsetof(Targets, frames)}, "frames", nullptr, {}},
    {"copyts", OPT_TYPE_BOOL, LIST | OPT_FLAG_PER_STREAM, {.off = offsetof(Targets, copyts)}, "copy", nullptr, {}},
    {"itsoffset", OPT_TYPE_DURATION, LIST | OPT_FLAG_PER_STREAM, {.off = offsetof(Targets, offsets)}, "offset",
     nullptr, {}},
    {"run", OPT_TYPE_FUNC, OPT_FLAG_TAKES_ARG, {.func_arg = counting_handler}, "run", nullptr, {}},
    {"noarg", OPT_TYPE_FUNC, 0, {.func_arg = counting_handler}, "no argument", nullptr, {}},
    {"quit", OPT_TYPE_FUNC, OPT_FLAG_EXIT_AFTER, {.func_arg = counting_handler}, "exit after", nullptr, {}},
    {"init_hw_device", OPT_TYPE_FUNC, OPT_FLAG_TAKES_ARG, {.func_arg = device_handler}, "device", nullptr, {}},
    {nullptr, 0, 0, {}, nullptr, nullptr, {}},
};
// Checks the table's rules at compile time; a negative result means no row breaks them.
// OptionTableRules runs the same function on tables that are meant to fail.
static_assert(option_table_first_bad_row(table) < 0);

class OptionsTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void reset()
    {
        // Frees the previous string first, because reset() also runs between the cases of one
        // test. The lists are not touched here; TearDown() releases them.
        tq_freep(&t.s);
        // 77 is a marker that no successful case stores, so finding it afterwards shows that a
        // failed parse wrote nothing.
        t.flag = t.i = 77;
        t.i64 = 77;
        t.f = 77;
        t.d = 77;
        t.dur = 77;
        // Must come from the library's allocator, since the string is later released with
        // tq_freep.
        t.s = tq_strdup("old");
        handler_calls = 0;
    }
    void TearDown() override
    {
        tq_freep(&t.s);
        for (SpecifiedOptionList *l : {&t.codecs, &t.meta, &t.frames, &t.copyts, &t.offsets})
            specified_option_list_uninit(l);
    }
    // Returns 1 when the argument was used, 0 when it was not and still belongs to the caller, and
    // a negative code on failure or exit.
    int parse(const char *opt, const char *arg) { return parse_one_option(&t, opt, arg, table); }

    // Zeroed so that the first reset() finds a null string pointer and not an indeterminate one.
    Targets t = {};
    LogCapture log;
};

TEST_F(OptionsTest, LookupTakesTheFirstRowThatTheNameStartsWithUpToAColon)
{
    struct Case {
        const char *typed;
        const char *row;
    };
    // The name is compared whole, up to the first colon: "c:v:0" finds "c", while "cx" and the
    // prefix "in" find nothing. One leading slash is skipped, so "//str" still has a slash in
    // front and fails.
    const Case cases[] = {
        {"c", "c"}, {"c:v:0", "c"}, {"codec:a", "codec"}, {"/c:v", "c"}, {"/str", "str"},
        {"cx", nullptr}, {"in", nullptr}, {"//str", nullptr},
    };
    for (const Case &c : cases) {
        // A failed lookup returns the terminating row, not a null pointer, so callers test
        // po->name.
        const OptionDefinition *po = lookup_option_row(table, c.typed);
        if (c.row)
            EXPECT_STREQ(po->name, c.row) << c.typed;
        else
            EXPECT_EQ(po->name, nullptr) << c.typed;
    }
}

// Every typed row, with the value stored or the exact message; failures leave the
// target (preset to 77 / "old") unchanged.
TEST_F(OptionsTest, ConvertsEveryTypeWithRangeChecks)
{
    struct Case {
        const char *opt;
        const char *arg;
        double stored; // for numeric rows
        const char *message;
    };
    // Failures fall into three kinds: text that is not wholly a number ("10abc", the empty
    // string), a number outside the range (2147483648 is INT_MAX + 1, and 1e400 overflows to
    // infinity), and a fraction given to an integer row. A float row accepts 1e60 and stores
    // infinity. Durations are stored in microseconds, so 01:02.5 is 62.5 seconds, or 62500000. In
    // rows with a message, the stored column is unused.
    const Case cases[] = {
        {"int", "42", 42, nullptr},
        {"int", "-2147483648", INT_MIN, nullptr},
        {"int", "1k", 1000, nullptr},
        {"int", "2147483648", 0,
         "The value for int was 2147483648 which is not within -2147483648.000000 - 2147483647.000000"},
        {"int", "1.5", 0, "Expected int64 for int but found 1.5"},
        {"int", "10abc", 0, "Expected number for int but found: 10abc"},
        {"int", "", 0, "Expected number for int but found: "},
        {"int", "1e400", 0, "The value for int was 1e400 which is not within"},
        {"int", "nan", 0, "The value for int was nan which is not within"},
        {"int64", "-nan", 0, "The value for int64 was -nan which is not within"},
        {"int64", "-9223372036854775808", (double)INT64_MIN, nullptr},
        {"int64", "1e19", 0, "The value for int64 was 1e19 which is not within"},
        {"int64", "2.5", 0, "Expected int64 for int64 but found 2.5"},
        {"float", "0.25", 0.25, nullptr},
        {"float", "1e60", INFINITY, nullptr},
        {"float", "x", 0, "Expected number for float but found: x"},
        {"double", "-2.5", -2.5, nullptr},
        {"double", "3M", 3e6, nullptr},
        {"double", "3..", 0, "Expected number for double but found: 3.."},
        {"dur", "1.5", 1500000, nullptr},
        {"dur", "01:02.5", 62500000, nullptr},
        {"dur", "abc", 0, "Invalid duration for option dur: abc"},
    };
    for (const Case &c : cases) {
        // Restores the markers and empties the log, so both the value and the message checked
        // below come from this case alone.
        reset();
        log.clear();
        int ret = parse(c.opt, c.arg);
        // Reads back the field that the row writes, as a double. The int64 values in this table,
        // such as -2^63, survive that conversion exactly; larger odd integers have their own test
        // below.
        const double got = !strcmp(c.opt, "int")     ? t.i
                           : !strcmp(c.opt, "int64") ? (double)t.i64
                           : !strcmp(c.opt, "float") ? t.f
                           : !strcmp(c.opt, "double") ? t.d
                                                      : (double)t.dur;
        if (c.message) {
            EXPECT_LT(ret, 0) << c.opt << " " << c.arg;
            EXPECT_TRUE(log.contains(c.message)) << c.arg << ": " << log.text();
            EXPECT_EQ(got, 77) << c.opt << " " << c.arg;
        } else {
            EXPECT_EQ(ret, 1) << c.opt << " " << c.arg << ": " << log.text();
            EXPECT_EQ(got, c.stored) << c.opt << " " << c.arg;
        }
    }
}

// Float and double rows take any number the parser reads, NaN included.
TEST_F(OptionsTest, FloatingRowsAcceptNotANumber)
{
    ASSERT_EQ(parse("double", "nan"), 1);
    // NaN compares unequal to itself, so EXPECT_EQ could not check it. The integer rows above
    // refuse the same text as out of range.
    EXPECT_TRUE(std::isnan(t.d));
    ASSERT_EQ(parse("float", "nan"), 1);
    EXPECT_TRUE(std::isnan(t.f));
}

TEST_F(OptionsTest, Int64KeepsExactIntegersAndTakesTwoToThe63AsTheLargest)
{
    struct Case {
        const char *arg;
        int64_t stored;
    };
    // 9007199254740993 is 2^53 + 1, which would come back as 9007199254740992 if it went through a
    // double. 9223372036854775808 is 2^63, one more than INT64_MAX; as doubles the two are equal,
    // and the stored result is INT64_MAX.
    const Case cases[] = {
        {"9007199254740993", 9007199254740993LL}, // not representable as a double
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", INT64_MAX},
        {"-9223372036854775807", -INT64_MAX},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(parse("int64", c.arg), 1) << c.arg;
        EXPECT_EQ(t.i64, c.stored) << c.arg;
    }
}

TEST_F(OptionsTest, StringReplacesTheOldTextAndKeepsItWhenTheCopyFails)
{
    ASSERT_EQ(parse("str", "new"), 1);
    EXPECT_STREQ(t.s, "new");
    std::string big(4096, 'x');
    // Limits single allocations to 1024 bytes, so copying the 4096-character value fails. The
    // limit is raised again right after the call, before the assertions, so that it cannot affect
    // later allocations.
    tq_max_alloc(1024);
    int ret = parse("str", big.c_str());
    tq_max_alloc(INT_MAX);
    EXPECT_EQ(ret, TQERROR(ENOMEM));
    // The old text survives, so the copy has to succeed before the previous string is released.
    EXPECT_STREQ(t.s, "new");
}

TEST_F(OptionsTest, BooleanRowsTakeNoArgumentAndTheirNoFormStoresZero)
{
    // A result of 0 tells the caller that "next-word" was not consumed and is still to be parsed
    // as the next argument.
    EXPECT_EQ(parse("flag", "next-word"), 0);
    EXPECT_EQ(t.flag, 1);
    EXPECT_EQ(parse("noflag", "next-word"), 0);
    EXPECT_EQ(t.flag, 0);
    // "no" before a row that is not boolean applies that row with the next word.
    EXPECT_EQ(parse("noint", "5"), 1);
    EXPECT_EQ(t.i, 5);
}

TEST_F(OptionsTest, FunctionRowsReportUseOfTheArgumentFailuresAndExit)
{
    EXPECT_EQ(parse("run", "x"), 1);
    EXPECT_EQ(parse("noarg", "x"), 0);
    // The handler itself returns 0 here; the exit code comes from the row's OPT_FLAG_EXIT_AFTER.
    EXPECT_EQ(parse("quit", nullptr), ERRTAG_EXIT);
    // One call each from "run", "noarg" and "quit", so the handler runs even for the row that ends
    // the program.
    EXPECT_EQ(handler_calls, 3);

    log.clear();
    EXPECT_EQ(parse("run", "fail"), TQERROR(EINVAL));
    char err[TQ_ERROR_MAX_STRING_SIZE];
    EXPECT_TRUE(log.contains(std::string("Failed to set value 'fail' for option 'run': ") +
                             tq_err2str(TQERROR(EINVAL), err)))
        << log.text();

    // The device listing ends the program without being reported as a failure.
    log.clear();
    EXPECT_EQ(parse("init_hw_device", "list"), ERRTAG_EXIT);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(parse("init_hw_device", "bad"), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Failed to set value 'bad' for option 'init_hw_device'"));

    log.clear();
    // A null argument means the command line ended after the option. Function rows need
    // OPT_FLAG_TAKES_ARG to demand a value, whereas the "int" row below demands one by its type.
    EXPECT_EQ(parse("run", nullptr), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Missing argument for option 'run'")) << log.text();
    EXPECT_EQ(parse("int", nullptr), TQERROR(EINVAL));
}

TEST_F(OptionsTest, UnknownNameEndsInTheOptionNotFoundText)
{
    // The distinct code lets a caller tell an unknown name from a bad value, which gives EINVAL.
    EXPECT_EQ(parse("nosuch", "1"), ERRTAG_OPTION_NOT_FOUND);
    char err[TQ_ERROR_MAX_STRING_SIZE];
    EXPECT_TRUE(log.contains(std::string("Failed to set value '1' for option 'nosuch': ") +
                             tq_err2str(ERRTAG_OPTION_NOT_FOUND, err)))
        << log.text();
}

TEST_F(OptionsTest, SlashPrefixReadsTheValueFromAFile)
{
    TempDir dir;
    // The trailing newline is part of the expected value, because file content is taken as it
    // stands. The number file below is therefore written without one.
    std::string path = dir.write("value.txt", "line one\nline two\n");
    ASSERT_EQ(parse("/str", path.c_str()), 1);
    EXPECT_STREQ(t.s, "line one\nline two\n");

    std::string num = dir.write("num.txt", "123");
    ASSERT_EQ(parse("/int", num.c_str()), 1);
    EXPECT_EQ(t.i, 123);

    log.clear();
    // A boolean row has no argument that could come from a file. The message names the option
    // without its slash.
    EXPECT_EQ(parse("/flag", path.c_str()), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains(
        "Requested to load an argument from file for an option 'flag' which does not take an argument"));

    log.clear();
    std::string missing = dir.path() + "/missing.txt";
    EXPECT_EQ(parse("/run", missing.c_str()), TQERROR(EINVAL));
    EXPECT_EQ(parse("/str", missing.c_str()), TQERROR(EINVAL));
    EXPECT_TRUE(log.contains("Error reading the value for option 'str' from file: " + missing)) << log.text();
    // The file is read before the handler runs, so a missing file means no call at all, and the
    // string target keeps its earlier text.
    EXPECT_EQ(handler_calls, 0);
    EXPECT_STREQ(t.s, "line one\nline two\n");
}

TEST_F(OptionsTest, SpecifierListsRecordSpecifierStorageTypeAndCanonicalRow)
{
    ASSERT_EQ(parse("c:v", "h264"), 1);
    ASSERT_EQ(parse("codec:a:1", "pcm"), 1);
    ASSERT_EQ(parse("c", "copy"), 1);
    ASSERT_EQ(t.codecs.nb_opt, 3);
    EXPECT_STREQ(t.codecs.opt[0].specifier, "v");
    EXPECT_EQ(t.codecs.opt[0].stream_spec.media_type, TQMEDIA_TYPE_VIDEO);
    EXPECT_STREQ(t.codecs.opt[0].u.str, "h264");
    EXPECT_STREQ(t.codecs.opt[1].specifier, "a:1");
    EXPECT_EQ(t.codecs.opt[1].stream_spec.idx, 1);
    EXPECT_STREQ(t.codecs.opt[2].specifier, "");
    // An option without a specifier still gets an element, with empty text and media type -1,
    // meaning no type was requested.
    EXPECT_EQ(t.codecs.opt[2].stream_spec.media_type, -1);
    EXPECT_EQ(t.codecs.type, OPT_TYPE_STRING);
    EXPECT_STREQ(t.codecs.opt_canon->name, "c"); // the alias reports under its target

    // List elements use a storage type that can differ from the row's type: booleans are kept as
    // int and durations as int64. Code reading the union must follow the list's type field, not
    // the row's.
    ASSERT_EQ(parse("copyts:v", nullptr), 0);
    EXPECT_EQ(t.copyts.type, OPT_TYPE_INT);
    EXPECT_EQ(t.copyts.opt[0].u.i, 1);
    ASSERT_EQ(parse("itsoffset:a", "2"), 1);
    EXPECT_EQ(t.offsets.type, OPT_TYPE_INT64);
    // Two seconds, in microseconds.
    EXPECT_EQ(t.offsets.opt[0].u.i64, 2000000);

    // A plain specifier list keeps the text without parsing it as a stream specifier.
    ASSERT_EQ(parse("metadata:s:a:0", "language=eng"), 1);
    EXPECT_STREQ(t.meta.opt[0].specifier, "s:a:0");
    EXPECT_EQ(t.meta.opt[0].stream_spec.meta_key, nullptr);
}

TEST_F(OptionsTest, FailedStoreLeavesNoElementInTheList)
{
    ASSERT_EQ(parse("frames:v", "10"), 1);
    // The two failures occur in different steps, value conversion and specifier parsing ("a:a"
    // gives the stream type twice). Neither may leave a half-filled element, so the count stays at
    // 1 and the first entry is intact.
    EXPECT_EQ(parse("frames:a", "ten"), TQERROR(EINVAL)); // bad value
    EXPECT_EQ(parse("frames:a:a", "5"), TQERROR(EINVAL)); // bad specifier
    EXPECT_TRUE(log.contains("Stream type specified multiple times"));
    ASSERT_EQ(t.frames.nb_opt, 1);
    EXPECT_EQ(t.frames.opt[0].u.i64, 10);
    EXPECT_STREQ(t.frames.opt[0].specifier, "v");
}

TEST(OptionTableRules, EachBrokenRuleIsReportedAsAnAssertion)
{
    int v = 0;
    // The per-file flag is set without saying which kind of file the row applies to.
    const OptionDefinition per_file_without_kind[] = {
        {"a", OPT_TYPE_INT, OPT_FLAG_PER_FILE, {.dst_ptr = &v}, "", nullptr, {}}, {}};
    // The first row is valid, so the expected index 1 shows that the check goes past good rows and
    // reports the position of the bad one. OPT_FLAG_TAKES_ARG is refused on value rows because
    // their type already decides whether an argument follows.
    const OptionDefinition value_row_with_takes_arg[] = {
        {"ok", OPT_TYPE_INT, OPT_FLAG_PER_FILE | OPT_FLAG_INPUT, {.dst_ptr = &v}, "", nullptr, {}},
        {"b", OPT_TYPE_INT, OPT_FLAG_TAKES_ARG, {.dst_ptr = &v}, "", nullptr, {}}, {}};
    // A function row holds a handler, not a storage location, so neither an offset nor a list flag
    // fits it. This table and the next break the same rule through different flags.
    const OptionDefinition func_at_offset[] = {
        {"c", OPT_TYPE_FUNC, OPT_FLAG_AT_OFFSET, {.off = 0}, "", nullptr, {}}, {}};
    const OptionDefinition func_list[] = {
        {"d", OPT_TYPE_FUNC, OPT_FLAG_SPECIFIER_LIST, {.off = 0}, "", nullptr, {}}, {}};
    struct Case {
        const OptionDefinition *table;
        int bad_row;
        const char *condition;
    };
    // The condition is matched as part of the logged assertion text, so rewording a rule's
    // expression means updating it here too. The parser's own table comes last as the passing
    // case: index -1, result 0.
    const Case cases[] = {
        {per_file_without_kind, 0, "OPT_FLAG_INPUT | OPT_FLAG_OUTPUT | OPT_FLAG_DECODER"},
        {value_row_with_takes_arg, 1, "!(po->flags & OPT_FLAG_TAKES_ARG)"},
        {func_at_offset, 0, "OPT_FLAG_AT_OFFSET | OPT_FLAG_SPECIFIER_LIST"},
        {func_list, 0, "OPT_FLAG_AT_OFFSET | OPT_FLAG_SPECIFIER_LIST"},
        {table, -1, nullptr},
    };
    for (const Case &c : cases) {
        LogCapture log;
        EXPECT_EQ(option_table_first_bad_row(c.table), c.bad_row);
        EXPECT_EQ(option_table_check_rules(c.table), c.condition ? ERRTAG_BUG : 0);
        if (c.condition) {
            EXPECT_TRUE(log.contains("Assertion ")) << log.text();
            EXPECT_TRUE(log.contains(c.condition)) << log.text();
            EXPECT_TRUE(log.contains(" failed at kxtools/cmdutils:")) << log.text();
        }
    }
}

TEST(ParseNumberChecked, NamesTheTypeAndChecksTheRange)
{
    struct Case {
        const char *text;
        OptionValueType type;
        double min, max;
        double value;
        const char *message;
    };
    // Both bounds are inclusive, as 1 and -1 pass for the range -1 to 1. NaN is refused even
    // between -1e30 and 1e30, and for an integer type it is reported as a range error, not as a
    // fraction.
    const Case cases[] = {
        {"1", OPT_TYPE_INT, -1, 1, 1, nullptr},
        {"-1", OPT_TYPE_INT, -1, 1, -1, nullptr},
        {"2", OPT_TYPE_INT, -1, 1, 0, "The value for ctx was 2 which is not within -1.000000 - 1.000000"},
        {"0.5", OPT_TYPE_INT, -1, 1, 0, "Expected int for ctx but found 0.5"},
        {"0.5", OPT_TYPE_INT64, -1, 1, 0, "Expected int64 for ctx but found 0.5"},
        {"0.5", OPT_TYPE_DOUBLE, -1, 1, 0.5, nullptr},
        {"nan", OPT_TYPE_DOUBLE, -1, 1, 0, "The value for ctx was nan which is not within -1.000000 - 1.000000"},
        {"nan", OPT_TYPE_INT64, -1e30, 1e30, 0, "The value for ctx was nan which is not within"},
        {"1x", OPT_TYPE_INT64, 0, 10, 0, "Expected number for ctx but found: 1x"},
    };
    for (const Case &c : cases) {
        LogCapture log;
        // A marker that no case expects as a result, so finding it after a failure shows that the
        // output was not written.
        double out = -99;
        int ret = parse_number_checked("ctx", c.text, c.type, c.min, c.max, &out);
        if (c.message) {
            EXPECT_EQ(ret, TQERROR(EINVAL)) << c.text;
            EXPECT_TRUE(log.contains(c.message)) << c.text << ": " << log.text();
            EXPECT_EQ(out, -99);
        } else {
            EXPECT_EQ(ret, 0) << c.text;
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(ReadFileToString, ReturnsTheWholeFileOrNull)
{
    TempDir dir;
    // Large, with a different last character, so that a read that stopped early or lost the end
    // would fail the comparison.
    std::string big(70000, 'a');
    big[69999] = 'z';
    std::string path = dir.write("big.txt", big);
    char *text = read_file_to_string(path.c_str());
    ASSERT_NE(text, nullptr);
    // This conversion stops at the first zero byte, so it also checks that the returned text is
    // terminated right after the content.
    EXPECT_EQ(std::string(text), big);
    tq_free(text);

    std::string empty = dir.write("empty.txt", "");
    text = read_file_to_string(empty.c_str());
    // An empty file gives an allocated empty string. Null is left to mean that reading failed, and
    // the caller frees the result in both successful cases.
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "");
    tq_free(text);

    LogCapture log;
    std::string missing = dir.path() + "/none";
    EXPECT_EQ(read_file_to_string(missing.c_str()), nullptr);
    EXPECT_TRUE(log.contains("Error opening file " + missing + ".")) << log.text();
}

} // namespace
