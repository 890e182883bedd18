/*
 * Tests the arithmetic expression evaluator: one-shot evaluation through the eval helper, number
 * suffixes limited by unit, a parsed expression evaluated again with new values, and error
 * logging. Variable names and values are parallel arrays matched by position, with a null pointer
 * ending the names; callback names and functions pair up the same way. Rejected expressions give
 * TQERROR(EINVAL), and the one-shot call sets its result to NaN as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/tqstring.h"

namespace {

// Every expression can use t = 2.5 and n = 4. TQ_LOG_MAX_OFFSET keeps the messages for bad input
// out of the log. The value is returned even after a failure, so callers that care pass ret.
double eval(const char *s, int *ret = nullptr)
{
    const char *names[] = {"t", "n", nullptr};
    const double values[] = {2.5, 4};
    double d = 0;
    int r = tq_expr_parse_and_eval(&d, s, names, values, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   TQ_LOG_MAX_OFFSET, nullptr);
    if (ret)
        *ret = r;
    return d;
}

struct ValueCase {
    const char *expr;
    double value;
};

// Many rows tell two readings apart. 2^3^2 is 2^9 = 512, where grouping from the left would give
// 64, and 10-4-3 is 3, where grouping from the right would give 9. mod(-1, 3) is -1 - 3 *
// floor(-1/3) = 2, where fmod would give -1.
const ValueCase value_cases[] = {
    {"1+2*3", 7},
    {"(1+2)*3", 9},
    {"10-4-3", 3},         // left-associative
    {"2^3^2", 512},        // right-associative
    {"-2^2", -4},          // power binds tighter than the sign
    {"2^-1", 0.5},
    {"7/2", 3.5},
    {"--3", 3},
    {" 1 +\t2 ", 3},
    {"1.5k", 1500},        // number suffixes
    {"1Ki", 1024},
    {"2*PI", 2 * M_PI},
    {"E", M_E},
    {"t*n", 10},           // caller's variables
    {"min(3, t)", 2.5},
    {"max(3, t)", 3},
    {"abs(-4)", 4},
    {"floor(-1.5)", -2},
    {"ceil(1.2)", 2},
    {"round(2.5)", 3},
    {"round(-2.5)", -3},
    {"trunc(-1.7)", -1},
    {"sqrt(16)", 4},
    {"mod(7, 3)", 1},
    {"mod(-1, 3)", 2},     // floored
    {"gte(2, 2)", 1},
    {"gt(2, 2)", 0},
    {"lt(1, 2)", 1},
    {"lte(3, 2)", 0},
    {"eq(n, 4)", 1},
    {"if(1, 5)", 5},
    {"if(0, 5)", 0},
    {"if(0, 5, 6)", 6},
    {"ifnot(0, 5, 6)", 5},
    {"between(t, 2, 3)", 1},
    {"between(t, 3, 4)", 0},
    {"clip(12, 0, 10)", 10},
    {"not(0)", 1},
    {"if(gte(n, 4), t*2, -1)", 5},
};

TEST(Eval, ComputesEveryOperatorAndFunction)
{
    for (const ValueCase &c : value_cases) {
        int ret = -1;
        double d = eval(c.expr, &ret);
        EXPECT_EQ(ret, 0) << c.expr;
        EXPECT_DOUBLE_EQ(d, c.value) << c.expr;
    }
}

TEST(Eval, RejectsBadSyntaxAndUnknownNames)
{
    // Besides broken syntax there are wrong argument counts, operands with no operator between
    // them and unknown names. Names are case-sensitive: "pi" is refused although "PI" is a
    // constant.
    const char *bad[] = {
        "",          "1+",      "(1",       "1)",        "foo",      "foo(1)", "min(1)", "min(1,2,3,4)",
        "1 2",       "*3",      "t n",      "sqrt()",    "pi",       "random(1)",
    };
    for (const char *s : bad) {
        int ret = 0;
        // The helper starts its result at 0, so a NaN here was written by the failing call.
        double d = eval(s, &ret);
        EXPECT_EQ(ret, TQERROR(EINVAL)) << s;
        EXPECT_TRUE(std::isnan(d)) << s;
    }
}

// Each caller says which suffixes its numbers may carry: a gain takes decibels, a bit rate
// bytes, a pixel count or a time neither.
TEST(Eval, NumberSuffixesAreCheckedAgainstTheUnitsAllowed)
{
    // The gain set leaves out bytes, so "2B" is refused with it; the plain set leaves out decibels
    // as well.
    const unsigned gain = TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY | TQ_NUMBER_UNIT_DECIBEL;
    const unsigned plain = TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY;
    struct UnitCase {
        const char *expr;
        unsigned allowed;
        int ret;
        double value;
        unsigned used;
    };
    // A decibel number x becomes the factor 10^(x/20), so -6dB is about 0.501 and 6dB about 1.995.
    // A sign directly before such a number belongs to it, which makes 2*-6dB about 1.002, but in
    // 1-6dB the minus is a subtraction and the result is about -0.995. For bytes, 1kB is 1000 * 8
    // = 8000. The used field holds the kinds of suffix met, or 0 when there were none.
    const UnitCase cases[] = {
        {"-6dB", gain, 0, 0.50118723362727224, TQ_NUMBER_UNIT_DECIBEL},
        {"- 6dB", gain, 0, -1.9952623149688795, TQ_NUMBER_UNIT_DECIBEL}, // a sign apart negates the gain
        {"0dB", gain, 0, 1, TQ_NUMBER_UNIT_DECIBEL},
        {"6dB", gain, 0, 1.9952623149688795, TQ_NUMBER_UNIT_DECIBEL},
        {"2*-6dB", gain, 0, 1.0023744672545445, TQ_NUMBER_UNIT_DECIBEL},
        {"1-6dB", gain, 0, 1 - 1.9952623149688795, TQ_NUMBER_UNIT_DECIBEL},
        {"-2^2", gain, 0, -4, 0},
        {"500m", gain, 0, 0.5, TQ_NUMBER_UNIT_SI},
        {"2B", gain, TQERROR(EINVAL), NAN, 0},
        {"6dB", plain, TQERROR(EINVAL), NAN, 0},
        {"1kB", plain, TQERROR(EINVAL), NAN, 0},
        {"1kB", TQ_NUMBER_UNIT_ALL, 0, 8000, TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BYTES},
    };
    const char *names[] = {"t", nullptr};
    const double values[] = {1};
    for (const UnitCase &c : cases) {
        TQExpr *e = nullptr;
        EXPECT_EQ(tq_expr_parse_units(&e, c.expr, c.allowed, names, TQ_LOG_MAX_OFFSET, nullptr), c.ret) << c.expr;
        if (c.ret == 0) {
            EXPECT_DOUBLE_EQ(tq_expr_eval(e, values, nullptr), c.value) << c.expr;
            EXPECT_EQ(tq_expr_units(e), c.used) << c.expr;
        } else {
            EXPECT_EQ(e, nullptr) << c.expr;
        }
        // Reached after a refused parse too, when e is null and there is nothing to free.
        tq_expr_free(&e);
    }
    // The plain parser takes prefixes only.
    int ret = 0;
    eval("6dB", &ret);
    EXPECT_EQ(ret, TQERROR(EINVAL));
    eval("2B", &ret);
    EXPECT_EQ(ret, TQERROR(EINVAL));
    EXPECT_DOUBLE_EQ(eval("1.5k", &ret), 1500);
}

TEST(Eval, DeepNestingFailsCleanly)
{
    // The parentheses balance, so the refusal comes from the depth and not from the syntax. A
    // recursive parser without a limit could run out of stack here.
    std::string deep(100000, '(');
    deep += "1";
    deep += std::string(100000, ')');
    int ret = 0;
    eval(deep.c_str(), &ret);
    EXPECT_EQ(ret, TQERROR(EINVAL));
    // Signs nest without any parentheses, so they need a depth limit too; a short chain such as
    // --3 is valid.
    std::string signs(100000, '-');
    signs += "1";
    eval(signs.c_str(), &ret);
    EXPECT_EQ(ret, TQERROR(EINVAL));
}

// Callbacks receive the opaque pointer given to tq_expr_eval; this one ignores it.
double twice(void *, double a) { return 2 * a; }
// Here opaque must point to a double, which is added to the sum.
double add(void *opaque, double a, double b) { return a + b + *(double *)opaque; }

TEST(Eval, ParsedOnceEvaluatedWithNewValues)
{
    const char *names[] = {"x", nullptr};
    const char *f1_names[] = {"twice", nullptr};
    const TQExprFunc1 f1[] = {twice};
    const char *f2_names[] = {"add", nullptr};
    const TQExprFunc2 f2[] = {add};
    TQExpr *e = nullptr;
    ASSERT_EQ(tq_expr_parse(&e, "add(twice(x), 1)", names, f1_names, f1, f2_names, f2, 0, nullptr), 0);
    double extra = 0.5;
    for (double x : {0.0, 1.0, 10.0}) {
        // The expression gives 2x + 1, and the callback adds 0.5 from extra, so x = 10 yields
        // 21.5. The address of x serves as a value array with one element.
        EXPECT_EQ(tq_expr_eval(e, &x, &extra), 2 * x + 1.5);
    }
    tq_expr_free(&e);
    EXPECT_EQ(e, nullptr);
    // The pointer is null after the first call, so freeing it again does nothing.
    tq_expr_free(&e);
    // NaN variables stay NaN through comparisons' inputs, as force-key-frame expressions expect.
    const double nan_value = NAN;
    ASSERT_EQ(tq_expr_parse(&e, "isnan(x)", names, nullptr, nullptr, nullptr, nullptr, 0, nullptr), 0);
    EXPECT_EQ(tq_expr_eval(e, &nan_value, nullptr), 1);
    tq_expr_free(&e);
}

} // namespace

#include "opt_fixture.h"

namespace {

TEST(Eval, ErrorsAreLoggedUnlessSilenced)
{
    double d;
    std::string loud, silent;
    {
        // The same bad expression runs twice, first with log offset 0 and then with
        // TQ_LOG_MAX_OFFSET. Separate blocks end one capture before the other begins, so the texts
        // cannot mix.
        LogCapture cap;
        tq_expr_parse_and_eval(&d, "1+", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
        loud = cap.text();
    }
    {
        LogCapture cap;
        tq_expr_parse_and_eval(&d, "1+", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               TQ_LOG_MAX_OFFSET, nullptr);
        silent = cap.text();
    }
    EXPECT_NE(loud.find("in expression '1+'"), std::string::npos) << loud;
    EXPECT_EQ(silent, "");
}

} // namespace
