// The fields of H.264 sequence parameter sets that parsers and wrappers need.
#pragma once

#include <cstdint>

#include "vui.h"

struct H264Sps {
    int profile_idc;
    int constraint_flags;
    int level_idc;
    int chroma_format_idc;
    int bit_depth_luma;
    int log2_max_frame_num;
    int poc_type;
    int frame_mbs_only;
    int width, height;       // after cropping
    int max_num_reorder_frames;   // -1 when the stream does not say
    int max_dec_frame_buffering;  // -1 when the stream does not say
    int num_ref_frames;
    VuiFields vui;
    int pic_struct_present;
    int separate_colour_plane;
    // Of the HRD parameters: the delays' lengths in picture timing SEI, 0 without them.
    int cpb_removal_delay_length, dpb_output_delay_length;
};

// Parses one SPS NAL unit (header byte first, escaped). true on success.
bool h264_parse_sps(const uint8_t *nal, int size, H264Sps *sps);
// The descriptor's profile number: profile_idc with the constraint that narrows it
// (Constrained Baseline, the intra-only High profiles).
int h264_profile(const H264Sps &sps);
// Frames a decoder of this stream may hold back for reordering: what the stream says,
// else none for the profiles without B-frames, else what the level's buffer holds.
int h264_reorder_depth(const H264Sps &sps);
