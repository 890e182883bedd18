// Sample-format conversion between the caller's buffers and the planar doubles inside,
// with optional dither and output bit-depth limit.
#include <cmath>
#include <cstring>

#include "resample_internal.h"
#include "tqutil/samplefmt.h"

namespace {

template <typename T> double to_double(T v);
// Unsigned 8-bit audio has its zero at 128: 0 becomes -1, 128 becomes 0 and 255 becomes 127/128.
template <> double to_double(uint8_t v) { return (v - 128) * (1.0 / 128); }
template <> double to_double(int16_t v) { return v * (1.0 / 32768); }
template <> double to_double(int32_t v) { return v * (1.0 / 2147483648.0); }
// A double has 53 significant bits, so large 64-bit samples lose their lowest bits here; the
// narrower integer formats convert exactly.
template <> double to_double(int64_t v) { return (double)v * (1.0 / 9223372036854775808.0); }
template <> double to_double(float v) { return v; }
template <> double to_double(double v) { return v; }

// The offset counts samples per channel and applies to the input only: dst is filled from index 0
// and must already have room for n samples in each plane.
template <typename T> void read_typed(const uint8_t *const *in, bool planar, int channels, size_t off, size_t n,
                                      std::vector<std::vector<double>> &dst)
{
    if (!planar && channels == 2) {
        // Both channels in one pass over the interleaved input; the stride known when
        // compiled lets the loop be vectorised.
        const T *s = (const T *)in[0] + off * 2;
        double *l = dst[0].data(), *r = dst[1].data();
        for (size_t i = 0; i < n; i++) {
            l[i] = to_double(s[i * 2]);
            r[i] = to_double(s[i * 2 + 1]);
        }
        return;
    }
    for (int c = 0; c < channels; c++) {
        double *d = dst[c].data();
        if (planar) {
            const T *s = (const T *)in[c] + off;
            for (size_t i = 0; i < n; i++)
                d[i] = to_double(s[i]);
        } else {
            // Interleaved channel c starts c elements into the frame. With 6 channels and an
            // offset of 10, channel 2 begins at element 62 and continues at 68.
            const T *s = (const T *)in[0] + off * channels + c;
            for (size_t i = 0; i < n; i++)
                d[i] = to_double(s[i * channels]);
        }
    }
}

// Scales and clamps to the integer range, then rounds to nearest (even on ties) as lrint
// does in the default rounding mode. The clamp is written with comparisons, which the
// compiler keeps inline and vectorises, and sends NaN to the low end as fmax did.
inline double clamp_scaled(double x, double lo, double hi)
{
    // The direction of this test matters: NaN fails the comparison and so takes lo. Written as x <
    // lo ? lo : x, it would let NaN through to lrint, whose result is then unspecified.
    x = x >= lo ? x : lo;
    return x <= hi ? x : hi;
}

template <typename T> T from_double(double v);
// Rounding happens around zero and the bias of 128 is added afterwards: -1 gives 0, 0 gives 128,
// and 1 is clamped to 127 and gives 255.
template <> uint8_t from_double(double v) { return (uint8_t)(std::lrint(clamp_scaled(v * 128, -128.0, 127.0)) + 128); }
// Full scale is asymmetric: -1 maps to -32768, but 1 would be 32768 and is clamped to 32767.
template <> int16_t from_double(double v) { return (int16_t)std::lrint(clamp_scaled(v * 32768, -32768.0, 32767.0)); }
template <> int32_t from_double(double v)
{
    return (int32_t)std::llrint(clamp_scaled(v * 2147483648.0, -2147483648.0, 2147483647.0));
}
template <> int64_t from_double(double v)
{
    double x = v * 9223372036854775808.0;
    // The constant 9223372036854775807 is not representable as a double and becomes 2^63, one more
    // than INT64_MAX. Hence the limits are returned as integers, since clamping to that double and
    // calling llrint would overflow.
    if (x >= 9223372036854775807.0)
        return INT64_MAX;
    if (x <= -9223372036854775808.0)
        return INT64_MIN;
    return std::llrint(x);
}
// Floating-point outputs are not clamped, so peaks above 1 reach the caller intact.
template <> float from_double(double v) { return (float)v; }
template <> double from_double(double v) { return v; }

// Two separate offsets apply: start selects the first sample in the source planes, while off is
// the position per channel in the output.
template <typename T> void write_typed(uint8_t *const *out, bool planar, int channels, size_t off,
                                       const std::vector<std::vector<double>> &src, size_t start, size_t n)
{
    if (!planar && channels == 2) {
        const double *l = src[0].data() + start, *r = src[1].data() + start;
        T *d = (T *)out[0] + off * 2;
        for (size_t i = 0; i < n; i++) {
            d[i * 2] = from_double<T>(l[i]);
            d[i * 2 + 1] = from_double<T>(r[i]);
        }
        return;
    }
    for (int c = 0; c < channels; c++) {
        const double *s = src[c].data() + start;
        if (planar) {
            T *d = (T *)out[c] + off;
            for (size_t i = 0; i < n; i++)
                d[i] = from_double<T>(s[i]);
        } else {
            T *d = (T *)out[0] + off * channels + c;
            for (size_t i = 0; i < n; i++)
                d[i * channels] = from_double<T>(s[i]);
        }
    }
}

// One sample format straight into another, through the same double the queued path
// holds, so that both give the same bits.
// One channel; strides known when compiled let the loop be vectorised.
template <typename In, typename Out, size_t IS, size_t OS>
void convert_channel(Out *d, const In *s, size_t n)
{
    for (size_t i = 0; i < n; i++)
        d[i * OS] = from_double<Out>(to_double(s[i * IS]));
}

// Two channels between interleaved and planar layouts, both in one pass.
template <typename In, typename Out>
void convert_stereo(uint8_t *const *out, bool out_planar, const uint8_t *const *in, size_t n)
{
    if (out_planar) {
        const In *s = (const In *)in[0];
        Out *l = (Out *)out[0], *r = (Out *)out[1];
        for (size_t i = 0; i < n; i++) {
            l[i] = from_double<Out>(to_double(s[i * 2]));
            r[i] = from_double<Out>(to_double(s[i * 2 + 1]));
        }
    } else {
        const In *l = (const In *)in[0], *r = (const In *)in[1];
        Out *d = (Out *)out[0];
        for (size_t i = 0; i < n; i++) {
            d[i * 2] = from_double<Out>(to_double(l[i]));
            d[i * 2 + 1] = from_double<Out>(to_double(r[i]));
        }
    }
}

// Chooses the loop by layout. Unlike the queued path it takes no offset, so the pointers must
// already stand at the first sample to convert.
template <typename In, typename Out>
void convert_typed(uint8_t *const *out, bool out_planar, const uint8_t *const *in, bool in_planar, int channels,
                   size_t n)
{
    // With both sides interleaved the sample order is the same, so channel boundaries do not
    // matter: 480 samples of 6 channels become a single run of 2880.
    if (!in_planar && !out_planar) {
        // The same layout on both sides: one run over every sample.
        convert_channel<In, Out, 1, 1>((Out *)out[0], (const In *)in[0], n * channels);
        return;
    }
    if (channels == 2 && in_planar != out_planar) {
        convert_stereo<In, Out>(out, out_planar, in, n);
        return;
    }
    // Left for this loop are planar to planar, and one interleaved side with a channel count other
    // than two. For 6 interleaved channels into planes, is is 6 and os is 1, so the general loop
    // at the end runs; planar to planar has both at 1.
    for (int c = 0; c < channels; c++) {
        const In *s = in_planar ? (const In *)in[c] : (const In *)in[0] + c;
        Out *d = out_planar ? (Out *)out[c] : (Out *)out[0] + c;
        const size_t is = in_planar ? 1 : (size_t)channels, os = out_planar ? 1 : (size_t)channels;
        if (is == 1 && os == 1) {
            convert_channel<In, Out, 1, 1>(d, s, n);
        } else if (is == 2 && os == 1) {
            convert_channel<In, Out, 2, 1>(d, s, n);
        } else if (is == 1 && os == 2) {
            convert_channel<In, Out, 1, 2>(d, s, n);
        } else {
            for (size_t i = 0; i < n; i++)
                d[i * os] = from_double<Out>(to_double(s[i * is]));
        }
    }
}

// Second half of a two-step dispatch: the input type is already fixed as In, and the output type
// is picked here, so each pair of formats gets its own loop. The default case is double.
template <typename In>
void convert_from(int out_fmt, uint8_t *const *out, const uint8_t *const *in, bool in_planar, int channels, size_t n)
{
    const bool op = tq_sample_fmt_is_planar(out_fmt);
    switch (tq_get_packed_sample_fmt(out_fmt)) {
    case TQ_SAMPLE_FMT_U8: convert_typed<In, uint8_t>(out, op, in, in_planar, channels, n); break;
    case TQ_SAMPLE_FMT_S16: convert_typed<In, int16_t>(out, op, in, in_planar, channels, n); break;
    case TQ_SAMPLE_FMT_S32: convert_typed<In, int32_t>(out, op, in, in_planar, channels, n); break;
    case TQ_SAMPLE_FMT_S64: convert_typed<In, int64_t>(out, op, in, in_planar, channels, n); break;
    case TQ_SAMPLE_FMT_FLT: convert_typed<In, float>(out, op, in, in_planar, channels, n); break;
    default: convert_typed<In, double>(out, op, in, in_planar, channels, n); break;
    }
}

// The multiplication wraps modulo 2^32, which is well defined for unsigned integers. The seed
// lives in the state, so the sequence carries on from one call to the next.
uint32_t next_random(uint32_t *seed)
{
    *seed = *seed * 1664525u + 1013904223u;
    return *seed;
}

// The result lies in [0, 1): the largest value is (2^32 - 1) / 2^32, which a double holds exactly.
double uniform(uint32_t *seed) { return next_random(seed) * (1.0 / 4294967296.0); }

// Adds dither noise of one output step to the queued samples about to be written.
void add_dither(TQRContext *s, SampleQueue &q, size_t n, double step)
{
    // Noise is added to the queued samples in place, so n must cover only what is written and then
    // consumed. Samples left in the queue would get noise again on the next write.
    ResampleState *st = s->st;
    // Resizing keeps the values already stored, so the high-pass noise runs on across calls; only
    // new channels start from 0.
    st->hp_prev.resize(q.ch.size(), 0.0);
    double a = step * s->dither_scale;
    // All channels draw from one seed, channel after channel. With two channels or more, the noise
    // a sample gets therefore depends on how the output is divided into calls.
    for (size_t c = 0; c < q.ch.size(); c++) {
        double *d = q.ch[c].data() + q.start;
        for (size_t i = 0; i < n; i++) {
            double r1 = uniform(&st->seed) - 0.5;
            double noise;
            // In units of one output step, rectangular noise spans -0.5 to 0.5. The other two span
            // -1 to 1 with a triangular distribution. The high-pass kind subtracts the channel's
            // previous random value, which moves the noise towards high frequencies and needs one
            // new number per sample instead of two.
            switch (s->dither_method) {
            case TQR_DITHER_RECTANGULAR: noise = r1; break;
            case TQR_DITHER_TRIANGULAR_HIGHPASS: noise = r1 - st->hp_prev[c]; st->hp_prev[c] = r1; break;
            default: noise = r1 + uniform(&st->seed) - 0.5; break;
            }
            d[i] += noise * a;
        }
    }
}

// Rounds to `bits` significant bits of a 32-bit sample.
void limit_bits(SampleQueue &q, size_t n, int bits)
{
    // With 24 bits the scale is 2^23, so samples land on multiples of 2^-23. The top is 1 - 2^-23,
    // which becomes 0x7FFFFF00 as a 32-bit sample: the low 8 bits stay zero. Capping at 1 instead
    // would let the later clamp to 0x7FFFFFFF set them. NaN ends up at -1, because fmax returns
    // its other operand.
    double scale = std::ldexp(1.0, bits - 1);
    for (auto &ch : q.ch) {
        double *d = ch.data() + q.start;
        for (size_t i = 0; i < n; i++)
            d[i] = std::fmin(1.0 - 1.0 / scale, std::fmax(-1.0, std::nearbyint(d[i] * scale) / scale));
    }
}

} // namespace

// Turns the run-time format into a compile-time sample type, so the inner loops have no per-sample
// branch. Planar and packed variants share a case, and the default is double.
void resample_read(int fmt, const uint8_t *const *in, int channels, size_t offset, size_t n,
                   std::vector<std::vector<double>> &dst)
{
    bool planar = tq_sample_fmt_is_planar(fmt);
    switch (tq_get_packed_sample_fmt(fmt)) {
    case TQ_SAMPLE_FMT_U8: read_typed<uint8_t>(in, planar, channels, offset, n, dst); break;
    case TQ_SAMPLE_FMT_S16: read_typed<int16_t>(in, planar, channels, offset, n, dst); break;
    case TQ_SAMPLE_FMT_S32: read_typed<int32_t>(in, planar, channels, offset, n, dst); break;
    case TQ_SAMPLE_FMT_S64: read_typed<int64_t>(in, planar, channels, offset, n, dst); break;
    case TQ_SAMPLE_FMT_FLT: read_typed<float>(in, planar, channels, offset, n, dst); break;
    default: read_typed<double>(in, planar, channels, offset, n, dst); break;
    }
}

void resample_write_planes(int fmt, uint8_t *const *out, int channels, size_t offset,
                           const std::vector<std::vector<double>> &src, size_t start, size_t n)
{
    bool planar = tq_sample_fmt_is_planar(fmt);
    switch (tq_get_packed_sample_fmt(fmt)) {
    case TQ_SAMPLE_FMT_U8: write_typed<uint8_t>(out, planar, channels, offset, src, start, n); break;
    case TQ_SAMPLE_FMT_S16: write_typed<int16_t>(out, planar, channels, offset, src, start, n); break;
    case TQ_SAMPLE_FMT_S32: write_typed<int32_t>(out, planar, channels, offset, src, start, n); break;
    case TQ_SAMPLE_FMT_S64: write_typed<int64_t>(out, planar, channels, offset, src, start, n); break;
    case TQ_SAMPLE_FMT_FLT: write_typed<float>(out, planar, channels, offset, src, start, n); break;
    default: write_typed<double>(out, planar, channels, offset, src, start, n); break;
    }
}

void resample_write(TQRContext *s, int fmt, uint8_t *const *out, int channels, size_t offset, SampleQueue &q,
                    size_t n)
{
    int packed = tq_get_packed_sample_fmt(fmt);
    // The step is one integer code of the target, matching the factors 128 and 32768 in
    // from_double. Dither has to precede the rounding there, or it could not break up the rounding
    // error.
    if (s->dither_method != TQR_DITHER_NONE && (packed == TQ_SAMPLE_FMT_U8 || packed == TQ_SAMPLE_FMT_S16))
        add_dither(s, q, n, packed == TQ_SAMPLE_FMT_U8 ? 1.0 / 128 : 1.0 / 32768);
    if (s->output_sample_bits > 0 && s->output_sample_bits < 32 && packed == TQ_SAMPLE_FMT_S32)
        limit_bits(q, n, s->output_sample_bits);
    // Neither this call nor the steps before it move q.start, so the samples stay queued until
    // they are consumed.
    resample_write_planes(fmt, out, channels, offset, q.ch, q.start, n);
}

bool resample_direct_possible(const TQRContext *s)
{
    // These two conditions mirror those in resample_write and must change together with them, or
    // the direct path would skip a step that the queued path performs.
    const int packed = tq_get_packed_sample_fmt(s->out_sample_fmt);
    const bool dithered = s->dither_method != TQR_DITHER_NONE && (packed == TQ_SAMPLE_FMT_U8 || packed == TQ_SAMPLE_FMT_S16);
    const bool limited = s->output_sample_bits > 0 && s->output_sample_bits < 32 && packed == TQ_SAMPLE_FMT_S32;
    return !dithered && !limited;
}

// Applies neither dither nor a bit limit, so it is valid only where resample_direct_possible
// returns true. It does not mix either: channel c of the input becomes channel c of the output.
void resample_convert_direct(const TQRContext *s, uint8_t *const *out, const uint8_t *const *in, int channels,
                             size_t n)
{
    const bool ip = tq_sample_fmt_is_planar(s->in_sample_fmt);
    switch (tq_get_packed_sample_fmt(s->in_sample_fmt)) {
    case TQ_SAMPLE_FMT_U8: convert_from<uint8_t>(s->out_sample_fmt, out, in, ip, channels, n); break;
    case TQ_SAMPLE_FMT_S16: convert_from<int16_t>(s->out_sample_fmt, out, in, ip, channels, n); break;
    case TQ_SAMPLE_FMT_S32: convert_from<int32_t>(s->out_sample_fmt, out, in, ip, channels, n); break;
    case TQ_SAMPLE_FMT_S64: convert_from<int64_t>(s->out_sample_fmt, out, in, ip, channels, n); break;
    case TQ_SAMPLE_FMT_FLT: convert_from<float>(s->out_sample_fmt, out, in, ip, channels, n); break;
    default: convert_from<double>(s->out_sample_fmt, out, in, ip, channels, n); break;
    }
}
