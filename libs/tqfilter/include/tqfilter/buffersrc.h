// Feeding frames into a graph through "buffer" (video) and "abuffer" (audio).
#pragma once

#include "tqfilter/tqfilter.h"

// Deliver the frame through the graph at once, instead of on the next request.
#define TQ_BUFFERSRC_FLAG_PUSH     4
// Keep the caller's frame: the source takes a new reference.
#define TQ_BUFFERSRC_FLAG_KEEP_REF 8

// Stream parameters given to a source before initialisation. Fields at their defaults
// (-1, 0, 0/1, unspecified, null) leave the source's options as they are.
struct TQBufferSrcParameters {
    int format;
    TQRational time_base;
    int width, height;
    TQRational sample_aspect_ratio;
    TQRational frame_rate;
    TQBufferRef *hw_frames_ctx;   // referenced, not taken
    int sample_rate;
    TQChannelLayout ch_layout;
    TQColorSpace color_space;
    TQColorRange color_range;
    TQAlphaMode alpha_mode;
    TQFrameSideData **side_data;  // copied
    int nb_side_data;
};

// Parameters at their defaults; free with tq_freep (tq_free releases nothing inside).
TQBufferSrcParameters *tq_buffersrc_parameters_alloc(void);
// Copies the set fields of param into the source. 0 or an error.
int tq_buffersrc_parameters_set(TQFilterContext *ctx, TQBufferSrcParameters *param);

// Adds a frame (null: end of stream at the last pts). After the end: ERRTAG_EOF.
// Without KEEP_REF the frame's references are taken and it is reset.
int tq_buffersrc_add_frame_flags(TQFilterContext *ctx, TQFrame *frame, int flags);
int tq_buffersrc_add_frame(TQFilterContext *ctx, TQFrame *frame);
// Ends the stream at pts (in the source's time base). 0 or an error.
int tq_buffersrc_close(TQFilterContext *ctx, int64_t pts, unsigned flags);
// How often the graph asked this source for a frame it did not have.
unsigned tq_buffersrc_get_nb_failed_requests(TQFilterContext *buffer_src);
// 0 while open; ERRTAG_EOF once the stream ended and the downstream end is reached.
int tq_buffersrc_get_status(TQFilterContext *ctx);
