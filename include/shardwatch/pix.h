/* SPDX-License-Identifier: MIT */
/*
 * pix — raster fill.
 */
#ifndef PIX_H
#define PIX_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

/* Set to 255 in dst every pixel of the 4-connected region of nonzero pixels
 * of src that contains the seed (x, y). Both rasters are width x height
 * bytes with the given row strides (>= width). dst is cleared by the caller
 * (a nonzero dst pixel counts as already filled and is not crossed) and does
 * not overlap src; pixels outside the region, and bytes between width and
 * stride, are not written. A seed outside the raster or on a zero pixel fills
 * nothing. Scanline fill with an explicit span stack: no recursion, memory
 * bounded by the number of runs. Returns the number of pixels filled
 * (saturating), or -1 when the arguments are refused (null rasters, strides
 * below width, negative sizes) or the span stack cannot be allocated (dst is
 * then partly filled). */
int32_t pix_fill_4conn_bin(uint8_t *dst, int32_t dst_stride, const uint8_t *src, int32_t src_stride,
                           int32_t width, int32_t height, int32_t x, int32_t y);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
