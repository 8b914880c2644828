#include "sw_splitter.h"

#include <cstdlib>
#include <memory>

#include "fx.h"
#include "logger.h"
#include "sw_fixed.h"
#include "sw_renderer.h"
#include "sw_tools.h"

namespace {

using Image = ix::ImagePtr;
using ix::Array;

// The pieces an ix_segment call handed out, deleted with their array unless
// taken out first (entries set to null).
struct Segments {
  ix_image **list = nullptr;
  int32_t count = 0;
  Segments() = default;
  Segments(const Segments &) = delete;
  Segments &operator=(const Segments &) = delete;
  ~Segments() {
    for (int32_t i = 0; i < count; ++i) {
      ix_image_delete(list[i]);
    }
    std::free(list);
  }
};

int32_t clamp_side(uint32_t side) {
  return side > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(side);
}

// Coarser levels that bring a k-pixel element to about 5..10 pixels: the
// integer part of log2(k / 5). fx_log2x takes (k / 5) in Q12, which fits in
// int32 for every k a mask of at most IX_MAX_SIDE pixels can produce; larger
// k (only from oversized sides handed to the size query) take the bit length.
int32_t open_levels(int32_t k) {
  const int32_t q = k / 5;
  if (q < (1 << 19)) {
    return fx_log2x(q * 4096, 12) >> 12;
  }
  int32_t levels = 0;
  for (int32_t v = q; v > 1; v >>= 1) {
    ++levels;
  }
  return levels;
}

// Pixels: the smallest piece a foreground split hands out.
constexpr int32_t kMinPieceArea = 16;

// The object grown from the motion mask within the foreground of r (the
// mask's rectangle inside the frame, whose foreground is up to date); null
// without memory. fw, fh: the frame's size.
Image grow_object(ix_image *mask, sw_background *background, const ix_rect &r, int32_t fw,
                  int32_t fh, int32_t scale) {
  // The foreground lies at the frame origin, so r is also its own
  // coordinates.
  const sw::CallPool pool;
  const sw::PoolImage crop(
      pool.get(), ix_pool_copy(pool.get(), sw_background_get_foreground(background), 0, &r));
  // The renderer wants the motion on the crop's rectangle: a mask reaching
  // out of the frame is rendered from its part inside.
  ix_image *motion = mask;
  const ix_rect mr = ix_image_get_rect(mask);
  const bool cut = mr.x != r.x || mr.y != r.y || mr.width != r.width || mr.height != r.height;
  const ix_rect local = {r.x - mr.x, r.y - mr.y, r.width, r.height};
  const sw::PoolImage inside(pool.get(), cut ? ix_pool_copy(pool.get(), mask, 0, &local) : nullptr);
  if (cut) {
    motion = inside.get();
  }
  sw_renderer renderer;
  sw_renderer_init(&renderer, fw, fh);
  ix_image *grown = nullptr;
  if (crop.get() != nullptr && motion != nullptr) {
    sw_renderer_object_mask(&renderer, motion, crop.get(), scale, &grown);
  }
  return Image(grown);
}

// The pieces of object that its segments cut out (each tightened around its
// pixels) into result; returns how many. Pieces under kMinPieceArea pixels
// or thinner than 2 pixels are dropped.
int32_t object_pieces(const ix_image *object, const Segments &segs, ix_image **result) {
  int32_t count = 0;
  const int32_t ox = ix_image_get_xpos(object);
  const int32_t oy = ix_image_get_ypos(object);
  for (int32_t i = 0; i < segs.count; ++i) {
    const ix_rect rs = ix_image_get_rect(segs.list[i]);
    const ix_rect ri = {rs.x - ox, rs.y - oy, rs.width, rs.height};
    ix_image *piece = ix_image_copy(object, IX_LEVEL_RELATIVE, &ri);
    // The segment's box may hold pixels of its neighbours.
    ix_logic_double(piece, segs.list[i], 0, 1, IX_LOGIC_AND);
    sw_tools_tighten_around_object(&piece);
    if (sw_tools_get_pixel_area(piece) >= kMinPieceArea && rs.width >= 2 && rs.height >= 2) {
      result[count++] = piece;
    } else {
      ix_image_delete(piece);
    }
  }
  return count;
}

} // namespace

extern "C" {

// ---- fragment splitting ---------------------------------------------------

int32_t sw_splitter_get_open_sizes(int32_t size, uint32_t width, uint32_t height, int32_t max_size,
                                   sw_splitter_open_sizes *out) {
  int32_t s = size;
  const int32_t w = clamp_side(width);
  const int32_t h = clamp_side(height);
  s = w < s ? w : s;
  s = h < s ? h : s;
  // From s = 11 on, 0.9 s < s - 1. The double nearest 0.9 lies about 2^-55
  // above it: too little for any int32 s to carry the rounded double product
  // across an integer, so its truncation is (9 s) / 10.
  const int64_t r = s <= 10 ? static_cast<int64_t>(s) - 1 : static_cast<int64_t>(s) * 9 / 10;
  const int64_t k = r < max_size ? r : max_size;
  const int32_t runs = k >= 3 ? 1 : 0;
  int32_t levels = 0;
  int32_t element = static_cast<int32_t>(k < INT32_MIN ? INT32_MIN : k);
  int32_t at_level = element;
  if (runs != 0 && element >= 10) {
    levels = open_levels(element);
    at_level = sw_tools_downscale(element, levels);
  }
  if (out != nullptr) {
    out->side = s;
    out->open = q_sat32(r);
    out->element = element;
    out->levels = levels;
    out->element_at_level = at_level;
  }
  return runs;
}

int32_t sw_splitter_morph_split(const ix_image *mask, int32_t size, int32_t max_size,
                                ix_image ***out) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  sw_splitter_open_sizes sizes;
  if (sw_splitter_get_open_sizes(size, ix_image_get_width(mask), ix_image_get_height(mask),
                                 max_size, &sizes) == 0) {
    return 0;
  }

  // The working level straight from the mask (the same reduction a kept
  // pyramid would hold).
  const int32_t mask_lod = ix_image_get_lod(mask);
  const int32_t lod = mask_lod + sizes.levels;
  const int32_t k = sizes.element_at_level;
  Image opened;
  {
    // The working level and its opening in images of the pool.
    const sw::CallPool pool;
    ix_image *work = ix_pool_copy(pool.get(), mask, sizes.levels, nullptr);
    if (work == nullptr ||
        ix_morph_open_into(work, IX_SHAPE_RECT, k, k, IX_PAD_ZERO, IX_MORPH_PLAIN, work,
                           ix_pool_get_scratch(pool.get())) == 0) {
      ix_pool_give(pool.get(), work);
      return 0;
    }
    opened.reset(ix_image_upscale_copy(work, lod - mask_lod));
    ix_pool_give(pool.get(), work);
  }

  const int32_t n = ix_segment(opened.get(), IX_SEGMENT_CONNECTED, out, 0);
  if (n <= 0) {
    std::free(*out);
    *out = nullptr;
    return 0;
  }
  return n;
}

int32_t sw_splitter_foreground_split(ix_image *mask, sw_background *background,
                                     const ix_image *frame, int32_t noise, int32_t scale,
                                     ix_image ***out) {
  const uint32_t fw = ix_image_get_width(frame);
  const uint32_t fh = ix_image_get_height(frame);
  const ix_rect frame_rect = {0, 0, fw, fh};
  ix_rect r = ix_image_get_rect(mask);
  ix_rect_clip(&r, &frame_rect, IX_RECT_INTERSECT, &r);
  if (r.width == 0 || r.height == 0 || out == nullptr) {
    return 0;
  }

  ix_rect *rects[1] = {&r};
  sw_background_update_foreground(background, frame, rects, 1, noise, 0);

  Image object = grow_object(mask, background, r, clamp_side(fw), clamp_side(fh), scale);
  ix_logic_double(object.get(), mask, 0, 1, IX_LOGIC_AND);

  Segments segs;
  segs.count = ix_segment(object.get(), IX_SEGMENT_CONNECTED, &segs.list, 0);
  if (segs.count <= 0) {
    *out = nullptr;
    return 0;
  }
  if (segs.count == 1) {
    // One object: the fragment's own mask is kept, not its grown object.
    ix_image **result = sw_scratch<ix_image *>(1).release();
    if (result == nullptr) {
      *out = nullptr;
      return 0;
    }
    result[0] = ix_image_copy(mask, IX_LEVEL_RELATIVE, nullptr);
    *out = result;
    return 1;
  }

  Array<ix_image *> result = sw_scratch<ix_image *>(segs.count);
  if (result == nullptr) {
    *out = nullptr;
    return 0;
  }
  const int32_t count = object_pieces(object.get(), segs, result.get());
  if (count == 0) {
    *out = nullptr;
    return 0;
  }
  *out = result.release();
  return count;
}

// ---- split resolution -----------------------------------------------------

void sw_splitter_get_distances(ix_image *const *images, int32_t n, int32_t *dist) {
  if (images == nullptr || dist == nullptr || n < 1) {
    return;
  }
  const size_t side = static_cast<size_t>(n);
  for (size_t e = 0; e < (side - 1) * side; ++e) {
    dist[e] = 0;
  }
  for (size_t i = 0; i + 1 < side; ++i) {
    const ix_rect ri = ix_image_get_rect(images[i]);
    for (size_t j = i + 1; j < side; ++j) {
      const ix_rect rj = ix_image_get_rect(images[j]);
      dist[i * side + j] = sw_tools_get_distance(&ri, &rj);
    }
  }
}

void sw_splitter_assign_parents(const int32_t *dist, int32_t *parents, int32_t n,
                                int32_t separation) {
  if (dist == nullptr || parents == nullptr || n < 1) {
    return;
  }
  const size_t side = static_cast<size_t>(n);
  for (size_t i = 0; i < side; ++i) {
    parents[i] = static_cast<int32_t>(i);
  }
  for (size_t i = 0; i + 1 < side; ++i) {
    int32_t label = parents[i];
    for (size_t j = i + 1; j < side; ++j) {
      if (dist[i * side + j] <= separation) {
        label = parents[j] < label ? parents[j] : label;
        parents[j] = label;
        parents[i] = label;
      }
    }
  }
}

int32_t sw_splitter_seek_parent_root(const int32_t *parents, int32_t i) {
  if (i < 0 || parents == nullptr) {
    return -1;
  }
  while (parents[i] < i) {
    i = parents[i];
    if (i < 0) {
      return i;
    }
  }
  return i;
}

int32_t sw_splitter_merge_groups(ix_image **images, int32_t n, const int32_t *parents,
                                 ix_image ***out) {
  if (images == nullptr || n < 1 || parents == nullptr || out == nullptr) {
    for (int32_t i = 0; images != nullptr && i < n; ++i) {
      ix_image_delete(images[i]);
    }
    std::free(images);
    if (out != nullptr) {
      *out = nullptr;
    }
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t root = sw_splitter_seek_parent_root(parents, i);
    if (root < 0 || root > i) {
      LOGGER_EMIT(LOGGER_ERROR, "sw_splitter_resolve",
                  "Root for parent seems to be corrupt. (root:%d i:%d)", root, i);
    } else if (root < i && images[i] != nullptr) {
      if (images[root] == nullptr) {
        images[root] = images[i];
        images[i] = nullptr;
      } else {
        ix_image *merged = sw_tools_merge_images(images[root], images[i]);
        // Masks of different formats cannot be merged: both stay as they are.
        if (merged != nullptr) {
          ix_image_delete(images[root]);
          ix_image_delete(images[i]);
          images[root] = merged;
          images[i] = nullptr;
        }
      }
    }
  }
  ix_image **result = sw_scratch<ix_image *>(n).release();
  if (result == nullptr) {
    // Out of memory: the masks taken over are released, none comes back.
    for (int32_t i = 0; i < n; ++i) {
      ix_image_delete(images[i]);
    }
    std::free(images);
    *out = nullptr;
    return 0;
  }
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (images[i] != nullptr) {
      result[count++] = images[i];
    }
  }
  std::free(images);
  if (count == 0) {
    std::free(result);
    result = nullptr;
  }
  *out = result;
  return count;
}

int32_t sw_splitter_resolve(ix_image **images, int32_t n, int32_t separation, ix_image ***out) {
  if (n < 1 || images == nullptr) {
    sw_splitter_merge_groups(images, n, nullptr, out);
    return 0;
  }
  const size_t side = static_cast<size_t>(n);
  Array<int32_t> dist = sw_scratch<int32_t>(static_cast<int64_t>(side * side));
  Array<int32_t> parents = sw_scratch<int32_t>(n);
  if (dist == nullptr || parents == nullptr) {
    // Out of memory: the masks taken over are released, none comes back.
    for (int32_t i = 0; i < n; ++i) {
      ix_image_delete(images[i]);
    }
    std::free(images);
    *out = nullptr;
    return 0;
  }
  sw_splitter_get_distances(images, n, dist.get());
  sw_splitter_assign_parents(dist.get(), parents.get(), n, separation);
  return sw_splitter_merge_groups(images, n, parents.get(), out);
}

int32_t sw_splitter_split(sw_track *track, int32_t min_side, int32_t separation, uint64_t now,
                          ix_image ***out) {
  if (out == nullptr) {
    return 0;
  }
  *out = nullptr;
  if (track == nullptr) {
    return 0;
  }

  // The matched fragments' own masks, only read here.
  const int32_t matched = sw_track_get_match_count(track);
  const Array<ix_image *> motion =
      matched > 0 ? sw_scratch<ix_image *>(matched) : Array<ix_image *>();
  const int32_t moving = sw_track_get_match_masks(track, motion.get(), matched, 1);

  Segments segs;
  {
    // The union of the model and the motion matched to it, on the model's
    // rectangle.
    const ix_image *mask = sw_model_get_mask(track->model);
    const sw::CallPool pool;
    // At level 0 (the models' level) the canvas is an image of the pool.
    const bool pooled = ix_image_get_lod(mask) == 0;
    const sw::PoolImage taken(pool.get(),
                              pooled ? ix_pool_copy(pool.get(), mask, 0, nullptr) : nullptr);
    Image copied(pooled ? nullptr : ix_image_copy(mask, 0, nullptr));
    ix_image *canvas = pooled ? taken.get() : copied.get();
    for (int32_t i = 0; i < moving; ++i) {
      ix_logic_double(canvas, motion[i], 0, 1, IX_LOGIC_OR);
    }
    segs.count = ix_segment(canvas, IX_SEGMENT_CONNECTED, &segs.list, 0);
  }

  Array<ix_image *> result = sw_scratch<ix_image *>(segs.count);
  if (result == nullptr) {
    return 0;
  }
  int32_t k = 0;
  const int64_t side = min_side;
  for (int32_t s = 0; s < segs.count && moving >= 1; ++s) {
    const ix_rect rs = ix_image_get_rect(segs.list[s]);
    if (static_cast<int64_t>(rs.width) < side || static_cast<int64_t>(rs.height) < side) {
      continue;
    }
    // Only parts that current motion reaches are candidates.
    for (int32_t c = 0; c < moving; ++c) {
      const ix_rect rc = ix_image_get_rect(motion[c]);
      ix_rect meet;
      ix_rect_clip(&rs, &rc, IX_RECT_INTERSECT, &meet);
      if (meet.width != 0 && meet.height != 0) {
        result[k++] = segs.list[s];
        segs.list[s] = nullptr;
        break;
      }
    }
  }

  if (k == 0) {
    return 0;
  }
  if (k == 1) {
    track->time_split = now;
    *out = result.release();
    return 1;
  }
  if (sw_track_split_long_enough(track, now) != 0) {
    *out = result.release();
    return k;
  }
  return sw_splitter_resolve(result.release(), k,
                             sw_track_get_split_separation(track, separation, now), out);
}

} // extern "C"
