// How the audio of a run is cut into the pieces that travel with the frames.
#include <cmath>

#include "qpf_internal.h"

int64_t audio_first_sample(int position, int frequency, double fps)
{
    if (position <= 0 || frequency <= 0 || fps <= 0)
        return 0;
    // Rounded down from the exact time of the frame: the pieces of consecutive frames meet.
    return int64_t(std::floor(double(position) * frequency / fps + 1e-9));
}

int audio_samples_at(int position, int frequency, double fps)
{
    if (position < 0 || frequency <= 0 || fps <= 0)
        return 0;
    return int(audio_first_sample(position + 1, frequency, fps) - audio_first_sample(position, frequency, fps));
}
