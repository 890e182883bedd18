// The output edge of a graph: the frame-rate policy (how many copies of each filtered
// video frame, and of the one before it, the consumer receives) and the sending itself,
// including the close of an output.
#include "korvex/korvex_filter_fps.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

#include "korvex/korvex.h"
#include "korvex/korvex_filter.h"

#include "tqutil/checked_math.h"
#include "tqutil/channel_layout.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"
#include "tqutil/media_names.h"
#include "tqutil/side_data.h"

// The frame's position in tb_out as an exact fraction: the rescale runs at up to 16 extra
// bits of precision so that a frame lying between two output ticks is recognised as such.
// A position that is not whole is pushed 2^-17 away from zero so that rounding it later
// never lands on the tick it merely touches. The frame itself moves to tb_out.
static double frame_sync_position(TQFrame *frame, TQRational tb_out, int64_t ts_offset, void *logctx)
{
    if (frame->pts == NO_TIMESTAMP)
        return (double)NO_TIMESTAMP;

    TQRational tb = tb_out;
    int extra_bits = tq_clip(29 - tq_log2((unsigned)tb.den), 0, 16);
    tb.den <<= extra_bits;
    double pos = (double)(tq_rescale_q(frame->pts, frame->time_base, tb) - tq_rescale_q(ts_offset, TQ_TIME_BASE_Q, tb));
    pos /= (double)(1 << extra_bits);
    if (pos != (double)std::llrint(pos))
        pos += (pos > 0 ? 1.0 : -1.0) / (double)(1 << 17);

    frame->pts = tq_rescale_q(frame->pts, frame->time_base, tb_out) - tq_rescale_q(ts_offset, TQ_TIME_BASE_Q, tb_out);
    frame->time_base = tb_out;

    if (runtime_settings.debug_ts)
        tq_log(logctx, LOG_LEVEL_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
               tq_ts2str(frame->pts).str, tq_ts2timestr(frame->pts, tb_out).str, pos, tb_out.num, tb_out.den);
    return pos;
}

static int64_t median_of_three(const int64_t v[3])
{
    int64_t lo = std::min(v[0], v[1]), hi = std::max(v[0], v[1]);
    return std::max(lo, std::min(hi, v[2]));
}

// Copies for one frame under the output's mode; sync_ipts and duration are in tb_out.
static void decide_for_frame(FrameRateState *fps, void *logctx, TQFrame *frame, double sync_ipts, double duration,
                             int64_t *nb_frames, int64_t *nb_frames_prev)
{
    double delta0 = sync_ipts - (double)fps->next_pts;  // how late the frame starts
    double delta = delta0 + duration;                    // how far its end lies past next_pts
    *nb_frames = 1;
    *nb_frames_prev = 0;

    // A frame that starts before next_pts but ends after it is cut to the part that is
    // still to come.
    if (delta0 < 0 && delta > 0 && fps->mode != FRAME_RATE_MODE_PASSTHROUGH) {
        if (delta0 < -0.6)
            tq_log(logctx, LOG_LEVEL_VERBOSE, "Past duration %f too large\n", -delta0);
        else
            tq_log(logctx, LOG_LEVEL_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
        sync_ipts = (double)fps->next_pts;
        duration = delta;
        delta0 = 0;
    }

    switch (fps->mode) {
    case FRAME_RATE_MODE_VSCFR:
        if (fps->frame_number == 0 && delta0 >= 0.5) {
            tq_log(logctx, LOG_LEVEL_DEBUG, "Not duplicating %d initial frames\n", (int)std::lrintf((float)delta0));
            delta = duration;
            delta0 = 0;
            fps->next_pts = std::llrint(sync_ipts);
        }
        [[fallthrough]];
    case FRAME_RATE_MODE_CFR: {
        float drop_threshold = runtime_settings.frame_drop_threshold;
        if (drop_threshold != 0 && delta < drop_threshold && fps->frame_number)
            *nb_frames = 0;
        else if (delta < -1.1)
            *nb_frames = 0;
        else if (delta > 1.1) {
            *nb_frames = std::llrintf((float)delta);
            if (delta0 > 1.1)
                *nb_frames_prev = std::llrintf((float)(delta0 - 0.6));
        }
        frame->duration = 1;
        break;
    }
    case FRAME_RATE_MODE_VFR:
        if (delta <= -0.6)
            *nb_frames = 0;
        else if (delta > 0.6)
            fps->next_pts = std::llrint(sync_ipts);
        frame->duration = std::llrint(duration);
        break;
    case FRAME_RATE_MODE_PASSTHROUGH:
        fps->next_pts = std::llrint(sync_ipts);
        frame->duration = std::llrint(duration);
        break;
    default:
        break;
    }
}

// Counts what the decision drops and duplicates. The previous frame is dropped when it
// was held back (last_dropped) and gets no slot now.
static void account_decision(FrameRateState *fps, void *logctx, TQFrame *frame, int64_t *nb_frames,
                             int64_t *nb_frames_prev)
{
    std::memmove(fps->frames_prev_hist + 1, fps->frames_prev_hist, sizeof(fps->frames_prev_hist[0]) * 2);
    fps->frames_prev_hist[0] = *nb_frames_prev;

    if (*nb_frames_prev == 0 && fps->last_dropped) {
        fps->nb_frames_drop.fetch_add(1);
        tq_log(logctx, LOG_LEVEL_VERBOSE, "*** dropping frame %" PRId64 " at ts %" PRId64 "\n", fps->frame_number,
               fps->last_frame ? fps->last_frame->pts : NO_TIMESTAMP);
    }

    int64_t allowed = (*nb_frames_prev && fps->last_dropped ? 1 : 0) + (*nb_frames > *nb_frames_prev ? 1 : 0);
    if (*nb_frames > allowed) {
        if ((float)*nb_frames > runtime_settings.dts_error_threshold * 30.0f) {
            tq_log(logctx, LOG_LEVEL_ERROR, "%" PRId64 " frame duplication too large, skipping\n", *nb_frames - 1);
            fps->nb_frames_drop.fetch_add(1);
            *nb_frames = 0;
            return;
        }
        uint64_t before = fps->nb_frames_dup.fetch_add((uint64_t)(*nb_frames - allowed));
        tq_log(logctx, LOG_LEVEL_VERBOSE, "*** %" PRId64 " dup!\n", *nb_frames - 1);
        if (before > fps->dup_warning) {
            tq_log(logctx, LOG_LEVEL_WARNING, "More than %" PRIu64 " frames duplicated\n", fps->dup_warning);
            fps->dup_warning *= 10;
        }
    }

    fps->last_dropped = frame && *nb_frames == *nb_frames_prev;
    // Stays set until a sent frame takes over the key flag, however many frames are
    // dropped in between.
    if (fps->last_dropped && (frame->flags & TQ_FRAME_FLAG_KEY))
        fps->dropped_keyframe = 1;
}

void frame_rate_sync_decide(FrameRateState *fps, void *logctx, TQRational tb_out, int64_t ts_offset,
                            TQFrame *frame, int64_t *nb_frames, int64_t *nb_frames_prev)
{
    if (!frame) {
        // The end repeats the last frame as often as recent decisions repeated theirs. A
        // held-back last frame that gets no slot is counted as dropped once, below.
        *nb_frames_prev = *nb_frames = median_of_three(fps->frames_prev_hist);
    } else {
        double duration = (double)frame->duration * tq_q2d(frame->time_base) / tq_q2d(tb_out);
        double sync_ipts = frame_sync_position(frame, tb_out, ts_offset, logctx);
        decide_for_frame(fps, logctx, frame, sync_ipts, duration, nb_frames, nb_frames_prev);
    }
    account_decision(fps, logctx, frame, nb_frames, nb_frames_prev);
}

// ---- sending to the consumer ----

// The consumer of `ofp` is done or failed: the output is closed once and counted.
static int output_send_failed(OutputFilter *ofp, FilterGraphThread *fgt, TQFrame *frame_out, int ret)
{
    FilterGraph *fg = ofp->graph;
    tq_frame_unref(frame_out);
    if (!fgt->eof_out[ofp->index]) {
        fgt->eof_out[ofp->index] = 1;
        fg->nb_outputs_done++;
    }
    return ret == ERRTAG_EOF ? 0 : ret;
}

// Audio keeps its own timestamps (moved to tb_out); a frame without one follows the last.
static void audio_frame_retime(OutputFilter *ofp, TQFrame *frame)
{
    TQRational tb_out = ofp->tb_out;
    if (frame->pts == NO_TIMESTAMP)
        frame->pts = ofp->fps.next_pts;
    else
        frame->pts = tq_rescale_q(frame->pts, frame->time_base, tb_out) -
                     tq_rescale_q(ofp->ts_offset, TQ_TIME_BASE_Q, tb_out);
    frame->time_base = tb_out;
    frame->duration = tq_rescale_q(frame->nb_samples, TQRational{1, frame->sample_rate}, tb_out);
    ofp->fps.next_pts = tq_ts_sat_add(frame->pts, frame->duration);
}

// The output's side data as configured: the sink's once the graph was configured.
static int parameters_frame_side_data(OutputFilter *ofp, FramePrivateData *fd)
{
    TQFrameSideData *const *sd = ofp->filter ? ofp->sink_side_data : ofp->side_data;
    int nb = ofp->filter ? ofp->nb_sink_side_data : ofp->nb_side_data;
    tq_frame_side_data_free(&fd->side_data, &fd->side_data_count);
    return nb ? tq_frame_side_data_clone_list(&fd->side_data, &fd->side_data_count, sd, nb, 0) : 0;
}

// An output that never produced a frame still lets its encoder open, from the parameters
// the sink was configured with.
static int output_send_parameters_frame(OutputFilter *ofp, FilterGraphThread *fgt)
{
    TQFrame *frame = fgt->frame;
    tq_frame_unref(frame);
    frame->time_base = ofp->tb_out;
    frame->format = ofp->format;
    frame->width = ofp->width;
    frame->height = ofp->height;
    frame->sample_aspect_ratio = ofp->sample_aspect_ratio;
    frame->sample_rate = ofp->sample_rate;
    int ret = ofp->ch_layout.nb_channels ? tq_channel_layout_copy(&frame->ch_layout, &ofp->ch_layout) : 0;
    if (ret < 0)
        goto fail;
    {
        FramePrivateData *fd = frame_private_data_writable(frame);
        ret = fd ? parameters_frame_side_data(ofp, fd) : TQERROR(ENOMEM);
        if (ret < 0)
            goto fail;
        fd->filter_frame_rate = ofp->fps.framerate;
    }

    tq_log(ofp, LOG_LEVEL_WARNING, "No filtered frames for output stream, trying to initialize anyway.\n");
    ret = scheduler_filter_send(ofp->graph->sch, ofp->graph->sch_idx, ofp->index, frame);
    if (ret < 0)
        goto fail;
    return 0;
fail:
    tq_frame_unref(frame);
    return ret;
}

static int output_close(OutputFilter *ofp, FilterGraphThread *fgt)
{
    if (!fgt->got_frame) {
        int ret = output_send_parameters_frame(ofp, fgt);
        if (ret < 0)
            return ret;
    }
    fgt->eof_out[ofp->index] = 1;
    int ret = scheduler_filter_send(ofp->graph->sch, ofp->graph->sch_idx, ofp->index, nullptr);
    return ret == ERRTAG_EOF ? 0 : ret;
}

// The source of copy i: the held previous frame for its slots, else the current frame
// (null at the end of the stream).
static TQFrame *video_copy_source(OutputFilter *ofp, TQFrame *frame, int64_t i, int64_t nb_frames_prev)
{
    TQFrame *last = ofp->fps.last_frame;
    if (i < nb_frames_prev && last && last->buf[0])
        return last;
    return frame;
}

int output_filter_send_frame(OutputFilter *ofp, FilterGraphThread *fgt, TQFrame *frame)
{
    FilterGraph *fg = ofp->graph;
    FrameRateState *fps = &ofp->fps;
    int is_video = ofp->type == TQMEDIA_TYPE_VIDEO;
    int64_t nb_frames = frame ? 1 : 0, nb_frames_prev = 0;

    if (is_video && (frame || fgt->got_frame))
        frame_rate_sync_decide(fps, ofp, ofp->tb_out, ofp->ts_offset, frame, &nb_frames, &nb_frames_prev);

    for (int64_t i = 0; i < nb_frames; i++) {
        TQFrame *frame_out;
        if (is_video) {
            TQFrame *src = video_copy_source(ofp, frame, i, nb_frames_prev);
            if (!src)
                break;
            frame_out = fg->frame_enc;
            int ret = tq_frame_ref(frame_out, src);
            if (ret < 0)
                return ret;
            frame_out->pts = fps->next_pts;
            if (fps->dropped_keyframe) {
                frame_out->flags |= TQ_FRAME_FLAG_KEY;
                fps->dropped_keyframe = 0;
            }
        } else {
            frame_out = frame;
            audio_frame_retime(ofp, frame_out);
        }

        int ret = scheduler_filter_send(fg->sch, fg->sch_idx, ofp->index, frame_out);
        if (ret < 0)
            return output_send_failed(ofp, fgt, frame_out, ret);

        if (is_video) {
            fps->frame_number++;
            fps->next_pts++;
            // Only the first copy of a key frame is a key frame.
            if (i == nb_frames_prev && frame)
                frame->flags &= ~TQ_FRAME_FLAG_KEY;
        }
        fgt->got_frame = 1;
    }

    if (frame && fps->last_frame) {
        tq_frame_unref(fps->last_frame);
        tq_frame_move_ref(fps->last_frame, frame);
    }
    if (!frame)
        return output_close(ofp, fgt);
    return 0;
}
