// A FIFO of audio samples in any sample format, interleaved or planar.
#pragma once

struct TQAudioFifo;

// A FIFO for nb_samples samples (it grows on write) of `channels` channels, or null.
TQAudioFifo *tq_audio_fifo_alloc(int sample_fmt, int channels, int nb_samples);
void tq_audio_fifo_free(TQAudioFifo *af);
int tq_audio_fifo_realloc(TQAudioFifo *af, int nb_samples);
// Writes nb_samples from data (one pointer per plane). Returns nb_samples or an error.
int tq_audio_fifo_write(TQAudioFifo *af, void *const *data, int nb_samples);
// Reads (removes) up to nb_samples into data; returns the number read.
int tq_audio_fifo_read(TQAudioFifo *af, void *const *data, int nb_samples);
// Copies up to nb_samples starting `offset` samples in; returns the number copied.
int tq_audio_fifo_peek_at(const TQAudioFifo *af, void *const *data, int nb_samples, int offset);
int tq_audio_fifo_peek(const TQAudioFifo *af, void *const *data, int nb_samples);
int tq_audio_fifo_drain(TQAudioFifo *af, int nb_samples);
void tq_audio_fifo_reset(TQAudioFifo *af);
// Samples stored, and room left before the next growth.
int tq_audio_fifo_size(const TQAudioFifo *af);
int tq_audio_fifo_space(const TQAudioFifo *af);
