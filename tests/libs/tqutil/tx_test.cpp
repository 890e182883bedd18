/*
 * Compares the fast transforms with a plain DFT computed in double precision, and checks which
 * setups are refused. Each run follows the same order: init yields a context and the function to
 * call, that function is run with the context, and uninit releases the context and clears the
 * pointer. The random inputs come from fixed seeds, so a failure can be repeated. Neither
 * direction divides by the length, and the expected values rely on that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tqutil/common.h"
#include "tqutil/tx.h"

namespace {

// Sums x[j] times the rotating factor for each bin, with sign -1 for the forward transform and 1
// for the inverse. The cost grows with the square of the length.
std::vector<std::complex<double>> direct_dft(const std::vector<std::complex<double>> &x, int sign)
{
    size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    // The product j * k is reduced modulo n before it becomes an angle, which keeps the angle
    // within one turn and the reference accurate. With n = 2048 and j = k = 2047, the product
    // 4190209 reduces to 1.
    for (size_t k = 0; k < n; k++) {
        std::complex<double> sum = 0;
        for (size_t j = 0; j < n; j++)
            sum += x[j] * std::polar(1.0, sign * 2 * M_PI * (double)((j * k) % n) / n);
        out[k] = sum;
    }
    return out;
}

// Largest error relative to the largest magnitude of the reference.
double relative_error(const std::vector<TQComplexFloat> &got, const std::vector<std::complex<double>> &ref, size_t n)
{
    // The tiny starting value keeps the division defined when the reference is all zeros.
    double max_err = 0, max_ref = 1e-30;
    for (size_t k = 0; k < n; k++) {
        max_err = std::max(max_err, std::abs(std::complex<double>(got[k].re, got[k].im) - ref[k]));
        max_ref = std::max(max_ref, std::abs(ref[k]));
    }
    return max_err / max_ref;
}

}  // namespace

TEST(RealTransform, MatchesTheDirectDftForEveryPowerOfTwo)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int len = 2; len <= 1 << 13; len *= 2) {
        TQTXContext *ctx = nullptr;
        tq_tx_fn fn = nullptr;
        float scale = 1.0f;
        ASSERT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_RDFT, 0, len, &scale, 0), 0) << len;
        std::vector<float> in(len);
        std::vector<std::complex<double>> ref_in(len);
        // The reference takes the value after it was rounded to float, so both transforms see
        // exactly the same samples.
        for (int i = 0; i < len; i++)
            ref_in[i] = in[i] = dist(rng);
        // The spectrum of a real signal is conjugate-symmetric, so bins 0 to len / 2 describe it
        // completely.
        std::vector<TQComplexFloat> out(len / 2 + 1);
        // The transform receives a writable pointer, so it gets a copy, and in stays intact for
        // the comparisons below.
        std::vector<float> work = in;
        fn(ctx, out.data(), work.data(), sizeof(TQComplexFloat));
        // Direct DFTs above 2^11 points take too long for a unit test; check a slice.
        if (len <= 2048)
            EXPECT_LT(relative_error(out, direct_dft(ref_in, -1), len / 2 + 1), 1e-5) << len;
        else
            for (int k : {0, 1, 7, len / 4, len / 2}) {
                std::complex<double> sum = 0;
                for (int j = 0; j < len; j++)
                    sum += (double)in[j] * std::polar(1.0, -2 * M_PI * (double)(((int64_t)j * k) % len) / len);
                // This bound is absolute, because with only five bins computed there is no largest
                // magnitude of the whole spectrum to divide by.
                EXPECT_LT(std::abs(std::complex<double>(out[k].re, out[k].im) - sum), 1e-2) << len << " bin " << k;
            }
        // The first and last bins of a real signal have no imaginary part.
        EXPECT_NEAR(out[0].im, 0, 1e-6);
        EXPECT_NEAR(out[len / 2].im, 0, 1e-6);
        tq_tx_uninit(&ctx);
        EXPECT_EQ(ctx, nullptr);

        // The inverse gives back len times the signal.
        ASSERT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_RDFT, 1, len, &scale, 0), 0);
        std::vector<float> back(len);
        fn(ctx, back.data(), out.data(), sizeof(float));
        for (int i = 0; i < len; i++)
            ASSERT_NEAR(back[i] / len, in[i], 1e-4) << len << " sample " << i;
        tq_tx_uninit(&ctx);
    }
}

TEST(RealTransform, PureToneLandsInItsBinAndScaleApplies)
{
    const int len = 64;
    TQTXContext *ctx = nullptr;
    tq_tx_fn fn = nullptr;
    float scale = 0.5f;
    ASSERT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_RDFT, 0, len, &scale, 0), 0);
    std::vector<float> in(len);
    for (int i = 0; i < len; i++)
        in[i] = (float)std::cos(2 * M_PI * 5 * i / len);
    std::vector<TQComplexFloat> out(len / 2 + 1);
    fn(ctx, out.data(), in.data(), sizeof(float));  // the stride the spectrum display passes
    // A cosine of amplitude 1 puts len / 2 = 32 into its bin, and the scale of 0.5 halves that to
    // 16, which is len / 4. The other bins must stay near zero.
    for (int k = 0; k <= len / 2; k++)
        EXPECT_NEAR(std::hypot(out[k].re, out[k].im), k == 5 ? len / 4.0 : 0.0, 1e-3) << k;
    tq_tx_uninit(&ctx);
}

TEST(ComplexTransform, ForwardAndInverseMatchTheDirectDft)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1, 1);
    for (int len : {2, 8, 256}) {
        for (int inv : {0, 1}) {
            TQTXContext *ctx = nullptr;
            tq_tx_fn fn = nullptr;
            // The scale pointer may be null, and the result then matches the unscaled DFT in both
            // directions.
            ASSERT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_FFT, inv, len, nullptr, 0), 0);
            std::vector<TQComplexFloat> in(len), out(len);
            std::vector<std::complex<double>> ref(len);
            for (int i = 0; i < len; i++) {
                // Values in a braced list are evaluated from left to right, so the real part is
                // drawn first and the sequence does not depend on the compiler.
                in[i] = {dist(rng), dist(rng)};
                ref[i] = {in[i].re, in[i].im};
            }
            fn(ctx, out.data(), in.data(), sizeof(TQComplexFloat));
            EXPECT_LT(relative_error(out, direct_dft(ref, inv ? 1 : -1), len), 1e-5) << len << " inv " << inv;
            tq_tx_uninit(&ctx);
        }
    }
}

TEST(Transform, RejectsLengthsItCannotDo)
{
    TQTXContext *ctx = nullptr;
    tq_tx_fn fn = nullptr;
    // Zero, one, negative lengths and lengths that are not powers of two are refused.
    for (int len : {0, 1, 6, 1000, -8})
        EXPECT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_RDFT, 0, len, nullptr, 0), TQERROR(EINVAL)) << len;
    // A nonzero last argument is refused as invalid even with a good length, while an unknown
    // transform type has its own error code.
    EXPECT_EQ(tq_tx_init(&ctx, &fn, TQ_TX_FLOAT_RDFT, 0, 16, nullptr, 1), TQERROR(EINVAL));
    EXPECT_EQ(tq_tx_init(&ctx, &fn, (TQTXType)9, 0, 16, nullptr, 0), TQERROR(ENOSYS));
    // The failed calls leave the context null, so there is nothing to release.
    EXPECT_EQ(ctx, nullptr);
}
