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
  if (filled.get() == nullptr ||
      ix_segment_fill_holes_into(g, filled.get(), ix_pool_get_scratch(pool)) < 0) {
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
    // Pieces without motion are dropped when there are at least two.
    result = ix_segment_keep_touching_into(opened, IX_SEGMENT_CONNECTED, mc, 2, opened,
                                           ix_pool_get_scratch(pool));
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
