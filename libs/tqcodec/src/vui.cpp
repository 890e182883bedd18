/*
 * Walks a run of optional VUI groups strictly in bitstream order, each behind its own one-bit
 * flag. Absent groups leave the caller's values alone, so the struct has to be preset, for
 * instance with kVuiUnset. Fields nobody keeps are still consumed, since a bit left unread would
 * shift everything after it.
 */
#include "vui.h"

namespace {

// Sample aspect ratios of aspect_ratio_idc 1 to 16.
constexpr int kSarTable[17][2] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1},
};

void read_aspect_ratio(BitReader *b, VuiFields *v)
{
    unsigned idc = (unsigned)br_bits(b, 8);
    if (idc == 255) {  // extended SAR
        v->sar_num = (int)br_bits(b, 16);
        v->sar_den = (int)br_bits(b, 16);
    } else if (idc >= 1 && idc <= 16) {
        v->sar_num = kSarTable[idc][0];
        v->sar_den = kSarTable[idc][1];
    }
    // Both parts fall together: 16:0 becomes -1:-1, never half a ratio.
    if (v->sar_num <= 0 || v->sar_den <= 0)
        v->sar_num = v->sar_den = -1;  // unspecified, reserved or a zero part
}

} // namespace

void vui_read_picture_fields(BitReader *b, VuiFields *v)
{
    if (br_bit(b))
        read_aspect_ratio(b, v);
    if (br_bit(b))  // overscan
        br_skip(b, 1);
    if (br_bit(b)) {  // video signal type
        br_skip(b, 3);  // video_format
        v->full_range = (int)br_bit(b);
        if (br_bit(b)) {
            v->primaries = (int)br_bits(b, 8);
            v->transfer = (int)br_bits(b, 8);
            v->matrix = (int)br_bits(b, 8);
        }
    }
    if (br_bit(b)) {  // chroma location
        unsigned top = br_ue(b);
        br_ue(b);  // bottom field
        // A value above 5 leaves chroma_loc as it was.
        if (top <= 5)
            v->chroma_loc = (int)top;
    }
}
