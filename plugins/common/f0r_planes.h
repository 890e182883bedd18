// Moving single bytes of pixels between frames and byte planes (one byte per pixel), for
// effects that keep only some channels of past frames. With SSE2 (always there on x86-64) 16
// pixels go at a time; elsewhere the plain per-pixel helpers do the work.
#pragma once

#include "f0r_plugin.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define KXF0R_HAVE_PLANE_VECTORS 1
#else
#define KXF0R_HAVE_PLANE_VECTORS 0
#endif

namespace kxf0r {

// Where byte `index` of a pixel (byte 3 is alpha) sits in its 32-bit word.
constexpr unsigned byte_shift(unsigned index)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return 8 * (3 - index);
#else
    return 8 * index;
#endif
}

inline uint8_t byte_of(uint32_t px, unsigned index)
{
    return uint8_t(px >> byte_shift(index));
}

// A pixel whose byte `index` is v and whose other bytes are zero.
inline uint32_t as_byte(uint8_t v, unsigned index)
{
    return uint32_t(v) << byte_shift(index);
}

#if KXF0R_HAVE_PLANE_VECTORS
// x86 is little-endian: byte i of a pixel is byte i of its lane.
constexpr uint64_t kPlaneBlock = 16;

struct Pixels16 {
    __m128i v[4];
};

inline Pixels16 load_pixels16(const uint32_t *p)
{
    Pixels16 px;
    for (int k = 0; k < 4; k++)
        px.v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4 * k));
    return px;
}

inline void store_pixels16(uint32_t *p, const Pixels16 &px)
{
    for (int k = 0; k < 4; k++)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4 * k), px.v[k]);
}

inline __m128i load_plane16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

inline void store_plane16(uint8_t *p, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i *>(p), bytes);
}

// Byte `index` of each of 16 pixels, in pixel order.
inline __m128i byte_plane16(const Pixels16 &px, unsigned index)
{
    const __m128i shift = _mm_cvtsi32_si128(int(8 * index)), low = _mm_set1_epi32(0xFF);
    __m128i b[4];
    for (int k = 0; k < 4; k++)
        b[k] = _mm_and_si128(_mm_srl_epi32(px.v[k], shift), low);
    // Every lane holds 0..255, so the saturating packs keep the values as they are.
    return _mm_packus_epi16(_mm_packs_epi32(b[0], b[1]), _mm_packs_epi32(b[2], b[3]));
}

// 16 pixels whose bytes 0 and 1 are the bytes of two planes and whose other bytes are zero.
inline Pixels16 widen_pair16(__m128i b0, __m128i b1)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i lo = _mm_unpacklo_epi8(b0, b1), hi = _mm_unpackhi_epi8(b0, b1);
    return Pixels16{{_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                     _mm_unpackhi_epi16(hi, zero)}};
}

// widened | (px & mask), pixel by pixel.
inline Pixels16 merge_pixels16(const Pixels16 &widened, const Pixels16 &px, uint32_t mask)
{
    const __m128i m = _mm_set1_epi32(int(mask));
    Pixels16 out;
    for (int k = 0; k < 4; k++)
        out.v[k] = _mm_or_si128(widened.v[k], _mm_and_si128(px.v[k], m));
    return out;
}
#endif

} // namespace kxf0r
