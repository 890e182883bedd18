// Decoding of compressed ("#") GPMF entries: a per-channel delta code with zero runs,
// decoded one 16-bit window at a time through a 65536-entry codebook.
#include "gpmf_parser.h"

#include <cstdlib>
#include <cstring>

namespace {

// Magnitude codes 1..38, first bit first; a sign bit follows each code.
constexpr const char *magnitude_codes[] = {
    "10",           "1100",           "11011",          "11101",          "110100",
    "110101",       "111110",         "1110000",        "1110011",        "1111000",
    "1111001",      "1111011",        "11100100",       "11100101",       "11110100",
    "111000101",    "111000110",      "111101010",      "1110001000",     "1110001110",
    "1111010110",   "1111111100",     "11100010010",    "11100011111",    "11110101110",
    "111000100111", "111000111101",   "111101011111",   "1110001001101",  "1110001111001",
    "1111010111101", "11100010011000", "11100011110000", "11110101111000", "11110101111001",
    "111000100110010", "111000100110011", "111000111100011",
};

// A run code matches when the top `length` bits of the window equal `code`, and it stands for
// `run` zero deltas. A window starting 1111110 has 126 in its top seven bits and opens a run of
// 16.
struct ZeroRunPrefix {
    int length;
    uint32_t code;
    int run;
};
constexpr ZeroRunPrefix zero_run_prefixes[] = {{7, 126, 16}, {8, 254, 32}, {9, 511, 64}, {10, 1021, 128}};

int window_bit(uint32_t w, int i) { return (w >> (15 - i)) & 1; }

bool code_matches(uint32_t w, int from, const char *code)
{
    for (int i = 0; code[i]; i++)
        if (window_bit(w, from + i) != code[i] - '0')
            return false;
    return true;
}

// Works out what one 16-bit window decodes to: an optional run code, then single 0 bits that each
// add one zero, then at most one magnitude with its sign bit. Window 0x2000 (001000...) gives two
// zeros, then 10 for magnitude 1 and sign 0: zero_run 2, value 1, bits_used 5.
GpmfCodebookEntry codebook_entry_for(uint32_t w)
{
    GpmfCodebookEntry e{};
    // The two command words are compared as whole windows first, so their leading bits are never
    // taken for run or magnitude codes.
    if (w == GPMF_CODE_ESCAPE || w == GPMF_CODE_END) {
        e.command = w == GPMF_CODE_ESCAPE ? GPMF_CODEBOOK_ESCAPE : GPMF_CODEBOOK_END;
        e.bits_used = 16;
        return e;
    }
    int used = 0, run = 0;
    for (const ZeroRunPrefix &p : zero_run_prefixes) {
        if ((w >> (16 - p.length)) == p.code) {
            used = p.length;
            run = p.run;
            break;
        }
    }
    // A window of sixteen 0 bits is a valid entry on its own, with run 16 and no value. The
    // longest run is 128 plus the six bits left after its 10-bit code, 134, which still fits a
    // uint8_t.
    while (used < 16 && window_bit(w, used) == 0) {
        used++;
        run++;
    }
    for (int m = 0; m < int(sizeof magnitude_codes / sizeof magnitude_codes[0]); m++) {
        int len = int(strlen(magnitude_codes[m]));
        // The code and its sign bit must both lie in the window. After 14 zeros the code 10 would
        // need 17 bits, so the entry holds the run alone and the code is decoded from the start of
        // the next window.
        if (used + len + 1 <= 16 && code_matches(w, used, magnitude_codes[m])) {
            e.value = int16_t(window_bit(w, used + len) ? -(m + 1) : (m + 1));
            e.has_value = 1;
            used += len + 1;
            break;
        }
    }
    // Neither a run nor a complete code starts here. Such an entry would consume no bits, so it is
    // marked invalid and decode_channel stops on it.
    if (used == 0) {
        e.command = GPMF_CODEBOOK_INVALID;
        e.bits_used = 16;
        return e;
    }
    e.command = GPMF_CODEBOOK_NORMAL;
    e.zero_run = uint8_t(run);
    e.bits_used = uint8_t(used);
    return e;
}

// Most-significant-bit-first reader over big-endian 16-bit words of [data, end).
struct BitReader {
    const uint8_t *data;
    uint32_t next;  // byte offset of the next word to load
    uint32_t end;
    uint64_t bits;
    int count;

    // Loads whole words until `needed` bits are waiting, and fails rather than read past `end`.
    // The unread bits are the low `count` bits of `bits`; with requests of at most 16 bits, count
    // never exceeds 31.
    bool fill(int needed)
    {
        while (count < needed) {
            if (next + 2 > end)
                return false;
            bits = bits << 16 | gpmf_load_be16(data + next);
            next += 2;
            count += 16;
        }
        return true;
    }
    // Needs 16 unread bits, so fill(16) must have succeeded first; with fewer the shift count
    // would be negative.
    uint32_t peek16() const { return uint32_t(bits >> (count - 16)) & 0xFFFF; }
    uint32_t take(int n)
    {
        count -= n;
        return uint32_t(bits >> count) & ((1u << n) - 1);
    }
};

struct ChannelLayout {
    int width;      // 1 or 2 bytes per channel value
    uint32_t count; // channels per sample
};

bool channel_layout(uint32_t type, uint32_t struct_size, ChannelLayout *layout)
{
    switch (type) {
    case 'B': case 'b': case 'c':
        *layout = {1, struct_size};
        return true;
    case 'S': case 's':
    case 'F': case 'L': case 'f': case 'l': case 'q':
        // 32-bit elements travel as two 16-bit channels, high half first, which is
        // exactly the big-endian byte layout of 16-bit channels.
        *layout = {2, struct_size / 2};
        return true;
    default:
        return false;
    }
}

struct ChannelOutput {
    uint8_t *out;
    uint32_t struct_size;
    uint32_t channel;
    int width;

    // Samples are interleaved: with struct_size 6 and width 2, channel 1 of sample 3 goes to bytes
    // 20 and 21. The high byte comes first, so the output has the byte order of an uncompressed
    // payload.
    void store(uint32_t sample, uint32_t value) const
    {
        uint8_t *p = out + size_t(sample) * struct_size + size_t(channel) * width;
        if (width == 1) {
            p[0] = uint8_t(value);
        } else {
            p[0] = uint8_t(value >> 8);
            p[1] = uint8_t(value);
        }
    }
};

// Decodes one channel's bit stream. `capacity` samples fit the output.
int decode_channel(const GpmfCodebookEntry *book, BitReader *r, const ChannelOutput &o, uint32_t quantiser,
                   uint32_t accumulator, uint32_t repeat, uint32_t capacity)
{
    // Sample 0 is the verbatim copy that GPMF_Decompress has already written.
    uint32_t current = 1;
    for (;;) {
        if (!r->fill(16))
            return GPMF_STATUS_INVALID_ARGUMENT;
        const GpmfCodebookEntry &e = book[r->peek16()];
        switch (e.command) {
        case GPMF_CODEBOOK_NORMAL: {
            uint32_t steps = uint32_t(e.zero_run) + e.has_value;
            if (uint64_t(current) + steps > capacity)
                return GPMF_STATUS_INVALID_ARGUMENT;
            // Unsigned arithmetic may wrap freely because store keeps only the channel's width: an
            // 8-bit channel at 250 with value 3 and quantiser 4 reaches 262 and stores 6.
            if (e.has_value)
                accumulator += uint32_t(int32_t(e.value)) * quantiser;
            // Zero-run samples take the new accumulator too, as this format defines it.
            for (uint32_t k = 0; k < steps; k++)
                o.store(current + k, accumulator);
            current += steps;
            r->take(e.bits_used);
            break;
        }
        case GPMF_CODEBOOK_ESCAPE: {
            r->take(16);
            int raw_bits = o.width * 8;
            if (!r->fill(raw_bits) || current >= capacity)
                return GPMF_STATUS_INVALID_ARGUMENT;
            uint32_t raw = r->take(raw_bits);
            // Sign extension from the channel's width: raw 0xFE on a 1-byte channel is -2, which
            // the quantiser then scales like a coded value.
            int32_t delta = o.width == 1 ? int32_t(int8_t(raw)) : int32_t(int16_t(raw));
            accumulator += uint32_t(delta) * quantiser;
            o.store(current++, accumulator);
            break;
        }
        case GPMF_CODEBOOK_END:
            r->take(16);
            // An output too small for all `repeat` samples is an error even if the coded ones
            // fitted.
            if (capacity < repeat)
                return GPMF_STATUS_INVALID_ARGUMENT;
            for (uint32_t s = current; s < repeat; s++)
                o.store(s, accumulator);
            return GPMF_STATUS_OK;
        default:
            return GPMF_STATUS_INVALID_ARGUMENT;
        }
    }
}

} // namespace

namespace {
// The entries depend on the code tables only: they are worked out once per process and
// every cursor's codebook is a copy.
struct CodebookTemplate {
    GpmfCodebookEntry entries[GPMF_CODEBOOK_SIZE];
    CodebookTemplate()
    {
        for (uint32_t w = 0; w < GPMF_CODEBOOK_SIZE; w++)
            entries[w] = codebook_entry_for(w);
    }
};
} // namespace

int GPMF_AllocCodebook(GpmfCodebookEntry **codebook)
{
    if (!codebook)
        return GPMF_STATUS_INVALID_ARGUMENT;
    static const CodebookTemplate codes_once;
    const CodebookTemplate *codes = &codes_once;
    // The caller owns this copy and releases it with GPMF_FreeCodebook.
    auto *book = static_cast<GpmfCodebookEntry *>(malloc(sizeof codes->entries));
    if (!book)
        return GPMF_STATUS_INVALID_ARGUMENT;
    memcpy(book, codes->entries, sizeof codes->entries);
    *codebook = book;
    return GPMF_STATUS_OK;
}

int GPMF_FreeCodebook(GpmfCodebookEntry *codebook)
{
    if (!codebook)
        return GPMF_STATUS_INVALID_ARGUMENT;
    free(codebook);
    return GPMF_STATUS_OK;
}

// Size and count come from the type word carried in the payload, and the product is rounded up to
// whole 32-bit words: 5 samples of 6 bytes are 30 bytes and give 32.
int GPMF_DecompressedSize(const GpmfCursor *c, uint32_t *size)
{
    if (!c || !size || !c->buffer || c->position + 1 >= c->buffer_words)
        return GPMF_STATUS_INVALID_ARGUMENT;
    const uint8_t *t = c->buffer + 4 * (size_t(c->position) + 1);
    if (t[0] != GPMF_TYPE_COMPRESSED || GPMF_RawDataSize(c) < 4)
        return GPMF_STATUS_INVALID_ARGUMENT;
    *size = (GPMF_StructSize(c) * GPMF_Repeat(c) + 3) & ~3u;
    return GPMF_STATUS_OK;
}

// Reads the payload as a carried type word, one verbatim sample, then for each channel a
// quantiser, padding to an even offset and a bit stream closed by the end word. A failure partway
// leaves the output partly written.
int GPMF_Decompress(GpmfCursor *c, void *out_buffer, uint32_t out_size)
{
    if (!c || !c->buffer || !out_buffer || out_size == 0 || c->position + 1 >= c->buffer_words)
        return GPMF_STATUS_INVALID_ARGUMENT;
    const uint8_t *t = c->buffer + 4 * (size_t(c->position) + 1);
    uint32_t payload_len = GPMF_RawDataSize(c);
    if (t[0] != GPMF_TYPE_COMPRESSED || payload_len < 4)
        return GPMF_STATUS_INVALID_ARGUMENT;
    // Built on first use and kept in the cursor for later entries, until GPMF_Free releases it.
    if (!c->codebook && GPMF_AllocCodebook(&c->codebook) != GPMF_STATUS_OK)
        return GPMF_STATUS_INVALID_ARGUMENT;
    auto *out = static_cast<uint8_t *>(out_buffer);
    memset(out, 0, out_size);

    const uint8_t *payload = GPMF_RawData(c);
    uint32_t type = payload[0], struct_size = payload[1], repeat = gpmf_load_be16(payload + 2);
    ChannelLayout layout;
    // A non-zero channel count implies a non-zero struct_size, which the capacity division below
    // relies on.
    if (!channel_layout(type, struct_size, &layout) || layout.count == 0)
        return GPMF_STATUS_INVALID_ARGUMENT;
    if (payload_len < 4 + struct_size || out_size < struct_size)
        return GPMF_STATUS_INVALID_ARGUMENT;
    const uint8_t *first_sample = payload + 4;
    memcpy(out, first_sample, struct_size);
    uint32_t capacity = out_size / struct_size < repeat ? out_size / struct_size : repeat;

    uint32_t pos = 4 + struct_size;
    for (uint32_t ch = 0; ch < layout.count; ch++) {
        // A channel must start inside the compressed payload. (Its offset says nothing
        // about the output, which is usually larger than the payload but need not be.)
        if (pos >= payload_len)
            return GPMF_STATUS_INVALID_ARGUMENT;
        uint32_t quantiser;
        if (layout.width == 1) {
            quantiser = payload[pos++];
        } else {
            if (pos + 2 > payload_len)
                return GPMF_STATUS_INVALID_ARGUMENT;
            quantiser = gpmf_load_be16(payload + pos);
            pos += 2;
        }
        // Streams start at even payload offsets: a 1-byte quantiser at offset 8 ends at 9 and its
        // stream starts at 10, while one at offset 7 needs no padding.
        pos += pos & 1;
        if (pos >= payload_len)
            return GPMF_STATUS_INVALID_ARGUMENT;
        uint32_t accumulator = layout.width == 1 ? first_sample[ch] : gpmf_load_be16(first_sample + 2 * ch);
        BitReader reader{payload, pos, payload_len, 0, 0};
        ChannelOutput o{out, struct_size, ch, layout.width};
        int status = decode_channel(c->codebook, &reader, o, quantiser, accumulator, repeat, capacity);
        if (status != GPMF_STATUS_OK)
            return status;
        // Words are loaded only when the window runs short, so the last one loaded holds
        // the last bit of the end code: the next channel starts right after it.
        pos = reader.next;
    }
    return GPMF_STATUS_OK;
}
