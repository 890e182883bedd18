// The field order of an H.264 access unit, from its picture timing SEI or the first slice
// header, for streams whose SPS allows field pictures.
#pragma once

#include <cstdint>

#include "tqcodec/codec_config.h"

// A TQFieldOrder: the pic_struct of a picture timing SEI (a frame shown as one is
// progressive, one shown top field first TT, bottom first BB), else the parity of a field
// picture's first slice. TQ_FIELD_UNKNOWN when the unit states neither (frames coded with
// field macroblock pairs and no timing SEI) or syn holds no SPS.
int h264_field_order(const TQH264FieldSyntax &syn, const uint8_t *data, int size, int nal_length_size);
