// Frames for the scaler tests: allocation, sample access and simple patterns.
#pragma once

#include <cstdint>

#include "tqutil/frame.h"

struct FrameDeleter {
    void operator()(TQFrame *f) const { tq_frame_free(&f); }
};
#include <memory>
using FramePtr = std::unique_ptr<TQFrame, FrameDeleter>;

// A frame of the format and size with buffers (rows padded to the usual alignment).
FramePtr make_frame(int fmt, int w, int h);
// Component c (descriptor order) of pixel (x, y), chroma coordinates for subsampled comps.
int get_comp(const TQFrame *f, int c, int x, int y);
void set_comp(TQFrame *f, int c, int x, int y, int v);
// Fills every component with a deterministic pattern that covers the component's range.
void fill_pattern(TQFrame *f, unsigned seed);
// Converts src to a new frame of fmt/size with the given flags; null on failure.
FramePtr convert(const TQFrame *src, int fmt, int w, int h, int flags);
// Number of samples in component c (takes chroma subsampling into account).
void comp_size(const TQFrame *f, int c, int *w, int *h);
