// Expression options of filters: parsed on init and again on commands.
#include "internal.h"

#include "tqutil/eval.h"
#include "tqutil/log.h"
#include "tqutil/tqstring.h"

int tqfi_replace_expr_units(TQFilterContext *ctx, TQExpr **slot, const char *text, const char *const *var_names,
                            unsigned units, const char *error_fmt)
{
    TQExpr *e = nullptr;
    int ret = tq_expr_parse_units(&e, text, units, var_names, 0, ctx);
    if (ret < 0) {
        // The old expression stays in force, so a bad command leaves the filter working.
        tq_log(ctx, LOG_LEVEL_ERROR, error_fmt, text);
        return ret;
    }
    tq_expr_free(slot);
    *slot = e;
    return 0;
}

int tqfi_replace_expr(TQFilterContext *ctx, TQExpr **slot, const char *text, const char *const *var_names,
                      const char *error_fmt)
{
    return tqfi_replace_expr_units(ctx, slot, text, var_names, TQ_NUMBER_UNIT_SI | TQ_NUMBER_UNIT_BINARY, error_fmt);
}
