// Picture types read from slice and frame headers, for the decoders whose libraries do not
// report them: hand-made H.264 and HEVC slices and VP8/VP9 frame headers (bit layouts in
// comments).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "../../../libs/tqcodec/src/picture_type.h"
#include "tqutil/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Slice NAL units: header byte, then first_mb_in_slice ue(0) = "1" and slice_type.
const Bytes kIdrAllI = {0x65, 0x88, 0x80};  // "1" "0001000": type 7 (every slice I)
const Bytes kSliceI = {0x41, 0xb0, 0x80};   // "1" "011": type 2
const Bytes kSliceP = {0x41, 0xc0, 0x80};   // "1" "1": type 0
const Bytes kSliceAllP = {0x41, 0x98, 0x80};  // "1" "00110": type 5
const Bytes kSliceB = {0x01, 0xa0, 0x80};   // "1" "010": type 1
const Bytes kSliceAllB = {0x01, 0x9c, 0x80};  // "1" "00111": type 6
const Bytes kSliceSP = {0x41, 0x90, 0x80};  // "1" "00100": type 3
const Bytes kSliceSI = {0x41, 0x94, 0x80};  // "1" "00101": type 4
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e};
const Bytes kAud = {0x09, 0xf0};

Bytes annexb(const std::vector<Bytes> &units)
{
    Bytes r;
    for (const Bytes &u : units) {
        r.insert(r.end(), {0, 0, 0, 1});
        r.insert(r.end(), u.begin(), u.end());
    }
    return r;
}

Bytes with_lengths(const std::vector<Bytes> &units)
{
    Bytes r;
    for (const Bytes &u : units) {
        r.insert(r.end(), {0, 0, 0, (uint8_t)u.size()});
        r.insert(r.end(), u.begin(), u.end());
    }
    return r;
}

// VP9 uncompressed header starts: frame_marker "10", profile bits, show_existing_frame,
// frame_type (0 key), show_frame, error_resilient_mode, and for hidden inter frames
// intra_only. Padded with zeros to a plausible frame size.
Bytes vp9(std::initializer_list<uint8_t> head)
{
    Bytes b(head);
    b.resize(8, 0);
    return b;
}
const Bytes kVp9Key = vp9({0x82});              // 10 00 0 0 1 0
const Bytes kVp9Inter = vp9({0x86});            // 10 00 0 1 1 0
const Bytes kVp9HiddenInter = vp9({0x84, 0x00});  // 10 00 0 1 0 0, intra_only 0
const Bytes kVp9IntraOnly = vp9({0x84, 0x80});  // 10 00 0 1 0 0, intra_only 1
const Bytes kVp9ShowExisting = vp9({0x88});     // 10 00 1
const Bytes kVp9Profile3Key = vp9({0xb1, 0x00});  // 10 11 0(reserved) 0 0 1 0

// Frames followed by a superframe index with one-byte sizes.
Bytes superframe(const std::vector<Bytes> &frames)
{
    Bytes r;
    uint8_t marker = (uint8_t)(0xc0 | (frames.size() - 1));
    for (const Bytes &f : frames)
        r.insert(r.end(), f.begin(), f.end());
    r.push_back(marker);
    for (const Bytes &f : frames)
        r.push_back((uint8_t)f.size());
    r.push_back(marker);
    return r;
}

struct TypeCase {
    const char *what;
    TQCodecID id;
    int nal_length_size;
    Bytes packet;
    char type;  // tq_get_picture_type_char of the result
};

std::vector<TypeCase> type_cases()
{
    Bytes bad_index = superframe({kVp9HiddenInter, kVp9Inter});
    bad_index[bad_index.size() - 2] = 0xff;  // the last frame's size runs past the packet
    return {
        {"IDR after an access unit delimiter and an SPS", TQ_CODEC_ID_H264, 0, annexb({kAud, kSps, kIdrAllI}), 'I'},
        {"I slice", TQ_CODEC_ID_H264, 0, annexb({kSliceI}), 'I'},
        {"P slice, length fields", TQ_CODEC_ID_H264, 4, with_lengths({kSliceAllP}), 'P'},
        {"B slice (type 6)", TQ_CODEC_ID_H264, 0, annexb({kSliceAllB}), 'B'},
        {"I and P slices make a P picture", TQ_CODEC_ID_H264, 0, annexb({kSliceI, kSliceP}), 'P'},
        {"P and B slices make a B picture", TQ_CODEC_ID_H264, 4, with_lengths({kSliceB, kSliceP}), 'B'},
        {"switching P", TQ_CODEC_ID_H264, 0, annexb({kSliceSP}), 'p'},
        {"switching I", TQ_CODEC_ID_H264, 0, annexb({kSliceSI}), 'i'},
        {"no slice", TQ_CODEC_ID_H264, 0, annexb({kAud, kSps}), '?'},
        {"slice header cut after its NAL header", TQ_CODEC_ID_H264, 0, annexb({{0x41}}), '?'},
        {"VP9 key frame", TQ_CODEC_ID_VP9, 0, kVp9Key, 'I'},
        {"VP9 inter frame", TQ_CODEC_ID_VP9, 0, kVp9Inter, 'P'},
        {"VP9 hidden intra-only frame", TQ_CODEC_ID_VP9, 0, kVp9IntraOnly, 'I'},
        {"VP9 profile 3 key frame", TQ_CODEC_ID_VP9, 0, kVp9Profile3Key, 'I'},
        {"VP9 frame that shows an earlier one", TQ_CODEC_ID_VP9, 0, kVp9ShowExisting, '?'},
        {"VP9 superframe: hidden frame, then the inter frame shown", TQ_CODEC_ID_VP9, 0,
         superframe({kVp9HiddenInter, kVp9Inter}), 'P'},
        {"VP9 superframe: hidden intra-only, then a key frame", TQ_CODEC_ID_VP9, 0,
         superframe({kVp9IntraOnly, kVp9Key}), 'I'},
        {"VP9 superframe index past the packet", TQ_CODEC_ID_VP9, 0, bad_index, '?'},
        {"VP9 without frame marker", TQ_CODEC_ID_VP9, 0, {0x00, 0x00}, '?'},
        {"VP8 key frame", TQ_CODEC_ID_VP8, 0, {0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a}, 'I'},
        {"VP8 inter frame", TQ_CODEC_ID_VP8, 0, {0x31, 0x04, 0x00}, 'P'},
        {"another codec", TQ_CODEC_ID_MJPEG, 0, {0xff, 0xd8, 0xff}, '?'},
    };
}

TEST(PictureType, FromSliceAndFrameHeaders)
{
    for (const TypeCase &c : type_cases()) {
        // An exactly sized copy, so that the sanitizer sees any read past the packet.
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.packet.size()]);
        std::copy(c.packet.begin(), c.packet.end(), copy.get());
        int type = picture_type_of_packet(c.id, copy.get(), (int)c.packet.size(), c.nal_length_size);
        EXPECT_EQ(tq_get_picture_type_char(type), c.type) << c.what;
    }
}

// Every prefix of every packet reads without a byte past its end.
TEST(PictureType, ShortPacketsReadSafely)
{
    for (const TypeCase &c : type_cases())
        for (size_t n = 0; n < c.packet.size(); n++) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            std::copy(c.packet.begin(), c.packet.begin() + (ptrdiff_t)n, copy.get());
            int type = picture_type_of_packet(c.id, copy.get(), (int)n, c.nal_length_size);
            EXPECT_GE(type, TQ_PICTURE_TYPE_NONE) << c.what << " cut to " << n;
        }
}

// HEVC units: two header bytes (type << 1), then the slice segment header's start:
// first_slice_segment_in_pic_flag, no_output_of_prior_pics_flag (IRAP only), the PPS id,
// the PPS's extra bits, slice_type (0 B, 1 P, 2 I); a stop bit ends each.
const Bytes kHevcIdr = {0x26, 0x01, 0xae};    // "1" "0" "1" "011"
const Bytes kHevcTrailP = {0x02, 0x01, 0xd4};  // "1" "1" "010"
const Bytes kHevcTrailB = {0x02, 0x01, 0xf0};  // "1" "1" "1"
const Bytes kHevcLaterSegment = {0x02, 0x01, 0x40};  // "0": the address follows
const Bytes kHevcBadType = {0x02, 0x01, 0xc9};  // "1" "1" "00100": type 3
const Bytes kHevcVps = {0x40, 0x01, 0x0c};
const Bytes kHevcSei = {0x4e, 0x01, 0x05, 0x00, 0x80};
// PPS 1 with two extra slice header bits: "010" "1" "0" "0" "010".
const Bytes kHevcPps1Extra2 = {0x44, 0x01, 0x51, 0x40};
// A B slice of PPS 1: "1" "010" "01" "1". Read without its PPS, the type would be I.
const Bytes kHevcSliceOfPps1 = {0x00, 0x01, 0xa7};

TEST(PictureType, HevcFirstSliceSegments)
{
    struct HevcCase {
        const char *what;
        Bytes learnt;  // parameter sets seen before (start codes)
        Bytes packet;
        char type;
    };
    const HevcCase cases[] = {
        {"IDR after VPS and SEI", {}, annexb({kHevcVps, kHevcSei, kHevcIdr}), 'I'},
        {"P slice", {}, annexb({kHevcTrailP}), 'P'},
        {"B slice, later segments after it", {}, annexb({kHevcTrailB, kHevcLaterSegment}), 'B'},
        {"only a later segment", {}, annexb({kHevcLaterSegment}), '?'},
        {"slice type out of range", {}, annexb({kHevcBadType}), '?'},
        {"no slice", {}, annexb({kHevcVps, kHevcSei}), '?'},
        {"extra bits of a PPS in the record", annexb({kHevcVps, kHevcPps1Extra2}), annexb({kHevcSliceOfPps1}), 'B'},
        {"extra bits of a PPS in the packet", {}, annexb({kHevcPps1Extra2, kHevcSliceOfPps1}), 'B'},
    };
    for (const HevcCase &c : cases)
        for (size_t n = 0; n <= c.packet.size(); n++) {
            HevcSliceSyntax syn{};
            hevc_slice_syntax_learn(&syn, c.learnt.data(), (int)c.learnt.size());
            std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
            std::copy(c.packet.begin(), c.packet.begin() + (ptrdiff_t)n, copy.get());
            hevc_slice_syntax_learn(&syn, copy.get(), (int)n);
            int type = hevc_picture_type(syn, copy.get(), (int)n);
            if (n == c.packet.size())
                EXPECT_EQ(tq_get_picture_type_char(type), c.type) << c.what;
            else
                EXPECT_GE(type, TQ_PICTURE_TYPE_NONE) << c.what << " cut to " << n;
        }
}

} // namespace
