// Audio reading of the speech tool: the input is decoded from memory (WAV, FLAC, Ogg, MP3)
// to 16 kHz, mono and stereo.
#include "fuzz_target.h"

#include <sndfile.h>

#include <vector>

#include "common.h"
#include "speech_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<float> samples;
    std::vector<std::vector<float>> channels;
    // The parity of the size sets the last flag, so both settings are reached without taking a
    // selector byte away from the audio data.
    read_audio_data(data, size, samples, channels, size % 2 == 0);
    return 0;
}

void fuzz_seeds(std::vector<FuzzSeed> *out)
{
    struct Kind {
        const char *name;
        int format;
    } kinds[] = {
        {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16}, {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {"a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},   {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
        {"a.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},      {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
    };
    const std::string &dir = fuzz_temp_dir();
    for (const Kind &k : kinds) {
        std::string path = dir + "/" + k.name;
        // Every kind gets the same tones, at 16000 Hz and in two channels, so the seeds differ by
        // container and codec alone. The encoder writes to a path, so the bytes are read back from
        // the file to become the seed.
        write_tones(path, {{500, 0.1, 0.5, 0.25}, {0, 0.05, 0, 0}}, 16000, 2, k.format);
        out->push_back({k.name, read_file(path)});
    }
}
