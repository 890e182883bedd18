/*
 * Checks how pixel formats map to line sizes, plane sizes and whole buffers. A table of
 * hand-worked sizes goes through the line-size, plane-size and buffer-size functions in turn, the
 * result of the first feeding the second. Separate tests cover padded lines and requests that must
 * fail. The last test walks the format numbers, allocates two images with different line
 * alignment, fills one, copies it to the other and compares both after packing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tqutil/imgutils.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"

namespace {

// Hand-computed for a 35x17 picture (odd sizes exercise the chroma rounding).
struct PlaneCase {
    int fmt;
    int linesizes[4];
    // Subsampled planes round up in both directions: for YUV420P the chroma is 18 bytes by 9
    // lines, so 162, and for NV12 the interleaved pair gives 36 * 9 = 324. The PAL8 palette has a
    // size but a line size of 0.
    size_t sizes[4];
};

const PlaneCase plane_cases[] = {
    {TQ_PIX_FMT_YUV420P, {35, 18, 18, 0}, {595, 162, 162, 0}},
    {TQ_PIX_FMT_YUV422P, {35, 18, 18, 0}, {595, 306, 306, 0}},
    {TQ_PIX_FMT_YUV444P, {35, 35, 35, 0}, {595, 595, 595, 0}},
    {TQ_PIX_FMT_YUV410P, {35, 9, 9, 0}, {595, 45, 45, 0}},
    {TQ_PIX_FMT_YUV411P, {35, 9, 9, 0}, {595, 153, 153, 0}},
    {TQ_PIX_FMT_YUV440P, {35, 35, 35, 0}, {595, 315, 315, 0}},
    {TQ_PIX_FMT_YUVA420P, {35, 18, 18, 35}, {595, 162, 162, 595}},
    {TQ_PIX_FMT_YUV420P10LE, {70, 36, 36, 0}, {1190, 324, 324, 0}},
    {TQ_PIX_FMT_NV12, {35, 36, 0, 0}, {595, 324, 0, 0}},
    {TQ_PIX_FMT_P010LE, {70, 72, 0, 0}, {1190, 648, 0, 0}},
    {TQ_PIX_FMT_GRAY8, {35, 0, 0, 0}, {595, 0, 0, 0}},
    {TQ_PIX_FMT_GRAY12LE, {70, 0, 0, 0}, {1190, 0, 0, 0}},
    {TQ_PIX_FMT_YA8, {70, 0, 0, 0}, {1190, 0, 0, 0}},
    {TQ_PIX_FMT_RGB24, {105, 0, 0, 0}, {1785, 0, 0, 0}},
    {TQ_PIX_FMT_BGR0, {140, 0, 0, 0}, {2380, 0, 0, 0}},
    {TQ_PIX_FMT_RGB48BE, {210, 0, 0, 0}, {3570, 0, 0, 0}},
    {TQ_PIX_FMT_RGBA64LE, {280, 0, 0, 0}, {4760, 0, 0, 0}},
    {TQ_PIX_FMT_YUYV422, {72, 0, 0, 0}, {1224, 0, 0, 0}},
    {TQ_PIX_FMT_UYVY422, {72, 0, 0, 0}, {1224, 0, 0, 0}},
    {TQ_PIX_FMT_MONOWHITE, {5, 0, 0, 0}, {85, 0, 0, 0}},
    {TQ_PIX_FMT_PAL8, {35, 0, 0, 0}, {595, 1024, 0, 0}},
    {TQ_PIX_FMT_GBRP, {35, 35, 35, 0}, {595, 595, 595, 0}},
    {TQ_PIX_FMT_GBRAP10LE, {70, 70, 70, 70}, {1190, 1190, 1190, 1190}},
};

}  // namespace

TEST(ImagePlanes, LineAndPlaneSizesOfEveryLayoutKind)
{
    for (const PlaneCase &c : plane_cases) {
        int lines[4];
        ASSERT_EQ(tq_image_fill_linesizes(lines, c.fmt, 35), 0) << tq_get_pix_fmt_name(c.fmt);
        ptrdiff_t plines[4];
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(lines[i], c.linesizes[i]) << tq_get_pix_fmt_name(c.fmt) << " plane " << i;
            plines[i] = lines[i];
        }
        size_t sizes[4];
        ASSERT_EQ(tq_image_fill_plane_sizes(sizes, c.fmt, 17, plines), 0);
        size_t total = 0;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(sizes[i], c.sizes[i]) << tq_get_pix_fmt_name(c.fmt) << " plane " << i;
            total += c.sizes[i];
        }
        // With alignment 1 the buffer is just the planes end to end; for PAL8 that is 595 + 1024 =
        // 1619, so the palette counts too.
        EXPECT_EQ(tq_image_get_buffer_size(c.fmt, 35, 17, 1), (int)total) << tq_get_pix_fmt_name(c.fmt);
    }
}

TEST(ImagePlanes, AlignmentPadsEveryLine)
{
    // yuv420p 35x17 with 32-byte lines: 64 * 17 + 2 * 32 * 9.
    EXPECT_EQ(tq_image_get_buffer_size(TQ_PIX_FMT_YUV420P, 35, 17, 32), 1664);
}

TEST(ImagePlanes, HardwareUnknownAndEmptyImagesAreRejected)
{
    int lines[4];
    EXPECT_LT(tq_image_fill_linesizes(lines, TQ_PIX_FMT_VAAPI, 16), 0);
    EXPECT_LT(tq_image_fill_linesizes(lines, TQ_PIX_FMT_NONE, 16), 0);
    EXPECT_LT(tq_image_fill_linesizes(lines, TQ_PIX_FMT_YUV420P, 0), 0);
    EXPECT_LT(tq_image_get_buffer_size(TQ_PIX_FMT_YUV420P, 16, 0, 1), 0);
    // 2^20 by 2^20 pixels at four bytes each is 2^42 bytes, which the int return value cannot
    // hold.
    EXPECT_LT(tq_image_get_buffer_size(TQ_PIX_FMT_RGBA, 1 << 20, 1 << 20, 1), 0);
}

// For every software format: an image allocated for its sizes can be filled line by line
// and copied (ASan reports any plane that is smaller than the copy needs).
TEST(ImagePlanes, EverySoftwareFormatAllocatesFillsAndCopies)
{
    for (int fmt = 0; fmt < TQ_PIX_FMT_NB; fmt++) {
        const TQPixFmtDescriptor *d = tq_pix_fmt_desc_get(fmt);
        if (d->flags & TQ_PIX_FMT_FLAG_HWACCEL)
            continue;
        uint8_t *src[4], *dst[4];
        int src_lines[4], dst_lines[4];
        // Different alignments give the two images different padding (a 37-byte line becomes 48 in
        // src and stays 37 in dst), so the copy has to honour both strides.
        ASSERT_GT(tq_image_alloc(src, src_lines, 37, 11, fmt, 16), 0) << d->name;
        ASSERT_GT(tq_image_alloc(dst, dst_lines, 37, 11, fmt, 1), 0) << d->name;
        int size = tq_image_get_buffer_size(fmt, 37, 11, 16);
        // Writing the whole buffer through src[0] relies on the planes lying in one block, padding
        // included.
        for (int i = 0; i < size; i++)
            src[0][i] = (uint8_t)(i * 7 + 3);
        tq_image_copy(dst, dst_lines, src, src_lines, fmt, 37, 11);
        int packed = tq_image_get_buffer_size(fmt, 37, 11, 1);
        std::vector<uint8_t> a(packed), b(packed);
        EXPECT_EQ(tq_image_copy_to_buffer(a.data(), packed, src, src_lines, fmt, 37, 11, 1), packed) << d->name;
        EXPECT_EQ(tq_image_copy_to_buffer(b.data(), packed, dst, dst_lines, fmt, 37, 11, 1), packed) << d->name;
        // Packing drops the padding, which the copy need not carry over, so only picture bytes are
        // compared.
        EXPECT_EQ(a, b) << d->name;
        EXPECT_LT(tq_image_copy_to_buffer(b.data(), packed - 1, dst, dst_lines, fmt, 37, 11, 1), 0);
        // One free per image is enough because plane 0 holds the start of the single block.
        tq_freep(&src[0]);
        tq_freep(&dst[0]);
    }
}
