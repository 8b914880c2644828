// Immerkaer's noise estimate in integers.
//
// The mask N = [1 -2 1; -2 4 -2; 1 -2 1] is the outer product of [1 -2 1]
// with itself: the vertical second difference of three rows, then the
// horizontal second difference of that, per row in blocks of columns. Per
// pixel |I * N| <= 16 * 255; the frame's sum is exact in int64.
#include <cstdint>
#include <cstring>

#include "ix.h"
#include "logger.h"
#include "shardwatch/motion.h"

namespace {

// Outputs per block. |I * N| <= 4080, so 16 blocks of per-lane sums fit
// uint16 (16 * 4080 = 65280); then the lanes are flushed into the total.
constexpr int kBlock = 16;
constexpr int kFlush = 16;

// Vertical second differences of kBlock consecutive columns.
inline void vertical(const uint8_t *__restrict a, const uint8_t *__restrict b,
                     const uint8_t *__restrict c, int16_t *__restrict col) {
  for (int k = 0; k < kBlock; ++k)
    col[k] = static_cast<int16_t>(a[k] + c[k] - 2 * b[k]);
}

// acc[k] += |horizontal second difference| of the columns col[k .. k + 2].
inline void accumulate(const int16_t *__restrict col, uint16_t *__restrict acc) {
  for (int k = 0; k < kBlock; ++k) {
    const int16_t v = static_cast<int16_t>(col[k] + col[k + 2] - 2 * col[k + 1]);
    const int16_t mag = v < 0 ? static_cast<int16_t>(-v) : v;
    acc[k] = static_cast<uint16_t>(acc[k] + static_cast<uint16_t>(mag));
  }
}

int64_t flush(uint16_t *acc) {
  int64_t s = 0;
  for (int k = 0; k < kBlock; ++k) {
    s += acc[k];
    acc[k] = 0;
  }
  return s;
}

inline int16_t vertical1(const uint8_t *a, const uint8_t *b, const uint8_t *c, int64_t x) {
  return static_cast<int16_t>(a[x] + c[x] - 2 * b[x]);
}

// Sum over the inner pixels of row b (rows a and c above and below) of w
// pixels, w >= 3.
int64_t row_sum(const uint8_t *a, const uint8_t *b, const uint8_t *c, int64_t w) {
  // col[0], col[1]: the columns x - 2, x - 1; col[2 ..]: columns x ...
  int16_t col[kBlock + 2];
  uint16_t acc[kBlock] = {};
  col[kBlock] = vertical1(a, b, c, 0);
  col[kBlock + 1] = vertical1(a, b, c, 1);
  int64_t s = 0;
  int64_t x = 2;
  int blocks = 0;
  for (; x + kBlock <= w; x += kBlock) {
    col[0] = col[kBlock];
    col[1] = col[kBlock + 1];
    vertical(a + x, b + x, c + x, col + 2);
    accumulate(col, acc); // outputs at columns x - 1 .. x + kBlock - 2
    if (++blocks == kFlush) {
      s += flush(acc);
      blocks = 0;
    }
  }
  int16_t p0 = col[kBlock], p1 = col[kBlock + 1]; // columns x - 2, x - 1
  for (; x < w; ++x) {
    const int16_t p2 = vertical1(a, b, c, x);
    const int32_t v = p0 + p2 - 2 * p1;
    s += v < 0 ? -v : v;
    p0 = p1;
    p1 = p2;
  }
  return s + flush(acc);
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
