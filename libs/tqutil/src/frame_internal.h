// Picture buffer layout shared by frame allocation and frame pools.
#pragma once

#include <cstddef>

#include "tqutil/buffer.h"
#include "tqutil/frame.h"

inline constexpr int FRAME_DEFAULT_ALIGN = 64;
// Readable bytes past the end of every plane, for vectorised readers.
inline constexpr int FRAME_PADDING = 64;

// One zeroed buffer of size bytes whose data start is aligned to align, with readable
// padding past its end for vectorised readers.
TQBufferRef *frame_alloc_aligned(size_t size, int align);
// The line sizes and plane sizes of a software picture of f's format, width and height,
// lines aligned to align. 0 or a negative error.
int frame_video_layout(const TQFrame *f, int align, int linesize[4], size_t sizes[4]);
