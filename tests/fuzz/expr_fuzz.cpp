// Expression evaluator target: parses the input with a few variables and functions of
// the caller, and evaluates it twice with different values.
#include "fuzz_target.h"

#include <cmath>
#include <string>

#include "tqutil/eval.h"

namespace {

// The evaluator finds a variable's value by its position here, so the value arrays below must keep
// this order and hold five entries. The null ends the list.
const char *const names[] = {"PI", "X", "Y", "n", "t", nullptr};
double halve(void *, double a) { return a / 2; }
double span(void *, double a, double b) { return b - a; }
// Names and functions are paired by position, and each list ends with a null.
const char *const func1_names[] = {"halve", nullptr};
const TQExprFunc1 funcs1[] = {halve, nullptr};
const char *const func2_names[] = {"span", nullptr};
const TQExprFunc2 funcs2[] = {span, nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The copy supplies the terminating zero the parser needs; an input with a zero byte inside is
    // parsed only up to it.
    std::string text(reinterpret_cast<const char *>(data), size);
    TQExpr *e = nullptr;
    if (tq_expr_parse(&e, text.c_str(), names, func1_names, funcs1, func2_names, funcs2, 0, nullptr) < 0)
        return 0;
    const double first[] = {M_PI, 1, -1, 0, 0.5};
    // Extreme values: span(X,Y) gives -1e308 - 1e308, which overflows to minus infinity, and t is
    // not a number.
    const double second[] = {M_PI, 1e308, -1e308, 2147483647, NAN};
    tq_expr_eval(e, first, nullptr);
    tq_expr_eval(e, second, nullptr);
    tq_expr_free(&e);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    static const char *const texts[] = {
        "1+2*3", "if(gt(X,Y),X,Y)", "st(0,n*2);ld(0)+halve(t)", "while(lt(ld(1),5),st(1,ld(1)+1))",
        "span(X,Y)^2", "-3e-2*sin(PI/4)+trunc(2.5)", "between(t,0,1)*random(0)", "clip(X,0,255)/0",
    };
    int n = 0;
    for (const char *t : texts)
        out->push_back({"expr-" + std::to_string(n++), t});
}
