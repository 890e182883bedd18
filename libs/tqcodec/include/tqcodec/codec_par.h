// Codec parameters: what a stream's codec is and how it is configured, without any
// codec state. Demuxers fill them, decoders are set up from them, muxers write them.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/rational.h"
#include "tqutil/side_data.h"

enum TQFieldOrder {
    TQ_FIELD_UNKNOWN = 0,
    TQ_FIELD_PROGRESSIVE = 1,
    TQ_FIELD_TT = 2,  // top coded first, top displayed first
    TQ_FIELD_BB = 3,
    TQ_FIELD_TB = 4,  // top coded first, bottom displayed first
    TQ_FIELD_BT = 5,
};
static_assert(TQ_FIELD_PROGRESSIVE == 1 && TQ_FIELD_BT == 5);

#define TQ_PROFILE_UNKNOWN -99
#define TQ_LEVEL_UNKNOWN   -99

struct TQCodecParameters {
    TQMediaType codec_type;
    TQCodecID codec_id;
    uint32_t codec_tag;
    // Global header bytes, tq_malloc'ed with TQ_INPUT_BUFFER_PADDING_SIZE zeroed bytes after them.
    uint8_t *extradata;
    int extradata_size;
    // Side data describing the whole stream (display matrix, mastering display, ...).
    TQPacketSideData *coded_side_data;
    int nb_coded_side_data;
    int format;  // TQPixelFormat (video) or TQSampleFormat (audio); -1 when unknown
    int64_t bit_rate;
    int bits_per_coded_sample;
    int bits_per_raw_sample;
    int profile;  // TQ_PROFILE_UNKNOWN when unknown
    int level;    // TQ_LEVEL_UNKNOWN when unknown

    // Video.
    int width, height;
    TQRational sample_aspect_ratio;  // 0/1 when unknown
    TQRational framerate;            // 0/1 when unknown
    TQFieldOrder field_order;
    TQColorRange color_range;
    TQColorPrimaries color_primaries;
    TQColorTransferCharacteristic color_trc;
    TQColorSpace color_space;
    TQChromaLocation chroma_location;
    TQAlphaMode alpha_mode;
    int video_delay;  // frames of reordering delay

    // Audio.
    TQChannelLayout ch_layout;
    int sample_rate;
    int block_align;
    int frame_size;
    int initial_padding;
    int trailing_padding;
    int seek_preroll;
};

// Parameters at their defaults; free with tqcodec_parameters_free. Null without memory.
TQCodecParameters *tqcodec_parameters_alloc(void);
// Frees *par and everything it owns; *par becomes null. Null is ignored.
void tqcodec_parameters_free(TQCodecParameters **par);
// Makes dst an independent copy of src (what dst held is released). 0 or ENOMEM.
int tqcodec_parameters_copy(TQCodecParameters *dst, const TQCodecParameters *src);
// Releases what par owns and resets every field to its default.
void tqcodec_parameters_reset(TQCodecParameters *par);

// The coded side data list of parameters: add (takes data on success), get, clone.
TQPacketSideData *tqcodec_parameters_add_side_data(TQCodecParameters *par, TQPacketSideDataType type,
                                                   uint8_t *data, size_t size);
const TQPacketSideData *tqcodec_parameters_get_side_data(const TQCodecParameters *par, TQPacketSideDataType type);
// Replaces *dst's list with copies of src's entries. 0 or ENOMEM.
int tqcodec_side_data_list_clone(TQPacketSideData **dst, int *nb_dst, const TQPacketSideData *src, int nb_src);
