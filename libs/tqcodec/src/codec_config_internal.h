// The configuration readers' pieces that the parsers share.
#pragma once

#include "h264_ps.h"
#include "hevc_ps.h"
#include "tqcodec/codec_config.h"

struct TQCodecParserContext;

// The planar YUV (or grey for chroma format 0) pixel format of a chroma format and bit
// depth; TQ_PIX_FMT_NONE when this build has none.
int planar_yuv_format(int chroma_format, int bit_depth);
// What one parsed sequence parameter set says.
void config_from_h264_sps(const H264Sps &sps, TQCodecStreamConfig *cfg);
void config_from_hevc_sps(const HevcSps &sps, TQCodecStreamConfig *cfg);
// Reads a Theora identification header, bare or first of the three headers of codec
// extradata. 0, or ERRTAG_INVALID_DATA when there is none.
int theora_config_from_headers(const uint8_t *data, int size, TQCodecStreamConfig *cfg);
// Hands what a header said to a parser's context (size and format only when known).
void parser_take_config(TQCodecParserContext *s, const TQCodecStreamConfig &cfg);
