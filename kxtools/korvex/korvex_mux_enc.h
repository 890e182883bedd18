// The encoded side of output streams: choosing and configuring the encoder, the
// per-media-type encoder settings, the binding to a filter graph output, and the small
// services they use (preset files, the encoder tag, quantiser matrices).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/rational.h"

struct FileOptions;
struct OutputFile;
struct OutputFilter;
struct OutputStream;
struct TQCodec;
struct TQDictionary;
struct TQFormatContext;
struct TQIOContext;
struct TQRcOverride;
struct ViewSelector;

// ---- preset files, encoder tag, matrices ----
// Opens the first preset file found for name (and codec, which may be null) under
// $TQCONV_DATADIR, $HOME/.tqconv and the build's data directory. The result of the last
// attempt: 0 or more with *out open, negative when no file could be opened.
int preset_file_open(const char *name, const char *codec, TQIOContext **out);
// Adds the "encoder" tag of an encoded stream, keeping one that is already there.
// 0 or ENOMEM.
int set_encoder_tag(OutputStream *ost, const char *encoder_name);
// Parses 64 comma-separated coefficients into table. 0 or EINVAL after the message.
int matrix_parse(void *logctx, uint16_t *table, const char *text);
// Reads the key=value lines of an open preset file into *dict, keeping keys already set.
// 0, EINVAL for a line without '=', ENOMEM.
int preset_file_read(void *logctx, TQIOContext *io, TQDictionary **dict);

// ---- parsers of per-stream encoder options ----
// -enc_time_base: "demux" → -1/0, "filter" → -2/0, else a ratio num ≥ 0, den ≥ 1.
// 0 or an error after the message.
int enc_time_base_parse(void *logctx, const char *text, TQRational *tb);
// -rc_override: '/'-separated "start,end,q" triples appended to *list (tq_malloc'ed).
// 0, EINVAL after "error parsing rc_override", ENOMEM.
int rc_override_parse(void *logctx, const char *text, TQRcOverride **list, int *count);
// The pass-1/pass-2 log name "<prefix>-<index>.log" (prefix "korvex2pass" when null).
void pass_log_name(char *buf, size_t size, const char *prefix, int index);
// The pixel format an encoder gets for the -pix_fmt text: a leading '+' sets *keep (and
// "+" alone leaves *fmt untouched); be/le variants are swapped when only the other one is
// supported, and an unsupported format falls back to the best supported one. 0 or EINVAL.
int encoder_pix_fmt_choose(void *logctx, const TQCodec *codec, const char *text, int *keep, int *fmt);

// What decides an encoded video stream's frame-rate mode.
struct FrameRateModeInput {
    int requested;        // FrameRateMode from -fps_mode, FRAME_RATE_MODE_AUTO when not given
    int rate_given;       // -r or -fpsmax is set
    const char *muxer;    // short name of the output format
    int muxer_flags;      // TQFMT_* of the output format
    int single_stream_source;  // the source file has one stream and no -itsoffset
    int copyts;
};
// The FrameRateMode, or EINVAL after the message when -r/-fpsmax contradicts the mode.
int frame_rate_mode_choose(void *logctx, const FrameRateModeInput *in, int *mode);

// ---- per-type set-up and filter binding (called by output_stream_add) ----
int output_stream_setup_video(TQFormatContext *oc, const FileOptions *o, OutputStream *ost, int *keep_pix_fmt,
                              int *fps_mode);
int output_stream_setup_audio(TQFormatContext *oc, const FileOptions *o, OutputStream *ost);
int output_stream_setup_subtitle(OutputFile *of, const FileOptions *o, OutputStream *ost);
// Feeds the encoder of ost from ofilter (a complex graph output) or from a simple graph
// of its input stream. 0 or an error.
int output_stream_bind_filter(OutputFile *of, OutputStream *ost, OutputFilter *ofilter, const FileOptions *o,
                              TQRational enc_time_base, int fps_mode, int keep_pix_fmt, int autoscale,
                              int threads_given, const ViewSelector *view);
// The verbose "Created ... stream from ..." line naming the stream's source.
void output_stream_log_source(OutputStream *ost, const OutputFilter *ofilter);

// ---- the encoder choice and its options ----
// The encoder of ost (null *codec: stream copy) from -c or the muxer's default.
// 0 or an error after "Error selecting an encoder".
int output_stream_choose_encoder(OutputFile *of, const FileOptions *o, OutputStream *ost, const TQCodec **codec);

// What the encoder options ask of the filter binding.
struct EncoderRequest {
    TQRational enc_time_base;  // -1/0 demux, -2/0 filter, 0/0 none
    int autoscale;
    int threads_given;
};
// Preset, autoscale, statistics writers, -enc_time_base and the codec options *options
// (consumed) applied to the encoder context of ost. 0 or an error.
int output_stream_encoder_options(OutputFile *of, const FileOptions *o, OutputStream *ost, TQDictionary **options,
                                  EncoderRequest *req);
