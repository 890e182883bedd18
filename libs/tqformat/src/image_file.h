// What the image file demuxers and muxers share: recognising PNG and JPEG pictures by their
// bytes or by a file name, reading their size, and finding where one picture ends.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcodec/codec_id.h"

// The codec of a picture from its first bytes; TQ_CODEC_ID_NONE when neither signature fits.
TQCodecID image_codec_from_data(const uint8_t *data, size_t size);

// The codec a file name's extension names (png, jpg, jpeg; any case); TQ_CODEC_ID_NONE else.
TQCodecID image_codec_from_name(const char *filename);

// Reads width and height from the PNG header chunk or the JPEG frame header. False when
// the bytes hold neither (or not yet).
bool image_dimensions(TQCodecID codec, const uint8_t *data, size_t size, int *width, int *height);

// The length of the complete picture at the start of data: > 0 when it ends inside data,
// 0 when more bytes are needed, < 0 when the bytes are not such a picture.
int64_t image_length(TQCodecID codec, const uint8_t *data, size_t size);
