// The coding type of a picture, read from its slice or frame header without decoding, for
// decoder wrappers whose library does not report it.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"

// The TQPictureType of the picture in one packet: H.264 (start codes when nal_length_size
// is 0), VP8, VP9 (the shown frame of a superframe). TQ_PICTURE_TYPE_NONE when the packet
// holds no picture header that reads, or for other codecs.
int picture_type_of_packet(TQCodecID id, const uint8_t *data, int size, int nal_length_size);
// slice_type of one H.264 slice NAL unit (header byte first), 0..4 (types 5..9 say the same
// of every slice of the picture); -1 when it does not read.
int h264_slice_type(const uint8_t *nal, int size);

// What the slice headers of HEVC need from the picture parameter sets before the slice
// type: each PPS's count of extra slice header bits (0 until a PPS of that id is seen).
struct HevcSliceSyntax {
    uint8_t extra_bits[64];
};

// Takes the PPS units of a start-code stream (extradata or packet) into syn.
void hevc_slice_syntax_learn(HevcSliceSyntax *syn, const uint8_t *data, int size);
// The TQPictureType of the picture whose first slice segment is in this start-code packet
// (the type of that slice: B, P or I); TQ_PICTURE_TYPE_NONE when there is none that reads.
int hevc_picture_type(const HevcSliceSyntax &syn, const uint8_t *data, int size);
