// Masks for the tests: an owner for ix images, binary masks drawn as ASCII
// art ('#' set, anything else clear) or as filled rectangles and placed in
// the frame, and a mask read back as ASCII art.
#ifndef TEST_MASKS_H
#define TEST_MASKS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ix.h"
#include "ix_own.h"

namespace sw_test {

using Image = ix::ImagePtr;

// ASCII art, one string a row.
using Rows = std::vector<std::string>;

// w x h, every pixel set.
inline Rows solid(int w, int h) {
  return Rows(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '#'));
}

// A binary mask from ASCII art, placed at (x, y) of the frame and stamped
// with time. The first row gives the width; shorter rows are clear to it,
// longer ones cut. The caller frees the mask.
inline ix_image *make_mask(const Rows &rows, int32_t x, int32_t y, uint64_t time) {
  const size_t w = rows.empty() ? 0 : rows[0].size();
  std::vector<uint8_t> px;
  px.reserve(w * rows.size());
  for (const std::string &row : rows) {
    for (size_t i = 0; i < w; ++i) {
      px.push_back(i < row.size() && row[i] == '#' ? 255 : 0);
    }
  }
  ix_image *img = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(w),
                                  static_cast<uint32_t>(rows.size()), px.data(), w);
  ix_image_move(img, x, y);
  return img;
}

// make_mask, owned.
inline Image art(const Rows &rows, int32_t x, int32_t y, uint64_t time) {
  return Image(make_mask(rows, x, y, time));
}

// A binary mask on rectangle r (frame pixels), all set or all clear.
inline Image filled(const ix_rect &r, bool set, uint64_t time) {
  Image img(ix_image_create(time, IX_FORMAT_MONO, IX_TYPE_BINARY, r.width, r.height, 0));
  ix_image_move(img.get(), r.x, r.y);
  if (set) {
    ix_logic_single(img.get(), 0, IX_LOGIC_INVERT);
  }
  return img;
}

// Channel 0 as ASCII art ('#' nonzero, '.' zero); no rows for an empty
// image or one that cannot be read.
inline Rows to_art(const ix_image *img) {
  const uint32_t w = ix_image_get_width(img);
  const uint32_t h = ix_image_get_height(img);
  std::vector<uint8_t> data(static_cast<size_t>(w) * h);
  Rows rows;
  if (w == 0 || h == 0 || ix_image_export(img, 0, data.data(), w) != 1) {
    return rows;
  }
  for (uint32_t j = 0; j < h; ++j) {
    std::string row;
    for (uint32_t i = 0; i < w; ++i) {
      row += data[j * w + i] != 0 ? '#' : '.';
    }
    rows.push_back(row);
  }
  return rows;
}

} // namespace sw_test

#endif
