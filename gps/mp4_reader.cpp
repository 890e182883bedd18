// One pass over the box tree of an MP4 file, keeping the sample tables of one track.
#include "mp4_reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

namespace {

constexpr uint64_t SECONDS_1904_TO_1970 = 2082844800;
// Deeper nesting makes push fail, which ends the walk without refusing the file.
constexpr int MAX_BOX_LEVELS = 19;
constexpr uint64_t MIN_FILE_SIZE = 64;

uint32_t be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t *p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
// Type codes are read with the first character in the low byte, the order in which they compare
// equal to mp4_fourcc values.
uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool letter_digit_space(unsigned ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ';
}

// Other writers put bytes such as 0xA9 first in user-data box types: those pass.
bool valid_box_type(const uint8_t *t)
{
    for (int i = 0; i < 3; i++) {
        unsigned ch = t[i];
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ' || ch >= 0x61))
            return false;
    }
    return letter_digit_space(t[3]);
}

bool strict_box_type(const uint8_t *t)
{
    for (int i = 0; i < 4; i++)
        if (!letter_digit_space(t[i]))
            return false;
    return true;
}

// Types listed here are entered: their children are read as the next boxes, while the rest of any
// other box is skipped after handling.
bool is_container(uint32_t type)
{
    static constexpr uint32_t containers[] = {
        mp4_fourcc("moov"), mp4_fourcc("trak"), mp4_fourcc("mdia"), mp4_fourcc("minf"), mp4_fourcc("dinf"),
        mp4_fourcc("stbl"), mp4_fourcc("udta"), mp4_fourcc("gmin"), mp4_fourcc("alis"),
    };
    for (uint32_t c : containers)
        if (c == type)
            return true;
    return false;
}

// Remaining byte counts of the open boxes, levels 1..MAX_BOX_LEVELS.
struct BoxStack {
    uint64_t remaining[MAX_BOX_LEVELS + 1] = {};
    int open = 0;

    bool push(uint64_t size)
    {
        if (open + 1 > MAX_BOX_LEVELS)
            return false;
        remaining[++open] = size;
        return true;
    }
    // Takes `bytes` from every open level, innermost first, closing the exhausted ones.
    void consume(uint64_t bytes)
    {
        for (int level = open; level >= 1; level--) {
            if (remaining[level] == 0)
                break;
            // A 100-byte box leaves 92 after its header; a 92-byte leaf inside it then brings both
            // levels to 0 and both close.
            remaining[level] = remaining[level] > bytes ? remaining[level] - bytes : 0;
            if (remaining[level] <= 8)
                remaining[level] = 0;
        }
        while (open > 0 && remaining[open] == 0)
            open--;
    }
};

enum HandlerResult { HANDLED, REFUSE_FILE };

// State of one walk, shared by the box handlers. The track is only borrowed: the function that
// opened it closes it.
struct Walk {
    Mp4MetadataTrack *t;
    uint32_t handler_subtype;
    uint32_t sample_format;
    // Set by the last accepted hdlr; sample tables are read only while it equals handler_subtype.
    uint32_t current_subtype;
    uint64_t left;        // unread payload bytes of the current leaf box
    bool hit_end;         // a read inside the box met the end of the file
    bool saw_movie;       // a "moov" box was entered
};

// Reads exactly n bytes of the current box, never past the box or the file.
bool box_read(Walk *w, void *dst, uint64_t n)
{
    // Refused before reading, so left and hit_end keep their values and the walk goes on with the
    // next box.
    if (n > w->left)
        return false;
    size_t got = fread(dst, 1, size_t(n), w->t->file);
    w->t->file_position += got;
    w->left -= got;
    if (got < n) {
        w->hit_end = true;
        return false;
    }
    return true;
}

// Reads a table of count entries of `entry` bytes when the box still holds it.
uint8_t *read_table(Walk *w, uint32_t count, uint32_t entry)
{
    // Computed in 64 bits, as 0x20000000 entries of 8 bytes would wrap to 0 in 32 bits and pass
    // the check.
    uint64_t bytes = uint64_t(count) * entry;
    if (bytes > w->left)
        return nullptr;
    // One byte for an empty table, so that null is left to mean failure.
    auto *table = static_cast<uint8_t *>(malloc(bytes ? size_t(bytes) : 1));
    if (table && !box_read(w, table, bytes)) {
        free(table);
        table = nullptr;
    }
    return table;
}

HandlerResult handle_hdlr(Walk *w)
{
    uint8_t b[12];
    if (box_read(w, b, 12)) {
        uint32_t subtype = le32(b + 8);
        // These two subtypes leave the current one in place; taking them over would shut out the
        // track's sample tables that follow.
        if (subtype != mp4_fourcc("url ") && subtype != mp4_fourcc("alis"))
            w->current_subtype = subtype;
    }
    return HANDLED;
}

// Version 1 headers carry 64-bit times and duration; version 0 ones 32-bit.
HandlerResult handle_mdhd(Walk *w)
{
    // Version 1 doubles the width of the two times, which moves the timescale from byte 12 (4 + 4
    // + 4) to byte 20 (4 + 8 + 8).
    uint8_t b[32];
    if (!box_read(w, b, 4))
        return HANDLED;
    uint64_t creation;
    uint32_t timescale;
    if (b[0] == 1) {
        if (!box_read(w, b + 4, 28))
            return HANDLED;
        creation = be64(b + 4);
        timescale = be32(b + 20);
    } else {
        if (!box_read(w, b + 4, 20))
            return HANDLED;
        creation = be32(b + 4);
        timescale = be32(b + 12);
    }
    // MP4 times count from 1904: 3800000000 becomes 1717155200 in seconds since 1970.
    w->t->creation_time = uint32_t(creation - SECONDS_1904_TO_1970);
    w->t->media_timescale = timescale;
    return HANDLED;
}

HandlerResult handle_stsd(Walk *w)
{
    uint8_t b[16];
    if (box_read(w, b, 16) && le32(b + 12) != w->sample_format)
        w->current_subtype = 0;  // another sample format: ignore the rest of this track
    return HANDLED;
}

HandlerResult handle_stsc(Walk *w)
{
    uint8_t b[8];
    if (!box_read(w, b, 8))
        return HANDLED;
    uint32_t count = be32(b + 4);
    // An empty table refuses the whole file, whereas one that is cut short or too large for its
    // box is just ignored.
    if (count == 0)
        return REFUSE_FILE;
    uint8_t *raw = read_table(w, count, 12);
    if (!raw)
        return HANDLED;
    auto *entries = static_cast<Mp4SampleToChunk *>(malloc(size_t(count) * sizeof(Mp4SampleToChunk)));
    if (entries) {
        for (uint32_t i = 0; i < count; i++)
            entries[i] = {be32(raw + 12 * size_t(i)), be32(raw + 12 * size_t(i) + 4), be32(raw + 12 * size_t(i) + 8)};
        // The old table goes only once the new one exists, so a failed allocation keeps pointer
        // and count consistent.
        free(w->t->sample_to_chunk);
        w->t->sample_to_chunk = entries;
        w->t->sample_to_chunk_count = count;
    }
    free(raw);
    return HANDLED;
}

HandlerResult handle_stsz(Walk *w)
{
    uint8_t b[12];
    if (!box_read(w, b, 12))
        return HANDLED;
    uint32_t common = be32(b + 4), count = be32(b + 8);
    if (count == 0)
        return REFUSE_FILE;
    uint32_t *sizes = nullptr;
    // A non-zero common size means that the box has no table; it is spread into one entry per
    // sample so that readers need one form only.
    if (common != 0) {
        // A table of equal sizes that could not fit the file is not believed.
        if (uint64_t(common) * count > w->t->file_size)
            return HANDLED;
        sizes = static_cast<uint32_t *>(malloc(size_t(count) * 4));
        for (uint32_t i = 0; sizes && i < count; i++)
            sizes[i] = common;
    } else {
        uint8_t *raw = read_table(w, count, 4);
        if (!raw)
            return HANDLED;
        sizes = static_cast<uint32_t *>(malloc(size_t(count) * 4));
        for (uint32_t i = 0; sizes && i < count; i++)
            sizes[i] = be32(raw + 4 * size_t(i));
        free(raw);
    }
    if (sizes) {
        free(w->t->sample_sizes);
        w->t->sample_sizes = sizes;
        w->t->sample_count = count;
    }
    return HANDLED;
}

// Turns chunk offsets into one offset per payload (see the stco and co64 rules).
HandlerResult expand_chunks(Mp4MetadataTrack *t, uint64_t *chunks, uint32_t chunk_count, bool co64)
{
    // Takes over the chunks array on every path, by keeping or freeing it. Without an stsc, or
    // with as many chunks as samples, each offset already stands for one payload. The stsc and
    // stsz must therefore come before the chunk offsets for the expansion below to happen.
    if (!t->sample_to_chunk || chunk_count == t->sample_count) {
        free(t->payload_offsets);
        t->payload_offsets = chunks;
        t->payload_count = chunk_count;
        return HANDLED;
    }
    if (t->sample_count == 0 || !t->sample_sizes) {
        free(chunks);
        return REFUSE_FILE;
    }
    uint32_t n = t->sample_count;
    auto *offsets = static_cast<uint64_t *>(malloc(size_t(n) * 8));
    if (offsets) {
        const Mp4SampleToChunk *stc = t->sample_to_chunk;
        // chunk counts from 0, while in_chunk holds the position, from 1, of the previous payload
        // within its chunk.
        uint32_t chunk = 0, in_chunk = 1, entry = 0;
        offsets[0] = chunks[0];
        for (uint32_t p = 1; p < n; p++) {
            bool new_chunk;
            if (co64) {
                uint32_t first = stc[0].first_chunk, per_chunk = stc[0].samples_per_chunk;
                // With first 1 and 3 samples per chunk, payloads 3, 6 and 9 start a chunk, as p +
                // 1 - first is then a multiple of 3.
                new_chunk = per_chunk != 0 && p != first - 1 && (p + 1 - first) % per_chunk == 0;
            } else {
                // With stsc entries (1, 3) and (2, 2) as first chunk and samples per chunk,
                // payloads 0 to 2 fill the first chunk, payload 3 opens the second and moves to
                // the next entry, and payload 5 opens the third.
                new_chunk = in_chunk == stc[entry].samples_per_chunk;
                in_chunk = new_chunk ? 1 : in_chunk + 1;
            }
            // Payloads of one chunk lie back to back.
            uint64_t continued = offsets[p - 1] + t->sample_sizes[p - 1];
            if (new_chunk) {
                chunk++;
                // When the chunk table runs out, the payload is taken to follow the previous one
                // rather than reading beyond the array.
                offsets[p] = chunk < chunk_count ? chunks[chunk] : continued;
                // first_chunk counts from 1 and chunk from 0, hence the + 1 on chunk.
                if (!co64 && entry + 1 < t->sample_to_chunk_count && stc[entry + 1].first_chunk == chunk + 1)
                    entry++;
            } else {
                offsets[p] = continued;
            }
        }
        free(t->payload_offsets);
        t->payload_offsets = offsets;
        t->payload_count = n;
    }
    free(chunks);
    // The stsc is used up here, so that a later chunk table is not expanded with the entries of
    // this one.
    free(t->sample_to_chunk);
    t->sample_to_chunk = nullptr;
    t->sample_to_chunk_count = 0;
    return HANDLED;
}

HandlerResult handle_chunk_offsets(Walk *w, bool co64)
{
    uint8_t b[8];
    if (!box_read(w, b, 8))
        return HANDLED;
    uint32_t count = be32(b + 4);
    if (count == 0)
        return REFUSE_FILE;
    uint32_t entry = co64 ? 8 : 4;
    uint8_t *raw = read_table(w, count, entry);
    if (!raw)
        return HANDLED;
    auto *chunks = static_cast<uint64_t *>(malloc(size_t(count) * 8));
    for (uint32_t i = 0; chunks && i < count; i++)
        chunks[i] = co64 ? be64(raw + 8 * size_t(i)) : be32(raw + 4 * size_t(i));
    free(raw);
    return chunks ? expand_chunks(w->t, chunks, count, co64) : HANDLED;
}

HandlerResult handle_stts(Walk *w)
{
    uint8_t b[8];
    if (!box_read(w, b, 8))
        return HANDLED;
    uint32_t count = be32(b + 4);
    uint8_t *raw = read_table(w, count, 8);
    if (!raw)
        return HANDLED;
    Mp4MetadataTrack *t = w->t;
    // Copied now, since the mdhd of a later track overwrites media_timescale.
    t->track_timescale = t->media_timescale;
    double samples = 0;
    for (uint32_t i = 0; i < count; i++) {
        double n = int32_t(be32(raw + 8 * size_t(i)));
        double delta = int32_t(be32(raw + 8 * size_t(i) + 4));
        t->metadata_duration += n * delta / t->track_timescale;
        samples += n;
    }
    // Mean in timescale units: 10 samples of 1001 at 1000 units per second last 10.01 s and give
    // 1001.
    t->mean_sample_duration = t->metadata_duration * t->track_timescale / samples;
    free(raw);
    return HANDLED;
}

HandlerResult run_handler(Walk *w, uint32_t type)
{
    if (type == mp4_fourcc("hdlr"))
        return handle_hdlr(w);
    if (type == mp4_fourcc("mdhd"))
        return handle_mdhd(w);
    // hdlr sets the subtype and mdhd normally comes before it, so both run for each track; the
    // handlers below are reserved for the wanted one.
    if (w->current_subtype != w->handler_subtype)
        return HANDLED;
    if (type == mp4_fourcc("stsd"))
        return handle_stsd(w);
    if (type == mp4_fourcc("stsc"))
        return handle_stsc(w);
    if (type == mp4_fourcc("stsz"))
        return handle_stsz(w);
    if (type == mp4_fourcc("stco"))
        return handle_chunk_offsets(w, false);
    if (type == mp4_fourcc("co64"))
        return handle_chunk_offsets(w, true);
    if (type == mp4_fourcc("stts"))
        return handle_stts(w);
    return HANDLED;
}

// Must list the same types as run_handler: a type missing here is skipped without its handler
// being called.
bool has_handler(uint32_t type)
{
    static constexpr uint32_t handled[] = {mp4_fourcc("hdlr"), mp4_fourcc("mdhd"), mp4_fourcc("stsd"),
                                           mp4_fourcc("stsc"), mp4_fourcc("stsz"), mp4_fourcc("stco"),
                                           mp4_fourcc("co64"), mp4_fourcc("stts")};
    for (uint32_t h : handled)
        if (h == type)
            return true;
    return false;
}

// Reads a box header: HEADER_END when the walk ends normally, HEADER_BAD_TYPE when the type
// breaks the type rule. *size is the counted size; *strict_type tells whether every type
// byte is a letter, a digit or a space.
enum HeaderResult { HEADER_OK, HEADER_END, HEADER_BAD_TYPE };

HeaderResult read_box_header(Mp4MetadataTrack *t, bool *strict_type, uint32_t *type, uint64_t *size)
{
    uint8_t h[8];
    size_t got = fread(h, 1, 8, t->file);
    t->file_position += 8;
    if (got < 8 || t->file_position >= t->file_size)
        return HEADER_END;
    if (!valid_box_type(h + 4))
        return HEADER_BAD_TYPE;
    *strict_type = strict_box_type(h + 4);
    *type = le32(h + 4);
    *size = be32(h);
    if (*size == 1) {
        uint8_t large[8];
        if (fread(large, 1, 8, t->file) < 8)
            return HEADER_END;
        t->file_position += 8;
        // A full size of 1000 counts as 992, so the caller's size - 8 gives 984, the bytes left
        // after the 16 header bytes already read.
        uint64_t full = be64(large);
        // The box counts as its size less the 8 bytes of the large size field.
        *size = full >= 8 ? full - 8 : 0;
    }
    // Size 0, which in MP4 means a box up to the end of the file, ends the walk like any other
    // size below 8.
    return *size < 8 ? HEADER_END : HEADER_OK;
}

// Moves to the end of the current leaf box, or marks the end of the file.
void skip_rest_of_box(Mp4MetadataTrack *t, uint64_t left)
{
    uint64_t end = t->file_position + left;
    if (end >= t->file_position && end < t->file_size && mp4_seek(t, end))
        return;
    // With the position at the file size, the next read_box_header returns HEADER_END, even though
    // the stream itself may not have moved.
    t->file_position = t->file_size;
}

void free_tables(Mp4MetadataTrack *t)
{
    free(t->sample_sizes);
    free(t->payload_offsets);
    free(t->sample_to_chunk);
    t->sample_sizes = nullptr;
    t->payload_offsets = nullptr;
    t->sample_to_chunk = nullptr;
}

// Failure takes two forms: null when the file is too small or memory is out, and a track with
// *opened false when the file cannot be opened. calloc leaves the tables null and the counts 0.
Mp4MetadataTrack *new_track(const char *path, bool *opened)
{
    *opened = false;
    uint64_t size = mp4_file_size(path);
    if (size < MIN_FILE_SIZE)
        return nullptr;
    auto *t = static_cast<Mp4MetadataTrack *>(calloc(1, sizeof(Mp4MetadataTrack)));
    if (!t)
        return nullptr;
    t->file_size = size;
    t->file = fopen(path, "rb");
    *opened = t->file != nullptr;
    return t;
}

// false when the file is refused.
bool walk_boxes(Walk *w)
{
    Mp4MetadataTrack *t = w->t;
    // Limits the nesting depth only; positions in the file come from the box sizes and not from
    // this stack.
    BoxStack stack;
    for (;;) {
        uint32_t type;
        uint64_t size;
        bool strict_type;
        HeaderResult h = read_box_header(t, &strict_type, &type, &size);
        // A bad type refuses the file, whereas a short or undersized header ends the walk and
        // leaves the tables found so far usable.
        if (h == HEADER_BAD_TYPE)
            return false;
        if (h == HEADER_END || !stack.push(size))
            return true;
        if (type == mp4_fourcc("moov"))
            w->saw_movie = true;
        if (is_container(type)) {
            // Only the header is spent; the next header read is the first child's.
            stack.consume(8);
            continue;
        }
        w->left = size - 8;
        w->hit_end = false;
        if (has_handler(type)) {
            HandlerResult r = run_handler(w, type);
            if (r == REFUSE_FILE)
                return false;
            // A handler that met the end of the file before reading anything ends the walk.
            if (w->hit_end && w->left == size - 8)
                return true;
        }
        // left holds what the handler did not read, so the skip aims at the box end however far
        // the handler got.
        skip_rest_of_box(t, w->left);
        stack.consume(size);
    }
}

} // namespace

uint64_t mp4_file_size(const char *path)
{
    struct stat st;
    if (!path || stat(path, &st) != 0 || st.st_size < 0)
        return 0;
    return uint64_t(st.st_size);
}

bool mp4_seek(Mp4MetadataTrack *track, uint64_t offset)
{
    // An offset above INT64_MAX would turn negative as off_t. file_position changes only after a
    // successful seek, to stay in step with the stream.
    if (!track->file || offset > uint64_t(INT64_MAX) || fseeko(track->file, off_t(offset), SEEK_SET) != 0)
        return false;
    track->file_position = offset;
    return true;
}

Mp4MetadataTrack *OpenMP4Source(const char *path, uint32_t handler_subtype, uint32_t sample_format)
{
    return OpenMP4SourceWithReason(path, handler_subtype, sample_format, nullptr);
}

Mp4MetadataTrack *OpenMP4SourceWithReason(const char *path, uint32_t handler_subtype, uint32_t sample_format,
                                          const char **why)
{
    const char *unused;
    if (!why)
        why = &unused;
    bool opened;
    Mp4MetadataTrack *t = new_track(path, &opened);
    if (!t || !opened) {
        *why = !t && mp4_file_size(path) < MIN_FILE_SIZE ? "too small to be an MP4 file" : "cannot be read";
        free(t);
        return nullptr;
    }
    Walk w{t, handler_subtype, sample_format, 0, 0, false, false};
    bool accepted = walk_boxes(&w);
    free(t->sample_to_chunk);
    t->sample_to_chunk = nullptr;
    t->sample_to_chunk_count = 0;
    if (!accepted || !t->sample_sizes || !t->payload_offsets) {
        *why = !accepted || !w.saw_movie ? "not an MP4 file (or its box structure is damaged)"
                                         : "no GPMF metadata track";
        CloseSource(t);
        return nullptr;
    }
    return t;
}

void CloseSource(Mp4MetadataTrack *track)
{
    if (!track)
        return;
    if (track->file)
        fclose(track->file);
    free_tables(track);
    free(track);
}

uint32_t GetNumberPayloads(const Mp4MetadataTrack *track) { return track ? track->payload_count : 0; }

uint32_t GetPayloadSize(const Mp4MetadataTrack *track, uint32_t index)
{
    if (!track || !track->sample_sizes || index >= track->sample_count)
        return 0;
    return track->sample_sizes[index];
}

// Takes ownership of buffer, which may be null: it is resized and returned, or freed with null
// returned, so the caller must replace its pointer with the result.
uint8_t *GetPayload(Mp4MetadataTrack *track, uint8_t *buffer, uint32_t index)
{
    // Offsets kept unexpanded can differ in number from the sizes, so the index is checked against
    // both counts.
    if (!track || !track->file || !track->sample_sizes || !track->payload_offsets ||
        index >= track->payload_count || index >= track->sample_count)
        goto fail;
    {
        // Scoped in a block, since a goto must not jump over initialised variables that are still
        // in scope at the label.
        uint32_t size = track->sample_sizes[index];
        uint64_t offset = track->payload_offsets[index];
        // A payload may end exactly at the end of the file (the last one, when "mdat" is last).
        if (size == 0 || offset > track->file_size || size > track->file_size - offset)
            goto fail;
        auto *resized = static_cast<uint8_t *>(realloc(buffer, size));
        if (!resized)
            goto fail;
        buffer = resized;
        if (!mp4_seek(track, offset) || fread(buffer, 1, size, track->file) != size)
            goto fail;
        track->file_position = offset + size;
        return buffer;
    }
fail:
    free(buffer);
    return nullptr;
}

void FreePayload(uint8_t *buffer) { free(buffer); }

float GetDuration(const Mp4MetadataTrack *track) { return track ? float(track->metadata_duration) : 0.0f; }

namespace {
bool timing_usable(const Mp4MetadataTrack *track)
{
    // An "stts" without entries leaves the mean duration not finite: no usable times.
    return track && track->payload_offsets && track->mean_sample_duration != 0 &&
           std::isfinite(track->mean_sample_duration) && track->track_timescale != 0;
}

uint32_t truncate_u32(double x)
{
    // Written negated so that NaN gives 0 as well; the upper clamp is needed because converting an
    // out-of-range double is undefined.
    if (!(x > 0))
        return 0;
    return x >= 4294967295.0 ? UINT32_MAX : uint32_t(x);
}
} // namespace

// A payload covers one mean duration: at mean 1001 and timescale 1000, index 2 runs from 2.002 to
// 3.003 s after the creation time. On failure 1 is returned and the outputs stay unset.
int GetPayloadTime(const Mp4MetadataTrack *track, uint32_t index, double *start, double *end)
{
    if (!timing_usable(track) || !start || !end)
        return 1;
    *start = track->mean_sample_duration * index / track->track_timescale + track->creation_time;
    *end = track->mean_sample_duration * (double(index) + 1) / track->track_timescale + track->creation_time;
    return 0;
}

int GetPayloadRationalTime(const Mp4MetadataTrack *track, uint32_t index, uint32_t *start, uint32_t *end,
                           uint32_t *denominator)
{
    // Gives the span in timescale units and without the creation time: at mean 1001 and timescale
    // 1000, index 2 gives 2002 and 3003 over 1000.
    if (!timing_usable(track) || !start || !end || !denominator)
        return 1;
    *start = truncate_u32(track->mean_sample_duration * index);
    *end = truncate_u32(track->mean_sample_duration * (double(index) + 1));
    *denominator = track->track_timescale;
    return 0;
}

Mp4MetadataTrack *LongSeek(Mp4MetadataTrack *track, uint64_t count)
{
    if (!track || count == 0)
        return track;
    uint64_t target = track->file_position + count;
    if (target >= track->file_position && target < track->file_size && mp4_seek(track, target))
        return track;
    track->file_position = track->file_size;
    return track;
}

// Looks for the first GPMF box reached through moov and udta boxes and presents its content as a
// single payload. A search that finds none still returns the track, with no payloads, so a
// non-null result does not tell that there is data.
Mp4MetadataTrack *OpenMP4SourceUDTA(const char *path)
{
    bool opened;
    Mp4MetadataTrack *t = new_track(path, &opened);
    if (!t || !opened)
        return t;  // an unopened file gives the empty track
    BoxStack stack;
    for (;;) {
        uint32_t type;
        uint64_t size;
        bool strict_type;
        if (read_box_header(t, &strict_type, &type, &size) != HEADER_OK || !stack.push(size))
            break;
        // Boxes such as the "\xA9xyz" of other writers break the strict type rule: they are
        // skipped like any other box, so a "GPMF" box after them is still found.
        if (strict_type && (type == mp4_fourcc("moov") || type == mp4_fourcc("udta"))) {
            stack.consume(8);
            continue;
        }
        if (type == mp4_fourcc("GPMF")) {
            t->sample_sizes = static_cast<uint32_t *>(malloc(4));
            t->payload_offsets = static_cast<uint64_t *>(malloc(8));
            if (!t->sample_sizes || !t->payload_offsets) {
                // The counts are still 0 here, so the track reads as empty.
                free_tables(t);
                break;
            }
            t->sample_sizes[0] = uint32_t(size - 8);
            t->payload_offsets[0] = t->file_position;
            t->sample_count = t->payload_count = 1;
            // The mean duration and timescale stay 0, so GetPayloadTime reports no usable time for
            // such a track.
            t->metadata_duration = 1.0;
            break;
        }
        skip_rest_of_box(t, size - 8);
        stack.consume(size);
    }
    return t;
}
