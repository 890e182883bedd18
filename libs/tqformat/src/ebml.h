// EBML: the binary element syntax under Matroska. Elements are an ID, a variable-size
// length and a body; masters hold further elements. Reading works on memory spans (every
// element body is bounded by its parent before any of it is trusted) and on byte I/O for
// the top levels, where bodies may be far too large to hold or of unknown size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tqformat/tqio.h"

struct TQBufferRef;

constexpr uint32_t EBML_ID_HEADER = 0x1A45DFA3;
constexpr uint32_t EBML_ID_VERSION = 0x4286;
constexpr uint32_t EBML_ID_READVERSION = 0x42F7;
constexpr uint32_t EBML_ID_MAXIDLENGTH = 0x42F2;
constexpr uint32_t EBML_ID_MAXSIZELENGTH = 0x42F3;
constexpr uint32_t EBML_ID_DOCTYPE = 0x4282;
constexpr uint32_t EBML_ID_DOCTYPEVERSION = 0x4287;
constexpr uint32_t EBML_ID_DOCTYPEREADVERSION = 0x4285;
constexpr uint32_t EBML_ID_VOID = 0xEC;
constexpr uint32_t EBML_ID_CRC32 = 0xBF;

// The size value whose bits are all ones: the body runs until an element that cannot be
// its child (or the end of the parent).
constexpr uint64_t EBML_UNKNOWN_SIZE = UINT64_MAX;
constexpr int EBML_MAX_ID_LENGTH = 4;
constexpr int EBML_MAX_SIZE_LENGTH = 8;

// ---- variable-size integers in memory ----

// Decodes a length-prefixed integer (an element size, or a lace size) from p[0..avail).
// *len gets its byte count; an all-ones value becomes EBML_UNKNOWN_SIZE. Returns 0, or
// ERRTAG_INVALID_DATA for a zero first byte, a number longer than max_len, or a cut one.
int ebml_parse_varint(const uint8_t *p, size_t avail, int max_len, uint64_t *value, int *len);
// The signed form used between EBML lace sizes (value minus half the range).
int ebml_parse_svarint(const uint8_t *p, size_t avail, int64_t *value, int *len);
// Decodes an element ID (its marker bits kept). Returns 0 or ERRTAG_INVALID_DATA.
int ebml_parse_id(const uint8_t *p, size_t avail, uint32_t *id, int *len);

// ---- elements in memory ----

struct EbmlElement {
    uint32_t id;
    const uint8_t *data;  // the body
    size_t size;
};

// Walks the children of one master body.
struct EbmlReader {
    const uint8_t *p;
    const uint8_t *end;
};

inline EbmlReader ebml_reader(const uint8_t *data, size_t size) { return EbmlReader{data, data + size}; }
inline EbmlReader ebml_children(const EbmlElement &e) { return ebml_reader(e.data, e.size); }

// Reads the next child, skipping Void and CRC-32 elements. Returns 1 with *e filled, 0 at
// the end of the body, or ERRTAG_INVALID_DATA for a broken header or a size larger than
// what is left of the parent. An unknown size runs to the end of the parent.
int ebml_next(EbmlReader *r, EbmlElement *e);

// Body values. uint/sint take 0 to 8 bytes, float 0, 4 or 8; an empty body reads as 0.
// Return 0 or ERRTAG_INVALID_DATA for a body of an impossible size.
int ebml_get_uint(const EbmlElement &e, uint64_t *v);
int ebml_get_sint(const EbmlElement &e, int64_t *v);
int ebml_get_float(const EbmlElement &e, double *v);
// Strings end at the first zero byte (padding is allowed) or at the end of the body.
std::string ebml_get_string(const EbmlElement &e);

// The CRC-32 that an element of ID EBML_ID_CRC32 stores (little-endian) for the bytes of
// its siblings after it.
uint32_t ebml_crc32(const uint8_t *data, size_t size);
// 1 when a master body starts with a CRC-32 element that matches the rest, 0 when it has
// none, ERRTAG_INVALID_DATA when it does not match.
int ebml_check_crc32(const uint8_t *body, size_t size);

// ---- element headers from byte I/O ----

struct EbmlHeader {
    uint32_t id;
    uint64_t size;      // EBML_UNKNOWN_SIZE when unknown
    int64_t pos;        // of the ID
    int64_t data_pos;   // of the body
};

// Reads the ID and size at the current position. Returns 0, ERRTAG_EOF at a clean end,
// or ERRTAG_INVALID_DATA. parent_end (or -1: unbounded) rejects bodies that overrun it.
int ebml_read_header(TQIOContext *pb, int64_t parent_end, EbmlHeader *h);
// Reads a body of `size` bytes into out (size must not exceed max_size). 0 or an error.
int ebml_read_body(TQIOContext *pb, uint64_t size, uint64_t max_size, std::vector<uint8_t> *out);
// The same into a new buffer of size bytes followed by TQ_INPUT_BUFFER_PADDING_SIZE zeroes,
// so that a frame at its end can become a packet's payload as it is. The buffer comes from
// get(opaque, bytes) (at least bytes long). *out is replaced.
int ebml_read_body_padded(TQIOContext *pb, uint64_t size, uint64_t max_size,
                          TQBufferRef *(*get)(void *opaque, size_t size), void *opaque, TQBufferRef **out);

// ---- writing ----

// Bytes of an ID, and the fewest bytes that code `value` as a size (1..8).
int ebml_id_size(uint32_t id);
int ebml_size_bytes(uint64_t value);
void ebml_put_id(TQIOContext *pb, uint32_t id);
// Codes size in `bytes` bytes (0: the fewest); EBML_UNKNOWN_SIZE writes all ones.
void ebml_put_size(TQIOContext *pb, uint64_t size, int bytes);
void ebml_put_uint(TQIOContext *pb, uint32_t id, uint64_t value);
void ebml_put_sint(TQIOContext *pb, uint32_t id, int64_t value);
void ebml_put_float(TQIOContext *pb, uint32_t id, double value);
void ebml_put_binary(TQIOContext *pb, uint32_t id, const void *data, size_t size);
void ebml_put_string(TQIOContext *pb, uint32_t id, const char *str);
// A Void element of exactly `total` bytes, header included (total >= 2).
void ebml_put_void(TQIOContext *pb, uint64_t total);
// An element whose body was built in a memory buffer.
void ebml_put_master(TQIOContext *pb, uint32_t id, const uint8_t *body, size_t size);
// Codes size into buf in exactly `bytes` bytes (for patching a reserved size in place).
void ebml_code_size(uint8_t *buf, uint64_t size, int bytes);
