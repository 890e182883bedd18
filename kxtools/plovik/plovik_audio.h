// Audio output: the device open with its fall-backs, and the device callback.
#pragma once

#include "plovik/plovik_state.h"

// Samples per device buffer for a rate: max(512, 2 << floor(log2(rate / 30))).
int audio_buffer_samples(int rate);
// One step of the open fall-back after a failed try with *channels at *rate: the next
// channel count, or the next lower rate from rate_index with the wanted count again.
// False when no combination is left.
bool next_audio_attempt(int *channels, int *rate, int *rate_index, int wanted_channels);
// The rate-table index the fall-back starts from for a wanted rate.
int audio_rate_start_index(int rate);
// The channel count from SDL_AUDIO_CHANNELS (text may be null): the count, 0 when the
// variable is unset, -1 when it is not a count from 1 to 255.
int audio_channels_override(const char *text);
// Resampler compensation for a frame of nb_samples wanted as `wanted` (rates in Hz):
// false when a value does not fit an int (the frame is then played uncorrected).
bool compensation_args(int wanted, int nb_samples, int target_rate, int frame_rate, int *delta, int *distance);

// Opens the device for a layout and rate. The device buffer size in bytes, or -1.
int open_audio_output(VideoState *is, const TQChannelLayout *wanted_layout, int wanted_rate,
                      AudioFormatParams *target);
// Prepares the next block of device samples in audio_out_data: its size, or negative.
int fetch_audio_frame(VideoState *is);
// SDL's callback: fills exactly len bytes.
void audio_output_callback(void *opaque, Uint8 *stream, int len);
