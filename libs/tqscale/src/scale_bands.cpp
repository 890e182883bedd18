// Bands of output rows that separate threads convert at the same time.
#include <cerrno>
#include <new>
#include <numeric>

#include "scale_internal.h"
#include "tqutil/error.h"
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
