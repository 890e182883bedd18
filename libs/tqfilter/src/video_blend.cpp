// Copying and alpha-blending one picture onto another of the same colour model.
#include "video_blend.h"

#include <algorithm>

#include "tqutil/pixdesc.h"

// Decides which pixel formats can be blended byte by byte, and does the blending. A pair matches
// when both formats are direct and share a colour model; otherwise a caller can ask for an overlay
// format of the same model that has alpha. The blend walks the components of the main picture and
// finds every byte through the format descriptors, so planar and packed layouts share one loop. It
// does not check the formats itself, so the match must be settled first.
static bool is_rgb(const TQPixFmtDescriptor *d) { return d->flags & TQ_PIX_FMT_FLAG_RGB; }

bool blend_format_is_direct(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d || (d->flags & (TQ_PIX_FMT_FLAG_PAL | TQ_PIX_FMT_FLAG_BITSTREAM | TQ_PIX_FMT_FLAG_HWACCEL | TQ_PIX_FMT_FLAG_FLOAT)))
        return false;
    for (int c = 0; c < d->nb_components; c++)
        if (d->comp[c].depth != 8)
            return false;
    // True for packed formats with half-width chroma in the luma plane. Packed RGB has no chroma
    // shift and stays direct.
    bool packed_sub = !(d->flags & TQ_PIX_FMT_FLAG_PLANAR) && d->nb_components >= 3 &&
                      d->comp[0].plane == d->comp[1].plane && d->log2_chroma_w;
    return !packed_sub;
}

bool blend_formats_match(int main_fmt, int overlay_fmt)
{
    if (!blend_format_is_direct(main_fmt) || !blend_format_is_direct(overlay_fmt))
        return false;
    const TQPixFmtDescriptor *m = tq_pix_fmt_desc_get(main_fmt), *o = tq_pix_fmt_desc_get(overlay_fmt);
    // Grey is kept apart from YUV because its component 1 is alpha, not U. Different subsampling
    // is no obstacle, since the blend scales positions for each picture.
    bool mg = !is_rgb(m) && m->nb_components <= 2, og = !is_rgb(o) && o->nb_components <= 2;
    return is_rgb(m) == is_rgb(o) && mg == og;
}

int blend_overlay_format(int main_fmt)
{
    const TQPixFmtDescriptor *m = tq_pix_fmt_desc_get(main_fmt);
    if (is_rgb(m))
        return TQ_PIX_FMT_RGBA;
    if (m->nb_components <= 2)
        return TQ_PIX_FMT_YA8;
    return TQ_PIX_FMT_YUVA444P;
}

static int alpha_comp(const TQPixFmtDescriptor *d)
{
    return (d->flags & TQ_PIX_FMT_FLAG_ALPHA) ? d->nb_components - 1 : -1;
}

static bool is_sub(const TQPixFmtDescriptor *d, int c) { return !is_rgb(d) && d->nb_components >= 3 && (c == 1 || c == 2); }

static uint8_t *at(const TQFrame *f, const TQPixFmtDescriptor *d, int c, int x, int y)
{
    const TQComponentDescriptor &cd = d->comp[c];
    return f->data[cd.plane] + (ptrdiff_t)y * f->linesize[cd.plane] + cd.offset + (ptrdiff_t)x * cd.step;
}

void blend_picture(TQFrame *dst, const TQFrame *src, int x, int y)
{
    const TQPixFmtDescriptor *md = tq_pix_fmt_desc_get(dst->format), *od = tq_pix_fmt_desc_get(src->format);
    int ma = alpha_comp(md), oa = alpha_comp(od);
    // The overlay may hang over any edge: 50 pixels wide at x = -10, it covers columns 0 to 39.
    int x0 = std::max(x, 0), y0 = std::max(y, 0);
    int x1 = std::min(x + src->width, dst->width), y1 = std::min(y + src->height, dst->height);
    if (x0 >= x1 || y0 >= y1)
        return;
    int ncolour = md->nb_components - (ma >= 0 ? 1 : 0);
    for (int c = 0; c < md->nb_components; c++) {
        bool sub = is_sub(md, c);
        int sw = sub ? md->log2_chroma_w : 0, sh = sub ? md->log2_chroma_h : 0;
        int osw = is_sub(od, c) ? od->log2_chroma_w : 0, osh = is_sub(od, c) ? od->log2_chroma_h : 0;
        int oc = c == ma ? oa : c;  // the overlay component that feeds main component c
        // The end is rounded up so an odd edge keeps its chroma: y1 = 5 with shift 1 gives rows 0
        // to 2.
        for (int py = y0 >> sh; py < -((-y1) >> sh); py++)
            for (int px = x0 >> sw; px < -((-x1) >> sw); px++) {
                int lx = (px << sw) - x, ly = (py << sh) - y;  // luma position inside the overlay
                // A chroma sample can start before the overlay does: with x = 3 and shift 1, px =
                // 1 gives lx = -1, which is pulled back to 0.
                lx = std::clamp(lx, 0, src->width - 1);
                ly = std::clamp(ly, 0, src->height - 1);
                // An overlay without alpha counts as opaque, and at 255 the formula returns o
                // exactly.
                int a = oa >= 0 ? *at(src, od, oa, lx, ly) : 255;
                uint8_t *m = at(dst, md, c, px, py);
                int o;
                // With m = 128 and a = 128 the new alpha is (128 * 127 + 255 * 128 + 127) / 255 =
                // 192.
                if (c == ma)
                    o = 255;  // drawn opacity accumulates: a + m (1 - a)
                else if (c < ncolour)
                    o = *at(src, od, oc, lx >> osw, ly >> osh);
                else
                    continue;
                *m = (uint8_t)((*m * (255 - a) + o * a + 127) / 255);
            }
    }
}
