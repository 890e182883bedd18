// NAL unit layouts: start codes, length fields and the decoder configuration records.
#include "tqcodec/nal.h"

#include <cstring>
#include <vector>

#include "bitreader.h"
#include "hevc_ps.h"
#include "tqcodec/packet.h"
#include "tqutil/error.h"
#include "tqutil/mem.h"

namespace {

// Position of the next 00 00 01 at or after i, or size.
int next_startcode(const uint8_t *buf, int size, int i)
{
    // The bound keeps all three compared bytes inside the buffer; shorter input falls through to
    // size.
    for (; i + 2 < size; i++)
        if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1)
            return i;
    return size;
}

// Hands the caller a newly allocated buffer with zeroed padding behind the data. out_size leaves
// the padding out, and both outputs stay untouched when allocation fails.
int copy_out(const std::vector<uint8_t> &v, uint8_t **out, int *out_size)
{
    uint8_t *p = (uint8_t *)tq_mallocz(v.size() + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!p)
        return TQERROR(ENOMEM);
    if (!v.empty())
        memcpy(p, v.data(), v.size());
    *out = p;
    *out_size = (int)v.size();
    return 0;
}

void put_be16(std::vector<uint8_t> &v, unsigned x)
{
    v.push_back((uint8_t)(x >> 8));
    v.push_back((uint8_t)x);
}

// The length field holds 16 bits, so callers must have dropped units above 0xffff bytes
// beforehand.
void put_unit_with_length(std::vector<uint8_t> &v, const TQNalUnit &u)
{
    put_be16(v, (unsigned)u.size);
    v.insert(v.end(), u.data, u.data + u.size);
}

// Appends count parameter sets, each a 16-bit length and its bytes at pos, as start-code
// prefixed units. 0, or ERRTAG_INVALID_DATA when one runs past size.
int append_param_sets(const uint8_t *rec, int size, int &pos, int count, std::vector<uint8_t> &v)
{
    static const uint8_t sc[4] = {0, 0, 0, 1};
    for (int i = 0; i < count; i++) {
        if (size - pos < 2)
            return ERRTAG_INVALID_DATA;
        int len = rec[pos] << 8 | rec[pos + 1];
        pos += 2;
        // Comparing with the remaining bytes, rather than adding len to pos, keeps the test free
        // of overflow.
        if (len > size - pos)
            return ERRTAG_INVALID_DATA;
        v.insert(v.end(), sc, sc + 4);
        v.insert(v.end(), rec + pos, rec + pos + len);
        pos += len;
    }
    return 0;
}

constexpr int MAX_UNITS = 256;

} // namespace

// The units point into buf, so they live no longer than it does. The return value counts all
// non-empty units, even those beyond max_units that were not stored; callers must clamp it or
// retry with a larger array. Bytes before the first start code are ignored.
int tqcodec_nal_split_annexb(const uint8_t *buf, int size, TQNalUnit *units, int max_units)
{
    int n = 0;
    if (!buf || size <= 0)
        return 0;
    int i = next_startcode(buf, size, 0);
    while (i < size) {
        int start = i + 3;
        int next = next_startcode(buf, size, start);
        int end = next;
        // Trailing zeros belong to the next start code (00 00 00 01) or are padding.
        while (end > start && buf[end - 1] == 0)
            end--;
        // Adjacent start codes enclose nothing, and such empty units are neither stored nor
        // counted.
        if (end > start) {
            if (n < max_units)
                units[n] = {buf + start, end - start};
            n++;
        }
        i = next;
    }
    return n;
}

// Counts like the start-code splitter, beyond max_units if need be, but a truncated length or
// payload fails the whole buffer.
int tqcodec_nal_split_lengths(const uint8_t *buf, int size, int length_size, TQNalUnit *units, int max_units)
{
    if (length_size != 1 && length_size != 2 && length_size != 4)
        return TQERROR(EINVAL);
    int n = 0, i = 0;
    while (i < size) {
        if (size - i < length_size)
            return ERRTAG_INVALID_DATA;
        uint32_t len = 0;
        // Lengths are big-endian: 00 00 01 02 reads as 258.
        for (int k = 0; k < length_size; k++)
            len = len << 8 | buf[i + k];
        i += length_size;
        // The unsigned comparison also rejects lengths of 2^31 and more, which keeps the later
        // casts to int in range.
        if (len > (uint32_t)(size - i))
            return ERRTAG_INVALID_DATA;
        if (len) {
            if (n < max_units)
                units[n] = {buf + i, (int)len};
            n++;
        }
        i += (int)len;
    }
    return n;
}

bool tqcodec_nal_is_annexb(const uint8_t *buf, int size)
{
    if (!buf || size < 3)
        return false;
    if (buf[0] == 0 && buf[1] == 0 && buf[2] == 1)
        return true;
    return size >= 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 1;
}

// Same scan as tqcodec_nal_split_annexb, but written straight to the output, so there is no limit
// on the number of units. Lengths are always four bytes, big-endian: a five-byte unit gets 00 00
// 00 05.
int tqcodec_nal_annexb_to_lengths(const uint8_t *buf, int size, uint8_t **out, int *out_size)
{
    std::vector<uint8_t> v;
    v.reserve((size_t)(size > 0 ? size : 0) + 16);
    int i = next_startcode(buf, size, 0);
    while (i < size) {
        int start = i + 3, next = next_startcode(buf, size, start), end = next;
        while (end > start && buf[end - 1] == 0)
            end--;
        if (end > start) {
            uint32_t len = (uint32_t)(end - start);
            for (int k = 3; k >= 0; k--)
                v.push_back((uint8_t)(len >> (8 * k)));
            v.insert(v.end(), buf + start, buf + end);
        }
        i = next;
    }
    return copy_out(v, out, out_size);
}

int tqcodec_nal_lengths_to_annexb(const uint8_t *buf, int size, int length_size, uint8_t **out, int *out_size)
{
    std::vector<TQNalUnit> units(MAX_UNITS);
    int n = tqcodec_nal_split_lengths(buf, size, length_size, units.data(), MAX_UNITS);
    if (n < 0)
        return n;
    // The first pass returned the true count, so one repeat with an array of that size captures
    // all units.
    if (n > MAX_UNITS) {
        units.resize((size_t)n);
        tqcodec_nal_split_lengths(buf, size, length_size, units.data(), n);
    }
    std::vector<uint8_t> v;
    v.reserve((size_t)size + 4 * (size_t)n);
    static const uint8_t sc[4] = {0, 0, 0, 1};
    for (int i = 0; i < n; i++) {
        v.insert(v.end(), sc, sc + 4);
        v.insert(v.end(), units[i].data, units[i].data + units[i].size);
    }
    return copy_out(v, out, out_size);
}

// Drops the emulation prevention byte: 00 00 03 01 becomes 00 00 01. The zero count restarts after
// a dropped byte, so 00 00 03 00 00 03 yields four zeros. dst needs room for up to size bytes;
// writing never overtakes reading.
int tqcodec_nal_unescape(const uint8_t *src, int size, uint8_t *dst)
{
    int n = 0, zeros = 0;
    for (int i = 0; i < size; i++) {
        if (zeros >= 2 && src[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = src[i] == 0 ? zeros + 1 : 0;
        dst[n++] = src[i];
    }
    return n;
}

// Builds the avcC record from the SPS and PPS units among the first MAX_UNITS; other unit types
// are skipped.
int tqcodec_h264_avcc_from_annexb(const uint8_t *buf, int size, uint8_t **out, int *out_size)
{
    TQNalUnit units[MAX_UNITS];
    int n = tqcodec_nal_split_annexb(buf, size, units, MAX_UNITS);
    if (n > MAX_UNITS)
        n = MAX_UNITS;
    std::vector<TQNalUnit> sps, pps;
    for (int i = 0; i < n; i++) {
        int type = units[i].data[0] & 0x1f;
        // Four bytes are required because the record copies the three that follow the unit header:
        // profile, compatibility flags and level.
        if (type == 7 && units[i].size >= 4 && units[i].size <= 0xffff)
            sps.push_back(units[i]);
        else if (type == 8 && units[i].size <= 0xffff)
            pps.push_back(units[i]);
    }
    // The record stores the SPS count in five bits and the PPS count in eight, hence 31 and 255.
    if (sps.empty() || pps.empty() || sps.size() > 31 || pps.size() > 255)
        return ERRTAG_INVALID_DATA;
    // The low two bits of 0xff announce four-byte lengths, matching tqcodec_nal_annexb_to_lengths.
    // One SPS gives a count byte of 0xe1.
    std::vector<uint8_t> v = {1, sps[0].data[1], sps[0].data[2], sps[0].data[3], 0xff,
                              (uint8_t)(0xe0 | sps.size())};
    for (const TQNalUnit &u : sps)
        put_unit_with_length(v, u);
    v.push_back((uint8_t)pps.size());
    for (const TQNalUnit &u : pps)
        put_unit_with_length(v, u);
    return copy_out(v, out, out_size);
}

int tqcodec_hevc_hvcc_from_annexb(const uint8_t *buf, int size, uint8_t **out, int *out_size)
{
    TQNalUnit units[MAX_UNITS];
    int n = tqcodec_nal_split_annexb(buf, size, units, MAX_UNITS);
    if (n > MAX_UNITS)
        n = MAX_UNITS;
    std::vector<TQNalUnit> sets[3];  // VPS, SPS, PPS
    for (int i = 0; i < n; i++) {
        // An HEVC unit header takes two bytes, and the size must fit the 16-bit length field.
        if (units[i].size < 2 || units[i].size > 0xffff)
            continue;
        int type = (units[i].data[0] >> 1) & 0x3f;
        if (type >= 32 && type <= 34)
            sets[type - 32].push_back(units[i]);
    }
    HevcSps info;
    // At least one set of each kind is required. The stream properties come from the first SPS
    // alone.
    if (sets[0].empty() || sets[1].empty() || sets[2].empty() || !hevc_parse_sps(sets[1][0].data, sets[1][0].size, &info))
        return ERRTAG_INVALID_DATA;
    std::vector<uint8_t> v;
    v.push_back(1);
    v.insert(v.end(), info.ptl, info.ptl + 11);  // everything but the level
    v.push_back(info.ptl[11]);
    put_be16(v, 0xf000);  // min_spatial_segmentation_idc 0
    v.push_back(0xfc);    // parallelismType 0
    v.push_back((uint8_t)(0xfc | info.chroma_format_idc));
    // Depths are stored as an offset from 8 under set reserved bits: 10-bit luma gives 0xfa.
    v.push_back((uint8_t)(0xf8 | (info.bit_depth_luma - 8)));
    v.push_back((uint8_t)(0xf8 | (info.bit_depth_chroma - 8)));
    put_be16(v, 0);  // avgFrameRate unknown
    // One sub-layer with temporal nesting gives 8 + 4 + 3 = 0x0f; the final 3 means four-byte
    // lengths.
    v.push_back((uint8_t)((info.max_sub_layers & 7) << 3 | (info.temporal_id_nested & 1) << 2 | 3));
    v.push_back(3);
    for (int k = 0; k < 3; k++) {
        // The top bit marks the array as complete, so the three type bytes are 0xa0, 0xa1 and
        // 0xa2.
        v.push_back((uint8_t)(0x80 | (32 + k)));
        put_be16(v, (unsigned)sets[k].size());
        for (const TQNalUnit &u : sets[k])
            put_unit_with_length(v, u);
    }
    return copy_out(v, out, out_size);
}

int tqcodec_h264_avcc_to_annexb(const uint8_t *rec, int size, uint8_t **out, int *out_size, int *length_size)
{
    if (!rec || size < 7 || rec[0] != 1)
        return ERRTAG_INVALID_DATA;
    std::vector<uint8_t> v;
    // Five fixed bytes come first, then the SPS list and the PPS list. The SPS count shares its
    // byte with reserved bits and is masked; the PPS count uses the full byte. Anything after the
    // PPS list is ignored.
    int pos = 5;
    for (int kind = 0; kind < 2; kind++) {
        if (pos >= size)
            return ERRTAG_INVALID_DATA;
        int count = kind == 0 ? rec[pos] & 0x1f : rec[pos];
        pos++;
        if (append_param_sets(rec, size, pos, count, v) < 0)
            return ERRTAG_INVALID_DATA;
    }
    *length_size = (rec[4] & 3) + 1;
    // Stored values 0, 1 and 3 mean one, two and four bytes; a three-byte length is refused, as in
    // tqcodec_nal_split_lengths.
    if (*length_size == 3)
        return ERRTAG_INVALID_DATA;
    return copy_out(v, out, out_size);
}

int tqcodec_hevc_hvcc_to_annexb(const uint8_t *rec, int size, uint8_t **out, int *out_size, int *length_size)
{
    if (!rec || size < 23)
        return ERRTAG_INVALID_DATA;
    std::vector<uint8_t> v;
    // Byte 22 holds the number of arrays. Each starts with a type byte and a 16-bit unit count;
    // the type is not examined, so the units of all arrays are copied in stored order.
    int arrays = rec[22], pos = 23;
    for (int a = 0; a < arrays; a++) {
        if (size - pos < 3)
            return ERRTAG_INVALID_DATA;
        int count = rec[pos + 1] << 8 | rec[pos + 2];
        pos += 3;
        if (append_param_sets(rec, size, pos, count, v) < 0)
            return ERRTAG_INVALID_DATA;
    }
    *length_size = (rec[21] & 3) + 1;
    if (*length_size == 3)
        return ERRTAG_INVALID_DATA;
    return copy_out(v, out, out_size);
}
