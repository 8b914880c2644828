// Synthetic camera scenes for tests: a textured background, textured objects
// pasted onto it, soft illumination changes and sensor noise, all from a
// deterministic generator so that every run sees the same pixels.
//
// Grey planes are host buffers (row-major, stride = width); to_image turns
// one into a mono image of the image layer at (0, 0).
#ifndef SCENE_FIXTURE_H
#define SCENE_FIXTURE_H

#include <cstdint>
#include <vector>

#include "ix.h"
#include "test_masks.h"

namespace scene {

using sw_test::Image;

// splitmix64: small, fast and the same on every platform.
class Rng {
public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in lo..hi, both included.
  int32_t uniform(int32_t lo, int32_t hi) {
    const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo + 1);
    return static_cast<int32_t>(lo + static_cast<int64_t>(next() % span));
  }
  // Approximately normal with standard deviation 65536 (Q16 of 1.0): the sum
  // of twelve uniform 16-bit values, centred.
  int32_t normal_q16() {
    int64_t sum = 0;
    for (int i = 0; i < 12; ++i)
      sum += static_cast<int64_t>(next() & 0xffff);
    return static_cast<int32_t>(sum - 12 * 32768);
  }

private:
  uint64_t state_;
};

inline uint8_t clamp_grey(int64_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

struct Plane {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> pixels;

  Plane() = default;
  Plane(int32_t w, int32_t h, uint8_t fill = 0)
      : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  bool inside(int32_t x, int32_t y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  uint8_t &at(int32_t x, int32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
  uint8_t at(int32_t x, int32_t y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A binary shape: a plane of 0 / 1 placed at (x, y) in the frame.
struct Shape {
  int32_t x = 0;
  int32_t y = 0;
  Plane mask;
  bool contains(int32_t fx, int32_t fy) const {
    return mask.inside(fx - x, fy - y) && mask.at(fx - x, fy - y) != 0;
  }
  int64_t area() const {
    int64_t n = 0;
    for (uint8_t v : mask.pixels)
      n += v != 0;
    return n;
  }
  ix_rect rect() const {
    return {x, y, static_cast<uint32_t>(mask.width), static_cast<uint32_t>(mask.height)};
  }
};

inline Image to_image(const Plane &p, uint64_t time, int32_t type = IX_TYPE_UINT8) {
  return Image(ix_image_import(time, IX_FORMAT_MONO, type, static_cast<uint32_t>(p.width),
                               static_cast<uint32_t>(p.height), p.pixels.data(),
                               static_cast<size_t>(p.width)));
}

// A mask image (binary, cropped to the shape) at the shape's frame position.
inline Image to_mask(const Shape &s, uint64_t time) {
  Plane bytes = s.mask;
  for (uint8_t &v : bytes.pixels)
    v = v != 0 ? 255 : 0;
  Image img = to_image(bytes, time, IX_TYPE_BINARY);
  ix_image_move(img.get(), s.x, s.y);
  return img;
}

// Smooth texture: random lattice values every `cell` pixels in lo..hi,
// bilinearly interpolated. The steepest slope is (hi - lo) / cell grey levels
// per pixel, so the texture's own edges stay weak for a large cell.
inline Plane value_noise(int32_t w, int32_t h, int32_t lo, int32_t hi, int32_t cell, Rng &rng) {
  const int32_t gw = w / cell + 2;
  const int32_t gh = h / cell + 2;
  std::vector<int32_t> lattice(static_cast<size_t>(gw) * gh);
  for (int32_t &v : lattice)
    v = rng.uniform(lo, hi);
  Plane p(w, h);
  for (int32_t y = 0; y < h; ++y) {
    const int32_t gy = y / cell;
    const int32_t fy = y % cell;
    for (int32_t x = 0; x < w; ++x) {
      const int32_t gx = x / cell;
      const int32_t fx = x % cell;
      const auto l = [&](int32_t i, int32_t j) {
        return static_cast<int64_t>(lattice[static_cast<size_t>(j) * gw + i]);
      };
      const int64_t top = l(gx, gy) * (cell - fx) + l(gx + 1, gy) * fx;
      const int64_t bottom = l(gx, gy + 1) * (cell - fx) + l(gx + 1, gy + 1) * fx;
      const int64_t den = static_cast<int64_t>(cell) * cell;
      p.at(x, y) = clamp_grey((top * (cell - fy) + bottom * fy + den / 2) / den);
    }
  }
  return p;
}

// Object texture: a checkerboard of cell x cell squares alternating between
// `dark` and `bright`, each square shifted by up to +-cell_jitter and each
// pixel by up to +-pixel_jitter grey levels.
inline Plane checker_texture(int32_t w, int32_t h, int32_t cell, int32_t dark, int32_t bright,
                             int32_t cell_jitter, int32_t pixel_jitter, Rng &rng) {
  const int32_t cw = w / cell + 1;
  const int32_t ch = h / cell + 1;
  std::vector<int32_t> shift(static_cast<size_t>(cw) * ch);
  for (int32_t &v : shift)
    v = rng.uniform(-cell_jitter, cell_jitter);
  Plane p(w, h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const int32_t i = x / cell;
      const int32_t j = y / cell;
      const int32_t base = ((i + j) & 1) != 0 ? bright : dark;
      p.at(x, y) = clamp_grey(base + shift[static_cast<size_t>(j) * cw + i] +
                              rng.uniform(-pixel_jitter, pixel_jitter));
    }
  return p;
}

// Filled ellipse inscribed in a w x h box at (x, y).
inline Shape ellipse(int32_t x, int32_t y, int32_t w, int32_t h) {
  Shape s;
  s.x = x;
  s.y = y;
  s.mask = Plane(w, h);
  // Inside when (2i + 1 - w)^2 h^2 + (2j + 1 - h)^2 w^2 <= w^2 h^2, pixel
  // centres against the box's inscribed ellipse.
  const int64_t w2 = static_cast<int64_t>(w) * w;
  const int64_t h2 = static_cast<int64_t>(h) * h;
  for (int32_t j = 0; j < h; ++j)
    for (int32_t i = 0; i < w; ++i) {
      const int64_t dx = 2 * i + 1 - w;
      const int64_t dy = 2 * j + 1 - h;
      s.mask.at(i, j) = dx * dx * h2 + dy * dy * w2 <= w2 * h2 ? 1 : 0;
    }
  return s;
}

// Paste the texture's pixels where the shape is set; the texture is aligned
// with the shape's box.
inline void paste(Plane &frame, const Plane &texture, const Shape &shape) {
  for (int32_t j = 0; j < shape.mask.height; ++j)
    for (int32_t i = 0; i < shape.mask.width; ++i)
      if (shape.mask.at(i, j) != 0 && frame.inside(shape.x + i, shape.y + j))
        frame.at(shape.x + i, shape.y + j) = texture.at(i, j);
}

// Soft illumination change: every pixel left of column `edge` is shifted by
// `depth` grey levels, fading linearly to 0 over the `ramp` columns before
// `edge` (a shadow or a cloud border, without a sharp edge).
inline void shade_left(Plane &frame, int32_t edge, int32_t ramp, int32_t depth) {
  for (int32_t y = 0; y < frame.height; ++y)
    for (int32_t x = 0; x < frame.width && x < edge; ++x) {
      const int32_t d = x >= edge - ramp ? depth * (edge - x) / (ramp + 1) : depth;
      frame.at(x, y) = clamp_grey(static_cast<int64_t>(frame.at(x, y)) + d);
    }
}

// Sensor noise of standard deviation noise_q16 grey levels (Q16, the unit of
// the frame's noise level), added to every pixel and rounded.
inline void add_noise(Plane &frame, int32_t noise_q16, Rng &rng) {
  for (uint8_t &v : frame.pixels) {
    const int64_t n = static_cast<int64_t>(rng.normal_q16()) * noise_q16;
    const int64_t rounded =
        n >= 0 ? (n + (INT64_C(1) << 31)) >> 32 : -((-n + (INT64_C(1) << 31)) >> 32);
    v = clamp_grey(static_cast<int64_t>(v) + rounded);
  }
}

} // namespace scene

#endif
