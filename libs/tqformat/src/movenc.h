// State of the ISO base media muxer, shared by its packet writer, its box writers and its
// parameter-set conversion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flac_final_info.h"
#include "internal.h"
#include "isom.h"

enum MovMode { MOV_MODE_MP4, MOV_MODE_MOV, MOV_MODE_IPOD, MOV_MODE_3GP };

// -movflags bits.
#define MOV_FLAG_FRAG_KEYFRAME 0x0008
#define MOV_FLAG_EMPTY_MOOV    0x0001
#define MOV_FLAG_FASTSTART     0x0080
#define MOV_FLAG_DEFAULT_BASE_MOOF 0x20000

struct MovMuxSample {
    int64_t pos;        // in the file (plain) or in the fragment's data (fragmented)
    uint32_t size;
    int64_t dts;        // in the track time scale
    int64_t cts;        // pts - dts
    uint32_t frames;    // audio stored as frames: frames in this chunk; otherwise 1
    bool key;
};

struct MovMuxTrack {
    int stream_index = 0;
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint32_t tag = 0;
    bool pcm = false;
    uint32_t bytes_per_frame = 0;
    bool annexb = false;         // packets come with start codes and are rewritten
    std::vector<uint8_t> config; // the codec configuration box payload (avcC, hvcC, ...)
    std::vector<MovMuxSample> samples;
    int64_t first_dts = NO_TIMESTAMP;
    int64_t min_pts = NO_TIMESTAMP;
    int64_t end_pts = NO_TIMESTAMP;  // the latest pts + duration
    int64_t last_dts = NO_TIMESTAMP;
    int64_t last_duration = 0;
    int64_t frag_start_dts = 0;      // tfdt of the fragment being filled
    int64_t frag_next_dts = NO_TIMESTAMP;
    bool flac = false;               // the final STREAMINFO replaces the one in config
    FlacFinalInfo flac_info{};
};

struct MovMux {
    MovMode mode = MOV_MODE_MP4;
    int flags = 0;
    bool fragmented = false;
    std::vector<MovMuxTrack> tracks;
    std::vector<int> track_of_stream;  // by stream index; -1 for an attached picture
    // Attached pictures (by stream index, empty until their packet came) go into the item
    // list as covr, in the moov written at the end.
    std::vector<std::vector<uint8_t>> covers;
    int64_t mdat_pos = -1;          // start of the mdat box (plain files)
    uint32_t movie_timescale = 1000;
    // Fragmented output: the current fragment's payload, track by track.
    uint32_t frag_seq = 0;
    std::vector<std::vector<uint8_t>> frag_data;  // one per track
    int64_t frag_start_us = NO_TIMESTAMP;
    int64_t frag_duration_us = 0;   // option frag_duration
    int64_t empty_moov_pos = -1;    // fragmented: where the moov lies and how long it is
    int64_t empty_moov_size = 0;
};

struct MovMuxContext {
    const TQClass *tq_class;
    int movflags;
    int64_t frag_duration;
    MovMux *mov;
};

// Box writing helpers: start_box writes a size placeholder and the type and returns the
// position; end_box patches the size.
int64_t mov_start_box(TQIOContext *pb, const char (&type)[5]);
int64_t mov_start_box_tag(TQIOContext *pb, uint32_t type);
void mov_end_box(TQIOContext *pb, int64_t start);
void mov_start_full_box(TQIOContext *pb, int version, uint32_t flags);

// Writes the moov box. chunk_shift is added to every chunk offset (the moov moved before
// the data). 0 or an error.
int mov_write_moov(TQFormatContext *s, MovMux *mov, TQIOContext *pb, int64_t chunk_shift);
// The moov of a fragmented file: tracks without samples and the trex defaults.
int mov_write_empty_moov(TQFormatContext *s, MovMux *mov, TQIOContext *pb);
// The user data of the movie: tags (ilst) and Nero chapters.
void mov_write_udta(TQFormatContext *s, MovMux *mov, TQIOContext *pb);

// H.264 and HEVC in start-code form: builds the configuration record from the parameter
// sets in buf, and rewrites a packet with 4-byte lengths. 0 or an error.
bool mov_is_annexb(const uint8_t *buf, int size);
int mov_build_avcc(const uint8_t *buf, int size, std::vector<uint8_t> *out);
int mov_build_hvcc(const uint8_t *buf, int size, std::vector<uint8_t> *out);
int mov_annexb_to_lengths(const uint8_t *buf, int size, std::vector<uint8_t> *out);
