/* SPDX-License-Identifier: MIT */
/*
 * object_info — what a host usually wants to know about an object's mask, as plain
 * integers: its box, its area and its centroid, without calls into the image
 * layer. Made for the object callback:
 *
 *   static void on_object(int32_t id, const struct ix_image *mask, ...) {
 *     shardwatch_object_info info;
 *     if (shardwatch_get_object_info(mask, &info) == 1) { ... info.x, info.area ... }
 *   }
 *
 * Units: frame pixels of the mask's pyramid level (the tracker's masks are at
 * level 0, full resolution). Pixel (i, j) counts as the point (i, j): a lone
 * set pixel at (10, 20) has the box (10, 20, 1, 1) and the centroid
 * (10 << 16, 20 << 16).
 *
 * Threads: reads the mask only; safe wherever reading the mask is.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef SHARDWATCH_OBJECT_INFO_H
#define SHARDWATCH_OBJECT_INFO_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ix_image; /* ix.h */

typedef struct shardwatch_object_info {
  int32_t x, y;          /* top left pixel of the box of the set pixels */
  int32_t width, height; /* size of that box, pixels */
  int32_t area;          /* number of set pixels (at most IX_MAX_PIXELS = 2^28) */
  /* Mean position of the set pixels, Q16 pixels (65536 = one pixel), rounded
   * to nearest; exact for positions below 32768 pixels, saturated to the
   * int32 range beyond. */
  int32_t centroid_x, centroid_y;
} shardwatch_object_info;

/* Fills *info from channel 0 of `mask`, a binary image (IX_TYPE_BINARY) placed
 * at its frame position (a nonzero byte counts as set). Returns 1 when a pixel
 * is set; 0 when none is (*info is then all zero but x, y: the mask's
 * position); -1 when mask or info is null or channel 0 is not binary (logged as
 * an error; *info is left as it was). */
SHARDWATCH_API int32_t shardwatch_get_object_info(const struct ix_image *mask,
                                                  shardwatch_object_info *info);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_OBJECT_INFO_H */
