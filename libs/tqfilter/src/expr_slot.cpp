// Expression options of filters: parsed on init and again on commands.
#include "internal.h"

#include "tqutil/eval.h"
#include "tqutil/log.h"

int tqfi_replace_expr(TQFilterContext *ctx, TQExpr **slot, const char *text, const char *const *var_names,
                      const char *error_fmt)
{
    TQExpr *e = nullptr;
    int ret = tq_expr_parse(&e, text, var_names, nullptr, nullptr, nullptr, nullptr, 0, ctx);
    if (ret < 0) {
        // The old expression stays in force, so a bad command leaves the filter working.
        tq_log(ctx, LOG_LEVEL_ERROR, error_fmt, text);
        return ret;
    }
    tq_expr_free(slot);
    *slot = e;
    return 0;
}
