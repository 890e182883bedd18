// Expression parser and evaluator: recursive descent into a small tree of nodes.

#include "tqutil/eval.h"

#include <cmath>
#include <cstring>

#include "tqutil/error.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

namespace {

// Decides which fields of a TQExpr are used: Value reads value, Var reads index, and the rest read
// arg, with the last three also calling a stored function pointer.
enum class Op { Value, Var, Neg, Add, Sub, Mul, Div, Pow, Builtin, User1, User2 };

typedef double (*BuiltinFn)(const double *a);

struct Builtin {
    const char *name;
    int nb_args;
    BuiltinFn fn;
};

// The result takes the sign of the divisor, unlike fmod: mod(-7, 3) is -7 - 3 * floor(-2.33) = -7
// + 9 = 2. A zero divisor gives NaN.
double b_mod(const double *a) { return a[0] - a[1] * std::floor(a[0] / a[1]); }
// NaN is passed on explicitly because fmax would drop it and return the lower bound. If the bounds
// are reversed the upper one wins: clip(5, 10, 0) is 0.
double b_clip(const double *a) { return std::isnan(a[0]) ? a[0] : std::fmin(std::fmax(a[0], a[1]), a[2]); }

// Entries are found by name and argument count together, which is how "if" and "ifnot" can exist
// with both 2 and 3 arguments.
const Builtin builtins[] = {
    {"abs", 1, [](const double *a) { return std::fabs(a[0]); }},
    {"floor", 1, [](const double *a) { return std::floor(a[0]); }},
    {"ceil", 1, [](const double *a) { return std::ceil(a[0]); }},
    {"round", 1, [](const double *a) { return std::round(a[0]); }},
    {"trunc", 1, [](const double *a) { return std::trunc(a[0]); }},
    {"sqrt", 1, [](const double *a) { return std::sqrt(a[0]); }},
    {"exp", 1, [](const double *a) { return std::exp(a[0]); }},
    {"log", 1, [](const double *a) { return std::log(a[0]); }},
    {"sin", 1, [](const double *a) { return std::sin(a[0]); }},
    {"cos", 1, [](const double *a) { return std::cos(a[0]); }},
    {"tan", 1, [](const double *a) { return std::tan(a[0]); }},
    {"asin", 1, [](const double *a) { return std::asin(a[0]); }},
    {"acos", 1, [](const double *a) { return std::acos(a[0]); }},
    {"atan", 1, [](const double *a) { return std::atan(a[0]); }},
    {"not", 1, [](const double *a) { return a[0] == 0 ? 1.0 : 0.0; }},
    {"isnan", 1, [](const double *a) { return std::isnan(a[0]) ? 1.0 : 0.0; }},
    {"isinf", 1, [](const double *a) { return std::isinf(a[0]) ? 1.0 : 0.0; }},
    {"min", 2, [](const double *a) { return a[0] < a[1] ? a[0] : a[1]; }},
    {"max", 2, [](const double *a) { return a[0] > a[1] ? a[0] : a[1]; }},
    {"mod", 2, b_mod},
    {"pow", 2, [](const double *a) { return std::pow(a[0], a[1]); }},
    {"atan2", 2, [](const double *a) { return std::atan2(a[0], a[1]); }},
    {"hypot", 2, [](const double *a) { return std::hypot(a[0], a[1]); }},
    {"gt", 2, [](const double *a) { return a[0] > a[1] ? 1.0 : 0.0; }},
    {"gte", 2, [](const double *a) { return a[0] >= a[1] ? 1.0 : 0.0; }},
    {"lt", 2, [](const double *a) { return a[0] < a[1] ? 1.0 : 0.0; }},
    {"lte", 2, [](const double *a) { return a[0] <= a[1] ? 1.0 : 0.0; }},
    {"eq", 2, [](const double *a) { return a[0] == a[1] ? 1.0 : 0.0; }},
    {"if", 2, [](const double *a) { return a[0] != 0 ? a[1] : 0.0; }},
    {"ifnot", 2, [](const double *a) { return a[0] == 0 ? a[1] : 0.0; }},
    {"between", 3, [](const double *a) { return a[0] >= a[1] && a[0] <= a[2] ? 1.0 : 0.0; }},
    {"clip", 3, b_clip},
    {"if", 3, [](const double *a) { return a[0] != 0 ? a[1] : a[2]; }},
    {"ifnot", 3, [](const double *a) { return a[0] == 0 ? a[1] : a[2]; }},
};

struct NamedConstant {
    const char *name;
    double value;
};

const NamedConstant constants[] = {
    {"PI", M_PI},
    {"E", M_E},
    {"PHI", 1.61803398874989484820},
};

// Deep enough for any real expression, shallow enough that hostile input cannot exhaust
// the stack of the parser or of the evaluator.
constexpr int max_depth = 200;

} // namespace

// One node of the tree; it owns the nodes in arg. Only Var nodes set index, while user functions
// are stored as pointers. The tree keeps no pointer to the expression text or the name lists, so
// these are needed only while parsing.
struct TQExpr {
    Op op;
    int index;    // variable or user function index
    unsigned units; // root only: the TQNumberUnit suffixes its numbers carry
    double value;
    BuiltinFn builtin;
    TQExprFunc1 func1;
    TQExprFunc2 func2;
    // Filled from the front, with null after the last argument; evaluation of a builtin stops at
    // the first null.
    TQExpr *arg[3];
};

namespace {

// State of a single parse, shared by all the parse functions. Each one starts reading at s and
// leaves it behind what it consumed; a null result means failure, with the reason in error.
struct Parser {
    const char *s;         // current position
    const char *text;      // whole expression, for messages
    const char *const *const_names;
    const char *const *func1_names;
    const TQExprFunc1 *funcs1;
    const char *const *func2_names;
    const TQExprFunc2 *funcs2;
    int log_offset;
    void *log_ctx;
    // Counts active parse_expr and parse_factor calls. Each pair of parentheses costs two, so 99
    // nested pairs around a number still pass.
    int depth;
    int error;
    unsigned allowed_units; // suffixes a number may carry here
    // Collects the suffixes of all numbers read, to be stored in the root at the end.
    unsigned used_units;
};

void node_free(TQExpr *e)
{
    if (!e)
        return;
    for (TQExpr *a : e->arg)
        node_free(a);
    tq_free(e);
}

// The node starts zeroed, so node_free works on it before its arguments are attached.
TQExpr *node_new(Parser *p, Op op)
{
    TQExpr *e = (TQExpr *)tq_mallocz(sizeof(TQExpr));
    if (!e)
        p->error = TQERROR(ENOMEM);
    else
        e->op = op;
    return e;
}

TQExpr *fail(Parser *p, const char *msg)
{
    // Only the first error is logged and kept, so an earlier out-of-memory code is not replaced.
    // The null result lets callers fail and return in one statement.
    if (!p->error) {
        // Levels beyond trace are never shown, so they are not sent to callbacks that print
        // every message whatever its level.
        int level = LOG_LEVEL_ERROR + p->log_offset;
        if (level <= LOG_LEVEL_TRACE)
            tq_log(p->log_ctx, level, "%s '%.40s' in expression '%.200s'\n", msg, p->s, p->text);
        p->error = TQERROR(EINVAL);
    }
    return nullptr;
}

void skip_space(Parser *p)
{
    while (tq_isspace((unsigned char)*p->s))
        p->s++;
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

int find_name(const char *const *names, const char *name, size_t len)
{
    // The name is a slice of the expression without a terminator, so lengths are compared too;
    // otherwise "w" would match "width". A null list finds nothing.
    for (int i = 0; names && names[i]; i++)
        if (std::strlen(names[i]) == len && !std::strncmp(names[i], name, len))
            return i;
    return -1;
}

// Declared early because parentheses and arguments lead back to a full expression.
TQExpr *parse_expr(Parser *p);

// Parses "(a, b, ...)" into args; returns the count or -1.
int parse_args(Parser *p, TQExpr *args[3])
{
    p->s++; // '('
    int n = 0;
    for (;;) {
        // Checked before parsing, since a fourth argument would be written past the end of args.
        if (n == 3) {
            fail(p, "Too many arguments at");
            return -1;
        }
        // An empty list "()" fails here, as an expression needs an operand. Arguments parsed
        // before a failure stay in args for the caller to free.
        args[n] = parse_expr(p);
        if (!args[n])
            return -1;
        n++;
        skip_space(p);
        if (*p->s == ',') {
            p->s++;
            continue;
        }
        if (*p->s != ')') {
            fail(p, "Missing ')' at");
            return -1;
        }
        p->s++;
        return n;
    }
}

// Takes over the arguments: they end up in the new node or are freed on failure. Builtins are
// searched first, so a caller's function cannot replace one with the same name and argument count,
// but may share its name with another count.
TQExpr *make_call(Parser *p, const char *name, size_t len, TQExpr *args[3], int n)
{
    TQExpr *e = nullptr;
    for (const Builtin &b : builtins) {
        if (b.nb_args == n && std::strlen(b.name) == len && !std::strncmp(b.name, name, len)) {
            if ((e = node_new(p, Op::Builtin)))
                e->builtin = b.fn;
            break;
        }
    }
    int i;
    // The error check stops the search when a builtin was found but its node could not be
    // allocated.
    if (!e && !p->error && n == 1 && (i = find_name(p->func1_names, name, len)) >= 0 && p->funcs1) {
        if ((e = node_new(p, Op::User1)))
            e->func1 = p->funcs1[i];
    }
    if (!e && !p->error && n == 2 && (i = find_name(p->func2_names, name, len)) >= 0 && p->funcs2) {
        if ((e = node_new(p, Op::User2)))
            e->func2 = p->funcs2[i];
    }
    if (!e) {
        for (int k = 0; k < n; k++)
            node_free(args[k]);
        return p->error ? nullptr : fail(p, "Unknown function or wrong argument count at");
    }
    for (int k = 0; k < n; k++)
        e->arg[k] = args[k];
    return e;
}

// A name followed by '(' is a call, even with spaces between. Otherwise the caller's names are
// tried before the fixed constants, so a caller's own "PI" hides the one here.
TQExpr *parse_name(Parser *p)
{
    const char *name = p->s;
    while (is_name_char(*p->s))
        p->s++;
    size_t len = (size_t)(p->s - name);
    skip_space(p);
    if (*p->s == '(') {
        // Starts as nulls, so that after a failure all three slots can be freed however many were
        // parsed.
        TQExpr *args[3] = {};
        int n = parse_args(p, args);
        if (n < 0) {
            for (TQExpr *a : args)
                node_free(a);
            return nullptr;
        }
        return make_call(p, name, len, args, n);
    }
    int var = find_name(p->const_names, name, len);
    if (var >= 0) {
        TQExpr *e = node_new(p, Op::Var);
        if (e)
            e->index = var;
        return e;
    }
    for (const NamedConstant &c : constants) {
        if (std::strlen(c.name) == len && !std::strncmp(c.name, name, len)) {
            TQExpr *e = node_new(p, Op::Value);
            if (e)
                e->value = c.value;
            return e;
        }
    }
    // Steps back so that the message shows the unknown name and not the text after it.
    p->s = name;
    return fail(p, "Undefined constant or missing '(' at");
}

TQExpr *parse_primary(Parser *p)
{
    skip_space(p);
    if (*p->s == '(') {
        p->s++;
        TQExpr *e = parse_expr(p);
        if (!e)
            return nullptr;
        skip_space(p);
        if (*p->s != ')') {
            node_free(e);
            return fail(p, "Missing ')' at");
        }
        p->s++;
        return e;
    }
    if (is_name_start(*p->s))
        return parse_name(p);
    char *end;
    unsigned units;
    double d = tq_strtod_unit(p->s, &end, &units);
    // If the end did not move, no number was read.
    if (end == p->s)
        return fail(p, "Expected a number at");
    // True if the number carries at least one suffix bit outside the allowed set. tq_expr_parse
    // allows only SI and binary prefixes, so "6dB" is refused there.
    if (units & ~p->allowed_units)
        return fail(p, "Unit suffix makes no sense for this value at");
    p->used_units |= units;
    p->s = end;
    TQExpr *e = node_new(p, Op::Value);
    if (e)
        e->value = d;
    return e;
}

// Takes over both operands and accepts null for either, so callers can pass a parse result
// straight in. If one side failed the other is freed here, and the error is already recorded.
TQExpr *binary(Parser *p, Op op, TQExpr *a, TQExpr *b)
{
    if (!a || !b) {
        node_free(a);
        node_free(b);
        return nullptr;
    }
    TQExpr *e = node_new(p, op);
    if (!e) {
        node_free(a);
        node_free(b);
        return nullptr;
    }
    e->arg[0] = a;
    e->arg[1] = b;
    return e;
}

// Declared early because the exponent in parse_power is itself a factor.
TQExpr *parse_factor(Parser *p);

TQExpr *parse_power(Parser *p)
{
    TQExpr *base = parse_primary(p);
    if (!base)
        return nullptr;
    skip_space(p);
    if (*p->s != '^')
        return base;
    p->s++;
    // Right-associative, and the exponent may carry a sign: 2^-1, 2^3^2 = 2^9.
    return binary(p, Op::Pow, base, parse_factor(p));
}

// A sign directly before a decibel number belongs to the number: -6dB is the gain 0.501,
// not the negated gain of 6 dB.
bool signed_decibel_at(const char *s)
{
    // The number must follow the sign directly, so in "- 6dB" and "-x" the sign is an ordinary
    // operator.
    if (!tq_isdigit((unsigned char)s[1]) && s[1] != '.')
        return false;
    unsigned units;
    tq_strtod_unit(s, nullptr, &units);
    return units & TQ_NUMBER_UNIT_DECIBEL;
}

// A sign binds more loosely than '^': for "-2^2" the '-' is taken here and the nested call reads
// 2^2 = 4, giving -4.
TQExpr *parse_factor(Parser *p)
{
    // Runs of signs such as "---1" and chains of '^' recurse through here without passing
    // parse_expr, so this level needs its own count. Each exit must undo the increment.
    if (++p->depth > max_depth) {
        p->depth--;
        return fail(p, "Expression nested too deeply at");
    }
    skip_space(p);
    TQExpr *e;
    // For a signed decibel number the sign is left in place, and parse_primary reads it as part of
    // the number.
    if ((*p->s == '-' || *p->s == '+') && !signed_decibel_at(p->s)) {
        bool neg = *p->s++ == '-';
        TQExpr *a = parse_factor(p);
        if (a && neg) {
            e = node_new(p, Op::Neg);
            if (e)
                e->arg[0] = a;
            else
                node_free(a);
        } else {
            e = a;
        }
    } else {
        e = parse_power(p);
    }
    p->depth--;
    return e;
}

// The loop makes equal operators group from the left: 8/4/2 is (8/4)/2 = 1.
TQExpr *parse_term(Parser *p)
{
    TQExpr *e = parse_factor(p);
    for (;;) {
        if (!e)
            return nullptr;
        skip_space(p);
        if (*p->s != '*' && *p->s != '/')
            return e;
        Op op = *p->s++ == '*' ? Op::Mul : Op::Div;
        // The tree so far becomes the left operand. If the right one fails, binary frees it and
        // the next pass returns null.
        e = binary(p, op, e, parse_factor(p));
    }
}

TQExpr *parse_expr(Parser *p)
{
    if (++p->depth > max_depth) {
        p->depth--;
        return fail(p, "Expression nested too deeply at");
    }
    // Operands are whole terms, so '*' and '/' bind tighter than '+' and '-'. Grouping is again
    // from the left: 10-4-3 is 3.
    TQExpr *e = parse_term(p);
    for (;;) {
        if (!e)
            break;
        skip_space(p);
        if (*p->s != '+' && *p->s != '-')
            break;
        Op op = *p->s++ == '+' ? Op::Add : Op::Sub;
        e = binary(p, op, e, parse_term(p));
    }
    p->depth--;
    return e;
}

// Evaluates arguments before their operator, including both branches of "if", so user functions in
// the unused branch are called as well. C++ does not fix which operand of '+', '-', '*' or '/'
// runs first, so user functions must not depend on that order.
double eval_node(const TQExpr *e, const double *vars, void *opaque)
{
    switch (e->op) {
    case Op::Value: return e->value;
    // The values must be in the order of the names given at parse time, with one for each name.
    case Op::Var: return vars ? vars[e->index] : NAN;
    case Op::Neg: return -eval_node(e->arg[0], vars, opaque);
    case Op::Add: return eval_node(e->arg[0], vars, opaque) + eval_node(e->arg[1], vars, opaque);
    case Op::Sub: return eval_node(e->arg[0], vars, opaque) - eval_node(e->arg[1], vars, opaque);
    case Op::Mul: return eval_node(e->arg[0], vars, opaque) * eval_node(e->arg[1], vars, opaque);
    case Op::Div: return eval_node(e->arg[0], vars, opaque) / eval_node(e->arg[1], vars, opaque);
    case Op::Pow: return std::pow(eval_node(e->arg[0], vars, opaque), eval_node(e->arg[1], vars, opaque));
    case Op::Builtin: {
        // Unused slots stay 0, and a builtin reads only as many as its table entry declares.
        double a[3] = {};
        for (int i = 0; i < 3 && e->arg[i]; i++)
            a[i] = eval_node(e->arg[i], vars, opaque);
        return e->builtin(a);
    }
    case Op::User1: return e->func1(opaque, eval_node(e->arg[0], vars, opaque));
    case Op::User2:
        return e->func2(opaque, eval_node(e->arg[0], vars, opaque), eval_node(e->arg[1], vars, opaque));
    }
    return NAN;
}

} // namespace

namespace {

int parse_with(Parser *p, TQExpr **expr)
{
    TQExpr *e = parse_expr(p);
    if (e) {
        skip_space(p);
        // The whole text must be used up: "2 3" parses the 2, stops at the 3 and fails here.
        if (*p->s) {
            node_free(e);
            e = fail(p, "Invalid characters");
        }
    }
    if (!e)
        return p->error ? p->error : TQERROR(EINVAL);
    e->units = p->used_units;
    *expr = e;
    return 0;
}

// Pixel counts, times and frame numbers take SI and binary prefixes; bytes and decibels are
// units of particular options, which ask for them through tq_expr_parse_units.
constexpr unsigned default_units = TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY;

} // namespace

// The name lists end with a null pointer, and each function array runs parallel to its names. Once
// expr itself is valid, a failure leaves *expr null.
int tq_expr_parse(TQExpr **expr, const char *s, const char *const *const_names, const char *const *func1_names,
                  const TQExprFunc1 *funcs1, const char *const *func2_names, const TQExprFunc2 *funcs2,
                  int log_offset, void *log_ctx)
{
    if (!expr)
        return TQERROR(EINVAL);
    *expr = nullptr;
    if (!s)
        return TQERROR(EINVAL);
    Parser p{s, s, const_names, func1_names, funcs1, func2_names, funcs2, log_offset, log_ctx, 0, 0, default_units, 0};
    return parse_with(&p, expr);
}

// Differs from tq_expr_parse in letting the caller choose the allowed suffixes and in offering no
// user functions.
int tq_expr_parse_units(TQExpr **expr, const char *s, unsigned units, const char *const *const_names, int log_offset,
                        void *log_ctx)
{
    if (!expr)
        return TQERROR(EINVAL);
    *expr = nullptr;
    if (!s)
        return TQERROR(EINVAL);
    Parser p{s, s, const_names, nullptr, nullptr, nullptr, nullptr, log_offset, log_ctx, 0, 0, units, 0};
    return parse_with(&p, expr);
}

unsigned tq_expr_units(const TQExpr *e) { return e ? e->units : 0; }

// A null expression evaluates to NaN. opaque is passed untouched to the user functions.
double tq_expr_eval(const TQExpr *e, const double *const_values, void *opaque)
{
    return e ? eval_node(e, const_values, opaque) : NAN;
}

int tq_expr_parse_and_eval(double *res, const char *s, const char *const *const_names, const double *const_values,
                           const char *const *func1_names, const TQExprFunc1 *funcs1,
                           const char *const *func2_names, const TQExprFunc2 *funcs2, void *opaque,
                           int log_offset, void *log_ctx)
{
    // Starts as null so that the free below also works after a failed parse.
    TQExpr *e = nullptr;
    int ret = tq_expr_parse(&e, s, const_names, func1_names, funcs1, func2_names, funcs2, log_offset, log_ctx);
    // A failed parse stores NaN, but so can a valid expression such as 0/0, so callers must check
    // the return value. With a null res nothing is evaluated and no user function is called.
    if (res)
        *res = ret < 0 ? NAN : tq_expr_eval(e, const_values, opaque);
    tq_expr_free(&e);
    return ret;
}

void tq_expr_free(TQExpr **expr)
{
    if (!expr)
        return;
    // Frees the whole tree. The pointer is then cleared, so a second call does nothing.
    node_free(*expr);
    *expr = nullptr;
}
