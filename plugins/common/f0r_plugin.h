// The frame the effect plug-ins share: parameter records, clamping, construction limits and
// byte access to frames. Header-only, because each plug-in is a module of its own that may
// depend on nothing but the C runtime and libm (no libstdc++ at run time: keep to C library
// calls and plain structures here, no templates from the standard library, no new/delete).
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

// The entry points are the module's only exports; the rest is built with hidden visibility.
#pragma GCC visibility push(default)
#include <frei0r/frei0r.h>
#pragma GCC visibility pop

namespace kxf0r {

// width × height must stay below 2^62 so that the frame's byte size fits in 64 bits.
constexpr uint64_t kMaxPixels = uint64_t(1) << 62;

struct ParamSpec {
    const char *name;
    int type;
    const char *explanation;
    double initial; // value after construction, and the value a NaN stands for
};

// Pixel count of a width × height frame, or 0 when no instance may be made for that size.
// The product is taken in 64 bits: two 32-bit sides cannot overflow it.
inline uint64_t frame_pixel_count(unsigned int width, unsigned int height)
{
    if (width == 0 || height == 0)
        return 0;
    uint64_t pixels = uint64_t(width) * uint64_t(height);
    return pixels >= kMaxPixels ? 0 : pixels;
}

inline void fill_plugin_info(f0r_plugin_info_t *info, const f0r_plugin_info_t &record)
{
    if (info)
        *info = record;
}

// Indexes outside the table leave the caller's record untouched.
inline void fill_param_info(f0r_param_info_t *info, int index, const ParamSpec *table, int count)
{
    if (!info || index < 0 || index >= count)
        return;
    info->name = table[index].name;
    info->type = table[index].type;
    info->explanation = table[index].explanation;
}

// Clamps to [0, 1]; a NaN, which has no place on the scale, stands for the parameter's
// initial value rather than for whichever end a min/max pair happens to prefer.
inline double clamp_unit(double v, double fallback)
{
    if (isnan(v))
        return fallback;
    return fmax(fmin(v, 1.0), 0.0);
}

// Plug-ins whose parameters are all plain numbers on [0, 1] keep them as an array of values,
// one per table entry; these fill, store and read that array.
inline void reset_params(double *values, const ParamSpec *table, int count)
{
    for (int i = 0; i < count; i++)
        values[i] = table[i].initial;
}

// Indexes outside the table and a missing value are ignored.
inline void store_param(double *values, const ParamSpec *table, int count, f0r_param_t param, int index)
{
    if (!param || index < 0 || index >= count)
        return;
    values[index] = clamp_unit(*static_cast<const double *>(param), table[index].initial);
}

// Indexes outside the table leave the caller's value untouched.
inline void load_param(const double *values, int count, f0r_param_t param, int index)
{
    if (!param || index < 0 || index >= count)
        return;
    *static_cast<double *>(param) = values[index];
}

inline bool param_true(double v)
{
    return v >= 0.5;
}

// Clamps a number to [lo, hi] with plain comparisons (fmin/fmax are library calls, too dear
// per pixel); a NaN, which the effects never produce here, would come out as lo.
inline double clamp_range(double v, double lo, double hi)
{
    return v > lo ? (v < hi ? v : hi) : lo;
}

inline double clamp_byte_range(double v)
{
    return clamp_range(v, 0.0, 255.0);
}

// Rounds a value in [0, 255] (after clamping) to the nearest byte, halves up.
inline uint8_t round_to_byte(double v)
{
    return uint8_t(clamp_byte_range(v) + 0.5);
}

inline void copy_frame(uint32_t *out, const uint32_t *in, uint64_t pixels)
{
    if (out != in)
        memcpy(out, in, size_t(pixels) * sizeof(uint32_t));
}

// Frames are addressed byte by byte (byte 3 is alpha) so that effects keep every byte in
// its place whatever the host's byte order.
inline const uint8_t *pixel_bytes(const uint32_t *frame, uint64_t index)
{
    return reinterpret_cast<const uint8_t *>(frame + index);
}

inline uint8_t *pixel_bytes(uint32_t *frame, uint64_t index)
{
    return reinterpret_cast<uint8_t *>(frame + index);
}

// A 32-bit mask that keeps the bytes of a pixel flagged in `keep` (bit i for byte i), built
// through memory so that it selects the same bytes whatever the host's byte order. Masks let
// whole pixels be combined word by word, which the compiler turns into vector code.
inline uint32_t byte_mask(unsigned keep)
{
    uint8_t bytes[4];
    for (unsigned i = 0; i < 4; i++)
        bytes[i] = (keep >> i & 1) ? 0xFF : 0x00;
    uint32_t mask;
    memcpy(&mask, bytes, 4);
    return mask;
}

} // namespace kxf0r
