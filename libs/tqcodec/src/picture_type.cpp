// Picture coding types from slice and frame headers.
#include "picture_type.h"

#include "bitreader.h"
#include "tqcodec/nal.h"
#include "tqutil/frame.h"

namespace {

constexpr int kMaxUnits = 64;

// A picture with any B slice is a B picture, else one with any P slice a P picture; the
// switching types only when every slice is one.
int h264_picture_type(const uint8_t *data, int size, int length_size)
{
    TQNalUnit units[kMaxUnits];
    int n = length_size ? tqcodec_nal_split_lengths(data, size, length_size, units, kMaxUnits)
                        : tqcodec_nal_split_annexb(data, size, units, kMaxUnits);
    static const int rank_of[5] = {3, 4, 1, 2, 2};  // P, B, I, SP, SI
    static const int type_of[5] = {TQ_PICTURE_TYPE_P, TQ_PICTURE_TYPE_B, TQ_PICTURE_TYPE_I, TQ_PICTURE_TYPE_SP,
                                   TQ_PICTURE_TYPE_SI};
    int best = -1;
    for (int i = 0; i < n && i < kMaxUnits; i++) {
        int nal_type = units[i].size > 0 ? units[i].data[0] & 0x1f : 0;
        if (nal_type != 1 && nal_type != 5)
            continue;
        int t = h264_slice_type(units[i].data, units[i].size);
        if (t >= 0 && (best < 0 || rank_of[t] > rank_of[best]))
            best = t;
    }
    return best < 0 ? TQ_PICTURE_TYPE_NONE : type_of[best];
}

// One VP9 frame's uncompressed header: key frames and intra-only frames are I, every
// other frame is predicted (P); a frame that only shows an earlier one has no type.
int vp9_frame_type(const uint8_t *p, int size)
{
    BitReader b;
    br_init(&b, p, (size_t)size);
    if (br_bits(&b, 2) != 2)
        return TQ_PICTURE_TYPE_NONE;
    int profile = (int)br_bit(&b);
    profile |= (int)br_bit(&b) << 1;
    if (profile == 3)
        br_skip(&b, 1);
    if (br_bit(&b))  // show_existing_frame
        return TQ_PICTURE_TYPE_NONE;
    bool inter = br_bit(&b);
    bool show = br_bit(&b);
    br_skip(&b, 1);  // error_resilient_mode
    bool intra_only = inter && !show && br_bit(&b);
    if (b.overrun)
        return TQ_PICTURE_TYPE_NONE;
    return !inter || intra_only ? TQ_PICTURE_TYPE_I : TQ_PICTURE_TYPE_P;
}

// A superframe ends in an index (marker 110xxxxx at both ends) of its frames' sizes; the
// frame shown is the last one.
int vp9_picture_type(const uint8_t *p, int size)
{
    if (size <= 0)
        return TQ_PICTURE_TYPE_NONE;
    uint8_t marker = p[size - 1];
    if ((marker & 0xe0) == 0xc0) {
        int frames = (marker & 7) + 1, bytes = ((marker >> 3) & 3) + 1;
        int index = 2 + bytes * frames;
        if (size >= index && p[size - index] == marker) {
            const uint8_t *q = p + size - index + 1;
            int64_t offset = 0, last = 0;
            for (int i = 0; i < frames; i++, q += bytes) {
                int64_t len = 0;
                for (int j = 0; j < bytes; j++)
                    len |= (int64_t)q[j] << (8 * j);
                offset += last;
                last = len;
            }
            if (offset + last > size - index)
                return TQ_PICTURE_TYPE_NONE;
            return vp9_frame_type(p + offset, (int)last);
        }
    }
    return vp9_frame_type(p, size);
}

// The first bit of a VP8 frame tag is 0 for key frames.
int vp8_picture_type(const uint8_t *p, int size)
{
    if (size < 3)
        return TQ_PICTURE_TYPE_NONE;
    return p[0] & 1 ? TQ_PICTURE_TYPE_P : TQ_PICTURE_TYPE_I;
}

// The RBSP of a two-byte-header HEVC unit, escapes removed, up to max bytes.
int hevc_rbsp_head(const TQNalUnit &u, uint8_t *rbsp, int max)
{
    int n = u.size - 2 < max ? u.size - 2 : max;
    return n > 0 ? tqcodec_nal_unescape(u.data + 2, n, rbsp) : 0;
}

int hevc_nal_type(const TQNalUnit &u) { return u.size >= 2 ? (u.data[0] >> 1) & 0x3f : -1; }

constexpr int kHevcPps = 34;

} // namespace

int h264_slice_type(const uint8_t *nal, int size)
{
    // first_mb_in_slice and slice_type are two Exp-Golomb codes: a few escaped bytes hold them.
    uint8_t rbsp[16];
    int n = size - 1 < (int)sizeof(rbsp) ? size - 1 : (int)sizeof(rbsp);
    if (n <= 0)
        return -1;
    n = tqcodec_nal_unescape(nal + 1, n, rbsp);
    BitReader b;
    br_init(&b, rbsp, (size_t)n);
    br_ue(&b);
    unsigned type = br_ue(&b);
    return b.overrun || type > 9 ? -1 : (int)(type % 5);
}

void hevc_slice_syntax_learn(HevcSliceSyntax *syn, const uint8_t *data, int size)
{
    if (!syn || !data || size <= 0)
        return;
    TQNalUnit units[kMaxUnits];
    int n = tqcodec_nal_split_annexb(data, size, units, kMaxUnits);
    for (int i = 0; i < n && i < kMaxUnits; i++) {
        if (hevc_nal_type(units[i]) != kHevcPps)
            continue;
        uint8_t rbsp[16];
        BitReader b;
        br_init(&b, rbsp, (size_t)hevc_rbsp_head(units[i], rbsp, (int)sizeof(rbsp)));
        unsigned id = br_ue(&b);
        br_ue(&b);      // pps_seq_parameter_set_id
        br_skip(&b, 2);  // dependent_slice_segments_enabled, output_flag_present
        unsigned extra = (unsigned)br_bits(&b, 3);
        if (!b.overrun && id < 64)
            syn->extra_bits[id] = (uint8_t)extra;
    }
}

int hevc_picture_type(const HevcSliceSyntax &syn, const uint8_t *data, int size)
{
    if (!data || size <= 0)
        return TQ_PICTURE_TYPE_NONE;
    TQNalUnit units[kMaxUnits];
    int n = tqcodec_nal_split_annexb(data, size, units, kMaxUnits);
    static const int type_of[3] = {TQ_PICTURE_TYPE_B, TQ_PICTURE_TYPE_P, TQ_PICTURE_TYPE_I};
    for (int i = 0; i < n && i < kMaxUnits; i++) {
        int type = hevc_nal_type(units[i]);
        if (type < 0 || type > 31)
            continue;  // not a slice segment
        uint8_t rbsp[16];
        BitReader b;
        br_init(&b, rbsp, (size_t)hevc_rbsp_head(units[i], rbsp, (int)sizeof(rbsp)));
        // Later segments start with an address whose width needs the SPS; the first one of
        // the picture is read alone.
        if (!br_bit(&b))
            continue;
        if (type >= 16 && type <= 23)
            br_skip(&b, 1);  // no_output_of_prior_pics_flag of IRAP pictures
        unsigned pps = br_ue(&b);
        if (pps >= 64)
            return TQ_PICTURE_TYPE_NONE;
        br_skip(&b, syn.extra_bits[pps]);
        unsigned slice_type = br_ue(&b);
        return b.overrun || slice_type > 2 ? TQ_PICTURE_TYPE_NONE : type_of[slice_type];
    }
    return TQ_PICTURE_TYPE_NONE;
}

int picture_type_of_packet(TQCodecID id, const uint8_t *data, int size, int nal_length_size)
{
    if (!data || size <= 0)
        return TQ_PICTURE_TYPE_NONE;
    switch (id) {
    case TQ_CODEC_ID_H264: return h264_picture_type(data, size, nal_length_size);
    case TQ_CODEC_ID_VP9: return vp9_picture_type(data, size);
    case TQ_CODEC_ID_VP8: return vp8_picture_type(data, size);
    default: return TQ_PICTURE_TYPE_NONE;
    }
}
