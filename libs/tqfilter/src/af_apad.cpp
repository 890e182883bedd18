// "apad": silence after the end of the input, for a length or without end.
#include <cerrno>
#include <algorithm>
#include <climits>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/samplefmt.h"

// Passes input frames through while counting their samples and tracking where the next one would
// start, then produces silence from that point. The end of the input fixes how much silence is
// due, and each later request from the output makes one packet of it until the amount is used up.
// Lengths given as durations become sample counts when the output is configured, because the rate
// is not known before. A length of -1 means unset, and if both lengths stay unset the silence has
// no end.
struct APadContext {
    const TQClass *cls;
    int packet_size;
    int64_t pad_len, whole_len;  // samples; -1 when unset
    int64_t pad_dur, whole_dur;  // microseconds; -1 when unset
    int64_t pad_left;            // silence still to give; -1 without end
    int64_t nb_in;               // samples received
    int64_t next_pts;            // in the output time base
    int input_ended;
};

#define OFFSET(x) offsetof(APadContext, x)
static const TQOption apad_options[] = {
    {"packet_size", "set silence packet size", OFFSET(packet_size), TQ_OPT_TYPE_INT, {.i64 = 4096}, 1, INT_MAX,
     FLAGS_A, nullptr},
    {"pad_len", "set number of samples of silence to add", OFFSET(pad_len), TQ_OPT_TYPE_INT64, {.i64 = -1}, -1,
     (double)INT64_MAX, FLAGS_A, nullptr},
    {"whole_len", "set minimum target number of samples in the audio stream", OFFSET(whole_len), TQ_OPT_TYPE_INT64,
     {.i64 = -1}, -1, (double)INT64_MAX, FLAGS_A, nullptr},
    {"pad_dur", "set duration of silence to add", OFFSET(pad_dur), TQ_OPT_TYPE_DURATION, {.i64 = -1}, -1,
     (double)INT64_MAX, FLAGS_A, nullptr},
    {"whole_dur", "set minimum target duration in the audio stream", OFFSET(whole_dur), TQ_OPT_TYPE_DURATION,
     {.i64 = -1}, -1, (double)INT64_MAX, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(apad);

static int apad_init(TQFilterContext *ctx)
{
    auto *s = static_cast<APadContext *>(ctx->priv);
    // Catches a conflict between the two sample counts early; the durations can only be checked in
    // apad_config_output.
    if (s->whole_len >= 0 && s->pad_len >= 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Both whole and pad length are set, this is not possible\n");
        return TQERROR(EINVAL);
    }
    s->next_pts = NO_TIMESTAMP;
    return 0;
}

static int apad_config_output(TQFilterLink *outlink)
{
    auto *s = static_cast<APadContext *>(outlink->src->priv);
    TQRational sr{1, outlink->sample_rate};
    // A duration replaces the matching sample count: 1500000 microseconds at 48000 Hz gives a
    // pad_len of 72000.
    if (s->pad_dur >= 0)
        s->pad_len = tq_rescale_q(s->pad_dur, TQ_TIME_BASE_Q, sr);
    if (s->whole_dur >= 0)
        s->whole_len = tq_rescale_q(s->whole_dur, TQ_TIME_BASE_Q, sr);
    // Checked again because a converted duration can now clash with the other length.
    if (s->whole_len >= 0 && s->pad_len >= 0) {
        tq_log(outlink->src, LOG_LEVEL_ERROR, "Both whole and pad length are set, this is not possible\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

static int apad_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    auto *s = static_cast<APadContext *>(inlink->dst->priv);
    // Count and next timestamp are taken before the frame is handed on, as it is no longer this
    // filter's to read afterwards.
    s->nb_in += frame->nb_samples;
    if (frame->pts != NO_TIMESTAMP)
        s->next_pts = frame->pts + tq_rescale_q(frame->nb_samples, TQRational{1, inlink->sample_rate},
                                                inlink->time_base);
    return tqfi_filter_frame(inlink->dst->outputs[0], frame);
}

// The input's end starts the padding; the silence is made as the output asks for it.
static int apad_on_eof(TQFilterLink *inlink, int64_t pts)
{
    auto *s = static_cast<APadContext *>(inlink->dst->priv);
    s->input_ended = 1;
    // No frame carried a timestamp, so the silence starts at the input's end time, or at 0 if that
    // is unknown too.
    if (s->next_pts == NO_TIMESTAMP)
        s->next_pts = pts != NO_TIMESTAMP ? pts : 0;
    // With whole_len 48000, 30000 samples received leave 18000 to add, while 50000 leave none.
    // Without whole_len, pad_len is taken as it is, including the -1 for endless silence.
    s->pad_left = s->whole_len >= 0 ? std::max<int64_t>(s->whole_len - s->nb_in, 0) : s->pad_len;
    if (s->pad_left == 0)
        return tqfi_link_set_eof(inlink->dst->outputs[0], s->next_pts);
    return 0;
}

static int apad_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<APadContext *>(ctx->priv);
    if (!s->input_ended) {
        int ret = tqfi_request_frame(ctx->inputs[0]);
        // Only the end of the input leads on to the silence below; success and other errors go
        // straight back to the caller.
        if (ret != ERRTAG_EOF || outlink->eof)
            return ret;
        // The end may be reported by the request before apad_on_eof has run, and pad_left is not
        // valid until it has.
        if (!s->input_ended)
            apad_on_eof(ctx->inputs[0], ctx->inputs[0]->eof_pts);
        if (outlink->eof)
            return ERRTAG_EOF;
    }
    int n = s->packet_size;
    // With 10000 samples to give and packets of 4096, the packets are 4096, 4096 and 1808. An
    // endless pad has pad_left at -1 and always sends full packets.
    if (s->pad_left >= 0 && s->pad_left < n)
        n = (int)s->pad_left;
    TQFrame *f = tqfi_get_audio_buffer(outlink, n);
    if (!f)
        return TQERROR(ENOMEM);
    tq_samples_set_silence(f->extended_data, 0, n, outlink->ch_layout.nb_channels, outlink->format);
    f->pts = s->next_pts;
    f->duration = tq_rescale_q(n, TQRational{1, outlink->sample_rate}, outlink->time_base);
    s->next_pts += f->duration;
    // The test keeps -1 unchanged, so endless padding never counts down to an end.
    if (s->pad_left > 0)
        s->pad_left -= n;
    int ret = tqfi_filter_frame(outlink, f);
    // The end goes out right after the last packet, without waiting for another request.
    if (ret >= 0 && s->pad_left == 0)
        ret = tqfi_link_set_eof(outlink, s->next_pts);
    return ret;
}

static const TQFilterPad apad_inputs[] = {{"default", TQMEDIA_TYPE_AUDIO, apad_filter_frame, nullptr, nullptr}};
static const TQFilterPad apad_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, apad_request_frame,
                                            apad_config_output}};

const TQFilter tq_af_apad = {
    "apad", "Pad audio with silence.", apad_inputs, apad_outputs, 1, 1, &apad_class, 0, sizeof(APadContext),
    apad_init, nullptr, nullptr, apad_on_eof, nullptr,
};
