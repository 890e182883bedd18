// GPX 1.1 output: one track with one segment.
#pragma once

#include <cstddef>
#include <cstdio>

void write_gpx_header(FILE *out);
void write_gpx_track_point(FILE *out, double latitude, double longitude, double elevation, double time);
void write_gpx_footer(FILE *out);

// UTC time text "YYYY-MM-DDTHH:MM:SS.mmmZ" of `time` (seconds since 1970) into `text`.
void gpx_time_text(double time, char *text, size_t size);
