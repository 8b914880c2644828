/* SPDX-License-Identifier: MIT */
/*
 * fx — integer fixed-point math. All values are int32 with q fraction bits
 * (Q(q)); no floating point is used. Accuracy against the exact result is
 * stated per function and tested against a double reference.
 */
#ifndef FX_H
#define FX_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

/* log2(x) in Q(q) for x > 0 in Q(q), 0 <= q <= 30. Rounded to nearest;
 * results below the int32 range (small x with q >= 27) saturate at
 * -INT32_MAX. x <= 0 or q outside 0..30 gives INT32_MIN. */
int32_t fx_log2x(int32_t x, int32_t q);

/* x ** y in Q(qx), x in Q(qx) (x >= 0), y in Q(qy), 0 <= qx, qy <= 30.
 * Rounded to nearest; within 1 LSB of the exact value for |y| up to a few
 * units (exponents far larger lose precision with |y|). 0 ** y is 0
 * for y > 0 and 1.0 for y <= 0. Saturates at INT32_MAX. x < 0 or a q
 * outside 0..30 gives 0. */
int32_t fx_powx(int32_t x, int32_t qx, int32_t y, int32_t qy);

/* sqrt(x) in Q(q) for x >= 0 in Q(q), 0 <= q <= 30, rounded to nearest
 * (exactly). x < 0 or q outside 0..30 gives 0. */
int32_t fx_sqrtx(int32_t x, int32_t q);

/* floor(sqrt(n)) for any n (exact; n - r * r is the remainder, at most
 * 2 * r). */
uint64_t fx_isqrt64(uint64_t n);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
