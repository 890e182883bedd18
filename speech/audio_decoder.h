// The built-in audio decoder: reads WAV, FLAC, Ogg (Vorbis, Opus) and MP3 from a file or a
// memory buffer and gives 32-bit float frames at 16 kHz, mono or stereo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sndfile.h>

#include "audio_vorbis.h"

enum audio_result {
    AUDIO_SUCCESS = 0,
    AUDIO_ERROR_OPEN = -1,         // not a readable audio stream
    AUDIO_ERROR_NO_LENGTH = -2,    // the stream does not say how long it is
    AUDIO_ERROR_TOO_LONG = -3,     // the stated length cannot be true or is beyond the limit
    AUDIO_ERROR_READ = -4,         // reading the frames failed
    AUDIO_ERROR_RESAMPLE = -5,     // the resampler refused the data
    AUDIO_ERROR_OUT_OF_MEMORY = -6,
};

struct audio_memory_source {
    const uint8_t *data = nullptr;
    sf_count_t size = 0;
    sf_count_t pos = 0;
};

struct audio_decoder {
    SNDFILE *file = nullptr;
    SF_INFO info{};
    int out_channels = 1;
    int64_t size_bytes = -1; // size of the source, bounds the frame count a header may claim
    audio_memory_source memory;
    std::string error;   // the reader's own text of the last failure
    std::string warning; // what of the source was lost (cut short, damaged); empty when nothing
    std::string path;    // of a file source, to reopen it past damage its reader cannot seek from
    std::vector<std::string> library_messages; // lines the audio libraries printed themselves
    // An Ogg source is decoded whole when it is opened, page by page: the general reader's
    // length ends early, or its times shift, when a page in the middle is damaged.
    bool predecoded = false;
    std::vector<float> predecoded_frames; // interleaved, at the source's rate
    audio_damage predecoded_damage;
    std::string predecoded_error;
};

// Opening: AUDIO_SUCCESS or AUDIO_ERROR_OPEN (with dec->error set).
int audio_decoder_init_file(audio_decoder *dec, const char *path, int out_channels);
int audio_decoder_init_memory(audio_decoder *dec, const uint8_t *data, size_t size, int out_channels);
void audio_decoder_uninit(audio_decoder *dec);

// Length of the source in its own frames, after checking it against the source's size.
int audio_decoder_get_length(const audio_decoder *dec, uint64_t *frames);
int audio_decoder_source_rate(const audio_decoder *dec);
// Frames after resampling `frames` from `rate` to 16 kHz (rounded up).
uint64_t audio_decoder_resampled_count(uint64_t frames, int rate);
// Reads up to `frames` output frames (interleaved) into `out`; *read gets the count.
// Damage in the middle is skipped: reading goes on at the next frame that decodes, the
// skipped time is silence, and dec->warning says how much was lost. A source that is cut
// short gives what decodes before the cut; only a source of which nothing decodes fails.
int audio_decoder_read(audio_decoder *dec, float *out, uint64_t frames, uint64_t *read);
// Decodes a source whose length is unknown (a cut Ogg stream) to its end, at 16 kHz
// interleaved, into `out`; dec->warning says that the end may be missing.
int audio_decoder_read_to_end(audio_decoder *dec, std::vector<float> *out);

// For a WAV source: the text of a data chunk that announces more bytes than the source
// holds, or an empty text. `head` holds the first bytes of the source, `total` its size.
std::string wav_cut_warning(const uint8_t *head, size_t head_size, uint64_t total);
// The same for a WAV file on disk of `total` bytes.
std::string wav_file_cut_warning(const char *path, uint64_t total);

// Text of a result for messages; `dec` (may be null) adds the reader's own detail.
std::string audio_result_description(int result, const audio_decoder *dec);

// Releases the decoder on every path once it was opened.
struct decoder_guard {
    audio_decoder *dec;
    explicit decoder_guard(audio_decoder *d) : dec(d) {}
    ~decoder_guard() { audio_decoder_uninit(dec); }
    decoder_guard(const decoder_guard &) = delete;
    decoder_guard &operator=(const decoder_guard &) = delete;
};
