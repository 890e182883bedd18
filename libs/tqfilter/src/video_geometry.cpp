// Plane geometry and colour filling shared by the converting video filters.
#include "video_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "tqutil/checked_math.h"
#include "tqutil/imgutils.h"
#include "tqutil/rational.h"

// Describes pixel formats as planes of whole-byte samples and paints plain colours into frames. A
// colour is first converted to component values for one format and depth, so it must be drawn only
// on frames of that format. Rectangles and single pixels both go through one area routine, which
// clips, maps the area onto each component's grid and mixes sample by sample. No state is kept
// between calls; the colour and the frame belong to the caller.
int video_planes(int fmt, int w, int h, PlaneGeometry planes[4])
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d)
        return 0;
    int steps[4], comps[4];
    tq_image_fill_max_pixsteps(steps, comps, d);
    int n = 0;
    // The plane count comes from the highest plane that a component uses.
    for (int c = 0; c < d->nb_components; c++)
        n = std::max(n, d->comp[c].plane + 1);
    for (int p = 0; p < n; p++) {
        // A plane is chroma only when it holds component 1 or 2 and not component 0, so packed
        // planes and a separate alpha plane keep the full size.
        bool chroma = !(d->flags & TQ_PIX_FMT_FLAG_RGB) && d->nb_components >= 3 &&
                      (p == d->comp[1].plane || p == d->comp[2].plane) && p != d->comp[0].plane;
        planes[p].log2_w = chroma ? d->log2_chroma_w : 0;
        planes[p].log2_h = chroma ? d->log2_chroma_h : 0;
        // Negating around the shift rounds up: width 5 with shift 1 gives 3, so the last odd
        // column has a chroma sample.
        planes[p].w = -((-w) >> planes[p].log2_w);
        planes[p].h = -((-h) >> planes[p].log2_h);
        planes[p].step = std::max(steps[p], 1);
    }
    return n;
}

bool video_format_is_movable(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    // Bitstream pixels do not start on whole bytes, and hardware frames are not plain memory that
    // can be copied by plane.
    if (!d || (d->flags & (TQ_PIX_FMT_FLAG_BITSTREAM | TQ_PIX_FMT_FLAG_HWACCEL)))
        return false;
    // Packed subsampled formats share one plane between full- and half-width samples.
    bool packed = !(d->flags & TQ_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3 && d->comp[0].plane == d->comp[1].plane;
    return !(packed && d->log2_chroma_w);
}

int video_movable_format(int fmt)
{
    if (video_format_is_movable(fmt))
        return fmt;
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (d && (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM))
        return TQ_PIX_FMT_GRAY8;
    return TQ_PIX_FMT_YUV422P;
}

static bool is_yuv(const TQPixFmtDescriptor *d)
{
    return !(d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) && d->nb_components >= 3;
}

static bool is_gray(const TQPixFmtDescriptor *d)
{
    return !(d->flags & (TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL)) && d->nb_components <= 2;
}

void draw_color_init(DrawColor *c, int fmt, const uint8_t rgba[4], bool full_range)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    double r = rgba[0] / 255.0, g = rgba[1] / 255.0, b = rgba[2] / 255.0;
    double v[4] = {r, g, b, rgba[3] / 255.0};
    // Limited range maps white to 16 + 219 = 235 and black to 16 on the 8-bit scale.
    double ys = full_range ? 1 : 219.0 / 255, yo = full_range ? 0 : 16.0 / 255, cs = full_range ? 1 : 224.0 / 255;
    if (is_yuv(d) || is_gray(d)) {
        double y = 0.299 * r + 0.587 * g + 0.114 * b;
        v[0] = yo + ys * y;
        // The divisors are 2 * (1 - 0.114) and 2 * (1 - 0.299), which bring both differences into
        // -0.5 to 0.5 before they are centred on 0.5.
        v[1] = 0.5 + cs * (b - y) / 1.772;
        v[2] = 0.5 + cs * (r - y) / 1.402;
        // With grey formats the second component is alpha, so it replaces the U value.
        if (is_gray(d))
            v[1] = v[3];
    }
    c->alpha = rgba[3];
    for (int i = 0; i < 4; i++) {
        int depth = d && i < d->nb_components ? d->comp[i].depth : 8;
        c->comp[i] = (int)std::lrint(std::clamp(v[i], 0.0, 1.0) * ((1 << depth) - 1));
    }
}

static void put(TQFrame *f, const TQPixFmtDescriptor *d, int c, int x, int y, int v, int a)
{
    const TQComponentDescriptor &cd = d->comp[c];
    uint8_t *p = f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset + (ptrdiff_t)x * cd.step;
    bool wide = cd.depth > 8;
    // Deeper samples are read as two little-endian bytes, and the shift brings a value stored in
    // the high bits down to its own range.
    int old = wide ? (p[0] | p[1] << 8) >> cd.shift : p[0];
    // Adding 127 rounds to nearest: old 100, v 200 and a 128 give 150. Full opacity skips the
    // division and stores v unchanged.
    int nv = a >= 255 ? v : (old * (255 - a) + v * a + 127) / 255;
    if (wide) {
        unsigned w = (unsigned)nv << cd.shift;
        p[0] = (uint8_t)w;
        p[1] = (uint8_t)(w >> 8);
    } else {
        p[0] = (uint8_t)nv;
    }
}

static void blend_area(TQFrame *f, int x0, int y0, int x1, int y1, const DrawColor *c, int a)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    // Palette indices are not colours and cannot be mixed, so such frames stay untouched.
    if (!d || (d->flags & (TQ_PIX_FMT_FLAG_BITSTREAM | TQ_PIX_FMT_FLAG_PAL)))
        return;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, f->width);
    y1 = std::min(y1, f->height);
    if (x0 >= x1 || y0 >= y1)
        return;
    int alpha_comp = (d->flags & TQ_PIX_FMT_FLAG_ALPHA) ? d->nb_components - 1 : -1;
    for (int ci = 0; ci < d->nb_components; ci++) {
        bool sub = is_yuv(d) && (ci == 1 || ci == 2);
        int sw = sub ? d->log2_chroma_w : 0, sh = sub ? d->log2_chroma_h : 0;
        // Rounding outwards gives even a single pixel its chroma: x 5 to 6 with shift 1 covers
        // sample 2. Neighbouring pixels drawn one by one therefore blend into the same chroma
        // sample repeatedly.
        int cx0 = x0 >> sw, cy0 = y0 >> sh, cx1 = -((-x1) >> sw), cy1 = -((-y1) >> sh);
        // An opaque fill sets the colour's own alpha; a blend makes the picture at least as
        // opaque as what is drawn over it.
        int v = ci != alpha_comp ? c->comp[ci] : a >= 255 ? c->comp[ci] : (1 << d->comp[ci].depth) - 1;
        int ca = a;
        for (int y = cy0; y < cy1; y++)
            for (int x = cx0; x < cx1; x++)
                put(f, d, ci, x, y, v, ca);
    }
}

void draw_fill_rect(TQFrame *frame, int x, int y, int w, int h, const DrawColor *c)
{
    // The saturating sum keeps a huge width from wrapping to a negative edge; clipping then cuts
    // it to the frame.
    blend_area(frame, x, y, tq_sat_add(x, w), tq_sat_add(y, h), c, c->alpha);
}

void draw_blend_pixel(TQFrame *frame, int x, int y, const DrawColor *c, int coverage)
{
    // Alpha 128 at coverage 128 gives 64. A product that rounds to zero draws nothing.
    int a = (c->alpha * coverage + 127) / 255;
    if (a > 0)
        blend_area(frame, x, y, tq_sat_add(x, 1), tq_sat_add(y, 1), c, a);
}

TQRational video_resized_sar(int in_w, int in_h, int out_w, int out_h, TQRational in_sar)
{
    TQRational ratio{0, 1};
    // Going from 640x480 to 640x240 gives 1/2, so square pixels become 1:2 and the display aspect
    // stays 4:3.
    tq_reduce(&ratio.num, &ratio.den, (int64_t)out_h * in_w, (int64_t)out_w * in_h, INT_MAX);
    return tq_mul_q(ratio, in_sar);
}
