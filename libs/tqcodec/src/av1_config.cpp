// The av1C record from a sequence header OBU.
#include "tqcodec/av1.h"

#include <cstring>

#include "av1_seq.h"
#include "bitreader.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

// The fields up to and including the colour configuration.
bool av1_read_sequence_header(const uint8_t *p, size_t size, Av1SeqFields *f)
{
    // Fields sit back to back without markers, so each read or skip must have its exact width or
    // everything after it shifts. Overrun is checked once at the end; when the result is false, *f
    // may be partly filled with zeros.
    BitReader b;
    br_init(&b, p, size);
    f->profile = (unsigned)br_bits(&b, 3);
    br_skip(&b, 1);  // still_picture
    // The reduced form has no timing, operating point or tier fields, only a level, so the tier
    // stays 0.
    bool reduced = br_bit(&b);
    f->tier = 0;
    bool decoder_model = false;
    if (reduced) {
        f->level = (unsigned)br_bits(&b, 5);
    } else {
        bool timing = br_bit(&b);
        unsigned buffer_delay_bits = 0;
        if (timing) {
            br_skip(&b, 64);
            if (br_bit(&b)) {  // equal_picture_interval: num_ticks_per_picture as uvlc
                int zeros = 0;
                // The count of zeros before the first one bit is also the number of value bits
                // after it: 0001 is followed by three more. Only the length matters here. Reads
                // past the end return zeros, so the overrun test is what stops the loop then.
                while (!br_bit(&b) && !b.overrun && zeros < 32)
                    zeros++;
                br_skip(&b, (size_t)zeros);
            }
            decoder_model = br_bit(&b);
            if (decoder_model) {
                // Stored minus one, and kept because the operating point loop needs it to skip two
                // delays of this width plus a flag.
                buffer_delay_bits = (unsigned)br_bits(&b, 5) + 1;
                br_skip(&b, 32 + 5 + 5);
            }
        }
        bool display_delay = br_bit(&b);
        unsigned count = (unsigned)br_bits(&b, 5) + 1;
        for (unsigned i = 0; i < count && !b.overrun; i++) {
            br_skip(&b, 12);
            unsigned level = (unsigned)br_bits(&b, 5);
            // The tier bit is present only for level indices above 7; reading it at lower levels
            // would misalign the rest.
            unsigned tier = level > 7 ? br_bit(&b) : 0;
            // Only the first operating point is reported, but the others must still be walked to
            // reach the frame size.
            if (i == 0) {
                f->level = level;
                f->tier = tier;
            }
            if (decoder_model && br_bit(&b))
                br_skip(&b, 2 * buffer_delay_bits + 1);
            if (display_delay && br_bit(&b))
                br_skip(&b, 4);
        }
    }
    // Widths and sizes are all stored minus one. A width field of 10 means 11 bits follow, and
    // 1919 in those bits means 1920 pixels.
    int w_bits = (int)br_bits(&b, 4) + 1, h_bits = (int)br_bits(&b, 4) + 1;
    f->max_width = (unsigned)br_bits(&b, w_bits) + 1;
    f->max_height = (unsigned)br_bits(&b, h_bits) + 1;
    if (!reduced && br_bit(&b))  // frame_id_numbers_present
        br_skip(&b, 7);
    br_skip(&b, 3);  // superblock size, filter intra, intra edge
    if (!reduced) {
        br_skip(&b, 4);  // interintra, masked compound, warped motion, dual filter
        bool order_hint = br_bit(&b);
        // The order hint flag governs two separate groups of bits, with the screen content fields
        // between them, hence the second test below.
        if (order_hint)
            br_skip(&b, 2);
        // A set first bit means the choice is made per frame and nothing else is stored; otherwise
        // one more bit gives the value. A non-zero value brings the integer motion vector choice,
        // which follows the same pattern.
        unsigned force_screen = br_bit(&b) ? 2 : (unsigned)br_bit(&b);
        if (force_screen > 0 && !br_bit(&b))
            br_skip(&b, 1);
        if (order_hint)
            br_skip(&b, 3);
    }
    br_skip(&b, 3);  // superres, cdef, restoration
    f->high_bitdepth = br_bit(&b);
    // Both bits are conditional: twelve_bit exists only for profile 2 with high bit depth, and
    // mono is absent in profile 1.
    f->twelve_bit = f->profile == 2 && f->high_bitdepth ? br_bit(&b) : 0;
    f->mono = f->profile == 1 ? 0 : br_bit(&b);
    f->sub_x = f->sub_y = 1;
    f->chroma_pos = 0;
    bool described = br_bit(&b);
    unsigned primaries = 2, transfer = 2, matrix = 2;
    if (described) {
        primaries = (unsigned)br_bits(&b, 8);
        transfer = (unsigned)br_bits(&b, 8);
        matrix = (unsigned)br_bits(&b, 8);
    }
    f->primaries = primaries;
    f->transfer = transfer;
    f->matrix = matrix;
    f->full_range = 1;
    // Monochrome keeps the subsampling of 1,1 and chroma position 0 set above; only the range bit
    // is stored.
    if (f->mono) {
        f->full_range = br_bit(&b);
    } else if (primaries == 1 && transfer == 13 && matrix == 0) {
        f->sub_x = f->sub_y = 0;  // sRGB
    } else {
        f->full_range = br_bit(&b);
        // Profile 0 is 4:2:0 and profile 1 is 4:4:4. Profile 2 stores its subsampling only at
        // twelve bits and is 4:2:2 otherwise.
        if (f->profile == 0) {
            f->sub_x = f->sub_y = 1;
        } else if (f->profile == 1) {
            f->sub_x = f->sub_y = 0;
        } else if (f->twelve_bit) {
            f->sub_x = br_bit(&b);
            f->sub_y = f->sub_x ? br_bit(&b) : 0;
        } else {
            f->sub_x = 1;
            f->sub_y = 0;
        }
        if (f->sub_x && f->sub_y)
            f->chroma_pos = (unsigned)br_bits(&b, 2);
    }
    return !b.overrun;
}

// The outputs and *pos are written only on success, so after -1 the caller's position still points
// at the bad OBU.
int av1_next_obu(const uint8_t *p, int size, int *pos, int *type, const uint8_t **payload, int *len)
{
    if (*pos >= size)
        return 0;
    uint8_t h = p[*pos];
    bool ext = h & 4, has_size = h & 2;
    int at = *pos + 1 + ext;
    // Without a size field the OBU takes everything up to the end of the buffer.
    uint64_t n = at <= size ? (uint64_t)(size - at) : 0;
    if (has_size) {
        n = 0;
        bool ended = false;
        // The size is LEB128, seven bits per byte with the lowest first: 0xe5 0x01 is 101 + 128 =
        // 229. Running out of bytes, or eight bytes without an end mark, is an error.
        for (int i = 0; i < 8 && at < size && !ended; i++) {
            uint8_t byte = p[at++];
            n |= (uint64_t)(byte & 0x7f) << (7 * i);
            ended = !(byte & 0x80);
        }
        if (!ended)
            return -1;
    }
    // at > size is tested first, since a negative difference would turn into a huge unsigned
    // number. Passing both tests also means n fits an int.
    if (at > size || n > (uint64_t)(size - at))
        return -1;
    *type = (h >> 3) & 15;
    *payload = p + at;
    *len = (int)n;
    *pos = at + (int)n;
    return 1;
}

int tqcodec_av1_config_from_obus(const uint8_t *obus, int size, uint8_t **out, int *out_size)
{
    // The first OBU must be the sequence header, with its size field.
    if (!obus || size < 3 || ((obus[0] >> 3) & 15) != 1 || !(obus[0] & 2))
        return ERRTAG_INVALID_DATA;
    // The size field starts after the header byte and, if its flag is set, the extension byte.
    int pos = 1 + ((obus[0] >> 2) & 1);
    uint64_t len = 0;
    for (int i = 0; i < 8 && pos < size; i++) {
        uint8_t byte = obus[pos++];
        len |= (uint64_t)(byte & 0x7f) << (7 * i);
        if (!(byte & 0x80))
            break;
    }
    if (len > (uint64_t)(size - pos))
        return ERRTAG_INVALID_DATA;
    Av1SeqFields f;
    if (!av1_read_sequence_header(obus + pos, (size_t)len, &f))
        return ERRTAG_INVALID_DATA;
    // Room for the four-byte record header, the OBUs and the input padding, which stays zero
    // because the block is allocated cleared. The caller owns the result.
    uint8_t *rec = (uint8_t *)tq_mallocz((size_t)size + 4 + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!rec)
        return TQERROR(ENOMEM);
    rec[0] = 0x81;  // marker and version 1
    rec[1] = (uint8_t)(f.profile << 5 | (f.level & 31));
    // Eight-bit 4:2:0 colour at tier 0 with chroma position 0 gives 8 + 4 = 0x0c.
    rec[2] = (uint8_t)(f.tier << 7 | f.high_bitdepth << 6 | f.twelve_bit << 5 | f.mono << 4 | f.sub_x << 3 |
                       f.sub_y << 2 | f.chroma_pos);
    rec[3] = 0;
    // All the given OBUs are stored, not just the sequence header that was parsed.
    memcpy(rec + 4, obus, (size_t)size);
    *out = rec;
    *out_size = size + 4;
    return 0;
}
