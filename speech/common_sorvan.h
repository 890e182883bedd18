// Audio input of the speech tool and the small time and text helpers its outputs share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct audio_decoder;

// Decodes `fname` (or standard input for "-") to 16 kHz samples. With `stereo`, `pcmf32`
// holds left + right (the sum, up to +-2) and `pcmf32s` the two channels.
bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s,
                     bool stereo);

// Passes on, in the tool's log, the lines the audio libraries printed while the decoder worked.
void print_library_messages(audio_decoder *decoder);
// The decoding steps shared by every reader: length, resampled count, one read.
bool read_audio_from_decoder(audio_decoder *decoder, std::vector<float> &pcmf32,
                             std::vector<std::vector<float>> &pcmf32s, bool stereo);

// Centiseconds to "HH:MM:SS,mmm" (comma) or "HH:MM:SS.mmm".
std::string to_timestamp(int64_t t, bool comma = false);

// Centiseconds to a sample index, clamped to the samples there are (0 when there are none).
int timestamp_to_sample(int64_t t, int n_samples, int sample_rate);

// Bytes still missing to complete the last UTF-8 sequence of `text`.
int utf8_trailing_bytes_needed(const std::string &text);
