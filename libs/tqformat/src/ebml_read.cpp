// EBML reading: variable-size integers, element walking with parent bounds, values.
#include <cstring>

#include "ebml.h"
#include "tqcodec/packet.h"
#include "tqutil/buffer.h"
#include "tqutil/error.h"
#include "tqutil/hash.h"

int ebml_parse_varint(const uint8_t *p, size_t avail, int max_len, uint64_t *value, int *len)
{
    if (!avail || !p[0])
        return ERRTAG_INVALID_DATA;
    // For a first byte of 0x40, clz over 32 bits gives 25, so n is 2. The zero check above matters
    // because clz of 0 is undefined, and it also keeps n within 1 to 8.
    int n = __builtin_clz((unsigned)p[0]) - 23;  // leading zeros within the byte, plus one
    if (n > max_len || (size_t)n > avail)
        return ERRTAG_INVALID_DATA;
    // Clears the length marker, leaving the value bits: the bytes 0x40 0x02 give 2. With n of 8
    // the mask is 0, so the first byte adds nothing and all_ones rests on the other seven. A
    // one-byte 0xFF is all ones and comes out as EBML_UNKNOWN_SIZE, not 127.
    uint64_t v = p[0] & (0xFFu >> n);
    bool all_ones = v == (0xFFu >> n);
    for (int i = 1; i < n; i++) {
        v = v << 8 | p[i];
        all_ones = all_ones && p[i] == 0xFF;
    }
    *value = all_ones ? EBML_UNKNOWN_SIZE : v;
    *len = n;
    return 0;
}

// Signed numbers are stored shifted by a bias that depends on their length. One byte has a bias of
// 63, so 0x80 gives -63, 0xBF gives 0 and 0xFE gives 63. The all-ones pattern has no signed
// meaning and is refused.
int ebml_parse_svarint(const uint8_t *p, size_t avail, int64_t *value, int *len)
{
    uint64_t u;
    int ret = ebml_parse_varint(p, avail, 8, &u, len);
    if (ret < 0)
        return ret;
    if (u == EBML_UNKNOWN_SIZE)
        return ERRTAG_INVALID_DATA;
    // Half of the range of an n-byte number, minus one, is the zero point.
    int64_t bias = ((int64_t)1 << (7 * *len - 1)) - 1;
    *value = (int64_t)u - bias;
    return 0;
}

// Unlike a size, an ID keeps its length marker, so the result compares directly with the EBML_ID
// constants.
int ebml_parse_id(const uint8_t *p, size_t avail, uint32_t *id, int *len)
{
    if (!avail || !p[0])
        return ERRTAG_INVALID_DATA;
    int n = __builtin_clz((unsigned)p[0]) - 23;
    if (n > EBML_MAX_ID_LENGTH || (size_t)n > avail)
        return ERRTAG_INVALID_DATA;
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    *id = v;
    *len = n;
    return 0;
}

// Returns 1 with an element, 0 at the end of the parent, or an error that leaves r->p where it
// was. The element points into the reader's memory, so that memory must outlive it.
int ebml_next(EbmlReader *r, EbmlElement *e)
{
    for (;;) {
        if (r->p >= r->end)
            return 0;
        size_t avail = (size_t)(r->end - r->p);
        int id_len, size_len;
        uint32_t id;
        uint64_t size;
        if (ebml_parse_id(r->p, avail, &id, &id_len) < 0 ||
            ebml_parse_varint(r->p + id_len, avail - id_len, EBML_MAX_SIZE_LENGTH, &size, &size_len) < 0)
            return ERRTAG_INVALID_DATA;
        const uint8_t *body = r->p + id_len + size_len;
        // Comparing the size with the bytes left, before any pointer is advanced, keeps a huge
        // size from overflowing body + size. An unknown size takes the rest of the parent.
        size_t left = (size_t)(r->end - body);
        if (size == EBML_UNKNOWN_SIZE)
            size = left;
        else if (size > left)
            return ERRTAG_INVALID_DATA;
        // The reader steps past the whole body before returning, so the next call gives a sibling.
        // Children need a reader of their own over the body.
        r->p = body + size;
        if (id == EBML_ID_VOID || id == EBML_ID_CRC32)
            continue;
        *e = EbmlElement{id, body, (size_t)size};
        return 1;
    }
}

// Big-endian, 0 to 8 bytes; an empty element reads as 0.
int ebml_get_uint(const EbmlElement &e, uint64_t *v)
{
    if (e.size > 8)
        return ERRTAG_INVALID_DATA;
    uint64_t x = 0;
    for (size_t i = 0; i < e.size; i++)
        x = x << 8 | e.data[i];
    *v = x;
    return 0;
}

int ebml_get_sint(const EbmlElement &e, int64_t *v)
{
    uint64_t u;
    int ret = ebml_get_uint(e, &u);
    if (ret < 0)
        return ret;
    // Sign extension: the single byte 0xFE becomes -2. Eight bytes already fill the result, and
    // shifting by 64 would be undefined. The size test comes first so that an empty body is not
    // read.
    if (e.size && e.size < 8 && (e.data[0] & 0x80))
        u |= ~(uint64_t)0 << (8 * e.size);
    *v = (int64_t)u;
    return 0;
}

int ebml_get_float(const EbmlElement &e, double *v)
{
    uint64_t u;
    if (e.size != 0 && e.size != 4 && e.size != 8)
        return ERRTAG_INVALID_DATA;
    // The result can be ignored because the sizes let through above are all ones ebml_get_uint
    // accepts.
    ebml_get_uint(e, &u);
    if (e.size == 4) {
        uint32_t b = (uint32_t)u;
        float f;
        std::memcpy(&f, &b, 4);
        *v = f;
    } else if (e.size == 8) {
        std::memcpy(v, &u, 8);
    } else {
        *v = 0;
    }
    return 0;
}

// The text stops at the first zero byte, which drops zero padding: a 5-byte body of "abc" and two
// zeros gives 3 characters.
std::string ebml_get_string(const EbmlElement &e)
{
    const void *zero = std::memchr(e.data, 0, e.size);
    size_t n = zero ? (size_t)(static_cast<const uint8_t *>(zero) - e.data) : e.size;
    return std::string(reinterpret_cast<const char *>(e.data), n);
}

uint32_t ebml_crc32(const uint8_t *data, size_t size) { return tq_crc32_update(0, data, size); }

// Returns 1 when the checksum matches, 0 when the body does not start with one, and an error on a
// mismatch. The 6 bytes are the ID, a size byte of 0x84 (meaning 4) and the checksum.
int ebml_check_crc32(const uint8_t *body, size_t size)
{
    // Only a CRC-32 element that comes first covers its siblings.
    if (size < 6 || body[0] != EBML_ID_CRC32 || body[1] != 0x84)
        return 0;
    // The checksum is stored little-endian, unlike the other numbers read here.
    uint32_t stored = body[2] | body[3] << 8 | body[4] << 16 | (uint32_t)body[5] << 24;
    return ebml_crc32(body + 6, size - 6) == stored ? 1 : ERRTAG_INVALID_DATA;
}

namespace {

// Reads a length-prefixed number byte by byte from pb.
int read_io_varint(TQIOContext *pb, int max_len, bool is_id, uint64_t *value)
{
    uint8_t buf[8];
    // Only running out at this first byte counts as ERRTAG_EOF; a number cut after it is invalid
    // data.
    int first = tqio_r8(pb);
    if (tqio_feof(pb))
        return ERRTAG_EOF;
    buf[0] = (uint8_t)first;
    if (!buf[0])
        return ERRTAG_INVALID_DATA;
    int n = __builtin_clz((unsigned)buf[0]) - 23;
    if (n > max_len)
        return ERRTAG_INVALID_DATA;
    if (n > 1 && tqio_read(pb, buf + 1, n - 1) != n - 1)
        return ERRTAG_INVALID_DATA;
    if (is_id) {
        uint32_t id = 0;
        int len;
        int ret = ebml_parse_id(buf, (size_t)n, &id, &len);
        *value = id;
        return ret;
    }
    int len;
    return ebml_parse_varint(buf, (size_t)n, max_len, value, &len);
}

} // namespace

// A negative parent_end means no bound is known. ERRTAG_EOF says that no further element starts
// here, either at the parent's end or at the end of the input.
int ebml_read_header(TQIOContext *pb, int64_t parent_end, EbmlHeader *h)
{
    h->pos = tqio_tell(pb);
    if (parent_end >= 0 && h->pos >= parent_end)
        return ERRTAG_EOF;
    uint64_t id;
    int ret = read_io_varint(pb, EBML_MAX_ID_LENGTH, true, &id);
    if (ret < 0)
        return ret;
    ret = read_io_varint(pb, EBML_MAX_SIZE_LENGTH, false, &h->size);
    // The input ended between ID and size, which is a cut element and not a regular end.
    if (ret < 0)
        return ret == ERRTAG_EOF ? ERRTAG_INVALID_DATA : ret;
    h->id = (uint32_t)id;
    h->data_pos = tqio_tell(pb);
    // With parent_end 100 and data_pos 90, a size of 10 passes and 11 fails. The INT64_MAX test
    // must precede the signed cast. An unknown size passes through for the caller to resolve.
    if (h->size != EBML_UNKNOWN_SIZE && parent_end >= 0 &&
        (h->size > (uint64_t)INT64_MAX || (int64_t)h->size > parent_end - h->data_pos))
        return ERRTAG_INVALID_DATA;
    return 0;
}

namespace {

// A hostile size must not allocate much before the bytes prove to exist. Asking the file
// for its size costs a system call, too much for every block of a stream copy, so bodies
// of a size any block may have are read straight away: the read is the proof.
int check_body_size(TQIOContext *pb, uint64_t size, uint64_t max_size)
{
    // The INT32_MAX limit keeps the size within the int that tqio_read takes, with room for the
    // padding added by ebml_read_body_padded.
    if (size == EBML_UNKNOWN_SIZE || size > max_size || size > (uint64_t)INT32_MAX - TQ_INPUT_BUFFER_PADDING_SIZE)
        return ERRTAG_INVALID_DATA;
    constexpr uint64_t kReadUnproven = 1 << 20;
    if (size > kReadUnproven) {
        int64_t file_size = tqio_size(pb);
        // A size that is not positive tells nothing, so the check is left to the read itself.
        if (file_size > 0 && (int64_t)size > file_size - tqio_tell(pb))
            return ERRTAG_INVALID_DATA;
    }
    return 0;
}

} // namespace

int ebml_read_body(TQIOContext *pb, uint64_t size, uint64_t max_size, std::vector<uint8_t> *out)
{
    if (check_body_size(pb, size, max_size) < 0)
        return ERRTAG_INVALID_DATA;
    // On a short read the vector keeps this new size, so its contents count only when 0 is
    // returned.
    out->resize((size_t)size);
    if (size && tqio_read(pb, out->data(), (int)size) != (int)size)
        return ERRTAG_INVALID_DATA;
    return 0;
}

// The buffer comes from get, called with opaque and a size that includes the padding. *out is
// replaced only after a complete read, so on failure it still holds its earlier reference.
int ebml_read_body_padded(TQIOContext *pb, uint64_t size, uint64_t max_size,
                          TQBufferRef *(*get)(void *opaque, size_t size), void *opaque, TQBufferRef **out)
{
    if (check_body_size(pb, size, max_size) < 0)
        return ERRTAG_INVALID_DATA;
    TQBufferRef *buf = get(opaque, (size_t)size + TQ_INPUT_BUFFER_PADDING_SIZE);
    if (!buf)
        return TQERROR(ENOMEM);
    if (size && tqio_read(pb, buf->data, (int)size) != (int)size) {
        tq_buffer_unref(&buf);
        return ERRTAG_INVALID_DATA;
    }
    std::memset(buf->data + size, 0, TQ_INPUT_BUFFER_PADDING_SIZE);
    tq_buffer_unref(out);
    *out = buf;
    return 0;
}
