// Row kernels of ix operations, for the core's fused passes that run them on
// their own scratch rows instead of building an image per step (internal:
// the same code the operations use, so the results are the operations').
#ifndef IX_ROWS_H
#define IX_ROWS_H

#include <cstdint>

namespace ix {

// IX_FILTER_EDGE of one row: d[i] for i < n from rows r0, r1, r2 (above, at,
// below), each starting one column left of d and holding n + 2 bytes.
void edge_row(uint8_t *d, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int64_t n);

// One coarse row of the pyramid (ix_image_copy one level down): out[i] for
// i < nw averages the finer pixels 2i - ox and 2i - ox + 1 of rows a and b
// that lie in 0..iw - 1, rounded; rows_in (1 or 2) of a, b are inside the
// image (b equals a when 1). ox is 0 or 1: the image's offset inside its
// first coarse pixel. Binary rows need votes with iw + 2 bytes, one of them
// in front; uint8 rows take null.
void reduce_row(uint8_t *out, const uint8_t *a, const uint8_t *b, int rows_in, int64_t ox,
                int64_t iw, int64_t nw, bool binary, uint8_t *votes);

} // namespace ix

#endif
