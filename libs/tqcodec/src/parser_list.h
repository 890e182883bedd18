// The built-in bitstream parsers (one file each).
#pragma once

#include "tqcodec/parser.h"

extern const TQCodecParser tq_h264_parser;
extern const TQCodecParser tq_hevc_parser;
