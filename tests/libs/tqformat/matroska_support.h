// Helpers of the Matroska tests: registration of the formats, hand-built files, and a
// multi-stream file written through the library.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tqformat/tqformat.h"

struct TQIOContext;

// Makes the Matroska demuxer and muxers findable by name (they may already be built in).
void matroska_register_formats();

// Writes an element whose body fill() writes, into pb.
void mkv_put(TQIOContext *pb, uint32_t id, const std::function<void(TQIOContext *)> &fill);
// The bytes fill() writes into memory.
std::string mkv_bytes(const std::function<void(TQIOContext *)> &fill);
// A file: EBML header (doctype), then a segment of unknown size holding body().
std::string mkv_file(const std::function<void(TQIOContext *)> &body, const char *doctype = "matroska");
// A block payload: track number, relative timestamp, flags, then the bytes.
std::string mkv_block(int track, int16_t rel, int flags, const std::string &payload);

// What the round-trip file holds, packet by packet, per stream.
struct RoundTripPacket {
    int stream;
    int64_t pts, duration;
    int flags;
    std::string data;
};

// Writes the reference file (raw video, two PCM tracks, SubRip, a font attachment, two
// chapters, tags, dispositions, languages) with format_name into pb (which the caller
// owns). The packets written are appended to *packets. 0 or the first error.
int write_reference_file(TQIOContext *pb, const char *format_name, std::vector<RoundTripPacket> *packets);
// The same written to a seekable memory output; returns the bytes (empty on failure).
std::string reference_file_bytes(std::vector<RoundTripPacket> *packets = nullptr);
