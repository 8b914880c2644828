// Logic operations on one channel, between two images placed by frame
// position, and the conditional set. Binary channels are read as "nonzero is
// set" and written as 0 / 255 only; uint8 channels are combined bitwise.
#include <cstring>

#include "ix_dispatch.h"
#include "ix_internal.h"
#include "ix_kernels.h"

namespace {

using ix::each;
using ix::kBlock;
using ix::Overlap;
using ix::set_mask;

// NA: a is binary, so both inputs are read as 0 / 255 and so is the result.
// NB: b is read as 0 / 255 (b binary, or a binary).
template <int Op, bool NA, bool NB> struct LogicKernel {
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *b) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      const uint8_t va = NA ? set_mask(a[j]) : a[j];
      const uint8_t vb = NB ? set_mask(b[j]) : b[j];
      uint8_t r;
      if (Op == IX_LOGIC_COPY) {
        r = vb;
      } else if (Op == IX_LOGIC_AND) {
        r = static_cast<uint8_t>(va & vb);
      } else if (Op == IX_LOGIC_OR) {
        r = static_cast<uint8_t>(va | vb);
      } else {
        r = static_cast<uint8_t>(va & ~vb);
      }
      d[j] = r;
    }
  }
};

using LogicRow = void (*)(uint8_t *, const uint8_t *, const uint8_t *, int64_t);

template <int Op, bool NA, bool NB>
void logic_row(uint8_t *d, const uint8_t *a, const uint8_t *b, int64_t n) {
  each(d, a, b, n, LogicKernel<Op, NA, NB>{});
}

template <int Op> LogicRow pick_row(bool a_binary, bool b_binary) {
  if (a_binary) {
    return logic_row<Op, true, true>;
  }
  if (b_binary) {
    return logic_row<Op, false, true>;
  }
  return logic_row<Op, false, false>;
}

// uint8 over uint8. The rows are disjoint, or the same row when a and b are
// one image, which memcpy must not be given.
void copy_row(uint8_t *d, const uint8_t *, const uint8_t *b, int64_t n) {
  if (d != b) {
    std::memcpy(d, b, static_cast<size_t>(n));
  }
}

LogicRow pick_logic(int32_t op, bool a_binary, bool b_binary) {
  switch (op) {
  case IX_LOGIC_COPY:
    if (!a_binary && !b_binary) {
      return copy_row;
    }
    return pick_row<IX_LOGIC_COPY>(a_binary, b_binary);
  case IX_LOGIC_AND:
    return pick_row<IX_LOGIC_AND>(a_binary, b_binary);
  case IX_LOGIC_OR:
    return pick_row<IX_LOGIC_OR>(a_binary, b_binary);
  case IX_LOGIC_ANDNOT:
    return pick_row<IX_LOGIC_ANDNOT>(a_binary, b_binary);
  default:
    return nullptr;
  }
}

struct InvertKernel {
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = static_cast<uint8_t>(255 - a[j]);
    }
  }
};

struct InvertBinaryKernel {
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = a[j] != 0 ? 0 : 255;
    }
  }
};

// d = m ? v : a, with a the destination's own row.
struct CondKernel {
  uint8_t v;
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *m) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = m[j] != 0 ? v : a[j];
    }
  }
};

// Pixels set in both rows, blocks of kAndBlock (fixed trip counts, which GCC
// vectorises also at -O2); the tail one by one.
constexpr int kAndBlock = 32;

IX_DISPATCH
uint64_t count_and_row(const uint8_t *__restrict a, const uint8_t *__restrict b, int64_t n) {
  uint64_t set = 0;
  int64_t i = 0;
  for (; i + kAndBlock <= n; i += kAndBlock) {
    uint8_t c = 0;
    for (int j = 0; j < kAndBlock; ++j) {
      c = static_cast<uint8_t>(c + ((a[i + j] != 0) & (b[i + j] != 0)));
    }
    set += c;
  }
  for (; i < n; ++i) {
    set += (a[i] != 0) & (b[i] != 0);
  }
  return set;
}

// AND by frame position: a's pixels outside b's rectangle meet a 0.
void clear_outside(ix_image *a, int32_t ch, const Overlap &o) {
  const int64_t w = a->width, h = a->height;
  for (int64_t y = 0; y < h; ++y) {
    uint8_t *r = ix::mrow(a, ch, y);
    if (!o.any() || y < o.ay || y >= o.ay + o.h) {
      std::memset(r, 0, static_cast<size_t>(w));
      continue;
    }
    std::memset(r, 0, static_cast<size_t>(o.ax));
    std::memset(r + o.ax + o.w, 0, static_cast<size_t>(w - o.ax - o.w));
  }
}

} // namespace

extern "C" {

void ix_logic_single(ix_image *img, int32_t ch, int32_t op) {
  if (!ix::has_channel(img, ch) || (op != IX_LOGIC_CLEAR && op != IX_LOGIC_INVERT) ||
      ix::empty(img)) {
    return;
  }
  ix::touch(img);
  const int64_t w = img->width;
  const bool binary = img->type[ch] == IX_TYPE_BINARY;
  for (int64_t y = 0; y < img->height; ++y) {
    uint8_t *r = ix::mrow(img, ch, y);
    if (op == IX_LOGIC_CLEAR) {
      std::memset(r, 0, static_cast<size_t>(w));
    } else if (binary) {
      each(r, r, r, w, InvertBinaryKernel{});
    } else {
      each(r, r, r, w, InvertKernel{});
    }
  }
}

ix_image *ix_logic_double(ix_image *a, const ix_image *b, int32_t ch, int32_t inplace, int32_t op) {
  if (!ix::has_channel(a, ch) || !ix::has_channel(b, ch) || (inplace != 0 && inplace != 1) ||
      a->format != b->format || a->lod != b->lod) {
    return nullptr;
  }
  const LogicRow kernel =
      pick_logic(op, a->type[ch] == IX_TYPE_BINARY, b->type[ch] == IX_TYPE_BINARY);
  if (kernel == nullptr) {
    return nullptr;
  }
  const Overlap o = ix::overlap(a, b);

  if (inplace == 0) {
    if (!o.any()) {
      return nullptr;
    }
    // The other channels come along unchanged, as the in-place result would
    // have them.
    ix_image *d = ix::overlap_image(a, o, ch);
    if (d == nullptr) {
      return nullptr;
    }
    for (int64_t y = 0; y < o.h; ++y) {
      kernel(ix::mrow(d, ch, y), ix::row(a, ch, o.ay + y) + o.ax, ix::row(b, ch, o.by + y) + o.bx,
             o.w);
    }
    return d;
  }

  const bool clears = op == IX_LOGIC_AND && !ix::empty(a);
  if (!o.any() && !clears) {
    return a;
  }
  ix::touch(a);
  for (int64_t y = 0; o.any() && y < o.h; ++y) {
    uint8_t *ra = ix::mrow(a, ch, o.ay + y) + o.ax;
    kernel(ra, ra, ix::row(b, ch, o.by + y) + o.bx, o.w);
  }
  if (clears) {
    clear_outside(a, ch, o);
  }
  return a;
}

int64_t ix_logic_count_and(const ix_image *a, const ix_image *b, int32_t ch, uint32_t *width,
                           uint32_t *height) {
  if (!ix::has_channel(a, ch) || !ix::has_channel(b, ch) || a->format != b->format ||
      a->lod != b->lod || a->type[ch] != IX_TYPE_BINARY) {
    return -1;
  }
  const Overlap o = ix::overlap(a, b);
  if (width != nullptr) {
    *width = static_cast<uint32_t>(o.w);
  }
  if (height != nullptr) {
    *height = static_cast<uint32_t>(o.h);
  }
  uint64_t set = 0;
  for (int64_t y = 0; o.any() && y < o.h; ++y) {
    set += count_and_row(ix::row(a, ch, o.ay + y) + o.ax, ix::row(b, ch, o.by + y) + o.bx, o.w);
  }
  return static_cast<int64_t>(set);
}

void ix_cond_single(ix_image *img, const ix_image *mask, int32_t ch, int32_t op, const int32_t *v) {
  if (!ix::has_channel(img, ch) || !ix::has_channel(mask, 0) || op != IX_COND_SET || v == nullptr ||
      img->lod != mask->lod) {
    return;
  }
  const Overlap o = ix::overlap(img, mask);
  if (!o.any()) {
    return;
  }
  uint8_t value = ix::q16_to_byte(*v);
  if (img->type[ch] == IX_TYPE_BINARY) {
    value = set_mask(value);
  }
  ix::touch(img);
  const CondKernel k{value};
  for (int64_t y = 0; y < o.h; ++y) {
    uint8_t *r = ix::mrow(img, ch, o.ay + y) + o.ax;
    each(r, r, ix::row(mask, 0, o.by + y) + o.bx, o.w, k);
  }
}

} // extern "C"
