// Private structures of the resampler.
#pragma once

#include <cstdint>
#include <new>
#include <vector>

#include <soxr.h>

#include "tqresample/tqresample.h"
#include "tqutil/error.h"
#include "tqutil/log.h"

// Planar double samples, one vector per channel, read from `start`.
struct SampleQueue {
    std::vector<std::vector<double>> ch;
    size_t start = 0;

    void reset(int channels) { ch.assign(channels, {}); start = 0; }
    size_t size() const { return ch.empty() ? 0 : ch[0].size() - start; }
    // Appends samples [from, from + n) of each of src's channels.
    void push(const std::vector<std::vector<double>> &src, size_t from, size_t n);
    void consume(size_t n);
};

// Linear-interpolation stretch that adds or removes samples while compensation runs.
struct Stretch {
    SampleQueue in;
    double pos = 0;          // read position in `in`, fractional while stretching
    int64_t out_left = 0;    // outputs still to produce at `step`
    double step = 1;
    bool active() const { return out_left > 0 || pos != 0; }
};

struct ResampleState {
    int in_ch = 0, out_ch = 0;
    std::vector<double> matrix;   // out_ch x in_ch
    bool identity_mix = false;
    soxr_t soxr = nullptr;
    bool flushed = false;
    std::vector<std::vector<double>> in_buf, mix_buf, rs_buf;
    Stretch stretch;
    SampleQueue fifo;             // converted samples waiting for room in the caller's buffer
    int64_t outpts = INT64_MIN, firstpts = INT64_MIN;
    int drop = 0;                 // output samples still to discard
    uint32_t seed = 0x12345678;
    std::vector<double> hp_prev;  // last noise value per channel (high-pass dither)
};

struct TQRContext {
    const TQClass *cls;
    int log_level_offset;
    void *log_ctx;
    TQChannelLayout in_ch_layout, out_ch_layout;
    int in_sample_rate, out_sample_rate;
    int in_sample_fmt, out_sample_fmt;
    int output_sample_bits;
    int flags;
    int engine;
    double precision;
    int filter_size, phase_shift, linear_interp, exact_rational, cheby;
    double cutoff;
    int dither_method;
    float dither_scale;
    int matrix_encoding;
    float clev, slev, lfe_mix_level, rematrix_volume, rematrix_maxval;
    float async, min_compensation, min_hard_compensation, soft_compensation_duration, max_soft_compensation;
    int64_t first_pts;
    double *user_matrix;          // from tqr_set_matrix, out x in
    int user_matrix_in, user_matrix_out;
    ResampleState *st;            // null until tqr_init
};

// Sample formats <-> planar doubles.
void resample_read(int fmt, const uint8_t *const *in, int channels, size_t offset, size_t n,
                   std::vector<std::vector<double>> &dst);
void resample_write(TQRContext *s, int fmt, uint8_t *const *out, int channels, size_t offset, SampleQueue &q,
                    size_t n);
// Samples [start, start + n) of src's planes into out at offset, with neither dither nor a
// bit-depth limit (resample_write adds those first where they apply).
void resample_write_planes(int fmt, uint8_t *const *out, int channels, size_t offset,
                           const std::vector<std::vector<double>> &src, size_t start, size_t n);
// Whether samples may go from one format to the other without the queued path: neither
// dither nor a bit-depth limit applies to the output.
bool resample_direct_possible(const TQRContext *s);
// n samples of each of `channels` channels from in (the input format) to out (the output
// format), exactly as the queued path would convert them.
void resample_convert_direct(const TQRContext *s, uint8_t *const *out, const uint8_t *const *in, int channels,
                             size_t n);
// Mixes in_buf into mix_buf with the matrix.
void resample_mix(ResampleState *st, size_t n);
int resample_build_state_matrix(TQRContext *s);

// The conversion ratio is bounded both ways: beyond it one input frame would turn into
// millions of samples (or a million frames into one), work no real use asks for.
constexpr int64_t RESAMPLE_MAX_RATIO = 1024;
// Output samples one pass of the rate converter may produce, so its buffer stays small
// however far the rates lie apart.
constexpr size_t RESAMPLE_MAX_PASS = 1 << 16;

// Runs body and turns an allocation failure inside it into ENOMEM with a log line, so
// that no exception leaves the library.
template <typename F> int resample_no_throw(TQRContext *s, F &&body)
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        tq_log(s, LOG_LEVEL_ERROR, "Out of memory in the resampler\n");
        return TQERROR(ENOMEM);
    }
}
