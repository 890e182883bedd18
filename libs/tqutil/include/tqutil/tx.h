// Discrete Fourier transforms for power-of-two lengths.
#pragma once

#include <cstddef>
#include <cstdint>

struct TQTXContext;

struct TQComplexFloat {
    float re, im;
};

enum TQTXType {
    // Complex to complex, float. `scale` (float) multiplies the output.
    TQ_TX_FLOAT_FFT = 0,
    // Real to complex (forward: len reals in, len/2 + 1 complex values out) and complex to
    // real (inverse: len/2 + 1 complex values in, len reals out). `scale` (float)
    // multiplies the output.
    TQ_TX_FLOAT_RDFT = 1,
};

// Runs the transform: out and in as the type says. For the complex FFT, stride is the
// distance in bytes between output elements; real transforms always read and write
// contiguous arrays and do not use it (callers conventionally pass sizeof(float)).
typedef void (*tq_tx_fn)(TQTXContext *s, void *out, void *in, ptrdiff_t stride);

// Sets up a transform of length len (a power of two, 2 to 2^20). *ctx owns it; *tx is the
// function to call. inv != 0 selects the inverse. flags must be 0. 0 or a negative error.
int tq_tx_init(TQTXContext **ctx, tq_tx_fn *tx, TQTXType type, int inv, int len, const void *scale,
               uint64_t flags);
void tq_tx_uninit(TQTXContext **ctx);
