// EBML writing: IDs, sizes in the fewest or a reserved number of bytes, values, Void.
#include <cstring>

#include "ebml.h"

int ebml_id_size(uint32_t id)
{
    int n = 1;
    while (n < 4 && (id >> (8 * n)))
        n++;
    return n;
}

int ebml_size_bytes(uint64_t value)
{
    // An n-byte size holds 7n bits, all ones excluded (that pattern means "unknown").
    int n = 1;
    while (n < 8 && value >= (((uint64_t)1 << (7 * n)) - 1))
        n++;
    return n;
}

void ebml_code_size(uint8_t *buf, uint64_t size, int bytes)
{
    uint64_t v = size == EBML_UNKNOWN_SIZE ? (((uint64_t)1 << (7 * bytes)) - 1) : size;
    v |= (uint64_t)1 << (7 * bytes);
    for (int i = bytes - 1; i >= 0; i--) {
        buf[i] = (uint8_t)v;
        v >>= 8;
    }
}

void ebml_put_id(TQIOContext *pb, uint32_t id)
{
    for (int i = ebml_id_size(id) - 1; i >= 0; i--)
        tqio_w8(pb, (int)(id >> (8 * i)) & 0xFF);
}

void ebml_put_size(TQIOContext *pb, uint64_t size, int bytes)
{
    if (!bytes)
        bytes = size == EBML_UNKNOWN_SIZE ? 1 : ebml_size_bytes(size);
    uint8_t buf[8];
    ebml_code_size(buf, size, bytes);
    tqio_write(pb, buf, bytes);
}

void ebml_put_uint(TQIOContext *pb, uint32_t id, uint64_t value)
{
    int n = 1;
    while (n < 8 && (value >> (8 * n)))
        n++;
    ebml_put_id(pb, id);
    ebml_put_size(pb, (uint64_t)n, 0);
    for (int i = n - 1; i >= 0; i--)
        tqio_w8(pb, (int)(value >> (8 * i)) & 0xFF);
}

void ebml_put_sint(TQIOContext *pb, uint32_t id, int64_t value)
{
    // The fewest bytes whose sign extension gives value back.
    int n = 1;
    while (n < 8 && (value < -((int64_t)1 << (8 * n - 1)) || value >= ((int64_t)1 << (8 * n - 1))))
        n++;
    ebml_put_id(pb, id);
    ebml_put_size(pb, (uint64_t)n, 0);
    for (int i = n - 1; i >= 0; i--)
        tqio_w8(pb, (int)((uint64_t)value >> (8 * i)) & 0xFF);
}

void ebml_put_float(TQIOContext *pb, uint32_t id, double value)
{
    uint64_t u;
    std::memcpy(&u, &value, 8);
    ebml_put_id(pb, id);
    ebml_put_size(pb, 8, 0);
    tqio_wb64(pb, u);
}

void ebml_put_binary(TQIOContext *pb, uint32_t id, const void *data, size_t size)
{
    ebml_put_id(pb, id);
    ebml_put_size(pb, size, 0);
    if (size)
        tqio_write(pb, static_cast<const uint8_t *>(data), (int)size);
}

void ebml_put_string(TQIOContext *pb, uint32_t id, const char *str)
{
    ebml_put_binary(pb, id, str, std::strlen(str));
}

void ebml_put_void(TQIOContext *pb, uint64_t total)
{
    if (total < 2)
        return;
    // The header takes 1 byte of ID and 1 to 8 bytes of size; the size bytes grow only
    // when the body would not fit a shorter one.
    uint64_t body = total - 2;
    int size_len = 1;
    while (size_len < 8 && ebml_size_bytes(body) > size_len) {
        size_len++;
        body = total - 1 - size_len;
    }
    ebml_put_id(pb, EBML_ID_VOID);
    ebml_put_size(pb, body, size_len);
    static const uint8_t zeros[256] = {};
    for (uint64_t left = body; left;) {
        int n = left > sizeof zeros ? (int)sizeof zeros : (int)left;
        tqio_write(pb, zeros, n);
        left -= (uint64_t)n;
    }
}

void ebml_put_master(TQIOContext *pb, uint32_t id, const uint8_t *body, size_t size)
{
    ebml_put_binary(pb, id, body, size);
}
