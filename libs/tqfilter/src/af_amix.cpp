// "amix": sums its inputs sample by sample, scaled by their weights.
// Inputs must share the first input's format, rate and layout (converters make it so).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tqutil/audio_fifo.h"
#include "tqutil/mathematics.h"
#include "tqutil/mem.h"
#include "tqutil/tqstring.h"

// Queues each input in its own FIFO and mixes from the fronts of the queues. Arriving frames and
// ended inputs both lead to mix_available, which takes the largest chunk that the active inputs
// can all supply, sums it in double precision, applies one shared scale and sends it on. amix_init
// must have sized the per-input arrays, and amix_config_output must have created the FIFOs, before
// the first frame comes in. The scale follows the weights of the inputs still active and ramps to
// its new value over the transition time.
enum { DURATION_LONGEST, DURATION_SHORTEST, DURATION_FIRST };

// weights, fifos and first_pts are parallel arrays of nb_inputs entries, indexed by input pad and
// owned by the context until amix_uninit.
struct MixContext {
    const TQClass *cls;
    int nb_inputs;
    int duration_mode;
    double dropout_transition;
    char *weights_str;
    int normalize;
    double *weights;
    TQAudioFifo **fifos;
    int64_t *first_pts;  // per input, in the output time base
    // Start of the next chunk, counted in samples because the output time base is one over the
    // rate; NO_TIMESTAMP until the first mix.
    int64_t next_pts;
    // Set when the end has been sent to the output, so that mix_available sends it once.
    int done;
    // Normalisation: the scale in use, where it is heading after an input dropped out,
    // and the ramp that gets it there over dropout_transition seconds.
    double scale, scale_target, ramp_step;
    int64_t ramp_left;
};

#define OFFSET(x) offsetof(MixContext, x)
#define AR FLAGS_AR
// Only "weights" and "normalize" carry the AR flags, and they are the two names amix_command
// accepts.
static const TQOption amix_options[] = {
    {"inputs", "Number of inputs.", OFFSET(nb_inputs), TQ_OPT_TYPE_INT, {.i64 = 2}, 1, 32767, FLAGS_A, nullptr},
    {"duration", "How to determine the end-of-stream.", OFFSET(duration_mode), TQ_OPT_TYPE_INT,
     {.i64 = DURATION_LONGEST}, 0, 2, FLAGS_A, "duration"},
    {"longest", "Duration of longest input.", 0, TQ_OPT_TYPE_CONST, {.i64 = DURATION_LONGEST}, 0, 0, FLAGS_A,
     "duration"},
    {"shortest", "Duration of shortest input.", 0, TQ_OPT_TYPE_CONST, {.i64 = DURATION_SHORTEST}, 0, 0, FLAGS_A,
     "duration"},
    {"first", "Duration of first input.", 0, TQ_OPT_TYPE_CONST, {.i64 = DURATION_FIRST}, 0, 0, FLAGS_A, "duration"},
    {"dropout_transition", "Transition time, in seconds, for volume renormalization when an input stream ends.",
     OFFSET(dropout_transition), TQ_OPT_TYPE_DOUBLE, {.dbl = 2.0}, 0, INT_MAX, FLAGS_A, nullptr},
    {"weights", "Set weight for each input.", OFFSET(weights_str), TQ_OPT_TYPE_STRING, {.str = "1 1"}, 0, 0, AR,
     nullptr},
    {"normalize", "Scale inputs", OFFSET(normalize), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, AR, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(amix);

static int amix_filter_frame(TQFilterLink *inlink, TQFrame *frame);

// Weights from "w0 w1 ...": plain numbers separated by blanks, missing ones repeating the
// last given. A weight is a factor: a suffix ("0.5dB", "2k") or other text is refused,
// since it would otherwise be skipped and the number read as a bare ratio. The weights in
// force stay when the text is refused.
static int parse_weights(TQFilterContext *ctx, MixContext *s)
{
    const char *p = s->weights_str ? s->weights_str : "";
    // Collected in a scratch vector, so an error in a later entry cannot leave s->weights half
    // replaced.
    std::vector<double> w((size_t)s->nb_inputs);
    double last = 1.0;
    for (double &weight : w) {
        while (*p == ' ')
            p++;
        char *end;
        unsigned units = 0;
        double v = *p ? tq_strtod_unit(p, &end, &units) : last;
        // An entry must hold a number, carry no unit and stop at a blank or at the end of the
        // text. The test of *p comes first because end is only set when there was text to parse.
        if (*p && (end == p || units || (*end && *end != ' '))) {
            tq_log(ctx, LOG_LEVEL_ERROR, "Invalid weight in option 'weights': \"%s\"\n", p);
            return TQERROR(EINVAL);
        }
        if (*p)
            p = end;
        // With four inputs, "2 0.5" gives 2, 0.5, 0.5, 0.5; an empty text gives 1.0 to all. Text
        // beyond the last input's weight is not read.
        weight = last = v;
    }
    std::copy(w.begin(), w.end(), s->weights);
    return 0;
}

static int amix_init(TQFilterContext *ctx)
{
    auto *s = static_cast<MixContext *>(ctx->priv);
    s->weights = static_cast<double *>(tq_calloc(s->nb_inputs, sizeof(double)));
    s->fifos = static_cast<TQAudioFifo **>(tq_calloc(s->nb_inputs, sizeof(TQAudioFifo *)));
    s->first_pts = static_cast<int64_t *>(tq_calloc(s->nb_inputs, sizeof(int64_t)));
    if (!s->weights || !s->fifos || !s->first_pts)
        return TQERROR(ENOMEM);
    // The zeros from the allocation would pass for real timestamps, so each entry is marked as not
    // yet known.
    std::fill(s->first_pts, s->first_pts + s->nb_inputs, NO_TIMESTAMP);
    int ret = parse_weights(ctx, s);
    if (ret < 0)
        return ret;
    // Pads are appended in index order, which is what lets a pad's position serve as the index
    // into the per-input arrays.
    for (int i = 0; i < s->nb_inputs; i++) {
        TQFilterPad pad{nullptr, TQMEDIA_TYPE_AUDIO, amix_filter_frame, nullptr, nullptr};
        std::string name = "input" + std::to_string(i);
        ret = tqfi_append_inpad(ctx, &pad, name.c_str());
        if (ret < 0)
            return ret;
    }
    s->next_pts = NO_TIMESTAMP;
    // No computed scale is negative, so -1 tells set_scale_target that there is nothing to ramp
    // from yet.
    s->scale = -1;
    return 0;
}

// Also copes with an init that stopped halfway: the FIFO array may be null, and so may its entries
// before amix_config_output has run.
static void amix_uninit(TQFilterContext *ctx)
{
    auto *s = static_cast<MixContext *>(ctx->priv);
    for (int i = 0; s->fifos && i < s->nb_inputs; i++)
        if (s->fifos[i])
            tq_audio_fifo_free(s->fifos[i]);
    tq_freep(&s->fifos);
    tq_freep(&s->first_pts);
    tq_freep(&s->weights);
}

// Input 0 is the reference and is taken as it is. Another input returns 1 if it already matches,
// or 0 with the wanted format, rate and layout filled in; a negative value is an error.
static int amix_negotiate(TQFilterContext *ctx, int pad, const TQFilterLink *in, TQFilterLink *want)
{
    if (pad == 0)
        return 1;
    const TQFilterLink *ref = ctx->inputs[0];
    if (in->format == ref->format && in->sample_rate == ref->sample_rate &&
        !tq_channel_layout_compare(&in->ch_layout, &ref->ch_layout))
        return 1;
    want->format = ref->format;
    want->sample_rate = ref->sample_rate;
    int ret = tq_channel_layout_copy(&want->ch_layout, &ref->ch_layout);
    return ret < 0 ? ret : 0;
}

static int amix_config_output(TQFilterLink *outlink)
{
    auto *s = static_cast<MixContext *>(outlink->src->priv);
    outlink->time_base = TQRational{1, outlink->sample_rate};
    for (int i = 0; i < s->nb_inputs; i++) {
        s->fifos[i] = tq_audio_fifo_alloc(outlink->format, outlink->ch_layout.nb_channels, 1024);
        if (!s->fifos[i])
            return TQERROR(ENOMEM);
    }
    return 0;
}

// An input that has ended still counts while samples of it are queued, so its tail is mixed at the
// same scale as before.
static int input_active(const TQFilterContext *ctx, const MixContext *s, int i)
{
    return !ctx->inputs[i]->eof || tq_audio_fifo_size(s->fifos[i]) > 0;
}

// Whether the mix has ended, by the duration rule.
static int mix_ended(const TQFilterContext *ctx, const MixContext *s)
{
    int any = 0;
    for (int i = 0; i < s->nb_inputs; i++) {
        int ended = ctx->inputs[i]->eof && !tq_audio_fifo_size(s->fifos[i]);
        // "shortest" stops at the first exhausted input and "first" at input 0; "longest" falls
        // through and ends when no input has anything left.
        if (ended && (s->duration_mode == DURATION_SHORTEST || (s->duration_mode == DURATION_FIRST && i == 0)))
            return 1;
        any |= !ended;
    }
    return !any;
}

// The mix starts at the earliest first timestamp of the inputs, not at that of whichever
// input's frame happened to arrive first.
static int64_t first_pts(const MixContext *s)
{
    int64_t pts = NO_TIMESTAMP;
    for (int i = 0; i < s->nb_inputs; i++)
        if (s->first_pts[i] != NO_TIMESTAMP && (pts == NO_TIMESTAMP || s->first_pts[i] < pts))
            pts = s->first_pts[i];
    return pts;
}

// The first call adopts the target at once. Later ones ramp from the scale in use, so a second
// dropout in the middle of a ramp continues from the level reached.
static void set_scale_target(MixContext *s, double target, int sample_rate)
{
    if (s->scale < 0) {
        s->scale = s->scale_target = target;
        return;
    }
    // Exact comparison works because the same weights added in the same order give the same value.
    // Without this return every chunk would restart the ramp.
    if (target == s->scale_target)
        return;
    s->scale_target = target;
    // For example, two inputs of weight 1 at 48000 Hz with a 2 s transition: when one ends the
    // target goes from 0.5 to 1.0, ramp_left is 96000 and each step adds 0.5 / 96000.
    s->ramp_left = (int64_t)(s->dropout_transition * sample_rate);
    if (s->ramp_left <= 0)
        s->scale = target;
    else
        s->ramp_step = (target - s->scale) / (double)s->ramp_left;
}

static void step_scale(MixContext *s)
{
    if (s->ramp_left <= 0)
        return;
    s->scale += s->ramp_step;
    // The last step lands on the target itself, dropping the rounding error gathered by the
    // additions.
    if (--s->ramp_left == 0)
        s->scale = s->scale_target;
}

// Mixes until an active input runs dry or the mix ends. With 1024 samples queued on one input and
// 300 on an ended one, it sends 300 at the old scale, then 724 with the ramp under way.
static int mix_available(TQFilterContext *ctx)
{
    auto *s = static_cast<MixContext *>(ctx->priv);
    TQFilterLink *out = ctx->outputs[0];
    for (;;) {
        if (mix_ended(ctx, s)) {
            if (!out->eof && !s->done) {
                s->done = 1;
                return tqfi_link_set_eof(out, s->next_pts);
            }
            return 0;
        }
        // Mix as many samples as every input still active has, so a chunk never runs past
        // the last sample of an input that ended: the sample where the scale starts to ramp
        // and where a shortest/first mix stops then lie at the input's end, whatever order
        // the inputs' frames and ends arrived in.
        int nb = INT_MAX;
        for (int i = 0; i < s->nb_inputs; i++)
            if (input_active(ctx, s, i))
                nb = std::min(nb, tq_audio_fifo_size(s->fifos[i]));
        // Zero means a running input has nothing queued, so the mix waits for its next frame.
        if (nb == 0 || nb == INT_MAX)
            return 0;
        // Settled only now because every active input has samples queued at this point, so their
        // first timestamps have been recorded if they have any.
        if (s->next_pts == NO_TIMESTAMP)
            s->next_pts = first_pts(s);
        double total = 0;
        for (int i = 0; i < s->nb_inputs; i++)
            if (input_active(ctx, s, i))
                total += s->weights[i];
        // Weights 1 and 3 give a scale of 0.25, and 1/3 once the first input is gone. A total of
        // zero or less cannot be inverted, so the scale is then 1.0.
        set_scale_target(s, s->normalize && total > 0 ? 1.0 / total : 1.0, out->sample_rate);
        TQFrame *mix = tqfi_get_audio_buffer(out, nb), *tmp = tqfi_get_audio_buffer(out, nb);
        if (!mix || !tmp) {
            tq_frame_free(&mix);
            tq_frame_free(&tmp);
            return TQERROR(ENOMEM);
        }
        int ch = out->ch_layout.nb_channels;
        std::vector<double> acc((size_t)nb * ch, 0.0);
        for (int i = 0; i < s->nb_inputs; i++) {
            // tmp is reused for each input. An exhausted input has an empty queue and adds nothing
            // to the sum.
            int got = tq_audio_fifo_read(s->fifos[i], reinterpret_cast<void *const *>(tmp->extended_data), nb);
            for (int c = 0; c < ch; c++)
                for (int k = 0; k < got; k++)
                    acc[(size_t)k * ch + c] += tqfi_sample_get(tmp, out->format, ch, c, k) * s->weights[i];
        }
        for (int k = 0; k < nb; k++) {
            for (int c = 0; c < ch; c++)
                tqfi_sample_set(mix, out->format, ch, c, k, acc[(size_t)k * ch + c] * s->scale);
            // Stepped once per sample, after all channels, so the channels of one sample share the
            // same scale.
            step_scale(s);
        }
        tq_frame_free(&tmp);
        // Without any input timestamp the output starts at 0 and counts on from there.
        mix->pts = s->next_pts == NO_TIMESTAMP ? 0 : s->next_pts;
        mix->duration = nb;
        s->next_pts = mix->pts + nb;
        int ret = tqfi_filter_frame(out, mix);
        if (ret < 0)
            return ret;
    }
}

static int amix_filter_frame(TQFilterLink *inlink, TQFrame *frame)
{
    TQFilterContext *ctx = inlink->dst;
    auto *s = static_cast<MixContext *>(ctx->priv);
    unsigned i = (unsigned)(inlink->dstpad - ctx->input_pads);
    if (s->first_pts[i] == NO_TIMESTAMP && frame->pts != NO_TIMESTAMP)
        s->first_pts[i] = tq_rescale_q(frame->pts, inlink->time_base, ctx->outputs[0]->time_base);
    int ret = tq_audio_fifo_write(s->fifos[i], reinterpret_cast<void *const *>(frame->extended_data),
                                  frame->nb_samples);
    // The queue keeps its own copy of the samples, so the frame is released whether or not the
    // write succeeded.
    tq_frame_free(&frame);
    if (ret < 0)
        return ret;
    return mix_available(ctx);
}

// The ended input may have been the empty one that held the others back, so the mix is tried
// again.
static int amix_on_eof(TQFilterLink *inlink, int64_t) { return mix_available(inlink->dst); }

// Asks the running input that has the fewest samples waiting.
static int amix_request_frame(TQFilterLink *outlink)
{
    TQFilterContext *ctx = outlink->src;
    auto *s = static_cast<MixContext *>(ctx->priv);
    int best = -1;
    // The shortest queue is what limits the chunk size; on a tie the lowest index is asked.
    for (int i = 0; i < s->nb_inputs; i++)
        if (!ctx->inputs[i]->eof &&
            (best < 0 || tq_audio_fifo_size(s->fifos[i]) < tq_audio_fifo_size(s->fifos[best])))
            best = i;
    // With all inputs ended there is nobody to ask, so what is still queued is mixed and the end
    // is passed on.
    if (best < 0) {
        int ret = mix_available(ctx);
        return ret < 0 ? ret : outlink->eof ? ERRTAG_EOF : 0;
    }
    int ret = tqfi_request_frame(ctx->inputs[best]);
    // The end of one input is not the end of the mix, so it is reported as 0 unless the output has
    // ended too.
    return ret == ERRTAG_EOF ? (outlink->eof ? ERRTAG_EOF : 0) : ret;
}

// Relies on the new option values being in the context already. Both commands reparse the weights;
// a changed weight or normalize setting reaches the scale at the next chunk, through the usual
// ramp.
static int amix_command(TQFilterContext *ctx, const char *cmd, const char *, char *, int, int)
{
    if (strcmp(cmd, "weights") && strcmp(cmd, "normalize"))
        return TQERROR(ENOSYS);
    return parse_weights(ctx, static_cast<MixContext *>(ctx->priv));
}

static const TQFilterPad amix_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, amix_request_frame,
                                            amix_config_output}};

// Declares no fixed input pads, since amix_init adds them according to the "inputs" option.
const TQFilter tq_af_amix = {
    "amix", "Audio mixing.", nullptr, amix_outputs, 0, 1, &amix_class, TQFILTER_FLAG_DYNAMIC_INPUTS,
    sizeof(MixContext), amix_init, amix_uninit, amix_negotiate, amix_on_eof, amix_command,
};
