// "concat": n segments, each of v video and a audio streams, played one after the other.
// Frames of later segments that arrive early wait in their input's queue.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"

// Joins segments in time by holding frames back until their segment's turn and shifting their
// timestamps. Inputs are ordered segment by segment, so input cur * per + i feeds output i.
// concat_filter_frame queues a frame or passes it to send_to_output, start_segment fixes the
// segment's origin and empties its queues, and concat_on_eof adds the segment's length to delta_us
// and moves on. Requests on an output pull from the current segment's inputs. These steps share
// cur, started, seg_start_us and delta_us, and a segment must be started before its frames go out.
struct ConcatInput {
    TQFrame **queue;
    unsigned nb_queued;
};

// in has one entry per input pad and is indexed like ctx->inputs. Times are kept in microseconds
// because the streams may have different time bases.
struct ConcatContext {
    const TQClass *cls;
    int nb_segments, nb_streams[2];  // [0] video, [1] audio
    int unsafe;
    int cur;                 // current segment
    int64_t delta_us;        // start of the current segment on the output
    int64_t seg_start_us;    // earliest first timestamp of the current segment's streams (its origin)
    int started;             // seg_start_us is known: the current segment's frames pass straight on
    int64_t seg_end_us;      // end of the furthest frame of the current segment
    ConcatInput *in;
};

#define OFFSET(x) offsetof(ConcatContext, x)
#define F (FLAGS_V | FLAGS_A)
static const TQOption concat_options[] = {
    {"n", "specify the number of segments", OFFSET(nb_segments), TQ_OPT_TYPE_INT, {.i64 = 2}, 1, INT_MAX, F, nullptr},
    {"v", "specify the number of video streams", OFFSET(nb_streams[0]), TQ_OPT_TYPE_INT, {.i64 = 1}, 0, INT_MAX, F,
     nullptr},
    {"a", "specify the number of audio streams", OFFSET(nb_streams[1]), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, F,
     nullptr},
    {"unsafe", "enable unsafe mode", OFFSET(unsafe), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, F, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(concat);

// With n=2, v=1 and a=1 this is 2, and the inputs are in0:v0, in0:a0, in1:v0, in1:a0.
static int streams_per_segment(const ConcatContext *s) { return s->nb_streams[0] + s->nb_streams[1]; }

static int concat_filter_frame(TQFilterLink *inlink, TQFrame *frame);
static int concat_out_config(TQFilterLink *outlink);
static int start_segment(TQFilterContext *ctx);

// A stream of the current segment that has neither a frame waiting nor ended: the
// segment's origin is not known until it has.
static TQFilterLink *stream_lacking_frame(TQFilterContext *ctx, const ConcatContext *s)
{
    int per = streams_per_segment(s);
    for (int i = 0; i < per; i++) {
        int idx = s->cur * per + i;
        if (!ctx->inputs[idx]->eof && !s->in[idx].nb_queued)
            return ctx->inputs[idx];
    }
    return nullptr;
}

static int concat_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    unsigned out_idx = (unsigned)(outlink->srcpad - ctx->output_pads);
    int per = streams_per_segment(s);
    // cur and started are read afresh on each pass, because an input that ends during a request
    // can make concat_on_eof move to another segment.
    while (s->cur < s->nb_segments && !outlink->eof) {
        if (!s->started) {
            TQFilterLink *lack = stream_lacking_frame(ctx, s);
            if (!lack)
                return start_segment(ctx);
            int ret = tqfi_request_frame(lack);
            if (ret != ERRTAG_EOF)
                return ret;
            continue;
        }
        TQFilterLink *in = ctx->inputs[s->cur * per + out_idx];
        if (!in->eof) {
            int ret = tqfi_request_frame(in);
            if (ret != ERRTAG_EOF)
                return ret;
            continue;
        }
        // This stream of the segment is done; ask another stream of the segment so it can end.
        int asked = 0;
        // A segment closes only when all its streams have ended, so a short stream waits for a
        // longer one. If video ends at 10 s and audio runs to 12 s, requests for video pull audio
        // until that ends too.
        for (int i = 0; i < per && !asked; i++) {
            TQFilterLink *other = ctx->inputs[s->cur * per + i];
            if (!other->eof) {
                int ret = tqfi_request_frame(other);
                if (ret != ERRTAG_EOF)
                    return ret;
                asked = 1;
            }
        }
        // All streams have ended, so nothing is left to ask; the move to the next segment belongs
        // to concat_on_eof.
        if (!asked)
            return 0;
    }
    return ERRTAG_EOF;
}

static int concat_init(TQFilterContext *ctx)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    int per = streams_per_segment(s);
    if (per <= 0)
        return TQERROR(EINVAL);
    // The product is formed in 64 bits: 100000 segments of 30000 streams make 3000000000, more
    // than a 32-bit int holds.
    if (int ret = tqfi_check_pad_count(ctx, (int64_t)s->nb_segments * per); ret < 0)
        return ret;
    s->in = static_cast<ConcatInput *>(tq_calloc((size_t)s->nb_segments * per, sizeof(ConcatInput)));
    if (!s->in)
        return TQERROR(ENOMEM);
    // The index arithmetic elsewhere relies on this order of pads: segment, then video before
    // audio, then stream number. The output loop below must keep the same order within a segment.
    for (int seg = 0; seg < s->nb_segments; seg++) {
        for (int t = 0; t < 2; t++) {
            for (int i = 0; i < s->nb_streams[t]; i++) {
                TQFilterPad pad{nullptr, t ? TQMEDIA_TYPE_AUDIO : TQMEDIA_TYPE_VIDEO, concat_filter_frame, nullptr,
                                nullptr};
                std::string name = "in" + std::to_string(seg) + (t ? ":a" : ":v") + std::to_string(i);
                int ret = tqfi_append_inpad(ctx, &pad, name.c_str());
                if (ret < 0)
                    return ret;
            }
        }
    }
    for (int t = 0; t < 2; t++) {
        for (int i = 0; i < s->nb_streams[t]; i++) {
            TQFilterPad pad{nullptr, t ? TQMEDIA_TYPE_AUDIO : TQMEDIA_TYPE_VIDEO, nullptr, concat_request_frame,
                            concat_out_config};
            std::string name = std::string(t ? "out:a" : "out:v") + std::to_string(i);
            int ret = tqfi_append_outpad(ctx, &pad, name.c_str());
            if (ret < 0)
                return ret;
        }
    }
    // Zero is a valid timestamp, so an unknown origin needs its own marker.
    s->seg_start_us = NO_TIMESTAMP;
    return 0;
}

static void concat_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    for (unsigned i = 0; s->in && i < ctx->nb_inputs; i++) {
        for (unsigned j = 0; j < s->in[i].nb_queued; j++)
            tq_frame_free(&s->in[i].queue[j]);
        tq_freep(&s->in[i].queue);
    }
    tq_freep(&s->in);
}

// Later segments must look like the first one, stream by stream.
static int concat_negotiate(TQFilterContext *ctx, int pad, const TQFilterLink *in, TQFilterLink *want)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    int per = streams_per_segment(s);
    // The first segment is accepted as it is, being the model for the rest. The result is 1 to
    // accept, 0 when want has been filled in, or a negative error.
    if (pad < per)
        return 1;
    // pad % per is the same stream in segment 0: with two streams per segment, pad 5 is compared
    // with pad 1.
    const TQFilterLink *ref = ctx->inputs[pad % per];
    int ok = 1;
    if (in->type == TQMEDIA_TYPE_VIDEO) {
        if (in->format != ref->format || in->w != ref->w || in->h != ref->h) {
            want->format = ref->format;
            want->w = ref->w;
            want->h = ref->h;
            ok = 0;
        }
    } else if (in->format != ref->format || in->sample_rate != ref->sample_rate ||
               tq_channel_layout_compare(&in->ch_layout, &ref->ch_layout)) {
        want->format = ref->format;
        want->sample_rate = ref->sample_rate;
        int ret = tq_channel_layout_copy(&want->ch_layout, &ref->ch_layout);
        if (ret < 0)
            return ret;
        ok = 0;
    }
    return ok;
}

// Each output takes the properties of the first segment's stream of the same position.
static int concat_out_config(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    unsigned idx = (unsigned)(outlink->srcpad - ctx->output_pads);
    int ret = tqfi_link_copy_props(outlink, ctx->inputs[idx]);
    // One tick per sample lets an audio output carry exact sample positions, whatever time base
    // the input uses.
    if (ret >= 0 && outlink->type == TQMEDIA_TYPE_AUDIO)
        outlink->time_base = TQRational{1, outlink->sample_rate};
    return ret;
}

static int send_to_output(TQFilterContext *ctx, TQFilterLink *inlink, TQFrame *frame)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    int per = streams_per_segment(s);
    unsigned in_idx = (unsigned)(inlink->dstpad - ctx->input_pads);
    TQFilterLink *outlink = ctx->outputs[in_idx % per];
    int64_t dur = frame->duration;
    if (inlink->type == TQMEDIA_TYPE_AUDIO)
        dur = tq_rescale_q(frame->nb_samples, TQRational{1, inlink->sample_rate}, inlink->time_base);
    if (frame->pts != NO_TIMESTAMP) {
        int64_t start_us = tq_rescale_q(frame->pts, inlink->time_base, TQ_TIME_BASE_Q);
        // This applies when none of the segment's first frames had a timestamp; the first timed
        // frame to come through then sets the origin.
        if (s->seg_start_us == NO_TIMESTAMP)
            s->seg_start_us = start_us;
        int64_t end_us = tq_rescale_q(frame->pts + dur, inlink->time_base, TQ_TIME_BASE_Q);
        // The streams of a segment may end at different times, and the next segment has to start
        // after the longest of them.
        s->seg_end_us = std::max(s->seg_end_us, end_us);
        // A segment with origin 2 s that starts at 5 s on the output has its frame at 2.5 s moved
        // to 5.5 s. Frames without a timestamp skip this and do not extend the segment.
        int64_t out_us = start_us - s->seg_start_us + s->delta_us;
        frame->pts = tq_rescale_q(out_us, TQ_TIME_BASE_Q, outlink->time_base);
    }
    frame->duration = tq_rescale_q(dur, inlink->time_base, outlink->time_base);
    return tqfi_filter_frame(outlink, frame);
}

static int flush_segment_queues(TQFilterContext *ctx)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    int per = streams_per_segment(s);
    for (int i = 0; i < per; i++) {
        unsigned idx = (unsigned)(s->cur * per + i);
        ConcatInput *q = &s->in[idx];
        for (unsigned j = 0; j < q->nb_queued; j++) {
            int ret = send_to_output(ctx, ctx->inputs[idx], q->queue[j]);
            // The frame has been given away, even when the call failed; clearing the slot keeps
            // concat_uninit from freeing it again.
            q->queue[j] = nullptr;
            if (ret < 0)
                return ret;
        }
        q->nb_queued = 0;
        tq_freep(&q->queue);
    }
    return 0;
}

static int concat_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    unsigned in_idx = (unsigned)(inlink->dstpad - ctx->input_pads);
    int seg = (int)in_idx / streams_per_segment(s);
    if (seg == s->cur && s->started)
        return send_to_output(ctx, inlink, frame);
    if (seg < s->cur) {
        tq_frame_free(&frame);
        return 0;
    }
    ConcatInput *q = &s->in[in_idx];
    if (tq_realloc_array(&q->queue, q->nb_queued + 1, sizeof(*q->queue)) < 0) {
        tq_frame_free(&frame);
        return TQERROR(ENOMEM);
    }
    q->queue[q->nb_queued++] = frame;
    // A frame of the current segment may be the one start_segment waits for; those of later
    // segments stay queued.
    return seg == s->cur ? start_segment(ctx) : 0;
}

// The current segment starts once every stream of it has a first frame or has ended: its
// origin is then the earliest of those frames, whichever stream's frame came first.
static int start_segment(TQFilterContext *ctx)
{
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    if (s->started || s->cur >= s->nb_segments || stream_lacking_frame(ctx, s))
        return 0;
    int per = streams_per_segment(s);
    for (int i = 0; i < per; i++) {
        const ConcatInput *q = &s->in[s->cur * per + i];
        if (!q->nb_queued || q->queue[0]->pts == NO_TIMESTAMP)
            continue;
        // If video begins at 100 ms and audio at 80 ms, the origin is 80 ms and video starts 20 ms
        // into the segment, so the offset between the streams is kept.
        int64_t us = tq_rescale_q(q->queue[0]->pts, ctx->inputs[s->cur * per + i]->time_base, TQ_TIME_BASE_Q);
        if (s->seg_start_us == NO_TIMESTAMP || us < s->seg_start_us)
            s->seg_start_us = us;
    }
    // Set before the flush, so that a nested call to start_segment returns at once instead of
    // flushing the same queues again.
    s->started = 1;
    return flush_segment_queues(ctx);
}

static int segment_done(const TQFilterContext *ctx, const ConcatContext *s)
{
    int per = streams_per_segment(s);
    for (int i = 0; i < per; i++)
        if (!ctx->inputs[s->cur * per + i]->eof)
            return 0;
    return 1;
}

// Every end of input may complete the current segment; then the next one starts.
static int concat_on_eof(TQFilterLink *inlink, int64_t)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<ConcatContext *>(ctx->priv);
    // Inputs of later segments may already have ended with their frames queued, so one call can
    // flush and close several segments in turn.
    for (;;) {
        // The stream that ended may be the one the start was waiting for. The segment has to start
        // and send its queues before it is closed, or those frames would never go out.
        int ret = start_segment(ctx);
        if (ret < 0)
            return ret;
        if (s->cur >= s->nb_segments || !segment_done(ctx, s))
            break;
        // A segment that runs from 2 s to 12 s adds 10 s. One without any timestamp adds nothing.
        if (s->seg_start_us != NO_TIMESTAMP)
            s->delta_us += s->seg_end_us - s->seg_start_us;
        s->seg_start_us = NO_TIMESTAMP;
        s->seg_end_us = 0;
        s->started = 0;
        s->cur++;
    }
    if (s->cur >= s->nb_segments)
        return tqfi_outputs_set_eof(ctx, s->delta_us, TQ_TIME_BASE_Q);
    return 0;
}

// There are no static pads here, as concat_init appends them from the n, v and a options.
const TQFilter tq_avf_concat = {
    "concat", "Concatenate audio and video streams.", nullptr, nullptr, 0, 0, &concat_class,
    TQFILTER_FLAG_DYNAMIC_INPUTS | TQFILTER_FLAG_DYNAMIC_OUTPUTS, sizeof(ConcatContext), concat_init, concat_uninit,
    concat_negotiate, concat_on_eof, nullptr,
};
