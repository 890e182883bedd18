// "buffersink" and "abuffersink": frames leave the graph here.
#include "tqfilter/buffersink.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include "formats.h"
#include "frame_queue.h"
#include "internal.h"
#include "tqutil/audio_fifo.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/pixdesc.h"
#include "tqutil/samplefmt.h"

// Ends a graph by queueing the frames that arrive until the caller fetches them. sink_filter_frame
// fills the queue, and tq_buffersink_get_frame_flags repeats sink_try_once, which hands out a
// frame or requests more from upstream. When frame_size is set, queued audio passes through a FIFO
// and is cut into frames of that size. The negotiate callbacks compare the input with the option
// lists, where an empty list accepts any value. Both sinks share one context type, and with no
// init callback the code counts on that context starting out zeroed.
struct BufferSinkContext {
    const TQClass *cls;
    int *pixel_formats;
    unsigned nb_pixel_formats;
    int *colorspaces;
    unsigned nb_colorspaces;
    int *colorranges;
    unsigned nb_colorranges;
    int *alphamodes;
    unsigned nb_alphamodes;
    int *sample_formats;
    unsigned nb_sample_formats;
    int *samplerates;
    unsigned nb_samplerates;
    TQChannelLayout *channel_layouts;
    unsigned nb_channel_layouts;

    FrameQueue queue;
    unsigned frame_size;
    TQAudioFifo *fifo;
    int64_t fifo_pts;  // pts of the first sample in the FIFO
    TQFrame *fifo_props;  // properties of the frames the FIFO came from
};

#define OFFSET(x) offsetof(BufferSinkContext, x)
static const TQOptionArrayDef list_def = {nullptr, 0, 0, '|'};
#define ARR(t) (t | TQ_OPT_TYPE_FLAG_ARRAY)
// Each row gives the offset of a list pointer, and none names the nb_ count beside it, so keep
// each count next to its list.
static const TQOption buffersink_options[] = {
    {"pixel_formats", "array of supported pixel formats", OFFSET(pixel_formats), ARR(TQ_OPT_TYPE_PIXEL_FMT),
     {.arr = &list_def}, 0, INT_MAX, FLAGS_V, nullptr},
    {"colorspaces", "array of supported color spaces", OFFSET(colorspaces), ARR(TQ_OPT_TYPE_INT),
     {.arr = &list_def}, 0, INT_MAX, FLAGS_V, nullptr},
    {"colorranges", "array of supported color ranges", OFFSET(colorranges), ARR(TQ_OPT_TYPE_INT),
     {.arr = &list_def}, 0, INT_MAX, FLAGS_V, nullptr},
    {"alphamodes", "array of supported alpha modes", OFFSET(alphamodes), ARR(TQ_OPT_TYPE_INT),
     {.arr = &list_def}, 0, INT_MAX, FLAGS_V, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
static const TQOption abuffersink_options[] = {
    {"sample_formats", "array of supported sample formats", OFFSET(sample_formats), ARR(TQ_OPT_TYPE_SAMPLE_FMT),
     {.arr = &list_def}, 0, INT_MAX, FLAGS_A, nullptr},
    {"samplerates", "array of supported sample rates", OFFSET(samplerates), ARR(TQ_OPT_TYPE_INT),
     {.arr = &list_def}, 1, INT_MAX, FLAGS_A, nullptr},
    {"channel_layouts", "array of supported channel layouts", OFFSET(channel_layouts), ARR(TQ_OPT_TYPE_CHLAYOUT),
     {.arr = &list_def}, 0, 0, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(buffersink);
TQFILTER_DEFINE_CLASS(abuffersink);

static BufferSinkContext *sink_of(const TQFilterContext *ctx)
{
    // The address of the filter definition identifies a sink, so priv is cast only for one of
    // these two. The public functions can thus be called with another filter's context or with
    // null.
    if (!ctx || (ctx->filter != &tq_vsink_buffersink && ctx->filter != &tq_asink_abuffersink))
        return nullptr;
    return static_cast<BufferSinkContext *>(ctx->priv);
}

static void sink_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<BufferSinkContext *>(ctx->priv);
    frame_queue_clear(&s->queue);
    if (s->fifo)
        tq_audio_fifo_free(s->fifo);
    s->fifo = nullptr;
    tq_frame_free(&s->fifo_props);
}

static int sink_filter_frame(TQFilterLink *link, TQFrame *frame)
{
    auto *s = static_cast<BufferSinkContext *>(link->dst->priv);
    return frame_queue_push(&s->queue, frame);
}

// Nothing to do: sink_try_once reads eof from the link itself, and frames still held can be
// fetched after the end.
static int sink_on_eof(TQFilterLink *, int64_t) { return 0; }

static int video_negotiate(TQFilterContext *ctx, int, const TQFilterLink *in, TQFilterLink *want)
{
    auto *s = static_cast<BufferSinkContext *>(ctx->priv);
    int ok = 1;
    // want is changed only for a property that its list rules out; the others are left as the
    // caller set them. The result is 0 if one was changed, else 1.
    if (s->nb_pixel_formats && !tqfi_int_in_list(s->pixel_formats, s->nb_pixel_formats, in->format)) {
        want->format = tqfi_best_pix_fmt(s->pixel_formats, s->nb_pixel_formats, in->format);
        ok = 0;
    }
    // An unspecified property is only metadata: any listed value describes it. The RGB
    // "matrix" is the identity that every RGB picture carries, not a choice of YUV matrix.
    if (s->nb_colorspaces && in->colorspace != TQCOL_SPC_UNSPECIFIED && in->colorspace != TQCOL_SPC_RGB &&
        !tqfi_int_in_list(s->colorspaces, s->nb_colorspaces, in->colorspace)) {
        // Unlike the pixel format, which is picked with regard to the input's, a color property
        // falls back to the first entry, so the order of the list counts.
        want->colorspace = (TQColorSpace)s->colorspaces[0];
        ok = 0;
    }
    if (s->nb_colorranges && in->color_range != TQCOL_RANGE_UNSPECIFIED &&
        !tqfi_int_in_list(s->colorranges, s->nb_colorranges, in->color_range)) {
        want->color_range = (TQColorRange)s->colorranges[0];
        ok = 0;
    }
    if (s->nb_alphamodes && !tqfi_int_in_list(s->alphamodes, s->nb_alphamodes, in->alpha_mode)) {
        want->alpha_mode = (TQAlphaMode)s->alphamodes[0];
        ok = 0;
    }
    return ok;
}

static int audio_negotiate(TQFilterContext *ctx, int, const TQFilterLink *in, TQFilterLink *want)
{
    auto *s = static_cast<BufferSinkContext *>(ctx->priv);
    int ok = 1;
    if (s->nb_sample_formats && !tqfi_int_in_list(s->sample_formats, s->nb_sample_formats, in->format)) {
        want->format = tqfi_best_sample_fmt(s->sample_formats, s->nb_sample_formats, in->format);
        ok = 0;
    }
    if (s->nb_samplerates && !tqfi_int_in_list(s->samplerates, s->nb_samplerates, in->sample_rate)) {
        want->sample_rate = tqfi_best_sample_rate(s->samplerates, s->nb_samplerates, in->sample_rate);
        ok = 0;
    }
    if (s->nb_channel_layouts) {
        // tqfi_best_layout gives an index, not a verdict, so the comparison decides whether the
        // input already fits.
        unsigned i = tqfi_best_layout(s->channel_layouts, s->nb_channel_layouts, &in->ch_layout);
        if (tq_channel_layout_compare(&s->channel_layouts[i], &in->ch_layout)) {
            int ret = tq_channel_layout_copy(&want->ch_layout, &s->channel_layouts[i]);
            if (ret < 0)
                return ret;
            ok = 0;
        }
    }
    return ok;
}

// Moves one queued audio frame into the FIFO.
static int feed_fifo(TQFilterContext *ctx, BufferSinkContext *s)
{
    TQFilterLink *in = ctx->inputs[0];
    TQFrame *f = frame_queue_pop(&s->queue);
    int ret = 0;
    if (!s->fifo && !(s->fifo = tq_audio_fifo_alloc(in->format, in->ch_layout.nb_channels, f->nb_samples)))
        ret = TQERROR(ENOMEM);
    // An empty FIFO takes its time and properties from this frame. If older samples remain, they
    // are read first, so fifo_pts still belongs to them and must not be replaced.
    if (ret >= 0 && tq_audio_fifo_size(s->fifo) == 0) {
        s->fifo_pts = f->pts;
        tq_frame_free(&s->fifo_props);
        if (!(s->fifo_props = tq_frame_alloc()) || tq_frame_copy_props(s->fifo_props, f) < 0)
            ret = TQERROR(ENOMEM);
    }
    if (ret >= 0 && tq_audio_fifo_write(s->fifo, reinterpret_cast<void *const *>(f->extended_data), f->nb_samples) <
                        f->nb_samples)
        ret = TQERROR(ENOMEM);
    // The steps above are skipped after an error instead of returning, so the frame is freed here
    // in either case.
    tq_frame_free(&f);
    return ret;
}

static int read_fifo(TQFilterContext *ctx, BufferSinkContext *s, TQFrame *out, int nb)
{
    TQFilterLink *in = ctx->inputs[0];
    TQFrame *f = tqfi_get_audio_buffer(in, nb);
    if (!f)
        return TQERROR(ENOMEM);
    // Properties come first and timing after, because the copied ones describe a source frame
    // whose pts and duration need not fit the cut frame.
    if (s->fifo_props)
        tq_frame_copy_props(f, s->fifo_props);
    tq_audio_fifo_read(s->fifo, reinterpret_cast<void *const *>(f->extended_data), nb);
    f->pts = s->fifo_pts;
    f->time_base = in->time_base;
    f->duration = tq_rescale_q(nb, TQRational{1, in->sample_rate}, in->time_base);
    // With input frames of 1024 samples, a frame_size of 960 and a time base of 1/48000 at 48 kHz,
    // the first read leaves 64 samples and moves fifo_pts from 0 to 960. The next frame brings the
    // FIFO to 1088, and the second read leaves 128. An unknown timestamp is left alone, since
    // adding to it would turn the marker into a false time.
    if (s->fifo_pts != NO_TIMESTAMP)
        s->fifo_pts += f->duration;
    tq_frame_move_ref(out, f);
    tq_frame_free(&f);
    return 0;
}

// One step towards a frame: 1 when out holds one, 0 to try again, or an error/EOF/EAGAIN.
static int sink_try_once(TQFilterContext *ctx, BufferSinkContext *s, TQFrame *out, int flags)
{
    TQFilterLink *in = ctx->inputs[0];
    if (s->frame_size) {
        int have = s->fifo ? tq_audio_fifo_size(s->fifo) : 0;
        // The order matters: full frames first, then more input, and a short last frame only when
        // the input has ended and the queue is empty. With 128 samples left at the end and a
        // frame_size of 960, the caller gets one frame of 128.
        if (have >= (int)s->frame_size)
            return read_fifo(ctx, s, out, (int)s->frame_size) < 0 ? TQERROR(ENOMEM) : 1;
        if (s->queue.count)
            return feed_fifo(ctx, s);
        if (in->eof && have > 0)
            return read_fifo(ctx, s, out, have) < 0 ? TQERROR(ENOMEM) : 1;
    } else if (s->queue.count) {
        TQFrame *f = frame_queue_pop(&s->queue);
        tq_frame_move_ref(out, f);
        tq_frame_free(&f);
        return 1;
    }
    if (in->eof)
        return ERRTAG_EOF;
    // Tested after everything already held, so with this flag the caller still gets waiting
    // frames, and EAGAIN means that more input is needed.
    if (flags & TQ_BUFFERSINK_FLAG_NO_REQUEST)
        return TQERROR(EAGAIN);
    int ret = tqfi_request_frame(in);
    // An end met during the request becomes 0, so that the next pass can hand out what is left in
    // the FIFO; after that in->eof yields ERRTAG_EOF.
    return ret == ERRTAG_EOF ? 0 : ret;
}

int tq_buffersink_get_frame_flags(TQFilterContext *ctx, TQFrame *frame, int flags)
{
    BufferSinkContext *s = sink_of(ctx);
    if (!s || !frame || !ctx->inputs[0])
        return TQERROR(EINVAL);
    // One frame can take many passes: with 1024 samples per input frame and a frame_size of 4096,
    // four frames have to be fed before the read succeeds.
    for (;;) {
        int ret = sink_try_once(ctx, s, frame, flags);
        if (ret != 0)
            return ret > 0 ? 0 : ret;
    }
}

int tq_buffersink_get_frame(TQFilterContext *ctx, TQFrame *frame) { return tq_buffersink_get_frame_flags(ctx, frame, 0); }

void tq_buffersink_set_frame_size(TQFilterContext *ctx, unsigned frame_size)
{
    BufferSinkContext *s = sink_of(ctx);
    if (s)
        s->frame_size = frame_size;
}

static const TQFilterLink *sink_link(const TQFilterContext *ctx)
{
    // Null both for a context that is not a sink and for a sink without an input link; the getters
    // below then answer with a neutral value.
    return sink_of(ctx) && ctx->inputs[0] ? ctx->inputs[0] : nullptr;
}

TQMediaType tq_buffersink_get_type(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->type : TQMEDIA_TYPE_UNKNOWN;
}
TQRational tq_buffersink_get_time_base(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->time_base : TQRational{0, 1};
}
// The fallback is -1 because 0 can be a real format number.
int tq_buffersink_get_format(const TQFilterContext *ctx) { return sink_link(ctx) ? sink_link(ctx)->format : -1; }
TQRational tq_buffersink_get_frame_rate(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->frame_rate : TQRational{0, 1};
}
int tq_buffersink_get_w(const TQFilterContext *ctx) { return sink_link(ctx) ? sink_link(ctx)->w : 0; }
int tq_buffersink_get_h(const TQFilterContext *ctx) { return sink_link(ctx) ? sink_link(ctx)->h : 0; }
TQRational tq_buffersink_get_sample_aspect_ratio(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->sample_aspect_ratio : TQRational{0, 1};
}
TQColorSpace tq_buffersink_get_colorspace(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->colorspace : TQCOL_SPC_UNSPECIFIED;
}
TQColorRange tq_buffersink_get_color_range(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->color_range : TQCOL_RANGE_UNSPECIFIED;
}
TQAlphaMode tq_buffersink_get_alpha_mode(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->alpha_mode : TQALPHA_MODE_UNSPECIFIED;
}
int tq_buffersink_get_channels(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->ch_layout.nb_channels : 0;
}
int tq_buffersink_get_ch_layout(const TQFilterContext *ctx, TQChannelLayout *ch_layout)
{
    if (!sink_link(ctx) || !ch_layout)
        return TQERROR(EINVAL);
    return tq_channel_layout_copy(ch_layout, &sink_link(ctx)->ch_layout);
}
int tq_buffersink_get_sample_rate(const TQFilterContext *ctx)
{
    return sink_link(ctx) ? sink_link(ctx)->sample_rate : 0;
}
const TQFrameSideData *const *tq_buffersink_get_side_data(const TQFilterContext *ctx, int *nb_side_data)
{
    const TQFilterLink *l = sink_link(ctx);
    // The count is optional for the caller and is 0 without a link. The entries still belong to
    // the link, so the caller must not free them.
    if (nb_side_data)
        *nb_side_data = l ? l->nb_side_data : 0;
    return l ? l->side_data : nullptr;
}

static const TQFilterPad buffersink_inputs[] = {
    {"default", TQMEDIA_TYPE_VIDEO, sink_filter_frame, nullptr, nullptr},
};
static const TQFilterPad abuffersink_inputs[] = {
    {"default", TQMEDIA_TYPE_AUDIO, sink_filter_frame, nullptr, nullptr},
};

const TQFilter tq_vsink_buffersink = {
    "buffersink", "Buffer video frames, and make them available to the end of the filter graph.",
    buffersink_inputs, nullptr, 1, 0, &buffersink_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(BufferSinkContext),
    nullptr, sink_uninit, video_negotiate, sink_on_eof, nullptr,
};
// The two sinks differ in pad type, options and negotiate callback; queueing, fetching and cleanup
// are common to both.
const TQFilter tq_asink_abuffersink = {
    "abuffersink", "Buffer audio frames, and make them available to the end of the filter graph.",
    abuffersink_inputs, nullptr, 1, 0, &abuffersink_class, TQFILTER_FLAG_METADATA_ONLY, sizeof(BufferSinkContext),
    nullptr, sink_uninit, audio_negotiate, sink_on_eof, nullptr,
};
