// Machinery shared by the ix source files (internal, included by ix sources
// only): row kernels and reductions run on blocks of a fixed size, the last
// partial block of a row going through stack copies, and the new images the
// operations write their results into.
#ifndef IX_KERNELS_H
#define IX_KERNELS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ix_internal.h"

// Row kernels may run with the destination equal to a source (in place, or
// two sources the same image) but never partly overlapping it: every output
// byte depends only on the input bytes of the same index, so there is no
// loop-carried dependence and the vectoriser needs no alias check. Unrolling
// the few vector steps of a block saves the inner loop's branches.
#if defined(__clang__)
#define IX_ELEMENTWISE _Pragma("clang loop vectorize(assume_safety)")
#elif defined(__GNUC__)
#define IX_ELEMENTWISE _Pragma("GCC ivdep") _Pragma("GCC unroll 4")
#else
#define IX_ELEMENTWISE
#endif

#include "ix_dispatch.h"

namespace ix {

// Kernels work on blocks of a fixed size: GCC vectorises a loop of known trip
// count already at -O2 (its cheap cost model refuses loops that need a scalar
// epilogue).
constexpr int kBlock = 32;

// Runs the block kernel k(d, a, b) over n bytes; the last partial block goes
// through zero-filled stack copies.
template <typename K>
void each(uint8_t *d, const uint8_t *a, const uint8_t *b, int64_t n, const K &k) {
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    k(d + i, a + i, b + i);
  }
  if (i == n) {
    return;
  }
  uint8_t ta[kBlock] = {}, tb[kBlock] = {}, td[kBlock];
  const size_t rest = static_cast<size_t>(n - i);
  std::memcpy(ta, a + i, rest);
  std::memcpy(tb, b + i, rest);
  k(td, ta, tb);
  std::memcpy(d + i, td, rest);
}

// A binary byte as written: nonzero is set (255).
inline uint8_t set_mask(uint8_t v) {
  return v != 0 ? 255 : 0;
}

// A row of a binary channel as written: d[i] = set_mask(s[i]) for i < n;
// the rows do not overlap (set_mask_in_place for d = s).
inline void set_mask_row(uint8_t *__restrict d, const uint8_t *__restrict s, int64_t n) {
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    for (int j = 0; j < kBlock; ++j) {
      d[i + j] = set_mask(s[i + j]);
    }
  }
  for (; i < n; ++i) {
    d[i] = set_mask(s[i]);
  }
}

struct SetMaskKernel {
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = set_mask(a[j]);
    }
  }
};

// set_mask_row of the n bytes at d onto themselves.
inline void set_mask_in_place(uint8_t *d, int64_t n) {
  each(d, d, d, n, SetMaskKernel{});
}

// OR of the kBlock bytes at r: nonzero when any is set.
inline uint8_t or_block(const uint8_t *r) {
  uint8_t acc = 0;
  for (int j = 0; j < kBlock; ++j) {
    acc = static_cast<uint8_t>(acc | r[j]);
  }
  return acc;
}

// A new mono image with img's size, level, time and frame position, every
// channel of the given type; null when the allocation fails. zero: as for
// alloc_image (false only for callers that write every pixel).
inline ix_image *alloc_mono_like(const ix_image *img, int32_t type, bool zero = true) {
  const int32_t types[kMaxChannels] = {type, type, type};
  ix_image *out =
      alloc_image(img->time, IX_FORMAT_MONO, types, img->width, img->height, 0, img->lod, zero);
  if (out == nullptr) {
    return nullptr;
  }
  out->x = img->x;
  out->y = img->y;
  return out;
}

// A new image on the overlap o of a with b: a's format, types, level and
// time, placed at the overlap's frame position, the channels other than ch
// copied from a (channel ch left uninitialised: the caller writes every pixel
// of it); null when the allocation fails.
inline ix_image *overlap_image(const ix_image *a, const Overlap &o, int32_t ch) {
  ix_image *d = alloc_image(a->time, a->format, a->type, static_cast<uint32_t>(o.w),
                            static_cast<uint32_t>(o.h), 0, a->lod, false);
  if (d == nullptr) {
    return nullptr;
  }
  // The overlap's corner is the larger of two int32 positions.
  d->x = static_cast<int32_t>(a->x + o.ax);
  d->y = static_cast<int32_t>(a->y + o.ay);
  for (int32_t c = 0; c < a->channels; ++c) {
    if (c != ch) {
      for (int64_t y = 0; y < o.h; ++y) {
        std::memcpy(mrow(d, c, y), row(a, c, o.ay + y) + o.ax, static_cast<size_t>(o.w));
      }
    }
  }
  return d;
}

} // namespace ix

#endif
