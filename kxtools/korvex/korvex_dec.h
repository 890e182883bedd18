// Decoders of the transcoder: one per decoded input stream (owned by its InputStream) or
// per loopback group (owned by standalone_decoders), each run by its own scheduler node.
// A decoder repairs what the codec leaves open before its frames reach filters and
// subtitle encoders: missing timestamps, exact audio time bases across sample-rate
// changes, overlapping subtitle durations, and which view of a multiview stream goes where.
#pragma once

#include <cstdint>

#include "korvex/korvex_opt.h"
#include "korvex/korvex_sched.h"
#include "tqutil/hwcontext.h"
#include "tqutil/rational.h"

struct InputFilter;
struct InputFilterOptions;
struct Scheduler;
struct TQClass;
struct TQCodec;
struct TQCodecContext;
struct TQCodecParameters;
struct TQDictionary;
struct TQFrame;
struct TQPacket;

// Markers in the opaque field of frames a decoder sends.
#define FRAME_OPAQUE_SUB_HEARTBEAT 1
#define FRAME_OPAQUE_EOF 2
// Markers in the opaque field of packets a decoder receives: a time for subtitle
// decoders only (from the muxer side), and the signal that closes the held subtitle.
#define PKT_OPAQUE_SUB_HEARTBEAT 1
#define PKT_OPAQUE_FIX_SUB_DURATION 2

enum HwaccelMethod {
    HWACCEL_NONE = 0,
    HWACCEL_AUTO,
    HWACCEL_GENERIC,
};

#define DECODER_FLAG_FIX_SUB_DURATION 1
#define DECODER_FLAG_TS_UNRELIABLE 2
#define DECODER_FLAG_FRAMERATE_FORCED 4
#define DECODER_FLAG_SEND_END_TS 16
#define DECODER_FLAG_BITEXACT 32

// At most this many view requests per decoder (one output mask bit each).
#define DECODER_MAX_VIEWS 64

struct DecoderOptions {
    int flags;  // DECODER_FLAG_*
    const char *name;  // the parent's name ("%d:%d"), or null
    void *log_parent;
    const TQCodec *codec;
    const TQCodecParameters *par;
    HwaccelMethod hwaccel_id;
    TQHWDeviceType hwaccel_device_type;
    const char *hwaccel_device;
    int hwaccel_output_format;  // -1: keep the codec's
    TQRational time_base;       // of the packets
    TQRational framerate;
};

struct DecoderViewRequest {
    ViewSelector vs;
    unsigned out_idx;
};

struct DecoderViewMapEntry {
    int id;
    uint64_t out_mask;  // one bit per view request
};

struct Decoder {
    const TQClass *cls;  // "Decoder"; log name `log_name`, parent `log_parent`
    int type;            // media type of the codec

    uint8_t *subtitle_header;  // owned
    int subtitle_header_size;

    // Read by the main thread only after the decoder's thread ended.
    uint64_t frames_decoded;
    uint64_t samples_decoded;
    uint64_t decode_errors;

    TQCodecContext *dec_ctx;  // owned
    TQFrame *frame;           // owned
    TQFrame *frame_tmp_ref;   // owned; the extra references of frames sent to several outputs
    TQPacket *pkt;            // owned

    TQRational sar_override;
    TQRational framerate_in;
    int flags;
    int apply_cropping;

    int hwaccel_pix_fmt;  // -1: none in use
    HwaccelMethod hwaccel_id;
    TQHWDeviceType hwaccel_device_type;
    int hwaccel_output_format;

    int64_t last_frame_pts;  // in last_frame_tb
    int64_t last_frame_duration_est;
    TQRational last_frame_tb;
    int64_t last_filter_in_rescale_delta;
    int last_frame_sample_rate;

    TQFrame *sub_prev[2];    // owned; the held subtitle and a spare
    TQFrame *sub_heartbeat;  // owned

    Scheduler *sch;  // borrowed
    unsigned sch_idx;
    int index;  // loopback index; -1 for stream decoders

    void *log_parent;
    char log_name[32];
    char *parent_name;  // owned

    int multiview_user_config;
    DecoderViewRequest *views_requested;  // owned
    int nb_views_requested;
    DecoderViewMapEntry *view_map;  // owned
    int nb_view_map;

    TQDictionary *standalone_opts;  // owned
    const TQCodec *standalone_codec;
};

// ---- life cycle ----
// A new decoder registered with the scheduler (with an end-timestamp queue when
// send_end_ts). 0, or ENOMEM / the scheduler's error (nothing is left allocated).
int decoder_alloc(Decoder **pdec, Scheduler *sch, int send_end_ts);
// Allocates and opens a decoder for an input stream; dec_opts' used entries are removed.
// The scheduler decoder index, or an error (the decoder is then freed).
int decoder_open_for_stream(Decoder **pdec, Scheduler *sch, TQDictionary **dec_opts, const DecoderOptions *o,
                            TQFrame *param_out);
int decoder_open_codec(Decoder *d, TQDictionary **dec_opts, const DecoderOptions *o, TQFrame *param_out);
void decoder_warn_view_ids(Decoder *d, const TQDictionary *opts);
// Frees everything the decoder owns; *pdec becomes null. Null is ignored.
void decoder_free(Decoder **pdec);
const char *decoder_log_name(void *ctx);

// A loopback decoder for the encoded output named by arg ("file:stream"); codec_opts and
// codec_name come from its -dec group. 0 or an error.
int loopback_decoder_create(const TQDictionary *codec_opts, const char *codec_name, const char *arg,
                            Scheduler *sch);

// ---- outputs ----
// The decoder output that delivers the view vs (null: the base view). 0 or an error.
int decoder_bind_view_output(Decoder *d, const ViewSelector *vs, SchNodeRef *src);
// Names the filter input "dec%d" and binds the view's output. 0 or an error.
int decoder_bind_filter_input(Decoder *d, InputFilter *ifilter, InputFilterOptions *opts, const ViewSelector *vs,
                              SchNodeRef *src);

// ---- the thread ----
int decoder_thread_main(void *ctx);
// One subtitle packet (null: drain), heartbeat or duration-repair signal. 0 when more
// input is wanted, ERRTAG_EOF after draining, ERRTAG_EXIT or an error.
int decoder_decode_subtitle(Decoder *d, const TQPacket *pkt, TQFrame *frame);

// ---- timestamp steps (on frames already in the packet time base) ----
void decoder_audio_timestamps(Decoder *d, TQFrame *frame);
int decoder_video_timestamps(Decoder *d, TQFrame *frame);
// The subtitle processing of one decoded subtitle frame: with duration repair, holds it
// and sends the one before it. 0, ERRTAG_EXIT or an error.
int decoder_process_subtitle(Decoder *d, TQFrame *frame);

// ---- codec callbacks and hardware ----
int decoder_get_format(TQCodecContext *s, const int *pix_fmts);
int decoder_get_buffer(TQCodecContext *s, TQFrame *frame, int flags);
// Finds or creates the hardware device of the decoder's method. 0 or an error.
int decoder_hw_device_setup(Decoder *d, TQCodecContext *ctx, const TQCodec *codec, const char *device_name);
// Builds the view map from the codec's available views and the requests. 0 or an error.
int decoder_multiview_setup(Decoder *d, TQCodecContext *ctx);
