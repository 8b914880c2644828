// Immerkaer's noise estimate in integers.
//
// The mask N = [1 -2 1; -2 4 -2; 1 -2 1] is the outer product of [1 -2 1]
// with itself: the vertical second difference of three rows, then the
// horizontal second difference of that. Per pixel |I * N| <= 16 * 255, so a
// row of up to 65535 pixels sums in int32 and the frame in int64.
#include <cstdint>
#include <cstring>

#include "ix.h"
#include "logger.h"
#include "shardwatch/motion.h"

namespace {

constexpr int kBlock = 32;

// Sum of |v| over kBlock outputs: col holds the vertical second differences
// of kBlock + 2 consecutive columns, the first one left of the block.
inline int32_t block_sum(const int16_t *__restrict col) {
  int32_t s = 0;
  for (int k = 0; k < kBlock; ++k) {
    const int32_t v = col[k] - 2 * col[k + 1] + col[k + 2];
    s += v < 0 ? -v : v;
  }
  return s;
}

inline void vertical(const uint8_t *__restrict a, const uint8_t *__restrict b,
                     const uint8_t *__restrict c, int16_t *__restrict col) {
  for (int k = 0; k < kBlock + 2; ++k)
    col[k] = static_cast<int16_t>(a[k] - 2 * b[k] + c[k]);
}

// Sum over the inner pixels of row b (rows a and c above and below) of w
// pixels, w >= 3.
int64_t row_sum(const uint8_t *a, const uint8_t *b, const uint8_t *c, int64_t w) {
  int16_t col[kBlock + 2];
  int32_t s = 0;
  int64_t x = 0; // outputs x + 1 .. x + kBlock
  for (; x + kBlock + 2 <= w; x += kBlock) {
    vertical(a + x, b + x, c + x, col);
    s += block_sum(col);
  }
  const int64_t rest = w - 2 - x; // outputs left, 0 .. kBlock
  if (rest > 0) {
    uint8_t ta[kBlock + 2] = {}, tb[kBlock + 2] = {}, tc[kBlock + 2] = {};
    const size_t n = static_cast<size_t>(rest + 2);
    std::memcpy(ta, a + x, n);
    std::memcpy(tb, b + x, n);
    std::memcpy(tc, c + x, n);
    vertical(ta, tb, tc, col);
    for (int64_t k = 0; k < rest; ++k) {
      const int32_t v = col[k] - 2 * col[k + 1] + col[k + 2];
      s += v < 0 ? -v : v;
    }
  }
  return s;
}

} // namespace

extern "C" {

int32_t shardwatch_noise_estimate(const ix_image *grey) {
  if (grey == nullptr || ix_image_get_format(grey) != IX_FORMAT_MONO ||
      ix_image_get_type_c(grey, 0) != IX_TYPE_UINT8) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_noise_estimate",
                "The image is null or not a mono uint8 image.");
    return -1;
  }
  const int64_t w = ix_image_get_width(grey), h = ix_image_get_height(grey);
  if (w < 3 || h < 3) {
    return 0;
  }
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(grey, 0, &stride);
  int64_t sum = 0; // <= 4080 * 2^28 < 2^40
  for (int64_t y = 1; y + 1 < h; ++y) {
    const uint8_t *b = p + y * stride;
    sum += row_sum(b - stride, b, b + stride, w);
  }
  // sigma * 65536 = sum * K / n with K = sqrt(pi / 2) * 65536 / 6 in Q16
  // (K * 65536 = 897157205.23, rounded: relative error 3e-10), n = (W - 2)(H - 2). The sum
  // is split as q * n + r so that no product exceeds 2^59.
  constexpr int64_t kK = 897157205;
  const int64_t n = (w - 2) * (h - 2);
  const int64_t q = sum / n, r = sum % n;
  const int64_t sigma = (q * kK + r * kK / n) >> 16; // <= 4080 * 1.26 * 65536 < 2^29
  return static_cast<int32_t>(sigma);
}

} // extern "C"
