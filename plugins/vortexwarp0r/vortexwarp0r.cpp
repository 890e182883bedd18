// vortexwarp0r: radial whirl/pinch distortion inside a circle, with alpha-weighted bilinear
// sampling (BGRA8888; the effect treats bytes 0-2 alike, so the byte order does not matter).
#include "../common/f0r_entry.h"

#include <stdlib.h>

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

struct VortexWarp {
    uint32_t width;
    uint32_t height;
    double params[PARAM_COUNT];
    uint32_t *copy; // source of in-place updates, allocated once
    uint64_t pixels;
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

// Samples src at (sx, sy), already clamped to the frame. Colour is weighted by alpha so
// that transparent neighbours lend no colour; equal alphas need no weighting at all.
void sample_bilinear(const VortexWarp *vw, const uint32_t *src, double sx, double sy, uint8_t *dst)
{
    const uint32_t w = vw->width, h = vw->height;
    const uint32_t x0 = uint32_t(floor(sx)), y0 = uint32_t(floor(sy));
    const uint32_t x1 = x0 + 1 < w ? x0 + 1 : w - 1, y1 = y0 + 1 < h ? y0 + 1 : h - 1;
    const double fx = sx - x0, fy = sy - y0;
    const uint8_t *p00 = kxf0r::pixel_bytes(src, uint64_t(y0) * w + x0);
    const uint8_t *p10 = kxf0r::pixel_bytes(src, uint64_t(y0) * w + x1);
    const uint8_t *p01 = kxf0r::pixel_bytes(src, uint64_t(y1) * w + x0);
    const uint8_t *p11 = kxf0r::pixel_bytes(src, uint64_t(y1) * w + x1);
    const double a00 = p00[3], a10 = p10[3], a01 = p01[3], a11 = p11[3];

    const double a = bilerp(a00, a10, a01, a11, fx, fy);
    const uint8_t alpha = kxf0r::round_to_byte(a);
    if (alpha == 0) {
        memset(dst, 0, 4);
        return;
    }
    const bool uniform = a00 == a10 && a00 == a01 && a00 == a11;
    for (int c = 0; c < 3; c++) {
        double v;
        if (uniform)
            v = bilerp(p00[c], p10[c], p01[c], p11[c], fx, fy);
        else
            v = bilerp(p00[c] * a00, p10[c] * a10, p01[c] * a01, p11[c] * a11, fx, fy) / a;
        dst[c] = kxf0r::round_to_byte(v);
    }
    dst[3] = alpha;
}

void warp_pixel(const VortexWarp *vw, const Warp &g, const uint32_t *src, uint32_t x, uint32_t y, uint32_t *out)
{
    const uint64_t index = uint64_t(y) * vw->width + x;
    const double dx = x - g.cx, dy = y - g.cy;
    const double d = sqrt(dx * dx + dy * dy) / g.radius;
    if (d >= 1.0 || d < kTiny) {
        out[index] = src[index];
        return;
    }
    const double f = (1.0 - d) * (1.0 - d);
    const double angle = atan2(dy, dx) + g.whirl * f;
    const double pinched = d + d * f * g.pinch;
    const double r = pinched > 0.0 ? pinched : 0.0;
    const double sx = kxf0r::clamp_range(g.cx + cos(angle) * r * g.radius, 0.0, vw->width - 1.0);
    const double sy = kxf0r::clamp_range(g.cy + sin(angle) * r * g.radius, 0.0, vw->height - 1.0);
    sample_bilinear(vw, src, sx, sy, kxf0r::pixel_bytes(out, index));
}

void vortexwarp_render(VortexWarp *vw, const uint32_t *in, uint32_t *out)
{
    const uint32_t *src = in;
    if (in == out) {
        memcpy(vw->copy, in, size_t(vw->pixels) * sizeof(uint32_t));
        src = vw->copy;
    }
    Warp g;
    g.radius = vw->params[PARAM_RADIUS] * (vw->width < vw->height ? vw->width : vw->height);
    if (g.radius < 0.5) {
        kxf0r::copy_frame(out, src, vw->pixels);
        return;
    }
    g.whirl = vw->params[PARAM_WHIRL] * 8.0 * kPi - 4.0 * kPi;
    g.pinch = 2.0 * vw->params[PARAM_PINCH] - 1.0;
    if (fabs(g.whirl) < kTiny && fabs(g.pinch) < kTiny) {
        kxf0r::copy_frame(out, src, vw->pixels);
        return;
    }
    g.cx = vw->params[PARAM_CENTER_X] * (vw->width - 1.0);
    g.cy = vw->params[PARAM_CENTER_Y] * (vw->height - 1.0);
    for (uint32_t y = 0; y < vw->height; y++)
        for (uint32_t x = 0; x < vw->width; x++)
            warp_pixel(vw, g, src, x, y, out);
}

} // namespace

KXF0R_DESCRIPTION_ENTRY_POINTS(kInfo, kParams, PARAM_COUNT)

extern "C" {

f0r_instance_t f0r_construct(unsigned int width, unsigned int height)
{
    const uint64_t pixels = kxf0r::frame_pixel_count(width, height);
    if (!pixels)
        return nullptr;
    VortexWarp *vw = static_cast<VortexWarp *>(calloc(1, sizeof(VortexWarp)));
    if (!vw)
        return nullptr;
    vw->copy = static_cast<uint32_t *>(malloc(size_t(pixels) * sizeof(uint32_t)));
    if (!vw->copy) {
        free(vw);
        return nullptr;
    }
    vw->width = width;
    vw->height = height;
    vw->pixels = pixels;
    kxf0r::reset_params(vw->params, kParams, PARAM_COUNT);
    return vw;
}

void f0r_destruct(f0r_instance_t instance)
{
    VortexWarp *vw = static_cast<VortexWarp *>(instance);
    if (!vw)
        return;
    free(vw->copy);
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
