// Which pixel formats the scaler takes, and how each maps onto the planar model.
#include <cerrno>

#include "scale_internal.h"
#include "tqscale/tqscale.h"
#include "tqutil/error.h"

static bool host_is_big_endian() { return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__; }

// The descriptor of a component, -1 when the format has none of that kind.
static int alpha_component(const TQPixFmtDescriptor *d)
{
    if (!(d->flags & TQ_PIX_FMT_FLAG_ALPHA))
        return -1;
    return d->nb_components == 2 ? 1 : 3;
}

static bool component_is_plain_plane(const TQComponentDescriptor &c, int bytes)
{
    return c.step == bytes && c.offset == 0 && c.shift == 0;
}

static bool is_full_range_yuv(int fmt)
{
    return fmt == TQ_PIX_FMT_YUVJ420P || fmt == TQ_PIX_FMT_YUVJ422P || fmt == TQ_PIX_FMT_YUVJ444P ||
           fmt == TQ_PIX_FMT_YUVJ440P;
}

int scale_layout_init(ScaleLayout *l, int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & (TQ_PIX_FMT_FLAG_HWACCEL | TQ_PIX_FMT_FLAG_FLOAT)))
        return TQERROR(EINVAL);
    *l = ScaleLayout{};
    l->fmt = fmt;
    l->desc = d;
    l->palette = d->flags & TQ_PIX_FMT_FLAG_PAL;
    l->bitstream = d->flags & TQ_PIX_FMT_FLAG_BITSTREAM;
    l->big_endian = (d->flags & TQ_PIX_FMT_FLAG_BE) != 0;
    l->alpha = alpha_component(d) >= 0 || l->palette;
    if (l->palette) {
        l->family = ZIMG_COLOR_RGB;
        l->full_range = 1;
        return 0;
    }
    if (l->bitstream) {
        l->family = ZIMG_COLOR_GREY;
        l->full_range = 1;
        return 0;
    }
    int colour = d->nb_components - (alpha_component(d) >= 0 ? 1 : 0);
    if (colour == 1)
        l->family = ZIMG_COLOR_GREY;
    else if (d->flags & TQ_PIX_FMT_FLAG_RGB)
        l->family = ZIMG_COLOR_RGB;
    else
        l->family = ZIMG_COLOR_YUV;
    l->depth = d->comp[0].depth;
    l->bytes = l->depth > 8 ? 2 : 1;
    if (l->depth > 16)
        return TQERROR(EINVAL);
    if (l->family == ZIMG_COLOR_YUV) {
        l->ssw = d->log2_chroma_w;
        l->ssh = d->log2_chroma_h;
    }
    // Grey is luma: limited range unless said otherwise, so that taking the luma of YUV
    // keeps its values.
    l->full_range = l->family == ZIMG_COLOR_RGB || is_full_range_yuv(fmt);
    l->planar = l->big_endian == host_is_big_endian();
    for (int c = 0; c < d->nb_components; c++)
        l->planar = l->planar && component_is_plain_plane(d->comp[c], l->bytes);
    return 0;
}

int tqs_isSupportedInput(int pix_fmt)
{
    ScaleLayout l;
    return scale_layout_init(&l, pix_fmt) == 0;
}

int tqs_isSupportedOutput(int pix_fmt)
{
    ScaleLayout l;
    // Writing a palette would need colour quantisation, which the scaler does not do.
    return scale_layout_init(&l, pix_fmt) == 0 && !l.palette;
}
