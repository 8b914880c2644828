// Internal layout of ix images, shared by the ix source files only.
#ifndef IX_INTERNAL_H
#define IX_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "ix.h"

namespace ix {

constexpr int kMaxChannels = 3;
constexpr int32_t kMaxPadding = 64;

// One channel. `base` owns the allocation; `data` points at pixel (0, 0) of
// the image proper, `pad` pixels right of and below the allocation's start.
struct Plane {
  uint8_t *base = nullptr;
  uint8_t *data = nullptr;
  int32_t stride = 0;  // bytes between rows, >= width + 2 * pad
  size_t capacity = 0; // bytes allocated at base; 0: not to be kept by a pool
};

} // namespace ix

struct ix_image {
  int32_t format = IX_FORMAT_MONO;
  int32_t channels = 1;
  int32_t type[ix::kMaxChannels] = {IX_TYPE_UINT8, IX_TYPE_UINT8, IX_TYPE_UINT8};
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t x = 0; // frame position, in pixels of this image's level
  int32_t y = 0;
  int32_t lod = 0;
  uint64_t time = 0;
  int32_t pad = 0; // border of every plane, pixels
  ix::Plane plane[ix::kMaxChannels];

  // Bumped by every write (ix::touch); the kept pyramid is valid only while
  // pyramid_version equals it.
  uint32_t version = 0;
  uint32_t pyramid_version = 0;
  int32_t pyramid_count = 0;            // coarser levels kept
  ix_image *pyramid[IX_LEVEL_MAX] = {}; // pyramid[i] is lod + i + 1, owned
};

namespace ix {

// A default image record (no planes) from the pool in use or malloc; null
// when out of memory. ix_image_delete frees it.
ix_image *new_record();

// Number of channels of a format, 0 when unknown.
int32_t format_channels(int32_t format);
bool valid_type(int32_t type);

// New image; null on a bad request. zero: every plane byte 0 (padding
// included). Without it the planes are left uninitialised, for callers that
// write every pixel of the image proper (and its padding, when they ask for
// one) before anyone reads it: zero-filling a plane that is overwritten
// costs as much as the operation itself for the cheap ones.
ix_image *alloc_image(uint64_t time, int32_t format, const int32_t *types, uint32_t width,
                      uint32_t height, int32_t pad, int32_t lod, bool zero = true);

// Mark img written: drops the kept pyramid. Every mutating entry point calls
// it before writing through mrow().
void touch(ix_image *img);
void drop_pyramid(ix_image *img);

inline bool has_channel(const ix_image *img, int32_t ch) {
  return img != nullptr && ch >= 0 && ch < img->channels;
}
inline bool empty(const ix_image *img) {
  return img->width == 0 || img->height == 0;
}

inline const uint8_t *row(const ix_image *img, int32_t ch, int64_t y) {
  return img->plane[ch].data + y * img->plane[ch].stride;
}
inline uint8_t *mrow(ix_image *img, int32_t ch, int64_t y) {
  return img->plane[ch].data + y * img->plane[ch].stride;
}

// floor(v / 2) for either sign.
inline int64_t floor_div2(int64_t v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// The image one pyramid level coarser than src, frame aligned: coarse pixel
// X covers the finer frame pixels 2X and 2X + 1; only finer pixels inside
// the image count.
struct Coarser {
  int64_t x0, y0;  // its frame position
  uint32_t nw, nh; // its size
  int64_t ox, oy;  // src's offsets inside its first coarse pixel (0 or 1)
};
inline Coarser coarser_of(const ix_image *src) {
  Coarser g{floor_div2(src->x), floor_div2(src->y), 0, 0, 0, 0};
  if (src->width > 0) {
    g.nw =
        static_cast<uint32_t>(floor_div2(static_cast<int64_t>(src->x) + src->width - 1) - g.x0 + 1);
  }
  if (src->height > 0) {
    g.nh = static_cast<uint32_t>(floor_div2(static_cast<int64_t>(src->y) + src->height - 1) - g.y0 +
                                 1);
  }
  g.ox = src->x - 2 * g.x0;
  g.oy = src->y - 2 * g.y0;
  return g;
}

// Channel c of dst (g.nw x g.nh, g = coarser_of(src)) from channel c of
// src, every pixel written. votes: scratch of src->width + 2 bytes.
void reduce_channel(ix_image *dst, const ix_image *src, int32_t c, const Coarser &g,
                    uint8_t *votes);

// Byte value of a Q16 full-scale value: (v * 255 + 32768) >> 16, clamped.
uint8_t q16_to_byte(int32_t v);

// Overlap of a's and b's frame rectangles in a's pixel coordinates:
// a's columns [ax, ax + w), rows [ay, ay + h) meet b's [bx, bx + w), [by, by + h).
struct Overlap {
  int64_t ax = 0, ay = 0, bx = 0, by = 0;
  int64_t w = 0, h = 0;
  bool any() const { return w > 0 && h > 0; }
};
Overlap overlap(const ix_image *a, const ix_image *b);

// The rows binary morphology (ix_morph_*) runs on: chosen per image by its
// width and the build (kAuto), or forced to bit rows or byte rows for tests,
// which must reach both paths on every build. Process-wide.
enum class MorphRows { kAuto, kBits, kBytes };
void set_morph_rows(MorphRows rows);

} // namespace ix

#endif
