/*
 * Tests array options on the shared test object: reading ranges of elements, editing them and
 * setting a whole array from text. Edits of the integer option are checked with ints_of, which
 * reads the array back through the getters. A range is given by start and count, and elements
 * convert to and from the type named in the call. Edits that fail are expected to leave the array
 * as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opt_fixture.h"
#include "tqutil/mem.h"

namespace {

// Asks for the size first and sizes the vector from it; the element read is skipped for an empty
// array, which has no data to fill.
std::vector<int> ints_of(TestObject *obj)
{
    unsigned n = 0;
    EXPECT_EQ(tq_opt_get_array_size(obj, "ints", 0, &n), 0);
    std::vector<int> v(n);
    if (n) {
        EXPECT_EQ(tq_opt_get_array(obj, "ints", 0, 0, n, TQ_OPT_TYPE_INT, v.data()), 0);
    }
    return v;
}

TEST(OptArray, ReadsElementsInAnyNumericTypeOrAsText)
{
    TestObject *obj = test_object_new(false);
    EXPECT_EQ(ints_of(obj), (std::vector<int>{1, 2, 3}));
    double d[2];
    // Start 1 and count 2 pick the ints 2 and 3, converted to 2.0 and 3.0.
    EXPECT_EQ(tq_opt_get_array(obj, "ints", 0, 1, 2, TQ_OPT_TYPE_DOUBLE, d), 0);
    EXPECT_EQ(d[0] + d[1], 5.0);
    char *texts[1] = {};
    EXPECT_EQ(tq_opt_get_array(obj, "ints", 0, 2, 1, TQ_OPT_TYPE_STRING, texts), 0);
    EXPECT_STREQ(texts[0], "3");
    tq_free(texts[0]);
    int one;
    EXPECT_EQ(tq_opt_get_array(obj, "ints", 0, 3, 1, TQ_OPT_TYPE_INT, &one), TQERROR(EINVAL)); // past the end
    EXPECT_EQ(tq_opt_get_array(obj, "i", 0, 0, 1, TQ_OPT_TYPE_INT, &one), TQERROR(EINVAL));    // not an array
    test_object_free(&obj);
}

struct EditCase {
    // The edit replaces count elements from start, and may run past the end as long as it begins
    // no later than the current size.
    unsigned start, count;
    std::vector<int> values; // empty: remove
    int ret;
    std::vector<int> expect;
};

const EditCase edit_cases[] = {
    {1, 1, {9}, 0, {1, 9, 3}},                    // replace
    {3, 1, {4}, 0, {1, 2, 3, 4}},                 // append
    {2, 2, {7, 8}, 0, {1, 2, 7, 8}},              // replace and extend
    {0, 2, {}, 0, {3}},                           // remove
    {0, 3, {}, TQERROR(ERANGE), {1, 2, 3}},       // below the minimum of one element
    {3, 2, {4, 5}, TQERROR(ERANGE), {1, 2, 3}},   // above the maximum of four
    {1, 1, {10}, TQERROR(ERANGE), {1, 2, 3}},     // element outside [0, 9]
    {4, 1, {1}, TQERROR(EINVAL), {1, 2, 3}},      // would leave a hole
};

TEST(OptArray, EditsKeepTheLimitsAndFailWithoutChange)
{
    LogCapture quiet;
    for (const EditCase &c : edit_cases) {
        TestObject *obj = test_object_new(false);
        SCOPED_TRACE("start " + std::to_string(c.start) + " count " + std::to_string(c.count));
        // A null value pointer is what asks for removal; count then tells how many elements go.
        const void *val = c.values.empty() ? nullptr : c.values.data();
        EXPECT_EQ(tq_opt_set_array(obj, "ints", 0, c.start, c.count, TQ_OPT_TYPE_INT, val), c.ret);
        EXPECT_EQ(ints_of(obj), c.expect);
        test_object_free(&obj);
    }
}

TEST(OptArray, TakesTextElements)
{
    LogCapture quiet;
    TestObject *obj = test_object_new(false);
    const char *texts[] = {"4", "max"};
    EXPECT_EQ(tq_opt_set_array(obj, "ints", 0, 0, 2, TQ_OPT_TYPE_STRING, texts), 0);
    // "max" resolves to 9, the upper bound of an element, and the untouched third element stays.
    EXPECT_EQ(ints_of(obj), (std::vector<int>{4, 9, 3}));
    const char *bad[] = {"x"};
    EXPECT_EQ(tq_opt_set_array(obj, "ints", 0, 0, 1, TQ_OPT_TYPE_STRING, bad), TQERROR(EINVAL));
    EXPECT_EQ(ints_of(obj), (std::vector<int>{4, 9, 3}));
    test_object_free(&obj);
}

TEST(OptArray, ElementsThatOwnMemory)
{
    LogCapture quiet;
    TestObject *obj = test_object_new(false);
    EXPECT_EQ(obj->nb_layouts, 0u);
    ASSERT_EQ(tq_opt_set(obj, "layouts", "stereo|5.1|mono", 0), 0);
    ASSERT_EQ(obj->nb_layouts, 3u);
    EXPECT_EQ(obj->layouts[1].nb_channels, 6);

    // Text form uses the row's separator and reads back to the same layouts.
    char *text = nullptr;
    ASSERT_EQ(tq_opt_get(obj, "layouts", 0, &text), 0);
    EXPECT_EQ(std::string(text).find(','), std::string::npos) << text;
    TestObject *copy = test_object_new(false);
    EXPECT_EQ(tq_opt_set(copy, "layouts", text, 0), 0);
    tq_free(text);
    for (unsigned i = 0; i < 3; i++)
        EXPECT_EQ(tq_channel_layout_compare(&obj->layouts[i], &copy->layouts[i]), 0) << i;
    test_object_free(&copy);

    TQChannelLayout out[2] = {};
    ASSERT_EQ(tq_opt_get_array(obj, "layouts", 0, 1, 2, TQ_OPT_TYPE_CHLAYOUT, out), 0);
    EXPECT_EQ(out[0].nb_channels + out[1].nb_channels, 7);
    // The layouts read out own memory of their own, so each is released apart from the object.
    tq_channel_layout_uninit(&out[0]);
    tq_channel_layout_uninit(&out[1]);

    const char *more[] = {"quad"};
    EXPECT_EQ(tq_opt_set_array(obj, "layouts", 0, 3, 1, TQ_OPT_TYPE_STRING, more), 0);
    // The array is now stereo, 5.1, mono, quad; removing two from the front moves mono (1 channel)
    // and quad (4) down to indexes 0 and 1.
    EXPECT_EQ(tq_opt_set_array(obj, "layouts", 0, 0, 2, TQ_OPT_TYPE_CHLAYOUT, nullptr), 0);
    ASSERT_EQ(obj->nb_layouts, 2u);
    EXPECT_EQ(obj->layouts[0].nb_channels, 1);
    EXPECT_EQ(obj->layouts[1].nb_channels, 4);
    EXPECT_EQ(tq_opt_set(obj, "layouts", "stereo|nonsense", 0), TQERROR(EINVAL));
    // One bad element rejects the whole text, although "stereo" before it is valid.
    EXPECT_EQ(obj->nb_layouts, 2u);
    test_object_free(&obj);
}

} // namespace
