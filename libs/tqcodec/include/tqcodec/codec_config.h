// What a stream's codec configuration record (its extradata: avcC, hvcC, av1C,
// AudioSpecificConfig, or parameter sets in start-code form) and the headers its frames
// carry (in-band parameter sets, sequence headers, frame headers) say about it, read
// without decoding. Every reader reads only the bytes it is given: a short or damaged
// record leaves what it would have said unknown.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"
#include "tqutil/rational.h"

struct TQCodecParameters;

// What an H.264 SPS that allows field pictures says of reading a later picture's timing SEI
// and slice header, which tell the field order.
struct TQH264FieldSyntax {
    int log2_max_frame_num;  // 0: no such SPS was read
    int separate_colour_plane;
    int pic_struct_present;
    int cpb_removal_delay_length, dpb_output_delay_length;  // 0 without HRD delays
};

struct TQCodecStreamConfig {
    int profile;        // descriptor numbering (TQ_PROFILE_H264_*, ...); TQ_PROFILE_UNKNOWN
    int level;          // the codec's own level number; TQ_LEVEL_UNKNOWN
    int video_delay;    // frames a decoder holds back to reorder; -1 when not said
    int width, height;  // the displayed picture; 0 when not said
    int format;         // TQPixelFormat; -1 when not said or not one of this build
    int chroma_format;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4; -1 when not said
    int bit_depth;      // luma bits; 0 when not said
    int nal_length_size;  // H.264/HEVC: length field size of the packets, 0 for start codes
    // What the stream's own headers say about its pictures (H.264/HEVC VUI, the VP9 and
    // AV1 colour configuration); each stays at its "unspecified" value when they are silent.
    int color_range;      // TQColorRange
    int color_primaries;  // TQColorPrimaries
    int color_trc;        // TQColorTransferCharacteristic
    int color_space;      // TQColorSpace
    int chroma_location;  // TQChromaLocation
    TQRational sample_aspect_ratio;  // 0/1 when not said
    int field_order;      // TQFieldOrder; TQ_FIELD_UNKNOWN when not said
    TQH264FieldSyntax h264_fields;
};

// Profile numbers of H.264 carry the constraint that narrows the profile_idc.
#define TQ_PROFILE_H264_CONSTRAINED (1 << 9)
#define TQ_PROFILE_H264_INTRA       (1 << 11)

// Sets every field to unknown.
void tqcodec_config_init(TQCodecStreamConfig *cfg);

// Reads the configuration record of a stream of codec id into cfg (initialised first); for
// Theora, its identification header (alone, or the first of the three in extradata).
// 0 when it said something; ERRTAG_INVALID_DATA for a short or damaged record; ENOSYS for a
// codec whose records are not read here.
int tqcodec_config_from_extradata(TQCodecID id, const uint8_t *data, int size, TQCodecStreamConfig *cfg);

// Reads the headers in one frame (packet payload) into cfg, keeping what they do not say:
// H.264/HEVC sequence parameter sets in the packet's layout (cfg->nal_length_size), AV1
// sequence header OBUs, the VP9 frame header, the JPEG frame header (SOFn). 0 when they
// said something, EAGAIN when the frame carries none, ENOSYS for other codecs.
int tqcodec_config_from_frame(TQCodecID id, const uint8_t *data, int size, TQCodecStreamConfig *cfg);

// Fills the fields of par that are still unknown from what cfg knows (profile, level,
// picture size, pixel format, sample aspect ratio, field order); the reordering depth grows
// to cfg's. The colour properties that cfg states replace par's: the stream's headers
// describe what decoders output, the container's values stand where they are silent.
void tqcodec_parameters_fill_from_config(TQCodecParameters *par, const TQCodecStreamConfig *cfg);

struct TQCodecContext;
// Takes the picture properties that cfg states into a codec context, as above.
void tqcodec_context_take_picture_config(TQCodecContext *ctx, const TQCodecStreamConfig *cfg);

// "4:2:0" and the like for a chroma format of TQCodecStreamConfig; "unknown" otherwise.
const char *tqcodec_chroma_format_name(int chroma_format);
