// Audio sample formats and sample buffers.
#pragma once

#include <cstdint>

// The catalogue lists indexes 0 to 11 in this order.
enum TQSampleFormat {
    TQ_SAMPLE_FMT_NONE = -1,
    TQ_SAMPLE_FMT_U8,
    TQ_SAMPLE_FMT_S16,
    TQ_SAMPLE_FMT_S32,
    TQ_SAMPLE_FMT_FLT,
    TQ_SAMPLE_FMT_DBL,
    TQ_SAMPLE_FMT_U8P,
    TQ_SAMPLE_FMT_S16P,
    TQ_SAMPLE_FMT_S32P,
    TQ_SAMPLE_FMT_FLTP,
    TQ_SAMPLE_FMT_DBLP,
    TQ_SAMPLE_FMT_S64,
    TQ_SAMPLE_FMT_S64P,
    TQ_SAMPLE_FMT_NB
};
static_assert(TQ_SAMPLE_FMT_NB == 12);

// The format named `name`, or NONE.
int tq_get_sample_fmt(const char *name);
// The name of fmt, or null for NONE and unknown values.
const char *tq_get_sample_fmt_name(int fmt);
// Writes the catalogue line of fmt into buf: the header ("name   depth") for a negative
// fmt, else the name padded to 6 and the depth in bits. Returns buf.
char *tq_get_sample_fmt_string(char *buf, int buf_size, int fmt);
// Bytes per sample, or 0 for unknown formats.
int tq_get_bytes_per_sample(int fmt);
// 1 for planar formats, 0 for interleaved ones and unknown values.
int tq_sample_fmt_is_planar(int fmt);
// The interleaved and planar twins of fmt (fmt itself when it already is one); NONE for unknown.
int tq_get_packed_sample_fmt(int fmt);
int tq_get_planar_sample_fmt(int fmt);
// The twin of fmt with the given layout (planar != 0: planar).
int tq_get_alt_sample_fmt(int fmt, int planar);

// Bytes needed for nb_samples of nb_channels, each line padded to align (0: 1). *linesize
// (may be null) receives the line size. Returns the size or a negative error.
int tq_samples_get_buffer_size(int *linesize, int nb_channels, int nb_samples, int fmt, int align);
// Points audio_data (one per channel when planar, else just [0]) into buf. Returns the size.
int tq_samples_fill_arrays(uint8_t **audio_data, int *linesize, const uint8_t *buf, int nb_channels,
                           int nb_samples, int fmt, int align);
// Allocates one block for all the samples (tq_freep(&audio_data[0]) frees it) and fills the
// pointers; the samples are silent. Returns the size or a negative error.
int tq_samples_alloc(uint8_t **audio_data, int *linesize, int nb_channels, int nb_samples, int fmt, int align);
// Copies nb_samples starting at src_offset to dst_offset (samples, per channel).
int tq_samples_copy(uint8_t *const *dst, uint8_t *const *src, int dst_offset, int src_offset, int nb_samples,
                    int nb_channels, int fmt);
// Fills nb_samples starting at offset with silence (0x80 for unsigned 8-bit, else zero).
int tq_samples_set_silence(uint8_t *const *audio_data, int offset, int nb_samples, int nb_channels, int fmt);
