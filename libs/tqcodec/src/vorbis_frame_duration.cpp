// Vorbis packet durations: block sizes from the identification header, and the mode table
// read backwards from the end of the setup header, which saves decoding the codebooks,
// floors and residues that stand before it.
#include <cstring>

#include "tqcodec/audio_frame_duration.h"
#include "tqutil/error.h"

namespace {

constexpr size_t kModeBits = 41;  // blockflag 1, window type 16, transform type 16, mapping 8

// Vorbis packs its fields from the least significant bit of each byte up.
unsigned bit_at(const uint8_t *p, size_t index) { return p[index >> 3] >> (index & 7) & 1; }

unsigned bits_at(const uint8_t *p, size_t index, int count)
{
    unsigned v = 0;
    for (int i = 0; i < count; i++)
        v |= bit_at(p, index + (size_t)i) << i;
    return v;
}

int parse_identification(TQVorbisParser *p, const uint8_t *h, size_t size)
{
    if (size < 30 || h[0] != 1 || std::memcmp(h + 1, "vorbis", 6) != 0)
        return ERRTAG_INVALID_DATA;
    int short_log = h[28] & 0x0F, long_log = h[28] >> 4;
    // Block sizes are powers of two from 64 to 8192, the short one not above the long one.
    if (short_log < 6 || long_log > 13 || short_log > long_log || !(h[29] & 1))
        return ERRTAG_INVALID_DATA;
    p->blocksize[0] = 1 << short_log;
    p->blocksize[1] = 1 << long_log;
    return 0;
}

// The mode table is the last thing before the framing bit: mode_count-1 in six bits, then
// the modes. Their window and transform types must be zero, which bounds the walk back. Of
// the counts whose six-bit prefix agrees, the largest is taken: a smaller one can agree by
// chance, in the mapping bits of the table itself.
int parse_setup_modes(TQVorbisParser *p, const uint8_t *h, size_t size)
{
    if (size < 8 || h[0] != 5 || std::memcmp(h + 1, "vorbis", 6) != 0)
        return ERRTAG_INVALID_DATA;
    size_t last = size - 1;
    while (last > 7 && h[last] == 0)
        last--;
    if (last <= 7)
        return ERRTAG_INVALID_DATA;
    int top = 7;
    while (!(h[last] >> top & 1))
        top--;
    size_t framing = last * 8 + (size_t)top;
    size_t header_start = 7 * 8;
    int found = 0;
    for (int n = 1; n <= 64; n++) {
        if (framing < header_start + 6 + kModeBits * (size_t)n)
            break;
        size_t mode = framing - kModeBits * (size_t)n;
        if (bits_at(h, mode + 1, 16) != 0 || bits_at(h, mode + 17, 16) != 0)
            break;
        if ((int)bits_at(h, mode - 6, 6) == n - 1)
            found = n;
    }
    if (!found)
        return ERRTAG_INVALID_DATA;
    p->mode_count = found;
    size_t first = framing - kModeBits * (size_t)found;
    for (int i = 0; i < found; i++)
        p->mode_blockflag[i] = (uint8_t)bit_at(h, first + kModeBits * (size_t)i);
    return 0;
}

int mode_bits(int mode_count)
{
    int bits = 0;
    while ((1 << bits) < mode_count)
        bits++;
    return bits;
}

} // namespace

int tqcodec_vorbis_parser_init(TQVorbisParser *p, const uint8_t *extradata, size_t size)
{
    if (!p)
        return ERRTAG_INVALID_DATA;
    std::memset(p, 0, sizeof *p);
    const uint8_t *headers[3];
    size_t sizes[3];
    int ret = tqcodec_split_xiph_headers(extradata, size, headers, sizes);
    if (ret < 0 || (ret = parse_identification(p, headers[0], sizes[0])) < 0 ||
        (ret = parse_setup_modes(p, headers[2], sizes[2])) < 0) {
        std::memset(p, 0, sizeof *p);
        return ret;
    }
    return 0;
}

void tqcodec_vorbis_parser_reset(TQVorbisParser *p)
{
    if (p)
        p->previous_blocksize = 0;
}

int tqcodec_vorbis_packet_samples(TQVorbisParser *p, const uint8_t *data, size_t size)
{
    if (!p || !p->mode_count || !data || size < 1)
        return ERRTAG_INVALID_DATA;
    if (data[0] & 1)
        return 0;
    int bits = mode_bits(p->mode_count);
    if (1 + (size_t)bits > size * 8)
        return ERRTAG_INVALID_DATA;
    int mode = (int)bits_at(data, 1, bits);
    if (mode >= p->mode_count)
        return ERRTAG_INVALID_DATA;
    int current = p->blocksize[p->mode_blockflag[mode]];
    int samples = p->previous_blocksize ? p->previous_blocksize / 4 + current / 4 : 0;
    p->previous_blocksize = current;
    return samples;
}
