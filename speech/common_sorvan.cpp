/*
 * Turns a file or standard input into float samples, and converts times and checks UTF-8 endings
 * for text output. Input is opened as a decoder, from memory for "-" and by path otherwise, and
 * then both routes meet in read_audio_from_decoder, which finds the length, reads the frames and
 * splits stereo. That step expects a decoder that was opened successfully. Failures are written to
 * standard error and returned as false. The text and time helpers keep no state and work on their
 * arguments alone.
 */
#include "common_sorvan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "audio_decoder.h"

namespace {

// A source at another rate has its frame count converted before the output buffer is sized.
constexpr int k_rate = 16000;

// "miniaudio" in these messages and in SORVAN_COMMON_MINIAUDIO_SKIP is the tool's interface
// word for its built-in audio decoder; scripts match the texts, so they stay as they are.
bool decoder_skipped()
{
    const char *skip = getenv("SORVAN_COMMON_MINIAUDIO_SKIP");
    // Unset, empty and "0" leave the decoder on; other values, even "false", skip it.
    return skip && *skip && strcmp(skip, "0") != 0;
}

bool read_stdin(std::vector<uint8_t> *bytes)
{
    uint8_t chunk[1024];
    size_t n;
    // fread gives 0 both at the end of input and on an error, so ferror has to tell the two apart
    // afterwards.
    while ((n = fread(chunk, 1, sizeof(chunk), stdin)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    return !ferror(stdin);
}

} // namespace

void print_library_messages(audio_decoder *decoder)
{
    for (const std::string &line : decoder->library_messages)
        fprintf(stderr, "%s: audio library: %s\n", "read_audio_data", line.c_str());
    // Cleared because this runs once after opening and again after reading; otherwise the opening
    // lines would be printed twice.
    decoder->library_messages.clear();
}

bool read_audio_from_decoder(audio_decoder *decoder, std::vector<float> &pcmf32,
                             std::vector<std::vector<float>> &pcmf32s, bool stereo)
{
    uint64_t frames = 0;
    int ret = audio_decoder_get_length(decoder, &frames);
    int ch = decoder->out_channels;
    if (ret == AUDIO_ERROR_NO_LENGTH) {
        // A stream cut before its end often loses what states its length: what decodes is
        // still the recording.
        ret = audio_decoder_read_to_end(decoder, &pcmf32);
        // The samples are interleaved, so 32000 floats in two channels are 16000 frames.
        frames = pcmf32.size() / ch;
    } else if (ret < 0) {
        fprintf(stderr, "error: failed to retrieve the length of the audio data (%s)\n",
                audio_result_description(ret, decoder).c_str());
        return false;
    } else {
        int rate = audio_decoder_source_rate(decoder);
        if (rate != k_rate)
            frames = audio_decoder_resampled_count(frames, rate);
        uint64_t read = 0;
        // The size comes from the length the audio states, which may be more than memory can hold.
        // The exception becomes an error code so that it takes the same reporting path as a failed
        // read.
        try {
            pcmf32.assign(frames * ch, 0.0f);
            ret = audio_decoder_read(decoder, pcmf32.data(), frames, &read);
        } catch (const std::bad_alloc &) {
            ret = AUDIO_ERROR_OUT_OF_MEMORY;
        }
    }
    // Comes before the check so that the library's own lines precede the tool's error.
    print_library_messages(decoder);
    if (ret < 0) {
        fprintf(stderr, "error: failed to read the frames of the audio data (%s)\n",
                audio_result_description(ret, decoder).c_str());
        return false;
    }
    // A warning does not fail the call; the samples that were read are still returned.
    if (!decoder->warning.empty())
        fprintf(stderr, "%s: warning: %s; transcribing the audio that was read\n", "read_audio_data",
                decoder->warning.c_str());
    if (stereo) {
        // The copy is needed because pcmf32 is both the interleaved source and the target of the
        // mix. A frame of 0.5 and 0.25 gives 0.75 in the mix, with the two values kept apart in
        // pcmf32s.
        std::vector<float> interleaved = pcmf32;
        pcmf32.resize(frames);
        pcmf32s.assign(2, std::vector<float>(frames));
        for (uint64_t i = 0; i < frames; i++) {
            float l = interleaved[2 * i], r = interleaved[2 * i + 1];
            pcmf32[i] = l + r;
            pcmf32s[0][i] = l;
            pcmf32s[1][i] = r;
        }
    }
    return true;
}

bool read_audio_data(const std::string &fname, std::vector<float> &pcmf32, std::vector<std::vector<float>> &pcmf32s,
                     bool stereo)
{
    audio_decoder decoder;
    // Declared outside the stdin branch because the decoder is given a pointer to these bytes, and
    // reading goes on after that branch ends.
    std::vector<uint8_t> bytes;
    int channels = stereo ? 2 : 1;
    if (fname == "-") {
        read_stdin(&bytes);
        int ret = audio_decoder_init_memory(&decoder, bytes.data(), bytes.size(), channels);
        print_library_messages(&decoder);
        if (ret < 0) {
            fprintf(stderr, "%s: failed to open audio data from stdin (%s)\n", "read_audio_data",
                    audio_result_description(ret, &decoder).c_str());
            return false;
        }
        fprintf(stderr, "%s: read %zu bytes from stdin\n", "read_audio_data", bytes.size());
    } else {
        fprintf(stderr, "%s: reading audio data from '%s' ...\n", "read_audio_data", fname.c_str());
        // Starts as an error so that skipping the decoder ends in the same failure branch as a
        // file that cannot be opened.
        int ret = AUDIO_ERROR_OPEN;
        if (decoder_skipped()) {
            fprintf(stderr, "%s: skipping miniaudio\n", "read_audio_data");
        } else {
            fprintf(stderr, "%s: trying to decode with miniaudio\n", "read_audio_data");
            ret = audio_decoder_init_file(&decoder, fname.c_str(), channels);
            print_library_messages(&decoder);
        }
        if (ret < 0) {
            fprintf(stderr, "%s: failed to read audio data\n", "read_audio_data");
            return false;
        }
    }
    decoder_guard guard(&decoder);
    return read_audio_from_decoder(&decoder, pcmf32, pcmf32s, stereo);
}

std::string to_timestamp(int64_t t, bool comma)
{
    t = std::max<int64_t>(0, t); // a negative time would print as "-1:..."
    // For t = 366123, hours is 1 and the remaining 6123 centiseconds become 61230 ms, which split
    // into 1 minute, 1 second and 230 ms: "01:01:01.230". Hours do not wrap, so 100 hours print
    // with three digits.
    int64_t hours = t / 360000;
    int64_t r = (t % 360000) * 10;
    int64_t minutes = r / 60000;
    int64_t seconds = (r - minutes * 60000) / 1000;
    int64_t msec = r - minutes * 60000 - seconds * 1000;
    char buf[64];
    snprintf(buf, sizeof(buf), "%02lld:%02d:%02d%s%03d", static_cast<long long>(hours), static_cast<int>(minutes),
             static_cast<int>(seconds), comma ? "," : ".", static_cast<int>(msec));
    return buf;
}

int timestamp_to_sample(int64_t t, int n_samples, int sample_rate)
{
    // Without this the upper bound of the clamp would be below its lower bound.
    if (n_samples <= 0)
        return 0;
    // Multiplying first, in 64 bits, keeps fractions of a second: t = 150 at 16000 Hz gives 24000.
    int64_t s = t * sample_rate / 100;
    return static_cast<int>(std::clamp<int64_t>(s, 0, n_samples - 1));
}

int utf8_trailing_bytes_needed(const std::string &text)
{
    if (text.empty())
        return 0;
    size_t i = text.size();
    // Steps back over continuation bytes (10xxxxxx) so that text[i - 1] is the byte before them,
    // normally the lead byte of the last sequence.
    while (i > 0 && (static_cast<unsigned char>(text[i - 1]) & 0xC0) == 0x80)
        i--;
    // Nothing but continuation bytes: no lead byte says how long the sequence should be.
    if (i == 0)
        return 0;
    unsigned char b = static_cast<unsigned char>(text[i - 1]);
    int present = static_cast<int>(text.size() - (i - 1));
    int need = 0;
    if ((b & 0xE0) == 0xC0)
        need = 2;
    else if ((b & 0xF0) == 0xE0)
        need = 3;
    else if ((b & 0xF8) == 0xF0)
        need = 4;
    // For a text ending in E2 82, the lead byte E2 needs 3 bytes and 2 are present, so the result
    // is 1. An ASCII ending leaves need at 0, and the maximum turns the negative difference into
    // 0.
    return std::max(0, need - present);
}
