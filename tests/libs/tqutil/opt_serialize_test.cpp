/*
 * Turns an object's options into text and reads such text back. The serialize helper hides the
 * buffer handling, and apply feeds text pair by pair into the setter, so together they make a
 * round trip. The tests check which options are written and in what order, how separators are
 * escaped, which separators are refused, and how the pair reader splits its input.
 */
#include <gtest/gtest.h>

#include <string>

#include "opt_fixture.h"
#include "tqutil/mem.h"

namespace {

std::string serialize(void *obj, int opt_flags, int flags, char kv = '=', char pairs = ':')
{
    char *buf = nullptr;
    int ret = tq_opt_serialize(obj, opt_flags, flags, &buf, kv, pairs);
    // On failure buf may still be null, and a std::string must not be built from a null pointer,
    // so a marker text is returned instead.
    std::string s = ret < 0 ? "<error>" : buf;
    tq_free(buf);
    return s;
}

// Applies "k=v:k=v" text with the pair reader, as a caller of serialised text would.
int apply(void *obj, const char *text, int search_flags)
{
    const char *p = text;
    while (*p) {
        char *key, *val;
        // Moves p to the separator after the pair, or to the end of the text, and allocates key
        // and val for the caller to free.
        int ret = tq_opt_get_key_value(&p, "=", ":", 0, &key, &val);
        if (ret < 0)
            return ret;
        ret = tq_opt_set(obj, key, val, search_flags);
        // Both strings are freed before ret is tested, so a failing set does not leak them.
        tq_free(key);
        tq_free(val);
        if (ret < 0)
            return ret;
        if (*p)
            p++;
    }
    return 0;
}

TEST(OptSerialize, SkipsDefaultsAndFiltersByFlags)
{
    TestObject *obj = test_object_new(true);
    EXPECT_EQ(serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS), "");
    tq_opt_set(obj, "i", "7", 0);
    tq_opt_set(obj, "u", "9", 0);
    tq_opt_set(obj, "i64", "3", 0);
    tq_opt_set(obj, "depth", "4", TQ_OPT_SEARCH_CHILDREN);
    // Output follows the order of the option table, not the order of the set calls, so i64 comes
    // before u.
    EXPECT_EQ(serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS), "i=7:i64=3:u=9");
    // Flags 5: skip defaults and take the children, which come first.
    EXPECT_EQ(serialize(obj, 0, 5), "depth=4:i=4:i=7:i64=3:u=9");
    // Any bit of opt_flags by default; every bit with the exact flag.
    EXPECT_EQ(serialize(obj, TQ_OPT_FLAG_ENCODING_PARAM, TQ_OPT_SERIALIZE_SKIP_DEFAULTS), "i64=3:u=9");
    // Both i64 and u have the encoding flag, but only u has the audio flag as well.
    EXPECT_EQ(serialize(obj, TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_AUDIO_PARAM,
                        TQ_OPT_SERIALIZE_SKIP_DEFAULTS | TQ_OPT_SERIALIZE_OPT_FLAGS_EXACT),
              "u=9");
    test_object_free(&obj);
}

TEST(OptSerialize, EscapesSeparatorsAndRoundTrips)
{
    TestObject *obj = test_object_new(false);
    // The text has a space at each end and holds both separators, a backslash and a quote, all of
    // which need escaping.
    ASSERT_EQ(tq_opt_set(obj, "s", " a=b:c\\d'e ", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "dict", "k=v:x=y", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "i64", "-9223372036854775808", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "d", "0.1", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "flags", "safe+loud", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "ints", "7,8", 0), 0);
    ASSERT_EQ(tq_opt_set(obj, "layout", "5.1", 0), 0);
    // The value is zero, which differs from the default of 1500000, so the option is still
    // written.
    ASSERT_EQ(tq_opt_set(obj, "duration", "-0", 0), 0);
    std::string text = serialize(obj, 0, TQ_OPT_SERIALIZE_SKIP_DEFAULTS);
    EXPECT_NE(text.find("s=\\ a\\=b\\:c\\\\d\\'e\\ "), std::string::npos) << text;

    TestObject *copy = test_object_new(false);
    ASSERT_EQ(apply(copy, text.c_str(), 0), 0) << text;
    EXPECT_STREQ(copy->s, " a=b:c\\d'e ");
    EXPECT_EQ(copy->i64, INT64_MIN);
    EXPECT_EQ(copy->d, 0.1);
    // Compares all options, defaults included, so a value lost or altered on the way shows up even
    // without a check of its own.
    EXPECT_EQ(serialize(copy, 0, 0), serialize(obj, 0, 0));
    test_object_free(&copy);
    test_object_free(&obj);
}

TEST(OptSerialize, RefusesUnusableSeparators)
{
    TestObject *obj = test_object_new(false);
    char *buf = nullptr;
    // With one character for both roles a reader could not tell a key's end from a pair's end. The
    // backslash is refused because it is the escape character.
    EXPECT_EQ(tq_opt_serialize(obj, 0, 0, &buf, ':', ':'), TQERROR(EINVAL));
    EXPECT_EQ(tq_opt_serialize(obj, 0, 0, &buf, '\\', ':'), TQERROR(EINVAL));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(serialize(obj, TQ_OPT_FLAG_ENCODING_PARAM, TQ_OPT_SERIALIZE_OPT_FLAGS_EXACT, '#', ';'),
              "i64#0;u#7");
    test_object_free(&obj);
}

struct PairCase {
    const char *text;
    unsigned flags;
    int ret;
    const char *key;
    const char *val;
    const char *rest;
};

// Escapes and quotes are removed from the result. In "k='x:y'=z" the first equals sign ends the
// key, the quotes protect the colon, and the second equals sign belongs to the value, giving
// "x:y=z".
const PairCase pair_cases[] = {
    {"file=a\\:b:level=32", 0, 0, "file", "a:b", ":level=32"},
    {"level=32", 0, 0, "level", "32", ""},
    {"k='x:y'=z", 0, 0, "k", "x:y=z", ""},
    {"k=", 0, 0, "k", "", ""},
    {"plain:k=v", TQ_OPT_FLAG_IMPLICIT_KEY, 0, nullptr, "plain", ":k=v"},
    {"plain:k=v", 0, TQERROR(EINVAL), nullptr, nullptr, nullptr},
    {"=v", 0, TQERROR(EINVAL), nullptr, nullptr, nullptr},
};

TEST(OptSerialize, ReadsKeyValuePairs)
{
    for (const PairCase &c : pair_cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        // Non-null markers, so the failing cases prove that the reader sets both outputs to null.
        char *key = (char *)1, *val = (char *)1;
        ASSERT_EQ(tq_opt_get_key_value(&p, "=", ":", c.flags, &key, &val), c.ret);
        if (c.ret < 0) {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(val, nullptr);
            continue;
        }
        // A null key marks text that had no key, which is accepted only with the implicit-key
        // flag.
        if (c.key)
            EXPECT_STREQ(key, c.key);
        else
            EXPECT_EQ(key, nullptr);
        EXPECT_STREQ(val, c.val);
        EXPECT_STREQ(p, c.rest);
        tq_free(key);
        tq_free(val);
    }
}

} // namespace
