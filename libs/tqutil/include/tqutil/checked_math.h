// Overflow-checked and saturating integer arithmetic. Every sum, difference and product of
// sizes, counts, rates and timestamps that outside input can push to the edge of its type
// goes through these, so that overflow is one decision made in one place.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <type_traits>

// Checked: true when the exact result fits in T; *r holds it (or the wrapped value).
template <typename T> constexpr bool tq_checked_add(T a, T b, T *r) { return !__builtin_add_overflow(a, b, r); }
template <typename T> constexpr bool tq_checked_sub(T a, T b, T *r) { return !__builtin_sub_overflow(a, b, r); }
template <typename T> constexpr bool tq_checked_mul(T a, T b, T *r) { return !__builtin_mul_overflow(a, b, r); }

// Saturating: the exact result clamped to T's range.
template <typename T> constexpr T tq_sat_add(T a, T b)
{
    T r{};
    if (!__builtin_add_overflow(a, b, &r))
        return r;
    return b < T(0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <typename T> constexpr T tq_sat_sub(T a, T b)
{
    T r{};
    if (!__builtin_sub_overflow(a, b, &r))
        return r;
    return b > T(0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

template <typename T> constexpr T tq_sat_mul(T a, T b)
{
    T r{};
    if (!__builtin_mul_overflow(a, b, &r))
        return r;
    return (a < T(0)) != (b < T(0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}

// v clamped into To's range (a double's NaN gives 0).
template <typename To, typename From> constexpr To tq_sat_cast(From v)
{
    if constexpr (std::is_floating_point_v<From>) {
        if (v != v)
            return To(0);
        if (v <= From(std::numeric_limits<To>::min()))
            return std::numeric_limits<To>::min();
        if (v >= From(std::numeric_limits<To>::max()))
            return std::numeric_limits<To>::max();
        return To(v);
    } else {
        if (std::cmp_less(v, std::numeric_limits<To>::min()))
            return std::numeric_limits<To>::min();
        if (std::cmp_greater(v, std::numeric_limits<To>::max()))
            return std::numeric_limits<To>::max();
        return To(v);
    }
}

// Timestamp sums saturate short of INT64_MIN, which stands for "no timestamp".
constexpr int64_t tq_ts_sat_add(int64_t a, int64_t b)
{
    int64_t r = tq_sat_add(a, b);
    return r == std::numeric_limits<int64_t>::min() ? r + 1 : r;
}

constexpr int64_t tq_ts_sat_sub(int64_t a, int64_t b)
{
    int64_t r = tq_sat_sub(a, b);
    return r == std::numeric_limits<int64_t>::min() ? r + 1 : r;
}
