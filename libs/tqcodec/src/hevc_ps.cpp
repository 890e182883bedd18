// HEVC sequence parameter sets.
#include "hevc_ps.h"

#include <vector>

#include "bitreader.h"
#include "tqcodec/nal.h"

namespace {

// Reads an HEVC sequence parameter set into HevcSps. hevc_parse_sps removes the escape bytes and
// takes profile, size, bit depths and reordering; read_tail then steps over block sizes, scaling
// lists and reference picture sets for the sole purpose of reaching the VUI. Fields have no fixed
// position, so a skip of the wrong length would spoil all that follows. Damage before the tail
// fails the parse, while damage inside it just leaves the VUI fields unset.
void skip_sub_layer_info(BitReader *b, unsigned max_sub_layers)
{
    unsigned sub_profile[8] = {}, sub_level[8] = {};
    for (unsigned i = 0; i + 1 < max_sub_layers; i++) {
        sub_profile[i] = br_bit(b);
        sub_level[i] = br_bit(b);
    }
    // With more than one sub-layer the flag pairs are padded to eight. For 3 sub-layers two pairs
    // are read above and six are skipped here, 16 bits in all.
    if (max_sub_layers > 1)
        for (unsigned i = max_sub_layers - 1; i < 8; i++)
            br_skip(b, 2);
    // The flags of all sub-layers precede the data they announce, which is why they are stored
    // first and used in a second loop.
    for (unsigned i = 0; i + 1 < max_sub_layers; i++) {
        if (sub_profile[i])
            br_skip(b, 88);
        if (sub_level[i])
            br_skip(b, 8);
    }
}

void skip_scaling_list_data(BitReader *b)
{
    // The largest size has two matrices, 0 and 3, hence the step of 3; the smaller sizes have six.
    for (int size_id = 0; size_id < 4; size_id++)
        for (int matrix_id = 0; matrix_id < 6; matrix_id += size_id == 3 ? 3 : 1) {
            if (!br_bit(b)) {  // scaling_list_pred_mode_flag
                br_ue(b);
                continue;
            }
            // Sizes 0 to 3 give 16, 64, 256 and 1024, and the last two are capped because at most
            // 64 coefficients are coded.
            int coefs = 1 << (4 + (size_id << 1));
            if (coefs > 64)
                coefs = 64;
            // The two larger sizes code a separate DC value ahead of the list.
            if (size_id > 1)
                br_se(b);
            for (int i = 0; i < coefs && !b->overrun; i++)
                br_se(b);
        }
}

// One short-term reference picture set of the SPS; num_delta_pocs holds the count of each
// set read so far, which a predicted set refers to. false when damaged.
bool skip_st_ref_pic_set(BitReader *b, unsigned idx, unsigned num_delta_pocs[64])
{
    // The first set has nothing to be predicted from, so its flag is not in the stream and must
    // not be read.
    if (idx && br_bit(b)) {  // inter_ref_pic_set_prediction_flag
        br_skip(b, 1);       // delta_rps_sign
        br_ue(b);            // abs_delta_rps_minus1
        unsigned count = 0;
        // The bound is inclusive: the set referred to has one entry for each delta and one for the
        // reference picture itself. A previous count of 2 means three entries.
        for (unsigned j = 0; j <= num_delta_pocs[idx - 1]; j++) {
            bool used = br_bit(b);
            // The second bit exists only when the first is 0, and the short circuit keeps it from
            // being read otherwise.
            if (used || br_bit(b))  // use_delta_flag, 1 when used
                count++;
        }
        num_delta_pocs[idx] = count;
        // The limit of 32 also bounds the loop of a following set that is predicted from this one.
        return !b->overrun && count <= 32;
    }
    unsigned negative = br_ue(b), positive = br_ue(b);
    if (negative > 16 || positive > 16)
        return false;
    for (unsigned i = 0; i < negative + positive; i++) {
        br_ue(b);
        br_skip(b, 1);
    }
    num_delta_pocs[idx] = negative + positive;
    return !b->overrun;
}

// Reading stops in the middle of the VUI, so the reader's position is of no use for later fields.
void read_vui(BitReader *b, HevcSps *sps)
{
    vui_read_picture_fields(b, &sps->vui);
    br_skip(b, 1);  // neutral_chroma_indication_flag
    sps->field_seq = (int)br_bit(b);
}

// Everything after the sub-layer ordering up to the VUI. The fields it finds are kept only
// when the whole stretch reads: a damaged tail says nothing.
void read_tail(BitReader *b, unsigned log2_max_poc_lsb, HevcSps *sps)
{
    for (int i = 0; i < 6; i++)
        br_ue(b);  // coding and transform block sizes, hierarchy depths
    // The second flag is in the stream only when the first is set, so the order and the short
    // circuit both matter.
    if (br_bit(b) && br_bit(b))  // scaling_list_enabled, sps_scaling_list_data_present
        skip_scaling_list_data(b);
    br_skip(b, 2);  // amp, sample_adaptive_offset
    if (br_bit(b)) {  // pcm
        br_skip(b, 8);
        br_ue(b);
        br_ue(b);
        br_skip(b, 1);
    }
    unsigned sets = br_ue(b);
    // num_delta_pocs has 64 entries, and this check keeps the set index inside it.
    if (sets > 64)
        return;
    unsigned num_delta_pocs[64] = {};
    // Sets must be read in order, since a predicted one needs the count stored by the one before.
    for (unsigned i = 0; i < sets; i++)
        if (!skip_st_ref_pic_set(b, i, num_delta_pocs))
            return;
    if (br_bit(b)) {  // long_term_ref_pics_present
        unsigned n = br_ue(b);
        if (n > 32)
            return;
        // An entry is a picture order count of log2_max_poc_lsb bits and one flag.
        for (unsigned i = 0; i < n; i++)
            br_skip(b, log2_max_poc_lsb + 1);
    }
    br_skip(b, 2);  // temporal_mvp, strong_intra_smoothing
    if (b->overrun || !br_bit(b))
        return;
    // The VUI goes into a copy, so running out of data halfway leaves *sps as it was.
    HevcSps vui = *sps;
    read_vui(b, &vui);
    if (!b->overrun)
        *sps = vui;
}

} // namespace

bool hevc_parse_sps(const uint8_t *nal, int size, HevcSps *sps)
{
    if (size < 4 || ((nal[0] >> 1) & 0x3f) != 33)
        return false;
    std::vector<uint8_t> rbsp((size_t)size);
    // The two header bytes are unescaped along with the rest and then skipped as 16 bits.
    int n = tqcodec_nal_unescape(nal, size, rbsp.data());
    BitReader b;
    br_init(&b, rbsp.data(), (size_t)n);
    *sps = HevcSps{};
    br_skip(&b, 16);  // NAL header
    br_skip(&b, 4);   // sps_video_parameter_set_id
    // Three bits plus one give 1 to 8; 8 is refused below, before the value is used for the
    // sub-layer loops.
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
        // The sums are made in 64 bits, because two large offsets could wrap in 32 and pass the
        // check. In 4:2:0, 1088 lines with bo = 4 lose 8 and give 1080.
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
    unsigned log2_max_poc_lsb = br_ue(&b) + 4;
    bool all_layers = br_bit(&b);
    sps->max_num_reorder = 0;
    // Without all_layers a single entry is stored and the loop runs once. Otherwise there is one
    // per sub-layer, and the last, highest one stays in max_num_reorder.
    for (unsigned i = all_layers ? 0 : sps->max_sub_layers - 1; i < sps->max_sub_layers; i++) {
        br_ue(&b);
        sps->max_num_reorder = (int)br_ue(&b);
        br_ue(&b);
    }
    bool ok = !b.overrun && sps->bit_depth_luma <= 16 && sps->bit_depth_chroma <= 16 && sps->width > 0 &&
              sps->height > 0 && sps->max_num_reorder <= 16;
    // These must be set before read_tail, which replaces them only when the VUI reads in full.
    sps->vui = kVuiUnset;
    sps->field_seq = -1;
    // A bad log2_max_poc_lsb does not fail the SPS; it would give wrong skip lengths in the tail,
    // so the tail is left unread.
    if (ok && log2_max_poc_lsb <= 16)
        read_tail(&b, log2_max_poc_lsb, sps);
    return ok;
}
