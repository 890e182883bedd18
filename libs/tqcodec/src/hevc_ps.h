// The fields of HEVC sequence parameter sets that parsers and the hvcC writer need.
#pragma once

#include <cstdint>

#include "vui.h"

struct HevcSps {
    uint8_t ptl[12];  // profile space/tier/idc, 4 compatibility bytes, 6 constraint bytes, level
    unsigned chroma_format_idc;
    unsigned bit_depth_luma, bit_depth_chroma;
    unsigned max_sub_layers;
    unsigned temporal_id_nested;
    int width, height;       // after the conformance window
    int max_num_reorder;     // of the highest sub-layer
    // VUI, read only when everything before it reads; -1 when the stream does not say.
    VuiFields vui;
    int field_seq;  // pictures are fields
};

// Parses one SPS NAL unit (two-byte header first, escaped). true on success.
bool hevc_parse_sps(const uint8_t *nal, int size, HevcSps *sps);
