// Ogg Opus read page by page with the Ogg and Opus libraries: the general audio reader goes
// on past a damaged page but moves what follows earlier by the time lost, so the page
// positions are used here to keep that time in its place, as silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_vorbis.h"

// Decodes the Ogg Opus stream in `data` to `channels` interleaved frames at `rate` (8000,
// 12000, 16000, 24000 or 48000) into `out`, at most `cap` frames. Pages lost to damage become
// silence up to the next page's position and are counted in `damage`. The frame count, or -1
// with `error` set when the stream does not decode at all.
int64_t opus_stream_decode(const uint8_t *data, size_t size, int rate, int channels, uint64_t cap,
                           std::vector<float> &out, audio_damage *damage, std::string *error);
// Whether the Opus decoder gives frames at this rate.
bool opus_rate_supported(int rate);
