// Decoded frames: raw video pictures and audio sample blocks with their properties.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/buffer.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/common.h"
#include "tqutil/rational.h"
#include "tqutil/side_data.h"

struct TQDictionary;

enum TQPictureType {
    TQ_PICTURE_TYPE_NONE = 0,
    TQ_PICTURE_TYPE_I,
    TQ_PICTURE_TYPE_P,
    TQ_PICTURE_TYPE_B,
    TQ_PICTURE_TYPE_S,
    TQ_PICTURE_TYPE_SI,
    TQ_PICTURE_TYPE_SP,
    TQ_PICTURE_TYPE_BI,
};

// 'I', 'P', 'B', 'S', 'i', 'p', 'b', or '?' for none and unknown values.
char tq_get_picture_type_char(int pict_type);

// Frame flags; the prober prints key, interlaced, top field first and lossless.
#define TQ_FRAME_FLAG_CORRUPT         (1 << 0)
#define TQ_FRAME_FLAG_KEY             (1 << 1)
#define TQ_FRAME_FLAG_DISCARD         (1 << 2)
#define TQ_FRAME_FLAG_INTERLACED      (1 << 3)
#define TQ_FRAME_FLAG_TOP_FIELD_FIRST (1 << 4)
#define TQ_FRAME_FLAG_LOSSLESS        (1 << 5)
static_assert(TQ_FRAME_FLAG_KEY == 2 && TQ_FRAME_FLAG_INTERLACED == 8 && TQ_FRAME_FLAG_TOP_FIELD_FIRST == 16 &&
              TQ_FRAME_FLAG_LOSSLESS == 32);

#define TQ_FRAME_DECODE_ERROR_INVALID_BITSTREAM  1
#define TQ_FRAME_DECODE_ERROR_MISSING_REFERENCE  2
#define TQ_FRAME_DECODE_ERROR_CONCEALMENT_ACTIVE 4
#define TQ_FRAME_DECODE_ERROR_DECODE_SLICES      8

#define TQ_NUM_DATA_POINTERS 8

struct TQFrame {
    // Planes (video) or channel blocks (audio); extended_data has one pointer per planar
    // channel and equals data unless there are more than TQ_NUM_DATA_POINTERS channels.
    uint8_t *data[TQ_NUM_DATA_POINTERS];
    int linesize[TQ_NUM_DATA_POINTERS];
    uint8_t **extended_data;

    int width, height;
    int nb_samples;
    int format;  // TQPixelFormat or TQSampleFormat; -1 when unknown
    int flags;   // TQ_FRAME_FLAG_*
    TQPictureType pict_type;
    TQRational sample_aspect_ratio;  // 0/1 when unknown

    int64_t pts;                    // in time_base; NO_TIMESTAMP when unknown
    int64_t pkt_dts;                // dts of the packet that produced the frame
    int64_t best_effort_timestamp;  // pts guessed by the decoder
    int64_t duration;               // in time_base; 0 when unknown
    TQRational time_base;           // 0/1 when unset
    int repeat_pict;
    int quality;
    int decode_error_flags;         // TQ_FRAME_DECODE_ERROR_*

    int sample_rate;
    TQChannelLayout ch_layout;

    TQColorRange color_range;
    TQColorPrimaries color_primaries;
    TQColorTransferCharacteristic color_trc;
    TQColorSpace colorspace;
    TQChromaLocation chroma_location;
    TQAlphaMode alpha_mode;

    // Cropping still to apply (pixels from each edge); see tq_frame_apply_cropping.
    size_t crop_top, crop_bottom, crop_left, crop_right;

    // References that keep the data alive; every data pointer lies in one of them.
    TQBufferRef *buf[TQ_NUM_DATA_POINTERS];
    TQBufferRef **extended_buf;
    int nb_extended_buf;

    TQFrameSideData **side_data;
    int nb_side_data;
    TQDictionary *metadata;

    TQBufferRef *hw_frames_ctx;  // the hardware frames context of a hardware frame, else null

    // For the frame's user: an integer marker, a reference the user owns (copied by ref),
    // and a private reference (not copied by tq_frame_copy_props).
    int64_t opaque;
    TQBufferRef *opaque_ref;
    TQBufferRef *private_ref;
};

// A frame with every field at its default; free with tq_frame_free.
TQFrame *tq_frame_alloc(void);
// Unreferences everything in *frame and frees it; *frame becomes null. Null is ignored.
void tq_frame_free(TQFrame **frame);
// Makes dst a new reference to src's data with src's properties (dst must be clean). The data
// are copied when src is not reference counted. 0 or an error (dst is then clean).
int tq_frame_ref(TQFrame *dst, const TQFrame *src);
// Releases every reference of frame and resets every field to its default.
void tq_frame_unref(TQFrame *frame);
// Moves everything from src to dst (dst must be clean); src is reset.
void tq_frame_move_ref(TQFrame *dst, TQFrame *src);
// A new frame referencing src, or null.
TQFrame *tq_frame_clone(const TQFrame *src);
// Allocates buffers for the format and size (video: width, height; audio: nb_samples,
// ch_layout) already set on the frame; align 0 picks a suitable alignment. 0 or an error.
int tq_frame_get_buffer(TQFrame *frame, int align);
// 1 when every buffer of the frame is writable.
int tq_frame_is_writable(const TQFrame *frame);
// Copies the data into new buffers when any buffer is shared. 0 or an error.
int tq_frame_make_writable(TQFrame *frame);
// Copies the data (not the properties) from src into dst's existing buffers; the formats
// and sizes must match. 0 or an error.
int tq_frame_copy(TQFrame *dst, const TQFrame *src);
// Copies every property but the data, the buffers and the size fields.
int tq_frame_copy_props(TQFrame *dst, const TQFrame *src);
// The buffer holding data plane `plane`, or null.
TQBufferRef *tq_frame_get_plane_buffer(const TQFrame *frame, int plane);

#define TQ_FRAME_CROP_UNALIGNED 1
// Applies the crop fields to the data pointers and size and zeroes them. Without
// TQ_FRAME_CROP_UNALIGNED the left edge is rounded down to keep planes aligned.
// EINVAL for invalid crop values, ENOSYS for formats that cannot be cropped (bitstream,
// palette-less hardware).
int tq_frame_apply_cropping(TQFrame *frame, int flags);

// Side data of the frame.
TQFrameSideData *tq_frame_new_side_data(TQFrame *frame, TQFrameSideDataType type, size_t size);
TQFrameSideData *tq_frame_get_side_data(const TQFrame *frame, TQFrameSideDataType type);
void tq_frame_remove_side_data(TQFrame *frame, TQFrameSideDataType type);
