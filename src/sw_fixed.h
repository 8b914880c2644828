// sw_fixed — the fixed-point helpers every module uses.
//
// Scales: Q12 (4096 = 1.0) for durations, scores, shares, confidences,
// centroids and velocities; Q16 (65536 = 1.0) for grey-level thresholds and
// for values handed to the image library. Every helper is integer-only and
// takes its intermediates wide enough that no operation overflows; results
// that do not fit their return type saturate instead of wrapping.
//
// Right shifts of negative values are arithmetic here (x >> n is floor(x /
// 2^n)). C99 and C++17 leave that implementation-defined; GCC and Clang
// define it so, and the check below refuses to build where it is not.
//
// q12_mul64 relies on __builtin_mul_overflow (GCC 5+, Clang).
//
// The header compiles as C99 and as C++.
#ifndef SW_FIXED_H
#define SW_FIXED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef char sw_fixed_needs_arithmetic_right_shift
    [(((int32_t)-3 >> 1) == -2 && ((int64_t)-3 >> 1) == -2) ? 1 : -1];

// Q12 2.0: q12_div(x, SW_Q12_HALF_DIVISOR) halves a Q12 value x, rounding
// as q12_div does.
#define SW_Q12_HALF_DIVISOR 8192

// int64 -> int32, clamped to [INT32_MIN, INT32_MAX].
static inline int32_t q_sat32(int64_t x) {
  if (x > INT32_MAX) {
    return INT32_MAX;
  }
  if (x < INT32_MIN) {
    return INT32_MIN;
  }
  return (int32_t)x;
}

// Product of two Q12 values (or a Q12 factor and a value of any scale),
// result in the scale of the other factor.
// Intermediate: 64-bit product (|a * b| <= 2^62, cannot overflow).
// Rounding: (a * b + 2048) >> 12, i.e. to nearest with halves toward +inf.
// Saturation: to the int32 range.
static inline int32_t q12_mul(int32_t a, int32_t b) {
  return q_sat32(((int64_t)a * b + 2048) >> 12);
}

// As q12_mul for 64-bit operands, result in 64 bits: a Q12 factor times a
// wide value such as an area x 4096.
// Intermediate: 64-bit product; exact while |a * b| <= INT64_MAX - 2048,
// which holds for a Q12 factor up to 2^20 (256.0) times |b| < 2^42.
// Rounding: (a * b + 2048) >> 12, halves toward +inf.
// Saturation: a product beyond the int64 range gives INT64_MAX >> 12 or
// INT64_MIN >> 12 by its sign, the extremes a representable product can
// give.
static inline int64_t q12_mul64(int64_t a, int64_t b) {
  int64_t p;
  if (__builtin_mul_overflow(a, b, &p) || p > INT64_MAX - 2048) {
    return ((a < 0) != (b < 0)) ? (INT64_MIN >> 12) : (INT64_MAX >> 12);
  }
  return (p + 2048) >> 12;
}

// Quotient a / b in Q12: with a and b in the same scale the result is their
// ratio in Q12; with b in Q12 it is a divided by a Q12 value.
// Arguments are 64-bit so that callers can pass area x 4096 products.
// Value: (a * 4096 + h) / b, division truncating toward zero, h = |b| / 2
// carrying the sign of a: rounded to nearest, halves away from zero.
// Intermediate: unsigned 64-bit magnitudes; a * 4096 is formed directly when
// |a| <= 2^51 and by a 12-step long division of the remainder otherwise, so
// every int64 pair is exact (INT64_MIN included).
// Saturation: to the int32 range. b == 0 gives INT32_MAX for a > 0,
// INT32_MIN for a < 0 and 0 for a == 0 (the limit of a / b for a tiny b of
// a's sign).
static inline int32_t q12_div(int64_t a, int64_t b) {
  const uint64_t ua = a < 0 ? (uint64_t)0 - (uint64_t)a : (uint64_t)a;
  const uint64_t ub = b < 0 ? (uint64_t)0 - (uint64_t)b : (uint64_t)b;
  const int negative = (a < 0) != (b < 0);
  uint64_t mag;
  if (ub == 0) {
    return a > 0 ? INT32_MAX : (a < 0 ? INT32_MIN : 0);
  }
  if (ua <= ((uint64_t)1 << 51)) {
    // ua * 4096 <= 2^63 and ub / 2 <= 2^62: the sum fits in uint64.
    mag = (ua * 4096u + ub / 2u) / ub;
  } else {
    const uint64_t q = ua / ub;
    if (q >= ((uint64_t)1 << 19)) {
      mag = (uint64_t)1 << 32; // |result| >= 2^31: saturates either way
    } else {
      // floor((r * 4096 + ub / 2) / ub) for r < ub without forming r * 4096:
      // one quotient bit per step, the remainder staying below ub.
      uint64_t r = ua % ub;
      uint64_t f = 0;
      int i;
      for (i = 0; i < 12; ++i) {
        if (r >= ub - r) {
          r -= ub - r;
          f = (f << 1) | 1u;
        } else {
          r <<= 1;
          f <<= 1;
        }
      }
      if (r >= ub - ub / 2u) {
        ++f;
      }
      mag = (q << 12) + f;
    }
  }
  if (negative) {
    return mag >= ((uint64_t)1 << 31) ? INT32_MIN : -(int32_t)mag;
  }
  return mag > (uint64_t)INT32_MAX ? INT32_MAX : (int32_t)mag;
}

// Q12 value to the nearest integer, halves toward +inf (2048 -> 1,
// -2048 -> 0, -2049 -> -1).
// Intermediate: 32-bit, ((x >> 11) + 1) >> 1, arithmetic shifts; the result
// lies in [-2^19, 2^19] and cannot overflow.
static inline int32_t q12_round(int32_t x) {
  return ((x >> 11) + 1) >> 1;
}

// q12_round for a 64-bit Q12 value (a pixel area of a large frame).
// Rounding as q12_round; saturation: to the int32 range.
static inline int32_t q12_round64(int64_t x) {
  return q_sat32(((x >> 11) + 1) >> 1);
}

// Q16 value to Q12, to nearest with halves toward +inf:
// ((x >> 3) + 1) >> 1, arithmetic shifts, 32-bit; cannot overflow.
static inline int32_t q16_to_q12(int32_t x) {
  return ((x >> 3) + 1) >> 1;
}

#ifdef __cplusplus
}
#endif

#endif // SW_FIXED_H
