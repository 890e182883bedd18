// GPMF element types, complex "TYPE" strings, host-order copies, in-place
// modification and whole-buffer validation.
#include "gpmf_parser.h"

#include <cstring>

namespace {

// Converts, rewrites and checks GPMF entries through a cursor that the parser has already bound
// and positioned. Reading an entry decompresses it first if needed, checks the requested range,
// and then reverses the bytes of each element; mixed structs get their element list from a TYPE
// entry found with a copy of the cursor. Modifying overwrites an entry in the shared buffer
// without moving its neighbours, so the payload must keep its length in words. Validation walks
// the entries by their own lengths, apart from the cursor's position stepping, and records the
// device count in the cursor when it checks the whole buffer.
constexpr uint32_t KEY_DEVC = gpmf_fourcc("DEVC");
constexpr uint32_t KEY_TYPE = gpmf_fourcc("TYPE");

// Elements of 2, 4 or 8 bytes are reversed, so 12 34 becomes 34 12; other widths are copied as
// they are. `width` must not exceed the 16 bytes of tmp.
void copy_swapped(const uint8_t *src, uint8_t *dst, uint32_t width)
{
    uint8_t tmp[16];
    memcpy(tmp, src, width);  // whole element read first: source and destination may overlap
    if (width == 2 || width == 4 || width == 8) {
        for (uint32_t i = 0; i < width; i++)
            dst[i] = tmp[width - 1 - i];
    } else {
        memcpy(dst, tmp, width);
    }
}

// Searches with a copy, so the entry's own cursor stays put. The search covers the entry's level
// and then the enclosing ones, so a TYPE placed outside an inner nest still applies.
int expand_type_of(GpmfCursor *entry, char *expanded, uint32_t *length)
{
    GpmfCursor probe = *entry;
    if (GPMF_FindPrev(&probe, KEY_TYPE, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT) != GPMF_STATUS_OK)
        return GPMF_STATUS_COMPLEX_TYPE_FAULT;
    *length = GPMF_COMPLEX_TYPE_MAX + 1;
    if (GPMF_ExpandComplexTYPE(reinterpret_cast<const char *>(GPMF_RawData(&probe)), GPMF_RawDataSize(&probe),
                               expanded, length) != GPMF_STATUS_OK)
        return GPMF_STATUS_COMPLEX_TYPE_FAULT;
    return GPMF_STATUS_OK;
}

// Payloads fill whole words: 3 samples of 6 bytes are 18 bytes and take 5 words.
uint32_t entry_payload_words(const uint8_t *type_word)
{
    return (uint32_t(type_word[1]) * gpmf_load_be16(type_word + 2) + 3) / 4;
}

} // namespace

uint32_t GPMF_SizeofType(uint32_t type)
{
    switch (type) {
    case 'b': case 'B': case 'c':
        return 1;
    case 's': case 'S':
        return 2;
    case 'l': case 'L': case 'f': case 'q': case 'F':
        return 4;
    case 'j': case 'J': case 'd': case 'Q':
        return 8;
    case 'G': case 'U':
        return 16;
    default:
        return 0;
    }
}

// Gives the unit of byte reversal, which is not always the element size: 'F' has 4 bytes and 'G'
// and 'U' have 16, yet they yield 1 because their bytes keep their order. -1 marks a type with no
// known unit.
int GPMFTypeEndianSize(uint32_t type)
{
    switch (type) {
    case 'b': case 'B': case 'c': case 'F': case 'G': case 'U': case 'u': case GPMF_TYPE_NEST:
        return 1;
    case 's': case 'S':
        return 2;
    case 'l': case 'L': case 'f': case 'q':
        return 4;
    case 'j': case 'J': case 'd': case 'Q':
        return 8;
    default:
        return -1;
    }
}

// Turns repeat counts into repeated letters: "cF[3]s" becomes "cFFFs". The letter before the
// bracket has already been copied, so a count of 3 adds two more, and a count of 0 or 1 adds none.
// On entry *capacity is the room including the terminator; on success it is the text length
// without it.
int GPMF_ExpandComplexTYPE(const char *src, uint32_t length, char *dst, uint32_t *capacity)
{
    if (!src || !dst || !capacity || *capacity == 0)
        return GPMF_STATUS_INVALID_ARGUMENT;
    uint32_t cap = *capacity, k = 0, i = 0;
    while (i < length && src[i] != 0) {
        if (src[i] == '[' && i > 0) {
            uint32_t j = i + 1, count = 0;
            while (j < length && src[j] >= '0' && src[j] <= '9') {
                count = count * 10 + uint32_t(src[j] - '0');
                if (count > cap)
                    return GPMF_STATUS_INVALID_ARGUMENT;  // could never fit
                j++;
            }
            for (uint32_t n = 1; n < count; n++) {
                if (k >= cap)
                    return GPMF_STATUS_INVALID_ARGUMENT;
                dst[k++] = src[i - 1];
            }
            i = j;
            if (i < length && src[i] == ']')
                i++;
            continue;
        }
        if (k >= cap)
            return GPMF_STATUS_INVALID_ARGUMENT;
        dst[k++] = src[i++];
    }
    if (k >= cap)  // no room for the terminator
        return GPMF_STATUS_INVALID_ARGUMENT;
    dst[k] = 0;
    *capacity = k;
    return GPMF_STATUS_OK;
}

// Adds up the element sizes, so "Lfs" gives 4 + 4 + 2 = 10. One unknown letter, or a list too long
// to expand, makes the whole result 0.
uint32_t GPMF_SizeOfComplexTYPE(const char *type, uint32_t length)
{
    if (!type)
        return 0;
    char expanded[GPMF_COMPLEX_TYPE_MAX + 1];
    const char *list = type;
    uint32_t n = length;
    if (memchr(type, '[', length)) {
        uint32_t cap = sizeof expanded;
        if (GPMF_ExpandComplexTYPE(type, length, expanded, &cap) != GPMF_STATUS_OK || cap == 0)
            return 0;
        list = expanded;
        n = cap;
    }
    uint32_t total = 0;
    for (uint32_t i = 0; i < n && list[i] != 0; i++) {
        uint32_t size = GPMF_SizeofType(uint8_t(list[i]));
        if (size == 0)
            return 0;
        total += size;
    }
    return total;
}

// Works in whole words, so both buffers must hold the size rounded up to 4: three 'S' values are 6
// bytes, but 8 are read and written. For 8-byte types an odd last word is copied unreversed.
int ByteSwap2Buffer(const uint8_t *src, uint8_t *dst, uint32_t type, uint32_t struct_size, uint32_t repeat)
{
    int width = GPMFTypeEndianSize(type);
    if (!src || !dst || width < 0)
        return width;
    uint32_t words = (struct_size * repeat + 3) / 4;
    for (uint32_t w = 0; w < words; w++) {
        const uint8_t *s = src + 4 * size_t(w);
        uint8_t *d = dst + 4 * size_t(w);
        if (width == 2) {
            copy_swapped(s, d, 2);
            copy_swapped(s + 2, d + 2, 2);
        } else if (width == 4) {
            copy_swapped(s, d, 4);
        } else if (width == 8 && w + 1 < words) {
            copy_swapped(s, d, 8);
            w++;
        } else {
            memmove(d, s, 4);
        }
    }
    return width;
}

int GPMF_FormattedData(GpmfCursor *c, void *out, uint32_t out_size, uint32_t first, uint32_t count)
{
    if (!c || !c->buffer || !out || GPMF_Key(c) == 0 || c->position + 1 >= c->buffer_words)
        return GPMF_STATUS_INVALID_ARGUMENT;
    const uint8_t *type_word = c->buffer + 4 * (size_t(c->position) + 1);
    if (type_word[0] == GPMF_TYPE_NEST || !gpmf_entry_fits(c))
        return GPMF_STATUS_BAD_STRUCTURE;

    const uint8_t *data = GPMF_RawData(c);
    uint32_t type = type_word[0], size = type_word[1];
    uint64_t data_len = uint64_t(size) * gpmf_load_be16(type_word + 2);
    // The output buffer doubles as the decompression buffer, so it must hold all samples even when
    // few are requested. The copy below then moves the requested ones to the front; the write
    // position never passes the read position, so no unread sample is overwritten.
    if (type == GPMF_TYPE_COMPRESSED) {
        if (GPMF_Decompress(c, out, out_size) != GPMF_STATUS_OK)
            return GPMF_STATUS_INVALID_ARGUMENT;
        type = GPMF_Type(c);
        size = GPMF_StructSize(c);
        data_len = uint64_t(size) * GPMF_Repeat(c);
        data = static_cast<const uint8_t *>(out);
    }
    // 64-bit products keep a large `first` or `count` from wrapping past the range check.
    uint64_t need = uint64_t(count) * size;
    if (need > out_size || uint64_t(first) * size + need > data_len)
        return GPMF_STATUS_INVALID_ARGUMENT;
    const uint8_t *src = data + size_t(first) * size;
    uint8_t *dst = static_cast<uint8_t *>(out);

    if (type == GPMF_TYPE_COMPLEX) {
        char expanded[GPMF_COMPLEX_TYPE_MAX + 1];
        uint32_t n = 0;
        if (expand_type_of(c, expanded, &n) != GPMF_STATUS_OK || GPMF_SizeOfComplexTYPE(expanded, n) != size)
            return GPMF_STATUS_COMPLEX_TYPE_FAULT;
        for (uint32_t s = 0; s < count; s++) {
            for (uint32_t e = 0; e < n; e++) {
                uint32_t width = GPMF_SizeofType(uint8_t(expanded[e]));
                if (width == 0)
                    continue;
                copy_swapped(src, dst, width);
                src += width;
                dst += width;
            }
        }
        return GPMF_STATUS_OK;
    }

    // A four-character code is copied as single bytes, since reversing it as a 4-byte element
    // would turn its text around.
    uint32_t width = type == 'F' ? 1 : GPMF_SizeofType(type);
    if (width == 0)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (size < width)
        return GPMF_STATUS_OK;
    uint32_t elements = size / width;
    for (uint32_t s = 0; s < count; s++) {
        const uint8_t *sample = src + size_t(s) * size;
        for (uint32_t e = 0; e < elements; e++) {
            copy_swapped(sample + size_t(e) * width, dst, width);
            dst += width;
        }
    }
    return GPMF_STATUS_OK;
}

namespace {

// Picks the entry GPMF_Modify replaces; 0 with *target set, or the status.
int find_modify_target(const GpmfCursor *c, uint32_t old_key, uint32_t words, GpmfCursor *target)
{
    *target = *c;
    const uint8_t *t = c->buffer + 4 * (size_t(c->position) + 1);
    // The current entry is preferred if both key and length match. Otherwise the first entry with
    // the key is taken, later in this level or else from the start of the buffer, and its length
    // alone decides between success and BAD_STRUCTURE.
    if (GPMF_Key(c) == old_key && entry_payload_words(t) == words)
        return GPMF_STATUS_OK;
    bool found = GPMF_FindNext(target, old_key, GPMF_STEP_TOLERANT) == GPMF_STATUS_OK;
    if (!found) {
        *target = *c;
        GPMF_ResetState(target);
        // GPMF_FindNext steps before it compares, so the first entry has to be tested separately.
        found = GPMF_Key(target) == old_key ||
                GPMF_FindNext(target, old_key, GPMF_STEP_INTO_NESTS | GPMF_STEP_TOLERANT) == GPMF_STATUS_OK;
    }
    if (!found)
        return GPMF_STATUS_NOT_FOUND;
    const uint8_t *tt = target->buffer + 4 * (size_t(target->position) + 1);
    return entry_payload_words(tt) == words ? GPMF_STATUS_OK : GPMF_STATUS_BAD_STRUCTURE;
}

} // namespace

// `data` is in host order and is stored big-endian. The cursor does not move, but the change shows
// through it because the target shares its buffer. Size and repeat are limited by their one-byte
// and two-byte fields in the type word.
int GPMF_Modify(GpmfCursor *c, uint32_t old_key, uint32_t new_key, uint32_t new_type, uint32_t new_size,
                uint32_t new_repeat, const void *data)
{
    if (!c || !c->buffer || c->position + 1 >= c->buffer_words || new_size > 255 || new_repeat > 65535)
        return GPMF_STATUS_BAD_STRUCTURE;
    uint32_t bytes = new_size * new_repeat;
    uint32_t words = (bytes + 3) / 4;
    if (uint64_t(c->position) + 2 + words > c->buffer_words)
        return GPMF_STATUS_BAD_STRUCTURE;
    if (!data && bytes)
        return GPMF_STATUS_INVALID_ARGUMENT;
    GpmfCursor target;
    int status = find_modify_target(c, old_key, words, &target);
    if (status != GPMF_STATUS_OK)
        return status;
    if (uint64_t(target.position) + 2 + words > target.buffer_words)
        return GPMF_STATUS_BAD_STRUCTURE;

    uint8_t *entry = target.buffer + 4 * size_t(target.position);
    for (int i = 0; i < 4; i++)
        entry[i] = uint8_t(new_key >> (8 * i));
    entry[4] = uint8_t(new_type);
    entry[5] = uint8_t(new_size);
    entry[6] = uint8_t(new_repeat >> 8);
    entry[7] = uint8_t(new_repeat);
    int width = GPMFTypeEndianSize(new_type);
    // With no known reversal unit the call ends here: the header is already rewritten and the
    // payload bytes stay as they were.
    if (width < 0)
        return GPMF_STATUS_OK;
    uint8_t *payload = entry + 8;
    memmove(payload, data, bytes);
    // Zeroes the rest of the last word: 6 bytes in 2 words leave 2 to clear.
    memset(payload + bytes, 0, 4 * size_t(words) - bytes);
    if (width > 1)
        for (uint32_t off = 0; off + uint32_t(width) <= bytes; off += uint32_t(width))
            copy_swapped(payload + off, payload + off, uint32_t(width));
    return GPMF_STATUS_OK;
}

namespace {

struct ValidateWalk {
    const GpmfCursor *c;
    int recurse;
    uint32_t devices;
};

// Checks the entries in words [start, end) whose children sit at cursor level `level`.
int validate_range(ValidateWalk *w, uint32_t start, uint32_t end, int level, bool top)
{
    // An unrecognised type is only remembered and the walk goes on, while a structural error ends
    // it at once.
    int result = GPMF_STATUS_OK;
    uint32_t pos = start;
    const uint8_t *buf = w->c->buffer;
    while (pos < end) {
        uint32_t key = gpmf_load_le32(buf + 4 * size_t(pos));
        if (key == 0) {
            pos++;
            continue;
        }
        // At the top level, other data after at least one device just ends the walk; before the
        // first device, or inside a nest, it is an error.
        if (!gpmf_valid_fourcc(key))
            return (!top || w->devices == 0) ? GPMF_STATUS_BAD_STRUCTURE : result;
        if (pos + 1 >= end)
            return GPMF_STATUS_BAD_STRUCTURE;
        const uint8_t *t = buf + 4 * (size_t(pos) + 1);
        uint64_t len = 2 + uint64_t(entry_payload_words(t));
        if (t[1] == 0 || pos + len > end)
            return GPMF_STATUS_BAD_STRUCTURE;
        if (t[0] != GPMF_TYPE_NEST && t[0] != GPMF_TYPE_COMPLEX && t[0] != GPMF_TYPE_COMPRESSED &&
            GPMF_SizeofType(t[0]) == 0)
            result = GPMF_STATUS_UNRECOGNISED_TYPE;
        if (t[0] == GPMF_TYPE_NEST && w->recurse) {
            // Children of a top-level nest count as level 0, as in the cursor, so both apply the
            // nesting limit at the same depth.
            int child_level = top ? 0 : level + 1;
            if (child_level > GPMF_NEST_LIMIT)
                return GPMF_STATUS_BAD_STRUCTURE;
            int r = validate_range(w, pos + 2, uint32_t(pos + len), child_level, false);
            if (r == GPMF_STATUS_BAD_STRUCTURE)
                return r;
            if (r != GPMF_STATUS_OK)
                result = r;
        }
        if (top && key == KEY_DEVC)
            w->devices++;
        pos += uint32_t(len);
    }
    return result;
}

} // namespace

// With no level open the whole buffer is checked from word 0, whatever the position, and
// device_count is set even if the check fails. Otherwise only the rest of the current level is
// checked and device_count is left alone.
int GPMF_Validate(GpmfCursor *c, int recurse)
{
    if (!c)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (!c->buffer || c->buffer_words < 2)
        return GPMF_STATUS_BAD_STRUCTURE;
    ValidateWalk walk{c, recurse, 0};
    if (c->nest_level == 0 && c->level_remaining[0] == 0) {
        if (gpmf_load_le32(c->buffer) != KEY_DEVC)
            return GPMF_STATUS_BAD_STRUCTURE;
        int result = validate_range(&walk, 0, c->buffer_words, -1, true);
        c->device_count = walk.devices;
        return result;
    }
    uint64_t end = uint64_t(c->position) + c->level_remaining[c->nest_level];
    if (end > c->buffer_words)
        return GPMF_STATUS_BAD_STRUCTURE;
    return validate_range(&walk, c->position, uint32_t(end), int(c->nest_level), false);
}
