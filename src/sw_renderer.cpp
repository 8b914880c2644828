#include "sw_renderer.h"

#include <cstdlib>
#include <memory>

#include "fx.h"
#include "pix.h"
#include "sw_fixed.h"
#include "sw_tools.h"

namespace {

struct ImageDeleter {
  void operator()(ix_image *image) const { ix_image_delete(image); }
};
using Image = std::unique_ptr<ix_image, ImageDeleter>;

// Closes the holes of g: a hole is background that cannot be reached from
// outside the image through 4-connected background. The image is framed by
// one pixel of background so that the fill seeded at the corner reaches all
// the outside background at once. Returns a new image on g's rectangle.
Image fill_holes(Image g) {
  ix_image_pad(g.get(), 0, IX_PAD_ZERO, 4);
  const uint32_t w = ix_image_get_width(g.get());
  const uint32_t h = ix_image_get_height(g.get());
  const int32_t wide = static_cast<int32_t>(w) + 2;
  const int32_t high = static_cast<int32_t>(h) + 2;

  // The frame pixels come from the zero padding.
  const ix_rect grown = {-1, -1, w + 2, h + 2};
  Image b(ix_image_copy(g.get(), IX_LEVEL_RELATIVE, &grown));
  g.reset();
  ix_image_pad(b.get(), 0, IX_PAD_ZERO, 2);
  ix_logic_single(b.get(), 0, IX_LOGIC_INVERT);

  Image o(ix_image_copy(b.get(), IX_LEVEL_RELATIVE, nullptr));
  ix_logic_single(o.get(), 0, IX_LOGIC_CLEAR);
  int32_t o_stride = 0;
  int32_t b_stride = 0;
  uint8_t *o_pixels = ix_image_write_pixels_c(o.get(), 0, &o_stride);
  const uint8_t *b_pixels = ix_image_read_pixels_c(b.get(), 0, &b_stride);
  if (o_pixels != nullptr && b_pixels != nullptr) {
    pix_fill_4conn_bin(o_pixels, o_stride, b_pixels, b_stride, wide, high, 0, 0);
  }
  // Everything the outside background did not reach: object plus holes.
  ix_logic_single(o.get(), 0, IX_LOGIC_INVERT);
  b.reset();

  const ix_rect inner = {1, 1, w, h};
  return Image(ix_image_copy(o.get(), IX_LEVEL_RELATIVE, &inner));
}

// Drops from out every piece in which mc has no set pixel. mc lies on
// out's rectangle. Returns the number of pieces left.
int32_t drop_pieces_without_motion(ix_image *out, const ix_image *mc) {
  ix_image **segments = nullptr;
  const int32_t n = ix_segment(out, IX_SEGMENT_CONNECTED, &segments, 0);
  int32_t count = n;
  if (n >= 2) {
    const int32_t ox = ix_image_get_xpos(out);
    const int32_t oy = ix_image_get_ypos(out);
    for (int32_t i = 0; i < n; ++i) {
      ix_rect rel = ix_image_get_rect(segments[i]);
      rel.x -= ox;
      rel.y -= oy;
      Image c(ix_image_copy(mc, IX_LEVEL_RELATIVE, &rel));
      ix_logic_double(c.get(), segments[i], 0, 1, IX_LOGIC_AND);
      if (ix_stat_single(c.get(), 0, IX_STAT_ANY) <= 0) {
        ix_logic_double(out, segments[i], 0, 1, IX_LOGIC_ANDNOT);
        --count;
      }
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    ix_image_delete(segments[i]);
  }
  std::free(segments);
  return count;
}

} // namespace

extern "C" {

sw_renderer *sw_renderer_create(int32_t width, int32_t height) {
  auto *renderer = static_cast<sw_renderer *>(sw_tools_malloc(sizeof(sw_renderer)));
  if (renderer == nullptr)
    return nullptr;
  const int64_t side = width < height ? width : height;
  renderer->close_factor = 1229;
  renderer->open_factor = 614;
  // min * 0.15 truncated toward zero, exactly, without floating point.
  renderer->size_max = static_cast<int32_t>(side * 15 / 100);
  renderer->pyramid_base = 5;
  renderer->pyramid_min = 9;
  return renderer;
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

  sw_renderer_sizes sizes;
  sw_renderer_get_sizes(renderer, ix_image_get_width(f), ix_image_get_height(f), scale, &sizes);
  // The level is reduced from m and f directly: the pixels of their kept
  // pyramids, without building the levels below it.
  const int32_t lod = ix_image_get_lod(m) + sizes.levels;
  Image mc(ix_image_copy(m, lod, nullptr));
  Image fc(ix_image_copy(f, lod, nullptr));

  Image g(sizes.close >= 2 ? ix_morph_close(fc.get(), IX_SHAPE_DISC, sizes.close | 1, 0,
                                            IX_PAD_ZERO, IX_MORPH_NEUTRAL)
                           : ix_image_copy(fc.get(), IX_LEVEL_RELATIVE, nullptr));
  Image filled = fill_holes(std::move(g));

  Image opened(sizes.open >= 2 ? ix_morph_open(filled.get(), IX_SHAPE_DISC, sizes.open | 1, 0,
                                               IX_PAD_ZERO, IX_MORPH_PLAIN)
                               : ix_image_copy(filled.get(), IX_LEVEL_RELATIVE, nullptr));
  filled.reset();

  int32_t result = -1;
  const int64_t a = sw_tools_get_pixel_area(opened.get());
  const int64_t am = sw_tools_get_pixel_area(mc.get());
  if (a > 0 && a <= 3 * am) {
    result = drop_pieces_without_motion(opened.get(), mc.get());
  }

  for (int32_t d = lod - ix_image_get_lod(m); d > 0; --d) {
    ix_image_upscale(opened.get());
  }
  *out = opened.release();
  return result;
}

} // extern "C"
