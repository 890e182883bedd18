// Audio resampling: sample-format conversion, channel remixing and sample-rate conversion.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqutil/channel_layout.h"
#include "tqutil/log.h"
#include "tqutil/version.h"

struct TQFrame;

#define TQRESAMPLE_VERSION_MAJOR 1
#define TQRESAMPLE_VERSION_MINOR 0
#define TQRESAMPLE_VERSION_MICRO 0
#define TQRESAMPLE_VERSION_INT \
    TQ_VERSION_INT(TQRESAMPLE_VERSION_MAJOR, TQRESAMPLE_VERSION_MINOR, TQRESAMPLE_VERSION_MICRO)

// "dither_method" values.
enum TQRDitherType {
    TQR_DITHER_NONE = 0,
    TQR_DITHER_RECTANGULAR,
    TQR_DITHER_TRIANGULAR,
    TQR_DITHER_TRIANGULAR_HIGHPASS,
    TQR_DITHER_NB
};

// "resampler" values: the engine of the rate conversion.
enum TQREngine {
    TQR_ENGINE_SOXR = 1,
};

// "matrix_encoding" values: how surround channels are folded into stereo.
enum TQMatrixEncoding {
    TQ_MATRIX_ENCODING_NONE = 0,
    TQ_MATRIX_ENCODING_DOLBY,
    TQ_MATRIX_ENCODING_DPLII,
    TQ_MATRIX_ENCODING_NB
};

// "tqr_flags": resample even when the rates are equal.
#define TQR_FLAG_RESAMPLE 1

struct TQRContext;

// The class of resampling contexts ("in_chlayout", "out_chlayout", "in_sample_rate",
// "out_sample_rate", "in_sample_fmt", "out_sample_fmt", "output_sample_bits", "resampler",
// "precision", "filter_size", "phase_shift", "cutoff", "dither_method", "matrix_encoding",
// "center_mix_level", "surround_mix_level", "lfe_mix_level", "async", "min_comp", ...).
const TQClass *tqr_get_class(void);

// A context with default options; configure with the option functions, then tqr_init.
TQRContext *tqr_alloc(void);
// Allocates *ps when null and sets the layouts, formats and rates. Returns 0 or a negative
// error; *ps is freed and null on error.
int tqr_alloc_set_opts2(TQRContext **ps, const TQChannelLayout *out_ch_layout, int out_sample_fmt,
                        int out_sample_rate, const TQChannelLayout *in_ch_layout, int in_sample_fmt,
                        int in_sample_rate, int log_offset, void *log_ctx);
// Checks the options and prepares the conversion; may be called again after changing them
// (buffered samples are dropped). Returns 0 or a negative error.
int tqr_init(TQRContext *s);
int tqr_is_initialized(TQRContext *s);
// Drops the prepared state; tqr_init starts again.
void tqr_close(TQRContext *s);
// Frees the context; *s becomes null. Null is ignored.
void tqr_free(TQRContext **s);

// Converts in_count input samples (in may be null to flush the delayed samples) and writes
// at most out_count samples to out. Samples that do not fit stay buffered. `in` and `out`
// hold one pointer per channel for planar formats, one pointer otherwise. Returns the
// samples written per channel, or a negative error.
int tqr_convert(TQRContext *s, uint8_t *const *out, int out_count, const uint8_t *const *in, int in_count);

// The samples buffered inside, as a duration in 1/base units, rounded up: base equal to
// the input rate gives input samples, to the output rate output samples.
int64_t tqr_get_delay(TQRContext *s, int64_t base);
// An upper bound of the samples the next tqr_convert of in_samples can return.
int tqr_get_out_samples(TQRContext *s, int in_samples);
// The timestamp of the next output sample, in 1/(in_rate * out_rate) units, given the
// timestamp `pts` of the next input sample (NO_TIMESTAMP: unknown). With compensation
// enabled ("min_comp" below the default) gaps and overlaps are corrected here: drift by
// stretching, large jumps by silence or dropped output.
int64_t tqr_next_pts(TQRContext *s, int64_t pts);
// Stretches (delta > 0) or squeezes the next `distance` output samples by `delta`
// samples; |delta| at most a tenth of distance. 0/0 stops compensation. Returns 0 or EINVAL.
int tqr_set_compensation(TQRContext *s, int sample_delta, int compensation_distance);
// Discards the next `count` output samples / adds `count` input samples of silence.
int tqr_drop_output(TQRContext *s, int count);
int tqr_inject_silence(TQRContext *s, int count);

// A custom remix matrix: matrix[out * stride + in]. Call before tqr_init. 0 or EINVAL.
int tqr_set_matrix(TQRContext *s, const double *matrix, int stride);
// Builds the standard matrix between two layouts into matrix[out * stride + in]. maxval > 0
// normalises so that no output exceeds it; rematrix_volume scales (negative: normalise to
// its absolute value). Returns 0 or EINVAL for layouts it cannot map.
int tqr_build_matrix2(const TQChannelLayout *in_layout, const TQChannelLayout *out_layout, double center_mix_level,
                      double surround_mix_level, double lfe_mix_level, double maxval, double rematrix_volume,
                      double *matrix, ptrdiff_t stride, int matrix_encoding, void *log_ctx);

unsigned tqresample_version(void);
const char *tqresample_configuration(void);
