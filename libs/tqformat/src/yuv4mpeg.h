// The YUV4MPEG2 colour-space tags and the pixel formats they stand for.
#pragma once

#include "tqutil/colorspace.h"
#include "tqutil/pixdesc.h"

struct Y4mColorTag {
    const char *tag;          // text after 'C'
    int pix_fmt;
    TQChromaLocation chroma;  // for 4:2:0 tags that state the siting
};

// Tags in reading order; the first entry of a pixel format is what the muxer writes.
extern const Y4mColorTag y4m_color_tags[];
extern const int y4m_color_tag_count;

#define Y4M_MAGIC "YUV4MPEG2"
#define Y4M_FRAME_MAGIC "FRAME"
#define Y4M_LINE_MAX 1024
