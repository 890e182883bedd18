// Area (box) resizing: each output sample is the mean of the source area it covers, with
// partly covered source samples weighted by the covered fraction.
#include <cerrno>
#include <cmath>
#include <vector>

#include "scale_internal.h"
#include "tqutil/error.h"

namespace {

// Resizes one plane in two separable passes. The fractional weights are worked out once per output
// column and once per output row. Each source row is then reduced to the output width in a float
// buffer, and that buffer is reduced vertically, rounded and clamped to the sample type. The
// exported function checks the sizes, picks 8-bit or 16-bit samples, and keeps nothing between
// calls.
struct Tap {
    int first;                 // first source index
    std::vector<float> weight; // one per source index from `first`
};

std::vector<Tap> area_taps(int src, int dst)
{
    std::vector<Tap> taps(dst);
    double ratio = (double)src / dst;
    for (int i = 0; i < dst; i++) {
        double a = i * ratio, b = (i + 1) * ratio;
        int first = (int)std::floor(a);
        // ceil(b) - 1 leaves out a sample that b merely touches, and the min keeps rounding in b
        // from reaching past the last one. With src 5 and dst 2 the ratio is 2.5, so output 0
        // takes samples 0 to 2 with weights 0.4, 0.4 and 0.2.
        int last = std::min(src - 1, (int)std::ceil(b) - 1);
        taps[i].first = first;
        for (int s = first; s <= last; s++) {
            double cover = std::min(b, (double)s + 1) - std::max(a, (double)s);
            taps[i].weight.push_back((float)(cover / ratio));
        }
    }
    return taps;
}

template <typename T> T read_sample(const uint8_t *row, int x) { return ((const T *)row)[x]; }

template <typename T> void area_plane(const uint8_t *src, ptrdiff_t ss, int sw, int sh, uint8_t *dst, ptrdiff_t ds,
                                      int dw, int dh)
{
    std::vector<Tap> tx = area_taps(sw, dw), ty = area_taps(sh, dh);
    // Kept as unrounded floats, so rounding happens once, after the vertical pass.
    std::vector<float> col(dw * (size_t)sh);
    for (int y = 0; y < sh; y++) {
        const uint8_t *row = src + y * ss;
        for (int x = 0; x < dw; x++) {
            float acc = 0;
            for (size_t k = 0; k < tx[x].weight.size(); k++)
                acc += tx[x].weight[k] * read_sample<T>(row, tx[x].first + (int)k);
            col[(size_t)y * dw + x] = acc;
        }
    }
    const float maxv = (float)((1u << (8 * sizeof(T))) - 1);
    for (int y = 0; y < dh; y++) {
        T *out = (T *)(dst + y * ds);
        for (int x = 0; x < dw; x++) {
            float acc = 0;
            for (size_t k = 0; k < ty[y].weight.size(); k++)
                acc += ty[y].weight[k] * col[(size_t)(ty[y].first + (int)k) * dw + x];
            out[x] = (T)std::fmin(maxv, std::fmax(0.f, std::nearbyint(acc)));
        }
    }
}

} // namespace

int scale_area_plane(const uint8_t *src, ptrdiff_t src_stride, int sw, int sh, uint8_t *dst, ptrdiff_t dst_stride,
                     int dw, int dh, int bytes)
{
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0)
        return TQERROR(EINVAL);
    // Any size other than 1 is read as 16-bit samples; strides stay in bytes for both.
    if (bytes == 1)
        area_plane<uint8_t>(src, src_stride, sw, sh, dst, dst_stride, dw, dh);
    else
        area_plane<uint16_t>(src, src_stride, sw, sh, dst, dst_stride, dw, dh);
    return 0;
}
