/* SPDX-License-Identifier: MIT */
/*
 * noise — per-pixel thresholds for the logarithmically scaled foreground test.
 *
 * A foreground test on a grey difference d compares d with fixed thresholds.
 * With logarithmic scaling the difference is first divided by a per-pixel
 * scale that follows the local intensity, so that the same relative change
 * counts the same in dark and bright areas (d / I is the change of log I):
 * darker pixels become more sensitive, brighter ones less, and the frame's
 * noise level makes every pixel less sensitive.
 *
 * noise_compute_log_thresholds turns img (mono uint8, the frame's grey levels
 * in the area examined) in place into that scale, in 1/64 units (64 = 1.0,
 * see IX_PIXOP_NORMALIZE in ix.h, which divides the difference by it):
 *
 *   s(v) = 64 * (v + log_offset) / (128 + log_offset) + 64 * g / 8
 *
 * evaluated exactly, rounded to nearest (half up) once and clamped to
 * 1..255, where log_offset (clamped to 0..1024) keeps the darkest pixels from
 * becoming arbitrarily sensitive and g = A * 255 / 65536 is the noise term in
 * grey levels: A = (thresh_noise * noise) >> 24 (64-bit product, arithmetic
 * shift) is that term in Q16 of full scale, the same term that raises the
 * thresholds without logarithmic scaling, here counted against a reference
 * contrast of 8 grey levels (about the default main threshold). So at
 * mid-grey (v = 128) without noise the difference is unchanged whatever the
 * offset; with log_offset 16, at v = 32 it counts about three times and at
 * v = 255 about half; noise lowers it everywhere.
 *
 * noise is the frame's noise level, Q16 grey levels (65536 = a standard
 * deviation of one grey level); thresh_noise is a Q16 factor. adjust_lut is a
 * 256-entry working table that the routine fills with s(v) on every call (the
 * caller keeps it across calls; its prior content is not read). Null or
 * non-mono-uint8 images are left alone (the table is still filled); a null
 * adjust_lut makes the call do nothing.
 */
#ifndef NOISE_H
#define NOISE_H

#include <stdint.h>

#include "export.h"
#include "ix.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

void noise_compute_log_thresholds(ix_image *img, int32_t thresh_noise, int32_t noise,
                                  int32_t log_offset, uint8_t *adjust_lut);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
