// Output streams with a real encoder for the encoder tests: an output file whose streams
// have container streams, frames with private data, and a few registered test codecs.
#pragma once

#include <initializer_list>
#include <string>

#include "korvex/korvex.h"
#include "korvex/korvex_enc.h"
#include "korvex/korvex_mux.h"
#include "korvex_mux_fixture.h"
#include "tqcodec/tqcodec.h"
#include "tqutil/frame.h"

// Test encoders registered once per process: "enctest_audio" (an audio codec whose open
// keeps the bit rate), "enctest_codec2" (the same under the low-rate codec's id),
// "enctest_mjpeg" (a video codec with that id), "enctest_broken" (open fails) and
// "enctest_experimental", "enctest_hwvideo" (takes a cuda or a vaapi device) and "enctest_dvbsub" (a subtitle codec with the broadcast bitmap
// id whose packets describe the subtitle it was given).
void enc_register_test_codecs();

struct EncFixture {
    OutputFile *of = nullptr;
    OutputStream *ost = nullptr;
    // A stream of type with an encoder of codec_name; no scheduler stream, so opening
    // does not wait for a muxer.
    EncFixture(int type, const char *codec_name);
    ~EncFixture();
    Encoder *enc() { return ost->enc; }
    TQCodecContext *ctx() { return ost->enc->enc_ctx; }
};

// Frames with private data, as the filter graph hands them out.
TQFrame *enc_audio_frame(int64_t pts, int nb_samples, int rate, int channels);
TQFrame *enc_video_frame(int64_t pts, int width, int height, TQRational tb);
// A frame carrying a decoded subtitle of text rectangles (pts in microseconds), as
// decoders send them; NO_TIMESTAMP is allowed.
TQFrame *enc_subtitle_frame(int64_t pts, uint32_t start_ms, uint32_t end_ms, std::initializer_list<const char *> texts);
// Frame private data, made when missing.
FramePrivateData *enc_private(TQFrame *frame);
