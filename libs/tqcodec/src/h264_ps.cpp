// H.264 sequence parameter sets.
#include "h264_ps.h"

#include <vector>

#include "bitreader.h"
#include "tqcodec/codec_config.h"
#include "tqcodec/nal.h"

namespace {

// Reads an H.264 sequence parameter set into H264Sps and derives the profile number and reorder
// depth from it. h264_parse_sps removes the escape bytes, then walks the fields strictly in stream
// order: most are variable in length, so even unwanted ones must be read to find the next. The
// helpers share one BitReader whose overrun flag collects damage, and it is tested at the end.
// h264_profile and h264_reorder_depth work from a filled H264Sps alone, so the parse has to
// succeed first.
void skip_scaling_list(BitReader *b, int n)
{
    int last = 8, next = 8;
    for (int i = 0; i < n && !b->overrun; i++) {
        if (next) {
            // A next of 0 ends the coded deltas, and the remaining entries repeat last without
            // using bits. With last 8 and delta -8, next is (8 - 8 + 256) % 256 = 0, so nothing
            // more is read.
            int32_t delta = br_se(b);
            if (delta < -128 || delta > 127) {
                b->overrun = true;  // out of range: damage, and the SPS does not read
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next ? next : last;
    }
}

// HRD parameters; the lengths of the delays a picture timing SEI then carries.
void read_hrd(BitReader *b, H264Sps *sps)
{
    unsigned count = br_ue(b) + 1;
    br_skip(b, 8);
    // The count comes from the stream, so the loop stops at 32 entries or at the end of the data.
    for (unsigned i = 0; i < count && i < 32 && !b->overrun; i++) {
        br_ue(b);
        br_ue(b);
        br_skip(b, 1);
    }
    br_skip(b, 5);  // initial_cpb_removal_delay_length_minus1
    // Five bits plus one give lengths of 1 to 32. When NAL and VCL parameters are both present,
    // the second call overwrites the first.
    sps->cpb_removal_delay_length = (int)br_bits(b, 5) + 1;
    sps->dpb_output_delay_length = (int)br_bits(b, 5) + 1;
    br_skip(b, 5);  // time_offset_length
}

void read_vui(BitReader *b, H264Sps *sps)
{
    vui_read_picture_fields(b, &sps->vui);
    // 65 bits are two 32-bit numbers, the tick and the time scale, and the fixed frame rate flag.
    if (br_bit(b))  // timing
        br_skip(b, 65);
    bool nal_hrd = br_bit(b);
    if (nal_hrd)
        read_hrd(b, sps);
    bool vcl_hrd = br_bit(b);
    if (vcl_hrd)
        read_hrd(b, sps);
    // The low delay flag is in the stream once, and only if at least one of the two HRD blocks
    // was.
    if (nal_hrd || vcl_hrd)
        br_skip(b, 1);
    sps->pic_struct_present = (int)br_bit(b);
    if (br_bit(b)) {  // bitstream restriction
        br_skip(b, 1);
        br_ue(b);
        br_ue(b);
        br_ue(b);
        br_ue(b);
        unsigned reorder = br_ue(b), buffering = br_ue(b);
        // Both values are taken together or not at all; otherwise they keep the -1 set by
        // h264_parse_sps.
        if (!b->overrun && reorder <= 16 && buffering <= 16) {
            sps->max_num_reorder_frames = (int)reorder;
            sps->max_dec_frame_buffering = (int)buffering;
        }
    }
}

// These profiles carry chroma format, bit depths and scaling lists in the SPS. For a profile
// missing here those bits would be read as the fields that follow.
bool high_profile(int idc)
{
    switch (idc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
    case 134: case 135: return true;
    default: return false;
    }
}

} // namespace

// A wrong type or a size under 4 leaves *sps untouched; later failures leave it partly filled, so
// use it only after true.
bool h264_parse_sps(const uint8_t *nal, int size, H264Sps *sps)
{
    if (size < 4 || (nal[0] & 0x1f) != 7)
        return false;
    // Unescaping only drops bytes, so a buffer of the input size is enough.
    std::vector<uint8_t> rbsp((size_t)size);
    int n = tqcodec_nal_unescape(nal + 1, size - 1, rbsp.data());
    BitReader b;
    br_init(&b, rbsp.data(), (size_t)n);
    *sps = H264Sps{};
    sps->max_num_reorder_frames = sps->max_dec_frame_buffering = -1;
    sps->vui = kVuiUnset;
    sps->profile_idc = (int)br_bits(&b, 8);
    sps->constraint_flags = (int)br_bits(&b, 8);
    sps->level_idc = (int)br_bits(&b, 8);
    if (br_ue(&b) > 31)
        return false;
    // Profiles without these fields are 4:2:0 with 8 bits, so the defaults go in before the
    // branch.
    sps->chroma_format_idc = 1;
    sps->bit_depth_luma = 8;
    if (high_profile(sps->profile_idc)) {
        sps->chroma_format_idc = (int)br_ue(&b);
        if (sps->chroma_format_idc > 3)
            return false;
        if (sps->chroma_format_idc == 3)
            sps->separate_colour_plane = (int)br_bit(&b);
        unsigned depth = br_ue(&b);
        if (depth > 6)
            return false;  // 14 bits at most
        sps->bit_depth_luma = (int)depth + 8;
        br_ue(&b);
        br_skip(&b, 1);
        // With 4:4:4 there are 12 lists, otherwise 8. The first six have 16 entries and the rest
        // 64, and a list is present only when its own flag is set.
        if (br_bit(&b))
            for (int i = 0; i < (sps->chroma_format_idc == 3 ? 12 : 8); i++)
                if (br_bit(&b))
                    skip_scaling_list(&b, i < 6 ? 16 : 64);
    }
    unsigned log2_frame_num = br_ue(&b);
    if (log2_frame_num > 12)
        return false;
    sps->log2_max_frame_num = (int)log2_frame_num + 4;
    sps->poc_type = (int)br_ue(&b);
    if (sps->poc_type == 0) {
        br_ue(&b);
    } else if (sps->poc_type == 1) {
        br_skip(&b, 1);
        br_se(&b);
        br_se(&b);
        unsigned cycle = br_ue(&b);
        if (cycle > 255)
            return false;
        for (unsigned i = 0; i < cycle; i++)
            br_se(&b);
    } else if (sps->poc_type != 2) {
        return false;
    }
    sps->num_ref_frames = (int)br_ue(&b);
    br_skip(&b, 1);
    // The two initialisers run left to right, so width is read before height.
    unsigned mb_w = br_ue(&b) + 1, map_h = br_ue(&b) + 1;
    sps->frame_mbs_only = (int)br_bit(&b);
    if (!sps->frame_mbs_only)
        br_skip(&b, 1);
    br_skip(&b, 1);
    if (mb_w > 1024 || map_h > 1024)
        return false;
    // Without frame_mbs_only the height counts field rows and is doubled: 34 * 16 * 2 = 1088, the
    // same as 68 * 16 for frames. The limit of 1024 above keeps the products well inside an int.
    int w = (int)mb_w * 16, h = (int)map_h * 16 * (2 - sps->frame_mbs_only);
    if (br_bit(&b)) {  // cropping, in chroma units
        unsigned l = br_ue(&b), r = br_ue(&b), t = br_ue(&b), bo = br_ue(&b);
        int cx = sps->chroma_format_idc == 3 || sps->chroma_format_idc == 0 ? 1 : 2;
        // Vertical units double again for field coding. A 4:2:0 frame-only stream of 1088 lines
        // with bo = 4 loses 4 * 2 = 8 lines and gives 1080.
        int cy = (sps->chroma_format_idc == 1 ? 2 : 1) * (2 - sps->frame_mbs_only);
        // Damaged streams can ask for more cropping than there is picture.
        int64_t cw = ((int64_t)l + r) * cx, ch = ((int64_t)t + bo) * cy;
        if (cw >= w || ch >= h)
            return false;
        w -= (int)cw;
        h -= (int)ch;
    }
    sps->width = w;
    sps->height = h;
    if (br_bit(&b))
        read_vui(&b, sps);
    // Overrun is tested after the VUI, so a truncated VUI fails the whole SPS.
    return !b.overrun && w > 0 && h > 0;
}

int h264_profile(const H264Sps &sps)
{
    int profile = sps.profile_idc;
    // constraint_flags is the whole byte with set0 as its top bit, which puts set1 at 0x40 and
    // set3 at 0x10.
    bool set1 = sps.constraint_flags & 0x40, set3 = sps.constraint_flags & 0x10;
    if (profile == 66 && set1)
        profile |= TQ_PROFILE_H264_CONSTRAINED;
    else if (set3 && (profile == 110 || profile == 122 || profile == 244))
        profile |= TQ_PROFILE_H264_INTRA;
    return profile;
}

int h264_reorder_depth(const H264Sps &sps)
{
    if (sps.max_num_reorder_frames >= 0)
        return sps.max_num_reorder_frames;
    // Baseline and constrained baseline have no B-slices; neither have intra-only profiles.
    if (sps.profile_idc == 66 || sps.profile_idc == 44 || (h264_profile(sps) & TQ_PROFILE_H264_INTRA))
        return 0;
    if (sps.max_dec_frame_buffering >= 0)
        return sps.max_dec_frame_buffering;
    static const struct { int level, max_dpb_mbs; } limits[] = {
        {9, 396},     {10, 396},    {11, 900},    {12, 2376},   {13, 2376},   {20, 2376},   {21, 4752},
        {22, 8100},   {30, 8100},   {31, 18000},  {32, 20480},  {40, 32768},  {41, 32768},  {42, 34816},
        {50, 110400}, {51, 184320}, {52, 184320}, {60, 696320}, {61, 696320}, {62, 696320},
    };
    // The cropped size is rounded up to whole macroblocks: 1920x1080 gives 120 * 68 = 8160.
    int mbs = (sps.width + 15) / 16 * ((sps.height + 15) / 16);
    // The level's macroblock budget divided by the picture size gives whole frames, capped at 16.
    // Level 40 at 1920x1080 gives 32768 / 8160 = 4. The mbs test prevents a division by zero.
    for (const auto &l : limits)
        if (l.level == sps.level_idc && mbs > 0)
            return l.max_dpb_mbs / mbs > 16 ? 16 : l.max_dpb_mbs / mbs;
    // An unlisted level gets the largest depth, which may add delay but does not release frames
    // too early.
    return 16;
}
