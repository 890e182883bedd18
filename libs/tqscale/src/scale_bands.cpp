// Bands of output rows that separate threads convert at the same time.
#include <cerrno>
#include <cstring>
#include <new>
#include <numeric>

#include "scale_internal.h"
#include "tqutil/error.h"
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

// One picture of `fmt` and its packed bytes (the rows without their padding).
struct TrialImage {
    uint8_t *data[4] = {};
    int linesize[4] = {};
    int size = 0;
    ~TrialImage() { tq_freep(&data[0]); }
    int alloc(int w, int h, int fmt) { return size = tq_image_alloc(data, linesize, w, h, fmt, 64); }
};

bool same_picture(TQSContext *c, const TrialImage &a, const TrialImage &b)
{
    int size = tq_image_get_buffer_size(c->dst_format, c->dst_w, c->dst_h, 1);
    uint8_t *pa = size > 0 ? (uint8_t *)tq_malloc((size_t)size * 2) : nullptr;
    if (!pa)
        return false;
    uint8_t *pb = pa + size;
    bool same = tq_image_copy_to_buffer(pa, size, a.data, a.linesize, c->dst_format, c->dst_w, c->dst_h, 1) == size &&
                tq_image_copy_to_buffer(pb, size, b.data, b.linesize, c->dst_format, c->dst_w, c->dst_h, 1) == size &&
                memcmp(pa, pb, (size_t)size) == 0;
    tq_free(pa);
    return same;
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
    for (int i = 0; i < src.size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        src.data[0][i] = (uint8_t)(x >> 24);
    }
    if (scale_run_graph(c, &c->whole, src.data, src.linesize, whole.data, whole.linesize) < 0)
        return false;
    for (int i = 0; i < c->nb_bands; i++)
        if (tqs_scale_band(c, src.data, src.linesize, banded.data, banded.linesize, i) < 0)
            return false;
    return same_picture(c, whole, banded);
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
    const ScaleBand *b = &c->bands[band];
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
