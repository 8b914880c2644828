// Immerkaer's noise estimate in integers.
//
// The mask N = [1 -2 1; -2 4 -2; 1 -2 1] is the outer product of [1 -2 1]
// with itself: the vertical second difference of three rows, then the
// horizontal second difference of that, per row in blocks of columns. Per
// pixel |I * N| <= 8 * 255; the frame's sum is exact in int64.
#include <cstdint>
#include <cstring>

#include "ix.h"
#include "ix_dispatch.h"
#include "logger.h"
#include "shardwatch/motion.h"

namespace {

// Outputs per block. N's positive and negative weights each add up to 8,
// so |I * N| <= 8 * 255 = 2040 and 32 blocks of per-lane sums fit uint16
// (32 * 2040 = 65280); then the lanes are flushed into the total.
constexpr int kBlock = 32;
constexpr int kFlush = 32;

inline int16_t vertical1(const uint8_t *a, const uint8_t *b, const uint8_t *c, int64_t x) {
  return static_cast<int16_t>(a[x] + c[x] - 2 * b[x]);
}

// Sum over the inner pixels of row b (rows a and c above and below) of w
// pixels, w >= 3. Each block computes the vertical second differences of its
// columns and of their neighbours from the rows themselves (three loads per
// column instead of a store and reload of a column array): every step is a
// whole-block lane operation in 16 bits, which the vectoriser keeps in
// registers.
IX_DISPATCH int64_t row_sum(const uint8_t *__restrict a, const uint8_t *__restrict b,
                            const uint8_t *__restrict c, int64_t w) {
  uint16_t acc[kBlock] = {};
  int64_t s = 0;
  int64_t x = 1; // the first output column
  int blocks = 0;
  for (; x + kBlock + 1 <= w; x += kBlock) {
    const uint8_t *__restrict al = a + x - 1, *__restrict bl = b + x - 1,
                              *__restrict cl = c + x - 1;
    for (int k = 0; k < kBlock; ++k) {
      const int16_t l = static_cast<int16_t>(al[k] + cl[k] - 2 * bl[k]);
      const int16_t m = static_cast<int16_t>(al[k + 1] + cl[k + 1] - 2 * bl[k + 1]);
      const int16_t r = static_cast<int16_t>(al[k + 2] + cl[k + 2] - 2 * bl[k + 2]);
      const int16_t v = static_cast<int16_t>(l + r - 2 * m);
      const int16_t mag = v < 0 ? static_cast<int16_t>(-v) : v;
      acc[k] = static_cast<uint16_t>(acc[k] + static_cast<uint16_t>(mag));
    }
    if (++blocks == kFlush) {
      for (int k = 0; k < kBlock; ++k) {
        s += acc[k];
        acc[k] = 0;
      }
      blocks = 0;
    }
  }
  for (int k = 0; k < kBlock; ++k) {
    s += acc[k];
  }
  for (; x + 1 < w; ++x) {
    const int32_t v =
        vertical1(a, b, c, x - 1) + vertical1(a, b, c, x + 1) - 2 * vertical1(a, b, c, x);
    s += v < 0 ? -v : v;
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
  int64_t sum = 0; // <= 2040 * 2^28 < 2^39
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
  const int64_t sigma = (q * kK + r * kK / n) >> 16; // <= 2040 * 0.21 * 65536 < 2^25
  return static_cast<int32_t>(sigma);
}

} // extern "C"
