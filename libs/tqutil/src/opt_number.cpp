// Numeric option values: range-checked stores, reads and the evaluation of numeric text.

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "opt_internal.h"
#include "tqutil/channel_layout.h"
#include "tqutil/error.h"
#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/tqstring.h"

namespace tqopt {

namespace {

// 2^63 as a double: the first value that no int64 can hold. (double)INT64_MAX rounds up
// to it, so comparing against INT64_MAX would let 2^63 through into a cast.
constexpr double two_pow_63 = 9223372036854775808.0;

// Logs and returns the error code in one step, so callers can return its result directly.
int range_error(void *log_ctx, const TQOption *o, double v)
{
    tq_log(log_ctx, LOG_LEVEL_ERROR, "Value %g for parameter '%s' out of range [%g - %g]\n", v, o->name, o->min,
           o->max);
    return TQERROR(ERANGE);
}

// The value rounded to an integer within [lo, hi], or false.
bool to_integer(Number n, double lo, double hi, int64_t *out)
{
    // The bounds are compared as doubles, but the integer itself is passed on untouched and loses
    // no digits.
    if (n.exact) {
        if ((double)n.i < lo || (double)n.i > hi)
            return false;
        *out = n.i;
        return true;
    }
    // In the default rounding mode ties go to the even number: 2.5 gives 2 and 3.5 gives 4. The
    // test is written as a negation so that NaN fails it, and 2^63 is refused even when hi equals
    // it.
    double r = std::rint(n.d);
    if (!(r >= lo && r <= hi) || r >= two_pow_63)
        return false;
    *out = (int64_t)r;
    return true;
}

} // namespace

// CONST counts as an integer because its value lives in default_val.i64, yet value_size gives 0
// for it. Code that reads fields has to exclude it.
bool is_integer_type(int type)
{
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_UINT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_DURATION:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT:
    case TQ_OPT_TYPE_CONST:
        return true;
    default:
        return false;
    }
}

bool is_numeric_type(int type)
{
    return is_integer_type(type) || type == TQ_OPT_TYPE_DOUBLE || type == TQ_OPT_TYPE_FLOAT ||
           type == TQ_OPT_TYPE_RATIONAL || type == TQ_OPT_TYPE_VIDEO_RATE;
}

// Doubles as the stride between array elements, so it has to agree with what the store and read
// functions access.
size_t value_size(int type)
{
    if (is_array_type(type))
        return sizeof(ArrayField);
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT:
        return sizeof(int);
    case TQ_OPT_TYPE_UINT: return sizeof(unsigned);
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_DURATION: return sizeof(int64_t);
    case TQ_OPT_TYPE_DOUBLE: return sizeof(double);
    case TQ_OPT_TYPE_FLOAT: return sizeof(float);
    case TQ_OPT_TYPE_STRING: return sizeof(char *);
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_VIDEO_RATE: return sizeof(TQRational);
    // A pointer directly followed by an int length, counted without tail padding: 12 bytes with
    // 8-byte pointers.
    case TQ_OPT_TYPE_BINARY: return sizeof(uint8_t *) + sizeof(int);
    case TQ_OPT_TYPE_DICT: return sizeof(TQDictionary *);
    case TQ_OPT_TYPE_IMAGE_SIZE: return 2 * sizeof(int);
    case TQ_OPT_TYPE_COLOR: return 4;
    case TQ_OPT_TYPE_CHLAYOUT: return sizeof(TQChannelLayout);
    default: return 0;
    }
}

// Leaves dst unchanged on failure: EINVAL for NaN or a type that is not numeric, ERANGE when the
// type cannot hold the value.
int store_plain_number(int type, void *dst, Number n)
{
    if (!n.exact && std::isnan(n.d))
        return TQERROR(EINVAL);
    int64_t i;
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT:
        if (!to_integer(n, INT_MIN, INT_MAX, &i))
            return TQERROR(ERANGE);
        *(int *)dst = (int)i;
        return 0;
    case TQ_OPT_TYPE_UINT:
        if (!to_integer(n, 0, UINT_MAX, &i))
            return TQERROR(ERANGE);
        *(unsigned *)dst = (unsigned)i;
        return 0;
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_DURATION:
        // The upper bound is one past the largest int64; to_integer turns away 2^63 itself.
        if (!to_integer(n, -two_pow_63, two_pow_63, &i))
            return TQERROR(ERANGE);
        *(int64_t *)dst = i;
        return 0;
    case TQ_OPT_TYPE_DOUBLE:
        *(double *)dst = n.value();
        return 0;
    case TQ_OPT_TYPE_FLOAT: {
        double v = n.value();
        // An infinity passes through as a float infinity, but a finite value such as 1e39 is an
        // error instead of silently becoming one.
        if (std::isfinite(v) && std::fabs(v) > FLT_MAX)
            return TQERROR(ERANGE);
        *(float *)dst = (float)v;
        return 0;
    }
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_VIDEO_RATE:
        // Whole numbers that fit an int become n/1 exactly. The rest is approximated with terms up
        // to INT_MAX.
        if (n.exact && n.i >= INT_MIN && n.i <= INT_MAX)
            *(TQRational *)dst = TQRational{(int)n.i, 1};
        else
            *(TQRational *)dst = tq_d2q(n.value(), INT_MAX);
        return 0;
    default:
        return TQERROR(EINVAL);
    }
}

int write_number(void *log_ctx, const TQOption *o, int type, void *dst, Number n)
{
    if (!n.exact && std::isnan(n.d)) {
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Value for parameter '%s' is not a number\n", o->name);
        return TQERROR(EINVAL);
    }
    double v = n.value();
    if (v < o->min || v > o->max)
        return range_error(log_ctx, o, v);
    int ret = store_plain_number(type, dst, n);
    // Reached when the option's range is wider than the type, for example 2^63 for an int64 whose
    // maximum became 2^63 as a double.
    if (ret == TQERROR(ERANGE))
        return range_error(log_ctx, o, v);
    return ret;
}

int read_number(int type, const void *src, Number *n)
{
    switch (type) {
    case TQ_OPT_TYPE_FLAGS:
    case TQ_OPT_TYPE_INT:
    case TQ_OPT_TYPE_BOOL:
    case TQ_OPT_TYPE_PIXEL_FMT:
    case TQ_OPT_TYPE_SAMPLE_FMT: *n = number_from_int(*(const int *)src); return 0;
    // Widened to int64, so values above INT_MAX stay positive and exact.
    case TQ_OPT_TYPE_UINT: *n = number_from_int(*(const unsigned *)src); return 0;
    case TQ_OPT_TYPE_INT64:
    case TQ_OPT_TYPE_DURATION: *n = number_from_int(*(const int64_t *)src); return 0;
    case TQ_OPT_TYPE_DOUBLE: *n = number_from_double(*(const double *)src); return 0;
    case TQ_OPT_TYPE_FLOAT: *n = number_from_double(*(const float *)src); return 0;
    case TQ_OPT_TYPE_RATIONAL:
    case TQ_OPT_TYPE_VIDEO_RATE: {
        TQRational q = *(const TQRational *)src;
        // A denominator of 1 keeps the value exact. A zero denominator gives an infinity with the
        // sign of the numerator, and 0/0 gives NaN, which the store functions refuse.
        if (q.den == 1)
            *n = number_from_int(q.num);
        else
            *n = number_from_double(q.den ? tq_q2d(q) : (q.num ? q.num * INFINITY : NAN));
        return 0;
    }
    default: return TQERROR(EINVAL);
    }
}

namespace {

// A decimal or 0x-hexadecimal integer literal with an optional sign and nothing else.
bool parse_integer_literal(const char *s, int64_t *out)
{
    const char *p = s;
    if (*p == '+' || *p == '-')
        p++;
    int base = 10;
    // Only the 0x prefix changes the base; a plain leading zero does not, so "010" is 10.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!*p)
        return false;
    // Checks the whole text before converting, because strtoll alone would skip leading spaces,
    // take a second sign and stop quietly at trailing characters.
    for (const char *q = p; *q; q++) {
        bool ok = base == 10 ? tq_isdigit((unsigned char)*q) : std::strchr("0123456789abcdefABCDEF", *q) != nullptr;
        if (!ok)
            return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would be
    // misread.
    errno = 0;
    char *end;
    long long v = std::strtoll(p, &end, base);
    if (errno == ERANGE)
        return false; // |value| >= 2^63: left to the range check of the double path
    *out = s[0] == '-' ? -v : v;
    return true;
}

// Feeds the name "default" in expressions. Types whose default is text or an array definition give
// 0, since the union member in use is not a number.
double default_number(const TQOption *o)
{
    if (is_integer_type(o->type))
        return (double)o->default_val.i64;
    if (o->type == TQ_OPT_TYPE_DOUBLE || o->type == TQ_OPT_TYPE_FLOAT || o->type == TQ_OPT_TYPE_RATIONAL)
        return o->default_val.dbl;
    return 0;
}

// One term: a constant of o's unit or an expression that may name those constants.
int eval_term(void *obj, const TQOption *o, const char *text, Number *n)
{
    int64_t literal;
    // Tried first so that large integers stay exact: 9007199254740993, which is 2^53 + 1, would
    // lose its last digit in the expression evaluator's doubles.
    if (parse_integer_literal(text, &literal)) {
        *n = number_from_int(literal);
        return 0;
    }
    // A text that is exactly a constant's name takes its int64 value directly. Search flags of 0
    // limit the lookup to obj's own table.
    if (o->unit) {
        const TQOption *c = tq_opt_find(obj, text, o->unit, 0, 0);
        if (c) {
            *n = number_from_int(c->default_val.i64);
            return 0;
        }
    }
    // The two lists run in parallel: the value for names[k] is values[k]. Anything added to one
    // must be added to the other at the same place.
    std::vector<const char *> names = {"default", "max", "min"};
    std::vector<double> values = {default_number(o), o->max, o->min};
    const TQClass *cls = class_of(obj);
    for (const TQOption *c = cls ? cls->option : nullptr; o->unit && c && c->name; c++) {
        if (c->type == TQ_OPT_TYPE_CONST && c->unit && !std::strcmp(c->unit, o->unit)) {
            names.push_back(c->name);
            values.push_back((double)c->default_val.i64);
        }
    }
    // Ends the name list for the parser and has no partner in values.
    names.push_back(nullptr);
    TQExpr *e = nullptr;
    int ret = tq_expr_parse_units(&e, text, TQ_NUMBER_UNIT_ALL, names.data(), TQ_LOG_MAX_OFFSET, nullptr);
    if (ret < 0) {
        tq_log(obj, LOG_LEVEL_ERROR, "Unable to parse option value \"%s\"\n", text);
        return TQERROR(EINVAL);
    }
    // Which units are acceptable depends on whether the option is flagged as a byte quantity. The
    // check needs the parsed expression, which therefore has to be freed on this path too.
    const char *refused = tq_number_unit_refused(tq_expr_units(e), o->flags & TQ_OPT_FLAG_BYTES);
    if (refused) {
        tq_log(obj, LOG_LEVEL_ERROR, "Option '%s' takes no %s: \"%s\"\n", o->name, refused, text);
        tq_expr_free(&e);
        return TQERROR(EINVAL);
    }
    *n = number_from_double(tq_expr_eval(e, values.data(), nullptr));
    tq_expr_free(&e);
    return 0;
}

// "a+b-c": '+' sets the bits of a term, '-' clears them. A leading sign starts from the
// current value, no sign from zero.
int eval_flags(void *obj, const TQOption *o, const char *val, int64_t base, int64_t *out)
{
    // Without this test an empty text would skip the loop and yield 0.
    if (!*val) {
        tq_log(obj, LOG_LEVEL_ERROR, "Unable to parse option value \"\" of '%s'\n", o->name);
        return TQERROR(EINVAL);
    }
    // With a current value of 5, "+2-1" gives 5 | 2 = 7 and then 7 & ~1 = 6, while "2" ignores the
    // 5 and gives 2.
    int64_t acc = (*val == '+' || *val == '-') ? base : 0;
    const char *p = val;
    while (*p) {
        char sign = 0;
        if (*p == '+' || *p == '-')
            sign = *p++;
        size_t len = std::strcspn(p, "+-");
        // eval_term needs terminated text, so the term is copied out of the longer string.
        std::vector<char> term(p, p + len);
        term.push_back(0);
        p += len;
        Number n;
        int ret = eval_term(obj, o, term.data(), &n);
        if (ret < 0)
            return ret;
        int64_t bits;
        // Bit operations need an integer, so a term that came out as a double is rounded here; NaN
        // or a value outside int64 is an error.
        if (!to_integer(n, -two_pow_63, two_pow_63, &bits)) {
            tq_log(obj, LOG_LEVEL_ERROR, "Unable to parse option value \"%s\"\n", val);
            return TQERROR(EINVAL);
        }
        // A term without a sign sets bits just like one with '+'.
        if (sign == '-')
            acc &= ~bits;
        else
            acc |= bits;
    }
    *out = acc;
    return 0;
}

} // namespace

// Evaluates the text fully and then stores through write_number, so a parse or range error leaves
// dst as it was.
int parse_number_text(void *obj, const TQOption *o, int type, const char *val, void *dst)
{
    if (!val) {
        tq_log(obj, LOG_LEVEL_ERROR, "No value given for option '%s'\n", o->name);
        return TQERROR(EINVAL);
    }
    if (type == TQ_OPT_TYPE_FLAGS) {
        // Flags read dst before writing it, so dst must hold an initialized int even when the text
        // has no leading sign.
        Number base;
        int ret = read_number(type, dst, &base);
        int64_t bits;
        if (ret >= 0)
            ret = eval_flags(obj, o, val, base.i, &bits);
        return ret < 0 ? ret : write_number(obj, o, type, dst, number_from_int(bits));
    }
    Number n;
    int ret = eval_term(obj, o, val, &n);
    return ret < 0 ? ret : write_number(obj, o, type, dst, n);
}

} // namespace tqopt
