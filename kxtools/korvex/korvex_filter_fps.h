// The two edges of a filter graph's thread: the frame-rate policy that decides how many
// copies of each filtered video frame reach the encoder, and the rendering of bitmap
// subtitles onto a transparent canvas that feeds a video input of the graph.
//
// Everything here runs on the graph's thread; only the duplicate and drop totals are
// read elsewhere (the progress report), so only they are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "korvex/korvex_opt.h"  // FrameRateMode, FRAME_RATE_MODE_VSCFR
#include "tqutil/rational.h"

struct FilterGraphThread;
struct InputFilter;
struct OutputFilter;
struct TQFrame;
struct TQSubtitle;
struct TQSubtitleRect;

// Frame-rate state of one output of a graph (a member of OutputFilter). The graph's
// binding fills mode, rates, clip and dup_warning and allocates last_frame; the graph's
// free releases last_frame. Zero-initialised otherwise.
struct FrameRateState {
    int mode;                       // FrameRateMode, or FRAME_RATE_MODE_VSCFR
    TQRational framerate;           // "-r", or what the output's time base lock chose
    TQRational framerate_max;       // "-fpsmax"
    const TQRational *framerate_supported;  // 0/0-terminated, borrowed from the encoder; or null
    int framerate_clip;             // 0, or 65535 for encoders that limit rate terms

    TQFrame *last_frame;            // owned: the previous frame, kept for duplication
    int64_t frame_number;           // frames sent so far
    int64_t next_pts;               // in the output's time base; starts at 0, the first slot of a
                                    // constant-rate output
    int64_t frames_prev_hist[3];    // previous-frame copies of the last three decisions, newest first
    int last_dropped;
    int dropped_keyframe;
    uint64_t dup_warning;           // starts at 1000, times 10 at each warning

    std::atomic<uint64_t> nb_frames_dup;
    std::atomic<uint64_t> nb_frames_drop;
};

// Decides how many copies of `frame` (*nb_frames) and of the previous frame
// (*nb_frames_prev, the first slots) the encoder gets, and updates the counters. With a
// frame, its pts is moved to tb_out (minus ts_offset, microseconds) and, for the
// constant-rate and timestamp-keeping modes, its duration set in tb_out units. Null
// frame: end of stream, only after at least one frame was sent. The log goes to logctx.
void frame_rate_sync_decide(FrameRateState *fps, void *logctx, TQRational tb_out, int64_t ts_offset,
                            TQFrame *frame, int64_t *nb_frames, int64_t *nb_frames_prev);

// Hands one filtered frame of `ofp` to its consumer, as many times as the frame-rate
// policy asks for video; null closes the output (an output that never produced a frame
// first sends a parameters-only frame so its encoder can still open). 0, also when the
// consumer is finished; else an error. The frame's data are taken or released.
int output_filter_send_frame(OutputFilter *ofp, FilterGraphThread *fgt, TQFrame *frame);

// Sub2video state of a subtitle-fed video input (a member of InputFilter).
struct Sub2VideoState {
    TQFrame *frame;       // owned canvas; allocated when the input is bound
    int64_t last_pts;     // in the input's time base; NO_TIMESTAMP when none yet
    int64_t end_pts;      // end of the current picture; NO_TIMESTAMP when none yet
    int initialize;       // set at each configuration: the next heartbeat starts a picture
};

// The subtitle path of an input: a subtitle frame (a TQSubtitle in buf[0]), a heartbeat
// (a frame without data) or null (end of stream). With `buffer` set (the graph is not
// configured yet) frames are queued on the input instead. 0 or an error.
int input_filter_send_frame(InputFilter *ifp, TQFrame *frame, int buffer);

// Paints `sub` (or a blank canvas when null) and pushes it into the input's source,
// timed from the subtitle or, without one, from heartbeat_pts (input time base).
void subtitle_canvas_push(InputFilter *ifp, int64_t heartbeat_pts, const TQSubtitle *sub);

// Paints one subtitle rectangle onto a bgra canvas: 0, or a negative error when the
// rectangle is not a bitmap (EINVAL) or does not fit the canvas (ERANGE), with its
// warning logged on logctx and nothing drawn.
int subtitle_canvas_draw_rect(TQFrame *canvas, const TQSubtitleRect *r, void *logctx);
