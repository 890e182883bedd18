// The bytes of a picture for comparing two conversions: every plane's rows, without the
// padding at their ends. Header-only, so that only the tests that use it need the utility
// library.
#pragma once

#include <cstddef>
#include <string>

#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/pixdesc.h"

inline std::string picture_bytes(const TQFrame *f)
{
    int widths[4] = {};
    tq_image_fill_linesizes(widths, f->format, f->width);
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(f->format);
    std::string out;
    for (int p = 0; p < 4 && f->data[p] && widths[p]; p++) {
        bool chroma = !(d->flags & TQ_PIX_FMT_FLAG_RGB) && (p == 1 || p == 2);
        int rows = chroma ? -((-f->height) >> d->log2_chroma_h) : f->height;
        for (int y = 0; y < rows; y++)
            out.append(reinterpret_cast<const char *>(f->data[p] + (ptrdiff_t)y * f->linesize[p]), widths[p]);
    }
    return out;
}
