// Drawing into one channel: pixels, lines and filled rectangles, clipped to
// the image. Values are Q16 of full scale; binary channels get 0 / 255.
#include <algorithm>
#include <cstring>

#include "ix_internal.h"

namespace {

bool inside(const ix_image *img, int64_t x, int64_t y) {
  return x >= 0 && y >= 0 && x < static_cast<int64_t>(img->width) &&
         y < static_cast<int64_t>(img->height);
}

uint8_t draw_value(const ix_image *img, int32_t ch, int32_t value) {
  const uint8_t v = ix::q16_to_byte(value);
  if (img->type[ch] == IX_TYPE_BINARY) {
    return v != 0 ? 255 : 0;
  }
  return v;
}

int64_t abs64(int64_t v) {
  return v < 0 ? -v : v;
}

// Bresenham's line (the all-octant form with error e = dx - dy, stepping the
// major axis when 2e >= -dy and the minor one when 2e <= dx) puts the k-th
// pixel along the major axis (D steps long) at minor offset
// j(k) = floor((2 k d + D) / (2 D)), d the minor length: k d / D rounded, ties
// toward the end point. With k d = q D + r that is q + (2 r >= D). The line
// is clipped to the image's columns (rows) of the major axis first, so a line
// between far-away points costs at most one step per image column (row);
// k d < 2^64 and every other term fits int64.
void draw_line(ix_image *img, int32_t ch, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
               uint8_t v) {
  const int64_t dx = abs64(x2 - x1), dy = abs64(y2 - y1);
  const bool x_major = dx >= dy;
  // Major axis: start m1, step sm, length big, image extent ext; minor the
  // same with n1, sn, small, other.
  const int64_t m1 = x_major ? x1 : y1, n1 = x_major ? y1 : x1;
  const int64_t sm = (x_major ? x1 < x2 : y1 < y2) ? 1 : -1;
  const int64_t sn = (x_major ? y1 < y2 : x1 < x2) ? 1 : -1;
  const int64_t big = x_major ? dx : dy, small = x_major ? dy : dx;
  const int64_t ext = x_major ? img->width : img->height;
  const int64_t other = x_major ? img->height : img->width;
  // Steps k in [0, big] whose major coordinate m1 + sm * k lies in [0, ext).
  int64_t k0, k1;
  if (sm > 0) {
    k0 = -m1;
    k1 = ext - 1 - m1;
  } else {
    k0 = m1 - (ext - 1);
    k1 = m1;
  }
  k0 = std::max<int64_t>(k0, 0);
  k1 = std::min<int64_t>(k1, big);
  if (k0 > k1) {
    return;
  }
  ix::touch(img);
  const uint64_t D = static_cast<uint64_t>(big), d = static_cast<uint64_t>(small);
  uint64_t q = 0, r = 0;
  if (D > 0) {
    const uint64_t kd = static_cast<uint64_t>(k0) * d;
    q = kd / D;
    r = kd % D;
  }
  for (int64_t k = k0; k <= k1; ++k) {
    const int64_t j = static_cast<int64_t>(q) + (2 * r >= D && D > 0 ? 1 : 0);
    const int64_t m = m1 + sm * k, n = n1 + sn * j;
    if (n >= 0 && n < other) {
      if (x_major) {
        ix::mrow(img, ch, n)[m] = v;
      } else {
        ix::mrow(img, ch, m)[n] = v;
      }
    }
    r += d;
    if (r >= D && D > 0) {
      r -= D;
      ++q;
    }
  }
}

} // namespace

extern "C" {

void ix_image_set_pixel_c(ix_image *img, int32_t ch, int32_t x, int32_t y, int32_t value) {
  if (!ix::has_channel(img, ch) || !inside(img, x, y)) {
    return;
  }
  ix::touch(img);
  ix::mrow(img, ch, y)[x] = draw_value(img, ch, value);
}

int32_t ix_image_get_pixel_c(const ix_image *img, int32_t ch, int32_t x, int32_t y) {
  if (!ix::has_channel(img, ch) || !inside(img, x, y)) {
    return -1;
  }
  const uint8_t v = ix::row(img, ch, y)[x];
  if (img->type[ch] == IX_TYPE_BINARY) {
    return v != 0 ? 255 : 0;
  }
  return v;
}

void ix_image_set_line(ix_image *img, int32_t ch, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       int32_t value) {
  if (!ix::has_channel(img, ch) || ix::empty(img)) {
    return;
  }
  draw_line(img, ch, x1, y1, x2, y2, draw_value(img, ch, value));
}

void ix_image_set_rect(ix_image *img, int32_t ch, const ix_rect *r, int32_t value) {
  if (!ix::has_channel(img, ch) || r == nullptr || ix::empty(img)) {
    return;
  }
  const int64_t x0 = std::max<int64_t>(r->x, 0), y0 = std::max<int64_t>(r->y, 0);
  const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(r->x) + r->width, img->width);
  const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(r->y) + r->height, img->height);
  if (x1 <= x0 || y1 <= y0) {
    return;
  }
  ix::touch(img);
  const uint8_t v = draw_value(img, ch, value);
  for (int64_t y = y0; y < y1; ++y) {
    std::memset(ix::mrow(img, ch, y) + x0, v, static_cast<size_t>(x1 - x0));
  }
}

} // extern "C"
