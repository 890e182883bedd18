// "buffer" and "abuffer": the caller's frames enter the graph here.
#include "tqfilter/buffersrc.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "frame_queue.h"
#include "internal.h"
#include "tqutil/checked_math.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Lets the caller feed frames into a filter graph through a queue held in the source's private
// context. Parameters arrive as options or through tq_buffersrc_parameters_set, are checked by the
// init functions, and are copied to the output link by buffer_config_props. Each added frame is
// queued, then leaves either at once, when the push flag is given and the link is configured, or
// one at a time as downstream requests it. Closing sets eof, but the link is told of the end after
// the queue has drained, so frames added before the close still come out. The video and audio
// sources share this context and most functions, and differ in options, init and pad type.
struct BufferSourceContext {
    const TQClass *cls;
    TQRational time_base, frame_rate;
    // w and h must stay adjacent and in this order, because the video_size option is given the
    // offset of w alone.
    int w, h, pix_fmt;
    TQRational pixel_aspect;
    int color_space, color_range, alpha_mode;
    // channels is just the count given as an option; ch_layout is what the link receives.
    int sample_rate, sample_fmt, channels;
    char *channel_layout_str;
    TQChannelLayout ch_layout;
    // This reference and the side data list below belong to the context and are released in
    // buffer_uninit.
    TQBufferRef *hw_frames_ctx;
    TQFrameSideData **side_data;
    int nb_side_data;

    FrameQueue queue;
    // Counts requests that found the queue empty while the source was still open.
    unsigned nb_failed_requests;
    int eof;
    // End time handed to the link, in time_base units; NO_TIMESTAMP when it is unknown.
    int64_t eof_pts;
    int64_t last_pts;  // end of the last frame, for a close without a time
    int warned_change;
};

#define OFFSET(x) offsetof(BufferSourceContext, x)
#define V FLAGS_V
#define A FLAGS_A
// Zero sizes, a zero time base and format -1 stand for "not given"; buffer_init rejects them if
// nothing has filled them in by then.
static const TQOption buffer_options[] = {
    {"width", "", OFFSET(w), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, V, nullptr},
    {"video_size", "", OFFSET(w), TQ_OPT_TYPE_IMAGE_SIZE, {.str = nullptr}, 0, INT_MAX, V, nullptr},
    {"height", "", OFFSET(h), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, V, nullptr},
    {"pix_fmt", "", OFFSET(pix_fmt), TQ_OPT_TYPE_PIXEL_FMT, {.i64 = TQ_PIX_FMT_NONE}, -1, INT_MAX, V, nullptr},
    {"sar", "sample aspect ratio", OFFSET(pixel_aspect), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT_MAX, V, nullptr},
    {"pixel_aspect", "sample aspect ratio", OFFSET(pixel_aspect), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT_MAX, V,
     nullptr},
    {"time_base", "", OFFSET(time_base), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT_MAX, V, nullptr},
    {"frame_rate", "", OFFSET(frame_rate), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT_MAX, V, nullptr},
    {"colorspace", "select colorspace", OFFSET(color_space), TQ_OPT_TYPE_INT, {.i64 = TQCOL_SPC_UNSPECIFIED}, 0,
     255, V, nullptr},
    {"range", "select color range", OFFSET(color_range), TQ_OPT_TYPE_INT, {.i64 = TQCOL_RANGE_UNSPECIFIED}, 0, 255,
     V, nullptr},
    {"alpha_mode", "select alpha channel mode", OFFSET(alpha_mode), TQ_OPT_TYPE_INT,
     {.i64 = TQALPHA_MODE_UNSPECIFIED}, 0, 255, V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
// Sample rate 0 and format -1 mean "not given" and fail in abuffer_init, while a missing time base
// gets a default there.
static const TQOption abuffer_options[] = {
    {"time_base", "", OFFSET(time_base), TQ_OPT_TYPE_RATIONAL, {.dbl = 0}, 0, INT_MAX, A, nullptr},
    {"sample_rate", "", OFFSET(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"sample_fmt", "", OFFSET(sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_NONE}, -1, INT_MAX, A,
     nullptr},
    {"channel_layout", "", OFFSET(channel_layout_str), TQ_OPT_TYPE_STRING, {.str = nullptr}, 0, 0, A, nullptr},
    {"channels", "", OFFSET(channels), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(buffer);
TQFILTER_DEFINE_CLASS(abuffer);

// Guards the public functions: priv is cast only when the filter is one of the two sources, and
// any other filter gives null, which most callers turn into EINVAL.
static BufferSourceContext *source_of(TQFilterContext *ctx)
{
    if (!ctx || (ctx->filter != &tq_vf_buffer && ctx->filter != &tq_asrc_abuffer))
        return nullptr;
    return static_cast<BufferSourceContext *>(ctx->priv);
}

TQBufferSrcParameters *tq_buffersrc_parameters_alloc(void)
{
    auto *p = static_cast<TQBufferSrcParameters *>(tq_mallocz(sizeof(TQBufferSrcParameters)));
    if (!p)
        return nullptr;
    // Zero would count as a real format, since tq_buffersrc_parameters_set accepts every value >=
    // 0, so "not given" has to be -1.
    p->format = -1;
    p->color_space = TQCOL_SPC_UNSPECIFIED;
    p->color_range = TQCOL_RANGE_UNSPECIFIED;
    p->alpha_mode = TQALPHA_MODE_UNSPECIFIED;
    return p;
}

// Merges param into the context: fields left at their unset value keep what earlier options or
// calls stored. The link sees the result when buffer_config_props runs, so later changes do not
// reach a configured link by themselves.
int tq_buffersrc_parameters_set(TQFilterContext *ctx, TQBufferSrcParameters *param)
{
    BufferSourceContext *s = source_of(ctx);
    if (!s || !param)
        return TQERROR(EINVAL);
    // A time base needs both parts positive; 0/1 or 1/0 is taken as not given.
    if (param->time_base.num > 0 && param->time_base.den > 0)
        s->time_base = param->time_base;
    if (ctx->filter == &tq_vf_buffer) {
        if (param->format >= 0)
            s->pix_fmt = param->format;
        if (param->width > 0)
            s->w = param->width;
        if (param->height > 0)
            s->h = param->height;
        if (param->sample_aspect_ratio.num > 0 && param->sample_aspect_ratio.den > 0)
            s->pixel_aspect = param->sample_aspect_ratio;
        if (param->frame_rate.num > 0 && param->frame_rate.den > 0)
            s->frame_rate = param->frame_rate;
        // Unspecified means "keep", so this call cannot reset a colour space that was chosen
        // before.
        if (param->color_space != TQCOL_SPC_UNSPECIFIED)
            s->color_space = param->color_space;
        if (param->color_range != TQCOL_RANGE_UNSPECIFIED)
            s->color_range = param->color_range;
        if (param->alpha_mode != TQALPHA_MODE_UNSPECIFIED)
            s->alpha_mode = param->alpha_mode;
        if (param->hw_frames_ctx) {
            // The old reference goes first. If taking the new one fails, the context holds none,
            // and the fields assigned above stay changed.
            tq_buffer_unref(&s->hw_frames_ctx);
            if (!(s->hw_frames_ctx = tq_buffer_ref(param->hw_frames_ctx)))
                return TQERROR(ENOMEM);
        }
    } else {
        // The same format field is read as a sample format here and as a pixel format in the video
        // branch.
        if (param->format >= 0)
            s->sample_fmt = param->format;
        if (param->sample_rate > 0)
            s->sample_rate = param->sample_rate;
        // A channel_layout option string still wins over this layout, because abuffer_init parses
        // it afterwards.
        if (param->ch_layout.nb_channels > 0) {
            int ret = tq_channel_layout_copy(&s->ch_layout, &param->ch_layout);
            if (ret < 0)
                return ret;
        }
    }
    // The new list replaces the stored one rather than adding to it; an empty list leaves the
    // stored one in place.
    if (param->nb_side_data > 0) {
        tq_frame_side_data_free(&s->side_data, &s->nb_side_data);
        int ret = tq_frame_side_data_clone_list(&s->side_data, &s->nb_side_data, param->side_data,
                                                param->nb_side_data, 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int buffer_init(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    if (s->pix_fmt < 0 || s->w <= 0 || s->h <= 0 || s->time_base.num <= 0 || s->time_base.den <= 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid parameters provided: size %dx%d, format %d, time base %d/%d.\n", s->w,
               s->h, s->pix_fmt, s->time_base.num, s->time_base.den);
        return TQERROR(EINVAL);
    }
    // The context starts zeroed and 0 is a valid time, so "no time yet" must be set explicitly.
    s->last_pts = NO_TIMESTAMP;
    s->eof_pts = NO_TIMESTAMP;
    tq_log(ctx, LOG_LEVEL_VERBOSE, "w:%d h:%d pixfmt:%s tb:%d/%d fr:%d/%d sar:%d/%d\n", s->w, s->h,
           tq_get_pix_fmt_name(s->pix_fmt), s->time_base.num, s->time_base.den, s->frame_rate.num,
           s->frame_rate.den, s->pixel_aspect.num, s->pixel_aspect.den);
    return 0;
}

// Settles the channel layout in order of preference: the option string, then a layout from
// tq_buffersrc_parameters_set, then the bare channel count.
static int abuffer_init(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    if (s->sample_fmt < 0 || s->sample_rate <= 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Sample format and sample rate must be set\n");
        return TQERROR(EINVAL);
    }
    if (s->channel_layout_str) {
        tq_channel_layout_uninit(&s->ch_layout);
        if (tq_channel_layout_from_string(&s->ch_layout, s->channel_layout_str) < 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid channel layout %s.\n", s->channel_layout_str);
            return TQERROR(EINVAL);
        }
        // A count of 0 means it was not given. Otherwise it must agree with the string: channels=2
        // with a six-channel layout is refused.
        if (s->channels && s->channels != s->ch_layout.nb_channels) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid channel layout %s for specified number of channels %d.\n",
                   s->channel_layout_str, s->channels);
            return TQERROR(EINVAL);
        }
    } else if (s->ch_layout.nb_channels <= 0) {
        if (s->channels <= 0) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Neither number of channels nor channel layout specified\n");
            return TQERROR(EINVAL);
        }
        tq_channel_layout_uninit(&s->ch_layout);
        // With a count alone, the number of channels is known but not which speaker each one is.
        s->ch_layout.order = TQ_CHANNEL_ORDER_UNSPEC;
        s->ch_layout.nb_channels = s->channels;
    }
    // Defaults to one tick per sample: at 48000 Hz the time base is 1/48000, and a 1024-sample
    // frame lasts 1024 ticks.
    if (s->time_base.num <= 0 || s->time_base.den <= 0)
        s->time_base = TQRational{1, s->sample_rate};
    s->last_pts = NO_TIMESTAMP;
    s->eof_pts = NO_TIMESTAMP;
    return 0;
}

// Serves both sources. channel_layout_str is not released here, since as an option string it is
// left to the tq_opt_free call in tqfilter_free.
static void buffer_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    frame_queue_clear(&s->queue);
    tq_channel_layout_uninit(&s->ch_layout);
    tq_buffer_unref(&s->hw_frames_ctx);
    tq_frame_side_data_free(&s->side_data, &s->nb_side_data);
}

// Config callback of both output pads; the link type tells which half of the shared context is
// meaningful.
static int buffer_config_props(TQFilterLink *link)
{
    auto *s = static_cast<BufferSourceContext *>(link->src->priv);
    link->time_base = s->time_base;
    if (link->type == TQMEDIA_TYPE_VIDEO) {
        link->format = s->pix_fmt;
        link->w = s->w;
        link->h = s->h;
        // A ratio without a positive denominator becomes 0/1, the same unknown value that
        // tqfilter_link starts with.
        link->sample_aspect_ratio = s->pixel_aspect.den > 0 ? s->pixel_aspect : TQRational{0, 1};
        link->frame_rate = s->frame_rate;
        link->colorspace = (TQColorSpace)s->color_space;
        link->color_range = (TQColorRange)s->color_range;
        link->alpha_mode = (TQAlphaMode)s->alpha_mode;
        // Dropping what the link already holds keeps a repeated configuration from leaking a
        // reference; the side data below is freed for the same reason.
        tq_buffer_unref(&link->hw_frames_ctx);
        if (s->hw_frames_ctx && !(link->hw_frames_ctx = tq_buffer_ref(s->hw_frames_ctx)))
            return TQERROR(ENOMEM);
    } else {
        link->format = s->sample_fmt;
        link->sample_rate = s->sample_rate;
        int ret = tq_channel_layout_copy(&link->ch_layout, &s->ch_layout);
        if (ret < 0)
            return ret;
    }
    tq_frame_side_data_free(&link->side_data, &link->nb_side_data);
    return tq_frame_side_data_clone_list(&link->side_data, &link->nb_side_data, s->side_data, s->nb_side_data, 0);
}

// Passes the oldest queued frame, and its ownership, to the link. Callers must have checked that
// the queue is not empty and that the output is linked.
static int send_queued(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    return tqfi_filter_frame(ctx->outputs[0], frame_queue_pop(&s->queue));
}

// Answers one request with at most one frame.
static int buffer_request_frame(TQFilterLink *link)
{
    TQFilterContext *ctx = link->src;
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    // The queue is tried before eof, otherwise frames added before the close would be lost.
    if (s->queue.count)
        return send_queued(ctx);
    if (s->eof) {
        // Repeated requests after the end are harmless, as tqfi_link_set_eof does nothing on a
        // link already marked.
        tqfi_link_set_eof(link, s->eof_pts);
        return ERRTAG_EOF;
    }
    s->nb_failed_requests++;
    // EAGAIN tells the requester that the caller must add a frame first, as opposed to the end of
    // the stream.
    return TQERROR(EAGAIN);
}

// Compares a frame with the stored parameters, not with the previous frame. It merely logs, once
// per source, and the frame goes on unchanged. For audio it compares the number of channels, not
// their order.
static void warn_if_changed(TQFilterContext *ctx, const TQFrame *f)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    int changed = ctx->filter == &tq_vf_buffer
                      ? f->width != s->w || f->height != s->h || f->format != s->pix_fmt
                      : f->format != s->sample_fmt || f->sample_rate != s->sample_rate ||
                            f->ch_layout.nb_channels != s->ch_layout.nb_channels;
    if (changed && !s->warned_change) {
        tq_log(ctx, LOG_LEVEL_WARNING, "Changing %s frame properties on the fly is not supported by all filters.\n",
               ctx->filter == &tq_vf_buffer ? "video" : "audio");
        s->warned_change = 1;
    }
}

static int flush_for_eof(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSourceContext *>(ctx->priv);
    int ret = 0;
    // The first failed send stops the drain and leaves the rest queued; the end is then not
    // announced, so a later request can still deliver those frames.
    while (s->queue.count && ret >= 0)
        ret = send_queued(ctx);
    if (ret >= 0 && ctx->outputs[0])
        ret = tqfi_link_set_eof(ctx->outputs[0], s->eof_pts);
    return ret;
}

// Ends the input at pts, given in the source's time base.
int tq_buffersrc_close(TQFilterContext *ctx, int64_t pts, unsigned flags)
{
    BufferSourceContext *s = source_of(ctx);
    if (!s)
        return TQERROR(EINVAL);
    // The first close wins: a second one returns 0 and its pts is ignored.
    if (s->eof)
        return 0;
    s->eof = 1;
    s->eof_pts = pts;
    // Without the push flag, or before the link is configured, the end waits in the context until
    // buffer_request_frame meets an empty queue.
    if ((flags & TQ_BUFFERSRC_FLAG_PUSH) && ctx->outputs[0] && ctx->outputs[0]->configured)
        return flush_for_eof(ctx);
    return 0;
}

// Queues a frame. Without KEEP_REF its contents are moved out and the caller is left with an empty
// frame; with KEEP_REF a new reference is taken and the caller's frame stays usable.
int tq_buffersrc_add_frame_flags(TQFilterContext *ctx, TQFrame *frame, int flags)
{
    BufferSourceContext *s = source_of(ctx);
    if (!s)
        return TQERROR(EINVAL);
    // Checked before anything is moved, so a refused frame still belongs intact to the caller.
    // closed is set when nothing downstream wants frames any more.
    if (s->eof || (ctx->outputs[0] && ctx->outputs[0]->closed))
        return ERRTAG_EOF;
    // A null frame is the end-of-stream signal, timed at the end of the last timestamped frame.
    if (!frame)
        return tq_buffersrc_close(ctx, s->last_pts, (unsigned)flags);
    warn_if_changed(ctx, frame);
    TQFrame *copy = tq_frame_alloc();
    if (!copy)
        return TQERROR(ENOMEM);
    if (flags & TQ_BUFFERSRC_FLAG_KEEP_REF) {
        int ret = tq_frame_ref(copy, frame);
        if (ret < 0) {
            tq_frame_free(&copy);
            return ret;
        }
    } else {
        tq_frame_move_ref(copy, frame);
    }
    // This labels the frame without rescaling, so callers must supply pts in the source's time
    // base.
    copy->time_base = s->time_base;
    // Frames without a pts leave last_pts as it was.
    if (copy->pts != NO_TIMESTAMP) {
        int64_t dur = copy->duration;
        // Audio length comes from the sample count, not from the duration field: 960 samples at
        // 48000 Hz in a 1/1000 time base are 20 ticks, so pts 100 gives last_pts 120.
        if (ctx->filter == &tq_asrc_abuffer && s->sample_rate > 0)
            dur = tq_rescale_q(copy->nb_samples, TQRational{1, s->sample_rate}, s->time_base);
        // The sum saturates, so a pts near the int64_t limit does not wrap round.
        s->last_pts = tq_ts_sat_add(copy->pts, dur);
    }
    if (frame_queue_push(&s->queue, copy) < 0)
        return TQERROR(ENOMEM);
    if ((flags & TQ_BUFFERSRC_FLAG_PUSH) && ctx->outputs[0] && ctx->outputs[0]->configured) {
        int ret = 0;
        // This also sends frames queued by earlier calls without the push flag, keeping their
        // order, and stops at the first error.
        while (s->queue.count && ret >= 0)
            ret = send_queued(ctx);
        return ret;
    }
    return 0;
}

int tq_buffersrc_add_frame(TQFilterContext *ctx, TQFrame *frame) { return tq_buffersrc_add_frame_flags(ctx, frame, 0); }

// Gives 0 for a context that is not a buffer source, which looks the same as no failed requests.
unsigned tq_buffersrc_get_nb_failed_requests(TQFilterContext *ctx)
{
    BufferSourceContext *s = source_of(ctx);
    return s ? s->nb_failed_requests : 0;
}

int tq_buffersrc_get_status(TQFilterContext *ctx)
{
    BufferSourceContext *s = source_of(ctx);
    if (!s)
        return TQERROR(EINVAL);
    // Done once it has ended and handed on everything, or once nothing downstream takes frames.
    TQFilterLink *out = ctx->outputs[0];
    return (s->eof && !s->queue.count) || (out && (out->closed || out->eof)) ? ERRTAG_EOF : 0;
}

// Both pad tables use the same callbacks; the media type is what buffer_config_props branches on.
static const TQFilterPad buffer_outputs[] = {
    {"default", TQMEDIA_TYPE_VIDEO, nullptr, buffer_request_frame, buffer_config_props},
};
static const TQFilterPad abuffer_outputs[] = {
    {"default", TQMEDIA_TYPE_AUDIO, nullptr, buffer_request_frame, buffer_config_props},
};

// No inputs and one output. source_of recognises the sources by the addresses of these two
// objects.
const TQFilter tq_vf_buffer = {
    "buffer", "Buffer video frames, and make them accessible to the filterchain.", nullptr, buffer_outputs, 0, 1,
    &buffer_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(BufferSourceContext), buffer_init, buffer_uninit, nullptr,
    nullptr, nullptr,
};
const TQFilter tq_asrc_abuffer = {
    "abuffer", "Buffer audio frames, and make them accessible to the filterchain.", nullptr, abuffer_outputs, 0, 1,
    &abuffer_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(BufferSourceContext), abuffer_init, buffer_uninit, nullptr,
    nullptr, nullptr,
};
