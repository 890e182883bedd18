// Audio sources without inputs: "sine" (a tone with an optional beep) and "anullsrc" (silence).
#include <cerrno>
#include <climits>
#include <cmath>
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "tqutil/mathematics.h"
#include "tqutil/samplefmt.h"

// Produces audio on request for filters that have no input. Init turns the duration option into a
// total sample count, config describes the output link, and each request builds one frame, passes
// it on and advances pts. Both links use a time base of one sample, so pts serves as timestamp and
// as count of samples made. Once total is reached, a request marks the link ended and returns
// ERRTAG_EOF. Init has to run before the first request, which relies on total.
struct SineContext {
    const TQClass *cls;
    double frequency, beep_factor;
    int sample_rate;
    int64_t duration;        // microseconds; 0 without end
    int samples_per_frame;
    int64_t pts;             // samples made so far
    int64_t total;           // samples to make; INT64_MAX without end
    double phase;
};

#define OFFSET(x) offsetof(SineContext, x)
// Long and short names write the same field, so a default or range changed in one row must be
// changed in its twin too. The row with a null name ends the table.
static const TQOption sine_options[] = {
    {"frequency", "set the sine frequency", OFFSET(frequency), TQ_OPT_TYPE_DOUBLE, {.dbl = 440}, 0, INT_MAX,
     FLAGS_A, nullptr},
    {"f", "set the sine frequency", OFFSET(frequency), TQ_OPT_TYPE_DOUBLE, {.dbl = 440}, 0, INT_MAX, FLAGS_A,
     nullptr},
    {"beep_factor", "set the beep frequency factor", OFFSET(beep_factor), TQ_OPT_TYPE_DOUBLE, {.dbl = 0}, 0, INT_MAX,
     FLAGS_A, nullptr},
    {"b", "set the beep frequency factor", OFFSET(beep_factor), TQ_OPT_TYPE_DOUBLE, {.dbl = 0}, 0, INT_MAX, FLAGS_A,
     nullptr},
    {"sample_rate", "set the sample rate", OFFSET(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 44100}, 1, INT_MAX, FLAGS_A,
     nullptr},
    {"r", "set the sample rate", OFFSET(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 44100}, 1, INT_MAX, FLAGS_A, nullptr},
    {"duration", "set the audio duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = 0}, 0, (double)INT64_MAX,
     FLAGS_A, nullptr},
    {"d", "set the audio duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = 0}, 0, (double)INT64_MAX, FLAGS_A,
     nullptr},
    {"samples_per_frame", "set the number of samples per frame", OFFSET(samples_per_frame), TQ_OPT_TYPE_INT,
     {.i64 = 1024}, 1, INT_MAX, FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(sine);

static int sine_init(TQFilterContext *ctx)
{
    auto *s = static_cast<SineContext *>(ctx->priv);
    // Microseconds become samples: 2000000 at 44100 Hz gives 88200. Zero maps to INT64_MAX, which
    // keeps left positive in sine_request_frame.
    s->total = s->duration ? tq_rescale_q(s->duration, TQ_TIME_BASE_Q, TQRational{1, s->sample_rate}) : INT64_MAX;
    return 0;
}

static int sine_config_props(TQFilterLink *out)
{
    auto *s = static_cast<SineContext *>(out->src->priv);
    // sine_request_frame writes int16_t values into data[0] alone, so it depends on this format
    // and on the single channel set below.
    out->format = TQ_SAMPLE_FMT_S16;
    out->sample_rate = s->sample_rate;
    out->time_base = TQRational{1, s->sample_rate};
    tq_channel_layout_uninit(&out->ch_layout);
    tq_channel_layout_default(&out->ch_layout, 1);
    return 0;
}

static int sine_request_frame(TQFilterLink *out)
{
    auto *s = static_cast<SineContext *>(out->src->priv);
    int64_t left = s->total - s->pts;
    if (left <= 0) {
        tqfi_link_set_eof(out, s->pts);
        return ERRTAG_EOF;
    }
    // The last frame may be short: with 88200 samples in all and 1024 per frame, 86 full frames
    // leave one of 136.
    int n = (int)std::min<int64_t>(left, s->samples_per_frame);
    TQFrame *f = tqfi_get_audio_buffer(out, n);
    if (!f)
        return TQERROR(ENOMEM);
    auto *dst = reinterpret_cast<int16_t *>(f->data[0]);
    // Amplitude one eighth of full scale, as test tones usually are; the beep takes the
    // first 40 ms of every second.
    const int beep_len = s->sample_rate / 25;
    for (int i = 0; i < n; i++) {
        // k counts from the start of the stream, not of the frame, so the beep window holds across
        // frame borders. At 44100 Hz beep_len is 1764, and samples 0 to 1763 of each second use
        // the beep frequency.
        int64_t k = s->pts + i;
        double freq = s->beep_factor > 0 && k % s->sample_rate < beep_len ? s->frequency * s->beep_factor
                                                                          : s->frequency;
        dst[i] = (int16_t)lrint(4096.0 * sin(s->phase));
        // The phase is carried from sample to sample, so a switch between tone and beep changes
        // the speed of the wave but causes no jump in it. fmod keeps the value within one turn,
        // where sin stays precise in long runs.
        s->phase = fmod(s->phase + 2 * M_PI * freq / s->sample_rate, 2 * M_PI);
    }
    f->pts = s->pts;
    f->duration = n;
    s->pts += n;
    return tqfi_filter_frame(out, f);
}

// State of the silent source. layout_str is the option's text; anullsrc_init parses it into
// layout, which anullsrc_uninit releases.
struct ANullContext {
    const TQClass *cls;
    char *layout_str;
    int sample_rate;
    int nb_samples;
    int64_t duration;  // microseconds; negative without end
    TQChannelLayout layout;
    int64_t pts, total;
};

#undef OFFSET
// Redefined because the offsets below must be those of ANullContext, while the earlier definition
// refers to SineContext.
#define OFFSET(x) offsetof(ANullContext, x)
static const TQOption anullsrc_options[] = {
    {"channel_layout", "set channel_layout", OFFSET(layout_str), TQ_OPT_TYPE_STRING, {.str = "stereo"}, 0, 0,
     FLAGS_A, nullptr},
    {"cl", "set channel_layout", OFFSET(layout_str), TQ_OPT_TYPE_STRING, {.str = "stereo"}, 0, 0, FLAGS_A, nullptr},
    {"sample_rate", "set sample rate", OFFSET(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 44100}, 1, INT_MAX, FLAGS_A,
     nullptr},
    {"r", "set sample rate", OFFSET(sample_rate), TQ_OPT_TYPE_INT, {.i64 = 44100}, 1, INT_MAX, FLAGS_A, nullptr},
    {"nb_samples", "set the number of samples per requested frame", OFFSET(nb_samples), TQ_OPT_TYPE_INT,
     {.i64 = 1024}, 1, UINT16_MAX, FLAGS_A, nullptr},
    {"n", "set the number of samples per requested frame", OFFSET(nb_samples), TQ_OPT_TYPE_INT, {.i64 = 1024}, 1,
     UINT16_MAX, FLAGS_A, nullptr},
    {"duration", "set the audio duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = -1}, -1,
     (double)INT64_MAX, FLAGS_A, nullptr},
    {"d", "set the audio duration", OFFSET(duration), TQ_OPT_TYPE_DURATION, {.i64 = -1}, -1, (double)INT64_MAX,
     FLAGS_A, nullptr},
    {nullptr, nullptr, 0, 0, {.i64 = 0}, 0, 0, 0, nullptr},
};
TQFILTER_DEFINE_CLASS(anullsrc);

static int anullsrc_init(TQFilterContext *ctx)
{
    auto *s = static_cast<ANullContext *>(ctx->priv);
    if (tq_channel_layout_from_string(&s->layout, s->layout_str ? s->layout_str : "stereo") < 0) {
        tq_log(ctx, LOG_LEVEL_ERROR, "Invalid channel layout '%s'\n", s->layout_str);
        return TQERROR(EINVAL);
    }
    // Here only a negative duration means no end. Zero gives a total of 0, so the first request
    // already reports the end, unlike sine, where zero is endless.
    s->total = s->duration < 0 ? INT64_MAX
                               : tq_rescale_q(s->duration, TQ_TIME_BASE_Q, TQRational{1, s->sample_rate});
    return 0;
}

static void anullsrc_uninit(TQFilterContext *ctx)
{
    tq_channel_layout_uninit(&static_cast<ANullContext *>(ctx->priv)->layout);
}

// Silence can be written in any sample format: take the one the next filter wants.
static int anullsrc_config_props(TQFilterLink *out)
{
    auto *s = static_cast<ANullContext *>(out->src->priv);
    out->format = TQ_SAMPLE_FMT_S16;
    out->sample_rate = s->sample_rate;
    out->time_base = TQRational{1, s->sample_rate};
    int ret = tq_channel_layout_copy(&out->ch_layout, &s->layout);
    if (ret < 0)
        return ret;
    TQFilterContext *dst = out->dst;
    // The next filter is asked as if the link already carried S16. A result of 0 means it wants
    // something else and has filled in want. Only the format is taken from there, since rate and
    // layout are fixed by the options. S16 stays if the filter accepts it, fails, or names a
    // format out of range.
    if (dst->filter->negotiate) {
        TQFilterLink want{};
        if (tqfi_link_copy_props(&want, out) >= 0 &&
            dst->filter->negotiate(dst, (int)(out->dstpad - dst->input_pads), out, &want) == 0 &&
            want.format >= 0 && want.format < TQ_SAMPLE_FMT_NB)
            out->format = want.format;
        // want has its own layout and side data, so both are released whichever way the test above
        // went.
        tq_channel_layout_uninit(&want.ch_layout);
        tq_frame_side_data_free(&want.side_data, &want.nb_side_data);
    }
    return 0;
}

static int anullsrc_request_frame(TQFilterLink *out)
{
    auto *s = static_cast<ANullContext *>(out->src->priv);
    int64_t left = s->total - s->pts;
    if (left <= 0) {
        tqfi_link_set_eof(out, s->pts);
        return ERRTAG_EOF;
    }
    int n = (int)std::min<int64_t>(left, s->nb_samples);
    TQFrame *f = tqfi_get_audio_buffer(out, n);
    if (!f)
        return TQERROR(ENOMEM);
    // Uses the link's format rather than S16, as anullsrc_config_props may have changed it.
    tq_samples_set_silence(f->extended_data, 0, n, out->ch_layout.nb_channels, out->format);
    f->pts = s->pts;
    f->duration = n;
    s->pts += n;
    return tqfi_filter_frame(out, f);
}

static const TQFilterPad sine_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, sine_request_frame,
                                            sine_config_props}};
static const TQFilterPad anullsrc_outputs[] = {{"default", TQMEDIA_TYPE_AUDIO, nullptr, anullsrc_request_frame,
                                                anullsrc_config_props}};

const TQFilter tq_asrc_sine = {
    "sine", "Generate sine wave audio signal.", nullptr, sine_outputs, 0, 1, &sine_class, 0, sizeof(SineContext),
    sine_init, nullptr, nullptr, nullptr, nullptr,
};
const TQFilter tq_asrc_anullsrc = {
    "anullsrc", "Null audio source, return empty audio frames.", nullptr, anullsrc_outputs, 0, 1, &anullsrc_class, 0,
    sizeof(ANullContext), anullsrc_init, anullsrc_uninit, nullptr, nullptr, nullptr,
};
