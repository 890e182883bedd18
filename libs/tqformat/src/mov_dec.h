// State of the ISO base media demuxer, shared by its box parser, its sample index and its
// metadata reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal.h"
#include "tqutil/error.h"
#include "isom.h"

struct MovSample {
    int64_t pos;
    uint32_t size;
    int64_t dts;       // media time scale, before the edit-list offset
    int64_t cts;       // composition offset
    uint32_t duration;
    bool key;
};

struct MovSttsEntry { uint32_t count; uint32_t delta; };
struct MovCttsEntry { uint32_t count; int32_t offset; };
struct MovStscEntry { uint32_t first; uint32_t count; uint32_t desc; };
struct MovEdit { int64_t duration; int64_t media_time; };  // duration in movie units, media_time -1: empty

struct MovTrack {
    uint32_t id = 0;
    uint32_t handler = 0;
    uint32_t timescale = 0;
    int64_t media_duration = 0;
    int stream_index = -1;
    bool enabled = true;
    int32_t matrix[9] = {0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000};
    uint32_t chapter_track = 0;      // tref/chap: the text track holding the chapter titles
    // Sample tables as read.
    std::vector<MovSttsEntry> stts;
    std::vector<MovCttsEntry> ctts;
    std::vector<MovStscEntry> stsc;
    std::vector<uint32_t> sizes;
    uint32_t constant_size = 0;
    uint32_t sample_count = 0;
    std::vector<int64_t> chunk_offsets;
    std::vector<uint32_t> sync;
    bool has_stss = false;
    std::vector<MovEdit> edits;
    // Audio stored as frames of a fixed size: a chunk is read as one packet.
    bool pcm = false;
    uint32_t bytes_per_frame = 0;
    // Fragment defaults (trex).
    uint32_t trex_duration = 0, trex_size = 0, trex_flags = 0;
    int64_t frag_next_dts = 0;       // where the next fragment continues without a tfdt
    // The index built from the tables and fragments.
    std::vector<MovSample> samples;
    size_t next = 0;                 // the sample read next
    int64_t time_offset = 0;         // added to dts and pts (from the edit list)
    // Audio: the media time the edit list starts and ends play at (-1: the end of the
    // media), so that the samples before and after are marked for the decoder to drop.
    int64_t play_start = 0, play_end = -1;
};

struct MovDemux {
    uint32_t movie_timescale = 1000;
    int64_t movie_duration = 0;
    bool found_moov = false;
    bool is_quicktime = false;       // brand "qt  ": user data items carry no data box
    std::vector<MovTrack> tracks;
    std::vector<std::pair<int64_t, std::string>> nero_chapters;  // start in 100 ns units
    // Cover pictures of the item list (covr): the data box's type (13 JPEG, 14 PNG) and
    // bytes; they become streams once the tracks have theirs.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> covers;
    int64_t first_moof = -1;
    int64_t moof_offset = 0;         // start of the moof box being read (base of data offsets)
    int depth = 0;                   // box nesting (bounded against hostile files)
    int boxes_read = 0;
};

struct MovDemuxContext {
    const TQClass *tq_class;
    MovDemux *mov;
};

// Box walking: the header of one box. size is the whole box (header included); 0 for a box
// that runs to the end of its parent.
struct MovBox {
    uint32_t type;
    int64_t start;
    int64_t size;
    int64_t body;     // offset of the payload
    int64_t end;
};

// Reads a box header at the current position, limited to parent_end. 0, ERRTAG_EOF, or
// ERRTAG_INVALID_DATA for a box that overruns its parent.
int mov_read_box_header(TQIOContext *pb, int64_t parent_end, MovBox *box);

constexpr int MOV_MAX_DEPTH = 16;
constexpr int MOV_MAX_BOXES = 1 << 20;  // bounds the walk of a hostile file

// Calls fn(box) for each child box up to end, positioned at the next box after each call.
// A damaged box header ends the walk with an error, or quietly with `lenient` (padding after
// the last configuration box is common). Returns 0 or the first error.
template <typename Fn>
int mov_walk_children(TQFormatContext *s, MovDemux *mov, int64_t end, bool lenient, Fn fn)
{
    TQIOContext *pb = s->pb;
    if (++mov->depth > MOV_MAX_DEPTH)
        return ERRTAG_INVALID_DATA;
    int ret = 0;
    while (ret >= 0 && tqio_tell(pb) + 8 <= end) {
        MovBox b;
        if ((ret = mov_read_box_header(pb, end, &b)) < 0) {
            if (lenient)
                ret = 0;
            break;
        }
        if (++mov->boxes_read > MOV_MAX_BOXES) {
            ret = ERRTAG_INVALID_DATA;
            break;
        }
        ret = fn(b);
        if (ret >= 0 && tqio_seek(pb, b.end, SEEK_SET) < 0)
            ret = ERRTAG_INVALID_DATA;
    }
    mov->depth--;
    return ret == ERRTAG_EOF ? 0 : ret;
}

// Reads the sample description box (its first entry) into st's codec parameters.
int mov_read_stsd(TQFormatContext *s, MovDemux *mov, MovTrack *trk, TQStream *st, int64_t end);

// Sample index: builds trk.samples from the sample tables. 0 or an error.
int mov_build_index(TQFormatContext *s, MovTrack *trk);
// Reads one moof box (its traf children) and appends its samples. 0 or an error.
int mov_read_moof(TQFormatContext *s, MovDemux *mov, const MovBox &moof);
// Applies the edit list to the stream timing of trk.
void mov_apply_edits(MovDemux *mov, MovTrack *trk, TQStream *st);

// Metadata: reads udta or meta under parent_end into dict (track-level when trk is set).
int mov_read_udta(TQFormatContext *s, MovDemux *mov, const MovBox &udta, TQDictionary **dict);
int mov_read_meta(TQFormatContext *s, MovDemux *mov, const MovBox &meta, TQDictionary **dict);
// Adds a picture stream for each cover picture found in the item lists. 0 or ENOMEM.
int mov_add_covers(TQFormatContext *s, MovDemux *mov);
// Turns the chapter text tracks and Nero chapters into chapters of s.
void mov_read_chapters(TQFormatContext *s, MovDemux *mov);
// An ISO 8601 text of a 1904-based date in dict under "creation_time" (0 is not stored).
void mov_set_creation_time(TQDictionary **dict, uint64_t time);
