// Geometry of masks (bounding box, centroid) and rectangle arithmetic.
// Rectangle edges are formed in int64: x + width reaches 2^32 + 2^31.
#include <algorithm>
#include <climits>
#include <cstring>

#include "ix_internal.h"
#include "ix_kernels.h"

namespace {

// Reductions run on blocks (ix_kernels.h); the tail of a row is zero-filled,
// which adds nothing.
using ix::kBlock;
using ix::or_block;

bool any_set(const uint8_t *r, int64_t n) {
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if (or_block(r + i) != 0) {
      return true;
    }
  }
  uint8_t t[kBlock] = {};
  std::memcpy(t, r + i, static_cast<size_t>(n - i));
  return or_block(t) != 0;
}

// Number of set pixels of a block and the sum of their indices in it
// (at most 32 * 31 / 2): a byte mask ANDed with 1 and with the index, summed
// in wide lanes (a form GCC vectorises).
inline void moments_block(const uint8_t *r, uint32_t &count, uint32_t &index_sum) {
  uint32_t c = 0, s = 0;
  for (int j = 0; j < kBlock; ++j) {
    const uint32_t m = r[j] != 0 ? 0xffu : 0u;
    c += m & 1u;
    s += m & static_cast<uint32_t>(j);
  }
  count = c;
  index_sum = s;
}

// Adds the row's set pixels to n and their column indices to sx.
IX_DISPATCH
void moments_row(const uint8_t *r, int64_t w, uint64_t &n, uint64_t &sx) {
  uint32_t c = 0, s = 0;
  int64_t i = 0;
  for (; i + kBlock <= w; i += kBlock) {
    moments_block(r + i, c, s);
    n += c;
    sx += s + static_cast<uint64_t>(i) * c;
  }
  if (i < w) {
    uint8_t t[kBlock] = {};
    std::memcpy(t, r + i, static_cast<size_t>(w - i));
    moments_block(t, c, s);
    n += c;
    sx += s + static_cast<uint64_t>(i) * c;
  }
}

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
}

uint32_t clamp_u32(int64_t v) {
  return static_cast<uint32_t>(std::min<int64_t>(UINT32_MAX, std::max<int64_t>(0, v)));
}

bool rect_empty(const ix_rect &r) {
  return r.width == 0 || r.height == 0;
}

} // namespace

extern "C" {

int32_t ix_geom_box(const ix_image *img, ix_rect *out) {
  if (!ix::has_channel(img, 0) || out == nullptr || ix::empty(img)) {
    return 0;
  }
  const int64_t w = img->width, h = img->height;
  int64_t x0 = w, x1 = -1, y0 = -1, y1 = -1;
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t *r = ix::row(img, 0, y);
    if (!any_set(r, w)) {
      continue;
    }
    if (y0 < 0) {
      y0 = y;
    }
    y1 = y;
    // Only columns that would widen the box are searched.
    for (int64_t i = 0; i < x0; ++i) {
      if (r[i] != 0) {
        x0 = i;
        break;
      }
    }
    for (int64_t i = w - 1; i > x1; --i) {
      if (r[i] != 0) {
        x1 = i;
        break;
      }
    }
  }
  if (y0 < 0) {
    return 0;
  }
  *out = ix_rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                 static_cast<uint32_t>(x1 - x0 + 1), static_cast<uint32_t>(y1 - y0 + 1)};
  return 1;
}

int32_t ix_geom_centroid(const ix_image *img, ix_point *out) {
  if (!ix::has_channel(img, 0) || out == nullptr || ix::empty(img)) {
    return 0;
  }
  const int64_t w = img->width, h = img->height;
  // n <= 2^28 and the index sums < 2^44, so sum * 65536 fits 64 bits.
  uint64_t n = 0, sx = 0, sy = 0;
  for (int64_t y = 0; y < h; ++y) {
    const uint64_t before = n;
    moments_row(ix::row(img, 0, y), w, n, sx);
    sy += static_cast<uint64_t>(y) * (n - before);
  }
  if (n == 0) {
    return 0;
  }
  // Q16 of a position beyond 32767 pixels does not fit int32: saturate.
  const uint64_t cx = (sx * 65536 + n / 2) / n, cy = (sy * 65536 + n / 2) / n;
  out->x = static_cast<int32_t>(std::min<uint64_t>(cx, INT32_MAX));
  out->y = static_cast<int32_t>(std::min<uint64_t>(cy, INT32_MAX));
  return 1;
}

int32_t ix_rect_clip(const ix_rect *a, const ix_rect *b, int32_t op, ix_rect *out) {
  if (a == nullptr || b == nullptr || out == nullptr ||
      (op != IX_RECT_INTERSECT && op != IX_RECT_UNION)) {
    return 0;
  }
  const ix_rect ra = *a, rb = *b; // out may alias either
  ix_rect r;
  if (op == IX_RECT_INTERSECT) {
    const int64_t x0 = std::max(ra.x, rb.x), y0 = std::max(ra.y, rb.y);
    const int64_t x1 = std::min<int64_t>(static_cast<int64_t>(ra.x) + ra.width,
                                         static_cast<int64_t>(rb.x) + rb.width);
    const int64_t y1 = std::min<int64_t>(static_cast<int64_t>(ra.y) + ra.height,
                                         static_cast<int64_t>(rb.y) + rb.height);
    if (x1 <= x0 || y1 <= y0) {
      r = ix_rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), 0, 0};
    } else { // no wider than either rectangle
      r = ix_rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0),
                  static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0)};
    }
  } else if (rect_empty(rb)) {
    r = ra;
  } else if (rect_empty(ra)) {
    r = rb;
  } else {
    const int64_t x0 = std::min(ra.x, rb.x), y0 = std::min(ra.y, rb.y);
    const int64_t x1 = std::max<int64_t>(static_cast<int64_t>(ra.x) + ra.width,
                                         static_cast<int64_t>(rb.x) + rb.width);
    const int64_t y1 = std::max<int64_t>(static_cast<int64_t>(ra.y) + ra.height,
                                         static_cast<int64_t>(rb.y) + rb.height);
    r = ix_rect{static_cast<int32_t>(x0), static_cast<int32_t>(y0), clamp_u32(x1 - x0),
                clamp_u32(y1 - y0)};
  }
  *out = r;
  return rect_empty(r) ? 0 : 1;
}

void ix_rect_resize(ix_rect *r, int32_t n) {
  if (r == nullptr) {
    return;
  }
  const int64_t grow = 2 * static_cast<int64_t>(n);
  r->x = clamp_i32(static_cast<int64_t>(r->x) - n);
  r->y = clamp_i32(static_cast<int64_t>(r->y) - n);
  r->width = clamp_u32(static_cast<int64_t>(r->width) + grow);
  r->height = clamp_u32(static_cast<int64_t>(r->height) + grow);
}

} // extern "C"
