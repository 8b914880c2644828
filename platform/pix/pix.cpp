// 4-connected scanline fill of a binary raster.
#include "pix.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

// A pixel in a row next to a filled run, still to be examined. Each entry
// starts a maximal stretch of fillable pixels seen from one filled run, so
// the stack holds at most one entry per adjacency between runs of
// neighbouring rows: bounded by the number of runs (the run graph is
// planar), not by the number of pixels.
struct Seed {
  int32_t x;
  int32_t y;
};

class Filler {
public:
  Filler(uint8_t *dst, int32_t dst_stride, const uint8_t *src, int32_t src_stride, int32_t width,
         int32_t height)
      : dst_(dst), src_(src), dst_stride_(dst_stride), src_stride_(src_stride), width_(width),
        height_(height) {}

  int64_t run(int32_t x, int32_t y) {
    stack_.push_back({x, y});
    int64_t filled = 0;
    while (!stack_.empty()) {
      const Seed s = stack_.back();
      stack_.pop_back();
      const uint8_t *srow = src_row(s.y);
      uint8_t *drow = dst_row(s.y);
      // Filled since it was pushed (reached through another run).
      if (!fillable(srow, drow, s.x)) {
        continue;
      }
      int32_t l = s.x, r = s.x;
      while (l > 0 && fillable(srow, drow, l - 1)) {
        --l;
      }
      while (r + 1 < width_ && fillable(srow, drow, r + 1)) {
        ++r;
      }
      for (int32_t i = l; i <= r; ++i) {
        drow[i] = 255;
      }
      filled += r - l + 1;
      if (s.y > 0) {
        push_runs(l, r, s.y - 1);
      }
      if (s.y + 1 < height_) {
        push_runs(l, r, s.y + 1);
      }
    }
    return filled;
  }

private:
  const uint8_t *src_row(int32_t y) const {
    return src_ + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(src_stride_);
  }
  uint8_t *dst_row(int32_t y) const {
    return dst_ + static_cast<ptrdiff_t>(y) * static_cast<ptrdiff_t>(dst_stride_);
  }
  // Set in src and not yet filled. A nonzero dst pixel counts as filled.
  static bool fillable(const uint8_t *srow, const uint8_t *drow, int32_t x) {
    return srow[x] != 0 && drow[x] == 0;
  }

  // One seed per stretch of fillable pixels of row y within columns [l, r]:
  // every such stretch touches the filled run above or below it.
  void push_runs(int32_t l, int32_t r, int32_t y) {
    const uint8_t *srow = src_row(y);
    const uint8_t *drow = dst_row(y);
    int32_t i = l;
    while (i <= r) {
      if (!fillable(srow, drow, i)) {
        ++i;
        continue;
      }
      stack_.push_back({i, y});
      while (i <= r && fillable(srow, drow, i)) {
        ++i;
      }
    }
  }

  uint8_t *dst_;
  const uint8_t *src_;
  int32_t dst_stride_, src_stride_, width_, height_;
  std::vector<Seed> stack_;
};

} // namespace

extern "C" {

int32_t pix_fill_4conn_bin(uint8_t *dst, int32_t dst_stride, const uint8_t *src, int32_t src_stride,
                           int32_t width, int32_t height, int32_t x, int32_t y) {
  if (dst == nullptr || src == nullptr || width < 0 || height < 0 || dst_stride < width ||
      src_stride < width) {
    return -1;
  }
  if (x < 0 || y < 0 || x >= width || y >= height) {
    return 0;
  }
  if (src[static_cast<ptrdiff_t>(y) * src_stride + x] == 0) {
    return 0;
  }
  try {
    Filler filler(dst, dst_stride, src, src_stride, width, height);
    const int64_t filled = filler.run(x, y);
    return filled > INT32_MAX ? INT32_MAX : static_cast<int32_t>(filled);
  } catch (const std::bad_alloc &) {
    // Out of memory for the seed stack: the region is only partly filled.
    return -1;
  }
}

} // extern "C"
