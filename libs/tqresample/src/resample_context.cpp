// The resampling context: options, class, allocation and initialisation.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>

#include "resample_internal.h"
#include "kx_build_config.h"
#include "tqutil/checked_math.h"
#include "tqutil/common.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/opt.h"
#include "tqutil/samplefmt.h"

// Holds the option table of the resampling context and takes the context through allocation,
// setup, preparation and release. Callers allocate a context, set its options by name or through
// tqr_alloc_set_opts2, then call tqr_init, which checks them and builds the ResampleState that the
// conversion code works on. That state hangs off s->st: non-null means initialised, and tqr_close
// deletes it while the options stay, so the same context can be prepared again.
#define OFFSET(x) offsetof(TQRContext, x)
#define A TQ_OPT_FLAG_AUDIO_PARAM
// The default goes into the dbl member of the union, although the option itself has float type.
#define FLT_OPT(name, help, field, def, lo, hi) \
    {name, help, OFFSET(field), TQ_OPT_TYPE_FLOAT, {.dbl = def}, lo, hi, A, nullptr}

// Long and short names such as in_sample_rate and isr point at the same field, so their defaults
// and ranges must stay equal. Named constants have offset 0 and belong to an option through the
// shared last string, such as "resampler". Two defaults act as markers that init_state tests:
// FLT_MAX in min_comp means no compensation, and INT64_MIN in first_pts means no start time. The
// empty entry ends the table.
static const TQOption resample_options[] = {
    {"in_chlayout", "input channel layout", OFFSET(in_ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A, nullptr},
    {"ichl", "input channel layout", OFFSET(in_ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A, nullptr},
    {"out_chlayout", "output channel layout", OFFSET(out_ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A, nullptr},
    {"ochl", "output channel layout", OFFSET(out_ch_layout), TQ_OPT_TYPE_CHLAYOUT, {.str = nullptr}, 0, 0, A, nullptr},
    {"in_sample_rate", "input sample rate", OFFSET(in_sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"isr", "input sample rate", OFFSET(in_sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"out_sample_rate", "output sample rate", OFFSET(out_sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"osr", "output sample rate", OFFSET(out_sample_rate), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, INT_MAX, A, nullptr},
    {"in_sample_fmt", "input sample format", OFFSET(in_sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_NONE}, -1, INT_MAX, A, nullptr},
    {"isf", "input sample format", OFFSET(in_sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_NONE}, -1, INT_MAX, A, nullptr},
    {"out_sample_fmt", "output sample format", OFFSET(out_sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_NONE}, -1, INT_MAX, A, nullptr},
    {"osf", "output sample format", OFFSET(out_sample_fmt), TQ_OPT_TYPE_SAMPLE_FMT, {.i64 = TQ_SAMPLE_FMT_NONE}, -1, INT_MAX, A, nullptr},
    {"output_sample_bits", "significant bits of s32 output", OFFSET(output_sample_bits), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 64, A, nullptr},
    {"osb", "significant bits of s32 output", OFFSET(output_sample_bits), TQ_OPT_TYPE_INT, {.i64 = 0}, 0, 64, A, nullptr},
    {"tqr_flags", "flags", OFFSET(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, UINT_MAX, A, "flags"},
    {"flags", "flags", OFFSET(flags), TQ_OPT_TYPE_FLAGS, {.i64 = 0}, 0, UINT_MAX, A, "flags"},
    {"res", "force resampling", 0, TQ_OPT_TYPE_CONST, {.i64 = TQR_FLAG_RESAMPLE}, 0, 0, A, "flags"},
    {"resampler", "resampling engine", OFFSET(engine), TQ_OPT_TYPE_INT, {.i64 = TQR_ENGINE_SOXR}, TQR_ENGINE_SOXR, TQR_ENGINE_SOXR, A, "resampler"},
    {"soxr", "SoX resampler library", 0, TQ_OPT_TYPE_CONST, {.i64 = TQR_ENGINE_SOXR}, 0, 0, A, "resampler"},
    {"precision", "resampling precision in bits", OFFSET(precision), TQ_OPT_TYPE_DOUBLE, {.dbl = 20}, 15, 33, A, nullptr},
    {"filter_size", "length of each filter: small values pick the faster recipes", OFFSET(filter_size), TQ_OPT_TYPE_INT, {.i64 = 32}, 0, INT_MAX, A, nullptr},
    {"phase_shift", "log2 of the number of filter phases", OFFSET(phase_shift), TQ_OPT_TYPE_INT, {.i64 = 10}, 0, 24, A, nullptr},
    {"linear_interp", "interpolate between filter phases", OFFSET(linear_interp), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, A, nullptr},
    {"exact_rational", "use exact phase ratios", OFFSET(exact_rational), TQ_OPT_TYPE_BOOL, {.i64 = 1}, 0, 1, A, nullptr},
    {"cutoff", "pass band end relative to Nyquist (0: the recipe's own)", OFFSET(cutoff), TQ_OPT_TYPE_DOUBLE, {.dbl = 0}, 0, 1, A, nullptr},
    {"cheby", "Chebyshev pass band (no roll-off)", OFFSET(cheby), TQ_OPT_TYPE_BOOL, {.i64 = 0}, 0, 1, A, nullptr},
    {"dither_method", "dither method", OFFSET(dither_method), TQ_OPT_TYPE_INT, {.i64 = TQR_DITHER_NONE}, 0, TQR_DITHER_NB - 1, A, "dither_method"},
    {"rectangular", "rectangular dither", 0, TQ_OPT_TYPE_CONST, {.i64 = TQR_DITHER_RECTANGULAR}, 0, 0, A, "dither_method"},
    {"triangular", "triangular dither", 0, TQ_OPT_TYPE_CONST, {.i64 = TQR_DITHER_TRIANGULAR}, 0, 0, A, "dither_method"},
    {"triangular_hp", "triangular dither with high pass", 0, TQ_OPT_TYPE_CONST, {.i64 = TQR_DITHER_TRIANGULAR_HIGHPASS}, 0, 0, A, "dither_method"},
    FLT_OPT("dither_scale", "dither scale", dither_scale, 1, 0, INT_MAX),
    {"matrix_encoding", "matrixed stereo encoding", OFFSET(matrix_encoding), TQ_OPT_TYPE_INT, {.i64 = TQ_MATRIX_ENCODING_NONE}, 0, TQ_MATRIX_ENCODING_NB - 1, A, "matrix_encoding"},
    {"none", "none", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_MATRIX_ENCODING_NONE}, 0, 0, A, "matrix_encoding"},
    {"dolby", "Dolby", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_MATRIX_ENCODING_DOLBY}, 0, 0, A, "matrix_encoding"},
    {"dplii", "Dolby Pro Logic II", 0, TQ_OPT_TYPE_CONST, {.i64 = TQ_MATRIX_ENCODING_DPLII}, 0, 0, A, "matrix_encoding"},
    FLT_OPT("center_mix_level", "centre mix level", clev, M_SQRT1_2, -32, 32),
    FLT_OPT("clev", "centre mix level", clev, M_SQRT1_2, -32, 32),
    FLT_OPT("surround_mix_level", "surround mix level", slev, M_SQRT1_2, -32, 32),
    FLT_OPT("slev", "surround mix level", slev, M_SQRT1_2, -32, 32),
    FLT_OPT("lfe_mix_level", "LFE mix level", lfe_mix_level, 0, -32, 32),
    FLT_OPT("rematrix_volume", "rematrix volume", rematrix_volume, 1, -1000, 1000),
    FLT_OPT("rmvol", "rematrix volume", rematrix_volume, 1, -1000, 1000),
    FLT_OPT("rematrix_maxval", "largest output of the matrix (0: by format)", rematrix_maxval, 0, 0, 1000),
    FLT_OPT("async", "stretch/squeeze/fill/trim up to this many samples per second (0: off)", async, 0, INT_MIN, INT_MAX),
    FLT_OPT("min_comp", "smallest timestamp gap to compensate, in seconds", min_compensation, FLT_MAX, 0, FLT_MAX),
    FLT_OPT("min_hard_comp", "gap above which samples are filled or trimmed, in seconds", min_hard_compensation, 0.1, 0, INT_MAX),
    FLT_OPT("comp_duration", "duration over which a gap is stretched, in seconds", soft_compensation_duration, 1, 0, INT_MAX),
    FLT_OPT("max_soft_comp", "largest stretch factor", max_soft_compensation, 0, INT_MIN, INT_MAX),
    {"first_pts", "timestamp of the first sample, in samples", OFFSET(first_pts), TQ_OPT_TYPE_INT64, {.i64 = INT64_MIN}, (double)INT64_MIN, (double)INT64_MAX, A, nullptr},
    {},
};

static const char *resample_item_name(void *) { return "tqresample"; }

static const TQClass resample_class = {
    "TQRContext", resample_item_name, resample_options, TQUTIL_VERSION_INT, OFFSET(log_level_offset),
    OFFSET(log_ctx), TQ_CLASS_CATEGORY_RESAMPLER, nullptr, nullptr, nullptr,
};

const TQClass *tqr_get_class(void) { return &resample_class; }

TQRContext *tqr_alloc(void)
{
    TQRContext *s = (TQRContext *)tq_mallocz(sizeof(TQRContext));
    if (!s)
        return nullptr;
    // The class has to be in place before the defaults are set, because tq_opt_set_defaults
    // receives nothing but the context and needs the option table.
    s->cls = &resample_class;
    tq_opt_set_defaults(s);
    return s;
}

void tqr_close(TQRContext *s)
{
    // Returning early without a state makes repeated calls harmless. tqr_init relies on this, as
    // it may close a context that init_state has already closed.
    if (!s || !s->st)
        return;
    // The converter is null when no rate change was needed, which soxr_delete accepts. It must go
    // before the state that holds its only handle.
    soxr_delete(s->st->soxr);
    delete s->st;
    // Clearing the pointer makes tqr_is_initialized return 0 and tqr_convert refuse the context
    // until the next tqr_init.
    s->st = nullptr;
}

void tqr_free(TQRContext **ps)
{
    if (!ps || !*ps)
        return;
    tqr_close(*ps);
    // The custom matrix belongs to the context and not to the prepared state, so it survives
    // tqr_close and is released only here.
    tq_freep(&(*ps)->user_matrix);
    tq_opt_free(*ps);
    tq_freep(ps);
}

int tqr_is_initialized(TQRContext *s) { return s && s->st; }

int tqr_alloc_set_opts2(TQRContext **ps, const TQChannelLayout *out_ch_layout, int out_sample_fmt,
                        int out_sample_rate, const TQChannelLayout *in_ch_layout, int in_sample_fmt,
                        int in_sample_rate, int log_offset, void *log_ctx)
{
    if (!ps)
        return TQERROR(EINVAL);
    // A context passed in is reused and keeps its other options. Call tqr_init afterwards, since
    // the matrix, queues and rate converter are built from these values there.
    TQRContext *s = *ps ? *ps : tqr_alloc();
    if (!s)
        return TQERROR(ENOMEM);
    *ps = s;
    s->log_level_offset = log_offset;
    s->log_ctx = log_ctx;
    int ret = 0;
    // The chain stops at the first failing option and leaves its code in ret. A null layout is
    // skipped, so the context keeps the one it had.
    if ((out_ch_layout && (ret = tq_opt_set_chlayout(s, "out_chlayout", out_ch_layout, 0)) < 0) ||
        (ret = tq_opt_set_sample_fmt(s, "osf", out_sample_fmt, 0)) < 0 || (ret = tq_opt_set_int(s, "osr", out_sample_rate, 0)) < 0 ||
        (in_ch_layout && (ret = tq_opt_set_chlayout(s, "in_chlayout", in_ch_layout, 0)) < 0) ||
        (ret = tq_opt_set_sample_fmt(s, "isf", in_sample_fmt, 0)) < 0 || (ret = tq_opt_set_int(s, "isr", in_sample_rate, 0)) < 0) {
        char err[TQ_ERROR_MAX_STRING_SIZE];
        tq_log(log_ctx, LOG_LEVEL_ERROR, "Cannot set the resampler's formats: %s\n", tq_err2str(ret, err));
        // This also frees a context that the caller supplied, so no pointer to it may be used
        // after an error.
        tqr_free(ps);
        return ret;
    }
    return 0;
}

// Picks the soxr recipe. A filter_size of 1 to 15 gives the low quality recipe and 16 to 31 the
// medium one; 0 or 32 and more leaves the choice to precision. The defaults, 32 and 20, give
// SOXR_20_BITQ, while a precision of 22 rounds up to the 24-bit recipe.
static soxr_quality_spec_t quality_of(const TQRContext *s)
{
    unsigned long recipe;
    if (s->filter_size > 0 && s->filter_size < 16)
        recipe = SOXR_LQ;
    else if (s->filter_size > 0 && s->filter_size < 32)
        recipe = SOXR_MQ;
    else
        recipe = s->precision <= 16 ? SOXR_16_BITQ : s->precision <= 20 ? SOXR_20_BITQ : s->precision <= 24 ? SOXR_24_BITQ
                 : s->precision <= 28 ? SOXR_28_BITQ : SOXR_32_BITQ;
    soxr_quality_spec_t q = soxr_quality_spec(recipe, s->cheby ? SOXR_ROLLOFF_NONE : 0);
    // Sets the exact precision within the chosen recipe, 22 in the example above. The two fast
    // recipes keep their own value, which the option's default of 20 would otherwise replace.
    if (recipe != SOXR_LQ && recipe != SOXR_MQ)
        q.precision = s->precision;
    if (s->cutoff > 0)
        q.passband_end = s->cutoff;
    return q;
}

// Rejects options left at their defaults, such as rate 0. Later steps depend on this: init_state
// divides by the input rate, and the queues need at least one channel.
static int check_setup(TQRContext *s)
{
    if (s->in_sample_fmt < 0 || s->in_sample_fmt >= TQ_SAMPLE_FMT_NB || s->out_sample_fmt < 0 ||
        s->out_sample_fmt >= TQ_SAMPLE_FMT_NB) {
        tq_log(s, LOG_LEVEL_ERROR, "Requested sample format %d/%d is invalid\n", s->in_sample_fmt, s->out_sample_fmt);
        return TQERROR(EINVAL);
    }
    if (s->in_sample_rate <= 0 || s->out_sample_rate <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Requested sample rate %d/%d is invalid\n", s->in_sample_rate, s->out_sample_rate);
        return TQERROR(EINVAL);
    }
    if (s->in_ch_layout.nb_channels <= 0 || s->out_ch_layout.nb_channels <= 0 ||
        tq_channel_layout_check(&s->in_ch_layout) <= 0 || tq_channel_layout_check(&s->out_ch_layout) <= 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Input or output channel layout is invalid\n");
        return TQERROR(EINVAL);
    }
    return 0;
}

namespace {

bool ratio_in_range(const TQRContext *s)
{
    // The 64-bit copies keep the products below from overflowing int. Multiplying both ways bounds
    // the ratio in each direction without the rounding of an integer division.
    int64_t in = s->in_sample_rate, out = s->out_sample_rate;
    return out <= in * RESAMPLE_MAX_RATIO && in <= out * RESAMPLE_MAX_RATIO;
}

int init_state(TQRContext *s)
{
    int ret = check_setup(s);
    if (ret < 0)
        return ret;
    if (!ratio_in_range(s)) {
        tq_log(s, LOG_LEVEL_ERROR, "Cannot convert %d Hz to %d Hz: the ratio is beyond %d\n", s->in_sample_rate,
               s->out_sample_rate, (int)RESAMPLE_MAX_RATIO);
        return TQERROR(EINVAL);
    }
    // An explicit min_comp takes precedence, as this shortcut applies only while the option still
    // has its FLT_MAX default.
    if (s->async > 0 && s->min_compensation >= FLT_MAX) {
        // async=N: correct drift of up to N samples per second, jumps at once beyond 0.1 s.
        s->min_compensation = 0.001f;
        // Turns samples per second into a fraction: async 480 at 48000 Hz gives 0.01, a stretch of
        // about one percent. tqr_next_pts caps the value at 0.1.
        s->max_soft_compensation = s->async / (float)s->in_sample_rate;
    }
    ResampleState *st = new ResampleState;
    // Attached to the context at once, so that tqr_close can free it on every later failure and
    // resample_build_state_matrix can reach it through s.
    s->st = st;
    st->in_ch = s->in_ch_layout.nb_channels;
    st->out_ch = s->out_ch_layout.nb_channels;
    if ((ret = resample_build_state_matrix(s)) < 0) {
        tq_log(s, LOG_LEVEL_ERROR, "Cannot remix between these channel layouts\n");
        tqr_close(s);
        return ret;
    }
    // Both queues are sized by output channels because remixing comes before rate conversion and
    // stretching.
    st->stretch.in.reset(st->out_ch);
    st->fifo.reset(st->out_ch);
    // With equal rates and no flag the converter stays null, and feed_rate hands the mixed samples
    // straight on.
    if (s->in_sample_rate != s->out_sample_rate || (s->flags & TQR_FLAG_RESAMPLE)) {
        soxr_error_t err = nullptr;
        // The split format takes one array of doubles per channel, matching the per-channel
        // vectors of the conversion buffers.
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_S, SOXR_FLOAT64_S);
        soxr_quality_spec_t q = quality_of(s);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        st->soxr = soxr_create(s->in_sample_rate, s->out_sample_rate, st->out_ch, &err, &io, &q, &rt);
        if (!st->soxr || err) {
            tq_log(s, LOG_LEVEL_ERROR, "Cannot create the rate converter: %s\n", err ? err : "unknown error");
            tqr_close(s);
            return TQERROR(EINVAL);
        }
    }
    // Output time runs in 1/(in_rate * out_rate) units, where one output sample lasts
    // in_sample_rate units: first_pts 100 with 44100 Hz input becomes 4410000. The product
    // saturates instead of overflowing. While outpts still equals firstpts, tqr_next_pts corrects
    // a gap above min_comp at once by silence or dropping, without stretching.
    if (s->first_pts != INT64_MIN)
        st->outpts = st->firstpts = tq_sat_mul<int64_t>(s->first_pts, s->in_sample_rate);
    return 0;
}

} // namespace

int tqr_init(TQRContext *s)
{
    if (!s)
        return TQERROR(EINVAL);
    // Any earlier state goes first, together with its buffered samples; otherwise init_state would
    // overwrite s->st and leak it.
    tqr_close(s);
    int ret = resample_no_throw(s, [&] { return init_state(s); });
    // Covers failures that left init_state without closing, such as an exception partway through
    // building the state.
    if (ret < 0)
        tqr_close(s);
    return ret;
}

unsigned tqresample_version(void) { return TQRESAMPLE_VERSION_INT; }
const char *tqresample_configuration(void) { return KX_CONFIGURATION_TEXT; }
