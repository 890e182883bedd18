/*
 * Checks how options take, lose and regain their default values, and what freeing them leaves
 * behind. The first test compares a new fixture object with the defaults in its option table, the
 * second moves options away with the shared changes table and then resets them together, and the
 * third releases the owned storage. Each test builds its own object, so no value carries over from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <string>

#include "opt_fixture.h"

namespace {

// One non-default value per option.
const struct {
    const char *name;
    const char *value;
} changes[] = {
    {"i", "6"},          {"i64", "1"},         {"u", "8"},           {"d", "0.25"},      {"f", "2"},
    {"s", "bye"},        {"q", "1:3"},         {"bin", "0aff00"},    {"dict", "a=1"},    {"size", "qcif"},
    {"pix_fmt", "gray"}, {"sample_fmt", "u8"}, {"rate", "30"},       {"duration", "2"},  {"color", "green"},
    {"b", "1"},          {"layout", "mono"},   {"flags", "+safe"},   {"mode", "low"},    {"ints", "1,2"},
};

TEST(OptDefault, FreshObjectHoldsEveryDefault)
{
    TestObject *obj = test_object_new(false);
    EXPECT_EQ(obj->i, 5);
    EXPECT_STREQ(obj->s, "hello");
    // Packs both fields into one number: the table's default of 0.5 must be stored as 1/2, and 1 *
    // 10 + 2 = 12.
    EXPECT_EQ(obj->q.num * 10 + obj->q.den, 12);
    EXPECT_EQ(obj->bin_size, 2);
    EXPECT_EQ(obj->size[0] * 10000 + obj->size[1], 352 * 10000 + 288);
    EXPECT_EQ(obj->rate.num, 25);
    EXPECT_EQ(obj->color[0], 0xff);
    EXPECT_EQ(obj->color[3], 0xff);
    EXPECT_EQ(obj->layout.nb_channels, 2);
    EXPECT_EQ(obj->nb_ints, 3u);
    EXPECT_EQ(tq_dict_count(obj->dict), 2);
    for (const TQOption *o = tq_opt_next(obj, nullptr); o; o = tq_opt_next(obj, o)) {
        // Named constants are rows of the table too, but they have no field in the object to
        // compare, so the loop passes over them.
        if (o->type != TQ_OPT_TYPE_CONST) {
            EXPECT_EQ(tq_opt_is_set_to_default(obj, o), 1) << o->name;
        }
    }
    test_object_free(&obj);
}

TEST(OptDefault, EachChangeIsSeenAndDefaultsComeBack)
{
    TestObject *obj = test_object_new(false);
    for (const auto &c : changes) {
        // Changes pile up on one object, and relative text works on the held value: flags starts
        // at 1, "+safe" adds 2, and the 3 differs from the default.
        ASSERT_EQ(tq_opt_set(obj, c.name, c.value, 0), 0) << c.name;
        EXPECT_EQ(tq_opt_is_set_to_default_by_name(obj, c.name, 0), 0) << c.name;
    }
    // Setting the default value by text counts as default again.
    EXPECT_EQ(tq_opt_set(obj, "q", "1/2", 0), 0);
    EXPECT_EQ(tq_opt_is_set_to_default_by_name(obj, "q", 0), 1);
    EXPECT_EQ(tq_opt_set(obj, "rate", "25/1", 0), 0);
    EXPECT_EQ(tq_opt_is_set_to_default_by_name(obj, "rate", 0), 1);

    tq_opt_set_defaults(obj);
    for (const auto &c : changes)
        EXPECT_EQ(tq_opt_is_set_to_default_by_name(obj, c.name, 0), 1) << c.name;
    EXPECT_EQ(tq_opt_is_set_to_default_by_name(obj, "nosuch", 0), ERRTAG_OPTION_NOT_FOUND);
    // A constant is found through its unit, yet asking whether it holds its default is an error,
    // not a yes or no.
    const TQOption *c = tq_opt_find(obj, "fast", "flags", 0, 0);
    EXPECT_EQ(tq_opt_is_set_to_default(obj, c), TQERROR(EINVAL));
    test_object_free(&obj);
}

TEST(OptDefault, FreeReleasesAndNullsOwnedValues)
{
    TestObject *obj = test_object_new(false);
    tq_opt_free(obj);
    EXPECT_EQ(obj->s, nullptr);
    EXPECT_EQ(obj->bin, nullptr);
    EXPECT_EQ(obj->bin_size, 0);
    EXPECT_EQ(obj->dict, nullptr);
    EXPECT_EQ(obj->ints, nullptr);
    EXPECT_EQ(obj->nb_ints, 0u);
    EXPECT_EQ(obj->layout.nb_channels, 0);
    tq_opt_free(obj); // a second free finds nothing left
    test_object_free(&obj);
    EXPECT_EQ(obj, nullptr);
}

} // namespace
