// Energy segmenter: finds the spans of audio loud enough to hold speech.
#include <algorithm>
#include <cmath>

#include "internal.h"

namespace {

// Measures loudness as one RMS value per frame, marks runs of frames that reach a gate, then turns
// those runs into sample ranges in time order. Runs are bridged, filtered by length and padded in
// that sequence, so padding never helps a short run survive.
constexpr int k_frame = SORVAN_SAMPLE_RATE / 100; // 10 ms

std::vector<float> frame_levels(const float *samples, int n)
{
    // Rounds up, so a partial last frame still gets a level, averaged over its real length.
    std::vector<float> rms((n + k_frame - 1) / k_frame, 0.0f);
    for (size_t f = 0; f < rms.size(); f++) {
        int b = static_cast<int>(f) * k_frame, e = std::min(n, b + k_frame);
        double sum = 0;
        for (int i = b; i < e; i++)
            sum += static_cast<double>(samples[i]) * samples[i];
        rms[f] = static_cast<float>(std::sqrt(sum / std::max(1, e - b)));
    }
    return rms;
}

} // namespace

std::vector<SorvanRegion> sorvan_speech_regions(const float *samples, int n, int min_silence_ms,
                                                int min_speech_ms, int pad_ms)
{
    std::vector<SorvanRegion> regions;
    if (n <= 0)
        return regions;
    std::vector<float> rms = frame_levels(samples, n);
    // The early return for n <= 0 guarantees at least one frame here.
    float peak = *std::max_element(rms.begin(), rms.end());
    // Relative to the loudest frame so that quiet recordings still split, with a floor
    // that keeps dither and hiss out.
    float gate = std::max(0.003f, peak * 0.08f);
    int min_gap = std::max(1, min_silence_ms / 10), min_len = std::max(1, min_speech_ms / 10);
    int nf = static_cast<int>(rms.size());
    std::vector<std::pair<int, int>> spans; // frames [b, e)
    for (int f = 0; f < nf;) {
        if (rms[f] < gate) {
            f++;
            continue;
        }
        int b = f;
        while (f < nf && rms[f] >= gate)
            f++;
        // With min_silence_ms 300, a 29-frame gap is bridged and a 30-frame gap splits; bridged
        // silence counts towards the span's length.
        if (!spans.empty() && b - spans.back().second < min_gap)
            spans.back().second = f;
        else
            spans.emplace_back(b, f);
    }
    int pad = pad_ms * SORVAN_SAMPLE_RATE / 1000;
    for (const auto &s : spans) {
        if (s.second - s.first < min_len)
            continue;
        int b = std::max(0, s.first * k_frame - pad), e = std::min(n, s.second * k_frame + pad);
        // Padding can reach into the region before; starting at its end keeps regions from
        // overlapping.
        if (!regions.empty())
            b = std::max(b, regions.back().end);
        regions.push_back({b, e});
    }
    return regions;
}
