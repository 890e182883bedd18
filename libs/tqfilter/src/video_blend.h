// Copying and alpha-blending one picture onto another of the same colour model, for the
// composition filters.
#pragma once

#include "tqfilter/tqfilter.h"

// Whether the composition filters work on fmt directly (8-bit YUV, grey or RGB).
bool blend_format_is_direct(int fmt);
// What an overlay of fmt must be converted to for a main picture of main_fmt.
bool blend_formats_match(int main_fmt, int overlay_fmt);
int blend_overlay_format(int main_fmt);
// Draws src onto dst with its top-left corner at (x, y), clipped; src alpha (when it has
// one) blends, else src replaces. Formats must match per blend_formats_match.
void blend_picture(TQFrame *dst, const TQFrame *src, int x, int y);
