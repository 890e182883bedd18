// Parsers of the textual forms of sizes, rates, ratios, times, colours and CPU flags.
#pragma once

#include <cstdint>

#include "tqutil/rational.h"

// Parses "num:den", "num/den" or an expression (tq_expr) into *q, reduced so that both
// terms are at most max. Returns 0 or EINVAL (logged on log_ctx at error + log_offset).
int tq_parse_ratio(TQRational *q, const char *str, int max, int log_offset, void *log_ctx);

// Parses "WIDTHxHEIGHT" or an abbreviation ("ntsc", "pal", "vga", "hd720", "4k" ...).
// Returns 0, or EINVAL (width and height untouched) for text that is neither or a
// dimension that is not positive.
int tq_parse_video_size(int *width_ptr, int *height_ptr, const char *str);

// Parses a frame rate: an abbreviation ("ntsc" 30000/1001, "pal" 25, "film" 24,
// "ntsc-film" 24000/1001 ...) or a ratio as tq_parse_ratio with limit 1001000.
// Returns 0, or EINVAL for text that does not parse or a rate that is not positive.
int tq_parse_video_rate(TQRational *rate, const char *str);

// Parses a time into microseconds.
// duration != 0: "[-][HH:]MM:SS[.m...]" or "[-]S+[.m...]", optionally followed by "s",
//   "ms" or "us"; minutes and seconds of the colon form are below 60.
// duration == 0: a date "now" or "[YYYY-MM-DD|YYYYMMDD][T|t| ]HH:MM:SS[.m...]" /
//   "HHMMSS[.m...]", local time unless followed by 'Z' or 'z' (UTC); a missing date is
//   today, a missing time midnight. Microseconds since the epoch.
// Returns 0 or EINVAL (*timeval untouched).
int tq_parse_time(int64_t *timeval, const char *timestr, int duration);

// Parses a colour into rgba: a name ("red", case-insensitive), "#RRGGBB[AA]" or
// "0xRRGGBB[AA]", optionally followed by "@alpha" with alpha a number in [0, 1] or
// "0xAA". slen < 0: the text is null-terminated. Returns 0 or EINVAL (logged on log_ctx).
int tq_parse_color(uint8_t *rgba_color, const char *color_string, int slen, void *log_ctx);

// The name of the known colour number color_idx (from 0), with *rgb (when not null)
// pointing to its three bytes; null past the end.
const char *tq_get_known_color_name(int color_idx, const uint8_t **rgb);

// Applies CPU flag names to *flags: "+name" sets, "-name" clears, a bare first name (or
// number) replaces. Names are those of tqutil/cpu.h. Returns 0 or EINVAL.
int tq_parse_cpu_caps(unsigned *flags, const char *s);
