// The built-in bitstream parsers (one file each).
#pragma once

#include "tqcodec/parser.h"

extern const TQCodecParser tq_h264_parser;
extern const TQCodecParser tq_hevc_parser;
extern const TQCodecParser tq_vp9_parser, tq_av1_parser;
extern const TQCodecParser tq_aac_parser, tq_mpegaudio_parser, tq_flac_parser, tq_opus_parser, tq_vorbis_parser;
