// Properties: values, data ownership, parsing, inheritance, iteration, YAML, events.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "qpf/qpf.h"

namespace {

// Global because the destructor callback receives only the data pointer and has no other place to
// count. A test that uses it must reset it first.
int destroyed = 0;
// Frees with delete, so it may only be registered for values made with new int.
void count_destroy(void* p)
{
    destroyed++;
    delete static_cast<int*>(p);
}

TEST(QpfProperties, TypedValuesAndTheirTexts)
{
    qpf_properties p = qpf_properties_new();
    struct Case {
        const char* text;
        int as_int;
        double as_double;
    };
    // Numbers are read from the longest valid start of the text, so "12abc" gives 12, and text
    // without one gives 0. The integer reading of "0.8" stops at the point, and a 0x prefix is
    // read as hexadecimal by both getters.
    const Case cases[] = {{"42", 42, 42.0}, {"0.8", 0, 0.8}, {"12abc", 12, 12.0}, {"abc", 0, 0.0},
                          {"0x10", 16, 16.0}, {"-3", -3, -3.0}, {"", 0, 0.0}};
    for (const Case& c : cases) {
        // The same name is reused, so each round also checks that numbers come from the new text
        // and not from an earlier reading.
        ASSERT_EQ(qpf_properties_set(p, "v", c.text), 0);
        EXPECT_STREQ(qpf_properties_get(p, "v"), c.text);
        EXPECT_EQ(qpf_properties_get_int(p, "v"), c.as_int) << c.text;
        EXPECT_DOUBLE_EQ(qpf_properties_get_double(p, "v"), c.as_double) << c.text;
    }
    qpf_properties_set_int(p, "i", -7);
    EXPECT_STREQ(qpf_properties_get(p, "i"), "-7");
    qpf_properties_set_double(p, "d", 0.25);
    // The text is the short form, without padding zeros such as 0.250000.
    EXPECT_STREQ(qpf_properties_get(p, "d"), "0.25");
    EXPECT_EQ(qpf_properties_get(p, "absent"), nullptr);
    EXPECT_EQ(qpf_properties_get_int(p, "absent"), 0);
    // A text handed out stays where it is while other properties are added.
    const char* kept = qpf_properties_get(p, "i");
    // A hundred additions make the storage grow; if that moved the texts, the pointer kept above
    // would dangle.
    for (int i = 0; i < 100; i++)
        qpf_properties_set_int(p, ("n" + std::to_string(i)).c_str(), i);
    EXPECT_STREQ(kept, "-7");
    qpf_properties_close(p);
}

TEST(QpfProperties, NullObjectsAreHarmless)
{
    // Setting reports an error on a null object, while the getters answer as they do for an absent
    // name.
    EXPECT_LT(qpf_properties_set(nullptr, "a", "b"), 0);
    EXPECT_EQ(qpf_properties_get(nullptr, "a"), nullptr);
    EXPECT_EQ(qpf_properties_get_int(nullptr, "a"), 0);
    EXPECT_EQ(qpf_properties_count(nullptr), 0);
    EXPECT_EQ(qpf_properties_serialise_yaml(nullptr), nullptr);
    EXPECT_EQ(qpf_events_fire(nullptr, "e", qpf_event_data_none()), 0);
    qpf_properties_close(nullptr);
}

TEST(QpfProperties, DataDestructorsRunOnReplaceAndOnTheLastClose)
{
    destroyed = 0;
    qpf_properties p = qpf_properties_new();
    // The object takes over the new int through the destructor given here; the size is only stored
    // and handed back by the getter.
    qpf_properties_set_data(p, "d", new int(1), sizeof(int), count_destroy, nullptr);
    int size = 0;
    EXPECT_EQ(*static_cast<int*>(qpf_properties_get_data(p, "d", &size)), 1);
    EXPECT_EQ(size, int(sizeof(int)));
    qpf_properties_set_data(p, "d", new int(2), sizeof(int), count_destroy, nullptr);
    // Replacing a value destroys the old one at once, not when the object closes.
    EXPECT_EQ(destroyed, 1);
    qpf_properties_set(p, "d", "text now"); // a text replaces data too
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(qpf_properties_get_data(p, "d", nullptr), nullptr);
    qpf_properties_set_data(p, "e", new int(3), 0, count_destroy, nullptr);
    // Returns the new count, so two closes are now needed and only the second may destroy the
    // data.
    EXPECT_EQ(qpf_properties_inc_ref(p), 2);
    qpf_properties_close(p);
    EXPECT_EQ(destroyed, 2); // a reference is still held
    qpf_properties_close(p);
    EXPECT_EQ(destroyed, 3);
}

TEST(QpfProperties, ParseAndInherit)
{
    qpf_properties p = qpf_properties_new();
    struct Case {
        const char* text;
        int result;
        const char* name;
        const char* value;
    };
    // The name ends at the first equals sign, so "x=a=b" keeps "a=b" as its value. A pair of
    // quotes around the value is removed and an empty value is fine, but a missing sign or an
    // empty name is refused.
    const Case cases[] = {
        {"a=1", 0, "a", "1"},           {"Center X=0.5", 0, "Center X", "0.5"},
        {"e=", 0, "e", ""},             {"q=\"two words\"", 0, "q", "two words"},
        {"x=a=b", 0, "x", "a=b"},       {"novalue", -EINVAL, nullptr, nullptr},
        {"=v", -EINVAL, nullptr, nullptr},
    };
    // The rows share one object on purpose: the five accepted ones leave the five properties that
    // the inherit check below counts.
    for (const Case& c : cases) {
        EXPECT_EQ(qpf_properties_parse(p, c.text), c.result) << c.text;
        if (c.name) {
            EXPECT_STREQ(qpf_properties_get(p, c.name), c.value) << c.text;
        }
    }
    qpf_properties q = qpf_properties_new();
    qpf_properties_set(q, "a", "old");
    // Any non-null pointer would do here. Without a destructor nothing tries to free it.
    qpf_properties_set_data(p, "data", p, 0, nullptr, nullptr); // data values are not copied
    // The source holds six properties, and the result counts the five copied. The "old" value set
    // above is overwritten.
    EXPECT_EQ(qpf_properties_inherit(q, p), 5);
    EXPECT_STREQ(qpf_properties_get(q, "a"), "1");
    EXPECT_STREQ(qpf_properties_get(q, "Center X"), "0.5");
    EXPECT_EQ(qpf_properties_get_data(q, "data", nullptr), nullptr);
    EXPECT_EQ(qpf_properties_inherit(q, nullptr), 0);
    qpf_properties_close(q);
    qpf_properties_close(p);
}

TEST(QpfProperties, IterationInInsertionOrder)
{
    qpf_properties p = qpf_properties_new();
    qpf_properties_set(p, "b", "2");
    qpf_properties_set(p, "a", "1");
    qpf_properties_set(p, "b", "3"); // replacing keeps the place
    // Three sets but two names, so the second "b" must not add an entry.
    ASSERT_EQ(qpf_properties_count(p), 2);
    EXPECT_STREQ(qpf_properties_get_name(p, 0), "b");
    EXPECT_STREQ(qpf_properties_get_value(p, 0), "3");
    EXPECT_STREQ(qpf_properties_get_name(p, 1), "a");
    // Indexes run from 0 to 1 here; one past the end and a negative one both give null.
    EXPECT_EQ(qpf_properties_get_name(p, 2), nullptr);
    EXPECT_EQ(qpf_properties_get_name(p, -1), nullptr);
    qpf_properties_close(p);
}

TEST(QpfYaml, MapsListsAndQuoting)
{
    qpf_properties m = qpf_properties_new();
    qpf_properties_set(m, "identifier", "frei0r.x");
    qpf_properties_set(m, "description", "Harris shutter: a split");
    qpf_properties_set(m, "note", "# not a comment");
    qpf_properties_set(m, "empty", "");
    qpf_properties_set(m, "trailing", "space ");
    qpf_properties_set(m, "quote", "say \"hi\"");
    qpf_properties_set_data(m, "opaque", m, 0, nullptr, nullptr); // no YAML form: left out
    // Keys counting up from "0" make the serialiser write a list; other keys give a map, as with
    // "profile" below.
    qpf_properties tags = qpf_properties_new();
    qpf_properties_set(tags, "0", "Video");
    qpf_properties_set(tags, "1", "Hidden");
    // The parent takes the nested object over, so this test closes only the outermost one.
    qpf_properties_set_properties(m, "tags", tags);
    qpf_properties params = qpf_properties_new();
    for (int i = 0; i < 2; i++) {
        qpf_properties item = qpf_properties_new();
        qpf_properties_set(item, "identifier", i ? "Center X" : "Whirl");
        qpf_properties_set_int(item, "index", i);
        qpf_properties_set_properties(params, std::to_string(i).c_str(), item);
    }
    qpf_properties_set_properties(m, "parameters", params);
    qpf_properties nested = qpf_properties_new();
    qpf_properties_set(nested, "width", "8");
    qpf_properties_set_properties(m, "profile", nested);
    // An empty object has no keys to show whether it is a list or a map, and is written as {}.
    qpf_properties_set_properties(m, "none", qpf_properties_new());

    // The text belongs to the caller and is released with free, not delete.
    char* text = qpf_properties_serialise_yaml(m);
    // Values are quoted only where plain YAML would misread them: a colon followed by a space, a
    // leading #, an empty text or a trailing space. Quotes inside a value need none, so say "hi"
    // stays plain.
    EXPECT_STREQ(text, "---\n"
                       "identifier: frei0r.x\n"
                       "description: \"Harris shutter: a split\"\n"
                       "note: \"# not a comment\"\n"
                       "empty: \"\"\n"
                       "trailing: \"space \"\n"
                       "quote: say \"hi\"\n"
                       "tags:\n"
                       "  - Video\n"
                       "  - Hidden\n"
                       "parameters:\n"
                       "  - identifier: Whirl\n"
                       "    index: 0\n"
                       "  - identifier: Center X\n"
                       "    index: 1\n"
                       "profile:\n"
                       "  width: 8\n"
                       "none: {}\n"
                       "...\n");
    free(text);
    qpf_properties_close(m);
}

// Appends the number and a semicolon, so the string shows how many calls came, in which order and
// with what values.
void record_event(void* source, void* listener, qpf_event_data data)
{
    auto* seen = static_cast<std::string*>(listener);
    *seen += std::to_string(qpf_event_data_to_int(data)) + ";";
    // Listeners may use the object that fired: no lock is held while they run.
    qpf_properties_set(static_cast<qpf_properties>(source), "heard", "yes");
}

TEST(QpfEvents, ListenersOfTheFiredNameOnly)
{
    qpf_properties p = qpf_properties_new();
    std::string seen;
    // The listener is kept as a bare pointer, so the string has to outlive the connection.
    qpf_event e = qpf_events_listen(p, &seen, "jack-seek", record_event);
    ASSERT_NE(e, nullptr);
    // The result is the number of listeners called: 1 for the matching name, 0 for another name or
    // after the disconnect.
    EXPECT_EQ(qpf_events_fire(p, "jack-seek", qpf_event_data_from_int(12)), 1);
    EXPECT_EQ(qpf_events_fire(p, "jack-stop", qpf_event_data_none()), 0);
    EXPECT_EQ(seen, "12;");
    EXPECT_STREQ(qpf_properties_get(p, "heard"), "yes");
    qpf_events_disconnect(e);
    EXPECT_EQ(qpf_events_fire(p, "jack-seek", qpf_event_data_from_int(1)), 0);
    EXPECT_EQ(seen, "12;");
    EXPECT_EQ(qpf_events_listen(nullptr, &seen, "x", record_event), nullptr);
    EXPECT_EQ(qpf_event_data_to_int(qpf_event_data_none()), 0);
    qpf_properties_close(p);
}

} // namespace
