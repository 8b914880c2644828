// Pixel arithmetic: differences, blending and fading, per-pixel threshold
// normalisation, thresholds, the Sobel edge filter and channel statistics.
// All values are bytes; Q16 parameters are converted once per call.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "ix_internal.h"
#include "ix_kernels.h"
#include "ix_rows.h"
#include "ix_scratch.h"
#include "ix_words.h"

namespace {

using ix::each;
using ix::kBlock;
using ix::Overlap;
using ix::overlap_image;
using ix::set_mask;
using ix::set_mask_row;

struct AbsDiffKernel {
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *b) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = static_cast<uint8_t>(a[j] > b[j] ? a[j] - b[j] : b[j] - a[j]);
    }
  }
};

struct CopyKernel {
  void operator()(uint8_t *d, const uint8_t *, const uint8_t *b) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = b[j];
    }
  }
};

// One step of a toward b by the Q16 rate r = 256 * r1 + r0 (1..65535):
// |b - a| * r / 65536 rounded half away from zero, at least 1 when a != b.
// With ad = |b - a| <= 255 the rounded quotient (ad * r + 32768) >> 16 equals
// (ad * r1 + ((ad * r0) >> 8) + 128) >> 8: the low byte of ad * r0 cannot
// carry into the second division, and every intermediate fits 16 bits, so the
// kernel runs in 16-bit lanes. The step never exceeds ad.
inline uint8_t blend_px(uint8_t a, uint8_t b, uint16_t r1, uint16_t r0) {
  const uint8_t ad = static_cast<uint8_t>(a > b ? a - b : b - a);
  const uint16_t lo = static_cast<uint16_t>(ad * r0);
  uint16_t s = static_cast<uint16_t>(static_cast<uint16_t>(ad * r1 + (lo >> 8) + 128) >> 8);
  s = s > 0 ? s : static_cast<uint16_t>(ad != 0);
  return static_cast<uint8_t>(b > a ? a + s : a - s);
}

struct BlendKernel {
  uint16_t r1, r0;
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *b) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = blend_px(a[j], b[j], r1, r0);
    }
  }
};

// Blend where the mask byte is set: the select keeps the block branch-free,
// and blocks of a clear mask (most of a frame-size mask) are skipped. On
// x86-64 an AVX2 clone is picked at load time where the processor has it (the
// same integer operations in wider lanes: bit-identical).
using ix::kVectorUnits;

// Without vector units the step of every difference comes from a table of
// blend_px's own steps, built once per call: a load instead of two
// multiplications per pixel. The step depends on b - a alone, so the table
// holds the signed step of every difference -255..255 modulo 256: a plus it,
// modulo 256, is the blended byte (which lies in 0..255), without a branch.
struct StepTable {
  uint8_t wrap[511];
  void fill(uint16_t r1, uint16_t r0) {
    for (int k = 0; k < 511; ++k) {
      const int diff = k - 255;
      const int s = blend_px(0, static_cast<uint8_t>(diff < 0 ? -diff : diff), r1, r0);
      wrap[k] = static_cast<uint8_t>(diff < 0 ? -s : s);
    }
  }
};

// Mask words of four clear bytes are skipped and of four set bytes blended
// without a test per pixel, when d and m share their offset within a word.
// Row indices in the native width (32 bits on the armel target); kept out of
// line so that its loop has the registers to itself.
__attribute__((noinline)) void masked_blend_row_table(uint8_t *__restrict d,
                                                      const uint8_t *__restrict b,
                                                      const uint8_t *__restrict m, int64_t width,
                                                      const StepTable &t) {
  const auto n = static_cast<ptrdiff_t>(width);
  const uint8_t *const step = t.wrap + 255; // step[v - a] for v - a in -255..255
  const auto px = [d, b, step](ptrdiff_t i) {
    const uint8_t a = d[i];
    d[i] = static_cast<uint8_t>(a + step[b[i] - a]);
  };
  ptrdiff_t i = 0;
  if (ix::kWordRows && ix::misalign(d) == ix::misalign(m)) {
    for (const auto head = static_cast<ptrdiff_t>(ix::head_of(m, n)); i < head; ++i) {
      if (m[i] != 0) {
        px(i);
      }
    }
    for (; i + 4 <= n; i += 4) {
      const ix::Word w = ix::load_word(m + i);
      if (w == 0) {
        continue;
      }
      if (w == ~ix::Word{0}) {
        px(i);
        px(i + 1);
        px(i + 2);
        px(i + 3);
        continue;
      }
      for (int j = 0; j < 4; ++j) {
        if (m[i + j] != 0) {
          px(i + j);
        }
      }
    }
  }
  for (; i < n; ++i) {
    if (m[i] != 0) {
      px(i);
    }
  }
}

IX_DISPATCH
void masked_blend_row(uint8_t *__restrict d, const uint8_t *__restrict b,
                      const uint8_t *__restrict m, int64_t n, uint16_t r1, uint16_t r0) {
  const auto block = [r1, r0](uint8_t *__restrict bd, const uint8_t *__restrict bb,
                              const uint8_t *__restrict bm) {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      const uint8_t a = bd[j];
      const uint8_t v = blend_px(a, bb[j], r1, r0);
      bd[j] = bm[j] != 0 ? v : a;
    }
  };
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    if (ix::or_block(m + i) != 0) {
      block(d + i, b + i, m + i);
    }
  }
  // The partial block through stack copies, the mask clear beyond the row.
  const auto rest = static_cast<size_t>(n - i);
  if (rest == 0) {
    return;
  }
  uint8_t td[kBlock] = {}, tb[kBlock] = {}, tm[kBlock] = {};
  std::memcpy(tm, m + i, rest);
  if (ix::or_block(tm) == 0) {
    return;
  }
  std::memcpy(td, d + i, rest);
  std::memcpy(tb, b + i, rest);
  block(td, tb, tm);
  std::memcpy(d + i, td, rest);
}

// blend_px over a whole row in place (the unmasked row of
// ix_pixop_blend_rects); the partial block through stack copies.
IX_DISPATCH
void blend_row(uint8_t *__restrict d, const uint8_t *__restrict b, int64_t n, uint16_t r1,
               uint16_t r0) {
  const auto block = [r1, r0](uint8_t *__restrict bd, const uint8_t *__restrict bb) {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      bd[j] = blend_px(bd[j], bb[j], r1, r0);
    }
  };
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    block(d + i, b + i);
  }
  const auto rest = static_cast<size_t>(n - i);
  if (rest == 0) {
    return;
  }
  uint8_t td[kBlock] = {}, tb[kBlock] = {};
  std::memcpy(td, d + i, rest);
  std::memcpy(tb, b + i, rest);
  block(td, tb);
  std::memcpy(d + i, td, rest);
}

// blend_row from the step table (cores without vector units).
__attribute__((noinline)) void blend_row_table(uint8_t *__restrict d, const uint8_t *__restrict b,
                                               int64_t width, const StepTable &t) {
  const auto n = static_cast<ptrdiff_t>(width);
  const uint8_t *const step = t.wrap + 255; // step[v - a] for v - a in -255..255
  for (ptrdiff_t i = 0; i < n; ++i) {
    const uint8_t a = d[i];
    d[i] = static_cast<uint8_t>(a + step[b[i] - a]);
  }
}

struct FadeKernel {
  uint8_t target;
  uint16_t r1, r0;
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = blend_px(a[j], target, r1, r0);
    }
  }
};

// 38: a = min(255, (a * 64 + b' / 2) / b') with b' = max(b, 1). The division
// is a multiplication by m = ceil(2^23 / b'): the numerator n is below 2^15
// and the error e = m * b' - 2^23 is below b' <= 255, so n * e < 2^23 and
// (n * m) >> 23 is the exact quotient. The table lookup per pixel keeps this
// loop scalar.
struct Reciprocals {
  uint32_t m[256];
  uint32_t half[256]; // b' / 2
  Reciprocals() {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t d = std::max<uint32_t>(b, 1);
      m[b] = ((1u << 23) + d - 1) / d;
      half[b] = d / 2;
    }
  }
};

void normalize_row(uint8_t *d, const uint8_t *a, const uint8_t *b, int64_t n,
                   const Reciprocals &r) {
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t bi = b[i];
    const uint32_t num = a[i] * 64u + r.half[bi];
    const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(num) * r.m[bi]) >> 23);
    d[i] = static_cast<uint8_t>(std::min<uint32_t>(q, 255));
  }
}

// Source rows of a binary channel are read as 0 / 255.
class RowReader {
public:
  bool init(bool binary, int64_t n) {
    binary_ = binary;
    if (binary) {
      buf_ = ix::scratch_array<uint8_t>(n);
    }
    return !binary || buf_ != nullptr;
  }
  const uint8_t *read(const uint8_t *src, int64_t n) {
    if (!binary_) {
      return src;
    }
    set_mask_row(buf_.get(), src, n);
    return buf_.get();
  }

private:
  bool binary_ = false;
  ix::ScratchArray<uint8_t> buf_;
};

struct ThreshKernel {
  uint8_t k;
  void operator()(uint8_t *d, const uint8_t *a, const uint8_t *) const {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      d[j] = a[j] > k ? 255 : 0;
    }
  }
};

// floor(v / 65536) for any sign.
int64_t floor_div_65536(int64_t v) {
  return v >= 0 ? v / 65536 : -((-v + 65535) / 65536);
}

// Sobel on rows r0, r1, r2 (above, at, below), each starting one column left
// of the image: |gx| + |gy| <= 2040 fits 16 bits. Inlined into sobel_row's
// clones (no dispatched call per block).
__attribute__((always_inline)) inline void sobel_block(uint8_t *__restrict d,
                                                       const uint8_t *__restrict r0,
                                                       const uint8_t *__restrict r1,
                                                       const uint8_t *__restrict r2) {
  for (int j = 0; j < kBlock; ++j) {
    const int16_t gx =
        static_cast<int16_t>((r0[j + 2] + 2 * r1[j + 2] + r2[j + 2]) - (r0[j] + 2 * r1[j] + r2[j]));
    const int16_t gy = static_cast<int16_t>((r2[j] + 2 * r2[j + 1] + r2[j + 2]) -
                                            (r0[j] + 2 * r0[j + 1] + r0[j + 2]));
    const uint16_t ax = static_cast<uint16_t>(gx < 0 ? -gx : gx);
    const uint16_t ay = static_cast<uint16_t>(gy < 0 ? -gy : gy);
    const uint16_t v = static_cast<uint16_t>((ax + ay + 2) >> 2);
    d[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
  }
}

// sobel_block's values for cores without vector units: each column's
// vertical smoothing and difference are formed once and shifted along, three
// loads per pixel instead of recomputing both 3 x 3 sums.
void sobel_row_scalar(uint8_t *__restrict d, const uint8_t *__restrict r0,
                      const uint8_t *__restrict r1, const uint8_t *__restrict r2, int64_t width) {
  const auto n = static_cast<ptrdiff_t>(width);
  int v0 = r0[0] + 2 * r1[0] + r2[0], v1 = r0[1] + 2 * r1[1] + r2[1];
  int e0 = r2[0] - r0[0], e1 = r2[1] - r0[1];
  for (ptrdiff_t j = 0; j < n; ++j) {
    const int v2 = r0[j + 2] + 2 * r1[j + 2] + r2[j + 2];
    const int e2 = r2[j + 2] - r0[j + 2];
    const int gx = v2 - v0, gy = e0 + 2 * e1 + e2;
    const int v = ((gx < 0 ? -gx : gx) + (gy < 0 ? -gy : gy) + 2) >> 2;
    d[j] = static_cast<uint8_t>(v > 255 ? 255 : v);
    v0 = v1;
    v1 = v2;
    e0 = e1;
    e1 = e2;
  }
}

// Rows r0..r2 hold n + 2 readable bytes.
IX_DISPATCH
void sobel_row(uint8_t *d, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int64_t n) {
  if (!kVectorUnits) {
    sobel_row_scalar(d, r0, r1, r2, n);
    return;
  }
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    sobel_block(d + i, r0 + i, r1 + i, r2 + i);
  }
  if (i == n) {
    return;
  }
  if (n >= kBlock) {
    // The last block again, ending with the row: its outputs overlap the
    // block before, with the same values (d is none of the rows).
    i = n - kBlock;
    sobel_block(d + i, r0 + i, r1 + i, r2 + i);
    return;
  }
  uint8_t t0[kBlock + 2] = {}, t1[kBlock + 2] = {}, t2[kBlock + 2] = {}, td[kBlock];
  const size_t rest = static_cast<size_t>(n - i);
  std::memcpy(t0, r0 + i, rest + 2);
  std::memcpy(t1, r1 + i, rest + 2);
  std::memcpy(t2, r2 + i, rest + 2);
  sobel_block(td, t0, t1, t2);
  std::memcpy(d + i, td, rest);
}

// Reductions run on blocks too; the tail is filled with bytes that add
// nothing.
constexpr int kCountBlock = 128; // count fits uint8
constexpr int kSumBlock = 256;   // 256 * 255 fits uint16

// Zero bytes of a block: a compare yields -1 per zero, which the vector
// code subtracts directly. Inlined into count_row's clones.
__attribute__((always_inline)) inline uint32_t zeros_block(const uint8_t *r) {
  uint8_t c = 0;
  for (int j = 0; j < kCountBlock; ++j) {
    c = static_cast<uint8_t>(c + (r[j] == 0));
  }
  return c;
}

// Nonzero bytes of a row four per word (cores without vector units): bit 7 of
// ((w & 0x7f..) + 0x7f..) | w is set exactly in the nonzero bytes; the flags
// add up in byte lanes for at most 255 words, then fold.
uint64_t count_row_words(const uint8_t *r, int64_t width) {
  const auto n = static_cast<ptrdiff_t>(width);
  ptrdiff_t i = 0;
  uint64_t set = 0;
  for (const auto head = static_cast<ptrdiff_t>(ix::head_of(r, n)); i < head; ++i) {
    set += r[i] != 0;
  }
  while (i + 4 <= n) {
    ix::Word lanes = 0;
    for (int k = 0; k < 255 && i + 4 <= n; ++k, i += 4) {
      const ix::Word w = ix::load_word(r + i);
      lanes += ((((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w) >> 7) & ix::kLowBits;
    }
    const ix::Word pairs = (lanes & 0x00ff00ffu) + ((lanes >> 8) & 0x00ff00ffu);
    set += (pairs & 0xffffu) + (pairs >> 16);
  }
  for (; i < n; ++i) {
    set += r[i] != 0;
  }
  return set;
}

IX_DISPATCH
uint64_t count_row(const uint8_t *r, int64_t n) {
  if (ix::kWordRows) {
    return count_row_words(r, n);
  }
  uint64_t zeros = 0;
  int64_t i = 0;
  for (; i + kCountBlock <= n; i += kCountBlock) {
    zeros += zeros_block(r + i);
  }
  if (i < n) {
    uint8_t t[kCountBlock];
    std::memset(t, 255, sizeof t);
    std::memcpy(t, r + i, static_cast<size_t>(n - i));
    zeros += zeros_block(t);
  }
  return static_cast<uint64_t>(n) - zeros;
}

uint32_t sum_block(const uint8_t *r) {
  uint16_t s = 0;
  for (int j = 0; j < kSumBlock; ++j) {
    s = static_cast<uint16_t>(s + r[j]);
  }
  return s;
}

uint64_t sum_row(const uint8_t *r, int64_t n) {
  uint64_t total = 0;
  int64_t i = 0;
  for (; i + kSumBlock <= n; i += kSumBlock) {
    total += sum_block(r + i);
  }
  if (i < n) {
    uint8_t t[kSumBlock] = {};
    std::memcpy(t, r + i, static_cast<size_t>(n - i));
    total += sum_block(t);
  }
  return total;
}

} // namespace

void ix::edge_row(uint8_t *d, const uint8_t *r0, const uint8_t *r1, const uint8_t *r2, int64_t n) {
  sobel_row(d, r0, r1, r2, n);
}

extern "C" {

ix_image *ix_pixop_double(ix_image *a, const ix_image *b, int32_t ch, int32_t inplace, int32_t op,
                          const int32_t *p) {
  if (!ix::has_channel(a, ch) || !ix::has_channel(b, ch) || (inplace != 0 && inplace != 1) ||
      a->format != b->format || a->lod != b->lod) {
    return nullptr;
  }
  if (op != IX_PIXOP_ABSDIFF && op != IX_PIXOP_BLEND && op != IX_PIXOP_NORMALIZE) {
    return nullptr;
  }
  if (op == IX_PIXOP_BLEND && p == nullptr) {
    return nullptr;
  }
  const Overlap o = ix::overlap(a, b);
  if (!o.any()) {
    return inplace != 0 ? a : nullptr;
  }

  const bool a_binary = a->type[ch] == IX_TYPE_BINARY;
  RowReader read_a, read_b;
  if (!read_a.init(a_binary, o.w) || !read_b.init(b->type[ch] == IX_TYPE_BINARY, o.w)) {
    return nullptr;
  }
  int32_t rate = 0;
  if (op == IX_PIXOP_BLEND) {
    rate = std::min(65536, std::max(0, p[0]));
    // A binary pixel has two levels: a step of at least one reaches b.
    if (a_binary && rate > 0) {
      rate = 65536;
    }
  }
  std::unique_ptr<Reciprocals> recip;
  if (op == IX_PIXOP_NORMALIZE) {
    recip.reset(new (std::nothrow) Reciprocals());
    if (recip == nullptr) {
      return nullptr;
    }
  }

  ix_image *d = a;
  int64_t dx = o.ax, dy = o.ay;
  if (inplace == 0) {
    d = overlap_image(a, o, ch);
    if (d == nullptr) {
      return nullptr;
    }
    dx = dy = 0;
  } else {
    if (op == IX_PIXOP_BLEND && rate == 0) {
      return a;
    }
    ix::touch(a);
  }

  if (op == IX_PIXOP_BLEND && rate == 0) { // a stays as it is
    for (int64_t y = 0; y < o.h; ++y) {
      std::memcpy(ix::mrow(d, ch, y), ix::row(a, ch, o.ay + y) + o.ax, static_cast<size_t>(o.w));
    }
    return d;
  }
  const uint16_t r1 = static_cast<uint16_t>(rate >> 8), r0 = static_cast<uint16_t>(rate & 255);
  for (int64_t y = 0; y < o.h; ++y) {
    const uint8_t *ra = read_a.read(ix::row(a, ch, o.ay + y) + o.ax, o.w);
    const uint8_t *rb = read_b.read(ix::row(b, ch, o.by + y) + o.bx, o.w);
    uint8_t *rd = ix::mrow(d, ch, dy + y) + dx;
    if (op == IX_PIXOP_ABSDIFF) {
      each(rd, ra, rb, o.w, AbsDiffKernel{});
    } else if (op == IX_PIXOP_NORMALIZE) {
      normalize_row(rd, ra, rb, o.w, *recip);
    } else if (rate == 65536) {
      each(rd, ra, rb, o.w, CopyKernel{});
    } else {
      each(rd, ra, rb, o.w, BlendKernel{r1, r0});
    }
    if (a_binary) {
      ix::set_mask_in_place(rd, o.w);
    }
  }
  return d;
}

ix_image *ix_pixop_masked(ix_image *a, const ix_image *b, const ix_image *mask, int32_t ch,
                          int32_t op, const int32_t *p) {
  return ix_pixop_masked_within(a, b, mask, ch, op, p, nullptr);
}

ix_image *ix_pixop_masked_within(ix_image *a, const ix_image *b, const ix_image *mask, int32_t ch,
                                 int32_t op, const int32_t *p, const ix_rect *within) {
  if (!ix::has_channel(a, ch) || !ix::has_channel(b, ch) || !ix::has_channel(mask, 0) ||
      a->format != b->format || a->lod != b->lod || a->lod != mask->lod || op != IX_PIXOP_BLEND ||
      p == nullptr) {
    return nullptr;
  }
  int64_t x0 = std::max<int64_t>({a->x, b->x, mask->x});
  int64_t y0 = std::max<int64_t>({a->y, b->y, mask->y});
  int64_t x1 = std::min<int64_t>({static_cast<int64_t>(a->x) + a->width,
                                  static_cast<int64_t>(b->x) + b->width,
                                  static_cast<int64_t>(mask->x) + mask->width});
  int64_t y1 = std::min<int64_t>({static_cast<int64_t>(a->y) + a->height,
                                  static_cast<int64_t>(b->y) + b->height,
                                  static_cast<int64_t>(mask->y) + mask->height});
  if (within != nullptr) {
    x0 = std::max<int64_t>(x0, within->x);
    y0 = std::max<int64_t>(y0, within->y);
    x1 = std::min<int64_t>(x1, static_cast<int64_t>(within->x) + within->width);
    y1 = std::min<int64_t>(y1, static_cast<int64_t>(within->y) + within->height);
  }
  const bool a_binary = a->type[ch] == IX_TYPE_BINARY;
  int32_t rate = std::min(65536, std::max(0, p[0]));
  if (a_binary && rate > 0) {
    rate = 65536; // as ix_pixop_double: two levels, one step reaches b
  }
  if (x1 <= x0 || y1 <= y0 || rate == 0) {
    return a;
  }
  const int64_t w = x1 - x0;
  RowReader read_b;
  if (!read_b.init(b->type[ch] == IX_TYPE_BINARY, w)) {
    return nullptr;
  }
  ix::touch(a);
  const uint16_t r1 = static_cast<uint16_t>(rate >> 8), r0 = static_cast<uint16_t>(rate & 255);
  StepTable table;
  const bool use_table = !kVectorUnits && !a_binary && rate < 65536;
  if (use_table) {
    table.fill(r1, r0);
  }
  for (int64_t y = y0; y < y1; ++y) {
    uint8_t *ra = ix::mrow(a, ch, y - a->y) + (x0 - a->x);
    const uint8_t *rb = read_b.read(ix::row(b, ch, y - b->y) + (x0 - b->x), w);
    const uint8_t *rm = ix::row(mask, 0, y - mask->y) + (x0 - mask->x);
    if (a_binary) {
      for (int64_t i = 0; i < w; ++i) {
        ra[i] = rm[i] != 0 ? set_mask(rb[i]) : ra[i];
      }
    } else if (rate == 65536) {
      for (int64_t i = 0; i < w; ++i) {
        ra[i] = rm[i] != 0 ? rb[i] : ra[i];
      }
    } else if (use_table) {
      masked_blend_row_table(ra, rb, rm, w, table);
    } else {
      masked_blend_row(ra, rb, rm, w, r1, r0);
    }
  }
  return a;
}

ix_image *ix_pixop_blend_rects(ix_image *a, const ix_image *b, int32_t ch, const int32_t *p,
                               const ix_rect *rects, int32_t n) {
  if (!ix::has_channel(a, ch) || !ix::has_channel(b, ch) || a->format != b->format ||
      a->lod != b->lod || p == nullptr || n < 0 || (n > 0 && rects == nullptr)) {
    return nullptr;
  }
  const int64_t ox0 = std::max(a->x, b->x), oy0 = std::max(a->y, b->y);
  const int64_t ox1 =
      std::min(static_cast<int64_t>(a->x) + a->width, static_cast<int64_t>(b->x) + b->width);
  const int64_t oy1 =
      std::min(static_cast<int64_t>(a->y) + a->height, static_cast<int64_t>(b->y) + b->height);
  const bool a_binary = a->type[ch] == IX_TYPE_BINARY;
  int32_t rate = std::min(65536, std::max(0, p[0]));
  if (a_binary && rate > 0) {
    rate = 65536; // as ix_pixop_double: two levels, one step reaches b
  }
  if (ox1 <= ox0 || oy1 <= oy0 || rate == 0 || n == 0) {
    return a;
  }
  RowReader read_b;
  if (!read_b.init(b->type[ch] == IX_TYPE_BINARY, ox1 - ox0)) {
    return nullptr;
  }
  ix::touch(a);
  const uint16_t r1 = static_cast<uint16_t>(rate >> 8), r0 = static_cast<uint16_t>(rate & 255);
  StepTable table;
  const bool use_table = !kVectorUnits && !a_binary && rate < 65536;
  if (use_table) {
    table.fill(r1, r0);
  }
  for (int32_t k = 0; k < n; ++k) {
    const int64_t x0 = std::max<int64_t>(ox0, rects[k].x);
    const int64_t y0 = std::max<int64_t>(oy0, rects[k].y);
    const int64_t x1 = std::min<int64_t>(ox1, static_cast<int64_t>(rects[k].x) + rects[k].width);
    const int64_t y1 = std::min<int64_t>(oy1, static_cast<int64_t>(rects[k].y) + rects[k].height);
    const int64_t w = x1 - x0;
    for (int64_t y = y0; w > 0 && y < y1; ++y) {
      uint8_t *ra = ix::mrow(a, ch, y - a->y) + (x0 - a->x);
      const uint8_t *rb = read_b.read(ix::row(b, ch, y - b->y) + (x0 - b->x), w);
      if (a_binary) {
        for (int64_t i = 0; i < w; ++i) {
          ra[i] = set_mask(rb[i]);
        }
      } else if (rate == 65536) {
        std::memcpy(ra, rb, static_cast<size_t>(w));
      } else if (use_table) {
        blend_row_table(ra, rb, w, table);
      } else {
        blend_row(ra, rb, w, r1, r0);
      }
    }
  }
  return a;
}

void ix_pixop_single(ix_image *img, int32_t ch, int32_t op, const int32_t *p) {
  if (!ix::has_channel(img, ch) || op != IX_PIXOP_FADE || p == nullptr || ix::empty(img)) {
    return;
  }
  const bool binary = img->type[ch] == IX_TYPE_BINARY;
  uint8_t target = ix::q16_to_byte(p[0]);
  int32_t rate = std::min(65536, std::max(0, p[1]));
  if (binary) {
    target = set_mask(target);
    // A binary pixel has two levels: a step of at least one reaches the target.
    if (rate > 0) {
      rate = 65536;
    }
  }
  if (rate == 0) {
    return;
  }
  ix::touch(img);
  const int64_t w = img->width;
  const FadeKernel k{target, static_cast<uint16_t>(rate >> 8), static_cast<uint16_t>(rate & 255)};
  for (int64_t y = 0; y < img->height; ++y) {
    uint8_t *r = ix::mrow(img, ch, y);
    if (rate == 65536) {
      std::memset(r, target, static_cast<size_t>(w));
    } else {
      each(r, r, r, w, k);
    }
  }
}

ix_image *ix_thresh(const ix_image *img, int32_t ch, int32_t op, const int32_t *t) {
  if (!ix::has_channel(img, ch) || op != IX_THRESH_ABOVE || t == nullptr) {
    return nullptr;
  }
  ix_image *out = ix::alloc_mono_like(img, IX_TYPE_BINARY, false);
  if (out == nullptr || ix::empty(out)) {
    return out;
  }
  // v * 65536 > t * 255  <=>  v > floor(t * 255 / 65536) = k for integer v.
  const int64_t k = floor_div_65536(static_cast<int64_t>(*t) * 255);
  const int64_t w = img->width;
  const bool binary = img->type[ch] == IX_TYPE_BINARY;
  for (int64_t y = 0; y < img->height; ++y) {
    uint8_t *d = ix::mrow(out, 0, y);
    if (k < 0) {
      std::memset(d, 255, static_cast<size_t>(w));
    } else if (k < 255) {
      const uint8_t *s = ix::row(img, ch, y);
      if (binary) {
        set_mask_row(d, s, w);
        s = d;
      }
      each(d, s, s, w, ThreshKernel{static_cast<uint8_t>(k)});
    } else {
      std::memset(d, 0, static_cast<size_t>(w)); // k >= 255: no byte passes
    }
  }
  return out;
}

ix_image *ix_filter(const ix_image *img, int32_t ch, int32_t op) {
  if (!ix::has_channel(img, ch) || op != IX_FILTER_EDGE) {
    return nullptr;
  }
  ix_image *out = ix::alloc_mono_like(img, IX_TYPE_UINT8, false); // every pixel written
  if (out == nullptr || ix::empty(out)) {
    return out;
  }
  const int64_t w = img->width, h = img->height;

  if (img->pad >= 1 && img->type[ch] != IX_TYPE_BINARY) {
    // The padding holds row -1, row h, column -1 and column w.
    for (int64_t y = 0; y < h; ++y) {
      sobel_row(ix::mrow(out, 0, y), ix::row(img, ch, y - 1) - 1, ix::row(img, ch, y) - 1,
                ix::row(img, ch, y + 1) - 1, w);
    }
    return out;
  }

  // Rows copied with a zero (or padding) column on each side, binary read as
  // 0 / 255; rows outside the image (and its padding) read as zeros.
  const int64_t span = w + 2;
  const ix::ScratchArray<uint8_t> buf = ix::scratch_array<uint8_t>(4 * span);
  if (buf == nullptr) {
    ix_image_delete(out);
    return nullptr;
  }
  uint8_t *zero = buf.get() + 3 * span;
  std::memset(zero, 0, static_cast<size_t>(span));
  const bool binary = img->type[ch] == IX_TYPE_BINARY;
  const int64_t pad = img->pad;
  auto load = [&](int64_t y, uint8_t *dst) -> const uint8_t * {
    if (y < -pad || y >= h + pad) {
      return zero;
    }
    const uint8_t *src = ix::row(img, ch, y);
    if (pad >= 1) {
      set_mask_row(dst, src - 1, span); // only binary channels come here
    } else {
      dst[0] = dst[span - 1] = 0;
      if (binary) {
        set_mask_row(dst + 1, src, w);
      } else {
        std::memcpy(dst + 1, src, static_cast<size_t>(w));
      }
    }
    return dst;
  };
  uint8_t *slot[3] = {buf.get(), buf.get() + span, buf.get() + 2 * span};
  const uint8_t *prev = load(-1, slot[0]);
  const uint8_t *cur = load(0, slot[1]);
  for (int64_t y = 0; y < h; ++y) {
    const uint8_t *next = load(y + 1, slot[(y + 2) % 3]);
    sobel_row(ix::mrow(out, 0, y), prev, cur, next, w);
    prev = cur;
    cur = next;
  }
  return out;
}

int32_t ix_stat_single(const ix_image *img, int32_t ch, int32_t op) {
  if (!ix::has_channel(img, ch) || (op != IX_STAT_ANY && op != IX_STAT_MEAN) || ix::empty(img)) {
    return 0;
  }
  const int64_t w = img->width, h = img->height;
  const bool count_only = op == IX_STAT_ANY || img->type[ch] == IX_TYPE_BINARY;
  uint64_t total = 0;
  for (int64_t y = 0; y < h; ++y) {
    total += count_only ? count_row(ix::row(img, ch, y), w) : sum_row(ix::row(img, ch, y), w);
  }
  if (op == IX_STAT_ANY) {
    return static_cast<int32_t>(total); // at most IX_MAX_PIXELS
  }
  // A set binary pixel counts as 255. sum * 65536 < 2^52 and the mean is at
  // most 65536.
  const uint64_t sum = img->type[ch] == IX_TYPE_BINARY ? total * 255 : total;
  const uint64_t den = 255u * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  return static_cast<int32_t>((sum * 65536 + den / 2) / den);
}

} // extern "C"
