// Background model: learning outside the objects, and the foreground computed
// block by block, at most once per block and frame.
#include "sw_background.h"
#include "sw_tools.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "ix_dispatch.h"
#include "ix_rows.h"
#include "ix_words.h"
#include "noise.h"
#include "sw_fixed.h"

namespace {

constexpr const char *kSourceFile = "src/sw_background";
constexpr int32_t kFullScale = 65536;              // Q16 value of a set binary pixel
constexpr int32_t kBlockSize = 8;                  // pixels
constexpr int32_t kSmallBlockSize = 4;             // pixels, for frames below kSmallFrameSide
constexpr int32_t kSmallFrameSide = 48;            // pixels, in either side
constexpr int32_t kUpdateRate = 6554;              // Q16 0.1
constexpr int32_t kPyramidPercent = 15;            // objects from 15 % of the smaller frame side
constexpr int32_t kMinPyramidSide = 5;             // pixels; smaller areas keep full resolution
constexpr int32_t kMinDebugPyramidSide = 4;        // pixels
constexpr int32_t kSurroundingsShape = 5;          // pixels: object pixels this near block learning
constexpr int32_t kEdgeSupportShape = 3;           // pixels: an edge change supports its neighbours
constexpr int32_t kReach = kSurroundingsShape / 2; // pixels on each side of the centre
// Finetuning scratch: the ring of dilated rows, one padded row, one row of zeros.
constexpr int32_t kRowSlots = kSurroundingsShape + 2;

// Blocks along one side: side / s, less one when the remainder is under half
// a block (the last block then absorbs it). At least one block, so that tiny
// frames still have a block to index.
int32_t grid_count(int32_t side, int32_t s) {
  int32_t count = side / s;
  if (side % s < s / 2) {
    --count;
  }
  return count < 1 ? 1 : count;
}

// A rectangle side taken as a signed size; sides of 2^31 and more count as
// negative, that is as no size at all.
int32_t signed_side(uint32_t side) {
  return side > static_cast<uint32_t>(INT32_MAX) ? -1 : static_cast<int32_t>(side);
}

// min(largest width, largest height) over the rectangles that overlap u, less
// expand: the object size near u. The rectangles' own sides count, not those
// of their overlap with u.
int64_t object_size_near(ix_rect **rects, int32_t n, const ix_rect *u, int32_t expand) {
  int32_t wmax = 0;
  int32_t hmax = 0;
  for (int32_t i = 0; rects != nullptr && i < n; ++i) {
    if (rects[i] == nullptr) {
      continue;
    }
    ix_rect overlap;
    ix_rect_clip(rects[i], u, IX_RECT_INTERSECT, &overlap);
    if (overlap.width == 0 && overlap.height == 0) {
      continue;
    }
    const int32_t w = signed_side(rects[i]->width);
    const int32_t h = signed_side(rects[i]->height);
    if (w > wmax) {
      wmax = w;
    }
    if (h > hmax) {
      hmax = h;
    }
  }
  return static_cast<int64_t>(wmax < hmax ? wmax : hmax) - expand;
}

// Row kernels of this file run on blocks of kRun bytes (loops of fixed trip
// count, which GCC vectorises also at -O2). A row of at least kRun bytes ends
// with the block of its last kRun bytes, which overlaps the one before: the
// kernels that can take it compute each output from inputs they do not
// write, or OR into it, so doing the overlap twice changes nothing. Shorter
// rows go one by one.
constexpr int kRun = 32;

// Start of the block that begins at or before i in a row of n >= kRun
// bytes, the last one moved back to end with the row.
inline int64_t block_at(int64_t i, int64_t n) {
  return i + kRun <= n ? i : n - kRun;
}

// Calls at(k) for every k < n: in blocks of kRun (a fixed trip count the
// compiler vectorises), the last block overlapping the one before, so at
// must write the same bytes when called twice for an index; rows shorter
// than kRun one index at a time.
template <typename At> inline void each_in_blocks(int64_t n, At &&at) {
  int64_t i = 0;
  for (; n >= kRun && i < n; i += kRun) {
    const int64_t k = block_at(i, n);
    for (int j = 0; j < kRun; ++j) {
      at(k + j);
    }
  }
  for (; i < n; ++i) {
    at(i);
  }
}

// Whether any of the n bytes at p is nonzero.
IX_DISPATCH
bool any_set(const uint8_t *__restrict p, int64_t n) {
  uint8_t acc = 0;
  int64_t i = 0;
  for (; n >= kRun && i < n; i += kRun) {
    const uint8_t *q = p + block_at(i, n);
    for (int j = 0; j < kRun; ++j) {
      acc = static_cast<uint8_t>(acc | q[j]);
    }
  }
  for (; i < n; ++i) {
    acc = static_cast<uint8_t>(acc | p[i]);
  }
  return acc != 0;
}

// Whether all kRun bytes at p are nonzero (0 / 255 bytes: their AND is 255).
inline bool all_set(const uint8_t *__restrict p) {
  uint8_t acc = 255;
  for (int j = 0; j < kRun; ++j) {
    acc = static_cast<uint8_t>(acc & p[j]);
  }
  return acc == 255;
}

// any_set four bytes at a time, for cores without vector units.
bool any_set_words(const uint8_t *__restrict p, int64_t n) {
  int64_t i = ix::head_of(p, n);
  if (any_set(p, i)) {
    return true;
  }
  ix::Word acc = 0;
  for (; i + 4 <= n; i += 4) {
    acc |= ix::load_word(p + i);
  }
  return acc != 0 || any_set(p + i, n - i);
}

// d = a | b | c | e | f.
IX_DISPATCH
void or5_row(uint8_t *__restrict d, const uint8_t *__restrict a, const uint8_t *__restrict b,
             const uint8_t *__restrict c, const uint8_t *__restrict e, const uint8_t *__restrict f,
             int64_t n) {
  each_in_blocks(n,
                 [&](int64_t i) { d[i] = static_cast<uint8_t>(a[i] | b[i] | c[i] | e[i] | f[i]); });
}

// d[i] = p[i] | ... | p[i + 4] for i < n (p holds n + 4 bytes). Without
// vector units, and with d and p at the same offset within a word, four
// outputs per step from two words of p: byte j of the result ORs bytes j..j+4,
// that is w0 shifted down by 0..3 bytes with w1's low bytes shifted in, and w1.
void or5_window(uint8_t *__restrict d, const uint8_t *__restrict p, int64_t n) {
  if (!ix::kWordRows || ix::misalign(d) != ix::misalign(p)) {
    or5_row(d, p, p + 1, p + 2, p + 3, p + 4, n);
    return;
  }
  int64_t i = ix::head_of(d, n);
  or5_row(d, p, p + 1, p + 2, p + 3, p + 4, i);
  for (; i + 4 <= n; i += 4) {
    const ix::Word w0 = ix::load_word(p + i), w1 = ix::load_word(p + i + 4);
    ix::store_word(d + i,
                   w0 | w1 | (w0 >> 8 | w1 << 24) | (w0 >> 16 | w1 << 16) | (w0 >> 24 | w1 << 8));
  }
  or5_row(d + i, p + i, p + i + 1, p + i + 2, p + i + 3, p + i + 4, n - i);
}

// d |= 255 where a | b | c | e | f is 0; returns the OR of what it set. The
// inputs are 0 / 255 bytes (ORs of a binary image that ix operations wrote),
// so "255 where the OR is 0" is the OR's complement.
IX_DISPATCH
uint8_t mark_clear_row(uint8_t *__restrict d, const uint8_t *__restrict a,
                       const uint8_t *__restrict b, const uint8_t *__restrict c,
                       const uint8_t *__restrict e, const uint8_t *__restrict f, int64_t n) {
  uint8_t acc = 0;
  int64_t i = 0;
  for (; n >= kRun && i < n; i += kRun) {
    const int64_t at = block_at(i, n);
    for (int j = 0; j < kRun; ++j) {
      const int64_t k = at + j;
      const auto clear = static_cast<uint8_t>(~(a[k] | b[k] | c[k] | e[k] | f[k]));
      d[k] = static_cast<uint8_t>(d[k] | clear);
      acc = static_cast<uint8_t>(acc | clear);
    }
  }
  for (; i < n; ++i) {
    const auto clear = static_cast<uint8_t>(~(a[i] | b[i] | c[i] | e[i] | f[i]));
    d[i] = static_cast<uint8_t>(d[i] | clear);
    acc = static_cast<uint8_t>(acc | clear);
  }
  return acc;
}

// mark_clear_row four bytes at a time where all six rows share their offset
// within a word (cores without vector units).
uint8_t mark_clear_words(uint8_t *__restrict d, const uint8_t *__restrict a,
                         const uint8_t *__restrict b, const uint8_t *__restrict c,
                         const uint8_t *__restrict e, const uint8_t *__restrict f, int64_t n) {
  const uintptr_t at = ix::misalign(d);
  if (!ix::kWordRows || ix::misalign(a) != at || ix::misalign(b) != at || ix::misalign(c) != at ||
      ix::misalign(e) != at || ix::misalign(f) != at) {
    return mark_clear_row(d, a, b, c, e, f, n);
  }
  int64_t i = ix::head_of(d, n);
  uint8_t acc = mark_clear_row(d, a, b, c, e, f, i);
  ix::Word wacc = 0;
  for (; i + 4 <= n; i += 4) {
    const ix::Word clear = ~(ix::load_word(a + i) | ix::load_word(b + i) | ix::load_word(c + i) |
                             ix::load_word(e + i) | ix::load_word(f + i));
    ix::store_word(d + i, ix::load_word(d + i) | clear);
    wacc |= clear;
  }
  acc = static_cast<uint8_t>(acc | mark_clear_row(d + i, a + i, b + i, c + i, e + i, f + i, n - i));
  return static_cast<uint8_t>(acc | (wacc != 0 ? 255 : 0));
}

// Per frame row, the columns [lo, hi) that the finetuning's masks' rectangles
// cover over it (none when lo >= hi): two int32 per row after the scratch rows.
int32_t *row_spans(sw_background *bg) {
  return reinterpret_cast<int32_t *>(bg->rows + static_cast<size_t>(kRowSlots) * bg->row_bytes);
}

// Per frame row y, after the spans: the hull [lo, hi) of the spans of rows
// y - kReach .. y + kReach (none when lo >= hi), for the finetuning's edge
// tests; written by mark_surroundings for its call.
int32_t *window_spans(sw_background *bg) {
  return row_spans(bg) + 2 * static_cast<size_t>(ix_image_get_height(bg->object_union));
}

// ---- the union of a frame's rectangles, band by band ----

// Columns [x0, x1) of one run of a row's union.
struct Run {
  int32_t x0, x1;
};

// Working lists of spread_bands for n rectangles in bg->spread (grown by
// half again when a frame needs more; false when memory runs out).
bool reserve_spread(sw_background *bg, int32_t n) {
  const size_t need =
      static_cast<size_t>(n) * (sizeof(ix_rect) + 2 * sizeof(int32_t) + sizeof(Run)) +
      (static_cast<size_t>(n) + 2) * sizeof(ix_rect);
  if (need <= bg->spread_bytes) {
    return true;
  }
  const size_t grown = need + need / 2;
  void *p = sw_tools_realloc(bg->spread, grown);
  if (p == nullptr) {
    return false;
  }
  bg->spread = static_cast<uint8_t *>(p);
  bg->spread_bytes = grown;
  return true;
}

ix_rect *spread_rects(sw_background *bg) {
  return reinterpret_cast<ix_rect *>(bg->spread);
}

// After spread_bands' lists for n rectangles: room for n + 2 more (the
// update's gaps of one band).
ix_rect *gap_rects(sw_background *bg, int32_t n) {
  return reinterpret_cast<ix_rect *>(
      bg->spread + static_cast<size_t>(n) * (sizeof(ix_rect) + 2 * sizeof(int32_t) + sizeof(Run)));
}

// Calls band(y0, y1, runs, m) for each band of rows [y0, y1), top to bottom,
// over which the same rectangles of rs[0..n-1] (inside the frame, not empty;
// the first n of spread_rects, which this sorts by left edge) lie, with the
// m >= 1 disjoint column runs of their union, left to right. Rows no
// rectangle covers are skipped. Each pixel of the union is thus visited once
// however much the rectangles overlap (grown silhouettes overlap a lot).
// The rectangles are sorted once, so each band's runs come out in order from
// one pass over them (no sort per band).
template <typename Band> void spread_bands(sw_background *bg, int32_t n, const Band &band) {
  ix_rect *rs = spread_rects(bg);
  auto *edges = reinterpret_cast<int32_t *>(bg->spread + static_cast<size_t>(n) * sizeof(ix_rect));
  Run *runs = reinterpret_cast<Run *>(edges + 2 * static_cast<size_t>(n));
  std::sort(rs, rs + n, [](const ix_rect &a, const ix_rect &b) { return a.x < b.x; });
  for (int32_t i = 0; i < n; ++i) {
    edges[2 * i] = rs[i].y;
    edges[2 * i + 1] = rs[i].y + static_cast<int32_t>(rs[i].height);
  }
  std::sort(edges, edges + 2 * n);
  const int32_t ne = static_cast<int32_t>(std::unique(edges, edges + 2 * n) - edges);
  for (int32_t e = 0; e + 1 < ne; ++e) {
    const int32_t y0 = edges[e], y1 = edges[e + 1];
    int32_t m = 0;
    for (int32_t i = 0; i < n; ++i) {
      if (rs[i].y <= y0 && rs[i].y + static_cast<int32_t>(rs[i].height) >= y1) {
        const int32_t x0 = rs[i].x, x1 = rs[i].x + static_cast<int32_t>(rs[i].width);
        if (m > 0 && x0 <= runs[m - 1].x1) {
          runs[m - 1].x1 = std::max(runs[m - 1].x1, x1);
        } else {
          runs[m++] = {x0, x1};
        }
      }
    }
    if (m > 0) {
      band(y0, y1, runs, m);
    }
  }
}

// The finetuning's pixels of the n grown rectangles in spread_rects (inside
// the frame): learn[p] |= 255 for every p of a rectangle r with no pixel of
// `objects` within kReach rows and columns that also lies in r. Away from
// r's edges the window lies inside r (or outside the frame, where there are
// no object pixels), so there the test is the same for every rectangle:
// the complement of a kSurroundingsShape square dilation of the objects,
// computed once over the union, separably through bg->rows. Only the pixels
// within kReach of a rectangle's edge may see an object pixel beyond it;
// those are tested one by one inside their rectangle. Sets *any when it sets
// a pixel.
void mark_surroundings(sw_background *bg, int32_t n, bool *any) {
  int32_t us = 0, ls = 0;
  const uint8_t *objects = ix_image_read_pixels_c(bg->object_union, 0, &us);
  uint8_t *learn = ix_image_write_pixels_c(bg->surroundings, 0, &ls);
  const int64_t fw = ix_image_get_width(bg->object_union);
  const int64_t fh = ix_image_get_height(bg->object_union);
  const ix_rect *rs = spread_rects(bg);
  int64_t cx0 = fw, cx1 = 0;
  for (int32_t i = 0; i < n; ++i) {
    cx0 = std::min<int64_t>(cx0, rs[i].x);
    cx1 = std::max<int64_t>(cx1, static_cast<int64_t>(rs[i].x) + rs[i].width);
  }
  const int64_t w = cx1 - cx0;
  // The scratch rows start at the output's offset within a word (rows of
  // whole words, see sw_background_create; frame rows of whole words too),
  // so that the word kernels find all their rows aligned alike.
  const uintptr_t at = ix::misalign(learn + cx0);
  // The padded row holds columns cx0 - kReach .. cx1 + kReach of a row of
  // objects, 0 beyond the frame.
  uint8_t *padded = bg->rows + static_cast<size_t>(kSurroundingsShape) * bg->row_bytes + at;
  const int64_t in0 = std::max<int64_t>(0, cx0 - kReach);
  const int64_t in1 = std::min<int64_t>(fw, cx1 + kReach);
  std::memset(padded, 0, static_cast<size_t>(w + 2 * kReach));
  // Ring slot k % kSurroundingsShape holds the horizontal OR of frame row k.
  auto slot = [&](int64_t k) {
    return bg->rows + static_cast<size_t>(k % kSurroundingsShape) * bg->row_bytes + at;
  };
  // Most rows hold no object pixel: such a row's slot is the row of zeros,
  // and an output row whose window holds only such rows is clear throughout.
  const uint8_t *zeros = padded + bg->row_bytes;
  const int32_t *spans = row_spans(bg);
  const uint8_t *ring[kSurroundingsShape] = {};
  auto horizontal = [&](int64_t k) {
    const uint8_t *in = objects + k * us;
    // Only the columns of the masks' rectangles over the row can be set.
    const int64_t lo = std::max<int64_t>(in0, spans[2 * k]);
    const int64_t hi = std::min<int64_t>(in1, spans[2 * k + 1]);
    const uint8_t *part = in + lo;
    if (lo >= hi || !(ix::kWordRows ? any_set_words(part, hi - lo) : any_set(part, hi - lo))) {
      ring[k % kSurroundingsShape] = zeros;
      return;
    }
    std::memcpy(padded + (in0 - (cx0 - kReach)), in + in0, static_cast<size_t>(in1 - in0));
    or5_window(slot(k), padded, w);
    ring[k % kSurroundingsShape] = slot(k);
  };
  int64_t built = 0; // frame rows below it are in the ring
  uint8_t seen = 0;
  spread_bands(bg, n, [&](int32_t y0, int32_t y1, const Run *runs, int32_t m) {
    for (int64_t y = y0; y < y1; ++y) {
      const int64_t first = std::max<int64_t>(0, y - kReach);
      const int64_t last = std::min<int64_t>(fh - 1, y + kReach);
      built = std::max(built, first);
      for (; built <= last; ++built) {
        horizontal(built);
      }
      // OR of the ring rows first..last; rows outside the frame count as 0.
      const uint8_t *src[kSurroundingsShape] = {};
      int c = 0;
      bool near = false;
      for (int64_t k = first; k <= last; ++k) {
        src[c++] = ring[k % kSurroundingsShape];
        near = near || src[c - 1] != zeros;
      }
      uint8_t *out = learn + y * ls;
      for (int32_t j = 0; j < m; ++j) {
        const int64_t x0 = runs[j].x0, len = runs[j].x1 - runs[j].x0;
        if (!near) {
          std::memset(out + x0, 255, static_cast<size_t>(len));
          seen = 255;
          continue;
        }
        const int64_t o = x0 - cx0;
        seen = static_cast<uint8_t>(seen | (ix::kWordRows ? mark_clear_words : mark_clear_row)(
                                               out + x0, src[0] + o, src[c > 1 ? 1 : 0] + o,
                                               src[c > 2 ? 2 : 0] + o, src[c > 3 ? 3 : 0] + o,
                                               src[c > 4 ? 4 : 0] + o, len));
      }
    }
  });
  // Pixels within kReach of a rectangle's edge that stayed clear: learned
  // when their window holds no object pixel inside that rectangle. An edge
  // on the frame's border has nothing beyond it: near it the window inside
  // the rectangle is the window inside the frame, which the union tested.
  // Whether the hull of the masks' rectangles over the frame rows within
  // kReach of row y reaches columns [xa, xb): where it does not, the window
  // of every pixel of row y in columns [xa + kReach, xb - kReach) holds no
  // object pixel, so the union set those pixels already (their test is
  // skipped without reading the row, which has left the cache by now).
  int32_t *hull = window_spans(bg);
  for (int64_t y = 0; y < fh; ++y) {
    int32_t lo = 0, hi = 0;
    for (int64_t k = std::max<int64_t>(0, y - kReach); k <= std::min(fh - 1, y + kReach); ++k) {
      if (spans[2 * k] < spans[2 * k + 1]) {
        lo = lo < hi ? std::min(lo, spans[2 * k]) : spans[2 * k];
        hi = std::max(hi, spans[2 * k + 1]);
      }
    }
    hull[2 * y] = lo;
    hull[2 * y + 1] = hi;
  }
  const auto objects_near = [&](int64_t y, int64_t xa, int64_t xb) {
    return hull[2 * y] < hull[2 * y + 1] && hull[2 * y] < xb && hull[2 * y + 1] > xa;
  };
  for (int32_t i = 0; i < n; ++i) {
    const int64_t x0 = rs[i].x, y0 = rs[i].y;
    const int64_t x1 = x0 + rs[i].width, y1 = y0 + rs[i].height;
    const bool top = y0 > 0, bottom = y1<fh, left_side = x0> 0, right_side = x1 < fw;
    auto test = [&](int64_t x, int64_t y) {
      uint8_t *p = learn + y * ls + x;
      if (*p != 0) {
        return;
      }
      const int64_t qx0 = std::max(x0, x - kReach), qx1 = std::min(x1, x + kReach + 1);
      const int64_t qy0 = std::max(y0, y - kReach), qy1 = std::min(y1, y + kReach + 1);
      for (int64_t qy = qy0; qy < qy1; ++qy) {
        for (int64_t qx = qx0; qx < qx1; ++qx) {
          if (objects[qy * us + qx] != 0) {
            return;
          }
        }
      }
      *p = 255;
      seen = 255;
    };
    for (int64_t y = y0; y < y1; ++y) {
      if ((top && y < y0 + kReach) || (bottom && y >= y1 - kReach)) {
        // Set pixels pass the test unchanged: blocks of them are skipped.
        const uint8_t *row = learn + y * ls;
        for (int64_t x = x0; x < x1;) {
          if (x + kRun <= x1 && all_set(row + x)) {
            x += kRun;
            continue;
          }
          test(x, y);
          ++x;
        }
        continue;
      }
      const int64_t left = left_side ? std::min(x1, x0 + kReach) : x0;
      if (x0 < left && objects_near(y, x0 - kReach, left + kReach)) {
        for (int64_t x = x0; x < left; ++x) {
          test(x, y);
        }
      }
      const int64_t right = right_side ? std::max(left, x1 - kReach) : x1;
      if (right < x1 && objects_near(y, right - kReach, x1 + kReach)) {
        for (int64_t x = right; x < x1; ++x) {
          test(x, y);
        }
      }
    }
  }
  if (seen != 0) {
    *any = true;
  }
}

// The finetuning's blend where bg->surroundings is set (only inside the
// union of the count rectangles of spread_rects).
void blend_surroundings(sw_background *bg, const ix_image *image, int32_t count) {
  const ix_rect frame = ix_image_get_rect(bg->surroundings);
  const ix_rect at = ix_image_get_rect(image);
  if (at.x == frame.x && at.y == frame.y && at.width == frame.width && at.height == frame.height &&
      ix_image_get_lod(image) == 0 && ix_image_get_format(image) == IX_FORMAT_MONO &&
      ix_image_get_type_c(image, 0) == IX_TYPE_UINT8) {
    // The frame covers the background: blending in place where the mask is
    // set is what gathering, blending and scattering the same pixels does;
    // band by band over the union's columns, where the mask can be set.
    spread_bands(bg, count, [&](int32_t y0, int32_t y1, const Run *runs, int32_t m) {
      const ix_rect band = {runs[0].x0, y0, static_cast<uint32_t>(runs[m - 1].x1 - runs[0].x0),
                            static_cast<uint32_t>(y1 - y0)};
      ix_pixop_masked_within(bg->background, image, bg->surroundings, 0, IX_PIXOP_BLEND,
                             &bg->update_rate, &band);
    });
    return;
  }
  ix_mapper *mapper = ix_mapper_create(bg->surroundings);
  ix_image *bg_values = ix_mapper_gather(mapper, bg->background, 1, 1);
  ix_image *im_values = ix_mapper_gather(mapper, image, 1, 1);
  ix_image *blended = ix_pixop_double(bg_values, im_values, 0, 0, IX_PIXOP_BLEND, &bg->update_rate);
  ix_mapper_scatter(mapper, bg->background, blended, 1);
  ix_image_delete(bg_values);
  ix_image_delete(im_values);
  ix_image_delete(blended);
  ix_mapper_delete(mapper);
}

// Debug view: one pixel per block, set for every block computed this frame.
void draw_block_marks(sw_background *bg) {
  ix_logic_single(bg->foreground_update, 0, IX_LOGIC_CLEAR);
  for (int32_t r = 0; r < bg->blocks_rows; ++r) {
    for (int32_t c = 0; c < bg->blocks_cols; ++c) {
      if (bg->blocks[static_cast<size_t>(r) * bg->blocks_cols + c] != 0) {
        ix_image_set_pixel_c(bg->foreground_update, 0, c, r, kFullScale);
      }
    }
  }
}

// The debug views of one update rectangle: its grey difference, its edge
// difference one level coarser (edge_diff gains a pyramid level), its edge
// support, and the block marks.
void copy_debug_views(sw_background *bg, const ix_image *diff, ix_image *edge_diff,
                      const ix_image *support) {
  ix_logic_double(bg->diff, diff, 0, 1, IX_LOGIC_COPY);
  if (ix_image_get_width(edge_diff) >= kMinDebugPyramidSide &&
      ix_image_get_height(edge_diff) >= kMinDebugPyramidSide) {
    ix_image_pyramid(edge_diff);
    ix_image *level = ix_image_copy(edge_diff, ix_image_get_lod(bg->diff_edges), nullptr);
    ix_logic_double(bg->diff_edges, level, 0, 1, IX_LOGIC_COPY);
    ix_image_delete(level);
  }
  ix_logic_double(bg->foreground_edges, support, 0, 1, IX_LOGIC_COPY);
  draw_block_marks(bg);
}

// Foreground of one update rectangle u (frame pixels), written into
// bg->foreground. noise_term is the Q16 rise of the main and greedy
// thresholds without logarithmic scaling.
void compute_foreground(sw_background *bg, const ix_image *image, const ix_rect *u, ix_rect **rects,
                        int32_t n, int32_t noise, int32_t noise_term, int32_t expand, bool debug) {
  ix_image *bgc = ix_image_copy(bg->background, IX_LEVEL_RELATIVE, u);
  ix_image *imc = ix_image_copy(image, IX_LEVEL_RELATIVE, u);
  ix_image *diff = ix_pixop_double(bgc, imc, 0, 0, IX_PIXOP_ABSDIFF, nullptr);

  // Large objects are examined at half resolution: their edges are coarse
  // enough, and the level costs a quarter of the work.
  int32_t lod = ix_image_get_lod(bgc);
  const int64_t size = object_size_near(rects, n, u, expand);
  if (size >= bg->pyramid_min_size && ix_image_get_width(bgc) >= kMinPyramidSide &&
      ix_image_get_height(bgc) >= kMinPyramidSide) {
    ix_image_pyramid(bgc);
    ix_image_pyramid(imc);
    ++lod;
  }

  ix_image *bgl = ix_image_copy(bgc, lod, nullptr);
  ix_image *iml = ix_image_copy(imc, lod, nullptr);
  ix_image_pad(bgl, 0, IX_PAD_REPLICATE, 1);
  ix_image_pad(iml, 0, IX_PAD_REPLICATE, 1);
  ix_image *edge_diff = ix_filter(bgl, 0, IX_FILTER_EDGE);
  ix_image *edge_im = ix_filter(iml, 0, IX_FILTER_EDGE);
  if (debug && ix_image_get_lod(bg->edges) == ix_image_get_lod(edge_diff)) {
    ix_logic_double(bg->edges, edge_diff, 0, 1, IX_LOGIC_COPY);
  }
  ix_pixop_double(edge_diff, edge_im, 0, 1, IX_PIXOP_ABSDIFF, nullptr);
  ix_image_delete(bgl);
  ix_image_delete(iml);
  ix_image_delete(edge_im);

  int32_t t_main = bg->thresh;
  int32_t t_greedy = bg->thresh_greedy;
  const int32_t t_edges = bg->thresh_edges;
  if (bg->log_scaling == 0) {
    t_main = q_sat32(static_cast<int64_t>(t_main) + noise_term);
    t_greedy = q_sat32(static_cast<int64_t>(t_greedy) + noise_term);
  } else {
    // The difference is rescaled per pixel instead; the thresholds stay.
    ix_image *scale = ix_image_copy(imc, IX_LEVEL_RELATIVE, nullptr);
    noise_compute_log_thresholds(scale, bg->thresh_noise, noise, bg->log_offset, bg->adjust_lut);
    ix_pixop_double(diff, scale, 0, 1, IX_PIXOP_NORMALIZE, nullptr);
    ix_image_delete(scale);
  }

  ix_image *fg = ix_thresh(diff, 0, IX_THRESH_ABOVE, &t_main);
  if (ix_stat_single(fg, 0, IX_STAT_ANY) > 0) {
    ix_image *greedy = ix_thresh(diff, 0, IX_THRESH_ABOVE, &t_greedy);
    ix_image *edge_changes = ix_thresh(edge_diff, 0, IX_THRESH_ABOVE, &t_edges);
    ix_image *support = ix_morph_dilate(edge_changes, IX_SHAPE_RECT, kEdgeSupportShape,
                                        kEdgeSupportShape, IX_PAD_ZERO);
    ix_image_delete(edge_changes);
    if (ix_image_get_lod(support) > 0) {
      ix_image_upscale(support);
    }

    if (debug) {
      copy_debug_views(bg, diff, edge_diff, support);
    }

    ix_logic_double(fg, support, 0, 1, IX_LOGIC_AND);
    ix_logic_double(fg, greedy, 0, 1, IX_LOGIC_OR);
    ix_image_delete(greedy);
    ix_image_delete(support);
  }
  ix_logic_double(bg->foreground, fg, 0, 1, IX_LOGIC_COPY);

  ix_image_delete(imc);
  ix_image_delete(bgc);
  ix_image_delete(diff);
  ix_image_delete(edge_diff);
  ix_image_delete(fg);
}

// The main and greedy tests on one pixel as the smallest grey difference
// that passes, per grey level v of the frame: the difference is normalised by
// the scale s(v) (logarithmic scaling) and then compared strictly above the
// byte threshold k, and both steps are monotone in the difference, so each
// test is `d >= table[v]` (256: nothing passes). One look-up per test instead
// of a scale image, a division and a threshold image.
struct DiffTests {
  uint16_t main[256];
  uint16_t greedy[256];
  // Both tests in one word per grey level: (256 - main) | (256 - greedy) << 16.
  // Adding d * 0x10001 sets bit 8 exactly when d >= main, bit 24 when
  // d >= greedy (each half stays below 512: no carry between them).
  uint32_t packed[256];
  // least_from[v]: the smallest entry of both tables at grey levels v..255. A
  // block whose frame pixels are all at least v passes nothing with every
  // difference below it (the tables grow with the grey level under
  // logarithmic scaling, so this screens far more blocks than least_from[0],
  // the smallest entry of all).
  uint16_t least_from[256];
};

// Byte threshold of a Q16 threshold t: v * 65536 > t * 255 <=> v > k.
int64_t byte_threshold(int32_t t) {
  const int64_t v = static_cast<int64_t>(t) * 255;
  return v >= 0 ? v / 65536 : -((-v + 65535) / 65536);
}

// Smallest d in 0..255 with N(d) > k, 256 when there is none. s = 0: N(d) = d;
// else N(d) = min(255, (64 d + s / 2) / s), as IX_PIXOP_NORMALIZE divides:
// N(d) > k <=> 64 d + s / 2 >= (k + 1) s for k < 255.
uint16_t min_passing(int64_t k, int64_t s) {
  if (k < 0) {
    return 0;
  }
  if (k >= 255) {
    return 256;
  }
  int64_t d = k + 1;
  if (s > 0) {
    const int64_t num = (k + 1) * s - s / 2;
    d = num <= 0 ? 0 : (num + 63) / 64;
  }
  return static_cast<uint16_t>(d > 255 ? 256 : d);
}

void pack_diff_tests(DiffTests *t) {
  uint16_t least = 256;
  for (int v = 255; v >= 0; --v) {
    least = std::min(least, std::min(t->main[v], t->greedy[v]));
    t->least_from[v] = least;
  }
  for (int v = 0; v < 256; ++v) {
    t->packed[v] =
        static_cast<uint32_t>(256 - t->main[v]) | (static_cast<uint32_t>(256 - t->greedy[v]) << 16);
  }
}

void fill_diff_tests(sw_background *bg, int32_t noise, int32_t noise_term, DiffTests *t) {
  int64_t k_main = byte_threshold(bg->thresh);
  int64_t k_greedy = byte_threshold(bg->thresh_greedy);
  if (bg->log_scaling == 0) {
    k_main = byte_threshold(q_sat32(static_cast<int64_t>(bg->thresh) + noise_term));
    k_greedy = byte_threshold(q_sat32(static_cast<int64_t>(bg->thresh_greedy) + noise_term));
    for (int v = 0; v < 256; ++v) {
      t->main[v] = min_passing(k_main, 0);
      t->greedy[v] = min_passing(k_greedy, 0);
    }
    pack_diff_tests(t);
    return;
  }
  // Fills the model's table as the per-block scale image did.
  noise_compute_log_thresholds(nullptr, bg->thresh_noise, noise, bg->log_offset, bg->adjust_lut);
  for (int v = 0; v < 256; ++v) {
    const int64_t sv = bg->adjust_lut[v] < 1 ? 1 : bg->adjust_lut[v];
    t->main[v] = min_passing(k_main, sv);
    t->greedy[v] = min_passing(k_greedy, sv);
  }
  pack_diff_tests(t);
}

// Block kernels of diff_codes: inlined into its clones (no call per block).
// Whether no pixel of a kRun block of background a and frame b passes either
// test: every |a[j] - b[j]| below the least threshold of the grey levels
// from the block's darkest frame pixel up.
__attribute__((always_inline)) inline bool
block_passes_nothing(const uint8_t *__restrict a, const uint8_t *__restrict b, const DiffTests &t) {
  uint8_t most = 0, darkest = 255;
  for (int j = 0; j < kRun; ++j) {
    const uint8_t d = static_cast<uint8_t>(a[j] > b[j] ? a[j] - b[j] : b[j] - a[j]);
    most = d > most ? d : most;
    darkest = b[j] < darkest ? b[j] : darkest;
  }
  return most < t.least_from[darkest];
}

// block_passes_nothing four bytes per word (cores without vector units; a
// and b word aligned): the AND of the frame's bytes is at most its darkest
// byte, so the least threshold from it up bounds the block's from below.
// Every |a[j] - b[j]| is then tested below it: the even and the odd bytes go
// in 16-bit lanes t = 256 + a - b (1..511, no borrow between lanes); a - b >=
// least sets bit 15 of t + (0x8000 - 256 - least), b - a >= least bit 15 of
// (0x8000 + 256 - least) - t, neither leaving its lane.
bool block_below_words(const uint8_t *__restrict a, const uint8_t *__restrict b,
                       const DiffTests &t) {
  ix::Word all = ~ix::Word{0};
  for (int j = 0; j < kRun; j += 4) {
    all &= ix::load_word(b + j);
  }
  all &= all >> 16;
  all &= all >> 8;
  const uint32_t least = t.least_from[all & 0xffu];
  if (least == 0) {
    return false;
  }
  if (least > 255) {
    return true;
  }
  constexpr ix::Word kLanes = 0x00010001u, kLow = 0x00ff00ffu;
  const ix::Word up = (0x8000u - 256u - least) * kLanes;
  const ix::Word down = (0x8000u + 256u - least) * kLanes;
  ix::Word hit = 0;
  for (int j = 0; j < kRun; j += 4) {
    const ix::Word x = ix::load_word(a + j), y = ix::load_word(b + j);
    const ix::Word te = ((x & kLow) + 0x01000100u) - (y & kLow);
    const ix::Word to = (((x >> 8) & kLow) + 0x01000100u) - ((y >> 8) & kLow);
    hit |= (te + up) | (down - te) | (to + up) | (down - to);
  }
  return (hit & 0x80008000u) == 0;
}

inline uint32_t diff_code(uint8_t *__restrict code, const uint8_t *__restrict b,
                          const uint8_t *__restrict m, int64_t i, const DiffTests &t) {
  const uint32_t v = m[i];
  const int32_t x = static_cast<int32_t>(b[i]) - static_cast<int32_t>(v);
  const int32_t sign = x >> 31;
  const auto d = static_cast<uint32_t>((x ^ sign) - sign);
  const uint32_t sum = t.packed[v] + d * 0x10001u;
  const uint32_t c = ((sum >> 8) & 1u) | ((sum >> 23) & 2u);
  code[i] = static_cast<uint8_t>(c);
  return c;
}

// diff_code over one block of kRun pixels; in the AVX2 clone of diff_codes
// it looks the table up with gathers. Returns the OR of the codes.
__attribute__((always_inline)) inline uint32_t diff_code_block(uint8_t *__restrict code,
                                                               const uint8_t *__restrict b,
                                                               const uint8_t *__restrict m,
                                                               const uint32_t *__restrict packed) {
  uint32_t any = 0;
  for (int j = 0; j < kRun; ++j) {
    const uint32_t v = m[j];
    const int32_t x = static_cast<int32_t>(b[j]) - static_cast<int32_t>(v);
    const auto d = static_cast<uint32_t>(x < 0 ? -x : x);
    const uint32_t sum = packed[v] + d * 0x10001u;
    const uint32_t c = ((sum >> 8) & 1u) | ((sum >> 23) & 2u);
    code[j] = static_cast<uint8_t>(c);
    any |= c;
  }
  return any;
}

// Pass 1 over one row: code 1 where the main test passes, 2 where the greedy
// one does. Returns the OR of the codes.
IX_DISPATCH
uint8_t diff_codes(uint8_t *__restrict code, const uint8_t *__restrict b,
                   const uint8_t *__restrict m, int64_t n, const DiffTests &t) {
  uint32_t any = 0;
  int64_t i = 0;
  // Blocks whose largest difference is below every entry of both tables at
  // their frame pixels' grey levels pass neither test: one vector pass
  // instead of a look-up per pixel (without vector units: below every entry).
  const bool words = ix::kWordRows && ix::misalign(b) == 0 && ix::misalign(m) == 0;
  for (; n >= kRun && i < n; i += kRun) {
    const int64_t k = block_at(i, n);
    if (words && ix::misalign(b + k) == 0 ? block_below_words(b + k, m + k, t)
                                          : block_passes_nothing(b + k, m + k, t)) {
      std::memset(code + k, 0, kRun);
      continue;
    }
    any |= diff_code_block(code + k, b + k, m + k, t.packed);
  }
  for (; i < n; ++i) {
    any |= diff_code(code, b, m, i, t);
  }
  return static_cast<uint8_t>(any);
}

// Pass 2 over one row: foreground where the main test passes with edge
// support, or the greedy test passes.
IX_DISPATCH
void combine_codes(uint8_t *__restrict fg, const uint8_t *__restrict support, int64_t n) {
  const auto one = [](uint8_t c, uint8_t sup) -> uint8_t {
    const uint8_t keep = sup != 0 ? 3 : 2;
    return (c & keep) != 0 ? 255 : 0;
  };
  // The overlap of the last block is done twice: 255 and 0 map to themselves.
  each_in_blocks(n, [&](int64_t i) { fg[i] = one(fg[i], support[i]); });
}

// combine_codes four bytes at a time where fg and support share their offset
// within a word (cores without vector units): a byte passes where its code
// has bit 1 (greedy), or bit 0 (main) with support 255; 0 / 1 per byte times
// 255 is 0 / 255 without carries between the bytes.
void combine_words(uint8_t *__restrict fg, const uint8_t *__restrict support, int64_t n) {
  if (!ix::kWordRows || ix::misalign(fg) != ix::misalign(support)) {
    combine_codes(fg, support, n);
    return;
  }
  int64_t i = ix::head_of(fg, n);
  combine_codes(fg, support, i);
  for (; i + 4 <= n; i += 4) {
    const ix::Word c = ix::load_word(fg + i);
    ix::store_word(fg + i, (((c >> 1) | (c & ix::load_word(support + i))) & ix::kLowBits) * 255u);
  }
  combine_codes(fg + i, support + i, n - i);
}

// e[i] = 255 where |a[i] - b[i]| > k, else 0 (k in -1..255).
IX_DISPATCH
void changes_of(uint8_t *__restrict e, const uint8_t *__restrict a, const uint8_t *__restrict b,
                int64_t n, int32_t k) {
  const auto one = [k](uint8_t x, uint8_t y) -> uint8_t {
    const int32_t d = x > y ? x - y : y - x;
    return d > k ? 255 : 0;
  };
  each_in_blocks(n, [&](int64_t i) { e[i] = one(a[i], b[i]); });
}

// changes_of four bytes per word (cores without vector units; all three rows
// word aligned): the lanes of block_below_words, a byte set where its lane
// reaches k + 1.
void changes_words(uint8_t *__restrict e, const uint8_t *__restrict a, const uint8_t *__restrict b,
                   int64_t width, int32_t k) {
  const auto n = static_cast<ptrdiff_t>(width);
  if (k < 0 || k >= 255 || ix::misalign(e) != 0 || ix::misalign(a) != 0 || ix::misalign(b) != 0) {
    changes_of(e, a, b, n, k);
    return;
  }
  constexpr ix::Word kLanes = 0x00010001u, kLow = 0x00ff00ffu;
  const auto least = static_cast<ix::Word>(k + 1);
  const ix::Word up = (0x8000u - 256u - least) * kLanes;
  const ix::Word down = (0x8000u + 256u - least) * kLanes;
  ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const ix::Word x = ix::load_word(a + i), y = ix::load_word(b + i);
    const ix::Word te = ((x & kLow) + 0x01000100u) - (y & kLow);
    const ix::Word to = (((x >> 8) & kLow) + 0x01000100u) - ((y >> 8) & kLow);
    const ix::Word he = (((te + up) | (down - te)) >> 15) & kLanes;
    const ix::Word ho = (((to + up) | (down - to)) >> 15) & kLanes;
    ix::store_word(e + i, (he | ho << 8) * 255u);
  }
  changes_of(e + i, a + i, b + i, n - i, k);
}

// d[i] = OR of a, b, c over columns i - 1..i + 1 for i < n; the rows start
// one column left of d and hold n + 2 bytes.
IX_DISPATCH
void dilate3_row(uint8_t *__restrict d, uint8_t *__restrict v, const uint8_t *__restrict a,
                 const uint8_t *__restrict b, const uint8_t *__restrict c, int64_t n) {
  each_in_blocks(n + 2, [&](int64_t i) { v[i] = static_cast<uint8_t>(a[i] | b[i] | c[i]); });
  each_in_blocks(n, [&](int64_t i) { d[i] = static_cast<uint8_t>(v[i] | v[i + 1] | v[i + 2]); });
}

// dilate3_row four bytes per word (cores without vector units) where a, b, c
// and v start one byte before a word boundary and d on one: v's data words
// are aligned with d's, and output word i ORs the word of v at i with its
// neighbours shifted in (the byte before from the word below, the byte after
// from the word above).
void dilate3_words(uint8_t *__restrict d, uint8_t *__restrict v, const uint8_t *__restrict a,
                   const uint8_t *__restrict b, const uint8_t *__restrict c, int64_t width) {
  const auto n = static_cast<ptrdiff_t>(width);
  const uintptr_t at = ix::misalign(v);
  if (at != 3 || ix::misalign(a) != at || ix::misalign(b) != at || ix::misalign(c) != at ||
      ix::misalign(d) != 0) {
    dilate3_row(d, v, a, b, c, n);
    return;
  }
  // v[0] (a guard byte) and then whole words, the last partial one included:
  // the rows hold n + 2 bytes and room for a word beyond.
  v[0] = static_cast<uint8_t>(a[0] | b[0] | c[0]);
  for (ptrdiff_t i = 1; i < n + 2; i += 4) {
    ix::store_word(v + i, ix::load_word(a + i) | ix::load_word(b + i) | ix::load_word(c + i));
  }
  const uint8_t *data = v + 1; // aligned; data[-1] and data[n] are the guards
  ptrdiff_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const ix::Word below = ix::load_word(data + i - 4), w = ix::load_word(data + i),
                   above = ix::load_word(data + i + 4);
    ix::store_word(d + i, w | (w << 8 | below >> 24) | (w >> 8 | above << 24));
  }
  for (; i < n; ++i) {
    d[i] = static_cast<uint8_t>(data[i - 1] | data[i] | data[i + 1]);
  }
}

// d[2i] = d[2i + 1] = s[i] for i < n.
IX_DISPATCH
void double_row(uint8_t *__restrict d, const uint8_t *__restrict s, int64_t n) {
  each_in_blocks(n, [&](int64_t i) {
    d[2 * i] = s[i];
    d[2 * i + 1] = s[i];
  });
}

// Scratch rows of the edge support (bg->edge_rows, kEdgeRowSlots rows of
// bg->edge_row_bytes): three padded rows of the level per source (frame,
// background), three rows of edge changes with a clear column on each side,
// their vertical OR, the support at the level and at full resolution, and
// the two edge rows.
enum EdgeSlot : int32_t {
  kLevelRows = 0,   // 2 sources x 3
  kChangeRows = 6,  // 3
  kVerticalRow = 9, // 1
  kSupportRow = 10, // level
  kFineRow = 11,    // full resolution
  kEdgeRows = 12,   // 2 sources
  kEdgeRowSlots = 14
};
// Offset of the rows of changes and of their vertical OR in their slots.
constexpr int32_t kGuardAt = 3;

// compute_foreground for a frame that covers the background exactly (mono
// uint8, level 0, same rectangle), without the debug views: the same
// foreground written straight into bg->foreground, the codes of pass 1
// parked there in between. The edge support (the 3 x 3 dilation of the
// pixels whose edge strength changed by more than thresh_edges, at full
// resolution or, for large objects, at half resolution and then 2 x 2
// upscaled) streams through scratch rows: each level row of both images
// (cropped to u, replicated one pixel beyond it, as the padded crops of the
// image path), its edges, their changes and the dilation, one row ahead.
// One function over 80 lines: the stream's state stays in locals that the
// row lambdas share; the same steps as member functions of a state record
// measured 1.5 k more x86 instructions per frame.
void compute_foreground_fused(sw_background *bg, const ix_image *image, const ix_rect *u,
                              ix_rect **rects, int32_t n, int32_t expand, const DiffTests &t) {
  int32_t bs = 0, is = 0, fs = 0;
  const uint8_t *bgp = ix_image_read_pixels_c(bg->background, 0, &bs);
  const uint8_t *imp = ix_image_read_pixels_c(image, 0, &is);
  uint8_t *fgp = ix_image_write_pixels_c(bg->foreground, 0, &fs);
  const int64_t x0 = u->x, y0 = u->y, w = u->width, h = u->height;
  // Per frame row of u: the OR of its codes. Where bit 0 (the main test) is
  // clear, the support does not change the row; a row of codes 0 is already
  // its foreground (0 bytes), and pass 2 leaves it alone.
  uint8_t *row_codes =
      bg->edge_rows + static_cast<size_t>(kEdgeRowSlots) * static_cast<size_t>(bg->edge_row_bytes);
  uint8_t any = 0;
  for (int64_t y = y0; y < y0 + h; ++y) {
    const uint8_t codes = diff_codes(fgp + y * fs + x0, bgp + y * bs + x0, imp + y * is + x0, w, t);
    row_codes[y] = codes;
    any = static_cast<uint8_t>(any | codes);
  }
  if ((any & 1) == 0) {
    // No pixel passes the main test: the block stays clear.
    for (int64_t y = y0; y < y0 + h; ++y) {
      if (row_codes[y] != 0) {
        std::memset(fgp + y * fs + x0, 0, static_cast<size_t>(w));
      }
    }
    return;
  }

  // Large objects are examined at half resolution: their edges are coarse
  // enough, and the level costs a quarter of the work.
  const int64_t size = object_size_near(rects, n, u, expand);
  const int level =
      size >= bg->pyramid_min_size && w >= kMinPyramidSide && h >= kMinPyramidSide ? 1 : 0;
  // The level's pixels of u: frame aligned, as the pyramid of the crop.
  const int64_t cx0 = x0 >> level, cy0 = y0 >> level;
  const int64_t cw = ((x0 + w - 1) >> level) - cx0 + 1, ch = ((y0 + h - 1) >> level) - cy0 + 1;
  const int64_t ox = x0 - (cx0 << level), oy = y0 - (cy0 << level);
  const uint8_t *planes[2] = {bgp, imp};
  const int64_t strides[2] = {bs, is};
  const auto slot = [bg](int32_t k) {
    return bg->edge_rows + static_cast<size_t>(k) * static_cast<size_t>(bg->edge_row_bytes);
  };
  // Row j of the level of source s, at slot column 1, replicated one column
  // to each side.
  const auto level_row = [&](int64_t j) {
    for (int s = 0; s < 2; ++s) {
      uint8_t *d = slot(kLevelRows + 3 * s + static_cast<int32_t>(j % 3));
      if (level == 0) {
        std::memcpy(d + 1, planes[s] + (y0 + j) * strides[s] + x0, static_cast<size_t>(cw));
      } else {
        const int64_t r0 = 2 * j - oy, r1 = r0 + 1;
        const bool v0 = r0 >= 0, v1 = r1 < h;
        const uint8_t *a = planes[s] + (y0 + (v0 ? r0 : r1)) * strides[s] + x0;
        const uint8_t *b = v1 ? planes[s] + (y0 + r1) * strides[s] + x0 : a;
        ix::reduce_row(d + 1, a, b, (v0 ? 1 : 0) + (v1 ? 1 : 0), ox, w, cw, false, nullptr);
      }
      d[0] = d[1];
      d[cw + 1] = d[cw];
    }
  };
  // Edge changes of level row j: 255 where the two edge strengths differ by
  // more than the byte threshold of thresh_edges (k < 0: everywhere).
  const int32_t k_edges = static_cast<int32_t>(
      std::max<int64_t>(-1, std::min<int64_t>(255, byte_threshold(bg->thresh_edges))));
  // Rows of changes (and their vertical OR) start one byte before a word
  // boundary: their data, after the clear column, is word aligned.
  const auto change_row = [&](int64_t j) {
    return slot(kChangeRows + static_cast<int32_t>(j % 3)) + kGuardAt;
  };
  const auto changes_row = [&](int64_t j) {
    const int64_t up = j > 0 ? j - 1 : 0, down = j + 1 < ch ? j + 1 : ch - 1;
    for (int s = 0; s < 2; ++s) {
      ix::edge_row(slot(kEdgeRows + s), slot(kLevelRows + 3 * s + static_cast<int32_t>(up % 3)),
                   slot(kLevelRows + 3 * s + static_cast<int32_t>(j % 3)),
                   slot(kLevelRows + 3 * s + static_cast<int32_t>(down % 3)), cw);
    }
    uint8_t *e = change_row(j);
    e[0] = 0;
    e[cw + 1] = 0;
    if (ix::kWordRows) {
      changes_words(e + 1, slot(kEdgeRows), slot(kEdgeRows + 1), cw, k_edges);
    } else {
      changes_of(e + 1, slot(kEdgeRows), slot(kEdgeRows + 1), cw, k_edges);
    }
  };
  int64_t levels_built = 0, changes_built = 0;
  uint8_t *vertical = slot(kVerticalRow) + kGuardAt;
  uint8_t *support = slot(kSupportRow);
  uint8_t *fine = slot(kFineRow);
  for (int64_t j = 0; j < ch; ++j) {
    const int64_t first = std::max(y0, (cy0 + j) << level);
    const int64_t end = std::min(y0 + h, (cy0 + j + 1) << level);
    bool needed = false;
    for (int64_t y = first; y < end; ++y) {
      needed = needed || (row_codes[y] & 1) != 0;
    }
    if (!needed) {
      // Codes without bit 0 combine alike with any support: the rows go
      // with whatever the support row holds, and the stream skips ahead.
      for (int64_t y = first; y < end; ++y) {
        if (row_codes[y] != 0) {
          combine_words(fgp + y * fs + x0, level == 1 ? fine + ox : support, w);
        }
      }
      continue;
    }
    // The dilation of row j needs the changes of rows j - 1..j + 1, and
    // these the level rows one further; rows of skipped rows that are not
    // needed are not built (the rings hold the last three built, in order).
    changes_built = std::max(changes_built, std::max<int64_t>(j - 1, 0));
    for (; changes_built <= std::min(j + 1, ch - 1); ++changes_built) {
      levels_built = std::max(levels_built, std::max<int64_t>(changes_built - 1, 0));
      for (; levels_built <= std::min(changes_built + 1, ch - 1); ++levels_built) {
        level_row(levels_built);
      }
      changes_row(changes_built);
    }
    const uint8_t *mid = change_row(j);
    const uint8_t *above = j > 0 ? change_row(j - 1) : mid;
    const uint8_t *below = j + 1 < ch ? change_row(j + 1) : mid;
    if (ix::kWordRows) {
      dilate3_words(support, vertical, above, mid, below, cw);
    } else {
      dilate3_row(support, vertical, above, mid, below, cw);
    }
    const uint8_t *sup = support;
    if (level == 1) {
      // Level pixel i covers frame columns 2 (cx0 + i) and the next; u
      // starts ox columns into the first.
      double_row(fine, support, cw);
      sup = fine + ox;
    }
    for (int64_t y = first; y < end; ++y) {
      if (row_codes[y] != 0) {
        combine_words(fgp + y * fs + x0, sup, w);
      }
    }
  }
}

// Bytes rounded up to whole words.
int32_t whole_words(int32_t bytes) {
  constexpr auto kWord = static_cast<int32_t>(sizeof(ix::Word));
  return (bytes + kWord - 1) / kWord * kWord;
}

// The record's images (null where memory ran out): the learned background,
// the foreground and the finetuning's binary scratch at frame size, and the
// debug views.
void make_images(sw_background *bg, uint32_t w, uint32_t h) {
  bg->background = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, 0);
  bg->foreground = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0);
  bg->object_union = ix_image_copy(bg->foreground, IX_LEVEL_RELATIVE, nullptr);
  bg->surroundings = ix_image_copy(bg->foreground, IX_LEVEL_RELATIVE, nullptr);
  bg->diff = ix_image_copy(bg->background, IX_LEVEL_RELATIVE, nullptr);
  ix_image *level0 = ix_image_copy(bg->background, IX_LEVEL_RELATIVE, nullptr);
  ix_image_pyramid(level0);
  bg->edges = ix_image_copy(level0, IX_LEVEL_RELATIVE + 1, nullptr);
  ix_image_delete(level0);
  bg->diff_edges = ix_image_copy(bg->edges, IX_LEVEL_RELATIVE, nullptr);
  bg->foreground_edges = ix_image_copy(bg->foreground, IX_LEVEL_RELATIVE, nullptr);
  bg->foreground_update =
      ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(bg->blocks_cols),
                      static_cast<uint32_t>(bg->blocks_rows), 0);
  ix_logic_single(bg->foreground_update, 0, IX_LOGIC_CLEAR);
}

// The scratch rows of the finetuning and of the edge support (null where
// memory ran out).
void make_rows(sw_background *bg, int32_t width, uint32_t h) {
  // Room for a start up to three bytes in (see mark_surroundings).
  bg->row_bytes = whole_words(width + 2 * kReach + static_cast<int32_t>(sizeof(ix::Word)));
  bg->rows = static_cast<uint8_t *>(sw_tools_calloc(
      static_cast<size_t>(kRowSlots) * static_cast<size_t>(bg->row_bytes) + 4 * sizeof(int32_t) * h,
      1));
  // The level rows hold a replicated column on each side, the rows of
  // changes start 3 bytes in and the word kernels read a word beyond: room
  // for all of it.
  bg->edge_row_bytes = whole_words(width + 12 + static_cast<int32_t>(sizeof(ix::Word)));
  bg->edge_rows = static_cast<uint8_t *>(sw_tools_calloc(
      static_cast<size_t>(kEdgeRowSlots) * static_cast<size_t>(bg->edge_row_bytes) + h, 1));
}

// Grid rows and columns [lo, hi] that hold the marks of one
// sw_background_get_update_rects call: the listing and the clearing of the
// marks look at these only.
struct MarkSpan {
  int64_t row_lo, row_hi, col_lo, col_hi;
};

// The grid's bytes before the coverage counts: the computed blocks and this
// call's marks (bg->blocks), rounded up to whole int32.
size_t grid_bytes(const sw_background *bg) {
  const size_t count = static_cast<size_t>(bg->blocks_rows) * bg->blocks_cols;
  return (2 * count + sizeof(int32_t) - 1) / sizeof(int32_t) * sizeof(int32_t);
}

// The coverage counts of mark_blocks after the grid: (blocks_rows + 1) x
// (blocks_cols + 1) differences, then one row of blocks_cols + 1 column sums;
// all 0 between calls.
int32_t *coverage(sw_background *bg) {
  return reinterpret_cast<int32_t *>(bg->blocks + grid_bytes(bg));
}

// Marks the blocks that rects[0..n-1] reach and that are not computed yet,
// both as computed (bg->blocks) and in this call's marks; returns how many.
// Block indices are clamped to the grid, so a rectangle beyond the right or
// bottom edge marks the last column or row. A rectangle of zero size, or
// one that ends left of column 0 or above row 0, marks nothing. Each
// rectangle adds 1 to its blocks through four corners of a difference grid
// (the corners' prefix sums are the number of rectangles over a block), so
// each block of the rectangles' bounding span is looked at once however
// much the rectangles overlap (grown silhouettes overlap a lot).
int32_t mark_blocks(sw_background *bg, ix_rect **rects, int32_t n, uint8_t *marks, MarkSpan *span) {
  const int32_t s = bg->block_size;
  const int32_t rows = bg->blocks_rows;
  const int32_t cols = bg->blocks_cols;
  const int64_t stride = static_cast<int64_t>(cols) + 1;
  int32_t *diff = coverage(bg);
  int32_t *sums = diff + (static_cast<int64_t>(rows) + 1) * stride;
  const ix_rect frame = ix_image_get_rect(bg->foreground);
  auto clamp = [](int64_t v, int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  *span = {rows, -1, cols, -1};
  for (int32_t i = 0; i < n; ++i) {
    const ix_rect *r = rects[i];
    if (r == nullptr || r->width == 0 || r->height == 0) {
      continue;
    }
    const int64_t x0 = r->x - static_cast<int64_t>(frame.x);
    const int64_t y0 = r->y - static_cast<int64_t>(frame.y);
    const int64_t x1 = x0 + r->width - 1, y1 = y0 + r->height - 1;
    if (x1 < 0 || y1 < 0) {
      continue;
    }
    const int64_t c_first = clamp(x0 / s, cols - 1), c_last = clamp(x1 / s, cols - 1);
    const int64_t r_first = clamp(y0 / s, rows - 1), r_last = clamp(y1 / s, rows - 1);
    span->row_lo = std::min(span->row_lo, r_first);
    span->row_hi = std::max(span->row_hi, r_last);
    span->col_lo = std::min(span->col_lo, c_first);
    span->col_hi = std::max(span->col_hi, c_last);
    ++diff[r_first * stride + c_first];
    --diff[r_first * stride + c_last + 1];
    --diff[(r_last + 1) * stride + c_first];
    ++diff[(r_last + 1) * stride + c_last + 1];
  }
  if (span->row_hi < 0) {
    return 0;
  }
  int32_t marked = 0;
  for (int64_t br = span->row_lo; br <= span->row_hi; ++br) {
    int32_t *d = diff + br * stride;
    int32_t over = 0;
    for (int64_t bc = span->col_lo; bc <= span->col_hi; ++bc) {
      sums[bc] += d[bc];
      over += sums[bc];
      const size_t k = static_cast<size_t>(br * cols + bc);
      if (over > 0 && bg->blocks[k] == 0) {
        bg->blocks[k] = 1;
        marks[k] = 1;
        ++marked;
      }
    }
  }
  // Back to 0: the differences the rectangles touched and the column sums.
  for (int64_t br = span->row_lo; br <= span->row_hi + 1; ++br) {
    std::memset(diff + br * stride + span->col_lo, 0,
                static_cast<size_t>(span->col_hi - span->col_lo + 2) * sizeof(int32_t));
  }
  std::memset(sums + span->col_lo, 0,
              static_cast<size_t>(span->col_hi - span->col_lo + 1) * sizeof(int32_t));
  return marked;
}

void clear_marks(const sw_background *bg, uint8_t *marks, const MarkSpan &span) {
  for (int64_t br = span.row_lo; br <= span.row_hi; ++br) {
    std::memset(marks + br * bg->blocks_cols + span.col_lo, 0,
                static_cast<size_t>(span.col_hi - span.col_lo + 1));
  }
}

// The marked blocks as rectangles in list (frame pixels, each malloc'ed;
// frame: the foreground's rectangle); returns how many. Each horizontal run
// of marks in a grid row is one rectangle, or extends the rectangle right
// above it when that spans the same columns.
int32_t list_runs(const sw_background *bg, const ix_rect &frame, const uint8_t *marks,
                  const MarkSpan &span, ix_rect *list) {
  const int32_t s = bg->block_size;
  const int32_t cols = bg->blocks_cols;
  int32_t listed = 0;
  for (auto br = static_cast<int32_t>(span.row_lo); br <= span.row_hi; ++br) {
    const int64_t y = static_cast<int64_t>(br) * s;
    const int64_t h = br == bg->blocks_rows - 1 ? static_cast<int64_t>(frame.height) - y : s;
    const uint8_t *row = marks + static_cast<size_t>(br) * cols;
    auto bc = static_cast<int32_t>(span.col_lo);
    while (bc <= span.col_hi) {
      if (row[bc] == 0) {
        ++bc;
        continue;
      }
      const int32_t first = bc;
      while (bc < cols && row[bc] != 0) {
        ++bc;
      }
      const int64_t x = static_cast<int64_t>(first) * s;
      const int64_t w =
          bc == cols ? static_cast<int64_t>(frame.width) - x : static_cast<int64_t>(bc - first) * s;
      // The search runs backward because the rectangle right above was
      // listed last or close to last.
      bool joined = false;
      for (int32_t j = listed - 1; j >= 0 && !joined; --j) {
        ix_rect *above = &list[j];
        if (above->x == x + frame.x && above->width == w &&
            above->y + static_cast<int64_t>(above->height) == y + frame.y) {
          above->height += static_cast<uint32_t>(h);
          joined = true;
        }
      }
      if (joined) {
        continue;
      }
      list[listed++] = ix_rect{static_cast<int32_t>(x + frame.x), static_cast<int32_t>(y + frame.y),
                               static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
    }
  }
  return listed;
}

// The update rectangles of sw_background_get_update_rects as values in
// bg->runs (valid until the next call); returns the count, 0 with nothing
// marked when memory runs out.
int32_t update_runs(sw_background *bg, ix_rect **rects, int32_t n) {
  const size_t count = static_cast<size_t>(bg->blocks_rows) * bg->blocks_cols;
  uint8_t *marks = bg->blocks + count;
  MarkSpan span;
  const int32_t marked = mark_blocks(bg, rects, n, marks, &span);
  if (marked == 0) {
    return 0;
  }
  if (marked > bg->runs_cap) {
    const int32_t want = std::max(marked, bg->runs_cap + bg->runs_cap / 2);
    auto *grown = static_cast<ix_rect *>(
        sw_tools_realloc(bg->runs, static_cast<size_t>(want) * sizeof(ix_rect)));
    if (grown == nullptr) {
      for (size_t k = 0; k < count; ++k) {
        if (marks[k] != 0) {
          bg->blocks[k] = 0;
        }
      }
      clear_marks(bg, marks, span);
      return 0;
    }
    bg->runs = grown;
    bg->runs_cap = want;
  }
  const int32_t listed = list_runs(bg, ix_image_get_rect(bg->foreground), marks, span, bg->runs);
  clear_marks(bg, marks, span);
  return listed;
}

// The record's watched fields, in registration (and unregistration) order.
// Image fields register with element size 4 on every platform: watchers tell
// a handle by its kind, never by its size.
std::array<sw_watched, 14> watched(sw_background *bg) {
  return {{
      {&bg->background, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->background"},
      {&bg->foreground, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->foreground"},
      {&bg->edges, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->edges"},
      {&bg->diff, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->diff"},
      {&bg->diff_edges, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->diff_edges"},
      {&bg->foreground_edges, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->foreground_edges"},
      {&bg->foreground_update, IX_WATCH_IMAGE, 4, 0, 1, __LINE__, "bg->foreground_update"},
      {&bg->thresh, IX_WATCH_Q16, 4, 0, 1, __LINE__, "bg->thresh"},
      {&bg->thresh_greedy, IX_WATCH_Q16, 4, 0, 1, __LINE__, "bg->thresh_greedy"},
      {&bg->thresh_noise, IX_WATCH_Q16, 4, 0, 1, __LINE__, "bg->thresh_noise"},
      {&bg->thresh_edges, IX_WATCH_Q16, 4, 0, 1, __LINE__, "bg->thresh_edges"},
      {&bg->log_scaling, IX_WATCH_FLAG, 1, 0, 1, __LINE__, "bg->log_scaling"},
      {&bg->log_offset, IX_WATCH_Q16, 4, 0, 1, __LINE__, "bg->log_offset"},
      {bg->adjust_lut, IX_WATCH_INT, 1, 256, 0, __LINE__, "bg->adjust_lut"},
  }};
}

} // namespace

extern "C" {

sw_background *sw_background_create(int32_t width, int32_t height, uint8_t log_scaling,
                                    int32_t log_offset, int32_t thresh, int32_t thresh_greedy,
                                    int32_t thresh_edges, int32_t thresh_noise) {
  if (width < 0) {
    width = 0;
  }
  if (height < 0) {
    height = 0;
  }
  auto *bg = static_cast<sw_background *>(sw_tools_calloc(1, sizeof(sw_background)));
  if (bg == nullptr) {
    return nullptr;
  }

  bg->block_size =
      width >= kSmallFrameSide && height >= kSmallFrameSide ? kBlockSize : kSmallBlockSize;
  bg->blocks_cols = grid_count(width, bg->block_size);
  bg->blocks_rows = grid_count(height, bg->block_size);
  // The grid twice: the blocks computed this frame, then the blocks one
  // call of sw_background_get_update_rects marks (left clear between calls);
  // then the coverage counts of mark_blocks.
  bg->blocks = static_cast<uint8_t *>(sw_tools_calloc(
      grid_bytes(bg) +
          ((static_cast<size_t>(bg->blocks_rows) + 2) * (bg->blocks_cols + 1)) * sizeof(int32_t),
      1));
  if (bg->blocks == nullptr) {
    std::free(bg);
    return nullptr;
  }
  make_images(bg, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  make_rows(bg, width, static_cast<uint32_t>(height));
  if (bg->background == nullptr || bg->foreground == nullptr || bg->object_union == nullptr ||
      bg->surroundings == nullptr || bg->rows == nullptr || bg->edge_rows == nullptr) {
    sw_background_delete(bg);
    return nullptr;
  }

  bg->log_scaling = log_scaling;
  bg->log_offset = log_offset;
  bg->thresh = thresh;
  bg->thresh_greedy = thresh_greedy;
  bg->thresh_noise = thresh_noise;
  bg->thresh_edges = thresh_edges;
  bg->update_rate = kUpdateRate;
  // 15 % of the smaller side, truncated: the same value as the product with
  // 0.15 in double precision for every side up to 2^20, without floats.
  bg->pyramid_min_size = (width < height ? width : height) * kPyramidPercent / 100;
  sw_watch_all(watched(bg), kSourceFile);
  return bg;
}

void sw_background_delete(sw_background *bg) {
  if (bg == nullptr) {
    return;
  }
  sw_unwatch_all(watched(bg));
  for (ix_image *img :
       {bg->background, bg->foreground, bg->object_union, bg->surroundings, bg->edges, bg->diff,
        bg->diff_edges, bg->foreground_edges, bg->foreground_update}) {
    ix_image_delete(img);
  }
  std::free(bg->rows);
  std::free(bg->edge_rows);
  std::free(bg->spread);
  std::free(bg->runs);
  std::free(bg->blocks);
  std::free(bg);
}

uint8_t sw_background_get_log_scaling(const sw_background *bg) {
  return bg != nullptr ? bg->log_scaling : 0;
}

int32_t sw_background_get_blocks_rows(const sw_background *bg) {
  return bg != nullptr ? bg->blocks_rows : 0;
}

int32_t sw_background_get_blocks_cols(const sw_background *bg) {
  return bg != nullptr ? bg->blocks_cols : 0;
}

int32_t sw_background_get_block_size(const sw_background *bg) {
  return bg != nullptr ? bg->block_size : 0;
}

ix_image *sw_background_get_foreground(const sw_background *bg) {
  return bg != nullptr ? bg->foreground : nullptr;
}

ix_image *sw_background_get_background(const sw_background *bg) {
  return bg != nullptr ? bg->background : nullptr;
}

void sw_background_clear_foreground(sw_background *bg) {
  if (bg == nullptr) {
    return;
  }
  ix_logic_single(bg->foreground, 0, IX_LOGIC_CLEAR);
  std::memset(bg->blocks, 0, static_cast<size_t>(bg->blocks_rows) * bg->blocks_cols);
  if (ix_watch_debug != 0) {
    ix_logic_single(bg->edges, 0, IX_LOGIC_CLEAR);
    ix_logic_single(bg->diff, 0, IX_LOGIC_CLEAR);
    ix_logic_single(bg->diff_edges, 0, IX_LOGIC_CLEAR);
    ix_logic_single(bg->foreground_edges, 0, IX_LOGIC_CLEAR);
  }
}

void sw_background_clear(sw_background *bg) {
  if (bg == nullptr) {
    return;
  }
  ix_image_set_time(bg->background, 0);
  sw_background_clear_foreground(bg);
}

int32_t sw_background_get_update_rects(sw_background *bg, ix_rect **rects, int32_t n,
                                       ix_rect ***out) {
  if (bg == nullptr || rects == nullptr || n <= 0 || out == nullptr) {
    return 0;
  }
  // At most one rectangle per block.
  const size_t count = static_cast<size_t>(bg->blocks_rows) * bg->blocks_cols;
  auto **list = static_cast<ix_rect **>(sw_tools_malloc(count * sizeof(ix_rect *)));
  if (list == nullptr) {
    return 0;
  }
  const int32_t listed = update_runs(bg, rects, n);
  int32_t k = 0;
  for (int32_t i = 0; i < listed; ++i) {
    auto *run = static_cast<ix_rect *>(sw_tools_malloc(sizeof(ix_rect)));
    if (run != nullptr) {
      *run = bg->runs[i];
      list[k++] = run;
    }
  }
  if (k == 0) {
    std::free(list);
    return 0;
  }
  *out = list;
  return k;
}

void sw_background_update(sw_background *bg, const ix_image *image, ix_rect **rects, int32_t n) {
  if (bg == nullptr || image == nullptr) {
    return;
  }
  const uint64_t time = ix_image_get_time(image);
  if (ix_image_get_time(bg->background) == 0) {
    ix_logic_double(bg->background, image, 0, 1, IX_LOGIC_COPY);
    ix_image_set_time(bg->background, time);
    return;
  }
  ix_image_set_time(bg->background, time);
  if (n <= 0 || rects == nullptr) {
    ix_pixop_double(bg->background, image, 0, 1, IX_PIXOP_BLEND, &bg->update_rate);
    ix_image_set_time(bg->background, time);
    return;
  }

  // The frame is blended outside the silhouettes' union, band by band: the
  // rows no silhouette covers whole, and the columns between the union's
  // runs in the others. No object is learned into the scene, the pixels
  // under the silhouettes keep their old values, and no mask is read.
  const ix_rect frame = {0, 0, ix_image_get_width(bg->background),
                         ix_image_get_height(bg->background)};
  if (!reserve_spread(bg, n)) {
    return; // out of memory: no learning this frame (counted)
  }
  ix_rect *clipped = spread_rects(bg);
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    ix_rect r;
    if (rects[i] != nullptr && rects[i]->width != 0 && rects[i]->height != 0 &&
        ix_rect_clip(rects[i], &frame, IX_RECT_INTERSECT, &r)) {
      clipped[count++] = r;
    }
  }
  // Room for a band's gaps: one before each run, one after the last, and
  // the uncovered rows above the band.
  ix_rect *gaps = gap_rects(bg, count);
  int32_t next_row = 0; // rows above it are blended or covered
  const auto rows_above = [&](int32_t y, ix_rect *g) -> int32_t {
    if (y <= next_row) {
      return 0;
    }
    *g = {0, next_row, frame.width, static_cast<uint32_t>(y - next_row)};
    return 1;
  };
  spread_bands(bg, count, [&](int32_t y0, int32_t y1, const Run *runs, int32_t m) {
    int32_t k = rows_above(y0, gaps);
    int32_t x = 0;
    for (int32_t j = 0; j <= m; ++j) {
      const int32_t end = j < m ? runs[j].x0 : static_cast<int32_t>(frame.width);
      if (end > x) {
        gaps[k++] = {x, y0, static_cast<uint32_t>(end - x), static_cast<uint32_t>(y1 - y0)};
      }
      x = j < m ? runs[j].x1 : x;
    }
    ix_pixop_blend_rects(bg->background, image, 0, &bg->update_rate, gaps, k);
    next_row = y1;
  });
  const int32_t k = rows_above(static_cast<int32_t>(frame.height), gaps);
  ix_pixop_blend_rects(bg->background, image, 0, &bg->update_rate, gaps, k);
  ix_image_set_time(bg->background, time);
}

void sw_background_finetune(sw_background *bg, const ix_image *image, ix_image **masks, int32_t n,
                            int32_t expand) {
  if (bg == nullptr || n == 0) {
    return;
  }
  if (masks == nullptr) {
    n = -1;
  }

  // Columns of each row of the union that may hold an object pixel: those of
  // the masks' rectangles over it. The last call's union lies within its
  // spans: only those are cleared.
  int32_t *spans = row_spans(bg);
  const uint32_t height = ix_image_get_height(bg->object_union);
  const auto width = static_cast<int64_t>(ix_image_get_width(bg->object_union));
  int32_t us = 0;
  uint8_t *objects = ix_image_write_pixels_c(bg->object_union, 0, &us);
  for (uint32_t y = 0; y < height; ++y) {
    if (spans[2 * y] < spans[2 * y + 1]) {
      std::memset(objects + static_cast<int64_t>(y) * us + spans[2 * y], 0,
                  static_cast<size_t>(spans[2 * y + 1] - spans[2 * y]));
    }
    spans[2 * y] = 0;
    spans[2 * y + 1] = 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (masks[i] == nullptr) {
      continue;
    }
    ix_logic_double(bg->object_union, masks[i], 0, 1, IX_LOGIC_OR);
    const ix_rect m = ix_image_get_rect(masks[i]);
    const int64_t top = m.y < 0 ? 0 : m.y;
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(m.y) + m.height, height);
    const auto left = static_cast<int32_t>(std::max<int64_t>(0, m.x));
    const auto right =
        static_cast<int32_t>(std::min<int64_t>(width, static_cast<int64_t>(m.x) + m.width));
    if (ix_image_get_lod(masks[i]) != 0 || left >= right) {
      continue;
    }
    for (int64_t y = top; y < bottom; ++y) {
      int32_t *span = spans + 2 * y;
      const bool empty = span[0] >= span[1];
      span[0] = empty ? left : std::min(span[0], left);
      span[1] = empty ? right : std::max(span[1], right);
    }
  }

  // Inside each object's grown rectangle the scene is learned where no object
  // pixel of the rectangle lies within two rows and two columns.
  const ix_rect frame = ix_image_get_rect(bg->object_union);
  if (n <= 0 || !reserve_spread(bg, n)) {
    return; // nothing to learn, or out of memory: no finetuning this frame (counted)
  }
  ix_rect *grown = spread_rects(bg);
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (masks[i] == nullptr) {
      continue;
    }
    ix_rect r = ix_image_get_rect(masks[i]);
    ix_rect_resize(&r, expand);
    if (ix_rect_clip(&r, &frame, IX_RECT_INTERSECT, &r)) {
      grown[count++] = r;
    }
  }
  bool any = false;
  if (count > 0) {
    mark_surroundings(bg, count, &any);
  }

  if (!any) {
    return;
  }
  if (image != nullptr) {
    blend_surroundings(bg, image, count);
  }
  // The mask is all 0 again between calls (set only inside the union).
  int32_t ls = 0;
  uint8_t *learn = ix_image_write_pixels_c(bg->surroundings, 0, &ls);
  spread_bands(bg, count, [&](int32_t y0, int32_t y1, const Run *runs, int32_t m) {
    for (int64_t y = y0; y < y1; ++y) {
      for (int32_t j = 0; j < m; ++j) {
        std::memset(learn + y * ls + runs[j].x0, 0, static_cast<size_t>(runs[j].x1 - runs[j].x0));
      }
    }
  });
}

void sw_background_update_foreground(sw_background *bg, const ix_image *image, ix_rect **rects,
                                     int32_t n, int32_t noise, int32_t expand) {
  if (bg == nullptr || image == nullptr) {
    return;
  }
  ix_image_set_time(bg->foreground, ix_image_get_time(image));
  const bool debug = ix_watch_debug != 0;

  const int32_t k = rects != nullptr && n > 0 ? update_runs(bg, rects, n) : 0;
  if (k <= 0) {
    return;
  }
  // thresh_noise (Q16) times noise (Q16 grey levels) is Q32 grey levels;
  // dropping 24 bits, rounded, leaves Q8 grey levels, which is Q16 of full
  // scale to within 256/255.
  const int32_t noise_term =
      q_sat32((static_cast<int64_t>(bg->thresh_noise) * noise + (INT64_C(1) << 23)) >> 24);
  const ix_rect frame = ix_image_get_rect(bg->background);
  const ix_rect at = ix_image_get_rect(image);
  const bool fused = !debug && at.x == frame.x && at.y == frame.y && at.width == frame.width &&
                     at.height == frame.height && ix_image_get_lod(image) == 0 &&
                     ix_image_get_format(image) == IX_FORMAT_MONO &&
                     ix_image_get_type_c(image, 0) == IX_TYPE_UINT8;
  DiffTests tests;
  if (fused) {
    fill_diff_tests(bg, noise, noise_term, &tests);
  }
  for (int32_t i = 0; i < k; ++i) {
    if (fused) {
      compute_foreground_fused(bg, image, &bg->runs[i], rects, n, expand, tests);
    } else {
      compute_foreground(bg, image, &bg->runs[i], rects, n, noise, noise_term, expand, debug);
    }
  }
}

} // extern "C"
