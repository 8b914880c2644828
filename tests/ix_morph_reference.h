// Naive references for binary morphology and connected pieces: masks as
// plain arrays, elements as offset lists, one loop per pixel and offset, and
// a flood fill. The morphology and segmentation tests compare against these.
#ifndef IX_MORPH_REFERENCE_H
#define IX_MORPH_REFERENCE_H

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "ix.h"
#include "ix_own.h"

namespace mref {

using Image = ix::ImagePtr;

// A binary mask: pixel (i, j) at px[j * w + i], 1 = set.
struct Mask {
  int64_t w = 0, h = 0;
  std::vector<uint8_t> px;

  Mask() = default;
  Mask(int64_t width, int64_t height)
      : w(width), h(height), px(static_cast<size_t>(width * height), 0) {}
  bool inside(int64_t i, int64_t j) const { return i >= 0 && j >= 0 && i < w && j < h; }
  uint8_t at(int64_t i, int64_t j) const { return px[static_cast<size_t>(j * w + i)]; }
  uint8_t &at(int64_t i, int64_t j) { return px[static_cast<size_t>(j * w + i)]; }
  bool operator==(const Mask &o) const { return w == o.w && h == o.h && px == o.px; }
};

// Channel 0 of img, any nonzero byte as set.
inline Mask snapshot(const ix_image *img) {
  Mask m(ix_image_get_width(img), ix_image_get_height(img));
  for (int64_t j = 0; j < m.h; ++j)
    for (int64_t i = 0; i < m.w; ++i)
      m.at(i, j) =
          ix_image_get_pixel_c(img, 0, static_cast<int32_t>(i), static_cast<int32_t>(j)) != 0;
  return m;
}

// Rows of '#' (set) and '.' (clear).
inline Mask parse(const std::vector<std::string> &rows) {
  Mask m(rows.empty() ? 0 : static_cast<int64_t>(rows[0].size()),
         static_cast<int64_t>(rows.size()));
  for (int64_t j = 0; j < m.h; ++j)
    for (int64_t i = 0; i < m.w; ++i)
      m.at(i, j) = rows[static_cast<size_t>(j)][static_cast<size_t>(i)] == '#';
  return m;
}

inline std::string ascii(const Mask &m) {
  std::string s;
  for (int64_t j = 0; j < m.h; ++j) {
    for (int64_t i = 0; i < m.w; ++i)
      s += m.at(i, j) ? '#' : '.';
    s += '\n';
  }
  return s;
}

// A mono image holding m; set pixels get `on` (255 for binary images).
inline Image make(const Mask &m, int32_t type = IX_TYPE_BINARY, uint8_t on = 255) {
  std::vector<uint8_t> data(m.px.size());
  for (size_t k = 0; k < data.size(); ++k)
    data[k] = m.px[k] ? on : 0;
  return Image(ix_image_import(0, IX_FORMAT_MONO, type, static_cast<uint32_t>(m.w),
                               static_cast<uint32_t>(m.h), data.empty() ? nullptr : data.data(),
                               static_cast<size_t>(m.w)));
}

// Each pixel set with probability percent / 100.
inline Mask random_mask(std::mt19937 &rng, int64_t w, int64_t h, int percent) {
  Mask m(w, h);
  for (auto &v : m.px)
    v = static_cast<int>(rng() % 100) < percent;
  return m;
}

struct Offset {
  int64_t dx, dy;
};

// The element's offsets B: a w x h rectangle with offsets -(n / 2) .. n - 1 -
// n / 2 per side, or the disc of odd diameter d = w | 1: the offsets of the
// d x d square whose centre lies within d / 2 of its centre.
inline std::vector<Offset> element(int32_t shape, int64_t w, int64_t h) {
  std::vector<Offset> b;
  if (shape == IX_SHAPE_RECT) {
    for (int64_t dy = -(h / 2); dy <= h - 1 - h / 2; ++dy)
      for (int64_t dx = -(w / 2); dx <= w - 1 - w / 2; ++dx)
        b.push_back({dx, dy});
  } else {
    const int64_t d = w | 1, r = d / 2;
    for (int64_t dy = -r; dy <= r; ++dy)
      for (int64_t dx = -r; dx <= r; ++dx)
        if (4 * (dx * dx + dy * dy) <= d * d)
          b.push_back({dx, dy});
  }
  return b;
}

// erosion(p) = min over b of X(p + b); outside reads `outside`.
inline Mask erode(const Mask &x, const std::vector<Offset> &b, bool outside) {
  Mask out(x.w, x.h);
  for (int64_t j = 0; j < x.h; ++j)
    for (int64_t i = 0; i < x.w; ++i) {
      bool all = true;
      for (size_t k = 0; all && k < b.size(); ++k) {
        const int64_t u = i + b[k].dx, v = j + b[k].dy;
        all = x.inside(u, v) ? x.at(u, v) != 0 : outside;
      }
      out.at(i, j) = all;
    }
  return out;
}

// dilation(p) = max over b of X(p - b); outside reads 0.
inline Mask dilate(const Mask &x, const std::vector<Offset> &b) {
  Mask out(x.w, x.h);
  for (int64_t j = 0; j < x.h; ++j)
    for (int64_t i = 0; i < x.w; ++i) {
      bool any = false;
      for (size_t k = 0; !any && k < b.size(); ++k) {
        const int64_t u = i - b[k].dx, v = j - b[k].dy;
        any = x.inside(u, v) && x.at(u, v) != 0;
      }
      out.at(i, j) = any;
    }
  return out;
}

// A piece of a mask: its pixels as a mask over its bounding box.
struct Piece {
  int64_t x = 0, y = 0; // box origin in the mask's coordinates
  Mask crop;
  int64_t pixels = 0;
};

// 8-connected pieces by flood fill from each unvisited set pixel in raster
// order, so the pieces come ordered by their first pixel.
inline std::vector<Piece> pieces(const Mask &m) {
  std::vector<Piece> out;
  std::vector<int64_t> label(m.px.size(), -1);
  for (int64_t j0 = 0; j0 < m.h; ++j0)
    for (int64_t i0 = 0; i0 < m.w; ++i0) {
      if (!m.at(i0, j0) || label[static_cast<size_t>(j0 * m.w + i0)] >= 0)
        continue;
      const int64_t id = static_cast<int64_t>(out.size());
      std::vector<Offset> stack{{i0, j0}}, members;
      label[static_cast<size_t>(j0 * m.w + i0)] = id;
      while (!stack.empty()) {
        const Offset p = stack.back();
        stack.pop_back();
        members.push_back(p);
        for (int64_t dy = -1; dy <= 1; ++dy)
          for (int64_t dx = -1; dx <= 1; ++dx) {
            const int64_t u = p.dx + dx, v = p.dy + dy;
            if (m.inside(u, v) && m.at(u, v) && label[static_cast<size_t>(v * m.w + u)] < 0) {
              label[static_cast<size_t>(v * m.w + u)] = id;
              stack.push_back({u, v});
            }
          }
      }
      int64_t x0 = m.w, y0 = m.h, x1 = -1, y1 = -1;
      for (const Offset &p : members) {
        x0 = std::min(x0, p.dx);
        y0 = std::min(y0, p.dy);
        x1 = std::max(x1, p.dx);
        y1 = std::max(y1, p.dy);
      }
      Piece piece;
      piece.x = x0;
      piece.y = y0;
      piece.crop = Mask(x1 - x0 + 1, y1 - y0 + 1);
      piece.pixels = static_cast<int64_t>(members.size());
      for (const Offset &p : members)
        piece.crop.at(p.dx - x0, p.dy - y0) = 1;
      out.push_back(std::move(piece));
    }
  return out;
}

} // namespace mref

#endif
