// Packing and unpacking between pixel formats and the planar model. The inner loops have
// a constant stride per instantiation so that the compiler can vectorise them.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "scale_internal.h"

namespace {

// Converts rows between the pixel layouts of pictures and the planar rows the resizer works on.
// For each row the two entry points at the end pick a path: bit or palette expansion, a
// whole-pixel kernel for common packed RGB formats, or a pass per component that dispatches on the
// step to a loop with a constant stride. Planar rows are addressed through ring_row, so the same
// code serves whole planes and circular buffers. Columns are counted from the start of a row on
// both sides, which lets a caller move just part of its width. Samples wider than 8 bits lie in
// the low bits of host-order 16-bit words on the planar side, whatever the picture's byte order or
// shift.
template <int Step> void load8(const uint8_t *s, uint8_t *d, int n)
{
    for (int i = 0; i < n; i++)
        d[i] = s[i * Step];
}

// Bytes between the steps are left alone, so components interleaved in one row can be stored in
// separate passes.
template <int Step> void store8(uint8_t *d, const uint8_t *s, int n)
{
    for (int i = 0; i < n; i++)
        d[i * Step] = s[i];
}

// Turns a run-time step into one of the constant-stride loops; steps above 4 take the plain loop.
// The memcpy case requires that source and destination do not overlap.
void load8_any(const uint8_t *s, int step, uint8_t *d, int n)
{
    switch (step) {
    case 1: memcpy(d, s, n); break;
    case 2: load8<2>(s, d, n); break;
    case 3: load8<3>(s, d, n); break;
    case 4: load8<4>(s, d, n); break;
    default:
        for (int i = 0; i < n; i++)
            d[i] = s[i * step];
    }
}

void store8_any(uint8_t *d, int step, const uint8_t *s, int n)
{
    switch (step) {
    case 1: memcpy(d, s, n); break;
    case 2: store8<2>(d, s, n); break;
    case 3: store8<3>(d, s, n); break;
    case 4: store8<4>(d, s, n); break;
    default:
        for (int i = 0; i < n; i++)
            d[i * step] = s[i];
    }
}

// The shift works on a promoted int, and the cast drops the excess: 0x1234 gives 0x123412, then
// 0x3412.
inline uint16_t bswap16(uint16_t v) { return (uint16_t)(v << 8 | v >> 8); }

// Step counts 16-bit words.
template <int Step, bool Swap> void load16(const uint16_t *s, int shift, uint16_t mask, uint16_t *d, int n)
{
    for (int i = 0; i < n; i++) {
        uint16_t v = s[i * Step];
        if (Swap)
            v = bswap16(v);
        // Shift and mask apply to the host-order word, hence the swap above comes first. A 10-bit
        // sample stored with shift 6 as 0xffc0 becomes 0x3ff.
        d[i] = (uint16_t)((v >> shift) & mask);
    }
}

// Mirrors load16: shift first, swap last. It writes the whole word, so bits outside the sample
// become zero; 0x3ff with shift 6 is stored as 0xffc0, or 0xc0ff when swapped.
template <int Step, bool Swap> void store16(uint16_t *d, int shift, const uint16_t *s, int n)
{
    for (int i = 0; i < n; i++) {
        uint16_t v = (uint16_t)(s[i] << shift);
        d[i * Step] = Swap ? bswap16(v) : v;
    }
}

// The step is in words and must be 1 to 4, since the default case treats whatever is left as 4.
template <bool Swap> void load16_step(const uint16_t *s, int step, int shift, uint16_t mask, uint16_t *d, int n)
{
    switch (step) {
    case 1: load16<1, Swap>(s, shift, mask, d, n); break;
    case 2: load16<2, Swap>(s, shift, mask, d, n); break;
    case 3: load16<3, Swap>(s, shift, mask, d, n); break;
    default: load16<4, Swap>(s, shift, mask, d, n); break;
    }
}

template <bool Swap> void store16_step(uint16_t *d, int step, int shift, const uint16_t *s, int n)
{
    switch (step) {
    case 1: store16<1, Swap>(d, shift, s, n); break;
    case 2: store16<2, Swap>(d, shift, s, n); break;
    case 3: store16<3, Swap>(d, shift, s, n); break;
    default: store16<4, Swap>(d, shift, s, n); break;
    }
}


// Whole packed 8-bit pixels at once: one loop per layout, every offset a constant, so the
// compiler turns the interleave into vector shuffles.
template <int Step, int R, int G, int B, int A>
void interleave8(uint8_t *__restrict d, const uint8_t *__restrict r, const uint8_t *__restrict g,
                 const uint8_t *__restrict b, const uint8_t *__restrict a, int n)
{
    // A is -1 for three-byte pixels. A null a with a fourth byte present means the model carries
    // no alpha, and the byte is made opaque in a loop of its own that never reads a.
    if (A >= 0 && !a) {
        for (int i = 0; i < n; i++) {
            d[i * Step + R] = r[i];
            d[i * Step + G] = g[i];
            d[i * Step + B] = b[i];
            // The inner conditional keeps the index valid in instantiations with A = -1, where
            // this line is still compiled but never runs.
            d[i * Step + (A >= 0 ? A : 0)] = 0xff;
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        d[i * Step + R] = r[i];
        d[i * Step + G] = g[i];
        d[i * Step + B] = b[i];
        if (A >= 0)
            d[i * Step + (A >= 0 ? A : 0)] = a[i];
    }
}

template <int Step, int R, int G, int B, int A>
void deinterleave8(const uint8_t *__restrict s, uint8_t *__restrict r, uint8_t *__restrict g, uint8_t *__restrict b,
                   uint8_t *__restrict a, int n)
{
    for (int i = 0; i < n; i++) {
        r[i] = s[i * Step + R];
        g[i] = s[i * Step + G];
        b[i] = s[i * Step + B];
    }
    // Alpha has a separate loop, so the colour loop above stays free of branches and callers may
    // pass null to skip it.
    if (A >= 0 && a)
        for (int i = 0; i < n; i++)
            a[i] = s[i * Step + (A >= 0 ? A : 0)];
}

using InterleaveFn = void (*)(uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, const uint8_t *, int);
using DeinterleaveFn = void (*)(const uint8_t *, uint8_t *, uint8_t *, uint8_t *, uint8_t *, int);

struct PackedKernel {
    int fmt;
    InterleaveFn pack;
    DeinterleaveFn unpack;
};

// One list of offsets instantiates both directions, so packing and unpacking cannot disagree. For
// BGRA, the values 2, 1, 0, 3 put red in byte 2, blue in byte 0 and alpha in byte 3.
#define KERNEL(fmt, step, r, g, b, a) {fmt, interleave8<step, r, g, b, a>, deinterleave8<step, r, g, b, a>}
// The padding byte of rgb0/bgr0 is written as 0xff, like an opaque alpha.
const PackedKernel packed_kernels[] = {
    KERNEL(TQ_PIX_FMT_RGB24, 3, 0, 1, 2, -1), KERNEL(TQ_PIX_FMT_BGR24, 3, 2, 1, 0, -1),
    KERNEL(TQ_PIX_FMT_RGBA, 4, 0, 1, 2, 3),   KERNEL(TQ_PIX_FMT_BGRA, 4, 2, 1, 0, 3),
    KERNEL(TQ_PIX_FMT_ARGB, 4, 1, 2, 3, 0),   KERNEL(TQ_PIX_FMT_ABGR, 4, 3, 2, 1, 0),
    KERNEL(TQ_PIX_FMT_RGB0, 4, 0, 1, 2, 3),   KERNEL(TQ_PIX_FMT_BGR0, 4, 2, 1, 0, 3),
};

// Null is an ordinary answer: the caller then goes component by component.
const PackedKernel *packed_kernel_of(int fmt)
{
    for (const auto &k : packed_kernels)
        if (k.fmt == fmt)
            return &k;
    return nullptr;
}

// Consulted only for two-byte samples, after the one-byte cases have returned.
bool swaps_bytes(const ScaleLayout *l) { return l->big_endian != (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__); }

// Components 1 and 2 are subsampled only in YUV. In RGB they are full-size colour planes, and in
// grey with alpha component 1 is the alpha.
bool comp_is_chroma(const ScaleLayout *l, int c)
{
    return l->family == ZIMG_COLOR_YUV && (c == 1 || c == 2);
}

// Columns [x0, x1) of one component row to planar samples (1 or 2 bytes).
void load_component(const ScaleLayout *l, int c, const uint8_t *row, uint8_t *dst, int x0, int n)
{
    const TQComponentDescriptor &cd = l->desc->comp[c];
    if (l->bytes == 1) {
        load8_any(row + cd.offset + (ptrdiff_t)x0 * cd.step, cd.step, dst + x0, n);
        return;
    }
    // The offset is in bytes and is added before the cast; the step is in bytes too, so it is
    // halved to count words.
    const uint16_t *s = (const uint16_t *)(row + cd.offset) + (ptrdiff_t)x0 * (cd.step / 2);
    // Computed in 32 bits so that depth 16 works: (1u << 16) - 1 gives 0xffff. Depth 10 gives
    // 0x3ff.
    uint16_t mask = (uint16_t)((1u << cd.depth) - 1);
    if (swaps_bytes(l))
        load16_step<true>(s, cd.step / 2, cd.shift, mask, (uint16_t *)dst + x0, n);
    else
        load16_step<false>(s, cd.step / 2, cd.shift, mask, (uint16_t *)dst + x0, n);
}

// The samples are not masked, so they must already fit the component's depth; higher bits would
// land outside its field. For chroma, x0 and n count chroma columns.
void store_component(const ScaleLayout *l, int c, uint8_t *row, const uint8_t *src, int x0, int n)
{
    const TQComponentDescriptor &cd = l->desc->comp[c];
    if (l->bytes == 1) {
        store8_any(row + cd.offset + (ptrdiff_t)x0 * cd.step, cd.step, src + x0, n);
        return;
    }
    uint16_t *d = (uint16_t *)(row + cd.offset) + (ptrdiff_t)x0 * (cd.step / 2);
    if (swaps_bytes(l))
        store16_step<true>(d, cd.step / 2, cd.shift, (const uint16_t *)src + x0, n);
    else
        store16_step<false>(d, cd.step / 2, cd.shift, (const uint16_t *)src + x0, n);
}

// Writes the component's largest value, which for alpha means opaque, and leaves the other
// components as they are.
void fill_component(const ScaleLayout *l, int c, uint8_t *row, int x0, int n)
{
    const TQComponentDescriptor &cd = l->desc->comp[c];
    if (l->bytes == 1) {
        for (int i = x0; i < x0 + n; i++)
            row[cd.offset + (ptrdiff_t)i * cd.step] = 0xff;
        return;
    }
    // Built in host order and then swapped, as in store16: depth 10 with shift 6 gives 0xffc0.
    uint16_t v = (uint16_t)(((1u << cd.depth) - 1) << cd.shift);
    if (swaps_bytes(l))
        v = bswap16(v);
    for (int i = x0; i < x0 + n; i++)
        memcpy(row + cd.offset + (ptrdiff_t)i * cd.step, &v, 2);
}

// The unused byte of rgb0-like formats gets the opaque value, so output is deterministic.
void fill_padding_byte(const ScaleLayout *l, uint8_t *row, int x0, int n)
{
    const TQPixFmtDescriptor *d = l->desc;
    // Leaves early unless the pixel is three one-byte components spread over four bytes with no
    // alpha.
    if (l->alpha || d->nb_components != 3 || d->comp[0].step != 4 || l->bytes != 1)
        return;
    // The byte positions 0 to 3 add up to 6, so subtracting the three used offsets leaves the
    // unused one: 0, 1, 2 gives 3, and 1, 2, 3 gives 0.
    int pad = 6 - d->comp[0].offset - d->comp[1].offset - d->comp[2].offset;
    for (int i = x0; i < x0 + n; i++)
        row[(ptrdiff_t)i * 4 + pad] = 0xff;
}

// Copies sample from - 1 over [from, to), counted in samples: from 5 and to 8 fill columns 5, 6
// and 7 with column 4. Nothing happens when from >= to. Column from - 1 must already be in the
// row, loaded by this call or an earlier one.
void replicate_tail(uint8_t *dst, int bytes, int from, int to)
{
    if (from <= 0)
        return;
    for (int i = from; i < to; i++)
        memcpy(dst + (ptrdiff_t)i * bytes, dst + (ptrdiff_t)(from - 1) * bytes, bytes);
}

// For a circular buffer the mask must be a power of two minus one: with mask 15, row 18 lands on
// row 2. ZIMG_BUFFER_MAX has all bits set and leaves the row number unchanged.
uint8_t *ring_row(const ScalePlanes *p, int plane, int row)
{
    return p->data[plane] + (ptrdiff_t)((unsigned)row & p->mask[plane]) * p->stride[plane];
}

// The three colour planes must exist, as they are written without a test; only alpha is optional.
void unpack_palette_row(const ScaleImage *img, const ScalePlanes *planes, int r, int sy, int x0, int n)
{
    const uint8_t *idx = img->data[0] + (ptrdiff_t)sy * img->linesize[0];
    const uint32_t *pal = (const uint32_t *)img->data[1];
    uint8_t *out[4];
    for (int p = 0; p < 4; p++)
        out[p] = planes->data[p] ? ring_row(planes, p, r) : nullptr;
    for (int x = x0; x < x0 + n; x++) {
        // Entries are host-order words with alpha on top: 0x80ff4020 splits into R 0xff, G 0x40, B
        // 0x20 and A 0x80.
        uint32_t argb = pal[idx[x]];
        out[0][x] = (uint8_t)(argb >> 16);
        out[1][x] = (uint8_t)(argb >> 8);
        out[2][x] = (uint8_t)argb;
        if (out[3])
            out[3][x] = (uint8_t)(argb >> 24);
    }
}

void unpack_bit_row(const ScaleImage *img, const ScalePlanes *planes, int r, int sy, int x0, int n)
{
    const uint8_t *bits = img->data[0] + (ptrdiff_t)sy * img->linesize[0];
    // The value of a set bit: black for MONOWHITE, white otherwise. A clear bit gets the opposite
    // one.
    uint8_t one = img->layout->fmt == TQ_PIX_FMT_MONOWHITE ? 0 : 255;
    uint8_t *out = ring_row(planes, 0, r);
    // The leftmost pixel is the top bit of its byte, so x = 10 reads bit 5 of byte 1.
    for (int x = x0; x < x0 + n; x++)
        out[x] = (bits[x >> 3] >> (7 - (x & 7))) & 1 ? one : (uint8_t)(255 - one);
}

void pack_bit_row(const ScaleImage *img, const ScalePlanes *planes, int r, int x0, int n)
{
    uint8_t *bits = img->data[0] + (ptrdiff_t)r * img->linesize[0];
    bool white_is_zero = img->layout->fmt == TQ_PIX_FMT_MONOWHITE;
    const uint8_t *in = ring_row(planes, 0, r);
    for (int x = x0; x < x0 + n; x++) {
        // Samples are cut at 128 without dithering, and the comparison inverts the result for
        // MONOWHITE: there 200 clears the bit and 50 sets it.
        bool set = (in[x] >= 128) != white_is_zero;
        uint8_t m = (uint8_t)(0x80 >> (x & 7));
        // Changes one bit at a time, so pixels outside the requested columns that share a byte
        // keep their values.
        bits[x >> 3] = set ? (uint8_t)(bits[x >> 3] | m) : (uint8_t)(bits[x >> 3] & ~m);
    }
}

} // namespace

void scale_unpack_rows(const ScaleImage *img, const ScalePlanes *planes, int y, int rows, int x0, int x1)
{
    const ScaleLayout *l = img->layout;
    int w = img->width, h = img->height;
    // Negating around the arithmetic shift rounds up: width 5 with ssw 1 gives -5 >> 1 = -3, so 3
    // chroma columns.
    int cw = -((-w) >> l->ssw), ch = -((-h) >> l->ssh);
    for (int r = y; r < y + rows; r++) {
        // Only the source row is clamped. With h = 5, row 6 is read from row 4 but still stored as
        // planar row 6.
        int sy = std::min(r, h - 1);
        // Zero or negative when x0 lies at or beyond the picture's right edge; nothing is loaded
        // then and only the tail is repeated.
        int n = std::min(x1, w) - x0;
        if (l->palette || l->bitstream) {
            if (n > 0)
                (l->palette ? unpack_palette_row : unpack_bit_row)(img, planes, r, sy, x0, n);
            for (int p = 0; p < 4; p++)
                if (planes->data[p])
                    replicate_tail(ring_row(planes, p, r), 1, w, x1);
            continue;
        }
        // A kernel writes three colour planes, so a model without a second plane has to take the
        // component path.
        const PackedKernel *k = planes->data[1] ? packed_kernel_of(l->fmt) : nullptr;
        if (k) {
            uint8_t *pr = ring_row(planes, 0, r), *pg = ring_row(planes, 1, r), *pb = ring_row(planes, 2, r);
            // Alpha is read only if the model has a plane for it and the picture has a component
            // mapped to it; the kernel skips a null row.
            uint8_t *pa = planes->data[3] && img->comp_of_plane[3] >= 0 ? ring_row(planes, 3, r) : nullptr;
            if (n > 0)
                k->unpack(img->data[0] + (ptrdiff_t)sy * img->linesize[0] + (ptrdiff_t)x0 * l->desc->comp[0].step,
                          pr + x0, pg + x0, pb + x0, pa ? pa + x0 : nullptr, n);
            for (uint8_t *row : {pr, pg, pb, pa})
                if (row)
                    replicate_tail(row, 1, w, x1);
            continue;
        }
        for (int p = 0; p < 4; p++) {
            int c = img->comp_of_plane[p];
            if (c < 0 || !planes->data[p])
                continue;
            const TQComponentDescriptor &cd = l->desc->comp[c];
            if (!comp_is_chroma(l, c)) {
                uint8_t *dst = ring_row(planes, p, r);
                if (n > 0)
                    load_component(l, c, img->data[cd.plane] + (ptrdiff_t)sy * img->linesize[cd.plane], dst, x0, n);
                replicate_tail(dst, l->bytes, w, x1);
                continue;
            }
            // Chroma moves with the first luma row of its group: with ssh 1, rows 0, 2 and 4. A
            // range that starts inside a group does not load that group's chroma.
            if (r & ((1 << l->ssh) - 1))
                continue;
            int cy = std::min(r >> l->ssh, ch - 1);
            // The start rounds down and the end up, so a chroma sample shared with a column
            // outside the range is included: luma [0, 5) with ssw 1 becomes chroma [0, 3).
            int cx0 = x0 >> l->ssw, cx1 = (x1 + (1 << l->ssw) - 1) >> l->ssw;
            uint8_t *dst = ring_row(planes, p, r >> l->ssh);
            int cn = std::min(cx1, cw) - cx0;
            if (cn > 0)
                load_component(l, c, img->data[cd.plane] + (ptrdiff_t)cy * img->linesize[cd.plane], dst, cx0, cn);
            replicate_tail(dst, l->bytes, cw, cx1);
        }
    }
}

void scale_pack_rows(const ScaleImage *img, const ScalePlanes *planes, int y, int rows, int x0, int x1)
{
    const ScaleLayout *l = img->layout;
    int w = img->width, h = img->height;
    int cw = -((-w) >> l->ssw), ch = -((-h) >> l->ssh);
    for (int r = y; r < std::min(y + rows, h); r++) {
        int n = std::min(x1, w) - x0;
        // n does not depend on the row, so no later row would have anything to write either.
        if (n <= 0)
            return;
        if (l->bitstream) {
            pack_bit_row(img, planes, r, x0, n);
            continue;
        }
        const PackedKernel *k = planes->data[1] ? packed_kernel_of(l->fmt) : nullptr;
        if (k) {
            // With no alpha row, the kernel itself writes 0xff to the fourth byte, which is why
            // this path can skip the fills at the end of the loop.
            const uint8_t *pa = planes->data[3] && img->comp_of_plane[3] >= 0 ? ring_row(planes, 3, r) + x0 : nullptr;
            k->pack(img->data[0] + (ptrdiff_t)r * img->linesize[0] + (ptrdiff_t)x0 * l->desc->comp[0].step,
                    ring_row(planes, 0, r) + x0, ring_row(planes, 1, r) + x0, ring_row(planes, 2, r) + x0, pa, n);
            continue;
        }
        for (int p = 0; p < 4; p++) {
            int c = img->comp_of_plane[p];
            if (c < 0 || !planes->data[p])
                continue;
            const TQComponentDescriptor &cd = l->desc->comp[c];
            if (!comp_is_chroma(l, c)) {
                store_component(l, c, img->data[cd.plane] + (ptrdiff_t)r * img->linesize[cd.plane],
                                ring_row(planes, p, r), x0, n);
                continue;
            }
            if ((r & ((1 << l->ssh) - 1)) || (r >> l->ssh) >= ch)
                continue;
            // The end is clipped to the picture's chroma width, since the planar rows may be
            // padded beyond it.
            int cx0 = x0 >> l->ssw, cx1 = std::min((x1 + (1 << l->ssw) - 1) >> l->ssw, cw);
            if (cx1 > cx0)
                store_component(l, c, img->data[cd.plane] + (ptrdiff_t)(r >> l->ssh) * img->linesize[cd.plane],
                                ring_row(planes, p, r >> l->ssh), cx0, cx1 - cx0);
        }
        uint8_t *row0 = img->data[0] + (ptrdiff_t)r * img->linesize[0];
        if (img->fill_alpha) {
            // Alpha is component 1 in grey with alpha and component 3 in four-component formats,
            // matching alpha_component in the layout code.
            int a = l->desc->nb_components == 2 ? 1 : 3;
            const TQComponentDescriptor &cd = l->desc->comp[a];
            fill_component(l, a, img->data[cd.plane] + (ptrdiff_t)r * img->linesize[cd.plane], x0, n);
        }
        // Called for each row that gets here; it checks for itself whether the format has an
        // unused byte.
        fill_padding_byte(l, row0, x0, n);
    }
}
