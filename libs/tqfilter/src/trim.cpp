// "trim" and "atrim": keep the part of the stream between a start and an end.
// Times are compared with the frames' own timestamps; audio is cut to the sample.
#include <cerrno>
#include <climits>
#include <cstring>
#include <algorithm>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/samplefmt.h"

// Passes on one stretch of a stream, drops what lies before it and signals the end of the stream
// once an end bound is reached. trim_config_input first turns the time options into the unit used
// for comparing: the link's time base for video, samples for audio. The frame callbacks then test
// number, timestamp and duration bounds together. Video frames are kept or dropped whole, while
// atrim cuts a frame that straddles a bound. Both finish through trim_finish, which sets eof, and
// frames arriving after that are freed.
struct TrimContext {
    const TQClass *cls;
    int64_t start_time, end_time, duration;  // microseconds; INT64_MAX / 0 when unset
    int64_t start_pts, end_pts;              // in the input time base; NO_TIMESTAMP when unset
    int64_t start_frame, end_frame;          // frames or samples; -1 / INT64_MAX when unset
    int64_t first_pts;                       // of the first kept frame (duration counts from it)
    int64_t nb_in;                           // frames (video) or samples (audio) seen
    int64_t dur_tb;                          // duration in the input time base
    int eof;
};

#define OFFSET(x) offsetof(TrimContext, x)
// Options shared by both filters, with F as their flags. Pairs such as start and starti write the
// same field in two notations, so the one set last counts. The defaults are the "unset" marks that
// trim_config_input tests for.
#define COMMON(F)                                                                                                  \
    {"start", "Timestamp of the first frame that should be passed", OFFSET(start_time), TQ_OPT_TYPE_DURATION,       \
     {.i64 = INT64_MAX}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                        \
    {"starti", "Timestamp of the first frame that should be passed", OFFSET(start_time), TQ_OPT_TYPE_INT64,        \
     {.i64 = INT64_MAX}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                        \
    {"end", "Timestamp of the first frame that should be dropped again", OFFSET(end_time), TQ_OPT_TYPE_DURATION,   \
     {.i64 = INT64_MAX}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                        \
    {"endi", "Timestamp of the first frame that should be dropped again", OFFSET(end_time), TQ_OPT_TYPE_INT64,     \
     {.i64 = INT64_MAX}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                        \
    {"start_pts", "Timestamp of the first frame that should be passed", OFFSET(start_pts), TQ_OPT_TYPE_INT64,       \
     {.i64 = NO_TIMESTAMP}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                     \
    {"end_pts", "Timestamp of the first frame that should be dropped again", OFFSET(end_pts), TQ_OPT_TYPE_INT64,    \
     {.i64 = NO_TIMESTAMP}, (double)INT64_MIN, (double)INT64_MAX, F, nullptr},                                     \
    {"duration", "Maximum duration of the output", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = 0}, 0,           \
     (double)INT64_MAX, F, nullptr},                                                                              \
    {"durationi", "Maximum duration of the output", OFFSET(duration), TQ_OPT_TYPE_INT64, {.i64 = 0}, 0,             \
     (double)INT64_MAX, F, nullptr}

static const TQOption trim_options[] = {
    COMMON(FLAGS_V),
    {"start_frame", "Number of the first frame that should be passed to the output", OFFSET(start_frame),
     TQ_OPT_TYPE_INT64, {.i64 = -1}, -1, (double)INT64_MAX, FLAGS_V, nullptr},
    {"end_frame", "Number of the first frame that should be dropped again", OFFSET(end_frame), TQ_OPT_TYPE_INT64,
     {.i64 = INT64_MAX}, 0, (double)INT64_MAX, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption atrim_options[] = {
    COMMON(FLAGS_A),
    {"start_sample", "Number of the first audio sample that should be passed to the output", OFFSET(start_frame),
     TQ_OPT_TYPE_INT64, {.i64 = -1}, -1, (double)INT64_MAX, FLAGS_A, nullptr},
    {"end_sample", "Number of the first audio sample that should be dropped again", OFFSET(end_frame),
     TQ_OPT_TYPE_INT64, {.i64 = INT64_MAX}, 0, (double)INT64_MAX, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(trim);
TQFILTER_DEFINE_CLASS(atrim);

static int trim_config_input(TQFilterLink *inlink)
{
    auto *s = static_cast<TrimContext *>(inlink->dst->priv);
    // Audio bounds are kept in samples so that cuts land on exact samples.
    TQRational tb = inlink->type == TQMEDIA_TYPE_AUDIO ? TQRational{1, inlink->sample_rate} : inlink->time_base;
    // For video, a time and a pts bound given together are merged to the wider range: the earlier
    // start and the later end. In a time base of 1/25, start = 2 s becomes 50, and a start_pts of
    // 40 would stay in force.
    if (s->start_time != INT64_MAX) {
        int64_t p = tq_rescale_q(s->start_time, TQ_TIME_BASE_Q, tb);
        if (s->start_pts == NO_TIMESTAMP || p < s->start_pts)
            s->start_pts = p;
    } else if (s->start_pts != NO_TIMESTAMP && inlink->type == TQMEDIA_TYPE_AUDIO) {
        // Only a pts bound was given, so it just changes unit. With a time base of 1/1000 and
        // 48000 Hz, 500 becomes sample 24000.
        s->start_pts = tq_rescale_q(s->start_pts, inlink->time_base, tb);
    }
    if (s->end_time != INT64_MAX) {
        int64_t p = tq_rescale_q(s->end_time, TQ_TIME_BASE_Q, tb);
        if (s->end_pts == NO_TIMESTAMP || p > s->end_pts)
            s->end_pts = p;
    } else if (s->end_pts != NO_TIMESTAMP && inlink->type == TQMEDIA_TYPE_AUDIO) {
        s->end_pts = tq_rescale_q(s->end_pts, inlink->time_base, tb);
    }
    s->dur_tb = s->duration ? tq_rescale_q(s->duration, TQ_TIME_BASE_Q, tb) : 0;
    // Zero is a valid pts, so "no frame kept yet" needs its own mark.
    s->first_pts = NO_TIMESTAMP;
    return 0;
}

static int trim_finish(TQFilterContext *ctx, int64_t pts, TQRational tb)
{
    auto *s = static_cast<TrimContext *>(ctx->priv);
    // From here on the frame callbacks free whatever still comes in.
    s->eof = 1;
    return tqfi_outputs_set_eof(ctx, pts, tb);
}

static int trim_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<TrimContext *>(ctx->priv);
    // n is the number of this frame counted from 0, and dropped frames count too.
    int64_t n = s->nb_in++;
    if (s->eof) {
        tq_frame_free(&frame);
        return 0;
    }
    int drop = 0, end = 0;
    // A frame has to meet both the number and the pts bound to be kept. One without a pts is
    // judged by its number alone.
    if (s->start_frame >= 0 && n < s->start_frame)
        drop = 1;
    if (frame->pts != NO_TIMESTAMP && s->start_pts != NO_TIMESTAMP && frame->pts < s->start_pts)
        drop = 1;
    // End bounds are exclusive: end_frame = 5 passes frames 0 to 4 and ends at frame 5.
    if (n >= s->end_frame)
        end = 1;
    if (frame->pts != NO_TIMESTAMP && s->end_pts != NO_TIMESTAMP && frame->pts >= s->end_pts)
        end = 1;
    // The duration runs from the first frame that passed the other tests, not from the start of
    // the stream. With first_pts = 100 and dur_tb = 50, the frame at 150 ends the output.
    if (!drop && !end && s->dur_tb && frame->pts != NO_TIMESTAMP) {
        if (s->first_pts == NO_TIMESTAMP)
            s->first_pts = frame->pts;
        if (frame->pts - s->first_pts >= s->dur_tb)
            end = 1;
    }
    // Tested before drop, so a frame past the end finishes the stream even if it also lies before
    // the start.
    if (end) {
        // Read before the frame is freed; it becomes the end time of the output.
        int64_t pts = frame->pts;
        tq_frame_free(&frame);
        return trim_finish(ctx, pts, inlink->time_base);
    }
    if (drop) {
        tq_frame_free(&frame);
        return 0;
    }
    return tqfi_filter_frame(ctx->outputs[0], frame);
}

// Cuts samples [skip, skip + keep) out of frame into a new frame.
static TQFrame *cut_samples(TQFilterLink *outlink, TQFrame *in, int skip, int keep)
{
    // The input frame is left to the caller, also when no buffer can be had. The caller sets the
    // pts and duration that fit the cut.
    TQFrame *out = tqfi_get_audio_buffer(outlink, keep);
    if (!out)
        return nullptr;
    tq_frame_copy_props(out, in);
    tq_samples_copy(out->extended_data, in->extended_data, 0, skip, keep, in->ch_layout.nb_channels, in->format);
    return out;
}

static int atrim_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<TrimContext *>(ctx->priv);
    TQRational sr_tb{1, inlink->sample_rate};
    // Sample numbers count from the first sample received, whatever its pts, so start_sample and
    // end_sample use this count while the time bounds use pos.
    int64_t first_sample = s->nb_in;
    s->nb_in += frame->nb_samples;
    if (s->eof) {
        tq_frame_free(&frame);
        return 0;
    }
    // Position of the frame in samples: from its pts when it has one, else by counting.
    int64_t pos = frame->pts != NO_TIMESTAMP ? tq_rescale_q(frame->pts, inlink->time_base, sr_tb) : first_sample;
    int64_t lo = 0, hi = frame->nb_samples;  // kept range inside the frame
    if (s->start_frame >= 0)
        lo = tq_clip(s->start_frame - first_sample, (int64_t)0, hi);
    // The later of the two starts wins. With start_pts = 1440 and frames of 1024 samples, the
    // frame at 0 gets lo = 1024 and is dropped whole, and the frame at 1024 gets lo = 416, keeping
    // 608 samples.
    if (s->start_pts != NO_TIMESTAMP)
        lo = tq_clip(std::max(lo, s->start_pts - pos), (int64_t)0, hi);
    // Once the end lies before this frame the difference is negative and is clipped to 0, which
    // leaves an empty range.
    if (s->end_frame != INT64_MAX)
        hi = tq_clip(s->end_frame - first_sample, (int64_t)0, hi);
    if (s->end_pts != NO_TIMESTAMP)
        hi = tq_clip(std::min(hi, s->end_pts - pos), (int64_t)0, hi);
    // Only a frame with something left to keep may start the duration. Continuing with first_pts =
    // 1440 and dur_tb = 2000, the end is sample 3440, so the frame at 3072 gets hi = 368, and 608
    // + 1024 + 368 = 2000.
    if (s->dur_tb && lo < hi) {
        if (s->first_pts == NO_TIMESTAMP)
            s->first_pts = pos + lo;
        hi = tq_clip(std::min(hi, s->first_pts + s->dur_tb - pos), (int64_t)0, hi);
    }
    const int64_t nb = frame->nb_samples;
    // Looks at the last sample of the frame, so the stream ends along with the frame that reaches
    // the bound, without waiting for another one. Each test first checks that its bound is set.
    int ends = (s->end_frame != INT64_MAX && first_sample + nb >= s->end_frame) ||
               (s->end_pts != NO_TIMESTAMP && pos + nb >= s->end_pts) ||
               (s->dur_tb && s->first_pts != NO_TIMESTAMP && pos + nb >= s->first_pts + s->dur_tb);
    // Just past the last kept sample, converted back to the link's time base; 3440 in the example
    // above.
    int64_t end_pts = tq_rescale_q(pos + hi, sr_tb, inlink->time_base);
    int ret = 0;
    if (lo < hi) {
        TQFrame *out = frame;
        // A frame that lies wholly inside the range goes on as it is, without copying samples.
        if (lo > 0 || hi < frame->nb_samples) {
            // The casts lose nothing, as lo and hi are clipped to 0 .. nb_samples, which is an
            // int.
            out = cut_samples(ctx->outputs[0], frame, (int)lo, (int)(hi - lo));
            if (!out) {
                tq_frame_free(&frame);
                return TQERROR(ENOMEM);
            }
            // A position found by counting is not written out as a pts; only a frame that came
            // with one gets a new one.
            if (frame->pts != NO_TIMESTAMP)
                out->pts = tq_rescale_q(pos + lo, sr_tb, inlink->time_base);
            out->duration = tq_rescale_q(hi - lo, sr_tb, inlink->time_base);
            tq_frame_free(&frame);
        }
        ret = tqfi_filter_frame(ctx->outputs[0], out);
    } else {
        tq_frame_free(&frame);
    }
    // The end is signalled after the last samples have been passed on, and an error from passing
    // them on is returned instead.
    if (ret >= 0 && ends)
        ret = trim_finish(ctx, end_pts, inlink->time_base);
    return ret;
}

static const TQFilterPad trim_inputs[] = {{"default", TQMEDIA_TYPE_VIDEO, trim_filter_frame, nullptr,
                                           trim_config_input}};
static const TQFilterPad trim_outputs[] = {{"default", TQMEDIA_TYPE_VIDEO, nullptr, nullptr, nullptr}};
static const TQFilterPad atrim_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, atrim_filter_frame, nullptr,
                                            trim_config_input}};
static const TQFilterPad atrim_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, nullptr}};

const TQFilter tq_vf_trim = {
    "trim", "Pick one continuous section from the input, drop the rest.", trim_inputs, trim_outputs, 1, 1,
    &trim_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(TrimContext), nullptr, nullptr, nullptr, nullptr, nullptr,
};
// Lacks the metadata-only flag that trim has, since cut_samples fills new sample buffers.
const TQFilter tq_af_atrim = {
    "atrim", "Pick one continuous section from the input, drop the rest.", atrim_inputs, atrim_outputs, 1, 1,
    &atrim_class, 0, sizeof(TrimContext), nullptr, nullptr, nullptr, nullptr, nullptr,
};
