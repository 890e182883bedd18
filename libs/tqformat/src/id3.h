// ID3 tags: version 2 (2.2, 2.3, 2.4) text and comment frames before the audio, version 1
// at the end, and a version 2.4 writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tqformat/tqformat.h"

// The size of the ID3v2 tag at buf (header and footer included), or 0 when there is none.
size_t id3v2_tag_size(const uint8_t *buf, size_t size);
// Adds the text and comment frames of the tag (the whole tag, header included) to *dict.
void id3v2_parse(const uint8_t *tag, size_t size, TQDictionary **dict);
// Adds the fields of a 128-byte ID3v1 tag ("TAG...") to *dict. False when it is none.
bool id3v1_parse(const uint8_t *tag, TQDictionary **dict);
// An ID3v2.4 tag (UTF-8 text frames) for the tags of m that have a frame; empty when none.
std::string id3v2_build(const TQDictionary *m);
