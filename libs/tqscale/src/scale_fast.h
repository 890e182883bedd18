// Shortcuts for conversions a specialised library does faster than the general path.
#pragma once

#include "scale_internal.h"

// Whether the context's conversion can take the shortcut.
bool scale_fast_yuv_possible(const TQSContext *c);
// Runs it; 0 or a negative value when the library refused.
int scale_fast_yuv_run(const TQSContext *c, const uint8_t *const src[4], const int stride[4], uint8_t *const dst[4],
                       const int dst_stride[4]);
