// The part of the video usability information H.264 and HEVC share: sample aspect ratio,
// signal range, colour description and chroma location.
#pragma once

#include "bitreader.h"

// Each -1 where the stream is silent.
struct VuiFields {
    int sar_num, sar_den;
    int full_range;
    int primaries, transfer, matrix;
    int chroma_loc;  // chroma_sample_loc_type_top_field, 0..5
};

inline constexpr VuiFields kVuiUnset = {-1, -1, -1, -1, -1, -1, -1};

// Reads the VUI from its first flag through the chroma location; the reader then stands
// where the two codecs' VUIs part.
void vui_read_picture_fields(BitReader *b, VuiFields *v);
