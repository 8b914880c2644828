#include "sw_renderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fx.h"
#include "sw_fixed.h"
#include "sw_tools.h"

namespace {

constexpr int32_t kCloseFactor = 1229;  // Q12 0.3: closing size per pixel of object size
constexpr int32_t kOpenFactor = 614;    // Q12 0.15: opening size per pixel of object size
constexpr int32_t kSizeMaxPercent = 15; // largest closing size: 15 % of the smaller frame side
constexpr int32_t kPyramidBase = 5;     // pixels: closing size one pyramid level may keep
constexpr int32_t kPyramidMin = 9;      // pixels: closing size from which a coarser level is used

// d[x] = f(a[x], b[x]) for x < n (a and b may be the same row, d neither):
// blocks of fixed size, which GCC vectorises also at -O2, the last one
// overlapping the one before (f depends on a and b only, so the overlap
// comes out the same).
constexpr int64_t kCells = 32;
template <typename F>
void map_row(uint8_t *__restrict d, const uint8_t *__restrict a, const uint8_t *__restrict b,
             int64_t n, F f) {
  int64_t x = 0;
  for (; n >= kCells && x < n; x += kCells) {
    const int64_t k = x + kCells <= n ? x : n - kCells;
    for (int64_t j = 0; j < kCells; ++j) {
      d[k + j] = f(a[k + j], b[k + j]);
    }
  }
  for (; x < n; ++x) {
    d[x] = f(a[x], b[x]);
  }
}

// Pixel maps of the fills below: the image's w x h pixels inside a frame of
// one cell, rows of w + 2 cells, so that no neighbour test needs a bounds
// check (frame cells hold 0 and are never entered).
struct Map {
  uint8_t *cells;
  int64_t wide; // w + 2
};

// Closes the holes of g into out (g's size): a hole is background that
// cannot be reached from outside the image through 4-connected background.
// Every background pixel on the image's edge is reached from outside, so
// the fill starts from those. Returns false when out of memory.
bool fill_holes(ix_pool *pool, const ix_image *g, ix_image *out) {
  const int64_t w = ix_image_get_width(g);
  const int64_t h = ix_image_get_height(g);
  if (w == 0 || h == 0) {
    return true;
  }
  const int64_t wide = w + 2;
  const size_t cells = static_cast<size_t>(wide * (h + 2));
  auto *map = static_cast<uint8_t *>(ix_pool_get_buffer(pool, 1, cells));
  auto *stack = static_cast<int32_t *>(
      ix_pool_get_buffer(pool, 0, static_cast<size_t>(w * h) * sizeof(int32_t)));
  if (map == nullptr || stack == nullptr) {
    return false;
  }
  // 1: background not reached yet; 2: reached from outside; 0: object or frame.
  std::memset(map, 0, static_cast<size_t>(wide));
  std::memset(map + (h + 1) * wide, 0, static_cast<size_t>(wide));
  int32_t gs = 0;
  const uint8_t *gp = ix_image_read_pixels_c(g, 0, &gs);
  for (int64_t y = 0; y < h; ++y) {
    uint8_t *r = map + (y + 1) * wide;
    const uint8_t *s = gp + y * gs;
    r[0] = 0;
    r[w + 1] = 0;
    map_row(r + 1, s, s, w, [](uint8_t v, uint8_t) -> uint8_t { return v == 0 ? 1 : 0; });
  }
  int64_t top = 0;
  const auto seed = [&](int64_t q) {
    if (map[q] == 1) {
      map[q] = 2;
      stack[top++] = static_cast<int32_t>(q);
    }
  };
  for (int64_t x = 0; x < w; ++x) {
    seed(wide + x + 1);
    seed(h * wide + x + 1);
  }
  for (int64_t y = 0; y < h; ++y) {
    seed((y + 1) * wide + 1);
    seed((y + 1) * wide + w);
  }
  while (top > 0) {
    const int64_t q = stack[--top];
    seed(q - 1);
    seed(q + 1);
    seed(q - wide);
    seed(q + wide);
  }
  int32_t os = 0;
  uint8_t *op = ix_image_write_pixels_c(out, 0, &os);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t *r = map + (y + 1) * wide + 1;
    map_row(op + y * os, r, r, w, [](uint8_t v, uint8_t) -> uint8_t { return v != 2 ? 255 : 0; });
  }
  ix_image_place_as(out, g);
  return true;
}

// Drops from out every 8-connected piece in which mc has no set pixel,
// when out has at least two pieces. mc lies on out's rectangle. Returns the
// number of pieces left, or -1 when out of memory. One function of about 90
// lines: with the map's filling as a step of its own the frame cycle ran 6 k
// more x86 instructions per frame.
int32_t drop_pieces_without_motion(ix_pool *pool, ix_image *out, const ix_image *mc) {
  const int64_t w = ix_image_get_width(out);
  const int64_t h = ix_image_get_height(out);
  if (w == 0 || h == 0) {
    return 0;
  }
  const int64_t wide = w + 2;
  const size_t cells = static_cast<size_t>(wide * (h + 2));
  auto *map = static_cast<uint8_t *>(ix_pool_get_buffer(pool, 1, cells));
  auto *list = static_cast<int32_t *>(
      ix_pool_get_buffer(pool, 0, static_cast<size_t>(w * h) * sizeof(int32_t)));
  // Per piece: its first entry in list and whether motion touches it.
  auto *pieces = static_cast<int32_t *>(
      ix_pool_get_buffer(pool, 2, static_cast<size_t>(w * h + 1) * 2 * sizeof(int32_t)));
  if (map == nullptr || list == nullptr || pieces == nullptr) {
    return -1;
  }
  // 1: set; 2: set with motion; 0: clear, frame, or taken into a piece.
  std::memset(map, 0, static_cast<size_t>(wide));
  std::memset(map + (h + 1) * wide, 0, static_cast<size_t>(wide));
  int32_t os = 0;
  int32_t ms = 0;
  uint8_t *op = ix_image_write_pixels_c(out, 0, &os);
  const uint8_t *mp = ix_image_read_pixels_c(mc, 0, &ms);
  // mc is read at out's pixel coordinates; beyond its size it counts as clear.
  const int64_t mw = std::min<int64_t>(w, ix_image_get_width(mc));
  const int64_t mh = std::min<int64_t>(h, ix_image_get_height(mc));
  for (int64_t y = 0; y < h; ++y) {
    uint8_t *r = map + (y + 1) * wide;
    const uint8_t *s = op + y * os;
    r[0] = 0;
    r[w + 1] = 0;
    const auto set = [](uint8_t v, uint8_t) -> uint8_t { return v != 0 ? 1 : 0; };
    const int64_t with_motion = y < mh ? mw : 0;
    if (with_motion > 0) {
      map_row(r + 1, s, mp + y * ms, with_motion,
              [](uint8_t v, uint8_t m) -> uint8_t { return v != 0 ? (m != 0 ? 2 : 1) : 0; });
    }
    map_row(r + 1 + with_motion, s + with_motion, s + with_motion, w - with_motion, set);
  }
  const int64_t offsets[8] = {-wide - 1, -wide, -wide + 1, -1, 1, wide - 1, wide, wide + 1};
  int64_t tail = 0;
  int32_t n = 0;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const int64_t q0 = (y + 1) * wide + x + 1;
      if (map[q0] == 0) {
        continue;
      }
      // A breadth-first fill: list keeps the piece's cells in order.
      int32_t touched = map[q0] == 2 ? 1 : 0;
      map[q0] = 0;
      const int64_t start = tail;
      list[tail++] = static_cast<int32_t>(q0);
      for (int64_t head = start; head < tail; ++head) {
        const int64_t q = list[head];
        for (const int64_t o : offsets) {
          const uint8_t v = map[q + o];
          if (v != 0) {
            touched |= v == 2 ? 1 : 0;
            map[q + o] = 0;
            list[tail++] = static_cast<int32_t>(q + o);
          }
        }
      }
      pieces[2 * n] = static_cast<int32_t>(start);
      pieces[2 * n + 1] = touched;
      ++n;
    }
  }
  if (n < 2) {
    return n;
  }
  pieces[2 * n] = static_cast<int32_t>(tail);
  int32_t count = n;
  for (int32_t k = 0; k < n; ++k) {
    if (pieces[2 * k + 1] != 0) {
      continue;
    }
    --count;
    for (int64_t i = pieces[2 * k]; i < pieces[2 * k + 2]; ++i) {
      const int64_t q = list[i];
      op[(q / wide - 1) * os + (q % wide - 1)] = 0;
    }
  }
  return count;
}

// The object mask with the pool's images; see sw_renderer_object_mask.
int32_t object_mask(ix_pool *pool, const sw_renderer *renderer, const ix_image *m,
                    const ix_image *f, int32_t scale, ix_image **out) {
  sw_renderer_sizes sizes;
  sw_renderer_get_sizes(renderer, ix_image_get_width(f), ix_image_get_height(f), scale, &sizes);
  // The level is reduced from m and f directly (the pixels their kept
  // pyramids would hold, without building the levels below it).
  const int32_t lod = ix_image_get_lod(m) + sizes.levels;
  const int32_t f_levels = lod - ix_image_get_lod(f);
  if (f_levels < 0) {
    return -1; // a foreground finer than the motion is not rendered
  }
  const sw::PoolImage mt(pool,
                         sizes.levels > 0 ? ix_pool_copy(pool, m, sizes.levels, nullptr) : nullptr);
  const sw::PoolImage ft(pool, f_levels > 0 ? ix_pool_copy(pool, f, f_levels, nullptr) : nullptr);
  const ix_image *mc = sizes.levels > 0 ? mt.get() : m;
  const ix_image *fc = f_levels > 0 ? ft.get() : f;
  if (mc == nullptr || fc == nullptr) {
    return -2;
  }
  const uint32_t w = ix_image_get_width(fc);
  const uint32_t h = ix_image_get_height(fc);

  const sw::PoolImage gt(pool,
                         sizes.close >= 2 ? ix_pool_take(pool, IX_TYPE_BINARY, w, h, 0) : nullptr);
  const ix_image *g = fc;
  if (sizes.close >= 2) {
    if (gt.get() == nullptr ||
        ix_morph_close_into(fc, IX_SHAPE_DISC, sizes.close | 1, 0, IX_PAD_ZERO, IX_MORPH_NEUTRAL,
                            gt.get(), ix_pool_get_scratch(pool)) == 0) {
      return -2;
    }
    g = gt.get();
  }
  const sw::PoolImage filled(pool, ix_pool_take(pool, IX_TYPE_BINARY, w, h, 0));
  if (filled.get() == nullptr || !fill_holes(pool, g, filled.get())) {
    return -2;
  }
  // The opening runs in place.
  ix_image *opened = filled.get();
  if (sizes.open >= 2 &&
      ix_morph_open_into(opened, IX_SHAPE_DISC, sizes.open | 1, 0, IX_PAD_ZERO, IX_MORPH_PLAIN,
                         opened, ix_pool_get_scratch(pool)) == 0) {
    return -2;
  }

  int32_t result = -1;
  const int64_t a = sw_tools_get_pixel_area(opened);
  const int64_t am = sw_tools_get_pixel_area(mc);
  if (a > 0 && a <= 3 * am) {
    result = drop_pieces_without_motion(pool, opened, mc);
    if (result < 0) {
      return -2;
    }
  }
  *out = ix_image_upscale_copy(opened, lod - ix_image_get_lod(m));
  return *out != nullptr ? result : -2;
}

} // namespace

extern "C" {

sw_renderer *sw_renderer_create(int32_t width, int32_t height) {
  auto *renderer = static_cast<sw_renderer *>(sw_tools_malloc(sizeof(sw_renderer)));
  if (renderer == nullptr) {
    return nullptr;
  }
  sw_renderer_init(renderer, width, height);
  return renderer;
}

void sw_renderer_init(sw_renderer *renderer, int32_t width, int32_t height) {
  const int64_t side = width < height ? width : height;
  renderer->close_factor = kCloseFactor;
  renderer->open_factor = kOpenFactor;
  // min * 0.15 truncated toward zero, exactly, without floating point.
  renderer->size_max = static_cast<int32_t>(side * kSizeMaxPercent / 100);
  renderer->pyramid_base = kPyramidBase;
  renderer->pyramid_min = kPyramidMin;
}

void sw_renderer_delete(sw_renderer *renderer) {
  std::free(renderer);
}

int32_t sw_renderer_get_sizes(const sw_renderer *renderer, uint32_t crop_width,
                              uint32_t crop_height, int32_t scale, sw_renderer_sizes *out) {
  if (renderer == nullptr || out == nullptr) {
    return 0;
  }
  const uint32_t side_u = crop_width < crop_height ? crop_width : crop_height;
  const uint32_t side_max = IX_MAX_SIDE;
  const int32_t side = static_cast<int32_t>(side_u > side_max ? side_max : side_u);
  int32_t s = scale < side ? scale : side;
  if (s <= 0) {
    s = side;
  }
  // s * close_factor rounded half up; s <= 65535 keeps it in 32 bits.
  const int32_t c0 = (((s * renderer->close_factor) >> 11) + 1) >> 1;
  int32_t levels = 0;
  if (c0 >= renderer->pyramid_min) {
    const int32_t base = renderer->pyramid_base > 0 ? renderer->pyramid_base : 1;
    levels = fx_log2x((c0 / base) * 4096, 12) >> 12;
    if (levels < 0) {
      levels = 0;
    }
    if (levels > IX_LEVEL_MAX) {
      levels = IX_LEVEL_MAX;
    }
  }
  const int32_t close = sw_tools_downscale(c0, levels);
  const int32_t open =
      q12_round(q12_mul(renderer->open_factor, sw_tools_downscale(s, levels) * 4096));
  out->object = s;
  out->close0 = c0;
  out->levels = levels;
  out->close = close < renderer->size_max ? close : renderer->size_max;
  out->open = open < renderer->size_max - 2 ? open : renderer->size_max - 2;
  return 1;
}

int32_t sw_renderer_object_mask(const sw_renderer *renderer, ix_image *m, ix_image *f,
                                int32_t scale, ix_image **out) {
  if (out == nullptr) {
    return -1;
  }
  *out = nullptr;
  if (renderer == nullptr || m == nullptr || f == nullptr) {
    return -1;
  }
  const sw::CallPool pool;
  int32_t result = pool.get() != nullptr ? object_mask(pool.get(), renderer, m, f, scale, out) : -2;
  if (result == -2) {
    sw_tools_note_alloc_failure();
    ix_image_delete(*out);
    *out = nullptr;
    result = -1;
  }
  return result;
}

ix_pool *sw_renderer_use_pool(ix_pool *pool) {
  return ix_pool_use(pool);
}

ix_pool *sw_renderer_get_pool(void) {
  return ix_pool_in_use();
}

} // extern "C"
