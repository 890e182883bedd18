// Evaluating text as an option would, without storing it.

#include "opt_internal.h"
#include "tqutil/error.h"

using namespace tqopt;

namespace {

// A flags result starts from *out, so "+x" adds to what the caller holds there.
int eval_as(void *obj, const TQOption *o, const char *val, int type, void *out)
{
    if (!obj || !o || !out)
        return TQERROR(EINVAL);
    return parse_number_text(obj, o, type, val, out);
}

} // namespace

int tq_opt_eval_flags(void *obj, const TQOption *o, const char *val, int *flags_out)
{
    return eval_as(obj, o, val, TQ_OPT_TYPE_FLAGS, flags_out);
}

int tq_opt_eval_int(void *obj, const TQOption *o, const char *val, int *int_out)
{
    return eval_as(obj, o, val, TQ_OPT_TYPE_INT, int_out);
}

int tq_opt_eval_int64(void *obj, const TQOption *o, const char *val, int64_t *int64_out)
{
    return eval_as(obj, o, val, TQ_OPT_TYPE_INT64, int64_out);
}

int tq_opt_eval_double(void *obj, const TQOption *o, const char *val, double *double_out)
{
    return eval_as(obj, o, val, TQ_OPT_TYPE_DOUBLE, double_out);
}

int tq_opt_eval_q(void *obj, const TQOption *o, const char *val, TQRational *q_out)
{
    if (!obj || !o || !q_out)
        return TQERROR(EINVAL);
    return parse_value(obj, o, TQ_OPT_TYPE_RATIONAL, val, q_out); // "num:den" too
}
