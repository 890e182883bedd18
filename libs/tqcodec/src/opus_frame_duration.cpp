// Opus packet durations from the table-of-contents byte.
#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"

namespace {

constexpr int kMaxPacketSamples = 5760;  // 120 ms at 48 kHz

// Samples of one frame of a configuration (the TOC byte's top five bits).
int opus_frame_samples(int config)
{
    if (config < 12) {  // SILK only: 10, 20, 40, 60 ms
        static constexpr int silk[4] = {480, 960, 1920, 2880};
        return silk[config & 3];
    }
    if (config < 16)    // hybrid: 10, 20 ms
        return config & 1 ? 960 : 480;
    return 120 << (config & 3);  // CELT only: 2.5, 5, 10, 20 ms
}

} // namespace

int tqcodec_opus_packet_samples(const uint8_t *data, size_t size)
{
    if (!data || size < 1)
        return ERRTAG_INVALID_DATA;
    int frames;
    switch (data[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
        if (size < 2)
            return ERRTAG_INVALID_DATA;
        frames = data[1] & 0x3F;
        break;
    }
    int samples = frames * opus_frame_samples(data[0] >> 3);
    if (frames == 0 || samples > kMaxPacketSamples)
        return ERRTAG_INVALID_DATA;
    return samples;
}
