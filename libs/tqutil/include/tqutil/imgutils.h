// Image plane arithmetic and copies for every software pixel format.
#pragma once

#include <cstddef>
#include <cstdint>

// Line sizes (bytes) of each plane for `width` pixels, no padding. EINVAL for unknown and
// hardware formats or a bad width.
int tq_image_fill_linesizes(int linesizes[4], int fmt, int width);
// Bytes of each plane for `height` lines of the given line sizes (the palette of PAL8 is
// plane 1, 1024 bytes). EINVAL/ERANGE on failure.
int tq_image_fill_plane_sizes(size_t sizes[4], int fmt, int height, const ptrdiff_t linesizes[4]);
// Points data[] into the block at ptr (null: only sizes). Returns the total size or an error.
int tq_image_fill_pointers(uint8_t *data[4], int fmt, int height, uint8_t *ptr, const int linesizes[4]);
// Allocates one image with each line size aligned to `align`; free with tq_freep(&pointers[0]).
// Returns the size or an error.
int tq_image_alloc(uint8_t *pointers[4], int linesizes[4], int w, int h, int fmt, int align);
// Checks that a w x h image can be addressed safely (both positive, size below INT_MAX).
int tq_image_check_size(unsigned w, unsigned h);
// Bytes of a w x h image whose lines are aligned to `align`, or an error.
int tq_image_get_buffer_size(int fmt, int width, int height, int align);
// Points dst_data into src (a tightly packed or aligned image buffer). Returns the size or an error.
int tq_image_fill_arrays(uint8_t *dst_data[4], int dst_linesize[4], const uint8_t *src, int fmt, int width,
                         int height, int align);
void tq_image_copy_plane(uint8_t *dst, int dst_linesize, const uint8_t *src, int src_linesize, int bytewidth,
                         int height);
// Copies every plane of a w x h image (and the palette). Hardware formats are not copied.
void tq_image_copy(uint8_t *const dst_data[4], const int dst_linesizes[4], const uint8_t *const src_data[4],
                   const int src_linesizes[4], int fmt, int width, int height);
// Copies an image into one packed buffer with lines aligned to `align`. Returns the size or an error.
int tq_image_copy_to_buffer(uint8_t *dst, int dst_size, const uint8_t *const src_data[4],
                            const int src_linesize[4], int fmt, int width, int height, int align);
// The largest sample step of each plane, and which component has it.
void tq_image_fill_max_pixsteps(int max_pixsteps[4], int max_pixstep_comps[4], const struct TQPixFmtDescriptor *desc);
