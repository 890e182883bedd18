// Plane geometry and colour filling shared by the converting video filters.
#pragma once

#include <cstdint>

#include "tqfilter/tqfilter.h"
#include "tqutil/pixdesc.h"

// One image plane: its size in samples (pixels of that plane) and bytes per sample.
struct PlaneGeometry {
    int w, h, step;
    int log2_w, log2_h;  // subsampling of the plane against luma
};

// The image planes of fmt at w x h (the palette of pal8 is not one). Returns the count.
int video_planes(int fmt, int w, int h, PlaneGeometry planes[4]);

// The sample aspect ratio that keeps the display aspect of an in_w x in_h picture with
// in_sar when it is shown at out_w x out_h (products taken in 64 bits and reduced).
TQRational video_resized_sar(int in_w, int in_h, int out_w, int out_h, TQRational in_sar);

// Formats the generic plane filters can move pixels in: planar or single-plane packed
// with whole bytes per pixel; packed 4:2:2 and bitstream formats are not.
bool video_format_is_movable(int fmt);
// For negotiation: fmt when movable, else a movable format that keeps what it can.
int video_movable_format(int fmt);

// A colour as the values of the format's components (limited-range BT.601 for YUV, or
// full range when full_range), from RGBA bytes.
struct DrawColor {
    int comp[4];
    int alpha;  // 0..255
};
void draw_color_init(DrawColor *c, int fmt, const uint8_t rgba[4], bool full_range);
// Fills [x, x+w) x [y, y+h) of frame (clipped) with the colour; alpha below 255 blends.
void draw_fill_rect(TQFrame *frame, int x, int y, int w, int h, const DrawColor *c);
// Blends the colour over one pixel with coverage 0..255 times the colour's alpha.
void draw_blend_pixel(TQFrame *frame, int x, int y, const DrawColor *c, int coverage);
