// A subtitle stream feeding a video input: each subtitle becomes a bgra picture that
// stays on screen until its end time; heartbeats from the demuxer push the current
// picture again so that the graph never waits for the next subtitle.
#include <cstring>

#include "korvex/korvex_filter.h"
#include "korvex/korvex_filter_fps.h"

#include "tqcodec/tqcodec.h"
#include "tqfilter/buffersrc.h"
#include "tqutil/buffer.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/fifo.h"
#include "tqutil/frame.h"
#include "tqutil/log.h"
#include "tqutil/mathematics.h"

// Replaces the canvas by a new, fully transparent one. A new buffer rather than a clear
// in place: the graph may still hold the previous picture.
static int canvas_blank(InputFilter *ifp)
{
    TQFrame *canvas = ifp->sub2video.frame;
    if (!canvas)
        return TQERROR(ENOMEM);
    tq_frame_unref(canvas);
    canvas->width = ifp->width;
    canvas->height = ifp->height;
    canvas->format = ifp->format;
    canvas->colorspace = ifp->color_space;
    canvas->color_range = ifp->color_range;
    canvas->alpha_mode = ifp->alpha_mode;
    int ret = tq_frame_get_buffer(canvas, 0);
    if (ret < 0)
        return ret;
    std::memset(canvas->data[0], 0, (size_t)canvas->height * canvas->linesize[0]);
    return 0;
}

// Pushes the canvas at pts, keeping our reference so it can be pushed again.
static void canvas_push_ref(InputFilter *ifp, int64_t pts)
{
    TQFrame *canvas = ifp->sub2video.frame;
    ifp->sub2video.last_pts = canvas->pts = pts;
    int ret = tq_buffersrc_add_frame_flags(ifp->filter, canvas, TQ_BUFFERSRC_FLAG_KEEP_REF | TQ_BUFFERSRC_FLAG_PUSH);
    if (ret < 0 && ret != ERRTAG_EOF) {
        char err[128];
        tq_strerror(ret, err, sizeof(err));
        tq_log(ifp->graph, LOG_LEVEL_WARNING, "Error while add the frame to buffer source(%s).\n", err);
    }
}

void subtitle_canvas_push(InputFilter *ifp, int64_t heartbeat_pts, const TQSubtitle *sub)
{
    Sub2VideoState *s2v = &ifp->sub2video;
    int64_t pts, end_pts;
    if (sub) {
        pts = tq_rescale_q(sub->pts + sub->start_display_time * 1000LL, TQ_TIME_BASE_Q, ifp->time_base);
        end_pts = tq_rescale_q(sub->pts + sub->end_display_time * 1000LL, TQ_TIME_BASE_Q, ifp->time_base);
    } else {
        // A first picture starts at the heartbeat; a later blank one where the last
        // subtitle ended, and lasts until the next subtitle.
        pts = s2v->initialize ? heartbeat_pts : s2v->end_pts;
        end_pts = INT64_MAX;
    }

    if (canvas_blank(ifp) < 0) {
        tq_log(ifp->graph, LOG_LEVEL_ERROR, "Impossible to get a blank canvas.\n");
        return;
    }
    for (unsigned i = 0; sub && i < sub->num_rects; i++)
        subtitle_canvas_draw_rect(s2v->frame, sub->rects[i], ifp->graph);

    canvas_push_ref(ifp, pts);
    s2v->end_pts = end_pts;
    s2v->initialize = 0;
}

// Frames that arrive before the graph exists wait on the input, in order.
static int input_queue_frame(InputFilter *ifp, TQFrame *frame)
{
    if (!frame)
        return 0;
    TQFrame *tmp = tq_frame_alloc();
    if (!tmp)
        return TQERROR(ENOMEM);
    tq_frame_move_ref(tmp, frame);
    int ret = tq_fifo_write(ifp->frame_queue, &tmp, 1);
    if (ret < 0) {
        tq_frame_move_ref(frame, tmp);
        tq_frame_free(&tmp);
    }
    return ret;
}

static void canvas_heartbeat(InputFilter *ifp, int64_t pts, TQRational tb)
{
    Sub2VideoState *s2v = &ifp->sub2video;
    int64_t pts2 = tq_rescale_q(pts, tb, ifp->time_base) - 1;
    // The picture on screen is already ahead of this heartbeat.
    if (pts2 <= s2v->last_pts)
        return;
    if (pts2 >= s2v->end_pts || s2v->initialize)
        subtitle_canvas_push(ifp, pts2 + 1, nullptr);
    else
        canvas_push_ref(ifp, pts2);
}

int input_filter_send_frame(InputFilter *ifp, TQFrame *frame, int buffer)
{
    if (buffer)
        return input_queue_frame(ifp, frame);

    if (frame && !frame->buf[0]) {
        canvas_heartbeat(ifp, frame->pts, frame->time_base);
        return 0;
    }

    if (!frame) {
        if (ifp->sub2video.end_pts < INT64_MAX)
            subtitle_canvas_push(ifp, INT64_MAX, nullptr);
        return tq_buffersrc_add_frame(ifp->filter, nullptr);
    }

    // A subtitle decoder may know the picture size the subtitles were authored for.
    ifp->width = frame->width ? frame->width : ifp->width;
    ifp->height = frame->height ? frame->height : ifp->height;
    subtitle_canvas_push(ifp, NO_TIMESTAMP, reinterpret_cast<const TQSubtitle *>(frame->buf[0]->data));
    return 0;
}
