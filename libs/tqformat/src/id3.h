// ID3 tags: version 2 (2.2, 2.3, 2.4) text, comment and picture frames before the audio,
// version 1 at the end, and a version 2.4 writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqformat/tqformat.h"

// The size of the ID3v2 tag at buf (header and footer included), or 0 when there is none.
size_t id3v2_tag_size(const uint8_t *buf, size_t size);
// An attached picture (APIC, or PIC in version 2.2).
struct Id3Picture {
    std::string mime;         // "image/png", "image/jpeg"; from the format name in 2.2
    uint32_t type = 3;        // the picture type (3: front cover)
    std::string description;  // UTF-8
    std::vector<uint8_t> data;
};

// Adds the text and comment frames of the tag (the whole tag, header included) to *dict
// and, when pictures is given, its pictures to *pictures.
void id3v2_parse(const uint8_t *tag, size_t size, TQDictionary **dict, std::vector<Id3Picture> *pictures = nullptr);
// Adds the fields of a 128-byte ID3v1 tag ("TAG...") to *dict. False when it is none.
bool id3v1_parse(const uint8_t *tag, TQDictionary **dict);
// An ID3v2.4 tag (UTF-8 text frames) for the tags of m that have a frame, and an APIC frame
// per picture; empty when there is neither.
std::string id3v2_build(const TQDictionary *m, const std::vector<Id3Picture> &pictures = {});
