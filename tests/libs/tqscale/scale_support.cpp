/*
 * Builds frames and reaches single samples in them by way of the pixel format descriptor, so the
 * scaler tests need no knowledge of a format's layout. Reads and writes share one address
 * calculation, and the pattern fill walks the component sizes derived here. A conversion runs the
 * scaler from a source frame into a newly allocated one. Chroma positions are in the component's
 * own subsampled grid, not in luma pixels.
 */
#include "scale_support.h"

#include <cstring>

#include "tqscale/tqscale.h"
#include "tqutil/pixdesc.h"

FramePtr make_frame(int fmt, int w, int h)
{
    FramePtr f(tq_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    // An early return lets FramePtr release the half-built frame.
    if (tq_frame_get_buffer(f.get(), 0) < 0)
        return nullptr;
    // Zeroing the buffers, row padding included, keeps results independent of old heap contents.
    for (int p = 0; p < 4; p++)
        if (f->buf[p])
            memset(f->buf[p]->data, 0, f->buf[p]->size);
    return f;
}

static bool is_chroma(const TQPixFmtDescriptor *d, int c)
{
    // The count test keeps the second component of a two-component format, and the index test
    // keeps component 3, at full size.
    return !(d->flags & TQ_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 && (c == 1 || c == 2);
}

void comp_size(const TQFrame *f, int c, int *w, int *h)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    *w = f->width;
    *h = f->height;
    // Negating before and after the shift rounds up: width 5 with shift 1 gives -((-5) >> 1) = 3,
    // so an odd edge column keeps its chroma sample.
    if (is_chroma(d, c)) {
        *w = -((-*w) >> d->log2_chroma_w);
        *h = -((-*h) >> d->log2_chroma_h);
    }
}

static uint8_t *comp_addr(const TQFrame *f, int c, int x, int y)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    const TQComponentDescriptor &cd = d->comp[c];
    return f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset + (ptrdiff_t)x * cd.step;
}

int get_comp(const TQFrame *f, int c, int x, int y)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    const TQComponentDescriptor &cd = d->comp[c];
    const uint8_t *a = comp_addr(f, c, x, y);
    if (d->comp[0].depth <= 8)
        return a[0];
    // Deeper samples are assembled byte by byte, which makes the result independent of the host's
    // byte order.
    unsigned v = (d->flags & TQ_PIX_FMT_FLAG_BE) ? (a[0] << 8 | a[1]) : (a[1] << 8 | a[0]);
    return (int)((v >> cd.shift) & ((1u << cd.depth) - 1));
}

void set_comp(TQFrame *f, int c, int x, int y, int v)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    const TQComponentDescriptor &cd = d->comp[c];
    uint8_t *a = comp_addr(f, c, x, y);
    if (d->comp[0].depth <= 8) {
        a[0] = (uint8_t)v;
        return;
    }
    unsigned w = (unsigned)v << cd.shift;
    if (d->flags & TQ_PIX_FMT_FLAG_BE) {
        a[0] = (uint8_t)(w >> 8);
        a[1] = (uint8_t)w;
    } else {
        a[0] = (uint8_t)w;
        a[1] = (uint8_t)(w >> 8);
    }
}

void fill_pattern(TQFrame *f, unsigned seed)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    for (int c = 0; c < d->nb_components; c++) {
        int w, h;
        comp_size(f, c, &w, &h);
        int maxv = (1 << d->comp[c].depth) - 1;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // Unsigned arithmetic wraps on purpose, and the modulo keeps v within the depth, 0
                // to 255 for 8 bits.
                unsigned v = (x * 37u + y * 11u + c * 101u + seed) * 2654435761u >> 7;
                set_comp(f, c, x, y, (int)(v % (maxv + 1)));
            }
    }
}

FramePtr convert(const TQFrame *src, int fmt, int w, int h, int flags)
{
    TQSContext *c = tqs_getContext(src->width, src->height, src->format, w, h, fmt, flags, nullptr, nullptr, nullptr);
    if (!c)
        return nullptr;
    FramePtr dst = make_frame(fmt, w, h);
    int ret = tqs_scale(c, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    tqs_free_context(&c);
    if (ret != h)
        return nullptr;
    return dst;
}
