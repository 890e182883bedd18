// Stream specifiers: the grammar, its errors, and matching against streams and groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmdutils_fixture.h"
#include "stream_fixture.h"

namespace {

// Parses specifier texts into a ParsedStreamSpec and matches them against the streams and groups
// of a StreamFixture. The usual path is stream_spec_parse_text, then a matcher for each candidate,
// then stream_spec_reset to release the texts the specifier holds; stream_spec_check does the
// whole path in one call. is_empty tests for the zeroed state left by a failed parse. That differs
// from successfully parsing "", which sets the index and media type to -1.
bool is_empty(const ParsedStreamSpec &ss)
{
    return !ss.idx && !ss.designator && !ss.designator_value && !ss.media_type && !ss.no_apic && !ss.usable_only &&
           !ss.disposition && !ss.meta_key && !ss.meta_val && !ss.remainder;
}

class StreamSpecTest : public ::testing::Test {
protected:
    // Returns the indexes of the matching streams in ascending order. The text must parse with no
    // remainder, and a parse failure is reported without ending the calling test.
    std::vector<int> matching_streams(const char *text)
    {
        ParsedStreamSpec ss = {};
        EXPECT_EQ(stream_spec_parse_text(&ss, text, false, nullptr), 0) << text << ": " << log.text();
        std::vector<int> out;
        for (int i = 0; i < fx.nb_streams(); i++)
            if (stream_spec_matches(&ss, fx.ctx(), fx.stream(i), nullptr))
                out.push_back(i);
        // Releases the metadata texts, which a specifier such as "m:language:eng" allocates.
        stream_spec_reset(&ss);
        return out;
    }
    // The same steps with the group matcher, over the two groups that the fixture builds.
    std::vector<int> matching_groups(const char *text)
    {
        ParsedStreamSpec ss = {};
        EXPECT_EQ(stream_spec_parse_text(&ss, text, false, nullptr), 0) << text;
        std::vector<int> out;
        for (int i = 0; i < 2; i++)
            if (stream_group_spec_matches(&ss, fx.ctx(), fx.group(i), nullptr))
                out.push_back(i);
        stream_spec_reset(&ss);
        return out;
    }

    LogCapture log;
    FixtureClasses classes;
    StreamFixture fx;
};

TEST_F(StreamSpecTest, ParsesEveryForm)
{
    // An idx or media_type of -1 means the text did not give one; 0 would not do for idx, since it
    // is a real index, as in "p:3:a:0".
    struct Case {
        const char *text;
        int idx, designator;
        long long value;
        int media_type, no_apic, usable, disposition;
        const char *key, *val;
    };
    // Numbers may be decimal or hexadecimal: "0x10" is 16, and "#0x1100" is 4096 + 256 = 4352, the
    // same ID as "i:4352". In the metadata row the compiler turns each double backslash into one,
    // so the parser sees an escaped colon and keeps it as part of the key "a:b" and the value
    // "c:d".
    const Case cases[] = {
        {"", -1, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, nullptr, nullptr},
        {"3", 3, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, nullptr, nullptr},
        {"0x10", 16, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, nullptr, nullptr},
        {"V", -1, SPEC_DESIGNATOR_NONE, 0, TQMEDIA_TYPE_VIDEO, 1, 0, 0, nullptr, nullptr},
        {"t", -1, SPEC_DESIGNATOR_NONE, 0, TQMEDIA_TYPE_ATTACHMENT, 0, 0, 0, nullptr, nullptr},
        {"p:3:a:0", 0, SPEC_DESIGNATOR_PROGRAM, 3, TQMEDIA_TYPE_AUDIO, 0, 0, 0, nullptr, nullptr},
        {"#0x1100", -1, SPEC_DESIGNATOR_STREAM_ID, 4352, -1, 0, 0, 0, nullptr, nullptr},
        {"i:4352", -1, SPEC_DESIGNATOR_STREAM_ID, 4352, -1, 0, 0, 0, nullptr, nullptr},
        {"g:#7", -1, SPEC_DESIGNATOR_GROUP_ID, 7, -1, 0, 0, 0, nullptr, nullptr},
        {"g:i:9:v", -1, SPEC_DESIGNATOR_GROUP_ID, 9, TQMEDIA_TYPE_VIDEO, 0, 0, 0, nullptr, nullptr},
        {"g:1", -1, SPEC_DESIGNATOR_GROUP_INDEX, 1, -1, 0, 0, 0, nullptr, nullptr},
        {"disp:default+forced:a", -1, SPEC_DESIGNATOR_NONE, 0, TQMEDIA_TYPE_AUDIO, 0, 0,
         TQ_DISPOSITION_DEFAULT | TQ_DISPOSITION_FORCED, nullptr, nullptr},
        {"a:m:language:eng", -1, SPEC_DESIGNATOR_NONE, 0, TQMEDIA_TYPE_AUDIO, 0, 0, 0, "language", "eng"},
        {"m:language", -1, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, "language", nullptr},
        {"m:a\\:b:c\\:d", -1, SPEC_DESIGNATOR_NONE, 0, -1, 0, 0, 0, "a:b", "c:d"},
        {"v:u", -1, SPEC_DESIGNATOR_NONE, 0, TQMEDIA_TYPE_VIDEO, 0, 1, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        ParsedStreamSpec ss = {};
        ASSERT_EQ(stream_spec_parse_text(&ss, c.text, false, nullptr), 0) << c.text << ": " << log.text();
        EXPECT_EQ(ss.idx, c.idx) << c.text;
        EXPECT_EQ(ss.designator, c.designator) << c.text;
        EXPECT_EQ(ss.designator_value, c.value) << c.text;
        EXPECT_EQ(ss.media_type, c.media_type) << c.text;
        EXPECT_EQ(ss.no_apic, c.no_apic) << c.text;
        EXPECT_EQ(ss.usable_only, c.usable) << c.text;
        EXPECT_EQ(ss.disposition, c.disposition) << c.text;
        // "-" replaces a null text on both sides, because a std::string cannot be built from a
        // null pointer.
        EXPECT_EQ(ss.meta_key ? std::string(ss.meta_key) : "-", c.key ? c.key : "-") << c.text;
        EXPECT_EQ(ss.meta_val ? std::string(ss.meta_val) : "-", c.val ? c.val : "-") << c.text;
        EXPECT_EQ(ss.remainder, nullptr) << c.text;
        stream_spec_reset(&ss);
    }
}

TEST_F(StreamSpecTest, ErrorsLeaveAnEmptySpecifier)
{
    struct Case {
        const char *text;
        const char *message;
    };
    // The order of designators does not matter for the conflict: "p" then "#" fails just as "g"
    // then "p" does. "vv" is reported whole, since a type letter counts only when the text ends or
    // a separator follows it. After a complete part such as "0", the reported rest includes its
    // colon.
    const Case cases[] = {
        {"a:a", "Stream type specified multiple times"},
        {"p:1:#2", "Cannot combine multiple program/group designators in a single stream specifier"},
        {"g:#1:p:2", "Cannot combine multiple program/group designators in a single stream specifier"},
        {"vv", "Trailing garbage at the end of a stream specifier: vv"},
        {"m:language:eng:m:x", "Trailing garbage at the end of a stream specifier: :m:x"},
        {"0:a", "Trailing garbage at the end of a stream specifier: :a"},
        {"g:x", "Expected stream group idx/ID, got: x"},
        {"g:#", "Expected stream group idx/ID, got: "},
        {"p:x", "Expected program ID, got: x"},
        {"#y", "Expected stream ID, got: y"},
        {"p:99999999999999999999", "Expected program ID, got: 99999999999999999999"},
        {"4294967297", "Stream index out of range: 4294967297"}, // never wrapped to 1
        {"disp:nosuch", "Invalid disposition specifier"},
        {"disp:default:disp:forced", "Multiple disposition specifiers"},
    };
    for (const Case &c : cases) {
        // Several rows share a message, so a leftover from the previous row could hide a missing
        // one.
        log.clear();
        ParsedStreamSpec ss = {};
        // Leaves the key "title" and the value "x" in ss, so the failing parse below starts from a
        // used specifier and must clear these fields as well.
        stream_spec_parse_text(&ss, "m:title:x", true, nullptr); // texts to free on reuse
        EXPECT_EQ(stream_spec_parse_text(&ss, c.text, false, nullptr), TQERROR(EINVAL)) << c.text;
        EXPECT_TRUE(log.contains(c.message)) << c.text << ": " << log.text();
        EXPECT_TRUE(is_empty(ss)) << c.text;
    }
}

TEST_F(StreamSpecTest, RemainderIsKeptWhenTheCallerAllowsIt)
{
    struct Case {
        const char *text;
        const char *remainder;
    };
    // Unlike the error message, the remainder drops the separator: "0:a" leaves "a", not ":a".
    // When nothing is left over it is null and not an empty string.
    const Case cases[] = {
        {"m:language:eng:m:x", "m:x"}, {"0:a", "a"}, {"a:xyz", "xyz"}, {"vv", "vv"}, {"v", nullptr},
    };
    for (const Case &c : cases) {
        ParsedStreamSpec ss = {};
        ASSERT_EQ(stream_spec_parse_text(&ss, c.text, true, nullptr), 0) << c.text;
        EXPECT_EQ(ss.remainder ? std::string(ss.remainder) : "-", c.remainder ? c.remainder : "-") << c.text;
        stream_spec_reset(&ss);
    }
}

TEST_F(StreamSpecTest, MatchesStreams)
{
    struct Case {
        const char *text;
        std::vector<int> streams;
    };
    // An index counts within what the other parts select. Audio streams are 2, 3 and 4, so "a:1"
    // is stream 3, while "p:3:a:1" counts in program 3 (streams 3 and 4) and gives 4. Joined
    // dispositions must be present together: "disp:default" finds 0 and 3, but
    // "disp:default+forced" just 3. "g:1" is the group at index 1, whose ID is 9.
    const Case cases[] = {
        {"", {0, 1, 2, 3, 4, 5, 6}},
        {"1", {1}},
        {"v", {0, 1}},
        {"V", {0}},
        {"v:0", {0}},
        {"a:1", {3}},
        {"s", {5}},
        {"d", {}},
        {"p:3", {3, 4}},
        {"p:3:a", {3, 4}},
        {"p:3:a:0", {3}},
        {"p:3:a:1", {4}},
        {"p:5", {}},
        {"m:language:eng", {2, 4}},
        {"m:language", {2, 3, 4}},
        {"#0x1100", {2}},
        {"i:4352", {2}},
        {"#7", {6}},
        {"u", {0, 1, 2, 3, 5}},
        {"a:u", {2, 3}},
        {"disp:default", {0, 3}},
        {"disp:default+forced", {3}},
        {"disp:attached_pic:v", {1}},
        {"g:#7", {0, 1}},
        {"g:#7:v:1", {1}},
        {"g:i:9:a", {2, 3}},
        {"g:1", {2, 3}},
        {"g:1:disp:forced", {3}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matching_streams(c.text), c.streams) << c.text;
}

TEST_F(StreamSpecTest, MissingProgramOrGroupWarnsAndNeverMatches)
{
    // The text itself is valid and parses; the missing program comes to light only when it is
    // matched against a container.
    EXPECT_EQ(matching_streams("p:99"), std::vector<int>{});
    EXPECT_TRUE(log.contains("No program with ID 99 exists, stream specifier can never match"));
    EXPECT_EQ(matching_streams("g:#8"), std::vector<int>{});
    EXPECT_TRUE(log.contains("No stream group with group ID 8 exists, stream specifier can never match"));
    // Group indexes start at 0, so with two groups 2 is the first one out of range.
    EXPECT_EQ(matching_streams("g:2"), std::vector<int>{});
    EXPECT_TRUE(log.contains("No stream group with group index 2 exists, stream specifier can never match"));
}

TEST_F(StreamSpecTest, MatchesStreamGroups)
{
    struct Case {
        const char *text;
        std::vector<int> groups;
    };
    // A group designator is required: even "", which matches each stream of the fixture, matches
    // no group. "#7" finds nothing although a group has ID 7, because without "g:" it means a
    // stream ID. Group 1 carries no parameters, so "u" rules it out.
    const Case cases[] = {
        {"g:#7", {0}},      {"g:i:9", {1}},   {"g:0", {0}},      {"g:1", {1}},
        {"g:#7:u", {0}},    {"g:#9:u", {}},   {"g:1:u", {}},     {"g:0:u", {0}},
        {"g:#7:m:title:grid", {0}}, {"g:#7:m:title:other", {}}, {"g:#9:disp:default", {1}},
        {"v", {}},          {"0", {}},        {"p:3", {}},       {"#7", {}},  {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(matching_groups(c.text), c.groups) << c.text;
}

TEST_F(StreamSpecTest, CheckParsesMatchesAndFrees)
{
    // The result has three outcomes: 1 for a match, 0 for none and a negative error for a bad
    // text. A caller that tests it as a plain boolean would take the error for a match.
    EXPECT_EQ(stream_spec_check(fx.ctx(), fx.stream(2), "a"), 1);
    EXPECT_EQ(stream_spec_check(fx.ctx(), fx.stream(0), "a"), 0);
    EXPECT_EQ(stream_spec_check(fx.ctx(), fx.stream(2), "m:language:eng"), 1);
    EXPECT_EQ(stream_spec_check(fx.ctx(), fx.stream(2), "x:y"), TQERROR(EINVAL));
}

TEST(IsAsciiAlnum, OnlyLettersAndDigits)
{
    // Goes past 127 because the locale-dependent isalnum may accept such bytes, while this
    // function must not.
    for (int c = 0; c < 256; c++) {
        bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        EXPECT_EQ(is_ascii_alnum(c), expected) << c;
    }
}

} // namespace
