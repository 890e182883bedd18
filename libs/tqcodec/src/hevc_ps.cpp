// HEVC sequence parameter sets.
#include "hevc_ps.h"

#include <vector>

#include "bitreader.h"
#include "tqcodec/nal.h"

namespace {

void skip_sub_layer_info(BitReader *b, unsigned max_sub_layers)
{
    unsigned sub_profile[8] = {}, sub_level[8] = {};
    for (unsigned i = 0; i + 1 < max_sub_layers; i++) {
        sub_profile[i] = br_bit(b);
        sub_level[i] = br_bit(b);
    }
    if (max_sub_layers > 1)
        for (unsigned i = max_sub_layers - 1; i < 8; i++)
            br_skip(b, 2);
    for (unsigned i = 0; i + 1 < max_sub_layers; i++) {
        if (sub_profile[i])
            br_skip(b, 88);
        if (sub_level[i])
            br_skip(b, 8);
    }
}

} // namespace

bool hevc_parse_sps(const uint8_t *nal, int size, HevcSps *sps)
{
    if (size < 4 || ((nal[0] >> 1) & 0x3f) != 33)
        return false;
    std::vector<uint8_t> rbsp((size_t)size);
    int n = tqcodec_nal_unescape(nal, size, rbsp.data());
    BitReader b;
    br_init(&b, rbsp.data(), (size_t)n);
    *sps = HevcSps{};
    br_skip(&b, 16);  // NAL header
    br_skip(&b, 4);   // sps_video_parameter_set_id
    sps->max_sub_layers = (unsigned)br_bits(&b, 3) + 1;
    sps->temporal_id_nested = br_bit(&b);
    for (uint8_t &p : sps->ptl)
        p = (uint8_t)br_bits(&b, 8);
    if (sps->max_sub_layers > 7)
        return false;
    skip_sub_layer_info(&b, sps->max_sub_layers);
    br_ue(&b);  // sps_seq_parameter_set_id
    sps->chroma_format_idc = br_ue(&b);
    if (sps->chroma_format_idc > 3)
        return false;
    if (sps->chroma_format_idc == 3)
        br_skip(&b, 1);
    unsigned w = br_ue(&b), h = br_ue(&b);
    if (w > 16888 || h > 16888)
        return false;  // beyond any level's picture size
    if (br_bit(&b)) {  // conformance window, in chroma units
        unsigned l = br_ue(&b), r = br_ue(&b), t = br_ue(&b), bo = br_ue(&b);
        unsigned sx = sps->chroma_format_idc == 1 || sps->chroma_format_idc == 2 ? 2 : 1;
        unsigned sy = sps->chroma_format_idc == 1 ? 2 : 1;
        uint64_t cw = ((uint64_t)l + r) * sx, ch = ((uint64_t)t + bo) * sy;
        if (cw >= w || ch >= h)
            return false;  // more cropping than there is picture
        w -= (unsigned)cw;
        h -= (unsigned)ch;
    }
    sps->width = (int)w;
    sps->height = (int)h;
    unsigned luma = br_ue(&b), chroma = br_ue(&b);
    if (luma > 8 || chroma > 8)
        return false;  // 16 bits at most
    sps->bit_depth_luma = luma + 8;
    sps->bit_depth_chroma = chroma + 8;
    br_ue(&b);  // log2_max_pic_order_cnt_lsb_minus4
    bool all_layers = br_bit(&b);
    sps->max_num_reorder = 0;
    for (unsigned i = all_layers ? 0 : sps->max_sub_layers - 1; i < sps->max_sub_layers; i++) {
        br_ue(&b);
        sps->max_num_reorder = (int)br_ue(&b);
        br_ue(&b);
    }
    return !b.overrun && sps->bit_depth_luma <= 16 && sps->bit_depth_chroma <= 16 && sps->width > 0 &&
           sps->height > 0 && sps->max_num_reorder <= 16;
}
