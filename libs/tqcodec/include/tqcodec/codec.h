// Codec records (one per decoder or encoder) and their registry.
#pragma once

#include <cstdint>

#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_id.h"
#include "tqutil/hwcontext.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

struct TQCodecContext;
struct TQFrame;
struct TQPacket;
struct TQSubtitle;
struct TQChannelLayout;

// Capabilities (the catalogue prints them by these bits).
#define TQ_CODEC_CAP_DRAW_HORIZ_BAND     (1 << 0)
#define TQ_CODEC_CAP_DR1                 (1 << 1)   // uses get_buffer2 for its frames
#define TQ_CODEC_CAP_DELAY               (1 << 5)   // keeps frames back; drain with an empty packet / null frame
#define TQ_CODEC_CAP_SMALL_LAST_FRAME    (1 << 6)
#define TQ_CODEC_CAP_EXPERIMENTAL        (1 << 9)
#define TQ_CODEC_CAP_CHANNEL_CONF        (1 << 10)
#define TQ_CODEC_CAP_FRAME_THREADS       (1 << 12)
#define TQ_CODEC_CAP_SLICE_THREADS       (1 << 13)
#define TQ_CODEC_CAP_PARAM_CHANGE        (1 << 14)
#define TQ_CODEC_CAP_OTHER_THREADS       (1 << 15)
#define TQ_CODEC_CAP_VARIABLE_FRAME_SIZE (1 << 16)
#define TQ_CODEC_CAP_AVOID_PROBING       (1 << 17)
#define TQ_CODEC_CAP_HARDWARE            (1 << 18)
#define TQ_CODEC_CAP_HYBRID              (1 << 19)
#define TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE (1 << 20)
#define TQ_CODEC_CAP_ENCODER_FLUSH       (1 << 21)
#define TQ_CODEC_CAP_ENCODER_RECON_FRAME (1 << 22)
static_assert(TQ_CODEC_CAP_DELAY == 0x20 && TQ_CODEC_CAP_PARAM_CHANGE == 0x4000 &&
              TQ_CODEC_CAP_VARIABLE_FRAME_SIZE == 0x10000 && TQ_CODEC_CAP_ENCODER_REORDERED_OPAQUE == 0x100000 &&
              TQ_CODEC_CAP_ENCODER_RECON_FRAME == 0x400000);

// How a hardware configuration is set up.
#define TQ_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX 0x01  // give the codec a device (hw_device_ctx)
#define TQ_CODEC_HW_CONFIG_METHOD_HW_FRAMES_CTX 0x02  // give the codec a frames pool (hw_frames_ctx)
#define TQ_CODEC_HW_CONFIG_METHOD_INTERNAL      0x04
#define TQ_CODEC_HW_CONFIG_METHOD_AD_HOC        0x08

struct TQCodecHWConfig {
    int pix_fmt;             // the hardware pixel format, or TQ_PIX_FMT_NONE
    int methods;             // TQ_CODEC_HW_CONFIG_METHOD_*
    TQHWDeviceType device_type;
};

// Kinds of tqcodec_get_supported_config.
enum TQCodecConfig {
    TQ_CODEC_CONFIG_PIX_FORMAT = 0,   // int, ends with TQ_PIX_FMT_NONE
    TQ_CODEC_CONFIG_FRAME_RATE = 1,   // TQRational, ends with {0, 0}
    TQ_CODEC_CONFIG_SAMPLE_RATE = 2,  // int, ends with 0
    TQ_CODEC_CONFIG_SAMPLE_FORMAT = 3,// int, ends with TQ_SAMPLE_FMT_NONE
    TQ_CODEC_CONFIG_CHANNEL_LAYOUT = 4,// TQChannelLayout, ends with a zeroed layout
    TQ_CODEC_CONFIG_COLOR_RANGE = 5,  // int (TQColorRange), ends with 0
    TQ_CODEC_CONFIG_COLOR_SPACE = 6,  // int (TQColorSpace), ends with TQCOL_SPC_UNSPECIFIED
    TQ_CODEC_CONFIG_ALPHA_MODE = 7,   // int (TQAlphaMode), ends with 0
};

// One decoder or encoder. The callbacks are for codec implementations; callers use the
// tqcodec_* functions.
// A generic option value a codec starts with instead of the context's own default.
struct TQCodecDefault {
    const char *key;
    const char *value;
};

struct TQCodec {
    const char *name = nullptr;
    const char *long_name = nullptr;
    TQMediaType type = {};
    TQCodecID id = {};
    int capabilities = {};   // TQ_CODEC_CAP_*
    int max_lowres = {};
    const TQClass *priv_class = nullptr;  // private options, or null
    const TQProfile *profiles = nullptr;  // or null
    const char *wrapper_name = nullptr;   // null for the library's own coders
    const TQCodecHWConfig *const *hw_configs = nullptr;  // null-terminated, or null

    // Supported values (null: anything), terminated as TQCodecConfig says.
    const int *pix_fmts = nullptr;
    const TQRational *supported_framerates = nullptr;
    const int *supported_samplerates = nullptr;
    const int *sample_fmts = nullptr;
    const TQChannelLayout *ch_layouts = nullptr;
    const int *color_ranges = nullptr;
    const int *color_spaces = nullptr;
    const int *alpha_modes = nullptr;

    int is_encoder = {};
    int priv_data_size = {};
    int (*init)(TQCodecContext *cctx) = nullptr;
    int (*close)(TQCodecContext *cctx) = nullptr;
    void (*flush)(TQCodecContext *cctx) = nullptr;
    // Decoders: consumes pkt and sets *got_frame when frame was filled. Returns bytes used or
    // an error. Codecs with TQ_CODEC_CAP_DELAY also get empty packets: while the caller
    // drains they hand out any frame they hold, otherwise only one that is due.
    int (*decode)(TQCodecContext *cctx, TQFrame *frame, int *got_frame, const TQPacket *pkt) = nullptr;
    // Subtitle decoders.
    int (*decode_sub)(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt) = nullptr;
    // Encoders: frame null drains (TQ_CODEC_CAP_DELAY). Sets *got_packet when pkt was filled.
    int (*encode)(TQCodecContext *cctx, TQPacket *pkt, const TQFrame *frame, int *got_packet) = nullptr;
    // Subtitle encoders: writes into buf; returns the bytes written or an error.
    int (*encode_sub)(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub) = nullptr;
    // Encoders that can make several packets from one frame: hands out the next packet they
    // hold, without new input, and sets *got_packet. Null for one packet per frame at most.
    int (*encode_pending)(TQCodecContext *cctx, TQPacket *pkt, int *got_packet) = nullptr;
    // Generic options set when a context is allocated for this codec (ends with a null key),
    // or null.
    const TQCodecDefault *defaults = nullptr;
    // Decoders that apply the skip-samples side data of packets themselves (for example when
    // their output trails their input); for the others the library drops those samples.
    int applies_skip_samples = {};
};

// Iterates the registered codecs: *opaque starts null; null at the end.
const TQCodec *tq_codec_iterate(void **opaque);
int tq_codec_is_encoder(const TQCodec *codec);
int tq_codec_is_decoder(const TQCodec *codec);
// The first decoder/encoder for id (non-experimental ones first), or null.
const TQCodec *tqcodec_find_decoder(TQCodecID id);
const TQCodec *tqcodec_find_encoder(TQCodecID id);
const TQCodec *tqcodec_find_decoder_by_name(const char *name);
const TQCodec *tqcodec_find_encoder_by_name(const char *name);
// The i-th hardware configuration of codec, or null past the end.
const TQCodecHWConfig *tqcodec_get_hw_config(const TQCodec *codec, int index);

// The values of `kind` the codec (or the opened context, when given) accepts. *out_configs
// receives a terminated static list or null (anything is accepted), *out_num_configs (may
// be null) the count. 0, or EINVAL for an unknown kind or one that does not fit the media type.
int tqcodec_get_supported_config(const TQCodecContext *cctx, const TQCodec *codec, TQCodecConfig kind,
                                 unsigned flags, const void **out_configs, int *out_num_configs);

// Tests may add codecs after the built-in ones (at most 32; not thread-safe against
// iteration). 0, EEXIST when a codec of that kind has the name, ENOMEM when full.
int tqcodec_register(const TQCodec *codec);
