// Field order from picture timing SEI and slice headers.
#include "h264_field_order.h"

#include <vector>

#include "bitreader.h"
#include "tqcodec/nal.h"
#include "tqcodec/codec_par.h"

namespace {

constexpr int kMaxUnits = 64;
constexpr int kPicTiming = 1;

std::vector<uint8_t> unescaped_payload(const TQNalUnit &u)
{
    std::vector<uint8_t> rbsp(u.size > 1 ? (size_t)u.size - 1 : 0);
    int n = rbsp.empty() ? 0 : tqcodec_nal_unescape(u.data + 1, u.size - 1, rbsp.data());
    rbsp.resize(n > 0 ? (size_t)n : 0);
    return rbsp;
}

// The field order that one pic_struct shows; unknown for single fields (their slices tell).
int order_of_pic_struct(unsigned pic_struct)
{
    switch (pic_struct) {
    case 0: case 7: case 8: return TQ_FIELD_PROGRESSIVE;  // a frame, shown once, doubled or tripled
    case 3: case 5: return TQ_FIELD_TT;
    case 4: case 6: return TQ_FIELD_BB;
    default: return TQ_FIELD_UNKNOWN;
    }
}

// payloadType and payloadSize: runs of 0xFF bytes and a last byte, added up.
bool read_sei_number(BitReader *b, unsigned *v)
{
    *v = 0;
    for (unsigned byte = 0xff; byte == 0xff && !b->overrun;) {
        byte = (unsigned)br_bits(b, 8);
        *v += byte;
    }
    return !b->overrun;
}

int sei_field_order(const TQH264FieldSyntax &syn, const TQNalUnit &u)
{
    if (!syn.pic_struct_present)
        return TQ_FIELD_UNKNOWN;
    std::vector<uint8_t> rbsp = unescaped_payload(u);
    BitReader b;
    br_init(&b, rbsp.data(), rbsp.size());
    unsigned type, size;
    while (br_left(&b) >= 16 && read_sei_number(&b, &type) && read_sei_number(&b, &size)) {
        if (type != kPicTiming) {
            br_skip(&b, (size_t)size * 8);
            continue;
        }
        if (syn.cpb_removal_delay_length)
            br_skip(&b, (size_t)(syn.cpb_removal_delay_length + syn.dpb_output_delay_length));
        unsigned pic_struct = (unsigned)br_bits(&b, 4);
        return b.overrun ? TQ_FIELD_UNKNOWN : order_of_pic_struct(pic_struct);
    }
    return TQ_FIELD_UNKNOWN;
}

// A field picture's first field: top first is TT, bottom first BB.
int slice_field_order(const TQH264FieldSyntax &syn, const TQNalUnit &u)
{
    // The fields up to bottom_field_flag take 27 bytes at most (three Exp-Golomb codes of up
    // to 63 bits, a frame number of up to 16): the head of the slice holds them, escapes and all.
    uint8_t rbsp[64];
    int n = u.size - 1 < (int)sizeof(rbsp) ? u.size - 1 : (int)sizeof(rbsp);
    n = tqcodec_nal_unescape(u.data + 1, n, rbsp);
    BitReader b;
    br_init(&b, rbsp, (size_t)n);
    br_ue(&b);  // first_mb_in_slice
    br_ue(&b);  // slice_type
    br_ue(&b);  // pic_parameter_set_id
    if (syn.separate_colour_plane)
        br_skip(&b, 2);
    br_skip(&b, (size_t)syn.log2_max_frame_num);
    bool field_pic = br_bit(&b);
    bool bottom = field_pic && br_bit(&b);
    if (b.overrun || !field_pic)
        return TQ_FIELD_UNKNOWN;
    return bottom ? TQ_FIELD_BB : TQ_FIELD_TT;
}

} // namespace

int h264_field_order(const TQH264FieldSyntax &syn, const uint8_t *data, int size, int nal_length_size)
{
    if (!syn.log2_max_frame_num || !data || size <= 0)
        return TQ_FIELD_UNKNOWN;
    std::vector<TQNalUnit> units(kMaxUnits);
    int n = nal_length_size ? tqcodec_nal_split_lengths(data, size, nal_length_size, units.data(), kMaxUnits)
                            : tqcodec_nal_split_annexb(data, size, units.data(), kMaxUnits);
    for (int i = 0; i < n && i < kMaxUnits; i++) {
        if (units[i].size < 2)
            continue;
        int type = units[i].data[0] & 0x1f;
        if (type == 6) {
            int order = sei_field_order(syn, units[i]);
            if (order != TQ_FIELD_UNKNOWN)
                return order;
        } else if (type == 1 || type == 5) {
            return slice_field_order(syn, units[i]);  // the timing SEI comes before the slices
        }
    }
    return TQ_FIELD_UNKNOWN;
}
