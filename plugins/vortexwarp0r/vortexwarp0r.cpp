// vortexwarp0r: radial whirl/pinch distortion inside a circle, with alpha-weighted bilinear
// sampling (BGRA8888; the effect treats bytes 0-2 alike, so the byte order does not matter).
#include "../common/f0r_bands.h"
#include "../common/f0r_entry.h"
#include "../common/f0r_instance.h"

#include <stdlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

enum { PARAM_WHIRL, PARAM_PINCH, PARAM_RADIUS, PARAM_CENTER_X, PARAM_CENTER_Y, PARAM_COUNT };

constexpr kxf0r::ParamSpec kParams[PARAM_COUNT] = {
    {"Whirl", F0R_PARAM_DOUBLE, "Whirl angle: -720 to +720 degrees; 0.5 is neutral.", 0.5},
    {"Pinch", F0R_PARAM_DOUBLE, "Pinch amount: -1 to +1; 0.5 is neutral.", 0.5},
    {"Radius", F0R_PARAM_DOUBLE, "Radius: 0 to 2; 0.5 gives radius 1.", 0.5},
    {"Center X", F0R_PARAM_DOUBLE, "Horizontal center, normalized 0 to 1.", 0.5},
    {"Center Y", F0R_PARAM_DOUBLE, "Vertical center, normalized 0 to 1.", 0.5},
};

constexpr f0r_plugin_info_t kInfo = {
    "Vortexwarp", "quillon17", F0R_PLUGIN_TYPE_FILTER, F0R_COLOR_MODEL_BGRA8888, FREI0R_MAJOR_VERSION, 1, 2,
    PARAM_COUNT,
    "Real-time radial whirl/pinch approximation. Whirl: -720..+720 degrees; Pinch: -1..+1; Radius: 0..2; "
    "Center X/Y: normalized.",
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kTiny = 1e-12;

// Where output pixel i samples the input: (sx, sy), or sx < 0 for a pixel that keeps its
// own colour (outside the circle or at its very centre).
struct SamplePoint {
    double sx;
    double sy;
};

struct VortexWarp {
    uint32_t width;
    uint32_t height;
    double params[PARAM_COUNT];
    uint32_t *copy; // source of in-place updates, allocated once
    uint64_t pixels;
    // The sample points depend on the parameters and the size only: they are found once per
    // change of parameters, allocated on first use, and `map_for` holds the parameters they
    // were found for. Without them (no memory) every update finds the points itself.
    SamplePoint *map;
    bool map_valid;
    bool map_failed;
    double map_for[PARAM_COUNT];
    kxf0r::BandPool bands; // threads an update is cut up among
};

struct Warp {
    double radius;
    double whirl;
    double pinch;
    double cx;
    double cy;
};

double lerp(double a, double b, double t)
{
    return a + t * (b - a);
}

double bilerp(double v00, double v10, double v01, double v11, double fx, double fy)
{
    return lerp(lerp(v00, v10, fx), lerp(v01, v11, fx), fy);
}

#if defined(__SSE2__)
// The four bytes of two pixels as double pairs (bytes 0-1 and 2-3 of each), and back. The
// vector lanes do the very same double operations as the byte-by-byte formulas, so results
// are identical.
struct PixelLanes {
    __m128d lo; // bytes 0 and 1
    __m128d hi; // bytes 2 and 3
};

inline void lanes_of_two(uint32_t p, uint32_t q, PixelLanes *a, PixelLanes *b)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i words = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(p)), _mm_cvtsi32_si128(int(q))), zero);
    const __m128i pw = _mm_unpacklo_epi16(words, zero), qw = _mm_unpackhi_epi16(words, zero);
    a->lo = _mm_cvtepi32_pd(pw);
    a->hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(pw, 0xEE));
    b->lo = _mm_cvtepi32_pd(qw);
    b->hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(qw, 0xEE));
}

inline __m128d lerp_pair(__m128d a, __m128d b, __m128d t)
{
    return _mm_add_pd(a, _mm_mul_pd(t, _mm_sub_pd(b, a)));
}

inline PixelLanes lerp_lanes(const PixelLanes &a, const PixelLanes &b, __m128d t)
{
    return PixelLanes{lerp_pair(a.lo, b.lo, t), lerp_pair(a.hi, b.hi, t)};
}

inline PixelLanes scale_lanes(const PixelLanes &a, double k)
{
    const __m128d kk = _mm_set1_pd(k);
    return PixelLanes{_mm_mul_pd(a.lo, kk), _mm_mul_pd(a.hi, kk)};
}

inline PixelLanes divide_lanes(const PixelLanes &a, double k)
{
    const __m128d kk = _mm_set1_pd(k);
    return PixelLanes{_mm_div_pd(a.lo, kk), _mm_div_pd(a.hi, kk)};
}

// Clamps to [0, 255] (as kxf0r::round_to_byte does), adds one half and truncates.
inline __m128i bytes_of_pair(__m128d v)
{
    v = _mm_max_pd(_mm_min_pd(v, _mm_set1_pd(255.0)), _mm_setzero_pd());
    return _mm_cvttpd_epi32(_mm_add_pd(v, _mm_set1_pd(0.5)));
}

inline uint32_t pixel_of(const PixelLanes &v)
{
    const __m128i ints = _mm_unpacklo_epi64(bytes_of_pair(v.lo), bytes_of_pair(v.hi));
    const __m128i words = _mm_packs_epi32(ints, ints);
    return uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
}

// Bilinear interpolation of the four bytes of four pixels, colour weighted by the alphas
// when `weighted`; the result is divided by `a` then.
inline uint32_t interpolate(uint32_t q00, uint32_t q10, uint32_t q01, uint32_t q11, double fx, double fy,
                            const double *alphas, double a)
{
    PixelLanes p00, p10, p01, p11;
    lanes_of_two(q00, q10, &p00, &p10);
    lanes_of_two(q01, q11, &p01, &p11);
    if (alphas) {
        p00 = scale_lanes(p00, alphas[0]);
        p10 = scale_lanes(p10, alphas[1]);
        p01 = scale_lanes(p01, alphas[2]);
        p11 = scale_lanes(p11, alphas[3]);
    }
    const __m128d tx = _mm_set1_pd(fx);
    PixelLanes v = lerp_lanes(lerp_lanes(p00, p10, tx), lerp_lanes(p01, p11, tx), _mm_set1_pd(fy));
    if (alphas)
        v = divide_lanes(v, a);
    return pixel_of(v);
}
#else
inline uint32_t interpolate(uint32_t q00, uint32_t q10, uint32_t q01, uint32_t q11, double fx, double fy,
                            const double *alphas, double a)
{
    const uint8_t *p00 = kxf0r::pixel_bytes(&q00, 0), *p10 = kxf0r::pixel_bytes(&q10, 0);
    const uint8_t *p01 = kxf0r::pixel_bytes(&q01, 0), *p11 = kxf0r::pixel_bytes(&q11, 0);
    uint32_t px;
    uint8_t *dst = kxf0r::pixel_bytes(&px, 0);
    for (int c = 0; c < 4; c++) {
        if (alphas)
            dst[c] = kxf0r::round_to_byte(bilerp(p00[c] * alphas[0], p10[c] * alphas[1], p01[c] * alphas[2],
                                                 p11[c] * alphas[3], fx, fy) / a);
        else
            dst[c] = kxf0r::round_to_byte(bilerp(p00[c], p10[c], p01[c], p11[c], fx, fy));
    }
    return px;
}
#endif

// Samples src at (sx, sy), already clamped to the frame. Colour is weighted by alpha so
// that transparent neighbours lend no colour; equal alphas need no weighting at all.
uint32_t sample_bilinear(uint32_t w, uint32_t h, const uint32_t *src, double sx, double sy)
{
    const uint32_t x0 = uint32_t(sx), y0 = uint32_t(sy); // sx, sy ≥ 0: truncation is the floor
    const uint64_t right = x0 + 1 < w ? 1 : 0, down = y0 + 1 < h ? w : 0;
    const double fx = sx - x0, fy = sy - y0;
    const uint32_t *p = src + uint64_t(y0) * w + x0;
    const uint32_t q00 = p[0], q10 = p[right], q01 = p[down], q11 = p[down + right];
    const uint8_t *p00 = kxf0r::pixel_bytes(&q00, 0), *p10 = kxf0r::pixel_bytes(&q10, 0);
    const uint8_t *p01 = kxf0r::pixel_bytes(&q01, 0), *p11 = kxf0r::pixel_bytes(&q11, 0);
    if (p00[3] == p10[3] && p00[3] == p01[3] && p00[3] == p11[3]) {
        // The alpha byte interpolates equal values and so gives the common alpha exactly.
        return p00[3] == 0 ? 0 : interpolate(q00, q10, q01, q11, fx, fy, nullptr, 0.0);
    }
    const double alphas[4] = {double(p00[3]), double(p10[3]), double(p01[3]), double(p11[3])};
    const double a = bilerp(alphas[0], alphas[1], alphas[2], alphas[3], fx, fy);
    const uint8_t alpha = kxf0r::round_to_byte(a);
    if (alpha == 0)
        return 0;
    uint32_t px = interpolate(q00, q10, q01, q11, fx, fy, alphas, a);
    kxf0r::pixel_bytes(&px, 0)[3] = alpha;
    return px;
}

// The source point of pixel (x, y), or false when the pixel keeps its own colour.
bool sample_point(const VortexWarp *vw, const Warp &g, uint32_t x, uint32_t y, SamplePoint *sp)
{
    const double dx = x - g.cx, dy = y - g.cy;
    const double d = sqrt(dx * dx + dy * dy) / g.radius;
    if (d >= 1.0 || d < kTiny)
        return false;
    const double f = (1.0 - d) * (1.0 - d);
    const double angle = atan2(dy, dx) + g.whirl * f;
    const double pinched = d + d * f * g.pinch;
    const double r = pinched > 0.0 ? pinched : 0.0;
    sp->sx = kxf0r::clamp_range(g.cx + cos(angle) * r * g.radius, 0.0, vw->width - 1.0);
    sp->sy = kxf0r::clamp_range(g.cy + sin(angle) * r * g.radius, 0.0, vw->height - 1.0);
    return true;
}

// The warp of the current parameters, or false when they leave every pixel as it is.
bool warp_of(const VortexWarp *vw, Warp *g)
{
    g->radius = vw->params[PARAM_RADIUS] * (vw->width < vw->height ? vw->width : vw->height);
    if (g->radius < 0.5)
        return false;
    g->whirl = vw->params[PARAM_WHIRL] * 8.0 * kPi - 4.0 * kPi;
    g->pinch = 2.0 * vw->params[PARAM_PINCH] - 1.0;
    if (fabs(g->whirl) < kTiny && fabs(g->pinch) < kTiny)
        return false;
    g->cx = vw->params[PARAM_CENTER_X] * (vw->width - 1.0);
    g->cy = vw->params[PARAM_CENTER_Y] * (vw->height - 1.0);
    return true;
}

// What the bands of one update share: the map being made, or the frame drawn.
struct Band {
    VortexWarp *vw;
    const Warp *g;
    const uint32_t *src;
    uint32_t *out;
};

void map_band(const void *context, uint64_t begin, uint64_t end)
{
    const Band &b = *static_cast<const Band *>(context);
    const uint32_t w = b.vw->width;
    for (uint64_t i = begin; i < end; i++)
        if (!sample_point(b.vw, *b.g, uint32_t(i % w), uint32_t(i / w), &b.vw->map[i]))
            b.vw->map[i].sx = -1.0;
}

void draw_band(const void *context, uint64_t begin, uint64_t end)
{
    const Band &b = *static_cast<const Band *>(context);
    const uint32_t w = b.vw->width, h = b.vw->height;
    const SamplePoint *map = b.vw->map;
    for (uint64_t i = begin; i < end; i++)
        b.out[i] = map[i].sx < 0.0 ? b.src[i] : sample_bilinear(w, h, b.src, map[i].sx, map[i].sy);
}

// Without a map every pixel finds its own sample point.
void direct_band(const void *context, uint64_t begin, uint64_t end)
{
    const Band &b = *static_cast<const Band *>(context);
    const uint32_t w = b.vw->width, h = b.vw->height;
    for (uint64_t i = begin; i < end; i++) {
        SamplePoint sp;
        b.out[i] = sample_point(b.vw, *b.g, uint32_t(i % w), uint32_t(i / w), &sp)
                       ? sample_bilinear(w, h, b.src, sp.sx, sp.sy)
                       : b.src[i];
    }
}

// Makes vw->map hold the sample points of the current parameters; false without memory.
bool prepare_map(VortexWarp *vw, const Warp &g)
{
    if (vw->map_valid && memcmp(vw->map_for, vw->params, sizeof(vw->params)) == 0)
        return true;
    if (!vw->map && !vw->map_failed) {
        vw->map = static_cast<SamplePoint *>(malloc(size_t(vw->pixels) * sizeof(SamplePoint)));
        vw->map_failed = !vw->map;
    }
    if (!vw->map)
        return false;
    const Band band{vw, &g, nullptr, nullptr};
    kxf0r::band_pool_run(&vw->bands, vw->pixels, &band, map_band);
    memcpy(vw->map_for, vw->params, sizeof(vw->params));
    vw->map_valid = true;
    return true;
}

void vortexwarp_render(VortexWarp *vw, const uint32_t *in, uint32_t *out)
{
    const uint32_t *src = in;
    if (in == out) {
        memcpy(vw->copy, in, size_t(vw->pixels) * sizeof(uint32_t));
        src = vw->copy;
    }
    Warp g;
    if (!warp_of(vw, &g)) {
        kxf0r::copy_frame(out, src, vw->pixels);
        return;
    }
    const Band band{vw, &g, src, out};
    kxf0r::band_pool_run(&vw->bands, vw->pixels, &band, prepare_map(vw, g) ? draw_band : direct_band);
}

} // namespace

KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT)

extern "C" {

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    VortexWarp *vw = kxf0r::construct_instance<VortexWarp>(width, height, &VortexWarp::copy);
    if (!vw)
        return nullptr;
    vw->pixels = kxf0r::frame_pixel_count(width, height);
    kxf0r::reset_params(vw->params, kParams, PARAM_COUNT);
    return vw;
}

void f0r_destruct(f0r_instance_t instance)
{
    VortexWarp *vw = static_cast<VortexWarp *>(instance);
    if (!vw)
        return;
    kxf0r::band_pool_stop(&vw->bands);
    free(vw->copy);
    free(vw->map);
    free(vw);
}

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    VortexWarp *vw = static_cast<VortexWarp *>(instance);
    if (vw)
        kxf0r::store_param(vw->params, kParams, PARAM_COUNT, param, param_index);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int param_index)
{
    const VortexWarp *vw = static_cast<const VortexWarp *>(instance);
    if (vw)
        kxf0r::load_param(vw->params, PARAM_COUNT, param, param_index);
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t *inframe, uint32_t *outframe)
{
    (void)time;
    if (!instance || !inframe || !outframe)
        return;
    vortexwarp_render(static_cast<VortexWarp *>(instance), inframe, outframe);
}

} // extern "C"
