// "aresample": converts sample format, channel layout and rate with the resampler
// library, and with "async" keeps the output in step with the input timestamps. The
// graph inserts it where two filters disagree, with the graph's "aresample_tqr_opts".
#include <cerrno>
#include <climits>

#include "convert_filters.h"
#include "internal.h"
#include "tqresample/tqresample.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

// Feeds each input frame to the resampler and sends on whatever comes out, timestamped in output
// samples. The resampler context can come into being during option handling, before init, and
// holds the user's settings until the output is configured; there they are combined with what the
// links require, and the resampler is started. While frames flow, input timestamps pass through
// the resampler so that the samples it holds back are allowed for. At the end of the input it is
// drained before the end is passed on.
struct AResampleFilter {
    const TQClass *cls;
    int sample_rate_arg;
    TQRContext *tqr;          // also the child object that takes the resampler's options
    // Where the next output frame starts, in the output time base; used for input without
    // timestamps and for the drained tail. NO_TIMESTAMP while unknown.
    int64_t next_pts;
    int more_data;
};

#define OFFSET(x) offsetof(AResampleFilter, x)
static const TQOption aresample_options[] = {
    {"sample_rate", "sample rate", OFFSET(sample_rate_arg), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};

// The resampler context exists from the first option search on, so that its options
// ("async", "osf", "precision", ...) can be set on the filter like the filter's own.
static void *aresample_child_next(void *obj, void *prev)
{
    auto *s = static_cast<AResampleFilter *>(obj);
    if (prev)
        return nullptr;
    // Created once and then returned on every search, so options set one after another land in the
    // same context. If the allocation fails the search finds no child, and aresample_init tries
    // again.
    if (!s->tqr)
        s->tqr = tqr_alloc();
    return s->tqr;
}

// Offers the resampler's class without needing a filter instance; the non-null iter value ends the
// walk after that one class.
static const TQClass *aresample_child_class_iterate(void **iter)
{
    const TQClass *c = *iter ? nullptr : tqr_get_class();
    *iter = (void *)1;
    return c;
}

// Written out in full because it needs the two child callbacks that expose the resampler's
// options.
static const TQClass aresample_class = {"aresample", nullptr, aresample_options, 0, 0, 0, TQ_CLASS_CATEGORY_FILTER,
                                        nullptr, aresample_child_next, aresample_child_class_iterate};

static int aresample_init(TQFilterContext *ctx)
{
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    // A context that already exists may carry options set by the user, so it must be kept and not
    // allocated anew.
    if (!s->tqr && !(s->tqr = tqr_alloc()))
        return TQERROR(ENOMEM);
    s->next_pts = NO_TIMESTAMP;
    return 0;
}

static void aresample_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    tqr_free(&s->tqr);
}

static int aresample_config_output(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    const TQFilterLink *in = ctx->inputs[0];
    TQRContext *r = s->tqr;
    // The output takes what the link already asks for, unless the options say otherwise.
    int64_t osr = 0, osf = -1;
    tq_opt_get_int(r, "osr", 0, &osr);
    // -1 stands for no format chosen, which keeps the format of the link.
    int fmt_opt = -1;
    tq_opt_get_sample_fmt(r, "osf", 0, &fmt_opt);
    osf = fmt_opt;
    TQChannelLayout opt_layout = {};
    tq_opt_get_chlayout(r, "ochl", 0, &opt_layout);
    // The filter's own sample_rate wins over the resampler's "osr", and with neither set the link
    // keeps its rate.
    if (s->sample_rate_arg > 0)
        outlink->sample_rate = s->sample_rate_arg;
    else if (osr > 0)
        outlink->sample_rate = (int)osr;
    if (osf >= 0)
        outlink->format = (int)osf;
    int ret = 0;
    if (opt_layout.nb_channels > 0)
        ret = tq_channel_layout_copy(&outlink->ch_layout, &opt_layout);
    // Released before the error check so that a failed copy does not leak it.
    tq_channel_layout_uninit(&opt_layout);
    if (ret < 0)
        return ret;
    // The resolved values are written back to the resampler, and all of them must be in place
    // before tqr_init, which comes last in the chain.
    if ((ret = tq_opt_set_chlayout(r, "ichl", &in->ch_layout, 0)) < 0 ||
        (ret = tq_opt_set_chlayout(r, "ochl", &outlink->ch_layout, 0)) < 0 ||
        (ret = tq_opt_set_sample_fmt(r, "isf", in->format, 0)) < 0 ||
        (ret = tq_opt_set_sample_fmt(r, "osf", outlink->format, 0)) < 0 ||
        (ret = tq_opt_set_int(r, "isr", in->sample_rate, 0)) < 0 ||
        (ret = tq_opt_set_int(r, "osr", outlink->sample_rate, 0)) < 0 || (ret = tqr_init(r)) < 0)
        return ret;
    // One tick per output sample, which is why a frame's duration is simply its sample count.
    outlink->time_base = TQRational{1, outlink->sample_rate};
    char a[64] = "?", b[64] = "?";
    tq_channel_layout_describe(&in->ch_layout, a, sizeof(a));
    tq_channel_layout_describe(&outlink->ch_layout, b, sizeof(b));
    tq_log(ctx, LOG_LEVEL_VERBOSE, "ch:%d chl:%s fmt:%s r:%dHz -> ch:%d chl:%s fmt:%s r:%dHz\n",
           in->ch_layout.nb_channels, a, tq_get_sample_fmt_name(in->format), in->sample_rate,
           outlink->ch_layout.nb_channels, b, tq_get_sample_fmt_name(outlink->format), outlink->sample_rate);
    return 0;
}

// Converts one frame, or drains the resampler when in is null. Returns the number of samples sent,
// 0 if the resampler gave none, or a negative error; in stays owned by the caller.
static int send_converted(TQFilterContext *ctx, const TQFrame *in, int64_t pts)
{
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    int cap = tqr_get_out_samples(s->tqr, in ? in->nb_samples : 0);
    if (cap < 0)
        return cap;
    // Asks for at least one sample so that no empty buffer is requested, while the conversion
    // below is still told the real capacity.
    TQFrame *out = tqfi_get_audio_buffer(outlink, cap > 0 ? cap : 1);
    if (!out)
        return TQERROR(ENOMEM);
    int n = tqr_convert(s->tqr, out->extended_data, cap, in ? (const uint8_t *const *)in->extended_data : nullptr,
                        in ? in->nb_samples : 0);
    // No output is normal while the resampler is still filling up, so 0 is not an error.
    if (n <= 0) {
        tq_frame_free(&out);
        return n;
    }
    // Copied first, so that the output's own rate, timestamp, duration and time base then replace
    // those of the input.
    if (in)
        tq_frame_copy_props(out, in);
    out->nb_samples = n;
    out->sample_rate = outlink->sample_rate;
    out->pts = pts;
    out->duration = n;
    out->time_base = outlink->time_base;
    s->next_pts = pts == NO_TIMESTAMP ? NO_TIMESTAMP : pts + n;
    int ret = tqfi_filter_frame(outlink, out);
    return ret < 0 ? ret : n;
}

static int aresample_filter_frame(TQFilterLink *inlink, TQFrame *in)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    int64_t pts = NO_TIMESTAMP;
    if (in->pts != NO_TIMESTAMP) {
        // Timestamps in 1/(in_rate * out_rate) let the resampler compare input and output.
        // That product outgrows an int (48 kHz to 48 kHz already does), so no rational.
        int64_t unit = (int64_t)inlink->sample_rate * outlink->sample_rate;
        TQRational itb = inlink->time_base, otb = outlink->time_base;
        // Must be asked before the frame's samples go in. This is also the only place where the
        // resampler gets to see input timestamps.
        int64_t next = tqr_next_pts(s->tqr, tq_rescale(in->pts, itb.num * unit, itb.den));
        // From 44100 to 48000 Hz, pts 441 in 1/44100 becomes 441 * 48000 = 21168000 units; if the
        // resampler returns it unchanged, the division gives pts 480, the same 10 ms.
        pts = tq_rescale_rnd(next, otb.den, otb.num * unit, TQ_ROUND_DOWN);
    } else if (s->next_pts != NO_TIMESTAMP) {
        pts = s->next_pts;
    }
    int ret = send_converted(ctx, in, pts);
    tq_frame_free(&in);
    return ret < 0 ? ret : 0;
}

static int aresample_on_eof(TQFilterLink *inlink, int64_t pts)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<AResampleFilter *>(ctx->priv);
    TQFilterLink *outlink = ctx->outputs[0];
    int ret;
    // Each pass advances next_pts, so the drained frames follow one another without a gap; the
    // loop ends when the resampler has nothing more to give.
    while ((ret = send_converted(ctx, nullptr, s->next_pts)) > 0) {
    }
    if (ret < 0)
        return ret;
    // The end is where the last output sample stopped. The input's end time is used only if no
    // output position is known.
    int64_t end = s->next_pts != NO_TIMESTAMP ? s->next_pts
                  : pts == NO_TIMESTAMP        ? NO_TIMESTAMP
                                               : tq_rescale_q(pts, inlink->time_base, outlink->time_base);
    return tqfi_link_set_eof(outlink, end);
}

static const TQFilterPad aresample_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, aresample_filter_frame, nullptr, nullptr}};
static const TQFilterPad aresample_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, nullptr, aresample_config_output}};

const TQFilter tq_af_aresample = {
    "aresample", "Resample audio data.", aresample_inputs, aresample_outputs, 1, 1, &aresample_class, 0,
    sizeof(AResampleFilter), aresample_init, aresample_uninit, nullptr, aresample_on_eof, nullptr,
};
