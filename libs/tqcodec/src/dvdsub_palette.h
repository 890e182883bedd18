// The 16-colour palette of DVD subtitle streams, shared by the decoder and encoder.
#pragma once

#include <cstdint>

struct TQCodecContext;

// Reads "rrggbb, rrggbb, ..." (up to 16 entries) into clut; 0 or EINVAL.
int dvdsub_parse_palette(uint32_t clut[16], const char *text);
// Takes the palette from the private option text, else from a "palette:" line of the
// extradata, else the built-in one. 0 or EINVAL.
int dvdsub_load_palette(TQCodecContext *cctx, const char *option, uint32_t clut[16]);

// Dates of control sequences count 1024/90000 s.
inline uint32_t dvdsub_date_to_ms(uint32_t date) { return (uint32_t)(((uint64_t)date << 10) / 90); }
inline uint32_t dvdsub_ms_to_date(uint32_t ms) { return (uint32_t)(((uint64_t)ms * 90 + 512) >> 10); }
