// Plane sizes, pointers and copies of images.
#include "tqutil/imgutils.h"

#include <climits>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// 256 entries of 4 bytes each.
constexpr int PALETTE_SIZE = 256 * 4;

// Returns null both for an unknown format and for a hardware one, whose frames have no planes in
// memory to measure.
const TQPixFmtDescriptor *software_desc(int fmt)
{
    const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
    return d && !(d->flags & TQ_PIX_FMT_FLAG_HWACCEL) ? d : nullptr;
}

// The component with the largest step decides whether the plane is as wide as the image or
// narrowed like chroma. A plane that no component uses has step 0 and gets size 0.
int64_t plane_linesize(const TQPixFmtDescriptor *d, int max_step, int max_step_comp, int width, int plane)
{
    if (!max_step)
        return 0;
    int s = (max_step_comp == 1 || max_step_comp == 2) ? d->log2_chroma_w : 0;
    // Rounds up so an odd width keeps its last chroma sample: width 5 with shift 1 gives (5 + 1)
    // >> 1 = 3.
    int64_t shifted_w = ((int64_t)width + (1LL << s) - 1) >> s;
    int64_t line = max_step * shifted_w;
    // Steps of bitstream formats count bits, so the line is rounded up to whole bytes: 10 pixels
    // of 1 bit need 17 >> 3 = 2.
    if (d->flags & TQ_PIX_FMT_FLAG_BITSTREAM)
        line = (line + 7) >> 3;
    (void)plane;
    return line;
}

}  // namespace

// Finds the largest step in each plane and, if asked, which component has it. With steps 2, 4, 4
// in one plane the result is step 4 and component 1, since the strict comparison lets the first of
// equals win.
void tq_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4], const TQPixFmtDescriptor *desc)
{
    std::memset(max_pixsteps, 0, 4 * sizeof(int));
    if (max_pixstep_comps)
        std::memset(max_pixstep_comps, 0, 4 * sizeof(int));
    for (int c = 0; c < desc->nb_components; c++) {
        const TQComponentDescriptor &comp = desc->comp[c];
        if (comp.step > max_pixsteps[comp.plane]) {
            max_pixsteps[comp.plane] = comp.step;
            if (max_pixstep_comps)
                max_pixstep_comps[comp.plane] = c;
        }
    }
}

// Gives the bytes that pixels occupy in each line, without alignment. On an error some entries may
// already be filled.
int tq_image_fill_linesizes(int linesizes[4], int fmt, int width)
{
    std::memset(linesizes, 0, 4 * sizeof(int));
    const TQPixFmtDescriptor *d = software_desc(fmt);
    if (!d || width <= 0)
        return TQERROR(EINVAL);
    int steps[4], comps[4];
    tq_image_fill_max_pixsteps(steps, comps, d);
    for (int p = 0; p < 4; p++) {
        int64_t line = plane_linesize(d, steps[p], comps[p], width, p);
        if (line > INT_MAX)
            return TQERROR(EINVAL);
        linesizes[p] = (int)line;
    }
    return 0;
}

// Plane size is line size times height, with the product tested by division first. Negative line
// sizes are refused here, though the plane copy below can step through lines by them.
int tq_image_fill_plane_sizes(size_t sizes[4], int fmt, int height, const ptrdiff_t linesizes[4])
{
    std::memset(sizes, 0, 4 * sizeof(size_t));
    const TQPixFmtDescriptor *d = software_desc(fmt);
    if (!d || height <= 0)
        return TQERROR(EINVAL);
    if (linesizes[0] < 0 || (size_t)linesizes[0] > SIZE_MAX / height)
        return TQERROR(EINVAL);
    sizes[0] = (size_t)linesizes[0] * height;
    // The palette has a fixed size, so linesizes[1] is not consulted.
    if (d->flags & TQ_PIX_FMT_FLAG_PAL) {
        sizes[1] = PALETTE_SIZE;
        return 0;
    }
    int planes = tq_pix_fmt_count_planes(fmt);
    // Rounded up like the width: height 5 with shift 1 gives 3 chroma lines.
    int chroma_h = (int)((height + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h);
    for (int p = 1; p < planes; p++) {
        // Plane 3 carries alpha at full height; planes 1 and 2 carry chroma.
        int h = p == 1 || p == 2 ? chroma_h : height;
        if (linesizes[p] < 0 || (h && (size_t)linesizes[p] > SIZE_MAX / h))
            return TQERROR(EINVAL);
        sizes[p] = (size_t)linesizes[p] * h;
    }
    return 0;
}

// Lays the planes end to end from ptr and returns their total size. With a null ptr it only
// measures, leaving every data entry null; the allocator and the size query rely on that.
int tq_image_fill_pointers(uint8_t *data[4], int fmt, int height, uint8_t *ptr, const int linesizes[4])
{
    ptrdiff_t lines[4];
    size_t sizes[4];
    for (int i = 0; i < 4; i++) {
        lines[i] = linesizes[i];
        data[i] = nullptr;
    }
    int ret = tq_image_fill_plane_sizes(sizes, fmt, height, lines);
    if (ret < 0)
        return ret;
    size_t total = 0;
    for (int i = 0; i < 4; i++) {
        // Comparing with the room left below INT_MAX keeps the sum from overflowing and the int
        // return value exact.
        if (sizes[i] > (size_t)INT_MAX - total)
            return TQERROR(EINVAL);
        total += sizes[i];
    }
    if (!ptr)
        return (int)total;
    size_t offset = 0;
    for (int i = 0; i < 4; i++) {
        // Empty planes stay null, so callers can tell them from real ones.
        if (sizes[i])
            data[i] = ptr + offset;
        offset += sizes[i];
    }
    return (int)total;
}

// The margin of 128 on each side counts towards the limit of 268435455. 1920x1080 gives 2048 *
// 1208 = 2473984 and passes; 16384x16384 gives 16512 * 16512 = 272646144 and fails.
int tq_image_check_size(unsigned w, unsigned h)
{
    if (w > 0 && h > 0 && ((uint64_t)w + 128) * ((uint64_t)h + 128) < INT_MAX / 8)
        return 0;
    return TQERROR(EINVAL);
}

static int aligned_linesizes(int linesizes[4], int fmt, int w, int align)
{
    int ret = tq_image_fill_linesizes(linesizes, fmt, w);
    if (ret < 0)
        return ret;
    if (align <= 0)
        align = 1;
    for (int i = 0; i < 4; i++) {
        // Rounds up to a multiple of align, in 64 bits so the addition cannot overflow: 100 with
        // align 32 becomes 131 / 32 * 32 = 128.
        int64_t line = ((int64_t)linesizes[i] + align - 1) / align * align;
        if (line > INT_MAX)
            return TQERROR(EINVAL);
        linesizes[i] = (int)line;
    }
    return 0;
}

// Measures first, then allocates one zeroed buffer for all planes and points into it. The caller
// owns the buffer through pointers[0]; the other entries must not be freed. The return value is
// the size of the planes without the extra bytes.
int tq_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int fmt, int align)
{
    int ret = tq_image_check_size(w, h);
    if (ret < 0)
        return ret;
    if ((ret = aligned_linesizes(linesizes, fmt, w, align)) < 0)
        return ret;
    int size = tq_image_fill_pointers(pointers, fmt, h, nullptr, linesizes);
    if (size < 0)
        return size;
    uint8_t *buf = (uint8_t *)tq_mallocz(size + 16 + align - 1);
    if (!buf)
        return TQERROR(ENOMEM);
    return tq_image_fill_pointers(pointers, fmt, h, buf, linesizes);
}

// Takes the same steps as the allocation above, so both agree on the size for the same arguments.
int tq_image_get_buffer_size(int fmt, int width, int height, int align)
{
    int ret = tq_image_check_size(width, height);
    if (ret < 0)
        return ret;
    int linesizes[4];
    if ((ret = aligned_linesizes(linesizes, fmt, width, align)) < 0)
        return ret;
    uint8_t *data[4];
    return tq_image_fill_pointers(data, fmt, height, nullptr, linesizes);
}

// Allocates nothing: the pointers refer to src itself, which must outlive them. The cast drops
// const, so writing through them is only valid if src is writable.
int tq_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src, int fmt, int width,
                         int height, int align)
{
    int ret = tq_image_check_size(width, height);
    if (ret < 0)
        return ret;
    if ((ret = aligned_linesizes(dst_linesize, fmt, width, align)) < 0)
        return ret;
    return tq_image_fill_pointers(dst_data, fmt, height, (uint8_t *)src, dst_linesize);
}

// Copies bytewidth bytes per line and leaves any padding between lines untouched. Source and
// destination must not overlap, because memcpy is used.
void tq_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize, int bytewidth,
                         int height)
{
    if (!dst || !src)
        return;
    for (; height > 0; height--) {
        std::memcpy(dst, src, bytewidth);
        dst += dst_linesize;
        src += src_linesize;
    }
}

void tq_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4], const uint8_t *const src_data[4],
                   const int src_linesizes[4], int fmt, int width, int height)
{
    const TQPixFmtDescriptor *d = software_desc(fmt);
    int lines[4];
    // These are the unaligned widths, so the two images may have different line sizes and neither
    // one's padding is copied.
    if (!d || tq_image_fill_linesizes(lines, fmt, width) < 0 || height <= 0)
        return;
    if (d->flags & TQ_PIX_FMT_FLAG_PAL) {
        tq_image_copy_plane(dst_data[0], dst_linesizes[0], src_data[0], src_linesizes[0], lines[0], height);
        // The palette is copied as one block, not line by line, and only if both images have one.
        if (dst_data[1] && src_data[1])
            std::memcpy(dst_data[1], src_data[1], PALETTE_SIZE);
        return;
    }
    int planes = tq_pix_fmt_count_planes(fmt);
    for (int p = 0; p < planes; p++) {
        int h = height;
        if (p == 1 || p == 2)
            h = (height + (1 << d->log2_chroma_h) - 1) >> d->log2_chroma_h;
        tq_image_copy_plane(dst_data[p], dst_linesizes[p], src_data[p], src_linesizes[p], lines[p], h);
    }
}

// The packed layout uses align for its lines, while the source keeps its own line sizes. Returns
// the bytes used, or an error before anything is written.
int tq_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                            const int src_linesize[4], int fmt, int width, int height, int align)
{
    int size = tq_image_get_buffer_size(fmt, width, height, align);
    if (size < 0)
        return size;
    if (size > dst_size || !dst)
        return TQERROR(EINVAL);
    uint8_t *data[4];
    int lines[4];
    int ret = tq_image_fill_arrays(data, lines, dst, fmt, width, height, align);
    if (ret < 0)
        return ret;
    tq_image_copy(data, lines, src_data, src_linesize, fmt, width, height);
    return size;
}
