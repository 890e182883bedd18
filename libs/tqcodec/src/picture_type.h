// The coding type of a picture, read from its slice or frame header without decoding, for
// decoder wrappers whose library does not report it.
#pragma once

#include <cstdint>

#include "tqcodec/codec_id.h"

// The TQPictureType of the picture in one packet: H.264 (start codes when nal_length_size
// is 0), VP8, VP9 (the shown frame of a superframe). TQ_PICTURE_TYPE_NONE when the packet
// holds no picture header that reads, or for other codecs.
int picture_type_of_packet(TQCodecID id, const uint8_t *data, int size, int nal_length_size);
