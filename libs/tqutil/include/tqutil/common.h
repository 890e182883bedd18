// Constants and small helpers shared by every media library and tool.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

// Errors are negative ints: a negated host errno value or a negated four-byte tag.
#define TQERROR(e) (-(e))
#define TQUNERROR(e) (-(e))

#define TQ_MKTAG(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))
#define TQ_ERRTAG(a, b, c, d) (-(int)TQ_MKTAG(a, b, c, d))

// No timestamp known; the int64 minimum (0x8000000000000000).
#define NO_TIMESTAMP ((int64_t)INT64_MIN)
#define MICROSECONDS_PER_SECOND 1000000
#define TQ_TIME_BASE_Q (TQRational{1, MICROSECONDS_PER_SECOND})

#define TQ_ARRAY_ELEMS(a) (sizeof(a) / sizeof((a)[0]))

enum TQMediaType {
    TQMEDIA_TYPE_UNKNOWN = -1,
    TQMEDIA_TYPE_VIDEO,
    TQMEDIA_TYPE_AUDIO,
    TQMEDIA_TYPE_DATA,
    TQMEDIA_TYPE_SUBTITLE,
    TQMEDIA_TYPE_ATTACHMENT,
    TQMEDIA_TYPE_NB
};

template <typename T> constexpr T tq_clip(T v, T lo, T hi) { return v < lo ? lo : (v > hi ? hi : v); }
