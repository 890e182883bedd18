// The pixel-format descriptor table and the lookups built on it.
#include "tqutil/pixdesc.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tqutil/common.h"

namespace {

using C = TQComponentDescriptor;
// The short names keep the rows of the table below readable; the lookups further down test the
// full flag names.
constexpr uint64_t BE = TQ_PIX_FMT_FLAG_BE, PAL = TQ_PIX_FMT_FLAG_PAL, BITS = TQ_PIX_FMT_FLAG_BITSTREAM,
                   HW = TQ_PIX_FMT_FLAG_HWACCEL, PLANAR = TQ_PIX_FMT_FLAG_PLANAR, RGB = TQ_PIX_FMT_FLAG_RGB,
                   ALPHA = TQ_PIX_FMT_FLAG_ALPHA;

// Planar Y, U, V (and A) of `depth` bits, one plane each.
constexpr TQPixFmtDescriptor yuv(const char *name, int cw, int ch, int depth, uint64_t flags = 0,
                                 bool alpha = false, const char *alias = nullptr)
{
    // Samples deeper than 8 bits take two bytes each, so a 10-bit format has step 2 even though 6
    // of its 16 bits carry nothing.
    int step = depth > 8 ? 2 : 1;
    // Alpha, when present, is the fourth component and sits in plane 3. Without it the fourth
    // entry is all zeros, and the component count of 3 keeps the loops below from reading it.
    TQPixFmtDescriptor d{name, (uint8_t)(alpha ? 4 : 3), (uint8_t)cw, (uint8_t)ch, flags | PLANAR | (alpha ? ALPHA : 0),
                         {C{0, step, 0, 0, depth}, C{1, step, 0, 0, depth}, C{2, step, 0, 0, depth},
                          C{alpha ? 3 : 0, alpha ? step : 0, 0, 0, alpha ? depth : 0}},
                         alias};
    return d;
}

// Planar G, B, R (and A): R lives in plane 2, G in plane 0, B in plane 1.
constexpr TQPixFmtDescriptor gbr(const char *name, int depth, uint64_t flags = 0, bool alpha = false)
{
    int step = depth > 8 ? 2 : 1;
    // Components stay in R, G, B order whatever the plane order, so comp[0] is red here just as it
    // is in the packed formats.
    return TQPixFmtDescriptor{name, (uint8_t)(alpha ? 4 : 3), 0, 0, flags | PLANAR | RGB | (alpha ? ALPHA : 0),
                              {C{2, step, 0, 0, depth}, C{0, step, 0, 0, depth}, C{1, step, 0, 0, depth},
                               C{alpha ? 3 : 0, alpha ? step : 0, 0, 0, alpha ? depth : 0}},
                              nullptr};
}

// Packed RGB: byte offsets of R, G, B and A (-1: absent) within a step of `step` bytes.
constexpr TQPixFmtDescriptor rgb(const char *name, int step, int r, int g, int b, int a, int depth = 8,
                                 uint64_t flags = 0)
{
    // Offsets are passed in components and scaled to bytes here. For rgba64le alpha is component 3
    // of 2 bytes, so it starts at byte 6 of the 8-byte step.
    int bytes = depth / 8;
    // A negative `a` drops the alpha component and its flag but leaves the step alone. That is how
    // rgb0 is described: three 8-bit components in a 4-byte step, the fourth byte being padding.
    return TQPixFmtDescriptor{name, (uint8_t)(a >= 0 ? 4 : 3), 0, 0, flags | RGB | (a >= 0 ? ALPHA : 0),
                              {C{0, step, r * bytes, 0, depth}, C{0, step, g * bytes, 0, depth},
                               C{0, step, b * bytes, 0, depth}, C{0, a >= 0 ? step : 0, a >= 0 ? a * bytes : 0, 0,
                                                                  a >= 0 ? depth : 0}},
                              nullptr};
}

// One component in plane 0. The alias may be a comma-separated list, which alias_matches splits.
constexpr TQPixFmtDescriptor gray(const char *name, int depth, uint64_t flags = 0, const char *alias = nullptr)
{
    return TQPixFmtDescriptor{name, 1, 0, 0, flags, {C{0, depth > 8 ? 2 : 1, 0, 0, depth}, {}, {}, {}}, alias};
}

// Hardware surfaces describe no components, so plane counts and bit counts for them come out as 0,
// and the loss code has to test the flag instead.
constexpr TQPixFmtDescriptor hw(const char *name)
{
    return TQPixFmtDescriptor{name, 0, 0, 0, HW, {}, nullptr};
}

// Luma fills plane 0, while U and V alternate in plane 1: both have step 4, with V starting 2
// bytes after U. The 10 bits sit at the top of each 16-bit word, hence the shift of 6.
constexpr TQPixFmtDescriptor p010(const char *name, uint64_t flags)
{
    return TQPixFmtDescriptor{name, 3, 1, 1, flags | PLANAR,
                              {C{0, 2, 0, 6, 10}, C{1, 4, 0, 6, 10}, C{1, 4, 2, 6, 10}, {}}, nullptr};
}

// A row's position is its format id, so a new format must go in at the place its enumerator has.
// In the rows written out in full, each component reads plane, step, offset, shift, depth: yuyv422
// has Y at bytes 0 and 2, U at 1 and V at 3 of every 4 bytes, which hold two pixels.
constexpr TQPixFmtDescriptor descriptors[TQ_PIX_FMT_NB] = {
    yuv("yuv420p", 1, 1, 8),
    {"yuyv422", 3, 1, 0, 0, {C{0, 2, 0, 0, 8}, C{0, 4, 1, 0, 8}, C{0, 4, 3, 0, 8}, {}}, "yuy2"},
    rgb("rgb24", 3, 0, 1, 2, -1),
    rgb("bgr24", 3, 2, 1, 0, -1),
    yuv("yuv422p", 1, 0, 8),
    yuv("yuv444p", 0, 0, 8),
    yuv("yuv410p", 2, 2, 8),
    yuv("yuv411p", 2, 0, 8),
    gray("gray", 8, 0, "gray8,y8"),
    {"monow", 1, 0, 0, BITS, {C{0, 1, 0, 0, 1}, {}, {}, {}}, nullptr},
    {"monob", 1, 0, 0, BITS, {C{0, 1, 0, 0, 1}, {}, {}, {}}, nullptr},
    {"pal8", 1, 0, 0, PAL, {C{0, 1, 0, 0, 8}, {}, {}, {}}, nullptr},
    yuv("yuvj420p", 1, 1, 8),
    yuv("yuvj422p", 1, 0, 8),
    yuv("yuvj444p", 0, 0, 8),
    {"uyvy422", 3, 1, 0, 0, {C{0, 2, 1, 0, 8}, C{0, 4, 0, 0, 8}, C{0, 4, 2, 0, 8}, {}}, nullptr},
    {"nv12", 3, 1, 1, PLANAR, {C{0, 1, 0, 0, 8}, C{1, 2, 0, 0, 8}, C{1, 2, 1, 0, 8}, {}}, nullptr},
    {"nv21", 3, 1, 1, PLANAR, {C{0, 1, 0, 0, 8}, C{1, 2, 1, 0, 8}, C{1, 2, 0, 0, 8}, {}}, nullptr},
    rgb("argb", 4, 1, 2, 3, 0),
    rgb("rgba", 4, 0, 1, 2, 3),
    rgb("abgr", 4, 3, 2, 1, 0),
    rgb("bgra", 4, 2, 1, 0, 3),
    gray("gray16be", 16, BE, "y16be"),
    gray("gray16le", 16, 0, "y16le"),
    yuv("yuv440p", 0, 1, 8),
    yuv("yuvj440p", 0, 1, 8),
    yuv("yuva420p", 1, 1, 8, 0, true),
    rgb("rgb48be", 6, 0, 1, 2, -1, 16, BE),
    rgb("rgb48le", 6, 0, 1, 2, -1, 16),
    yuv("yuv420p16le", 1, 1, 16),
    yuv("yuv420p16be", 1, 1, 16, BE),
    yuv("yuv422p16le", 1, 0, 16),
    yuv("yuv422p16be", 1, 0, 16, BE),
    yuv("yuv444p16le", 0, 0, 16),
    yuv("yuv444p16be", 0, 0, 16, BE),
    yuv("yuv420p9be", 1, 1, 9, BE),
    yuv("yuv420p9le", 1, 1, 9),
    yuv("yuv420p10be", 1, 1, 10, BE),
    yuv("yuv420p10le", 1, 1, 10),
    yuv("yuv422p10be", 1, 0, 10, BE),
    yuv("yuv422p10le", 1, 0, 10),
    yuv("yuv444p9be", 0, 0, 9, BE),
    yuv("yuv444p9le", 0, 0, 9),
    yuv("yuv444p10be", 0, 0, 10, BE),
    yuv("yuv444p10le", 0, 0, 10),
    yuv("yuv422p9be", 1, 0, 9, BE),
    yuv("yuv422p9le", 1, 0, 9),
    gbr("gbrp", 8),
    gbr("gbrp9be", 9, BE),
    gbr("gbrp9le", 9),
    gbr("gbrp10be", 10, BE),
    gbr("gbrp10le", 10),
    gbr("gbrp16be", 16, BE),
    gbr("gbrp16le", 16),
    yuv("yuva444p", 0, 0, 8, 0, true),
    rgb("rgba64be", 8, 0, 1, 2, 3, 16, BE),
    rgb("rgba64le", 8, 0, 1, 2, 3, 16),
    {"ya8", 2, 0, 0, ALPHA, {C{0, 2, 0, 0, 8}, C{0, 2, 1, 0, 8}, {}, {}}, "gray8a,y400a"},
    gbr("gbrap", 8, 0, true),
    gbr("gbrap16be", 16, BE, true),
    gbr("gbrap16le", 16, 0, true),
    rgb("rgb0", 4, 0, 1, 2, -1),
    rgb("bgr0", 4, 2, 1, 0, -1),
    yuv("yuv420p12be", 1, 1, 12, BE),
    yuv("yuv420p12le", 1, 1, 12),
    yuv("yuv422p12be", 1, 0, 12, BE),
    yuv("yuv422p12le", 1, 0, 12),
    yuv("yuv444p12be", 0, 0, 12, BE),
    yuv("yuv444p12le", 0, 0, 12),
    gbr("gbrp12be", 12, BE),
    gbr("gbrp12le", 12),
    gbr("gbrp14be", 14, BE),
    gbr("gbrp14le", 14),
    yuv("yuv440p10le", 0, 1, 10),
    yuv("yuv440p10be", 0, 1, 10, BE),
    yuv("yuv440p12le", 0, 1, 12),
    yuv("yuv440p12be", 0, 1, 12, BE),
    gbr("gbrap12be", 12, BE, true),
    gbr("gbrap12le", 12, 0, true),
    gbr("gbrap10be", 10, BE, true),
    gbr("gbrap10le", 10, 0, true),
    gray("gray12be", 12, BE),
    gray("gray12le", 12),
    gray("gray10be", 10, BE),
    gray("gray10le", 10),
    p010("p010le", 0),
    p010("p010be", BE),
    hw("vaapi"),
    hw("vdpau"),
    hw("cuda"),
    hw("qsv"),
    hw("d3d11"),
    hw("d3d12"),
    hw("dxva2_vld"),
    hw("videotoolbox_vld"),
    hw("drm_prime"),
    hw("opencl"),
    hw("mediacodec"),
    hw("vulkan"),
    hw("amf"),
    hw("ohcodec"),
};

// The table is indexed by the enumeration: a missing or extra row shifts every later format.
static_assert(std::string_view(descriptors[TQ_PIX_FMT_GRAY16LE].name) == "gray16le");
// Checking several points also narrows down a slip: if gray16le holds but yuv440p12be fails, the
// wrong row lies between those two.
static_assert(std::string_view(descriptors[TQ_PIX_FMT_P010BE].name) == "p010be");
static_assert(std::string_view(descriptors[TQ_PIX_FMT_VAAPI].name) == "vaapi");
static_assert(std::string_view(descriptors[TQ_PIX_FMT_OHCODEC].name) == "ohcodec");
static_assert(std::string_view(descriptors[TQ_PIX_FMT_GRAY10LE].name) == "gray10le");
static_assert(std::string_view(descriptors[TQ_PIX_FMT_YUV440P12BE].name) == "yuv440p12be");

// Compares whole entries of the comma-separated list, so "gray8" is found in "gray8,y8" but "gra"
// is not. A null list matches nothing.
bool alias_matches(const char *aliases, std::string_view name)
{
    if (!aliases)
        return false;
    std::string_view rest(aliases);
    while (!rest.empty()) {
        size_t comma = rest.find(',');
        // Without a comma left, `comma` is npos and substr yields the whole remainder, which is
        // the last entry.
        if (rest.substr(0, comma) == name)
            return true;
        if (comma == std::string_view::npos)
            break;
        // Drops the entry and its comma: "gray8,y8" loses 6 characters and leaves "y8" for the
        // next pass.
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// The first matching row wins, and a row's aliases are tried before the next row's name. An alias
// must therefore not repeat the name of a later format, or it would hide that format.
int find_exact(std::string_view name)
{
    for (int i = 0; i < TQ_PIX_FMT_NB; i++)
        if (name == descriptors[i].name || alias_matches(descriptors[i].alias, name))
            return i;
    return TQ_PIX_FMT_NONE;
}

}  // namespace

// The result points into the static table: it stays valid for the life of the program and is not
// the caller's to free. Ids outside the table give null.
const TQPixFmtDescriptor *tq_pix_fmt_desc_get(int fmt)
{
    if (fmt < 0 || fmt >= TQ_PIX_FMT_NB)
        return nullptr;
    return &descriptors[fmt];
}

// Walks the table: null starts at the first row, and null comes back after the last one.
const TQPixFmtDescriptor *tq_pix_fmt_desc_next(const TQPixFmtDescriptor *prev)
{
    if (!prev)
        return &descriptors[0];
    int id = tq_pix_fmt_desc_get_id(prev);
    return id >= 0 && id + 1 < TQ_PIX_FMT_NB ? &descriptors[id + 1] : nullptr;
}

// The id is the distance from the start of the table, so the pointer must come from the table
// itself. A copy of a descriptor is not recognised, even with equal contents.
int tq_pix_fmt_desc_get_id(const TQPixFmtDescriptor *desc)
{
    if (desc < descriptors || desc >= descriptors + TQ_PIX_FMT_NB)
        return TQ_PIX_FMT_NONE;
    return (int)(desc - descriptors);
}

int tq_get_pix_fmt(const char *name)
{
    if (!name)
        return TQ_PIX_FMT_NONE;
    // The name as given goes first, so a format whose plain name exists, such as "gray", never
    // gets a byte-order suffix added.
    int fmt = find_exact(name);
    if (fmt != TQ_PIX_FMT_NONE)
        return fmt;
    // "gray16" means the host's byte order.
    char buf[64];
    size_t len = std::strlen(name);
    // Two suffix characters and the terminator must fit as well, which limits the name to 61
    // characters.
    if (len + 3 > sizeof(buf))
        return TQ_PIX_FMT_NONE;
    std::memcpy(buf, name, len);
    // Copying 3 bytes brings the terminator along. On a little-endian host "gray16" becomes
    // "gray16le"; aliases work too, as "y16" becomes "y16le".
    std::memcpy(buf + len, __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "be" : "le", 3);
    return find_exact(buf);
}

// Gives the row's main name, never an alias, so a format found as "yuy2" is reported as "yuyv422".
const char *tq_get_pix_fmt_name(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    return d ? d->name : nullptr;
}

int tq_get_bits_per_pixel(const TQPixFmtDescriptor *desc)
{
    if (!desc)
        return 0;
    int bits = 0;
    // Counting is done over the block of pixels that shares one chroma sample: 2 to this power, so
    // 4 pixels for yuv420p.
    int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
    for (int c = 0; c < desc->nb_components; c++) {
        // Components 1 and 2 occur once per block, the others once per pixel. For yuv420p that is
        // 8 * 4 + 8 + 8 = 48 bits for 4 pixels, or 12 per pixel.
        int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        bits += desc->comp[c].depth << s;
    }
    return bits >> log2_pixels;
}

// Counts the storage a pixel takes, padding included, by adding up plane steps instead of
// component depths. p010le gives 24 here, but 15 from tq_get_bits_per_pixel.
int tq_get_padded_bits_per_pixel(const TQPixFmtDescriptor *desc)
{
    if (!desc)
        return 0;
    int steps[4] = {0};
    int log2_pixels = desc->log2_chroma_w + desc->log2_chroma_h;
    for (int c = 0; c < desc->nb_components; c++) {
        const TQComponentDescriptor &comp = desc->comp[c];
        int s = (c == 1 || c == 2) ? 0 : log2_pixels;
        // This assigns and does not add, because components that share a plane also share its
        // step. rgb24 sets steps[0] to 3 three times and ends at 24 bits, not 72.
        steps[comp.plane] = comp.step << s;
    }
    int bits = steps[0] + steps[1] + steps[2] + steps[3];
    // Bitstream formats give their step in bits already, so monow stays at 1 bit per pixel.
    if (!(desc->flags & TQ_PIX_FMT_FLAG_BITSTREAM))
        bits *= 8;
    return bits >> log2_pixels;
}

int tq_pix_fmt_swap_endianness(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d)
        return TQ_PIX_FMT_NONE;
    std::string_view name(d->name);
    // The name must have something before the suffix and fit in buf together with its terminator.
    if (name.size() < 3 || name.size() >= 64)
        return TQ_PIX_FMT_NONE;
    std::string_view suffix = name.substr(name.size() - 2);
    // Formats without a byte-order suffix, such as "nv12", have no counterpart to return.
    if (suffix != "le" && suffix != "be")
        return TQ_PIX_FMT_NONE;
    char buf[64];
    std::memcpy(buf, name.data(), name.size() - 2);
    // Overwrites the last two characters and terminates the string, so "p010le" is looked up as
    // "p010be".
    std::memcpy(buf + name.size() - 2, suffix == "le" ? "be" : "le", 3);
    return find_exact(buf);
}

int tq_pix_fmt_count_planes(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    if (!d)
        return TQERROR(EINVAL);
    int used[4] = {0};
    // Marks planes and does not count components, since several components can share one: nv12 has
    // three components but only planes 0 and 1, which gives 2.
    for (int c = 0; c < d->nb_components; c++)
        used[d->comp[c].plane] = 1;
    int planes = used[0] + used[1] + used[2] + used[3];
    return planes;
}

namespace {

int max_depth(const TQPixFmtDescriptor *d)
{
    int depth = 0;
    for (int c = 0; c < d->nb_components; c++)
        depth = depth > d->comp[c].depth ? depth : d->comp[c].depth;
    return depth;
}

// Gray with alpha has two components and still counts as gray. Palette and hardware formats have
// one and none, so they must be ruled out by flag.
bool is_gray(const TQPixFmtDescriptor *d)
{
    return d->nb_components <= 2 && !(d->flags & (TQ_PIX_FMT_FLAG_PAL | TQ_PIX_FMT_FLAG_HWACCEL));
}

bool has_alpha(const TQPixFmtDescriptor *d) { return d->flags & TQ_PIX_FMT_FLAG_ALPHA; }

// Orders losses for the choice between two candidates: losing alpha or colour is worse than
// losing resolution, which is worse than losing depth; the rest breaks ties.
int loss_score(int dst_fmt, int src_fmt, int has_alpha_in)
{
    // Both lookups are used unchecked below. tq_find_best_pix_fmt_of_2 calls this only after it
    // has found all three formats in the table.
    const TQPixFmtDescriptor *dst = tq_pix_fmt_desc_get(dst_fmt);
    const TQPixFmtDescriptor *src = tq_pix_fmt_desc_get(src_fmt);
    int loss = tq_get_pix_fmt_loss(dst_fmt, src_fmt, has_alpha_in);
    // Lower score is better. The weights lie far enough apart that minor losses cannot add up to a
    // graver one: the largest chroma shift in the table gives 4 << 14, still below the 1 << 18 of
    // a colour-space change.
    int score = 0;
    if (loss & TQ_LOSS_ALPHA)
        score += 1 << 22;
    if (loss & TQ_LOSS_CHROMA)
        score += 1 << 21;
    if (loss & TQ_LOSS_COLORQUANT)
        score += 1 << 20;
    if (loss & TQ_LOSS_COLORSPACE)
        score += 1 << 18;
    if (loss & TQ_LOSS_RESOLUTION) {
        // Only axes on which the target is coarser count. From yuv444p, yuv420p scores 2 << 14 and
        // yuv422p 1 << 14, so yuv422p is preferred although it is the larger format.
        int dw = dst->log2_chroma_w - src->log2_chroma_w, dh = dst->log2_chroma_h - src->log2_chroma_h;
        score += ((dw > 0 ? dw : 0) + (dh > 0 ? dh : 0)) << 14;
    }
    if (loss & TQ_LOSS_DEPTH)
        score += (max_depth(src) - max_depth(dst)) << 8;
    // Among equal losses prefer the smaller format.
    score += tq_get_padded_bits_per_pixel(dst);
    return score;
}

}  // namespace

// Returns a mask of TQ_LOSS_ bits, 0 meaning that nothing is lost. An unknown format sets every
// bit.
int tq_get_pix_fmt_loss(int dst_fmt, int src_fmt, int has_alpha_in)
{
    const TQPixFmtDescriptor *dst = tq_pix_fmt_desc_get(dst_fmt);
    const TQPixFmtDescriptor *src = tq_pix_fmt_desc_get(src_fmt);
    if (!dst || !src)
        return ~0;
    // Must come before the hardware test, so that a hardware format converted to itself still
    // counts as lossless.
    if (dst_fmt == src_fmt)
        return 0;
    if ((dst->flags | src->flags) & TQ_PIX_FMT_FLAG_HWACCEL)
        return TQ_LOSS_RESOLUTION | TQ_LOSS_DEPTH | TQ_LOSS_COLORSPACE | TQ_LOSS_CHROMA;
    int loss = 0;
    for (int c = 0; c < src->nb_components && c < dst->nb_components; c++)
        if (dst->comp[c].depth < src->comp[c].depth)
            loss |= TQ_LOSS_DEPTH;
    if (max_depth(dst) < max_depth(src))
        loss |= TQ_LOSS_DEPTH;
    if (dst->log2_chroma_w > src->log2_chroma_w || dst->log2_chroma_h > src->log2_chroma_h)
        loss |= TQ_LOSS_RESOLUTION;
    // A palette holds RGB entries.
    uint64_t rgb_like = TQ_PIX_FMT_FLAG_RGB | TQ_PIX_FMT_FLAG_PAL;
    bool src_rgb = src->flags & rgb_like, dst_rgb = dst->flags & rgb_like;
    // Going to gray is reported as a chroma loss only, not as a colour-space change as well. A
    // gray source has no colour to lose and gets neither bit.
    if (!is_gray(src) && is_gray(dst))
        loss |= TQ_LOSS_CHROMA;
    else if (!is_gray(src) && !is_gray(dst) && src_rgb != dst_rgb)
        loss |= TQ_LOSS_COLORSPACE;
    // The source's alpha counts only if the caller says it matters; with has_alpha_in 0, rgba to
    // rgb24 loses nothing.
    if (has_alpha_in && has_alpha(src) && !has_alpha(dst))
        loss |= TQ_LOSS_ALPHA;
    if ((dst->flags & TQ_PIX_FMT_FLAG_PAL) && !(src->flags & TQ_PIX_FMT_FLAG_PAL) && !is_gray(src))
        loss |= TQ_LOSS_COLORQUANT;
    return loss;
}

// Picks the candidate with the lower loss score. Equal scores keep dst_fmt1, since dst_fmt2 has to
// be strictly better.
int tq_find_best_pix_fmt_of_2(int dst_fmt1, int dst_fmt2, int src_fmt, int has_alpha_in, int *loss_ptr)
{
    int best;
    // Unknown formats are sorted out first: a single valid candidate wins unscored, and with an
    // unknown source the first one is taken.
    if (!tq_pix_fmt_desc_get(dst_fmt1))
        best = tq_pix_fmt_desc_get(dst_fmt2) ? dst_fmt2 : TQ_PIX_FMT_NONE;
    else if (!tq_pix_fmt_desc_get(dst_fmt2))
        best = dst_fmt1;
    else if (!tq_pix_fmt_desc_get(src_fmt))
        best = dst_fmt1;
    else
        best = loss_score(dst_fmt2, src_fmt, has_alpha_in) < loss_score(dst_fmt1, src_fmt, has_alpha_in)
                   ? dst_fmt2
                   : dst_fmt1;
    // The loss is worked out afresh for the winner, because the score used for ranking is not a
    // loss mask.
    if (loss_ptr)
        *loss_ptr = best == TQ_PIX_FMT_NONE ? 0 : tq_get_pix_fmt_loss(best, src_fmt, has_alpha_in);
    return best;
}
