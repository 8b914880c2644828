// Per-pixel scales for the logarithmically scaled foreground test.
#include "noise.h"

#include <cstddef>
#include <cstdint>

namespace {

// floor(n / d) for d > 0.
int64_t floor_div(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && n < 0) ? q - 1 : q;
}

// Fills lut[v] = s(v) for v = 0..255.
//
// s(v) = 64 (v + o) / (128 + o) + 8 * a_grey, with a_grey = A * 255 / 65536
// the noise term in grey levels and A = (thresh_noise * noise) >> 24 the
// term in Q16 of full scale (64-bit product, arithmetic shift). Both parts
// are put over the common denominator D = (128 + o) * 65536 and rounded once,
// half up: s = floor((2N + D) / 2D) with
//   N = 64 (v + o) 65536 + 8 * 255 * A (128 + o).
// A is clamped to +-2^26 first: beyond that s is pinned at 1 or 255 for every
// v and o, and inside it |N| < 2^50, so no intermediate comes near int64.
// The result is clamped to 1..255 (a zero scale would divide by zero in
// IX_PIXOP_NORMALIZE).
void fill_lut(uint8_t *lut, int32_t thresh_noise, int32_t noise, int32_t log_offset) {
  const int64_t o = log_offset < 0 ? 0 : (log_offset > 1024 ? 1024 : log_offset);
  int64_t a = (static_cast<int64_t>(thresh_noise) * noise) >> 24;
  constexpr int64_t kMaxA = int64_t{1} << 26;
  a = a > kMaxA ? kMaxA : (a < -kMaxA ? -kMaxA : a);
  const int64_t d = (128 + o) * 65536;
  const int64_t noise_part = 8 * 255 * a * (128 + o);
  for (int64_t v = 0; v < 256; ++v) {
    const int64_t n = 64 * (v + o) * 65536 + noise_part;
    const int64_t s = floor_div(2 * n + d, 2 * d);
    lut[v] = static_cast<uint8_t>(s < 1 ? 1 : (s > 255 ? 255 : s));
  }
}

// The per-pixel work: one table look-up per byte of a contiguous row.
void map_row(uint8_t *row, uint32_t width, const uint8_t *lut) {
  for (uint32_t i = 0; i < width; ++i) {
    row[i] = lut[row[i]];
  }
}

} // namespace

extern "C" {

void noise_compute_log_thresholds(ix_image *img, int32_t thresh_noise, int32_t noise,
                                  int32_t log_offset, uint8_t *adjust_lut) {
  if (adjust_lut == nullptr) {
    return;
  }
  fill_lut(adjust_lut, thresh_noise, noise, log_offset);
  if (img == nullptr || ix_image_get_format(img) != IX_FORMAT_MONO ||
      ix_image_get_type_c(img, 0) != IX_TYPE_UINT8) {
    return;
  }
  const uint32_t width = ix_image_get_width(img);
  const uint32_t height = ix_image_get_height(img);
  if (width == 0 || height == 0) {
    return;
  }
  int32_t stride = 0;
  uint8_t *pixels = ix_image_write_pixels_c(img, 0, &stride);
  if (pixels == nullptr) {
    return;
  }
  for (uint32_t y = 0; y < height; ++y) {
    map_row(pixels + static_cast<ptrdiff_t>(y) * stride, width, adjust_lut);
  }
}

} // extern "C"
