/*
 * Evaluates option text into a caller's variable without storing it in an object. Two tests use
 * minimal classes that have nothing but a class pointer and an option table, and the third uses
 * the full fixture object. In each case the option is looked up first and then passed to the
 * evaluator of its type, which applies that option's range and named constants.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "opt_fixture.h"

namespace {

// Private classes as a program builds them to evaluate a single argument.
struct Holder {
    // The option functions read the class through the object's first field, so this pointer has to
    // stay first.
    const TQClass *cls;
};

// The lower bound is -1, so -1 passes and -2 is out of range. Offset 0 is where Holder keeps its
// class pointer, so these options can be evaluated but must not be set.
const TQOption count_options[] = {
    {"count", "cpu count", 0, TQ_OPT_TYPE_INT, {.i64 = -1}, -1, INT_MAX, 0, nullptr},
    {},
};
const TQClass count_class = {"cpucount", nullptr, count_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                             nullptr, nullptr, nullptr};

const TQOption abort_options[] = {
    {"abort_on", "abort on", 0, TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, INT_MAX, 0, "flags"},
    {"empty_output", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = 1}, 0, 0, 0, "flags"},
    {"empty_output_stream", nullptr, 0, TQ_OPT_TYPE_CONST, {.i64 = 2}, 0, 0, 0, "flags"},
    {},
};
const TQClass abort_class = {"abort_on", nullptr, abort_options, 0, 0, 0, TQ_CLASS_CATEGORY_NA,
                             nullptr, nullptr, nullptr};

struct IntCase {
    const char *text;
    int ret;
    int value;
};

TEST(OptEval, IntWithRange)
{
    LogCapture quiet;
    Holder h{&count_class};
    const TQOption *o = tq_opt_find(&h, "count", nullptr, 0, 0);
    ASSERT_NE(o, nullptr);
    // INT_MAX is the last value accepted, and one more gives ERANGE. Failing rows expect 0, the
    // value v had before the call, so they also show that an error writes nothing.
    const IntCase cases[] = {
        {"4", 0, 4},
        {"-1", 0, -1},
        {"2*8", 0, 16},
        {"2147483647", 0, INT_MAX},
        {"2147483648", TQERROR(ERANGE), 0},
        {"-2", TQERROR(ERANGE), 0},
        {"four", TQERROR(EINVAL), 0},
    };
    for (const IntCase &c : cases) {
        int v = 0;
        EXPECT_EQ(tq_opt_eval_int(&h, o, c.text, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(OptEval, FlagsByName)
{
    LogCapture quiet;
    Holder h{&abort_class};
    const TQOption *o = tq_opt_find(&h, "abort_on", nullptr, 0, 0);
    ASSERT_NE(o, nullptr);
    // Text without a leading sign starts from zero: "empty_output+empty_output_stream" gives 1 | 2
    // = 3 and drops the 4. A leading sign starts from the held value, so "+empty_output" gives 4 |
    // 1 = 5.
    const IntCase cases[] = {
        {"empty_output", 0, 1},
        {"empty_output+empty_output_stream", 0, 3},
        {"empty_output_stream+empty_output-empty_output", 0, 2},
        {"+empty_output", 0, 5},  // relative to the 4 already held
        {"-empty_output", 0, 4},
        {"bogus", TQERROR(EINVAL), 4},
    };
    for (const IntCase &c : cases) {
        // Set again for each case, because the evaluator reads this variable as well as writing
        // it.
        int v = 4;
        EXPECT_EQ(tq_opt_eval_flags(&h, o, c.text, &v), c.ret) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(OptEval, OtherTypesOfAnObjectOption)
{
    TestObject *obj = test_object_new(false);
    const TQOption *d = tq_opt_find(obj, "d", nullptr, 0, 0);
    double dv = 0;
    // The word default stands for the option's own default, so this is 0.5 * 3 = 1.5.
    EXPECT_EQ(tq_opt_eval_double(obj, d, "default*3", &dv), 0);
    EXPECT_EQ(dv, 1.5);
    const TQOption *q = tq_opt_find(obj, "q", nullptr, 0, 0);
    TQRational qv{};
    EXPECT_EQ(tq_opt_eval_q(obj, q, "16:9", &qv), 0);
    EXPECT_EQ(qv.num * 100 + qv.den, 1609);
    const TQOption *i64 = tq_opt_find(obj, "i64", nullptr, 0, 0);
    int64_t lv = 0;
    EXPECT_EQ(tq_opt_eval_int64(obj, i64, "-9223372036854775808", &lv), 0);
    EXPECT_EQ(lv, INT64_MIN);
    const TQOption *mode = tq_opt_find(obj, "mode", nullptr, 0, 0);
    int mv = 0;
    EXPECT_EQ(tq_opt_eval_int(obj, mode, "high", &mv), 0);
    EXPECT_EQ(mv, 2);
    EXPECT_EQ(obj->mode, -1); // evaluation stores nothing
    test_object_free(&obj);
}

} // namespace
