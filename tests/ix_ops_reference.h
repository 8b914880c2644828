// Naive per-pixel references for the ix pixel operations: plain loops over
// frame positions with the arithmetic written out in 64 bits, no blocks, no
// clipping tricks. The tests compare the library against these.
#ifndef IX_OPS_REFERENCE_H
#define IX_OPS_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ix.h"

namespace ref {

// An image as plain arrays: channel c, column i, row j at px[c][j * w + i].
struct Image {
  int32_t format = IX_FORMAT_MONO;
  int32_t channels = 1;
  int32_t type[3] = {IX_TYPE_UINT8, IX_TYPE_UINT8, IX_TYPE_UINT8};
  int64_t x = 0, y = 0, w = 0, h = 0;
  int32_t lod = 0;
  uint64_t time = 0;
  std::vector<uint8_t> px[3];

  uint8_t raw(int c, int64_t i, int64_t j) const { return px[c][static_cast<size_t>(j * w + i)]; }
  uint8_t &at(int c, int64_t i, int64_t j) { return px[c][static_cast<size_t>(j * w + i)]; }
  bool binary(int c) const { return type[c] == IX_TYPE_BINARY; }
  // A binary channel reads any nonzero byte as set (255).
  int read(int c, int64_t i, int64_t j) const {
    const uint8_t v = raw(c, i, j);
    return binary(c) ? (v != 0 ? 255 : 0) : v;
  }
  bool holds(int64_t fx, int64_t fy) const {
    return fx >= x && fy >= y && fx < x + w && fy < y + h;
  }
};

inline Image snapshot(const ix_image *img) {
  Image r;
  r.format = ix_image_get_format(img);
  r.channels = ix_image_get_channels(img);
  r.x = ix_image_get_xpos(img);
  r.y = ix_image_get_ypos(img);
  r.w = ix_image_get_width(img);
  r.h = ix_image_get_height(img);
  r.lod = ix_image_get_lod(img);
  r.time = ix_image_get_time(img);
  for (int c = 0; c < r.channels; ++c) {
    r.type[c] = ix_image_get_type_c(img, c);
    r.px[c].assign(static_cast<size_t>(r.w * r.h), 0);
    if (r.w > 0 && r.h > 0)
      ix_image_export(img, c, r.px[c].data(), static_cast<size_t>(r.w));
  }
  return r;
}

// The frame rectangle [fx, fx + w) x [fy, fy + h) of img (inside it).
inline Image crop(const Image &img, int64_t fx, int64_t fy, int64_t w, int64_t h) {
  Image r = img;
  r.x = fx;
  r.y = fy;
  r.w = w;
  r.h = h;
  for (int c = 0; c < r.channels; ++c) {
    r.px[c].assign(static_cast<size_t>(w * h), 0);
    for (int64_t j = 0; j < h; ++j)
      for (int64_t i = 0; i < w; ++i)
        r.at(c, i, j) = img.raw(c, fx - img.x + i, fy - img.y + j);
  }
  return r;
}

struct Rect64 {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool any() const { return w > 0 && h > 0; }
};

inline Rect64 overlap(const Image &a, const Image &b) {
  Rect64 r;
  r.x = std::max(a.x, b.x);
  r.y = std::max(a.y, b.y);
  r.w = std::min(a.x + a.w, b.x + b.w) - r.x;
  r.h = std::min(a.y + a.h, b.y + b.h) - r.y;
  if (r.w < 0)
    r.w = 0;
  if (r.h < 0)
    r.h = 0;
  return r;
}

// Logic op applied to a in place, channel ch. b counts as 0 outside its
// rectangle.
inline Image logic_double(const Image &a, const Image &b, int ch, int op) {
  Image r = a;
  const bool nb = a.binary(ch) || b.binary(ch);
  for (int64_t j = 0; j < a.h; ++j) {
    for (int64_t i = 0; i < a.w; ++i) {
      const int64_t fx = a.x + i, fy = a.y + j;
      const int va = a.read(ch, i, j);
      int vb = 0;
      if (b.holds(fx, fy)) {
        const int raw = b.raw(ch, fx - b.x, fy - b.y);
        vb = nb ? (raw != 0 ? 255 : 0) : raw;
      } else if (op != IX_LOGIC_AND) {
        continue;
      }
      int v = 0;
      switch (op) {
      case IX_LOGIC_COPY:
        v = vb;
        break;
      case IX_LOGIC_AND:
        v = va & vb;
        break;
      case IX_LOGIC_OR:
        v = va | vb;
        break;
      default:
        v = va & ~vb & 255;
      }
      r.at(ch, i, j) = static_cast<uint8_t>(v);
    }
  }
  return r;
}

// (num / 65536) rounded half away from zero.
inline int64_t round_q16(int64_t num) {
  const int64_t m = (std::llabs(num) + 32768) / 65536;
  return num < 0 ? -m : m;
}

inline int blend(int a, int b, int64_t rate) {
  rate = std::min<int64_t>(65536, std::max<int64_t>(0, rate));
  int64_t step = round_q16((b - a) * rate);
  if (step == 0 && a != b && rate > 0)
    step = b > a ? 1 : -1;
  return static_cast<int>(a + step);
}

inline int normalize(int a, int b) {
  const int64_t d = std::max(b, 1);
  return static_cast<int>(std::min<int64_t>(255, (a * 64 + d / 2) / d));
}

// Pixel op applied to a in place (on the overlap only), channel ch.
inline Image pixop_double(const Image &a, const Image &b, int ch, int op, int64_t rate) {
  Image r = a;
  const bool abin = a.binary(ch);
  for (int64_t j = 0; j < a.h; ++j) {
    for (int64_t i = 0; i < a.w; ++i) {
      const int64_t fx = a.x + i, fy = a.y + j;
      if (!b.holds(fx, fy) || (op == IX_PIXOP_BLEND && rate <= 0))
        continue; // rate 0 leaves a as it is
      const int va = a.read(ch, i, j), vb = b.read(ch, fx - b.x, fy - b.y);
      int v;
      if (op == IX_PIXOP_ABSDIFF)
        v = std::abs(va - vb);
      else if (op == IX_PIXOP_NORMALIZE)
        v = normalize(va, vb);
      else if (abin) // two levels: any step reaches b
        v = vb;
      else
        v = blend(va, vb, rate);
      if (abin)
        v = v != 0 ? 255 : 0;
      r.at(ch, i, j) = static_cast<uint8_t>(v);
    }
  }
  return r;
}

inline int q16_byte(int64_t v) {
  return static_cast<int>(std::min<int64_t>(255, std::max<int64_t>(0, (v * 255 + 32768) >> 16)));
}

inline bool above(int v, int64_t t) {
  return static_cast<int64_t>(v) * 65536 > t * 255;
}

// Sobel strength at every pixel; p(i, j) reads the image, its padding and
// zeros beyond.
inline std::vector<uint8_t> sobel(int64_t w, int64_t h,
                                  const std::function<int(int64_t, int64_t)> &p) {
  std::vector<uint8_t> out(static_cast<size_t>(w * h));
  for (int64_t j = 0; j < h; ++j) {
    for (int64_t i = 0; i < w; ++i) {
      const int gx = p(i + 1, j - 1) + 2 * p(i + 1, j) + p(i + 1, j + 1) - p(i - 1, j - 1) -
                     2 * p(i - 1, j) - p(i - 1, j + 1);
      const int gy = p(i - 1, j + 1) + 2 * p(i, j + 1) + p(i + 1, j + 1) - p(i - 1, j - 1) -
                     2 * p(i, j - 1) - p(i + 1, j - 1);
      out[static_cast<size_t>(j * w + i)] =
          static_cast<uint8_t>(std::min(255, (std::abs(gx) + std::abs(gy) + 2) / 4));
    }
  }
  return out;
}

// Bresenham's line, the usual all-octant loop, every pixel it visits.
inline void bresenham(int64_t x0, int64_t y0, int64_t x1, int64_t y1,
                      const std::function<void(int64_t, int64_t)> &plot) {
  const int64_t dx = std::llabs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  const int64_t dy = -std::llabs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  for (;;) {
    plot(x0, y0);
    if (x0 == x1 && y0 == y1)
      break;
    const int64_t e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

} // namespace ref

#endif
