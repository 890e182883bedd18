// GPS samples of a camera file's metadata track, averaged into GPX track points.
#pragma once

#include "gpmf_parser.h"
#include "mp4_reader.h"

#include <cstdint>
#include <cstdio>

// Sets *average to the mean of `count` earlier values and `value`, and returns it.
double update_average(double *average, double count, double value);

// The first "GPSF" value from the cursor on (into nested levels); -1 when there is none
// or it cannot be converted.
int32_t get_GPS_Fix(GpmfCursor *c);
// The first "GPSP" value from the cursor on; 4294967295 (-1) when there is none.
uint32_t get_GPS_Precision(GpmfCursor *c);
// New array of count x 5 doubles from the next "GPS5", else the next "GPRI"; null when
// neither exists or its samples cannot be converted. The caller frees it.
double *get_gps_Locations(GpmfCursor *c, uint32_t *count);
// New array of count x 9 doubles of the "GPS9" entry at the cursor, or null.
double *get_gps9_Locations(GpmfCursor *c, uint32_t *count);

// Writes the track points of every payload of `source`. `payload` is the working buffer
// shared by all files (it may be replaced or freed); the source is closed at the end.
// Payloads that are skipped or damaged, and a file without GPS samples, are reported on
// standard error under `name` (the file's path).
void extract_gps_track(Mp4MetadataTrack *source, uint8_t **payload, FILE *gpx, const char *name = "input");
