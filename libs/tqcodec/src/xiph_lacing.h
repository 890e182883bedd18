// Three codec headers (Vorbis, Theora) joined with Xiph lacing, the extradata layout
// Matroska and Ogg muxers read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqcodec/tqcodec.h"

// Sets cctx's extradata to the laced headers. 0 or ENOMEM.
int xiph_lace_headers(TQCodecContext *cctx, const uint8_t *const headers[3], const size_t sizes[3]);
