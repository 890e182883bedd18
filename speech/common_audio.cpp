// Signal helpers of the speech programs and the memory-buffer audio reader.
#include "common.h"

#include <cmath>
#include <cstdio>

#include "audio_decoder.h"
#include "common_sorvan.h"

// Works in place, with the first sample left as it is to seed both the previous output and the
// previous input. With a 100 Hz cutoff at 16000 Hz, alpha is about 0.038, so a constant input
// shrinks by a factor of about 0.962 per sample.
void high_pass_filter(std::vector<float> &samples, float cutoff, float sample_rate)
{
    if (samples.size() < 2)
        return;
    const float rc = 1.0f / (2.0f * static_cast<float>(M_PI) * cutoff);
    const float dt = 1.0f / sample_rate;
    const float alpha = dt / (rc + dt);
    // y[i] = (1 - alpha) * (y[i-1] + x[i] - x[i-1]); the input is overwritten as it goes,
    // so the previous input is kept aside.
    float prev_in = samples[0];
    for (size_t i = 1; i < samples.size(); i++) {
        float in = samples[i];
        samples[i] = (1.0f - alpha) * (samples[i - 1] + in - prev_in);
        prev_in = in;
    }
}

// Returns true when the mean absolute level of the last last_ms is at most vad_thold times that of
// the whole buffer. With a threshold of 0.6 and means of 0.05 and 0.10, 0.05 <= 0.06 gives true.
bool vad_simple(std::vector<float> &samples, int sample_rate, int last_ms, float vad_thold, float freq_thold,
                bool verbose)
{
    const long long n_samples = static_cast<long long>(samples.size());
    // Widened before multiplying, because 16000 * 200000 already exceeds a 32-bit int.
    const long long n_last = static_cast<long long>(sample_rate) * last_ms / 1000;
    if (n_last >= n_samples)
        return false; // nothing before the window to compare with
    if (n_last <= 0)
        return false; // an empty window says nothing
    // This filters the caller's own buffer, which stays filtered after the return.
    if (freq_thold > 0.0f)
        high_pass_filter(samples, freq_thold, static_cast<float>(sample_rate));
    double energy_all = 0, energy_last = 0;
    for (long long i = 0; i < n_samples; i++) {
        energy_all += std::fabs(samples[static_cast<size_t>(i)]);
        if (i >= n_samples - n_last)
            energy_last += std::fabs(samples[static_cast<size_t>(i)]);
    }
    energy_all /= static_cast<double>(n_samples);
    energy_last /= static_cast<double>(n_last);
    if (verbose)
        fprintf(stderr, "%s: energy_all: %f, energy_last: %f, vad_thold: %f, freq_thold: %f\n", "vad_simple",
                energy_all, energy_last, vad_thold, freq_thold);
    // A buffer of zeros compares 0 with 0 and so counts as quiet.
    return energy_last <= vad_thold * energy_all;
}

bool read_audio_data(const uint8_t *data, size_t size, std::vector<float> &samples,
                     std::vector<std::vector<float>> &channels, bool stereo)
{
    audio_decoder decoder;
    int ret = audio_decoder_init_memory(&decoder, data, size, stereo ? 2 : 1);
    // Printed before the result is checked, so the library's lines appear on failure too.
    print_library_messages(&decoder);
    if (ret < 0) {
        fprintf(stderr, "error: failed to decode audio data from memory buffer\n");
        return false;
    }
    decoder_guard guard(&decoder);
    return read_audio_from_decoder(&decoder, samples, channels, stereo);
}
