// The scaling context: options, class, allocation and the cached form.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>

#include "scale_internal.h"
#include "kx_build_config.h"
#include "tqutil/colorspace.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"

// Exposes the scaler context to the option system and manages its life. Allocation applies the
// option defaults, initialisation turns the option fields into built state, and freeing gives back
// that state before the memory that holds it. The one-call constructor chains these steps from its
// arguments, so a context it returns is ready for use. The cached form compares a live context
// with the requested conversion and either hands it back or replaces it. The conversion graphs
// themselves are made and torn down by scale_context_build and scale_context_release, so what is
// settled here is the order of calls and who owns the context.
#define OFFSET(x) offsetof(TQSContext, x)
#define VE (TQ_OPT_FLAG_VIDEO_PARAM | TQ_OPT_FLAG_ENCODING_PARAM | TQ_OPT_FLAG_DECODING_PARAM)

// Entries with offset 0 and a shared "tqs_flags" unit are named values for the first option, not
// fields of their own. A default has to sit in the union member that fits the type, .dbl for
// doubles and .i64 for the rest. The table carries no count, so the empty entry must stay last.
static const TQOption scale_options[] = {
    {"tqs_flags", "scaler flags", OFFSET(flags), TQ_OPT_TYPE_FLAGS, {.i64 = TQS_BICUBIC}, 0, UINT_MAX, VE, "tqs_flags"},
    {"fast_bilinear", "fast bilinear", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_FAST_BILINEAR}, 0, 0, VE, "tqs_flags"},
    {"bilinear", "bilinear", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_BILINEAR}, 0, 0, VE, "tqs_flags"},
    {"bicubic", "bicubic", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_BICUBIC}, 0, 0, VE, "tqs_flags"},
    {"experimental", "experimental", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_X}, 0, 0, VE, "tqs_flags"},
    {"neighbor", "nearest neighbor", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_POINT}, 0, 0, VE, "tqs_flags"},
    {"area", "averaging area", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_AREA}, 0, 0, VE, "tqs_flags"},
    {"bicublin", "luma bicubic, chroma bilinear", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_BICUBLIN}, 0, 0, VE, "tqs_flags"},
    {"gauss", "Gaussian", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_GAUSS}, 0, 0, VE, "tqs_flags"},
    {"sinc", "sinc", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_SINC}, 0, 0, VE, "tqs_flags"},
    {"lanczos", "Lanczos", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_LANCZOS}, 0, 0, VE, "tqs_flags"},
    {"spline", "natural bicubic spline", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_SPLINE}, 0, 0, VE, "tqs_flags"},
    {"print_info", "print info", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_PRINT_INFO}, 0, 0, VE, "tqs_flags"},
    {"accurate_rnd", "accurate rounding", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_ACCURATE_RND}, 0, 0, VE, "tqs_flags"},
    {"full_chroma_int", "full chroma interpolation", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_FULL_CHR_H_INT}, 0, 0, VE, "tqs_flags"},
    {"full_chroma_inp", "full chroma input", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_FULL_CHR_H_INP}, 0, 0, VE, "tqs_flags"},
    {"bitexact", "bit-exact mode", 0, TQ_OPT_TYPE_CONST, {.i64 = TQS_BITEXACT}, 0, 0, VE, "tqs_flags"},
    {"srcw", "source width", OFFSET(src_w), TQ_OPT_TYPE_INT, {.i64 = 16}, 1, INT_MAX, VE, nullptr},
    {"srch", "source height", OFFSET(src_h), TQ_OPT_TYPE_INT, {.i64 = 16}, 1, INT_MAX, VE, nullptr},
    {"dstw", "destination width", OFFSET(dst_w), TQ_OPT_TYPE_INT, {.i64 = 16}, 1, INT_MAX, VE, nullptr},
    {"dsth", "destination height", OFFSET(dst_h), TQ_OPT_TYPE_INT, {.i64 = 16}, 1, INT_MAX, VE, nullptr},
    {"src_format", "source format", OFFSET(src_format), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = TQ_PIX_FMT_YUV420P}, 0, INT_MAX, VE, nullptr},
    {"dst_format", "destination format", OFFSET(dst_format), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = TQ_PIX_FMT_YUV420P}, 0, INT_MAX, VE, nullptr},
    {"src_range", "source is full range (-1: by format)", OFFSET(src_range), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 1, VE, nullptr},
    {"dst_range", "destination is full range (-1: by format)", OFFSET(dst_range), TQ_OPT_TYPE_INT, {.i64 = -1}, -1, 1, VE, nullptr},
    {"src_colorspace", "source YUV matrix", OFFSET(src_colorspace), TQ_OPT_TYPE_INT, {.i64 = TQCOL_SPC_UNSPECIFIED}, 0, TQCOL_SPC_NB - 1, VE, nullptr},
    {"dst_colorspace", "destination YUV matrix", OFFSET(dst_colorspace), TQ_OPT_TYPE_INT, {.i64 = TQCOL_SPC_UNSPECIFIED}, 0, TQCOL_SPC_NB - 1, VE, nullptr},
    {"param0", "scaler param 0", OFFSET(param[0]), TQ_OPT_TYPE_DOUBLE, {.dbl = TQS_PARAM_DEFAULT}, INT_MIN, INT_MAX, VE, nullptr},
    {"param1", "scaler param 1", OFFSET(param[1]), TQ_OPT_TYPE_DOUBLE, {.dbl = TQS_PARAM_DEFAULT}, INT_MIN, INT_MAX, VE, nullptr},
    {"threads", "number of threads", OFFSET(threads), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX, VE, nullptr},
    {},
};

static const char *scale_item_name(void *) { return "tqscale"; }

static const TQClass scale_class = {
    "TQSContext", scale_item_name, scale_options, TQUTIL_VERSION_INT, 0, 0,
    TQ_CLASS_CATEGORY_SCALER, nullptr, nullptr, nullptr,
};

const TQClass *tqs_get_class(void) { return &scale_class; }

TQSContext *tqs_alloc_context(void)
{
    TQSContext *c = (TQSContext *)tq_mallocz(sizeof(TQSContext));
    if (!c)
        return nullptr;
    // The class goes in first: tq_opt_set_defaults receives only the context and has to reach the
    // option table through it.
    c->cls = &scale_class;
    tq_opt_set_defaults(c);
    // tq_mallocz zeroes the memory but runs no constructors, so the member initialisers are
    // applied by assignment. With the row masks left at 0, each row would map onto row 0 of its
    // plane.
    c->whole = ScaleBand{};
    c->area_src = ScalePlanes{};
    c->area_dst = ScalePlanes{};
    return c;
}

void tqs_free_context(TQSContext **pc)
{
    if (!pc || !*pc)
        return;
    // The built state hangs off fields of the context, so it goes before the options and the block
    // itself.
    scale_context_release(*pc);
    tq_opt_free(*pc);
    tq_freep(pc);
}


// May be called again on a live context after its option fields change, as
// tqs_setColorspaceDetails does. A negative result leaves the context allocated, and the caller
// still has to free it.
int tqs_init_context(TQSContext *c, TQSFilter *src_filter, TQSFilter *dst_filter)
{
    if (!c)
        return TQERROR(EINVAL);
    // Refused before anything is released, so a context that was already built keeps its state.
    if (src_filter || dst_filter) {
        tq_log(c, LOG_LEVEL_ERROR, "Custom filter vectors are not supported\n");
        return TQERROR(ENOSYS);
    }
    scale_context_release(c);
    int ret = scale_context_build(c);
    // Drops whatever a failed build had made before it stopped.
    if (ret < 0)
        scale_context_release(c);
    return ret;
}

// A non-null param must hold two values; null selects the default for both.
static void set_params(TQSContext *c, const double *param)
{
    c->param[0] = param ? param[0] : TQS_PARAM_DEFAULT;
    c->param[1] = param ? param[1] : TQS_PARAM_DEFAULT;
}

// Ranges, matrices and the thread count are not arguments and keep their option defaults. Passing
// a filter makes initialisation fail, and so yields null.
TQSContext *tqs_getContext(int src_w, int src_h, int src_format, int dst_w, int dst_h, int dst_format, int flags,
                           TQSFilter *src_filter, TQSFilter *dst_filter, const double *param)
{
    TQSContext *c = tqs_alloc_context();
    if (!c)
        return nullptr;
    c->src_w = src_w;
    c->src_h = src_h;
    c->src_format = src_format;
    c->dst_w = dst_w;
    c->dst_h = dst_h;
    c->dst_format = dst_format;
    c->flags = flags;
    set_params(c, param);
    // Freeing also clears c, so the return below gives null after a failure.
    if (tqs_init_context(c, src_filter, dst_filter) < 0)
        tqs_free_context(&c);
    return c;
}

// NaN is unequal to itself, so with == alone a NaN parameter would force a rebuild on each call.
static bool same_param(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Takes over ctx: it is either returned or freed, so the caller must replace its pointer with the
// result, which can be null. Ranges, matrices and threads are not compared; a reused context keeps
// its own, while a replacement starts from the defaults.
TQSContext *tqs_getCachedContext(TQSContext *ctx, int src_w, int src_h, int src_format, int dst_w, int dst_h,
                                 int dst_format, int flags, TQSFilter *src_filter, TQSFilter *dst_filter,
                                 const double *param)
{
    if (ctx && ctx->initialized && !src_filter && !dst_filter && ctx->src_w == src_w && ctx->src_h == src_h &&
        ctx->src_format == src_format && ctx->dst_w == dst_w && ctx->dst_h == dst_h &&
        ctx->dst_format == dst_format && ctx->flags == flags &&
        same_param(ctx->param[0], param ? param[0] : TQS_PARAM_DEFAULT) &&
        same_param(ctx->param[1], param ? param[1] : TQS_PARAM_DEFAULT))
        return ctx;
    // This clears only the local copy of the pointer. The old context is gone even when building
    // the new one fails.
    tqs_free_context(&ctx);
    return tqs_getContext(src_w, src_h, src_format, dst_w, dst_h, dst_format, flags, src_filter, dst_filter, param);
}

unsigned tqscale_version(void) { return TQSCALE_VERSION_INT; }
const char *tqscale_configuration(void) { return KX_CONFIGURATION_TEXT; }
