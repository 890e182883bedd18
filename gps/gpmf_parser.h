// Cursor-based reader of GPMF telemetry payloads (KLV trees, big-endian).
// The cursor never allocates except for the decompression codebook and never
// reads outside the buffer it was bound to.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t gpmf_fourcc(const char (&s)[5])
{
    // Keys are compared as the four bytes in file order, i.e. a little-endian load.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

enum GpmfStatus : int {
    GPMF_STATUS_OK = 0,
    GPMF_STATUS_INVALID_ARGUMENT = 1,
    GPMF_STATUS_BAD_STRUCTURE = 2,
    GPMF_STATUS_END_OF_BUFFER = 3,
    GPMF_STATUS_NOT_FOUND = 4,
    GPMF_STATUS_LAST_IN_LEVEL = 5,
    GPMF_STATUS_COMPLEX_TYPE_FAULT = 6,
    GPMF_STATUS_UNSUPPORTED_TYPE = 7,
    GPMF_STATUS_SCALE_COUNT_FAULT = 8,
    GPMF_STATUS_UNRECOGNISED_TYPE = 9,
    GPMF_STATUS_RESERVED_KEY = 10,
};

// Step flags of GPMF_Next and the searches.
constexpr int GPMF_STEP_INTO_NESTS = 1;
constexpr int GPMF_STEP_TOLERANT = 2;

constexpr int GPMF_NEST_LIMIT = 16;
constexpr int GPMF_TYPE_NEST = 0;
constexpr int GPMF_TYPE_COMPLEX = '?';
constexpr int GPMF_TYPE_COMPRESSED = '#';
// Longest expanded complex "TYPE" string, terminator excluded.
constexpr int GPMF_COMPLEX_TYPE_MAX = 63;

constexpr uint16_t GPMF_CODE_ESCAPE = 0xE3C4;
constexpr uint16_t GPMF_CODE_END = 0xE3C5;

enum GpmfCodebookCommand : uint8_t {
    GPMF_CODEBOOK_NORMAL = 0,
    GPMF_CODEBOOK_END = 1,
    GPMF_CODEBOOK_ESCAPE = 2,
    GPMF_CODEBOOK_INVALID = 255,
};

// One decoding step for a 16-bit window of the compressed bit stream.
struct GpmfCodebookEntry {
    int16_t value;
    uint8_t zero_run;
    uint8_t bits_used;
    uint8_t has_value;
    uint8_t command;
};
constexpr size_t GPMF_CODEBOOK_SIZE = 65536;

struct GpmfCursor {
    uint8_t *buffer;        // the payload (not owned)
    uint32_t buffer_words;  // usable length: the run of top-level "DEVC" entries
    uint32_t position;      // word index of the current entry's key
    uint32_t level_start[GPMF_NEST_LIMIT + 1];
    uint32_t level_remaining[GPMF_NEST_LIMIT + 1];
    uint32_t search_limit[GPMF_NEST_LIMIT + 1];
    uint32_t nest_level;
    uint32_t device_count;
    uint32_t device_id;
    char device_name[32];
    GpmfCodebookEntry *codebook;  // shared by copies; released by GPMF_Free
};

// Binding and state.
int GPMF_Init(GpmfCursor *c, void *payload, uint32_t size_bytes);
int GPMF_ResetState(GpmfCursor *c);
int GPMF_CopyState(const GpmfCursor *src, GpmfCursor *dst);
int GPMF_Free(GpmfCursor *c);

// Walking.
int GPMF_Validate(GpmfCursor *c, int recurse);
int GPMF_Next(GpmfCursor *c, int flags);
int GPMF_FindNext(GpmfCursor *c, uint32_t key, int flags);
int GPMF_FindPrev(GpmfCursor *c, uint32_t key, int flags);
int GPMF_SeekToSamples(GpmfCursor *c);
int SkipLevel(GpmfCursor *c);
int IsValidSize(const GpmfCursor *c, uint32_t payload_words);

// Accessors of the current entry.
uint32_t GPMF_Key(const GpmfCursor *c);
uint32_t GPMF_Type(const GpmfCursor *c);
uint32_t GPMF_StructSize(const GpmfCursor *c);
uint32_t GPMF_Repeat(const GpmfCursor *c);
uint32_t GPMF_PayloadSampleCount(const GpmfCursor *c);
uint32_t GPMF_ElementsInStruct(const GpmfCursor *c);
uint8_t *GPMF_RawData(const GpmfCursor *c);
uint32_t GPMF_RawDataSize(const GpmfCursor *c);
uint32_t GPMF_FormattedDataSize(const GpmfCursor *c);
uint32_t GPMF_ScaledDataSize(const GpmfCursor *c, uint32_t output_type);
uint32_t GPMF_NestLevel(const GpmfCursor *c);
uint32_t GPMF_DeviceID(const GpmfCursor *c);
int GPMF_DeviceName(const GpmfCursor *c, char *name, size_t name_size);
int GPMF_Reserved(uint32_t key);

// Types, complex types and byte order.
uint32_t GPMF_SizeofType(uint32_t type);
int GPMFTypeEndianSize(uint32_t type);
uint32_t GPMF_SizeOfComplexTYPE(const char *type, uint32_t length);
int GPMF_ExpandComplexTYPE(const char *src, uint32_t length, char *dst, uint32_t *capacity);
int ByteSwap2Buffer(const uint8_t *src, uint8_t *dst, uint32_t type, uint32_t struct_size,
                    uint32_t repeat);

// Copies `count` samples from sample `first` into `out` in host byte order.
int GPMF_FormattedData(GpmfCursor *c, void *out, uint32_t out_size, uint32_t first, uint32_t count);

// Overwrites an entry in place (see the .cpp for which entry is chosen).
int GPMF_Modify(GpmfCursor *c, uint32_t old_key, uint32_t new_key, uint32_t new_type,
                uint32_t new_size, uint32_t new_repeat, const void *data);

// Compressed ("#") entries.
int GPMF_AllocCodebook(GpmfCodebookEntry **codebook);
int GPMF_FreeCodebook(GpmfCodebookEntry *codebook);
int GPMF_DecompressedSize(const GpmfCursor *c, uint32_t *size);
int GPMF_Decompress(GpmfCursor *c, void *out, uint32_t out_size);

// Shared by the parser files: the four key bytes of word `index` as a key,
// and big-endian loads of payload bytes.
inline uint32_t gpmf_load_le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint16_t gpmf_load_be16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t gpmf_load_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t gpmf_load_be64(const uint8_t *p)
{
    return uint64_t(gpmf_load_be32(p)) << 32 | gpmf_load_be32(p + 4);
}
bool gpmf_valid_fourcc(uint32_t key);
// True when the current entry lies inside its level and the buffer.
bool gpmf_entry_fits(const GpmfCursor *c);
