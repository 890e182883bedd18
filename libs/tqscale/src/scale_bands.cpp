// Bands of output rows that separate threads convert at the same time.
#include <cerrno>
#include <cstring>
#include <new>
#include <numeric>

#include "scale_internal.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/imgutils.h"
#include "tqutil/log.h"
#include "tqutil/mem.h"

namespace {

// Output rows a band edge must be a multiple of, or 0 when the picture cannot be split
// without changing a single output value. An edge must fall on a whole chroma row of the
// output and map onto a whole source row: then each band's resizer sees the same scale and
// the same source rows as the whole picture's, and computes the same filters.
int band_unit(const TQSContext *c)
{
    if (!c->initialized || c->copy_only || c->fast_yuv || c->area || c->out.palette || c->out.bitstream)
        return 0;
    if (c->model_in_h != c->src_h || c->model_out_h != c->dst_h)
        return 0;  // padded odd sizes stretch the active region
    int out_ssh = c->out_family == ZIMG_COLOR_YUV ? c->out.ssh : 0;
    // Chroma subsampled after a colour conversion is resized from the converted rows of the
    // band alone, so its rows next to a band edge would differ from the whole picture's.
    if (out_ssh && !scale_chroma_from_source(c))
        return 0;
    int exact = c->model_out_h / std::gcd(c->model_in_h, c->model_out_h);
    return std::lcm(exact, 1 << out_ssh);
}

// One picture with the alignment of a frame's, so that the trial takes the paths real
// pictures take.
struct TrialImage {
    TQFrame *f = tq_frame_alloc();
    ~TrialImage() { tq_frame_free(&f); }
    int alloc(int w, int h, int fmt)
    {
        if (!f)
            return TQERROR(ENOMEM);
        f->format = fmt;
        f->width = w;
        f->height = h;
        return tq_frame_get_buffer(f, 0);
    }
};

// Whether two pictures of the output's format have the same rows (their padding aside).
bool same_picture(const TQSContext *c, const TQFrame *a, const TQFrame *b)
{
    int widths[4] = {};
    if (tq_image_fill_linesizes(widths, c->dst_format, c->dst_w) < 0)
        return false;
    const TQPixFmtDescriptor *d = c->out.desc;
    for (int p = 0; p < 4 && a->data[p] && widths[p]; p++) {
        bool palette = p == 1 && (d->flags & TQ_PIX_FMT_FLAG_PAL);
        int rows = palette ? 1 : -((-c->dst_h) >> scale_plane_row_shift(d, p));
        size_t bytes = palette ? 1024 : (size_t)widths[p];
        for (int y = 0; y < rows; y++)
            if (memcmp(a->data[p] + (ptrdiff_t)y * a->linesize[p], b->data[p] + (ptrdiff_t)y * b->linesize[p], bytes))
                return false;
    }
    return true;
}

// The scaling library builds a band's filters from the band's rows of the mapping, and for
// some band positions and heights its output rows are not those of the whole picture's
// graph although the arithmetic says they should be. So the bands are trusted only once
// they have converted a picture of noise to exactly the whole conversion's bytes.
bool bands_match_whole(TQSContext *c)
{
    TrialImage src, whole, banded;
    if (src.alloc(c->src_w, c->src_h, c->src_format) < 0 || whole.alloc(c->dst_w, c->dst_h, c->dst_format) < 0 ||
        banded.alloc(c->dst_w, c->dst_h, c->dst_format) < 0)
        return false;
    uint32_t x = 0x9e3779b9u;
    for (int p = 0; p < TQ_NUM_DATA_POINTERS && src.f->buf[p]; p++) {
        for (size_t i = 0; i < src.f->buf[p]->size; i++) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            src.f->buf[p]->data[i] = (uint8_t)(x >> 24);
        }
    }
    const uint8_t *const *in = src.f->data;
    if (scale_run_graph(c, &c->whole, in, src.f->linesize, whole.f->data, whole.f->linesize) < 0)
        return false;
    for (int i = 0; i < c->nb_bands; i++)
        if (tqs_scale_band(c, in, src.f->linesize, banded.f->data, banded.f->linesize, i) < 0)
            return false;
    return same_picture(c, whole.f, banded.f);
}

} // namespace

void scale_release_bands(TQSContext *c)
{
    for (int i = 0; i < c->nb_bands; i++)
        scale_release_graph(&c->bands[i]);
    delete[] c->bands;
    c->bands = nullptr;
    c->nb_bands = 0;
}

int tqs_split_bands(TQSContext *c, int count)
{
    if (!c || count < 1)
        return TQERROR(EINVAL);
    scale_release_bands(c);
    int unit = band_unit(c);
    int units = unit ? c->model_out_h / unit : 1;
    int n = count < units ? count : units;
    if (n <= 1)
        return 1;
    c->bands = new (std::nothrow) ScaleBand[n];
    if (!c->bands)
        return TQERROR(ENOMEM);
    c->nb_bands = n;
    for (int i = 0; i < n; i++) {
        int top = (int)((int64_t)units * i / n) * unit, next = (int)((int64_t)units * (i + 1) / n) * unit;
        int ret = scale_build_graph(c, top, next - top, &c->bands[i]);
        if (ret < 0) {
            scale_release_bands(c);
            return ret;
        }
    }
    if (!bands_match_whole(c)) {
        tq_log(c, LOG_LEVEL_DEBUG, "The conversion runs in one piece: its %d bands would not give its bytes\n", n);
        scale_release_bands(c);
        return 1;
    }
    return n;
}

int tqs_scale_band(TQSContext *c, const uint8_t *const src[], const int src_stride[], uint8_t *const dst[],
                   const int dst_stride[], int band)
{
    if (!c || !src || !src_stride || !dst || !dst_stride || !src[0] || !dst[0])
        return TQERROR(EINVAL);
    if (!c->initialized)
        return TQERROR(EINVAL);
    if (c->nb_bands == 0 && band == 0) {
        const uint8_t *src4[4] = {src[0], src[1], src[2], src[3]};
        int stride4[4] = {src_stride[0], src_stride[1], src_stride[2], src_stride[3]};
        uint8_t *dst4[4] = {dst[0], dst[1], dst[2], dst[3]};
        int dstride4[4] = {dst_stride[0], dst_stride[1], dst_stride[2], dst_stride[3]};
        return scale_run(c, src4, stride4, dst4, dstride4);
    }
    if (band < 0 || band >= c->nb_bands)
        return TQERROR(EINVAL);
    ScaleBand *b = &c->bands[band];
    const uint8_t *src4[4];
    int stride4[4], dstride4[4];
    uint8_t *dst4[4];
    for (int p = 0; p < 4; p++) {
        src4[p] = src[p];
        stride4[p] = src_stride[p];
        dstride4[p] = dst_stride[p];
        dst4[p] = dst[p] ? dst[p] + (ptrdiff_t)(b->top >> scale_plane_row_shift(c->out.desc, p)) * dst_stride[p]
                         : nullptr;
    }
    return scale_run_graph(c, b, src4, stride4, dst4, dstride4);
}
