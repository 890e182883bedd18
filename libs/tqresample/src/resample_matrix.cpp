// Channel remixing: the standard down- and up-mix matrix between two layouts, custom
// matrices, and applying the matrix.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "resample_internal.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"
#include "tqutil/samplefmt.h"

namespace {

constexpr double SQRT1_2 = 0.70710678118654752440;

// Matrix over channel ids (TQChannel 0..63) while the rules run.
struct IdMatrix {
    // Rows are output ids and columns are input ids, both bit positions in the layout masks rather
    // than channel indices. Rules may write to ids that a layout lacks, since only the rows and
    // columns of present channels are copied out in the end.
    double m[64][64] = {};
    uint64_t in = 0, out = 0;
    bool has_in(int c) const { return in >> c & 1; }
    bool has_out(int c) const { return out >> c & 1; }
    void add(int o, int i, double v) { m[o][i] += v; }
};

#define CH(x) TQ_CHAN_##x

bool has_pair(uint64_t mask, int l, int r) { return (mask >> l & 1) && (mask >> r & 1); }

// Sends input channel `i` to the pair (l, r) of outputs with gain g each (or to one side
// only for left/right inputs when `side` is set).
void to_pair(IdMatrix &x, int i, int l, int r, double g) { x.add(l, i, g); x.add(r, i, g); }

// Adds gains for input channels that the output lacks. Every rule decides from the two masks alone
// and only adds, so the order of the rules does not affect the result. An input channel that is
// missing from the output and matched by no rule keeps a column of zeros and goes silent.
void fold_unaccounted(IdMatrix &x, double clev, double slev, double lfe, int encoding)
{
    uint64_t missing = x.in & ~x.out;
    bool out_front = has_pair(x.out, CH(FRONT_LEFT), CH(FRONT_RIGHT));
    bool out_c = x.has_out(CH(FRONT_CENTER));
    bool out_back = has_pair(x.out, CH(BACK_LEFT), CH(BACK_RIGHT));
    bool out_side = has_pair(x.out, CH(SIDE_LEFT), CH(SIDE_RIGHT));
    bool out_bc = x.has_out(CH(BACK_CENTER));
    auto miss = [&](int c) { return (missing >> c & 1) != 0; };
    // Surround folded into stereo; with a matrix encoding the surround goes in opposite
    // phase to left and right so that a decoder can recover it.
    auto surround_to_front = [&](int l, int r, double gl) {
        // For DPLII the gains are about 0.816 and 0.577, whose squares add up to 1, so each
        // surround channel keeps its power (before slev) while leaning to its own side. For DOLBY
        // both are 0.707 and the two surrounds are spread evenly.
        if (encoding == TQ_MATRIX_ENCODING_DOLBY || encoding == TQ_MATRIX_ENCODING_DPLII) {
            double a = encoding == TQ_MATRIX_ENCODING_DPLII ? std::sqrt(2.0 / 3) : SQRT1_2;
            double b = encoding == TQ_MATRIX_ENCODING_DPLII ? std::sqrt(1.0 / 3) : SQRT1_2;
            x.add(CH(FRONT_LEFT), l, -a * slev * gl);
            x.add(CH(FRONT_LEFT), r, -b * slev * gl);
            x.add(CH(FRONT_RIGHT), l, b * slev * gl);
            x.add(CH(FRONT_RIGHT), r, a * slev * gl);
        } else {
            x.add(CH(FRONT_LEFT), l, slev * gl);
            x.add(CH(FRONT_RIGHT), r, slev * gl);
        }
    };
    if (miss(CH(FRONT_CENTER))) {
        // When front left and right are also in the input, the centre joins them at the configured
        // level. Otherwise, as for mono to stereo, it is split at 0.707 per side, which keeps the
        // total power.
        if (out_front)
            to_pair(x, CH(FRONT_CENTER), CH(FRONT_LEFT), CH(FRONT_RIGHT),
                    has_pair(x.in, CH(FRONT_LEFT), CH(FRONT_RIGHT)) ? clev : SQRT1_2);
    }
    if (miss(CH(FRONT_LEFT)) && miss(CH(FRONT_RIGHT)) && out_c) {
        x.add(CH(FRONT_CENTER), CH(FRONT_LEFT), SQRT1_2);
        x.add(CH(FRONT_CENTER), CH(FRONT_RIGHT), SQRT1_2);
    }
    // Back centre goes to the nearest outputs present: back pair, side pair, front pair, then
    // centre. In the front case the same id is passed as l and r. With DOLBY its two contributions
    // add up: (0.707 + 0.707) * 0.707 * slev gives -slev on the left and +slev on the right.
    // Without encoding each side gets 0.707 * slev.
    if (miss(CH(BACK_CENTER))) {
        if (out_back)
            to_pair(x, CH(BACK_CENTER), CH(BACK_LEFT), CH(BACK_RIGHT), SQRT1_2);
        else if (out_side)
            to_pair(x, CH(BACK_CENTER), CH(SIDE_LEFT), CH(SIDE_RIGHT), SQRT1_2);
        else if (out_front)
            surround_to_front(CH(BACK_CENTER), CH(BACK_CENTER), SQRT1_2);
        else if (out_c)
            x.add(CH(FRONT_CENTER), CH(BACK_CENTER), slev * SQRT1_2);
    }
    // Moves a surround pair to the first target available: the other surround pair at full gain,
    // back centre, the front pair, then front centre. Each flag says whether that other pair
    // exists in the output. If only one of l and r is in the input, the gains added for the other
    // fall in a column that is never copied out.
    auto fold_pair = [&](int l, int r, bool to_back, bool to_side) {
        if (!miss(l) && !miss(r))
            return;
        if (to_back) {
            x.add(CH(BACK_LEFT), l, 1);
            x.add(CH(BACK_RIGHT), r, 1);
        } else if (to_side) {
            x.add(CH(SIDE_LEFT), l, 1);
            x.add(CH(SIDE_RIGHT), r, 1);
        } else if (out_bc) {
            x.add(CH(BACK_CENTER), l, SQRT1_2);
            x.add(CH(BACK_CENTER), r, SQRT1_2);
        } else if (out_front) {
            surround_to_front(l, r, 1);
        } else if (out_c) {
            x.add(CH(FRONT_CENTER), l, slev * SQRT1_2);
            x.add(CH(FRONT_CENTER), r, slev * SQRT1_2);
        }
    };
    fold_pair(CH(BACK_LEFT), CH(BACK_RIGHT), false, out_side);
    fold_pair(CH(SIDE_LEFT), CH(SIDE_RIGHT), out_back, false);
    if (miss(CH(FRONT_LEFT_OF_CENTER)) || miss(CH(FRONT_RIGHT_OF_CENTER))) {
        if (out_front) {
            x.add(CH(FRONT_LEFT), CH(FRONT_LEFT_OF_CENTER), 1);
            x.add(CH(FRONT_RIGHT), CH(FRONT_RIGHT_OF_CENTER), 1);
        } else if (out_c) {
            x.add(CH(FRONT_CENTER), CH(FRONT_LEFT_OF_CENTER), SQRT1_2);
            x.add(CH(FRONT_CENTER), CH(FRONT_RIGHT_OF_CENTER), SQRT1_2);
        }
    }
    // The low-frequency channel prefers the centre, where it gets the full lfe gain. Split over
    // left and right it gets 0.707 * lfe on each, the same total power.
    if (miss(CH(LOW_FREQUENCY))) {
        if (out_c)
            x.add(CH(FRONT_CENTER), CH(LOW_FREQUENCY), lfe);
        else if (out_front)
            to_pair(x, CH(LOW_FREQUENCY), CH(FRONT_LEFT), CH(FRONT_RIGHT), lfe * SQRT1_2);
    }
}

// A native mask for a layout: native layouts as they are, unspecified ones by their
// channel count's default layout. 0 when there is none.
uint64_t mask_of(const TQChannelLayout *l)
{
    if (l->order == TQ_CHANNEL_ORDER_NATIVE)
        return l->u.mask;
    // The temporary layout has to be released after its mask is read. A default layout that is not
    // native yields 0, which the caller treats as unknown positions.
    if (l->order == TQ_CHANNEL_ORDER_UNSPEC) {
        TQChannelLayout d = {};
        tq_channel_layout_default(&d, l->nb_channels);
        uint64_t m = d.order == TQ_CHANNEL_ORDER_NATIVE ? d.u.mask : 0;
        tq_channel_layout_uninit(&d);
        return m;
    }
    return 0;
}

} // namespace

// Works in two stages: gains are first gathered by channel id in a 64 x 64 table, then packed into
// the caller's nout x nin matrix and scaled. The stride counts doubles, not bytes, and may exceed
// nin, in which case the padding is left untouched.
int tqr_build_matrix2(const TQChannelLayout *in_layout, const TQChannelLayout *out_layout, double center_mix_level,
                      double surround_mix_level, double lfe_mix_level, double maxval, double rematrix_volume,
                      double *matrix, ptrdiff_t stride, int matrix_encoding, void *log_ctx)
{
    if (!in_layout || !out_layout || !matrix || stride < in_layout->nb_channels)
        return TQERROR(EINVAL);
    int nin = in_layout->nb_channels, nout = out_layout->nb_channels;
    // Clearing comes before the layout check, so the matrix holds zeros even when the call then
    // fails with EINVAL.
    for (int o = 0; o < nout; o++)
        for (int i = 0; i < nin; i++)
            matrix[o * stride + i] = 0;
    uint64_t min = mask_of(in_layout), mout = mask_of(out_layout);
    // The bit counts must equal the channel counts because the packing below writes one row or
    // column per set bit. A mask with more bits than channels would run past the caller's matrix.
    if (!min || !mout || __builtin_popcountll(min) != nin || __builtin_popcountll(mout) != nout) {
        // This identity result returns early, so neither rematrix_volume nor maxval changes it.
        if (nin == nout) {  // same count, unknown positions: channel by channel
            for (int i = 0; i < nin; i++)
                matrix[i * stride + i] = 1;
            return 0;
        }
        tq_log(log_ctx, LOG_LEVEL_ERROR, "No remix matrix between %d and %d channels of these layouts\n", nin, nout);
        return TQERROR(EINVAL);
    }
    // The table takes 32 KiB and is owned by this function until the delete after packing. An
    // early return added in between would leak it.
    IdMatrix *x = new IdMatrix;
    x->in = min;
    x->out = mout;
    // Channels present on both sides pass straight through at gain 1, and the fold rules add to
    // that.
    for (int c = 0; c < 64; c++)
        if (x->has_in(c) && x->has_out(c))
            x->m[c][c] = 1;
    // Stereo to mono keeps both sides, as does the centre folded into stereo.
    fold_unaccounted(*x, center_mix_level, surround_mix_level, lfe_mix_level, matrix_encoding);
    // Packs ids into channel indices by counting set bits in ascending order: an input mask with
    // bits 0, 1 and 3 fills columns 0, 1 and 2.
    int oi = 0;
    double maxcoef = 0;
    for (int o = 0; o < 64; o++) {
        if (!x->has_out(o))
            continue;
        int ii = 0;
        double sum = 0;
        for (int i = 0; i < 64; i++) {
            if (!x->has_in(i))
                continue;
            double v = x->m[o][i] * (rematrix_volume > 0 ? rematrix_volume : 1);
            matrix[oi * stride + ii] = v;
            // The sum of absolute gains in a row is the highest peak that output can reach when
            // every input is at full scale.
            sum += std::fabs(v);
            ii++;
        }
        maxcoef = std::fmax(maxcoef, sum);
        oi++;
    }
    delete x;
    // A negative volume replaces the measured peak and forces scaling: with -2 and a maxval of 1,
    // every gain is halved, whatever the row sums are.
    if (rematrix_volume < 0)
        maxcoef = -rematrix_volume;
    // Scaling applies one factor to the whole matrix, so the balance between outputs is kept.
    // Stereo to mono starts with two gains of 0.707 and a sum of 1.414; with maxval 1 the factor
    // is 0.707 and each gain becomes 0.5. Sums below maxval are not raised.
    if (maxval > 0 && (maxcoef > maxval || rematrix_volume < 0)) {
        double scale = maxval / maxcoef;
        for (int o = 0; o < nout; o++)
            for (int i = 0; i < nin; i++)
                matrix[o * stride + i] *= scale;
    }
    return 0;
}

// Needs both channel layouts set and must be called before the state exists, because the matrix is
// copied into the state when that is built. The caller keeps ownership of its array.
int tqr_set_matrix(TQRContext *s, const double *matrix, int stride)
{
    if (!s || !matrix || s->st)
        return TQERROR(EINVAL);
    int nin = s->in_ch_layout.nb_channels, nout = s->out_ch_layout.nb_channels;
    if (nin <= 0 || nout <= 0 || stride < nin)
        return TQERROR(EINVAL);
    double *m = (double *)tq_malloc_array((size_t)nin * nout, sizeof(double));
    if (!m)
        return TQERROR(ENOMEM);
    for (int o = 0; o < nout; o++)
        for (int i = 0; i < nin; i++)
            m[o * nin + i] = matrix[o * stride + i];
    // The old matrix is released only once the new copy is complete, so a failed allocation leaves
    // the earlier one in force.
    tq_freep(&s->user_matrix);
    s->user_matrix = m;
    s->user_matrix_in = nin;
    s->user_matrix_out = nout;
    return 0;
}

// Expects s->st with in_ch and out_ch already filled in. A custom matrix takes priority over equal
// layouts, and those over the computed remix.
int resample_build_state_matrix(TQRContext *s)
{
    ResampleState *st = s->st;
    st->matrix.assign((size_t)st->in_ch * st->out_ch, 0.0);
    if (s->user_matrix) {
        // The layouts may have changed since the matrix was set, so its recorded size is compared
        // before the copy reads that many values.
        if (s->user_matrix_in != st->in_ch || s->user_matrix_out != st->out_ch)
            return TQERROR(EINVAL);
        memcpy(st->matrix.data(), s->user_matrix, st->matrix.size() * sizeof(double));
    } else if (!tq_channel_layout_compare(&s->in_ch_layout, &s->out_ch_layout)) {
        for (int c = 0; c < st->in_ch; c++)
            st->matrix[(size_t)c * st->in_ch + c] = 1;
    } else {
        int packed = tq_get_packed_sample_fmt(s->out_sample_fmt);
        // Without a configured limit, float and double outputs get INT_MAX, which practically
        // rules out scaling, as they can hold values beyond 1. Integer outputs would clip there,
        // so their row sums are held to 1.
        double maxval = s->rematrix_maxval > 0 ? s->rematrix_maxval
                        : (packed == TQ_SAMPLE_FMT_FLT || packed == TQ_SAMPLE_FMT_DBL) ? INT_MAX : 1.0;
        int ret = tqr_build_matrix2(&s->in_ch_layout, &s->out_ch_layout, s->clev, s->slev, s->lfe_mix_level, maxval,
                                    s->rematrix_volume, st->matrix.data(), st->in_ch, s->matrix_encoding, s);
        if (ret < 0)
            return ret;
    }
    // Judged from the final gains by exact comparison, so a custom identity matrix counts as well,
    // while one scaled by volume does not.
    st->identity_mix = st->in_ch == st->out_ch;
    for (int o = 0; o < st->out_ch && st->identity_mix; o++)
        for (int i = 0; i < st->in_ch; i++)
            if (st->matrix[(size_t)o * st->in_ch + i] != (o == i ? 1.0 : 0.0))
                st->identity_mix = false;
    return 0;
}

// Requires in_buf and mix_buf to hold at least n samples in each channel already; nothing is
// resized here.
void resample_mix(ResampleState *st, size_t n)
{
    for (int o = 0; o < st->out_ch; o++) {
        double *d = st->mix_buf[o].data();
        std::fill(d, d + n, 0.0);
        for (int i = 0; i < st->in_ch; i++) {
            double g = st->matrix[(size_t)o * st->in_ch + i];
            // Skipping zero gains saves a pass, and also keeps a NaN or infinity in an unused
            // input from spreading, since 0 times either is NaN.
            if (g == 0)
                continue;
            const double *src = st->in_buf[i].data();
            for (size_t k = 0; k < n; k++)
                d[k] += g * src[k];
        }
    }
}
