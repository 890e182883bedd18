// Iterative radix-2 FFT; the real transforms run a complex transform of half the length
// and split the result.
#include "tqutil/tx.h"

#include <cmath>
#include <cstring>

#include "tqutil/common.h"
#include "tqutil/mem.h"

struct TQTXContext {
    TQTXType type;
    int inv;
    int len;           // transform length as given
    int n;             // complex FFT length: len (FFT) or len / 2 (RDFT)
    float scale;
    int *revtab;       // bit-reversal permutation of n
    TQComplexFloat *twiddle;  // exp(-2 pi i k / n), k < n / 2
    TQComplexFloat *rtwiddle; // exp(-2 pi i k / len), k < len / 2 (real split)
    TQComplexFloat *tmp;
};

namespace {

TQComplexFloat cmul(TQComplexFloat a, TQComplexFloat b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}

// In-place complex FFT of length s->n; inverse uses conjugate twiddles.
void fft_inplace(const TQTXContext *s, TQComplexFloat *z, bool inverse)
{
    int n = s->n;
    for (int i = 0; i < n; i++) {
        int j = s->revtab[i];
        if (j > i) {
            TQComplexFloat t = z[i];
            z[i] = z[j];
            z[j] = t;
        }
    }
    for (int size = 2; size <= n; size <<= 1) {
        int half = size / 2, step = n / size;
        for (int start = 0; start < n; start += size) {
            for (int k = 0; k < half; k++) {
                TQComplexFloat w = s->twiddle[k * step];
                if (inverse)
                    w.im = -w.im;
                TQComplexFloat t = cmul(w, z[start + k + half]);
                TQComplexFloat u = z[start + k];
                z[start + k] = {u.re + t.re, u.im + t.im};
                z[start + k + half] = {u.re - t.re, u.im - t.im};
            }
        }
    }
}

void store(void *out, ptrdiff_t stride, int i, TQComplexFloat v)
{
    std::memcpy((uint8_t *)out + i * stride, &v, sizeof(v));
}

void fft_run(TQTXContext *s, void *out, void *in, ptrdiff_t stride)
{
    std::memcpy(s->tmp, in, sizeof(TQComplexFloat) * s->n);
    fft_inplace(s, s->tmp, s->inv);
    for (int i = 0; i < s->n; i++)
        store(out, stride, i, {s->tmp[i].re * s->scale, s->tmp[i].im * s->scale});
}

// Forward real transform: pack even/odd reals as one complex sequence, transform, then
// separate the spectra: X[k] = E[k] + W^k O[k].
void rdft_forward(TQTXContext *s, void *out, void *in, ptrdiff_t)
{
    // Real transforms always write contiguous output; callers pass sizeof(float) as stride.
    const ptrdiff_t stride = sizeof(TQComplexFloat);
    int n = s->n;
    std::memcpy(s->tmp, in, sizeof(float) * s->len);
    fft_inplace(s, s->tmp, false);
    TQComplexFloat *z = s->tmp;
    for (int k = 0; k <= n; k++) {
        TQComplexFloat a = z[k % n], b = z[(n - k) % n];
        TQComplexFloat even = {(a.re + b.re) * 0.5f, (a.im - b.im) * 0.5f};
        TQComplexFloat odd = {(a.im + b.im) * 0.5f, (b.re - a.re) * 0.5f};
        TQComplexFloat w = k < n ? s->rtwiddle[k] : TQComplexFloat{-1.0f, 0.0f};
        TQComplexFloat t = cmul(w, odd);
        store(out, stride, k, {(even.re + t.re) * s->scale, (even.im + t.im) * s->scale});
    }
}

// Inverse real transform: rebuild E and O from X, combine as Z = E + i O, inverse FFT,
// and unpack even/odd outputs. The output is len times the input signal (unnormalised).
void rdft_inverse(TQTXContext *s, void *out, void *in, ptrdiff_t)
{
    int n = s->n;
    const TQComplexFloat *x = (const TQComplexFloat *)in;
    TQComplexFloat *z = s->tmp;
    for (int k = 0; k < n; k++) {
        TQComplexFloat a = x[k];
        TQComplexFloat b = {x[n - k].re, -x[n - k].im};  // conj(X[n-k])
        TQComplexFloat even = {a.re + b.re, a.im + b.im};
        TQComplexFloat diff = {a.re - b.re, a.im - b.im};
        TQComplexFloat w = {s->rtwiddle[k].re, -s->rtwiddle[k].im};
        TQComplexFloat odd = cmul(w, diff);
        z[k] = {even.re - odd.im, even.im + odd.re};
    }
    fft_inplace(s, z, true);
    float *o = (float *)out;
    for (int k = 0; k < n; k++) {
        o[2 * k] = z[k].re * s->scale;
        o[2 * k + 1] = z[k].im * s->scale;
    }
}

}  // namespace

int tq_tx_init(TQTXContext **ctx, tq_tx_fn *tx, TQTXType type, int inv, int len, const void *scale, uint64_t flags)
{
    if (!ctx || !tx || flags || len < 2 || len > (1 << 20) || (len & (len - 1)))
        return TQERROR(EINVAL);
    if (type != TQ_TX_FLOAT_FFT && type != TQ_TX_FLOAT_RDFT)
        return TQERROR(ENOSYS);
    TQTXContext *s = (TQTXContext *)tq_mallocz(sizeof(*s));
    if (!s)
        return TQERROR(ENOMEM);
    s->type = type;
    s->inv = !!inv;
    s->len = len;
    s->n = type == TQ_TX_FLOAT_FFT ? len : len / 2;
    s->scale = scale ? *(const float *)scale : 1.0f;
    s->revtab = (int *)tq_malloc_array(s->n, sizeof(int));
    s->twiddle = (TQComplexFloat *)tq_malloc_array(s->n, sizeof(TQComplexFloat));
    s->rtwiddle = (TQComplexFloat *)tq_malloc_array(len, sizeof(TQComplexFloat));
    s->tmp = (TQComplexFloat *)tq_malloc_array(s->n + 1, sizeof(TQComplexFloat));
    if (!s->revtab || !s->twiddle || !s->rtwiddle || !s->tmp) {
        tq_tx_uninit(&s);
        return TQERROR(ENOMEM);
    }
    int bits = 0;
    while ((1 << bits) < s->n)
        bits++;
    for (int i = 0; i < s->n; i++) {
        int r = 0;
        for (int b = 0; b < bits; b++)
            r |= ((i >> b) & 1) << (bits - 1 - b);
        s->revtab[i] = r;
    }
    for (int k = 0; k < s->n; k++)
        s->twiddle[k] = {(float)std::cos(2 * M_PI * k / s->n), (float)-std::sin(2 * M_PI * k / s->n)};
    for (int k = 0; k < len; k++)
        s->rtwiddle[k] = {(float)std::cos(2 * M_PI * k / len), (float)-std::sin(2 * M_PI * k / len)};
    *ctx = s;
    *tx = type == TQ_TX_FLOAT_FFT ? fft_run : (s->inv ? rdft_inverse : rdft_forward);
    return 0;
}

void tq_tx_uninit(TQTXContext **ctx)
{
    if (!ctx || !*ctx)
        return;
    TQTXContext *s = *ctx;
    tq_free(s->revtab);
    tq_free(s->twiddle);
    tq_free(s->rtwiddle);
    tq_free(s->tmp);
    tq_freep(ctx);
}
