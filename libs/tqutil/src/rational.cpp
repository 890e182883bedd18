#include "tqutil/rational.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "tqutil/mathematics.h"

namespace {

int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

} // namespace

int tq_cmp_q(TQRational a, TQRational b)
{
    int64_t tmp = (int64_t)a.num * b.den - (int64_t)b.num * a.den;
    if (tmp)
        // The sign of the cross product flips once for each negative denominator.
        return (int)(((tmp ^ a.den ^ b.den) >> 63) | 1);
    if (b.den && a.den)
        return 0;
    if (a.num && b.num)
        return (a.num >> 31) - (b.num >> 31);
    return INT_MIN;
}

TQRational tq_inv_q(TQRational q) { return TQRational{q.den, q.num}; }

int tq_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max)
{
    TQRational a0 = {0, 1}, a1 = {1, 0};
    int sign = (num < 0) ^ (den < 0);
    // INT64_MIN has no positive counterpart; one unit of error there is harmless.
    num = num == INT64_MIN ? INT64_MAX : abs64(num);
    den = den == INT64_MIN ? INT64_MAX : abs64(den);
    int64_t gcd = tq_gcd(num, den);
    if (gcd) {
        num /= gcd;
        den /= gcd;
    }
    if (num <= max && den <= max) {
        a1 = TQRational{(int)num, (int)den};
        den = 0;
    }
    // Continued-fraction expansion; stops at the last convergent that fits in max.
    while (den) {
        int64_t x = num / den;
        int64_t next_den = num - den * x;
        // 128-bit: x can be near 2^63 when the remainder is tiny.
        __int128 a2n = (__int128)x * a1.num + a0.num;
        __int128 a2d = (__int128)x * a1.den + a0.den;
        if (a2n > max || a2d > max) {
            if (a1.num)
                x = (max - a0.num) / a1.num;
            if (a1.den)
                x = std::min(x, (max - a0.den) / a1.den);
            if ((__int128)den * (2 * x * a1.den + a0.den) > (__int128)num * a1.den)
                a1 = TQRational{(int)(x * a1.num + a0.num), (int)(x * a1.den + a0.den)};
            break;
        }
        a0 = a1;
        a1 = TQRational{(int)a2n, (int)a2d};
        num = den;
        den = next_den;
    }
    *dst_num = sign ? -a1.num : a1.num;
    *dst_den = a1.den;
    return den == 0;
}

TQRational tq_mul_q(TQRational b, TQRational c)
{
    TQRational r;
    tq_reduce(&r.num, &r.den, (int64_t)b.num * c.num, (int64_t)b.den * c.den, INT_MAX);
    return r;
}

TQRational tq_div_q(TQRational b, TQRational c) { return tq_mul_q(b, tq_inv_q(c)); }

TQRational tq_add_q(TQRational b, TQRational c)
{
    TQRational r;
    tq_reduce(&r.num, &r.den, (int64_t)b.num * c.den + (int64_t)c.num * b.den, (int64_t)b.den * c.den, INT_MAX);
    return r;
}

TQRational tq_sub_q(TQRational b, TQRational c) { return tq_add_q(b, TQRational{-c.num, c.den}); }

TQRational tq_d2q(double d, int max)
{
    if (std::isnan(d))
        return TQRational{0, 0};
    if (std::fabs(d) > INT_MAX + 3LL)
        return TQRational{d < 0 ? -1 : 1, 0};
    int exponent;
    std::frexp(d, &exponent);
    exponent = std::max(exponent - 1, 0);
    // Scale so the double's significant bits survive the conversion to an integer ratio.
    int64_t den = 1LL << std::max(0, 61 - exponent);
    TQRational a;
    tq_reduce(&a.num, &a.den, std::llround(d * (double)den), den, max);
    if ((!a.num || !a.den) && d && max > 0 && max < INT_MAX)
        tq_reduce(&a.num, &a.den, std::llround(d * (double)den), den, INT_MAX);
    return a;
}

int tq_nearer_q(TQRational q, TQRational q1, TQRational q2)
{
    // Compares |q - q1| with |q - q2| exactly: 2q against q1 + q2 on 128-bit products.
    __int128 a = (__int128)q1.num * q2.den + (__int128)q2.num * q1.den;
    __int128 b = 2 * (__int128)q1.den * q2.den;
    __int128 x_up = a * q.den;
    __int128 x_down = b * q.num;
    __int128 diff = x_up - x_down;
    if (diff == 0)
        return 0;
    int side = tq_cmp_q(q2, q1);
    return diff > 0 ? side : -side;
}

int tq_find_nearest_q_idx(TQRational q, const TQRational *q_list)
{
    int nearest = 0;
    for (int i = 0; q_list[i].den; i++)
        if (tq_nearer_q(q, q_list[i], q_list[nearest]) > 0)
            nearest = i;
    return nearest;
}
