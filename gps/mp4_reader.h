// Reader of the timed metadata track of an MP4 (ISO base media) file: walks the boxes once,
// keeps the sample tables of the requested track and hands out its payloads by index.
#pragma once

#include <cstdint>
#include <cstdio>

struct Mp4SampleToChunk {
    uint32_t first_chunk;  // counted from 1
    uint32_t samples_per_chunk;
    uint32_t description_index;
};

struct Mp4MetadataTrack {
    FILE *file;
    uint64_t file_size;
    uint64_t file_position;  // bytes consumed, in step with the file's own position
    uint32_t *sample_sizes;
    uint32_t sample_count;
    uint64_t *payload_offsets;
    uint32_t payload_count;
    Mp4SampleToChunk *sample_to_chunk;  // held only until the chunk offsets are expanded
    uint32_t sample_to_chunk_count;
    double metadata_duration;    // seconds
    uint32_t creation_time;      // seconds since 1970, of the last media header read
    uint32_t media_timescale;    // of the last media header read
    uint32_t track_timescale;    // media_timescale when the track's "stts" was read
    double mean_sample_duration; // in track_timescale units
};

constexpr uint32_t mp4_fourcc(const char (&s)[5])
{
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

// Opens `path` and reads the tables of the track whose handler subtype and sample format
// are the given FourCCs. Returns the new track (the file stays open) or null.
Mp4MetadataTrack *OpenMP4Source(const char *path, uint32_t handler_subtype, uint32_t sample_format);
// As OpenMP4Source; on failure *why (when not null) gets a short text of the cause.
Mp4MetadataTrack *OpenMP4SourceWithReason(const char *path, uint32_t handler_subtype, uint32_t sample_format,
                                          const char **why);
// A track describing the first "GPMF" box of the user data as its only payload.
Mp4MetadataTrack *OpenMP4SourceUDTA(const char *path);
// Closes the file and frees the track; null is ignored.
void CloseSource(Mp4MetadataTrack *track);

uint32_t GetNumberPayloads(const Mp4MetadataTrack *track);
uint32_t GetPayloadSize(const Mp4MetadataTrack *track, uint32_t index);
// Reads payload `index` into `buffer`, resized as needed, and returns it. On failure the
// given buffer is freed and null returned, so callers never reuse the old pointer.
uint8_t *GetPayload(Mp4MetadataTrack *track, uint8_t *buffer, uint32_t index);
void FreePayload(uint8_t *buffer);
float GetDuration(const Mp4MetadataTrack *track);
// Start and end of payload `index` in seconds since 1970. 0 on success, 1 on failure.
int GetPayloadTime(const Mp4MetadataTrack *track, uint32_t index, double *start, double *end);
int GetPayloadRationalTime(const Mp4MetadataTrack *track, uint32_t index, uint32_t *start, uint32_t *end,
                           uint32_t *denominator);
Mp4MetadataTrack *LongSeek(Mp4MetadataTrack *track, uint64_t count);

// Measured samples per second of the stream `fourcc` over the whole track; 0 when it
// cannot be measured. Flag bit 0 asks for a least-squares fit when no stamps fit.
double GetGPMFSampleRate(Mp4MetadataTrack *track, uint32_t fourcc, uint32_t flags, double *in_time,
                         double *out_time);

// Shared by the reader files.
bool mp4_seek(Mp4MetadataTrack *track, uint64_t offset);
uint64_t mp4_file_size(const char *path);
