// Image scaling and pixel-format conversion.
//
// Two spellings: the context, option and frame functions are snake_case like the other
// libraries; the one-call context makers, format checks and colour-space tables keep the
// camelCase names the media tools were written against (tqs_getCachedContext,
// tqs_isSupportedInput/Output) and their family beside them.
#pragma once

#include <cstdint>

#include "tqutil/log.h"
#include "tqutil/version.h"

struct TQFrame;

#define TQSCALE_VERSION_MAJOR 1
#define TQSCALE_VERSION_MINOR 0
#define TQSCALE_VERSION_MICRO 0
#define TQSCALE_VERSION_INT TQ_VERSION_INT(TQSCALE_VERSION_MAJOR, TQSCALE_VERSION_MINOR, TQSCALE_VERSION_MICRO)

// Resize filters ("flags" option constants); one of them is used, the first set bit wins
// in the order area, point, bicubic, lanczos, spline, gauss/sinc, bilinear.
#define TQS_FAST_BILINEAR 0x1
#define TQS_BILINEAR      0x2
#define TQS_BICUBIC       0x4
#define TQS_X             0x8
#define TQS_POINT         0x10
#define TQS_AREA          0x20
#define TQS_BICUBLIN      0x40
#define TQS_GAUSS         0x80
#define TQS_SINC          0x100
#define TQS_LANCZOS       0x200
#define TQS_SPLINE        0x400
#define TQS_PRINT_INFO    0x1000
#define TQS_FULL_CHR_H_INT 0x2000
#define TQS_FULL_CHR_H_INP 0x4000
#define TQS_ACCURATE_RND  0x40000
#define TQS_BITEXACT      0x80000

// Colour spaces for tqs_getCoefficients.
#define TQS_CS_ITU709    1
#define TQS_CS_FCC       4
#define TQS_CS_ITU601    5
#define TQS_CS_ITU624    5
#define TQS_CS_SMPTE170M 5
#define TQS_CS_SMPTE240M 7
#define TQS_CS_DEFAULT   5
#define TQS_CS_BT2020    9

// "param0"/"param1" value meaning "the filter's default".
#define TQS_PARAM_DEFAULT 123456.0

struct TQSContext;
// Custom filter vectors are not supported; every entry point takes null for them.
struct TQSFilter;

// The class of scaling contexts (options "srcw", "srch", "src_format", "dstw", "dsth",
// "dst_format", "tqs_flags", "param0", "param1", "src_range", "dst_range", "threads", ...).
const TQClass *tqs_get_class(void);

// A context with every option at its default; configure with the option functions and
// tqs_init_context. Free with tqs_free_context.
TQSContext *tqs_alloc_context(void);
// Checks the options and prepares the conversion. Filters must be null. Returns 0 or a
// negative error (EINVAL for unsupported formats or sizes, ENOSYS for filters).
int tqs_init_context(TQSContext *c, TQSFilter *src_filter, TQSFilter *dst_filter);
// Frees the context and everything it owns; *c becomes null. Null is ignored.
void tqs_free_context(TQSContext **c);

// Allocates and initialises a context; null on failure (logged). `param` may be null or
// point to two filter parameters (bicubic B/C, lanczos taps, gauss exponent).
TQSContext *tqs_getContext(int src_w, int src_h, int src_format, int dst_w, int dst_h, int dst_format,
                           int flags, TQSFilter *src_filter, TQSFilter *dst_filter, const double *param);
// Returns ctx when its settings already match, else frees ctx and returns a new context
// (null on failure, ctx freed).
TQSContext *tqs_getCachedContext(TQSContext *ctx, int src_w, int src_h, int src_format, int dst_w, int dst_h,
                                 int dst_format, int flags, TQSFilter *src_filter, TQSFilter *dst_filter,
                                 const double *param);

// Converts rows [slice_y, slice_y + slice_h) of the source. Slices must come top to
// bottom; a partial slice is kept until the picture is complete. Returns the number of
// output rows written (dst height when the picture completed, 0 while waiting for more
// slices) or a negative error.
int tqs_scale(TQSContext *c, const uint8_t *const src_slice[], const int src_stride[], int slice_y, int slice_h,
              uint8_t *const dst[], const int dst_stride[]);
// Converts a whole frame. When dst has no buffer it is allocated with the context's output
// size and format (or, for an uninitialised context, from dst's width/height/format and
// src's). Frame properties are copied, range and colour space follow the context.
// Returns 0 or a negative error.
int tqs_scale_frame(TQSContext *c, TQFrame *dst, const TQFrame *src);

// Splits the whole-picture conversion of an initialised context into at most `count` bands
// of output rows, which tqs_scale_band may then convert at the same time from different
// threads. The bands give exactly the output of the whole conversion; a conversion that
// cannot be split so stays one piece. Returns the number of bands (1 for one piece) or a
// negative error. Initialising the context again drops the bands.
int tqs_split_bands(TQSContext *c, int count);
// Converts band `band` (from 0) of the whole picture src (four planes) into its rows of dst.
// With a context in one piece, band 0 converts the whole picture. Returns 0 or a negative error.
int tqs_scale_band(TQSContext *c, const uint8_t *const src[4], const int src_stride[4], uint8_t *const dst[4],
                   const int dst_stride[4], int band);

// 1 when the scaler reads (writes) the pixel format, else 0.
int tqs_isSupportedInput(int pix_fmt);
int tqs_isSupportedOutput(int pix_fmt);

// The four 16.16 YUV-to-RGB coefficients {crv, cbu, cgu, cgv} of a colour space (TQS_CS_*);
// unknown values give the BT.601 table.
const int *tqs_getCoefficients(int colorspace);
// Sets the matrices (tables from tqs_getCoefficients) and ranges (1 = full, 0 = limited).
// Only brightness 0, contrast and saturation 1<<16 are supported (ENOSYS otherwise).
// Returns 0 or a negative error.
int tqs_setColorspaceDetails(TQSContext *c, const int inv_table[4], int src_range, const int table[4],
                             int dst_range, int brightness, int contrast, int saturation);

unsigned tqscale_version(void);
const char *tqscale_configuration(void);
