// Same-size 8-bit 4:2:0 / 4:2:2 YUV to packed RGB, the most common conversion of the
// players and encoders, through libyuv's SIMD row functions: several times faster than
// the general planar path, with its bilinear chroma when the flags ask for filtering.
#include "scale_fast.h"

#include <libyuv/convert_argb.h>

#include "tqutil/colorspace.h"

using namespace libyuv;

namespace {

enum Order { ORDER_BGRA, ORDER_RGBA, ORDER_BGR24, ORDER_RGB24 };

// libyuv names packed pixels by their little-endian word: its "ARGB" is B,G,R,A in
// memory and its "RGB24" is B,G,R. The R,G,B orders come from swapping U and V and using
// the matching mirrored constants.
bool order_of(int fmt, Order *o)
{
    switch (fmt) {
    case TQ_PIX_FMT_BGRA: case TQ_PIX_FMT_BGR0: *o = ORDER_BGRA; return true;
    case TQ_PIX_FMT_RGBA: case TQ_PIX_FMT_RGB0: *o = ORDER_RGBA; return true;
    case TQ_PIX_FMT_BGR24: *o = ORDER_BGR24; return true;
    case TQ_PIX_FMT_RGB24: *o = ORDER_RGB24; return true;
    default: return false;
    }
}

const YuvConstants *constants_of(int colorspace, bool full, bool swapped)
{
    switch (colorspace) {
    case TQCOL_SPC_BT709:
        return swapped ? (full ? &kYvuF709Constants : &kYvuH709Constants) : (full ? &kYuvF709Constants : &kYuvH709Constants);
    case TQCOL_SPC_BT2020_NCL:
        return swapped ? (full ? &kYvuV2020Constants : &kYvu2020Constants) : (full ? &kYuvV2020Constants : &kYuv2020Constants);
    case TQCOL_SPC_UNSPECIFIED: case TQCOL_SPC_BT470BG: case TQCOL_SPC_SMPTE170M:
        return swapped ? (full ? &kYvuJPEGConstants : &kYvuI601Constants) : (full ? &kYuvJPEGConstants : &kYuvI601Constants);
    default:
        return nullptr;
    }
}

} // namespace

bool scale_fast_yuv_possible(const TQSContext *c)
{
    Order o;
    bool src_ok = c->src_format == TQ_PIX_FMT_YUV420P || c->src_format == TQ_PIX_FMT_YUVJ420P ||
                  c->src_format == TQ_PIX_FMT_YUV422P || c->src_format == TQ_PIX_FMT_YUVJ422P;
    return src_ok && order_of(c->dst_format, &o) && c->src_w == c->dst_w && c->src_h == c->dst_h &&
           !(c->flags & TQS_BITEXACT) && constants_of(c->src_colorspace, false, false) &&
           c->dst_range != 0;  // RGB output is always full range
}

int scale_fast_yuv_run(const TQSContext *c, const uint8_t *const src[4], const int stride[4], uint8_t *const dst[4],
                       const int dst_stride[4])
{
    Order o = ORDER_BGRA;
    order_of(c->dst_format, &o);
    bool full = scale_effective_range(c, false);
    bool swapped = o == ORDER_RGBA || o == ORDER_RGB24;
    const YuvConstants *k = constants_of(c->src_colorspace, full, swapped);
    const uint8_t *u = swapped ? src[2] : src[1], *v = swapped ? src[1] : src[2];
    int us = swapped ? stride[2] : stride[1], vs = swapped ? stride[1] : stride[2];
    FilterMode filter = (c->flags & TQS_POINT) ? kFilterNone : kFilterBilinear;
    bool is422 = c->src_format == TQ_PIX_FMT_YUV422P || c->src_format == TQ_PIX_FMT_YUVJ422P;
    int w = c->src_w, h = c->src_h;
    if (o == ORDER_BGRA || o == ORDER_RGBA)
        return (is422 ? I422ToARGBMatrixFilter : I420ToARGBMatrixFilter)(src[0], stride[0], u, us, v, vs, dst[0],
                                                                          dst_stride[0], k, w, h, filter);
    return (is422 ? I422ToRGB24MatrixFilter : I420ToRGB24MatrixFilter)(src[0], stride[0], u, us, v, vs, dst[0],
                                                                        dst_stride[0], k, w, h, filter);
}
