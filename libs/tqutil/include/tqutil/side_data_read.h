// Safe reading of side-data payloads: a record is only read when the payload holds all of
// it, and counts inside it are clamped to the arrays they index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "tqutil/error.h"

// Copies a whole record of type T out of a payload. ERRTAG_INVALID_DATA when the payload
// is shorter than the record (out is then zeroed).
template <typename T> int tq_side_data_read(T *out, const uint8_t *data, size_t size)
{
    static_assert(std::is_trivially_copyable_v<T>);
    if (!data || size < sizeof(T)) {
        std::memset((void *)out, 0, sizeof(T));
        return ERRTAG_INVALID_DATA;
    }
    std::memcpy((void *)out, data, sizeof(T));
    return 0;
}

// Clamps a count read from a payload to the capacity of the array it indexes.
template <typename N> constexpr N tq_clamp_count(N count, size_t capacity)
{
    if (count < 0)
        return 0;
    return (size_t)count > capacity ? (N)capacity : count;
}
