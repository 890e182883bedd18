// The codec library: codec contexts, the send/receive decoding and encoding model,
// subtitles, and conversion to and from codec parameters.
#pragma once

#include <cstdint>

#include "tqcodec/audio_frame_duration.h"
#include "tqcodec/codec.h"
#include "tqcodec/codec_desc.h"
#include "tqcodec/codec_id.h"
#include "tqcodec/codec_par.h"
#include "tqcodec/packet.h"
#include "tqutil/buffer.h"
#include "tqutil/channel_layout.h"
#include "tqutil/colorspace.h"
#include "tqutil/dict.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/rational.h"

#define TQCODEC_VERSION_MAJOR 63
#define TQCODEC_VERSION_MINOR 1
#define TQCODEC_VERSION_MICRO 102
// The identification text encoders write into files.
#define TQCODEC_IDENT "Ltqc63.1.102"
unsigned tqcodec_version(void);
const char *tqcodec_configuration(void);
const char *tqcodec_license(void);

// Context flags ("flags" option).
#define TQ_CODEC_FLAG_UNALIGNED      (1 << 0)
#define TQ_CODEC_FLAG_QSCALE         (1 << 1)   // fixed quality (global_quality)
#define TQ_CODEC_FLAG_COPY_OPAQUE    (1 << 7)   // packet opaque/opaque_ref reach the frame (and back)
#define TQ_CODEC_FLAG_FRAME_DURATION (1 << 8)   // encoders take packet durations from frames
#define TQ_CODEC_FLAG_PASS1          (1 << 9)
#define TQ_CODEC_FLAG_PASS2          (1 << 10)
#define TQ_CODEC_FLAG_INTERLACED_DCT (1 << 18)
#define TQ_CODEC_FLAG_GLOBAL_HEADER  (1 << 22)
#define TQ_CODEC_FLAG_BITEXACT       (1 << 23)
#define TQ_CODEC_FLAG_INTERLACED_ME  (1 << 29)
static_assert(TQ_CODEC_FLAG_QSCALE == 0x2 && TQ_CODEC_FLAG_COPY_OPAQUE == 0x80 &&
              TQ_CODEC_FLAG_FRAME_DURATION == 0x100 && TQ_CODEC_FLAG_PASS1 == 0x200 && TQ_CODEC_FLAG_PASS2 == 0x400 &&
              TQ_CODEC_FLAG_INTERLACED_DCT == 0x40000 && TQ_CODEC_FLAG_GLOBAL_HEADER == 0x400000 &&
              TQ_CODEC_FLAG_BITEXACT == 0x800000 && TQ_CODEC_FLAG_INTERLACED_ME == 536870912);

// Second flag word ("flags2").
#define TQ_CODEC_FLAG2_FAST            (1 << 0)
#define TQ_CODEC_FLAG2_FIXED_FRAME_SIZE (1 << 17)  // audio encoders get frames of exactly frame_size
#define TQ_CODEC_FLAG2_RO_FLUSH_NOOP   (1 << 30)  // text decoders keep counting ReadOrder across flushes
static_assert(TQ_CODEC_FLAG2_FIXED_FRAME_SIZE == 0x20000);

// Thread types ("thread_type").
#define TQ_THREAD_FRAME 1
#define TQ_THREAD_SLICE 2

// Flags of get_buffer2.
#define TQ_GET_BUFFER_FLAG_REF (1 << 0)

// A rate-control override for a range of frames.
struct TQRcOverride {
    int start_frame;
    int end_frame;
    int qscale;  // when 0, quality_factor is used
    float quality_factor;
};

struct TQCodecInternal;

struct TQCodecContext {
    const TQClass *tq_class;
    int log_level_offset;
    TQMediaType codec_type;
    const TQCodec *codec;  // set by tqcodec_alloc_context3 / tqcodec_open2
    TQCodecID codec_id;
    uint32_t codec_tag;
    void *priv_data;       // the codec's private state (an object of codec->priv_class)
    TQCodecInternal *internal;
    void *opaque;          // the user's

    int64_t bit_rate;
    int flags;    // TQ_CODEC_FLAG_*
    int flags2;   // TQ_CODEC_FLAG2_*
    uint8_t *extradata;    // owned, padded with TQ_INPUT_BUFFER_PADDING_SIZE zero bytes
    int extradata_size;
    TQRational time_base;  // encoders: the base of frame and packet timestamps
    TQRational pkt_timebase;  // decoders: the base of packet timestamps
    TQRational framerate;
    int delay;             // frames of codec delay

    // Video.
    int width, height;
    int coded_width, coded_height;
    int gop_size;
    int pix_fmt;           // TQPixelFormat
    int sw_pix_fmt;        // software format behind a hardware pix_fmt
    // Picks one of fmt (terminated by TQ_PIX_FMT_NONE); called at each format negotiation.
    int (*get_format)(TQCodecContext *s, const int *fmt);
    int max_b_frames;
    int has_b_frames;
    TQRational sample_aspect_ratio;
    int refs;
    TQColorPrimaries color_primaries;
    TQColorTransferCharacteristic color_trc;
    TQColorSpace colorspace;
    TQColorRange color_range;
    TQChromaLocation chroma_sample_location;
    TQAlphaMode alpha_mode;
    TQFieldOrder field_order;

    // Audio.
    int sample_rate;
    int sample_fmt;        // TQSampleFormat
    TQChannelLayout ch_layout;
    int frame_size;        // samples per channel in each frame the encoder takes (0: any)
    int block_align;
    int initial_padding;
    int trailing_padding;
    int seek_preroll;      // samples to decode and drop after a seek before output is right

    // Counters: frames returned (decoders) or submitted (encoders).
    int64_t frame_num;

    // Allocates frame->buf for the frame the codec fills; called for every output frame
    // after the packet's properties were copied to it. flags: TQ_GET_BUFFER_FLAG_*.
    int (*get_buffer2)(TQCodecContext *s, TQFrame *frame, int flags);

    // Encoding parameters.
    int global_quality;
    int compression_level;
    int qmin, qmax;
    int max_qdiff;
    int64_t rc_max_rate;
    int64_t rc_min_rate;
    int rc_buffer_size;
    TQRcOverride *rc_override;  // tq_malloc'ed, freed with the context
    int rc_override_count;
    uint16_t *intra_matrix;     // 64 entries, tq_malloc'ed, freed with the context
    uint16_t *inter_matrix;
    uint16_t *chroma_intra_matrix;
    char *stats_out;            // pass-1 statistics the encoder writes (owned)
    char *stats_in;             // pass-2 statistics for the encoder (owned)
    char *stats_file;           // "stats" option
    char *gop_timecode;         // "gop_timecode" option
    int bits_per_coded_sample;
    int bits_per_raw_sample;
    int profile;
    int level;
    int lowres;
    int strict_std_compliance;
    int err_recognition;
    int debug;

    int thread_count;   // 0: automatic
    int thread_type;    // TQ_THREAD_* allowed
    int active_thread_type;

    // Subtitles: the ASS header text decoders export and encoders take (owned).
    uint8_t *subtitle_header;
    int subtitle_header_size;

    // Hardware: a device for the codec to use, or a frames pool (both owned references).
    TQBufferRef *hw_device_ctx;
    TQBufferRef *hw_frames_ctx;
    int extra_hw_frames;   // -1: none requested
    int hwaccel_flags;

    // Decoders apply the frame's cropping before output unless this is 0.
    int apply_cropping;
    // Frame side-data kinds for which the packet's entry wins over the stream's.
    int *side_data_prefer_packet;
    unsigned nb_side_data_prefer_packet;

    // Stream-level side data: coded (from the parameters) and as frame side data
    // (decoders export it; encoders read it).
    TQPacketSideData *coded_side_data;
    int nb_coded_side_data;
    TQFrameSideData **decoded_side_data;
    int nb_decoded_side_data;
};

// The generic codec class (every context option; children: the private object).
const TQClass *tqcodec_get_class(void);

// A context for codec (may be null) with every option at its default (and the codec's
// private options); free with tqcodec_free_context. Null without memory.
TQCodecContext *tqcodec_alloc_context3(const TQCodec *codec);
// Closes and frees *cctx and everything it owns; *cctx becomes null. Null is ignored.
void tqcodec_free_context(TQCodecContext **cctx);
// Opens the codec. Entries of *options the context (or its private object) used are
// removed; the rest stay (a value that does not parse fails and leaves *options as it
// was). 0, EINVAL for a codec that does not match the context or invalid parameters,
// ERRTAG_EXPERIMENTAL for an experimental codec unless "strict" is -2, or the codec's error.
int tqcodec_open2(TQCodecContext *cctx, const TQCodec *codec, TQDictionary **options);
int tqcodec_is_open(const TQCodecContext *cctx);

// Decoding. An empty packet (null, or no data and no side data) starts draining.
// send: 0; EAGAIN when a frame must be received first (the packet was not taken);
// ERRTAG_EOF after draining started; EINVAL when not an opened decoder; a decode error.
int tqcodec_send_packet(TQCodecContext *cctx, const TQPacket *pkt);
// receive: 0 with a frame; EAGAIN when more input is needed (never while draining);
// ERRTAG_EOF once every frame came out after draining; EINVAL; a decode error.
int tqcodec_receive_frame(TQCodecContext *cctx, TQFrame *frame);
// As tqcodec_receive_frame; with TQ_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS the call waits for
// output a threaded decoder would still hold back (every decoder of this build is synchronous).
#define TQ_CODEC_RECEIVE_FRAME_FLAG_SYNCHRONOUS 1
int tqcodec_receive_frame_flags(TQCodecContext *cctx, TQFrame *frame, unsigned flags);

// Encoding. A null frame drains. send: 0, EAGAIN (receive first), ERRTAG_EOF after
// draining started, EINVAL; receive: 0, EAGAIN (send more; never while draining), ERRTAG_EOF.
int tqcodec_send_frame(TQCodecContext *cctx, const TQFrame *frame);
int tqcodec_receive_packet(TQCodecContext *cctx, TQPacket *pkt);

// Drops buffered input and output and ends draining; the next receive answers EAGAIN.
void tqcodec_flush_buffers(TQCodecContext *cctx);

// The get_buffer2 that allocates system-memory frames (or frames of hw_frames_ctx).
int tqcodec_default_get_buffer2(TQCodecContext *s, TQFrame *frame, int flags);
// The get_format that picks the first format of the list that needs no hardware, or a
// hardware format offered before it when hw_device_ctx matches one of the codec's
// hardware configurations.
int tqcodec_default_get_format(TQCodecContext *s, const int *fmt);

// Parameters to and from contexts (what the other held is replaced). 0 or an error.
int tqcodec_parameters_from_context(TQCodecParameters *par, const TQCodecContext *codec);
int tqcodec_parameters_to_context(TQCodecContext *codec, const TQCodecParameters *par);

// ---- subtitles ----
enum TQSubtitleType {
    TQ_SUBTITLE_NONE = 0,
    TQ_SUBTITLE_BITMAP,  // data[0] indices, data[1] a 1024-byte RGBA palette (uint32 per entry)
    TQ_SUBTITLE_TEXT,    // text: plain text
    TQ_SUBTITLE_ASS,     // ass: one ASS dialogue event "ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,Effect,Text"
};

#define TQ_SUBTITLE_FLAG_FORCED 0x1

struct TQSubtitleRect {
    int x, y, w, h;
    int nb_colors;
    uint8_t *data[4];  // tq_malloc'ed
    int linesize[4];
    int flags;         // TQ_SUBTITLE_FLAG_*
    TQSubtitleType type;
    char *text;        // tq_malloc'ed, or null
    char *ass;         // tq_malloc'ed, or null
};

struct TQSubtitle {
    uint16_t format;   // 0 graphics, 1 text
    uint32_t start_display_time;  // ms after pts
    uint32_t end_display_time;    // ms after pts
    unsigned num_rects;
    TQSubtitleRect **rects;       // tq_malloc'ed rectangles
    int64_t pts;                  // microseconds; NO_TIMESTAMP when unknown
};

// Frees the rectangles and resets *sub (the record itself is the caller's).
void tq_subtitle_free(TQSubtitle *sub);
// Makes dst a deep copy of src (rectangles, texts, planes, palette). 0 or ENOMEM.
int tq_subtitle_copy(TQSubtitle *dst, const TQSubtitle *src);
// Appends a new zeroed rectangle; returns it or null.
TQSubtitleRect *tq_subtitle_add_rect(TQSubtitle *sub);

// Decodes one packet (an empty one drains codecs with delay). *got_sub says whether sub
// was filled (the caller frees it with tq_subtitle_free). Returns the bytes used or an error.
int tqcodec_decode_subtitle2(TQCodecContext *cctx, TQSubtitle *sub, int *got_sub, const TQPacket *pkt);
// Encodes sub into buf; returns the bytes written or an error.
int tqcodec_encode_subtitle(TQCodecContext *cctx, uint8_t *buf, int buf_size, const TQSubtitle *sub);
