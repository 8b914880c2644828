// Integer fixed-point log2, power and square root.
//
// Everything here runs on 32-bit integer hardware: the only wide arithmetic
// is uint64_t, and the one product wider than that (a 64 x 64 multiply) is
// built from 32 x 32 -> 64 pieces, so no __int128 and no floating point.
//
// Internal formats:
//  - mantissas in [1, 2) are uint64_t Q62 (2^62 = 1.0), so a product of two
//    of them is below 4.0 and its Q62 value still fits 64 bits;
//  - logarithms are int64_t Q40 (2^40 = 1.0). |log2| of any int32 in any
//    Q(0..30) is below 32, so a Q40 log fits in 46 bits with room to add and
//    scale; 40 fraction bits leave 10 guard bits below the finest output
//    format (Q30).
#include "fx.h"

#include <cstdint>

namespace {

constexpr int kLogFrac = 40; // fraction bits of the internal Q40 logarithms
constexpr int64_t kLogOne = int64_t{1} << kLogFrac;
constexpr uint64_t kQ62One = uint64_t{1} << 62;

// High and low 64 bits of a * b from four 32 x 32 products.
void mul_u64(uint64_t a, uint64_t b, uint64_t *hi, uint64_t *lo) {
  const uint64_t a0 = a & 0xffffffffu, a1 = a >> 32;
  const uint64_t b0 = b & 0xffffffffu, b1 = b >> 32;
  const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  *lo = (mid << 32) | (p00 & 0xffffffffu);
  *hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// a * b for Q62 operands whose product is below 4.0, truncated to Q62
// (error below one Q62 LSB, i.e. 2^-62).
uint64_t mul_q62(uint64_t a, uint64_t b) {
  uint64_t hi, lo;
  mul_u64(a, b, &hi, &lo);
  return (hi << 2) | (lo >> 62);
}

int msb_u32(uint32_t v) {
  int n = 0;
  while (v >>= 1) {
    ++n;
  }
  return n;
}

// log2(v) for an integer v >= 1, in Q40. The integer part is the position of
// the top bit; the fraction comes one bit per step from repeated squaring of
// the Q62 mantissa m in [1, 2): m^2 >= 2 means the next fraction bit is 1
// (and m is halved back into range). Each squaring truncates below 2^-62, so
// the accumulated error stays below 2^-59, far under the Q40 LSB: the result
// is log2(v) truncated to Q40 (one Q40 LSB low at worst).
int64_t log2_q40(uint32_t v) {
  const int n = msb_u32(v);
  uint64_t m = static_cast<uint64_t>(v) << (62 - n);
  int64_t frac = 0;
  for (int bit = kLogFrac - 1; bit >= 0; --bit) {
    m = mul_q62(m, m);
    if (m >> 63) {
      frac |= int64_t{1} << bit;
      m >>= 1;
    }
  }
  return (static_cast<int64_t>(n) << kLogFrac) + frac;
}

// 2^(2^-i) in Q62 for i = 1..40, rounded to nearest.
constexpr uint64_t kExp2Steps[kLogFrac] = {
    0x5a827999fcef3242ULL, 0x4c1bf828c6dc54b8ULL, 0x45cae0f1f545eb73ULL, 0x42d561b3e6243d8aULL,
    0x4166c34c5615d0ecULL, 0x40b268f9de0183baULL, 0x4058f6a7ecccd5b6ULL, 0x402c6be96af2fb58ULL,
    0x4016321b687027a8ULL, 0x400b18178ba33b14ULL, 0x40058bce410147e8ULL, 0x4002c5d7bff71dafULL,
    0x400162e807ee7e5bULL, 0x4000b1730df6a524ULL, 0x400058b9497b8152ULL, 0x40002c5c955dd701ULL,
    0x4000162e46d6f26cULL, 0x40000b1722757b1bULL, 0x4000058b90fd3e0cULL, 0x400002c5c86f3f26ULL,
    0x40000162e433c79bULL, 0x400000b17218edd0ULL, 0x40000058b90c3968ULL, 0x4000002c5c860d54ULL,
    0x400000162e4302d2ULL, 0x4000000b17218073ULL, 0x400000058b90bffcULL, 0x40000002c5c85fefULL,
    0x4000000162e42ff3ULL, 0x40000000b17217f9ULL, 0x4000000058b90bfcULL, 0x400000002c5c85feULL,
    0x40000000162e42ffULL, 0x400000000b17217fULL, 0x40000000058b90c0ULL, 0x4000000002c5c860ULL,
    0x400000000162e430ULL, 0x4000000000b17218ULL, 0x400000000058b90cULL, 0x40000000002c5c86ULL};

// 2^f for a Q40 fraction f in [0, 1), as a Q62 mantissa in [1, 2): the
// product of 2^(2^-i) over the set bits of f. 40 truncating products keep
// the relative error below 2^-56.
uint64_t exp2_frac_q62(int64_t f) {
  uint64_t m = kQ62One;
  for (int i = 0; i < kLogFrac; ++i) {
    if ((f >> (kLogFrac - 1 - i)) & 1) {
      m = mul_q62(m, kExp2Steps[i]);
    }
  }
  return m;
}

int32_t saturate_i32(int64_t v, int64_t lo, int64_t hi) {
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

} // namespace

extern "C" {

// log2(x / 2^q) * 2^q: the Q40 log of the raw integer x, less q, rounded half
// up to Q(q) by adding half an output LSB before the arithmetic shift. The Q40
// value is exact to 2^-40, so the rounding is to nearest except when the true
// value lies within 2^(q - 40) LSB of a half. Results below int32 (q >= 27
// with a small x) saturate to -INT32_MAX, keeping INT32_MIN for refusals.
int32_t fx_log2x(int32_t x, int32_t q) {
  if (x <= 0 || q < 0 || q > 30) {
    return INT32_MIN;
  }
  const int64_t t = log2_q40(static_cast<uint32_t>(x)) - (static_cast<int64_t>(q) << kLogFrac);
  const int shift = kLogFrac - q;
  const int64_t r = (t + (int64_t{1} << (shift - 1))) >> shift;
  return saturate_i32(r, -INT32_MAX, INT32_MAX);
}

// x^y = 2^(y * log2 x). log2 x is the Q40 log of x in Q(qx) (|L| < 31); the
// product L * y is formed on magnitudes in 128 bits (|L * y| < 2^76), shifted
// down by qy and truncated toward zero to a Q40 exponent E, which is clamped
// to +-64 (far past both saturation points). The result 2^(E + qx) splits
// into a power of two and a Q62 mantissa 2^frac and is rounded half up to an
// integer. It saturates at INT32_MAX; results below half an LSB give 0.
// 0^y is 0 for y > 0 and 1.0 for y <= 0, as x^0 is 1.0 for every x.
// Error: the Q40 log and exponent are exact to about 2^-40 * (1 + |y|), so
// for the exponents in use (|y| <= a few) the result is within 1 LSB of the
// exact value, rounding included.
int32_t fx_powx(int32_t x, int32_t qx, int32_t y, int32_t qy) {
  if (x < 0 || qx < 0 || qx > 30 || qy < 0 || qy > 30) {
    return 0;
  }
  const int32_t one = int32_t{1} << qx;
  if (y == 0) {
    return one;
  }
  if (x == 0) {
    return y > 0 ? 0 : one;
  }

  const int64_t log_x = log2_q40(static_cast<uint32_t>(x)) - (static_cast<int64_t>(qx) << kLogFrac);
  if (log_x == 0) {
    return one;
  }
  const bool negative = (log_x < 0) != (y < 0);
  const uint64_t mag_l = static_cast<uint64_t>(log_x < 0 ? -log_x : log_x);
  const uint64_t mag_y = static_cast<uint64_t>(y < 0 ? -static_cast<int64_t>(y) : y);
  uint64_t hi, lo;
  mul_u64(mag_l, mag_y, &hi, &lo);
  // (hi:lo) >> qy, clamped to 64.0 in Q40: beyond that the result is
  // saturated or zero in every format.
  constexpr uint64_t kClamp = uint64_t{64} << kLogFrac;
  uint64_t mag_e;
  if (qy == 0) {
    mag_e = hi != 0 ? kClamp : lo;
  } else {
    mag_e = (hi >> qy) != 0 ? kClamp : ((hi << (64 - qy)) | (lo >> qy));
  }
  if (mag_e > kClamp) {
    mag_e = kClamp;
  }
  const int64_t e = negative ? -static_cast<int64_t>(mag_e) : static_cast<int64_t>(mag_e);

  // Result = 2^(e + qx) raw units = 2^k * 2^frac with 0 <= frac < 1.
  const int64_t e_raw = e + (static_cast<int64_t>(qx) << kLogFrac);
  const int64_t k = e_raw >> kLogFrac; // floor
  if (k >= 31) {
    return INT32_MAX;
  }
  if (k < -1) { // below 0.5 raw
    return 0;
  }
  const uint64_t m = exp2_frac_q62(e_raw & (kLogOne - 1));
  const int shift = static_cast<int>(62 - k); // 32..63
  const uint64_t r = (m + (uint64_t{1} << (shift - 1))) >> shift;
  return r > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(r);
}

// sqrt(x / 2^q) * 2^q = sqrt(x * 2^q): the integer square root of the 61-bit
// value x << q, rounded to nearest (n - r^2 > r means sqrt(n) > r + 1/2; a
// tie cannot occur for integer n). The result is below 2^30.5, so it never
// saturates.
int32_t fx_sqrtx(int32_t x, int32_t q) {
  if (x < 0 || q < 0 || q > 30) {
    return 0;
  }
  const uint64_t n = static_cast<uint64_t>(x) << q;
  const uint64_t r = fx_isqrt64(n);
  return static_cast<int32_t>(n - r * r > r ? r + 1 : r);
}

// Digit-by-digit: one result bit per step, from the highest power of 4 not
// above n.
uint64_t fx_isqrt64(uint64_t n) {
  uint64_t r = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > n) {
    bit >>= 2;
  }
  while (bit != 0) {
    if (n >= r + bit) {
      n -= r + bit;
      r = (r >> 1) + bit;
    } else {
      r >>= 1;
    }
    bit >>= 2;
  }
  return r;
}

} // extern "C"
