// "tone": a sine tone (argument: its frequency in hertz) on a black picture.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "qpf_internal.h"

namespace {

// Fills a frame's audio with a sine wave, the same value in every channel, and makes its picture
// opaque. Creation checks the frequency and stores it with the level as properties; rendering
// reads both back for each frame that carries sound.
constexpr int default_length = 250;
constexpr double default_hertz = 1000;
constexpr double default_level_db = -6;

int tone_render(qpf_producer_s* self, int position, Frame& frame)
{
    // Only alpha is written, so the picture is black as long as the frame arrives with zeroed
    // colour bytes.
    for (size_t i = 3; i < frame.rgba.size(); i += 4)
        frame.rgba[i] = 255;
    if (!frame.frequency || !frame.channels)
        return 0;
    double hertz = qpf_properties_get_double(self, "tone_frequency");
    // Decibels to a peak value: -6 gives 32767 * 0.501, about 16422. The cap keeps a level above 0
    // from overflowing int16_t.
    double amplitude = 32767.0 * std::pow(10.0, qpf_properties_get_double(self, "level") / 20.0);
    amplitude = std::fmin(amplitude, 32767.0);
    int count = audio_samples_at(position, frame.frequency, frame.fps);
    int64_t first = audio_first_sample(position, frame.frequency, frame.fps);
    frame.audio.resize(size_t(count) * size_t(frame.channels));
    for (int i = 0; i < count; i++) {
        // The phase comes from the sample's own index, so any frame renders alone and exactly.
        double t = double(first + i) / frame.frequency;
        // At 1000 Hz and 48000 samples a second a period is 48 samples, so sample 12 holds the
        // peak.
        auto v = int16_t(std::lrint(amplitude * std::sin(2 * M_PI * hertz * t)));
        for (int c = 0; c < frame.channels; c++)
            frame.audio[size_t(i) * size_t(frame.channels) + size_t(c)] = v;
    }
    return 0;
}

const ProducerClass tone_class = {tone_render, nullptr, nullptr};

} // namespace

qpf_producer_s* tone_producer_new(qpf_profile profile, const void* input)
{
    const char* text = static_cast<const char*>(input);
    double hertz = default_hertz;
    if (text && *text) {
        char* end = nullptr;
        hertz = strtod(text, &end);
        // Refuses text without a number, trailing characters as in "440Hz", and values out of
        // range. Written as !(hertz > 0), the test also catches NaN, which hertz <= 0 would let
        // through.
        if (end == text || *end || !(hertz > 0) || hertz > 1e6) {
            qpf_log("producer tone", QPF_LOG_ERROR, "a tone needs a frequency in hertz, not \"%s\"\n", text);
            return nullptr;
        }
    }
    qpf_producer_s* p = producer_new(&tone_class, profile);
    if (!p)
        return nullptr;
    qpf_properties_set(p, "qpf_service", "tone");
    qpf_properties_set_double(p, "tone_frequency", hertz);
    qpf_properties_set_double(p, "level", default_level_db);
    qpf_properties_set_int(p, "length", default_length);
    return p;
}
