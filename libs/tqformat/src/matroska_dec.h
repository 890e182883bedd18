// State of the Matroska demuxer, shared by its header parser and its block reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ebml.h"
#include "internal.h"
#include "matroska.h"
#include "payload_pools.h"
#include "tqcodec/audio_frame_duration.h"

struct MkvEncoding {
    uint64_t order = 0;
    uint64_t scope = 1;   // 1: frames, 2: CodecPrivate
    uint64_t type = 0;    // 0: compression, 1: encryption
    uint64_t algo = MKV_COMP_ZLIB;
    std::vector<uint8_t> settings;
};

struct MkvColour {
    uint64_t matrix = 2, primaries = 2, transfer = 2, range = 0;
    uint64_t bits = 0, siting_h = 0, siting_v = 0;
    uint64_t max_cll = 0, max_fall = 0;
    bool has_light = false;
    double mastering[10] = {};  // R x,y G x,y B x,y white x,y, luminance max, min
    bool has_primaries = false, has_luminance = false;
};

struct MkvTrack {
    uint64_t number = 0;
    uint64_t uid = 0;
    uint64_t type = 0;
    std::string codec_id;
    std::vector<uint8_t> codec_private;
    std::string name;
    std::string language;        // legacy ISO 639-2
    std::string language_bcp47;
    int disposition = 0;
    bool flag_default = true;    // FlagDefault is 1 when absent
    uint64_t default_duration = 0;  // nanoseconds
    uint64_t codec_delay = 0, seek_preroll = 0;  // nanoseconds
    // Video.
    uint64_t width = 0, height = 0, display_width = 0, display_height = 0, display_unit = 0;
    uint64_t crop[4] = {};  // top, bottom, left, right
    uint32_t colour_fourcc = 0;
    uint64_t interlaced = 0, field_order = 2, alpha_mode = 0;
    MkvColour colour;
    bool has_colour = false;
    uint64_t projection_type = 0;
    std::vector<uint8_t> projection_private;
    double pose[3] = {};  // yaw, pitch, roll in degrees
    // Audio.
    double sample_rate = 8000.0;
    uint64_t channels = 1;
    uint64_t bit_depth = 0;
    std::vector<MkvEncoding> encodings;
    int stream_index = -1;
    // Vorbis frames are timed from their modes; the parser is ready once CodecPrivate read.
    TQVorbisParser vorbis{};
    bool vorbis_ready = false;
};

struct MkvIndexEntry {
    int64_t ts;       // in segment timestamp units
    uint64_t track;
    int64_t pos;      // of the cluster
};

struct MkvSeekEntry {
    uint32_t id;
    int64_t pos;
};

struct MkvDemux {
    int64_t segment_start = 0;
    int64_t segment_end = -1;     // -1: to the end of the input
    int64_t file_size = -1;       // -1: unknown (a pipe)
    uint64_t timescale = 1000000; // nanoseconds per timestamp unit
    double duration = -1;         // in timestamp units
    std::vector<MkvTrack> tracks;
    std::vector<MkvIndexEntry> index;
    bool index_from_cues = false;
    bool index_scanned = false;
    std::vector<MkvSeekEntry> seeks;
    std::vector<uint32_t> parsed;  // level-1 IDs read so far
    std::vector<std::pair<uint64_t, int>> attachment_streams;  // FileUID, stream index
    int64_t first_cluster = -1;
    bool streams_created = false;
    // Attachments and tags met before the track streams exist wait here: attachment
    // streams come after the tracks, and tags name their targets by UID.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> deferred;
    // Block reading.
    bool in_cluster = false;
    int64_t cluster_pos = 0;
    int64_t cluster_end = -1;     // -1: unknown size
    int64_t cluster_ts = 0;
    PacketList pending;
    PayloadPools body_pools;  // the buffers blocks are read into
    int64_t skip_until = NO_TIMESTAMP;  // after a seek: drop packets before this (timestamp units)
};

struct MatroskaDemuxContext {
    const TQClass *tq_class;
    MkvDemux *mkv;
};

// Level-1 parsers over a body in memory; they log what they reject.
int mkv_parse_info(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_tracks(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_seekhead(MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_cues(MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_chapters(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_attachments(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size);
int mkv_parse_tags(TQFormatContext *s, MkvDemux *mkv, const uint8_t *body, size_t size);
// Creates the streams of the parsed tracks. 0 or an error.
int mkv_create_streams(TQFormatContext *s, MkvDemux *mkv);
// Undoes the content encodings of a track (scope 1 for frames, 2 for CodecPrivate) on
// data. 0 or an error; *out receives the decoded bytes.
int mkv_decode_content(TQFormatContext *s, const MkvTrack &t, uint64_t scope, const uint8_t *data, size_t size,
                       std::vector<uint8_t> *out);
// The track with this number, or null.
MkvTrack *mkv_find_track(MkvDemux *mkv, uint64_t number);
