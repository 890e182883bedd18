// A look at the start of an Ogg stream before the audio reader opens it: the reader leaks
// its Vorbis decoder state when the Vorbis headers are damaged, so such input is refused
// here first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// False when data starts an Ogg Vorbis stream whose three headers do not decode; true for
// sound headers, for other content (Opus, FLAC, not Ogg at all) and when the headers reach
// past the bytes given and the stream goes on (`complete` false).
bool ogg_vorbis_headers_sound(const uint8_t *data, size_t size, bool complete);

// The same for the start of a file.
bool ogg_vorbis_file_headers_sound(const std::string &path);
