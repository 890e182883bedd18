// Arithmetic expressions over doubles, parsed once and evaluated many times.
//
// Syntax: numbers (with the SI and binary prefixes of tq_strtod; its byte and decibel
// suffixes only where the caller asks for them, see tq_expr_parse_units), the constants PI, E
// and PHI, the caller's variables, + - * / ^ (power, right-associative), unary + and -,
// parentheses, and function calls name(arg, ...). Built-in functions: abs, floor, ceil,
// round, trunc, sqrt, exp, log, sin, cos, tan, asin, acos, atan, not, isnan, isinf (one
// argument); min, max, mod (floored), pow, atan2, hypot, gt, gte, lt, lte, eq, if, ifnot
// (two); between, clip, if, ifnot (three). Comparisons give 1 or 0; if(c, a, b) gives a
// when c is non-zero, else b (0 without b). Evaluation has no random source and no state.
#pragma once

#include "tqutil/log.h"

// A log offset that silences the parser's messages (they would land above LOG_LEVEL_TRACE).
#define TQ_LOG_MAX_OFFSET (LOG_LEVEL_TRACE - LOG_LEVEL_QUIET)

struct TQExpr;

typedef double (*TQExprFunc1)(void *opaque, double a);
typedef double (*TQExprFunc2)(void *opaque, double a, double b);

// Parses s into *expr. const_names lists the variables (null-terminated, may be null);
// their values are given to tq_expr_eval in the same order. func1_names/funcs1 and
// func2_names/funcs2 add the caller's one- and two-argument functions (null-terminated
// name lists, may be null). Errors are logged on log_ctx at LOG_LEVEL_ERROR + log_offset.
// Returns 0, EINVAL for a syntax error or unknown name, or ENOMEM; *expr is null on failure.
int tq_expr_parse(TQExpr **expr, const char *s, const char *const *const_names, const char *const *func1_names,
                  const TQExprFunc1 *funcs1, const char *const *func2_names, const TQExprFunc2 *funcs2,
                  int log_offset, void *log_ctx);

// tq_expr_parse with variables only, whose numbers may carry the suffixes in `units`
// (TQNumberUnit bits of tqutil/tqstring.h); any other suffix is a syntax error. tq_expr_parse
// and tq_expr_parse_and_eval accept TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY.
int tq_expr_parse_units(TQExpr **expr, const char *s, unsigned units, const char *const *const_names, int log_offset,
                        void *log_ctx);

// The TQNumberUnit suffixes the numbers of e carried; 0 for null.
unsigned tq_expr_units(const TQExpr *e);

// Evaluates e with const_values in the order of the parse's const_names.
double tq_expr_eval(const TQExpr *e, const double *const_values, void *opaque);

// Parses and evaluates in one call; *res is NaN on failure.
int tq_expr_parse_and_eval(double *res, const char *s, const char *const *const_names, const double *const_values,
                           const char *const *func1_names, const TQExprFunc1 *funcs1,
                           const char *const *func2_names, const TQExprFunc2 *funcs2, void *opaque,
                           int log_offset, void *log_ctx);

// Frees *expr and sets it to null. Null is ignored.
void tq_expr_free(TQExpr **expr);
