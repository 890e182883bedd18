// Rational numbers.
#pragma once

#include <cstdint>

struct TQRational {
    int num;
    int den;
};

constexpr TQRational tq_make_q(int num, int den) { return TQRational{num, den}; }
// Compares a and b: 0 equal, 1 a > b, -1 a < b, INT_MIN when either is 0/0.
int tq_cmp_q(TQRational a, TQRational b);
inline double tq_q2d(TQRational a) { return a.num / (double)a.den; }
TQRational tq_inv_q(TQRational q);
// Reduces num/den so both fit in max; returns 1 when exact.
int tq_reduce(int *dst_num, int *dst_den, int64_t num, int64_t den, int64_t max);
TQRational tq_mul_q(TQRational b, TQRational c);
TQRational tq_div_q(TQRational b, TQRational c);
TQRational tq_add_q(TQRational b, TQRational c);
TQRational tq_sub_q(TQRational b, TQRational c);
// The closest rational with numerator and denominator at most max in magnitude.
TQRational tq_d2q(double d, int max);
// 1 when q1 is closer to q than q2, -1 when q2 is closer, 0 when equal.
int tq_nearer_q(TQRational q, TQRational q1, TQRational q2);
// Index of the element of q_list (ending in {0,0}) nearest to q.
int tq_find_nearest_q_idx(TQRational q, const TQRational *q_list);
