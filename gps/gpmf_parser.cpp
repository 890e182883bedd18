// GPMF cursor: binding, stepping, searching and the accessors of the current entry.
#include "gpmf_parser.h"

#include <cstring>

namespace {

// Moves a cursor through a buffer of nested entries, counting in 32-bit words: a key, a type word,
// then the padded payload. GPMF_Init binds the buffer and must succeed before the cursor can step.
// GPMF_Next leaves the current entry, drops padding and finished levels, and then checks the entry
// it lands on; level_remaining and level_start record how much of each open level is left and
// where nests began. The searches are built on that step and restore the cursor when they fail.
// The accessors read only the entry at the current position, and the payload memory stays with the
// caller.
constexpr uint32_t KEY_DEVC = gpmf_fourcc("DEVC");
constexpr uint32_t KEY_DVID = gpmf_fourcc("DVID");
constexpr uint32_t KEY_DVNM = gpmf_fourcc("DVNM");
constexpr uint32_t KEY_TYPE = gpmf_fourcc("TYPE");

uint32_t key_at(const GpmfCursor *c, uint32_t word) { return gpmf_load_le32(c->buffer + 4 * size_t(word)); }
// The word after the key holds the type, the struct size and a big-endian 16-bit repeat count, one
// after the other.
const uint8_t *type_word_at(const GpmfCursor *c, uint32_t word) { return c->buffer + 4 * (size_t(word) + 1); }

uint32_t payload_words_at(const GpmfCursor *c, uint32_t word)
{
    const uint8_t *t = type_word_at(c, word);
    return (uint32_t(t[1]) * gpmf_load_be16(t + 2) + 3) / 4;
}
uint32_t entry_words_at(const GpmfCursor *c, uint32_t word) { return 2 + payload_words_at(c, word); }

// Promises only that the key and type word can be read; entry_fits also checks the payload.
bool has_entry(const GpmfCursor *c) { return c && c->buffer && c->position + 1 < c->buffer_words; }

// Words left in the current level; level 0 with nothing open spans the rest of the buffer.
uint32_t level_room(const GpmfCursor *c)
{
    uint32_t r = c->level_remaining[c->nest_level];
    // On deeper levels 0 means the level is used up, so only level 0 falls back to the buffer.
    if (r == 0 && c->nest_level == 0)
        return c->buffer_words - c->position;
    return r;
}

bool entry_fits(const GpmfCursor *c)
{
    if (!has_entry(c))
        return false;
    uint32_t len = entry_words_at(c, c->position);
    return len <= level_room(c) && uint64_t(c->position) + len <= c->buffer_words;
}

bool recognised_type(uint32_t type)
{
    return type == GPMF_TYPE_NEST || type == GPMF_TYPE_COMPRESSED || type == GPMF_TYPE_COMPLEX ||
           GPMF_SizeofType(type) != 0;
}

void skip_padding(GpmfCursor *c)
{
    // Position and remaining words move together, so padding is consumed only inside an open
    // level.
    while (c->position < c->buffer_words && c->level_remaining[c->nest_level] > 0 &&
           key_at(c, c->position) == 0) {
        c->position++;
        c->level_remaining[c->nest_level]--;
    }
}

void close_empty_levels(GpmfCursor *c)
{
    // The parent's remaining count was reduced by the whole nest on entry, so closing only lowers
    // nest_level.
    while (c->nest_level > 0 && c->level_remaining[c->nest_level] == 0)
        c->nest_level--;
}

// Padding may empty a level that closing then removes, which may expose more padding.
void settle_position(GpmfCursor *c)
{
    for (;;) {
        uint32_t level = c->nest_level, position = c->position;
        skip_padding(c);
        close_empty_levels(c);
        if (level == c->nest_level && position == c->position)
            return;
    }
}

void pass_entry(GpmfCursor *c, uint32_t len)
{
    c->position += len;
    uint32_t &r = c->level_remaining[c->nest_level];
    r = r >= len ? r - len : 0;
}

int damaged_level(GpmfCursor *c, int flags)
{
    if ((flags & (GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT)) != (GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT))
        return GPMF_STATUS_BAD_STRUCTURE;
    return SkipLevel(c);
}

// Moves past (or into) the current entry. Returns 0 or the status that ends the step.
int move_from_entry(GpmfCursor *c, int flags)
{
    uint32_t level = c->nest_level;
    uint32_t r = c->level_remaining[level];
    uint32_t len = entry_words_at(c, c->position);
    // Damage means a nested level with no words left, an entry longer than its open level, or,
    // with no level open, one longer than the rest of the buffer.
    bool damaged = (level > 0 && r == 0) || (r != 0 && len > r) ||
                   (level == 0 && r == 0 && len > c->buffer_words - c->position);
    // -1 tells GPMF_Next that SkipLevel has already landed on an entry that fits, so no further
    // checks are made.
    if (damaged)
        return damaged_level(c, flags) == GPMF_STATUS_OK ? -1 : GPMF_STATUS_BAD_STRUCTURE;

    uint32_t type = type_word_at(c, c->position)[0];
    // A device nest opens level 0 itself, not level 1: a DEVC of 50 words leaves 48 for its
    // children, and the nests among them open level 1.
    if (level == 0 && type == GPMF_TYPE_NEST && key_at(c, c->position) == KEY_DEVC) {
        c->level_start[0] = c->position;
        c->level_remaining[0] = len - 2;
        c->position += (flags & GPMF_STEP_INTO_NESTS) ? 2 : len;
        return GPMF_STATUS_OK;
    }
    if (!(flags & GPMF_STEP_INTO_NESTS)) {
        // The last entry of a level is reported without moving, so the cursor remains on it.
        if (len == level_room(c))
            return GPMF_STATUS_LAST_IN_LEVEL;
        pass_entry(c, len);
        return GPMF_STATUS_OK;
    }
    if (type != GPMF_TYPE_NEST) {
        pass_entry(c, len);
        return GPMF_STATUS_OK;
    }
    if (level + 1 > uint32_t(GPMF_NEST_LIMIT))
        return GPMF_STATUS_BAD_STRUCTURE;
    // The opener is stored under the parent's level, which is why GPMF_FindPrev looks it up at
    // level - 1.
    c->level_start[level] = c->position;
    // The parent pays for the whole nest now: with 40 words left, entering a nest of 12 leaves 28
    // in the parent and gives the child 10.
    c->level_remaining[level] = r >= len ? r - len : 0;
    c->nest_level = level + 1;
    c->level_remaining[level + 1] = len - 2;
    c->position += 2;
    return GPMF_STATUS_OK;
}

// Reads the device fields of the entry that was stepped onto.
int note_device_fields(GpmfCursor *c)
{
    uint32_t key = key_at(c, c->position);
    const uint8_t *t = type_word_at(c, c->position);
    uint64_t payload_byte = 4 * (uint64_t(c->position) + 2);
    uint64_t buffer_bytes = 4 * uint64_t(c->buffer_words);
    if (key == KEY_DVNM) {
        uint32_t n = (uint32_t(t[1]) * gpmf_load_be16(t + 2) + 3) & ~3u;
        // n is a multiple of 4, so above 28 it is at least 32; capping at 31 leaves index 31 for
        // the terminator.
        if (n > 28)
            n = 31;
        if (payload_byte + n > buffer_bytes)
            return GPMF_STATUS_BAD_STRUCTURE;
        memcpy(c->device_name, c->buffer + payload_byte, n);
        c->device_name[n] = 0;
    } else if (key == KEY_DVID) {
        if (payload_byte + 4 > buffer_bytes)
            return GPMF_STATUS_BAD_STRUCTURE;
        c->device_id = gpmf_load_be32(c->buffer + payload_byte);
    }
    return GPMF_STATUS_OK;
}

// Buffer, length and codebook are kept. A zero level_remaining[0] marks that no device is open.
void clear_levels(GpmfCursor *c)
{
    c->position = 0;
    c->nest_level = 0;
    memset(c->level_start, 0, sizeof c->level_start);
    memset(c->level_remaining, 0, sizeof c->level_remaining);
    memset(c->search_limit, 0, sizeof c->search_limit);
    c->device_id = 0;
    c->device_count = 0;
    memset(c->device_name, 0, sizeof c->device_name);
}

} // namespace

bool gpmf_entry_fits(const GpmfCursor *c) { return entry_fits(c); }

bool gpmf_valid_fourcc(uint32_t key)
{
    for (int i = 0; i < 4; i++) {
        unsigned ch = (key >> (8 * i)) & 0xFF;
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ';
        if (!ok)
            return false;
    }
    return true;
}

// Hops from one DEVC to the next and sets the usable length to the end of the last adjoining one,
// so trailing data is left out. The payload is not copied and must outlive the cursor. A cursor in
// use needs GPMF_Free first, since the memset drops its codebook pointer.
int GPMF_Init(GpmfCursor *c, void *payload, uint32_t size_bytes)
{
    if (!c || !payload || size_bytes == 0)
        return GPMF_STATUS_INVALID_ARGUMENT;
    memset(c, 0, sizeof *c);
    if (size_bytes <= 4)
        return GPMF_STATUS_BAD_STRUCTURE;
    c->buffer = static_cast<uint8_t *>(payload);
    uint32_t total_words = size_bytes / 4;
    uint64_t scan = 0;
    while (scan + 1 < total_words && key_at(c, uint32_t(scan)) == KEY_DEVC)
        scan += entry_words_at(c, uint32_t(scan));
    // Either the buffer does not start with a device or the last one claims more words than there
    // are.
    if (scan == 0 || scan > total_words) {
        c->buffer = nullptr;
        return GPMF_STATUS_BAD_STRUCTURE;
    }
    c->buffer_words = uint32_t(scan);
    return GPMF_STATUS_OK;
}

int GPMF_ResetState(GpmfCursor *c)
{
    if (!c)
        return GPMF_STATUS_INVALID_ARGUMENT;
    clear_levels(c);
    return GPMF_STATUS_OK;
}

// The copy shares the buffer and the codebook pointer, so GPMF_Free may be called on only one of
// two cursors holding the same codebook.
int GPMF_CopyState(const GpmfCursor *src, GpmfCursor *dst)
{
    if (!src || !dst)
        return GPMF_STATUS_INVALID_ARGUMENT;
    *dst = *src;
    return GPMF_STATUS_OK;
}

int GPMF_Free(GpmfCursor *c)
{
    if (!c)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (c->codebook)
        GPMF_FreeCodebook(c->codebook);
    c->codebook = nullptr;
    return GPMF_STATUS_OK;
}

// Jumps to the end of the current level, clamped to the buffer, and closes it. BAD_STRUCTURE means
// that no fitting entry follows; the cursor has moved all the same.
int SkipLevel(GpmfCursor *c)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_INVALID_ARGUMENT;
    uint64_t end = uint64_t(c->position) + c->level_remaining[c->nest_level];
    c->position = end > c->buffer_words ? c->buffer_words : uint32_t(end);
    c->level_remaining[c->nest_level] = 0;
    close_empty_levels(c);
    return entry_fits(c) ? GPMF_STATUS_OK : GPMF_STATUS_BAD_STRUCTURE;
}

int IsValidSize(const GpmfCursor *c, uint32_t payload_words)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_BAD_STRUCTURE;
    return uint64_t(payload_words) + 2 <= level_room(c) ? GPMF_STATUS_OK : GPMF_STATUS_BAD_STRUCTURE;
}

// A failed step may leave the cursor moved; callers that need the old place keep a copy, as
// GPMF_FindNext does. Without GPMF_STEP_INTO_NESTS an inner nest is passed as one entry and the
// walk ends at the level's last entry.
int GPMF_Next(GpmfCursor *c, int flags)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_INVALID_ARGUMENT;
    for (;;) {
        if (uint64_t(c->position) + 1 >= c->buffer_words)
            return GPMF_STATUS_END_OF_BUFFER;
        int moved = move_from_entry(c, flags);
        if (moved == -1)  // a damaged level was skipped and the next entry fits
            return GPMF_STATUS_OK;
        if (moved != GPMF_STATUS_OK)
            return moved;
        settle_position(c);
        if (uint64_t(c->position) + 1 >= c->buffer_words)
            return GPMF_STATUS_END_OF_BUFFER;

        uint32_t key = key_at(c, c->position);
        const uint8_t *t = type_word_at(c, c->position);
        bool valid_key = gpmf_valid_fourcc(key);
        if (valid_key && t[1] != 0 && !recognised_type(t[0])) {
            if (flags & GPMF_STEP_TOLERANT)
                continue;  // step again from this entry, which passes over it
            return GPMF_STATUS_UNRECOGNISED_TYPE;
        }
        // Recorded in passing, so the device name and id belong to the last such entries stepped
        // onto.
        if (valid_key && note_device_fields(c) != GPMF_STATUS_OK)
            return GPMF_STATUS_BAD_STRUCTURE;
        if (!valid_key || t[1] == 0 || !entry_fits(c)) {
            if ((flags & (GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT)) ==
                (GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT))
                return SkipLevel(c);
            return GPMF_STATUS_BAD_STRUCTURE;
        }
        return GPMF_STATUS_OK;
    }
}

int GPMF_FindNext(GpmfCursor *c, uint32_t key, int flags)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (!has_entry(c))
        return GPMF_STATUS_END_OF_BUFFER;
    // The copy also holds the level and device fields, so a failed search leaves no trace in the
    // cursor.
    GpmfCursor saved = *c;
    for (;;) {
        int status = GPMF_Next(c, flags);
        if (status != GPMF_STATUS_OK) {
            *c = saved;
            return status;
        }
        if (key_at(c, c->position) == key)
            return GPMF_STATUS_OK;
    }
}

// Returns to the start of the level and scans forward to the old position, so among several
// matches the first in the level is found, not the nearest. With GPMF_STEP_INTO_NESTS the
// enclosing levels follow, ending at level 1. On success the cursor stays on the match, possibly
// at a shallower level.
int GPMF_FindPrev(GpmfCursor *c, uint32_t key, int flags)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (!has_entry(c) || c->nest_level == 0)
        return GPMF_STATUS_END_OF_BUFFER;
    GpmfCursor saved = *c;
    uint32_t level = c->nest_level;
    uint32_t limit = c->position;
    for (;;) {
        uint32_t opener = c->level_start[level - 1];
        c->search_limit[level] = limit;
        c->nest_level = level;
        c->position = opener + 2;
        // The level's word count is rebuilt from its opener, as the scan restarts at its first
        // child.
        c->level_remaining[level] = entry_words_at(c, opener) - 2;
        skip_padding(c);
        while (c->position < limit && c->nest_level == level) {
            if (key_at(c, c->position) == key)
                return GPMF_STATUS_OK;
            if (GPMF_Next(c, flags & GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
                break;
        }
        if (!(flags & GPMF_STEP_INTO_NESTS) || level <= 1)
            break;
        // The enclosing level is searched up to the nest that holds the level just searched.
        limit = opener;
        level--;
    }
    *c = saved;
    return GPMF_STATUS_NOT_FOUND;
}

// Finds the entry with the samples by its place: the first nest, an entry followed by another with
// the same key, or the last entry of the level unless its key is reserved. Starting on a nest, it
// first steps inside.
int GPMF_SeekToSamples(GpmfCursor *c)
{
    if (!c || !c->buffer)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (!has_entry(c))
        return GPMF_STATUS_END_OF_BUFFER;
    GpmfCursor saved = *c;
    int status = GPMF_STATUS_OK;
    if (type_word_at(c, c->position)[0] == GPMF_TYPE_NEST)
        status = GPMF_Next(c, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT);
    while (status == GPMF_STATUS_OK) {
        if (!entry_fits(c)) {
            status = GPMF_STATUS_BAD_STRUCTURE;
            break;
        }
        uint32_t key = key_at(c, c->position);
        uint32_t len = entry_words_at(c, c->position);
        if (type_word_at(c, c->position)[0] == GPMF_TYPE_NEST)
            return GPMF_STATUS_OK;
        if (len == level_room(c)) {
            if (GPMF_Reserved(key) == GPMF_STATUS_OK)
                return GPMF_STATUS_OK;
            status = GPMF_STATUS_NOT_FOUND;
            break;
        }
        uint64_t next = uint64_t(c->position) + len;
        if (next + 1 < c->buffer_words && key_at(c, uint32_t(next)) == key)
            return GPMF_STATUS_OK;
        status = GPMF_Next(c, GPMF_STEP_TOLERANT);
    }
    *c = saved;
    return status;
}

uint32_t GPMF_Key(const GpmfCursor *c)
{
    if (!c || !c->buffer || c->position >= c->buffer_words)
        return 0;
    return key_at(c, c->position);
}

namespace {
// The type word that describes the samples: the carried one of a compressed entry.
const uint8_t *sample_type_word(const GpmfCursor *c)
{
    if (!has_entry(c))
        return nullptr;
    const uint8_t *t = type_word_at(c, c->position);
    // A compressed entry's payload begins with the type word of the original samples, so type,
    // struct size and repeat describe the decompressed data.
    if (t[0] == GPMF_TYPE_COMPRESSED && uint64_t(c->position) + 2 < c->buffer_words)
        return t + 4;
    return t;
}
} // namespace

uint32_t GPMF_Type(const GpmfCursor *c)
{
    const uint8_t *t = sample_type_word(c);
    return t ? t[0] : 255;
}

uint32_t GPMF_StructSize(const GpmfCursor *c)
{
    const uint8_t *t = sample_type_word(c);
    return t ? t[1] : 0;
}

uint32_t GPMF_Repeat(const GpmfCursor *c)
{
    const uint8_t *t = sample_type_word(c);
    return t ? gpmf_load_be16(t + 2) : 0;
}

// Counts the entries with this key from the current one to the end of the level. If it stands
// alone, its repeat count is the answer: one entry of 200 samples gives 200, and a repeat of 0
// gives 1.
uint32_t GPMF_PayloadSampleCount(const GpmfCursor *c)
{
    if (!c)
        return 0;
    if (!has_entry(c))
        return 1;
    uint32_t key = GPMF_Key(c);
    GpmfCursor probe = *c;
    uint32_t count = 1;
    while (GPMF_FindNext(&probe, key, GPMF_STEP_TOLERANT) == GPMF_STATUS_OK)
        count++;
    if (count > 1)
        return count;
    uint32_t repeat = GPMF_Repeat(c);
    return repeat ? repeat : 1;
}

uint32_t GPMF_ElementsInStruct(const GpmfCursor *c)
{
    if (!has_entry(c))
        return 0;
    uint32_t type = GPMF_Type(c);
    uint32_t size = GPMF_StructSize(c);
    if (type == GPMF_TYPE_COMPLEX) {
        if (c->nest_level == 0)
            return 0;
        GpmfCursor probe = *c;
        // Only the entry's own level is searched here, not the enclosing ones.
        if (GPMF_FindPrev(&probe, KEY_TYPE, GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
            return 0;
        char expanded[GPMF_COMPLEX_TYPE_MAX + 1];
        uint32_t capacity = sizeof expanded;
        if (GPMF_ExpandComplexTYPE(reinterpret_cast<const char *>(GPMF_RawData(&probe)),
                                   GPMF_RawDataSize(&probe), expanded, &capacity) != GPMF_STATUS_OK)
            return 0;
        return capacity;
    }
    uint32_t element = GPMF_SizeofType(type);
    return element ? size / element : 0;
}

// Points into the buffer itself. For a compressed entry that is the carried type word, not the
// first sample.
uint8_t *GPMF_RawData(const GpmfCursor *c)
{
    if (!has_entry(c))
        return nullptr;
    return c->buffer + 4 * (size_t(c->position) + 2);
}

// Leaves out the padding and is 0 when the entry overruns its level, so check it before reading
// through GPMF_RawData.
uint32_t GPMF_RawDataSize(const GpmfCursor *c)
{
    if (!entry_fits(c))
        return 0;
    const uint8_t *t = type_word_at(c, c->position);
    return uint32_t(t[1]) * gpmf_load_be16(t + 2);
}

uint32_t GPMF_FormattedDataSize(const GpmfCursor *c) { return GPMF_StructSize(c) * GPMF_Repeat(c); }

// Three elements, 200 samples and a 4-byte output type need 2400 bytes; an unknown output type
// gives 0.
uint32_t GPMF_ScaledDataSize(const GpmfCursor *c, uint32_t output_type)
{
    return GPMF_ElementsInStruct(c) * GPMF_Repeat(c) * GPMF_SizeofType(output_type);
}

uint32_t GPMF_NestLevel(const GpmfCursor *c) { return c ? c->nest_level : 0; }
uint32_t GPMF_DeviceID(const GpmfCursor *c) { return c ? c->device_id : 0; }

int GPMF_DeviceName(const GpmfCursor *c, char *name, size_t name_size)
{
    if (!c || !name)
        return GPMF_STATUS_INVALID_ARGUMENT;
    size_t len = strnlen(c->device_name, sizeof c->device_name);
    // The terminator needs room too; if it has none, nothing is written.
    if (len >= name_size)
        return GPMF_STATUS_INVALID_ARGUMENT;
    memcpy(name, c->device_name, len + 1);
    return GPMF_STATUS_OK;
}

// Returns OK for an ordinary key and RESERVED_KEY for one in the list, so OK here means the key
// may name sample data.
int GPMF_Reserved(uint32_t key)
{
    static constexpr uint32_t reserved[] = {
        gpmf_fourcc("DEVC"), gpmf_fourcc("DVID"), gpmf_fourcc("DVNM"), gpmf_fourcc("EMPT"),
        gpmf_fourcc("FREE"), gpmf_fourcc("MTRX"), gpmf_fourcc("ORIN"), gpmf_fourcc("ORIO"),
        gpmf_fourcc("PFRM"), gpmf_fourcc("RMRK"), gpmf_fourcc("SCAL"), gpmf_fourcc("SIUN"),
        gpmf_fourcc("STMP"), gpmf_fourcc("STNM"), gpmf_fourcc("STPS"), gpmf_fourcc("STRM"),
        gpmf_fourcc("TICK"), gpmf_fourcc("TMPC"), gpmf_fourcc("TOCK"), gpmf_fourcc("TSMP"),
        gpmf_fourcc("TYPE"), gpmf_fourcc("UNIT"),
    };
    for (uint32_t k : reserved)
        if (k == key)
            return GPMF_STATUS_RESERVED_KEY;
    return GPMF_STATUS_OK;
}
