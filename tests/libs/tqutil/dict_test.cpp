/*
 * Tests the string dictionary, an ordered list of key and value entries that starts as a null
 * pointer, comes into being with the first stored entry and is null again once its last entry is
 * deleted or it is freed. Several tests build a small dictionary and compare it whole through
 * dump, which walks the entries in order. The others cover lookup and deletion, and between them
 * the tests also check who owns handed strings, copying, parsing and the escaped text form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tqutil/common.h"
#include "tqutil/dict.h"
#include "tqutil/mem.h"

namespace {

// One tq_dict_set call; a null value asks for the key to be deleted.
struct SetStep {
    const char *key;
    const char *value;
    int flags;
};

// The steps run in order on one dictionary, and only the final contents are compared.
struct DictCase {
    const char *what;
    std::vector<SetStep> steps;
    const char *expect; // entries in order as "k=v;k=v"
};

// Hands each entry back to tq_dict_iterate to get the next one, starting from null. Nothing is
// escaped, so the text is meant for comparison and not for parsing.
std::string dump(const TQDictionary *d)
{
    std::string out;
    for (const TQDictionaryEntry *e = tq_dict_iterate(d, nullptr); e; e = tq_dict_iterate(d, e))
        out += std::string(out.empty() ? "" : ";") + e->key + "=" + e->value;
    return out;
}

// Keys match without regard to case unless TQ_DICT_MATCH_CASE is given, which is why "KEY"
// overwrites "Key" and "A" deletes "a". In the append row the value grows from empty to "+x" and
// then to "+x+y".
const DictCase set_cases[] = {
    {"insertion order is kept", {{"b", "1", 0}, {"a", "2", 0}, {"c", "3", 0}}, "b=1;a=2;c=3"},
    {"overwrite keeps position and spelling", {{"Key", "1", 0}, {"x", "2", 0}, {"KEY", "3", 0}}, "Key=3;x=2"},
    {"match case makes a second key", {{"Key", "1", 0}, {"KEY", "3", TQ_DICT_MATCH_CASE}}, "Key=1;KEY=3"},
    {"keep existing entry", {{"a", "1", 0}, {"A", "2", TQ_DICT_DONT_OVERWRITE}}, "a=1"},
    {"append twice", {{"a", "", 0}, {"a", "+x", TQ_DICT_APPEND}, {"a", "+y", TQ_DICT_APPEND}}, "a=+x+y"},
    {"append to nothing sets", {{"a", "v", TQ_DICT_APPEND}}, "a=v"},
    {"null value deletes", {{"a", "1", 0}, {"b", "2", 0}, {"A", nullptr, 0}}, "b=2"},
    {"multikey adds duplicates", {{"a", "1", 0}, {"a", "2", TQ_DICT_MULTIKEY}}, "a=1;a=2"},
};

} // namespace

TEST(Dictionary, SetFlags)
{
    for (const DictCase &c : set_cases) {
        TQDictionary *d = nullptr;
        for (const SetStep &s : c.steps)
            ASSERT_EQ(tq_dict_set(&d, s.key, s.value, s.flags), 0) << c.what;
        EXPECT_EQ(dump(d), c.expect) << c.what;
        tq_dict_free(&d);
        EXPECT_EQ(d, nullptr);
    }
}

TEST(Dictionary, GetIsCaseInsensitiveUnlessAskedAndWalksDuplicates)
{
    TQDictionary *d = nullptr;
    // Two keys differ only in case, and "titles" merely begins with the same word, so it must not
    // turn up in a plain lookup.
    tq_dict_set(&d, "Title", "t1", 0);
    tq_dict_set(&d, "title", "t2", TQ_DICT_MULTIKEY);
    tq_dict_set(&d, "titles", "t3", 0);
    const TQDictionaryEntry *e = tq_dict_get(d, "TITLE", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "t1");
    // Passing the previous match resumes the search after it.
    e = tq_dict_get(d, "TITLE", e, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->value, "t2");
    EXPECT_EQ(tq_dict_get(d, "TITLE", e, 0), nullptr);
    // No stored key is spelled in capitals, so an exact lookup finds nothing; for "title" it
    // passes over "Title" and answers t2.
    EXPECT_EQ(tq_dict_get(d, "TITLE", nullptr, TQ_DICT_MATCH_CASE), nullptr);
    EXPECT_STREQ(tq_dict_get(d, "title", nullptr, TQ_DICT_MATCH_CASE)->value, "t2");
    // Prefix lookup; the empty prefix visits everything.
    int n = 0;
    for (e = nullptr; (e = tq_dict_get(d, "", e, TQ_DICT_IGNORE_SUFFIX));)
        n++;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(tq_dict_count(d), 3);
    EXPECT_EQ(tq_dict_count(nullptr), 0);
    tq_dict_free(&d);
}

TEST(Dictionary, TakesOverHandedKeysAndValues)
{
    TQDictionary *d = nullptr;
    // Under the leak checker, any of these leaking or double-freeing fails the test.
    ASSERT_EQ(tq_dict_set(&d, tq_strdup("k"), tq_strdup("v"), TQ_DICT_DONT_STRDUP_KEY | TQ_DICT_DONT_STRDUP_VAL), 0);
    // The key exists already and may not be overwritten, so nothing is stored, yet both handed
    // strings still have to be freed by the call.
    ASSERT_EQ(tq_dict_set(&d, tq_strdup("K"), tq_strdup("w"),
                          TQ_DICT_DONT_STRDUP_KEY | TQ_DICT_DONT_STRDUP_VAL | TQ_DICT_DONT_OVERWRITE),
              0);
    // The key is a literal here and must not be taken over, so only the value flag is set.
    ASSERT_EQ(tq_dict_set(&d, "k", tq_strdup("+x"), TQ_DICT_DONT_STRDUP_VAL | TQ_DICT_APPEND), 0);
    EXPECT_EQ(dump(d), "k=v+x");
    // A refused call consumes the handed value too, as the test keeps no pointer to free it with.
    EXPECT_EQ(tq_dict_set(&d, nullptr, tq_strdup("lost?"), TQ_DICT_DONT_STRDUP_VAL), TQERROR(EINVAL));
    tq_dict_free(&d);
}

TEST(Dictionary, DeletingTheLastEntryLeavesNoDictionary)
{
    TQDictionary *d = nullptr;
    // Deleting from a dictionary that does not exist succeeds and creates none.
    EXPECT_EQ(tq_dict_set(&d, "a", nullptr, 0), 0);
    EXPECT_EQ(d, nullptr);
    tq_dict_set(&d, "a", "1", 0);
    tq_dict_set(&d, "a", nullptr, 0);
    EXPECT_EQ(d, nullptr);
}

TEST(Dictionary, SetIntCopyAndParse)
{
    TQDictionary *d = nullptr;
    // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal
    // before the minus applies.
    ASSERT_EQ(tq_dict_set_int(&d, "n", -9223372036854775807LL - 1, 0), 0);
    EXPECT_STREQ(tq_dict_get(d, "n", nullptr, 0)->value, "-9223372036854775808");

    struct ParseCase {
        const char *text;
        int ret;
        const char *expect;
    };
    // Each text is parsed into a fresh copy of d, so the expected contents begin with its n entry.
    // Blanks around keys and values are dropped, quotes or a backslash protect a separator, and a
    // trailing ':' is accepted. A null expect leaves the contents unchecked after a failure.
    const ParseCase parse_cases[] = {
        {"a=1:b=2", 0, "n=-9223372036854775808;a=1;b=2"},
        {" a = 1 : b='x:y' ", 0, "n=-9223372036854775808;a=1;b=x:y"},
        {"a=1:b=2:", 0, "n=-9223372036854775808;a=1;b=2"},
        {"a\\:b=c", 0, "n=-9223372036854775808;a:b=c"},
        {"", 0, "n=-9223372036854775808"},
        {"novalue", TQERROR(EINVAL), nullptr},
    };
    for (const ParseCase &c : parse_cases) {
        TQDictionary *p = nullptr;
        ASSERT_EQ(tq_dict_copy(&p, d, 0), 0);
        EXPECT_EQ(tq_dict_parse_string(&p, c.text, "=", ":", 0), c.ret) << c.text;
        if (c.expect) {
            EXPECT_EQ(dump(p), c.expect) << c.text;
        }
        tq_dict_free(&p);
    }
    tq_dict_free(&d);
}

TEST(Dictionary, GetStringEscapesSeparatorsAndRoundTrips)
{
    TQDictionary *d = nullptr;
    tq_dict_set(&d, "a=b", "c:d", 0);
    tq_dict_set(&d, "back\\slash", "", 0);
    char *text = nullptr;
    ASSERT_EQ(tq_dict_get_string(d, &text, '=', ':'), 0);
    // Without the C escapes the text reads a\=b=c\:d:back\\slash= where both separators and the
    // backslash itself are escaped, and the empty value leaves a bare '=' at the end.
    EXPECT_STREQ(text, "a\\=b=c\\:d:back\\\\slash=");
    TQDictionary *back = nullptr;
    ASSERT_EQ(tq_dict_parse_string(&back, text, "=", ":", 0), 0);
    EXPECT_EQ(dump(back), dump(d));
    tq_free(text);
    // With one character in both roles the text could not be split again, so the call is refused.
    // A null dictionary is accepted and gives an empty string that the caller still frees.
    EXPECT_EQ(tq_dict_get_string(d, &text, ':', ':'), TQERROR(EINVAL));
    ASSERT_EQ(tq_dict_get_string(nullptr, &text, '=', ':'), 0);
    EXPECT_STREQ(text, "");
    tq_free(text);
    tq_dict_free(&back);
    tq_dict_free(&d);
}
