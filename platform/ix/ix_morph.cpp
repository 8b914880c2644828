// Binary morphology of channel 0: erosion, dilation and their compositions
// with rectangles and discs.
//
// With B the element's offsets, erosion(p) = min over b in B of X(p + b) and
// dilation(p) = max over b in B of X(p - b): dilation uses the reflected
// element, so that an even-sided rectangle still gives a true opening
// (dilate after erode) and closing (erode after dilate). "Outside" is a
// constant byte: 0 for dilation and for plain erosion, 255 for neutral
// erosion. A constant that equals the identity of the step (0 for max, 255
// for min) changes nothing; 0 under min wipes every window that reaches out.
//
// Cost. Every window is first clamped to the image: an offset beyond the
// image's side reaches outside for every pixel, exactly like the clamped
// offset of that side, so a huge element costs what one of the image's size
// costs.
//  - Two paths, chosen per image (bit_rows): bit rows on narrow images and
//    on builds without vector units, byte rows on wide images with vector
//    units (where a 16- or 32-byte vector does as many pixels per operation
//    as a word of bits, without the packing).
//  - On bit rows (discs, and rectangles of up to kBitRowsMax rows; one pixel
//    per bit of a machine word): the image is packed once, both steps of an
//    opening or closing run on the bits, and the result is unpacked to
//    0 / 255 once. Each row gets levels of 2^l bits (op over 2^l
//    consecutive bits, one shifted op per level), and a window of n bits is
//    two level reads. A rectangle then combines its rows' windows; a disc
//    combines, per disc row, the two windows that cover that row's chord:
//    O(diameter) word reads per row, against O(area) for a per-offset
//    filter. Rows whose padded row fits 64 bits (most of the renderer's
//    object masks) keep each level in one word, so a chord read is a shift.
//  - On byte rows rectangles are separable. The row pass combines up to
//    kTaps shifted reads of a padded row in one pass; a wider window first
//    builds levels of 4 and 16 bytes (one pass each) so that kTaps windows
//    cover it, up to kLevelsMax wide, and beyond that takes van Herk /
//    Gil-Werman, O(1) per pixel at any width. The column pass combines up to
//    kTaps rows in one pass, and higher windows by van Herk over rows. Row
//    results live in a ring of as many rows as the window is high. Discs
//    are rows of chords as on bit rows, with levels of 2^l bytes kept in a
//    ring of as many rows as the disc is high.
//  - Opening and closing run their second step in place on the result.
//
// Byte row kernels run on blocks of fixed size with __restrict pointers:
// GCC's cheap cost model at -O2 vectorises those and refuses loops that
// need an epilogue or an alias check; a row ends with a block that overlaps
// the one before.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "ix_dispatch.h"
#include "ix_internal.h"
#include "ix_kernels.h"
#include "ix_scratch.h"
#include "ix_words.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

using ix::kBlock;
// Rows combined in one pass.
constexpr int kTaps = 8;
// Widest row window built from levels; wider ones take van Herk.
constexpr int64_t kLevelsMax = 64;

struct MaxOp {
  static constexpr uint8_t kIdentity = 0;
  static uint8_t f(uint8_t a, uint8_t b) { return a > b ? a : b; }
};
struct MinOp {
  static constexpr uint8_t kIdentity = 255;
  static uint8_t f(uint8_t a, uint8_t b) { return a < b ? a : b; }
};

// ---- row kernels ----------------------------------------------------------

// op over the first K of the values v, and over d when Acc.
template <class Op, int K, bool Acc>
inline uint8_t combine(uint8_t d, uint8_t v0, uint8_t v1, uint8_t v2, uint8_t v3, uint8_t v4,
                       uint8_t v5, uint8_t v6, uint8_t v7) {
  uint8_t r = Acc ? Op::f(d, v0) : v0;
  if constexpr (K > 1) {
    r = Op::f(r, v1);
  }
  if constexpr (K > 2) {
    r = Op::f(r, v2);
  }
  if constexpr (K > 3) {
    r = Op::f(r, v3);
  }
  if constexpr (K > 4) {
    r = Op::f(r, v4);
  }
  if constexpr (K > 5) {
    r = Op::f(r, v5);
  }
  if constexpr (K > 6) {
    r = Op::f(r, v6);
  }
  if constexpr (K > 7) {
    r = Op::f(r, v7);
  }
  return r;
}

// d[i .. i + B - 1] = combine of K rows (and d), a block of fixed size.
template <class Op, int K, bool Acc, int B>
__attribute__((always_inline)) inline void
taps_block(uint8_t *__restrict d, const uint8_t *__restrict s0, const uint8_t *__restrict s1,
           const uint8_t *__restrict s2, const uint8_t *__restrict s3, const uint8_t *__restrict s4,
           const uint8_t *__restrict s5, const uint8_t *__restrict s6, const uint8_t *__restrict s7,
           int64_t i) {
  for (int64_t k = 0; k < B; ++k) {
    d[i + k] = combine<Op, K, Acc>(d[i + k], s0[i + k], s1[i + k], s2[i + k], s3[i + k], s4[i + k],
                                   s5[i + k], s6[i + k], s7[i + k]);
  }
}

// d = combine of K rows (and d) over n bytes. Rows past K are not used;
// they are passed as s0. d overlaps no row, and max and min are idempotent,
// so a row ends with a block that overlaps the one before (computed twice,
// the same result): rows of 8 bytes and more take no scalar tail.
template <class Op, int K, bool Acc>
IX_DISPATCH void taps(uint8_t *__restrict d, const uint8_t *__restrict s0,
                      const uint8_t *__restrict s1, const uint8_t *__restrict s2,
                      const uint8_t *__restrict s3, const uint8_t *__restrict s4,
                      const uint8_t *__restrict s5, const uint8_t *__restrict s6,
                      const uint8_t *__restrict s7, int64_t n) {
  constexpr int kHalf = kBlock / 2, kQuarter = kBlock / 4;
  if (n >= kBlock) {
    for (int64_t i = 0; i < n; i += kBlock) {
      taps_block<Op, K, Acc, kBlock>(d, s0, s1, s2, s3, s4, s5, s6, s7,
                                     i + kBlock <= n ? i : n - kBlock);
    }
  } else if (n >= kHalf) {
    taps_block<Op, K, Acc, kHalf>(d, s0, s1, s2, s3, s4, s5, s6, s7, 0);
    taps_block<Op, K, Acc, kHalf>(d, s0, s1, s2, s3, s4, s5, s6, s7, n - kHalf);
  } else if (n >= kQuarter) {
    taps_block<Op, K, Acc, kQuarter>(d, s0, s1, s2, s3, s4, s5, s6, s7, 0);
    taps_block<Op, K, Acc, kQuarter>(d, s0, s1, s2, s3, s4, s5, s6, s7, n - kQuarter);
  } else {
    for (int64_t i = 0; i < n; ++i) {
      d[i] = combine<Op, K, Acc>(d[i], s0[i], s1[i], s2[i], s3[i], s4[i], s5[i], s6[i], s7[i]);
    }
  }
}

template <class Op, int K, bool Acc> void taps_of(uint8_t *d, const uint8_t *const *s, int64_t n) {
  const auto at = [s](int k) { return s[k < K ? k : 0]; };
  taps<Op, K, Acc>(d, at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), n);
}

// d = op over the k (1 .. kTaps) rows s[0 .. k - 1], and over d when acc. d
// overlaps none of them.
template <class Op> void fold(uint8_t *d, const uint8_t *const *s, int64_t k, bool acc, int64_t n) {
  using Fn = void (*)(uint8_t *, const uint8_t *const *, int64_t);
  static constexpr Fn kFns[2][kTaps] = {
      {taps_of<Op, 1, false>, taps_of<Op, 2, false>, taps_of<Op, 3, false>, taps_of<Op, 4, false>,
       taps_of<Op, 5, false>, taps_of<Op, 6, false>, taps_of<Op, 7, false>, taps_of<Op, 8, false>},
      {taps_of<Op, 1, true>, taps_of<Op, 2, true>, taps_of<Op, 3, true>, taps_of<Op, 4, true>,
       taps_of<Op, 5, true>, taps_of<Op, 6, true>, taps_of<Op, 7, true>, taps_of<Op, 8, true>}};
  kFns[acc ? 1 : 0][k - 1](d, s, n);
}

// d = op over the rows s[0 .. k - 1] (k >= 1), kTaps at a time.
template <class Op> void fold_all(uint8_t *d, const uint8_t *const *s, int64_t k, int64_t n) {
  for (int64_t q = 0; q < k; q += kTaps) {
    fold<Op>(d, s + q, k - q < kTaps ? k - q : kTaps, q > 0, n);
  }
}

// ---- scratch --------------------------------------------------------------

// One allocation per filter (ix::scratch_array), carved into parts.
using Buffer = ix::ScratchArray<uint8_t>;

struct Src {
  const uint8_t *data;
  int64_t stride;
  const uint8_t *row(int64_t j) const { return data + j * stride; }
};
struct Dst {
  uint8_t *data;
  int64_t stride;
  uint8_t *row(int64_t j) const { return data + j * stride; }
};

int64_t floor_log2(int64_t v) {
  int64_t l = 0;
  while ((int64_t{2} << l) <= v) {
    ++l;
  }
  return l;
}

// ---- rectangles -----------------------------------------------------------

// Offsets [x0, x1] x [y0, y1] around the output pixel; x0 <= 0 <= x1 and
// likewise y, already clamped to the image.
struct Window {
  int64_t x0, x1, y0, y1;
};

// out[i] = op over p[i .. i + n - 1] for i < w; p holds w + n - 1 bytes. a and
// b are scratch rows of that length.
template <class Op>
void running(const uint8_t *p, uint8_t *out, int64_t w, int64_t n, uint8_t *a, uint8_t *b) {
  const int64_t len = w + n - 1;
  if (n <= kLevelsMax) {
    // Levels of s = 1, 4, 16: cur[i] = op over p[i .. i + s - 1], each level
    // one 4-row pass over the previous one, until kTaps windows of s cover n.
    const uint8_t *cur = p;
    int64_t s = 1, valid = len;
    while (kTaps * s < n) {
      const uint8_t *src[4] = {cur, cur + s, cur + 2 * s, cur + 3 * s};
      fold<Op>(a, src, 4, false, valid - 3 * s);
      valid -= 3 * s;
      cur = a;
      std::swap(a, b);
      s *= 4;
    }
    // ceil(n / s) windows of s, at 0, s, 2s ... and the last at n - s.
    const int64_t k = (n + s - 1) / s;
    const uint8_t *src[kTaps];
    for (int64_t t = 0; t + 1 < k; ++t) {
      src[t] = cur + t * s;
    }
    src[k - 1] = cur + (n - s);
    fold<Op>(out, src, k, false, w);
    return;
  }
  // van Herk / Gil-Werman: blocks of n; a holds the running op from each
  // block's start, b the one from each block's end. A window of n starting
  // at i covers the end of i's block and the start of the next.
  uint8_t *g = a, *h = b;
  for (int64_t s = 0; s < len; s += n) {
    const int64_t e = s + n < len ? s + n : len;
    g[s] = p[s];
    for (int64_t i = s + 1; i < e; ++i) {
      g[i] = Op::f(g[i - 1], p[i]);
    }
    h[e - 1] = p[e - 1];
    for (int64_t i = e - 2; i >= s; --i) {
      h[i] = Op::f(h[i + 1], p[i]);
    }
  }
  const uint8_t *src[2] = {h, g + (n - 1)};
  fold<Op>(out, src, 2, false, w);
}

// Rectangle window win: each row's horizontal result (running), then the
// vertical pass over the rows the window spans, directly for up to kTaps
// rows and after van Herk beyond. One function of about 85 lines: with the
// van Herk pass as a function of its own the soft-float ARM build ran 30 k
// more instructions per frame of the tracker.
template <class Op>
bool filter_rect(Src src, int64_t w, int64_t h, Window win, uint8_t outside, Dst dst) {
  const int64_t nx = win.x1 - win.x0 + 1, ny = win.y1 - win.y0 + 1;
  const int64_t len = w + nx - 1;
  const bool direct = ny <= kTaps;
  // The horizontal results of the rows the vertical pass needs at a time
  // come in a ring of `slots` rows (row r in slot r % slots).
  const int64_t slots = ny > 1 ? (ny < h ? ny : h) : 0;
  // Padded row and two scratch rows; the ring; a row of `outside` that
  // stands for the rows above and below the image; van Herk's suffix rows
  // of one block and its running prefix row; row pointers.
  const int64_t vh_bytes = direct ? 0 : (ny + 1) * w;
  const int64_t ptr_bytes = (direct ? ny : 0) * static_cast<int64_t>(sizeof(const uint8_t *));
  const Buffer buf = ix::scratch_array<uint8_t>(ptr_bytes + 3 * len + slots * w + w + vh_bytes);
  if (!buf) {
    return false;
  }
  const uint8_t **rows = reinterpret_cast<const uint8_t **>(buf.get());
  uint8_t *p = buf.get() + ptr_bytes, *a = p + len, *b = a + len;
  uint8_t *ring = b + len, *blank = ring + slots * w, *hb = blank + w, *grow = hb + ny * w;

  const int64_t left = -win.x0;
  std::memset(p, outside, static_cast<size_t>(left));
  std::memset(p + left + w, outside, static_cast<size_t>(win.x1));
  const auto horizontal = [&](int64_t j, uint8_t *out) {
    ix::set_mask_row(p + left, src.row(j), w);
    running<Op>(p, out, w, nx, a, b);
  };
  if (ny == 1) {
    for (int64_t j = 0; j < h; ++j) {
      horizontal(j, dst.row(j));
    }
    return true;
  }

  std::memset(blank, outside, static_cast<size_t>(w));
  // Row k of the extended column is the horizontal result of image row
  // k + y0, or `outside` beyond the image. Rows are asked for in increasing
  // order of their latest member, and no row older than `slots` is asked for
  // again.
  int64_t built = 0;
  const auto ext = [&](int64_t k) -> const uint8_t * {
    const int64_t r = k + win.y0;
    if (r < 0 || r >= h) {
      return blank;
    }
    for (; built <= r; ++built) {
      horizontal(built, ring + (built % slots) * w);
    }
    return ring + (r % slots) * w;
  };
  if (direct) {
    for (int64_t j = 0; j < h; ++j) {
      for (int64_t k = ny - 1; k >= 0; --k) {
        rows[k] = ext(j + k);
      }
      fold_all<Op>(dst.row(j), rows, ny, w);
    }
    return true;
  }
  // van Herk over rows: output row j combines extended rows j .. j + ny - 1.
  // For the block of outputs starting at b0, hb[t] = op over rows
  // b0 + t .. b0 + ny - 1 and grow = op over rows b0 + ny .. j + ny - 1.
  for (int64_t b0 = 0; b0 < h; b0 += ny) {
    std::memcpy(hb + (ny - 1) * w, ext(b0 + ny - 1), static_cast<size_t>(w));
    for (int64_t k = ny - 2; k >= 0; --k) {
      const uint8_t *two[2] = {hb + (k + 1) * w, ext(b0 + k)};
      fold<Op>(hb + k * w, two, 2, false, w);
    }
    std::memcpy(dst.row(b0), hb, static_cast<size_t>(w));
    const int64_t end = b0 + ny < h ? b0 + ny : h;
    for (int64_t j = b0 + 1; j < end; ++j) {
      const int64_t t = j - b0;
      const uint8_t *next = ext(j + ny - 1);
      if (t == 1) {
        std::memcpy(grow, next, static_cast<size_t>(w));
      } else {
        fold<Op>(grow, &next, 1, true, w);
      }
      const uint8_t *two[2] = {hb + t * w, grow};
      fold<Op>(dst.row(j), two, 2, false, w);
    }
  }
  return true;
}

// ---- discs ----------------------------------------------------------------

// The chord table both disc filters start from, for a disc of diameter d
// over an image w x h: rows = min(d / 2, h) (disc rows beyond +-h all lie
// outside); for disc rows 0 .. rows the half-chord clamped to w and its
// level; h + 1 entries for the caller's running count of image rows whose
// whole-row op is absorbing; and how many chords are full (reach w). table
// is empty when memory ran out.
struct DiscChords {
  ix::ScratchArray<int64_t> table;
  int64_t rows = 0, full = 0;
  int64_t *half = nullptr, *level = nullptr, *count = nullptr;
};

DiscChords disc_chords(int64_t w, int64_t h, int64_t d) {
  DiscChords k;
  const int64_t r = d / 2;
  k.rows = r < h ? r : h;
  const int64_t d2 = d * d; // d < 2^31
  k.table = ix::scratch_array<int64_t>(2 * (k.rows + 1) + h + 1);
  if (!k.table) {
    return k;
  }
  k.half = k.table.get();
  k.level = k.half + (k.rows + 1);
  k.count = k.level + (k.rows + 1);
  // The true half-chord only shrinks with |dy|; walking it down from its
  // clamped start costs at most w + rows steps however large d is.
  int64_t c = r < w ? r : w;
  for (int64_t t = 0; t <= k.rows; ++t) {
    while (c > 0 && 4 * (c * c + t * t) > d2) {
      --c;
    }
    k.half[t] = c;
    k.level[t] = floor_log2(2 * c + 1);
    k.full += c >= w ? 1 : 0;
  }
  return k;
}

// Disc of odd diameter d: offset (dx, dy) is a member when
// 4 (dx^2 + dy^2) <= d^2, i.e. the pixel's centre lies within d / 2 of the
// centre. Symmetric, so erosion and dilation use the same chords.
//
// A chord of half-width >= w reaches past both ends of the row from every
// pixel: it contributes op(outside, op over the whole row), one value per
// image row. Those "full" chords are the disc rows |dy| < full; they are
// counted per row instead of read per pixel, so that a disc far larger than
// the image costs one pass.
//
// On byte rows (wide rows with vector units, see bit_rows): partial
// chords read two windows of 2^l bytes from levels of a padded row. One
// function past its chord table: split into steps (the absorbing rows'
// count, the level ring, each row's windows) it is no longer inlined into
// the morphology step that calls it, which measured 10 k more x86
// instructions per frame of the tracker.
template <class Op>
bool filter_disc_bytes(Src src, int64_t w, int64_t h, int64_t d, uint8_t outside, Dst dst) {
  constexpr uint8_t kAbsorbing = Op::kIdentity ^ 255;
  const DiscChords chords = disc_chords(w, h, d);
  if (!chords.table) {
    return false;
  }
  const int64_t rows = chords.rows, full = chords.full;
  const int64_t *half = chords.half, *level = chords.level;
  int64_t *count = chords.count;
  if (full > 0 && outside != Op::kIdentity) {
    // Every window reaches outside, which absorbs.
    for (int64_t j = 0; j < h; ++j) {
      std::memset(dst.row(j), outside, static_cast<size_t>(w));
    }
    return true;
  }
  if (full > 0) {
    count[0] = 0;
    for (int64_t k = 0; k < h; ++k) {
      const uint8_t *row = src.row(k);
      bool absorbing = false; // min: a clear pixel; max: a set one
      for (int64_t i = 0; i < w && !absorbing; ++i) {
        absorbing = (row[i] != 0) == (Op::kIdentity == 0);
      }
      count[k + 1] = count[k] + (absorbing ? 1 : 0);
    }
  }

  // Partial chords read two windows of 2^l bytes from levels of a padded
  // row; each input row's levels are built once, in a ring of as many rows
  // as the disc is high.
  const int64_t cpad = full <= rows ? half[full] : 0;
  const int64_t wp = w + 2 * cpad;
  const int64_t levels = floor_log2(2 * cpad + 1) + 1;
  const int64_t slots = full <= rows ? (2 * rows + 1 < h ? 2 * rows + 1 : h) : 0;
  const int64_t ptr_bytes = (2 * rows + 1) * static_cast<int64_t>(2 * sizeof(const uint8_t *));
  const Buffer buf = ix::scratch_array<uint8_t>(ptr_bytes + slots * levels * wp);
  if (!buf) {
    return false;
  }
  const uint8_t **ptrs = reinterpret_cast<const uint8_t **>(buf.get());
  uint8_t *ring = buf.get() + ptr_bytes;
  // Level l of a row holds op over 2^l consecutive bytes of the padded row.
  const auto lrow = [&](int64_t k, int64_t l) { return ring + ((k % slots) * levels + l) * wp; };
  int64_t built = 0;
  const auto build = [&](int64_t k) {
    uint8_t *p = lrow(k, 0);
    std::memset(p, outside, static_cast<size_t>(cpad));
    ix::set_mask_row(p + cpad, src.row(k), w);
    std::memset(p + cpad + w, outside, static_cast<size_t>(cpad));
    for (int64_t l = 1; l < levels; ++l) {
      const int64_t s = int64_t{1} << (l - 1);
      const uint8_t *two[2] = {lrow(k, l - 1), lrow(k, l - 1) + s};
      fold<Op>(lrow(k, l), two, 2, false, wp - 2 * s + 1);
    }
  };
  for (int64_t j = 0; j < h; ++j) {
    const int64_t need = slots == 0 ? 0 : (j + rows < h ? j + rows + 1 : h);
    for (; built < need; ++built) {
      build(built);
    }
    uint8_t *o = dst.row(j);
    // A disc row outside the image contributes `outside`.
    if (outside != Op::kIdentity && (j < rows || j + rows >= h)) {
      std::memset(o, outside, static_cast<size_t>(w));
      continue;
    }
    if (full > 0) {
      const int64_t lo = j - (full - 1) > 0 ? j - (full - 1) : 0;
      const int64_t hi = j + full < h ? j + full : h;
      if (count[hi] > count[lo]) {
        std::memset(o, kAbsorbing, static_cast<size_t>(w));
        continue;
      }
    }
    int64_t np = 0;
    for (int64_t t = full; t <= rows; ++t) {
      const int64_t hc = half[t], l = level[t], s = int64_t{1} << l;
      for (int64_t side = t == 0 ? 1 : 0; side < 2; ++side) {
        const int64_t k = side == 0 ? j - t : j + t;
        if (k < 0 || k >= h) {
          continue;
        }
        // Chord [-hc, hc] = two windows of s bytes starting at the chord's
        // start and at its end minus s - 1 (the same one for a single pixel).
        const uint8_t *a = lrow(k, l) + (cpad - hc);
        ptrs[np++] = a;
        if (2 * hc + 1 > s) {
          ptrs[np++] = a + (2 * hc + 1 - s);
        }
      }
    }
    if (np == 0) {
      std::memset(o, Op::kIdentity, static_cast<size_t>(w));
    } else {
      fold_all<Op>(o, ptrs, np, w);
    }
  }
  return true;
}

// ---- bit rows ---------------------------------------------------------------

// Bit rows: one pixel per bit, pixel x in bit x % kBits of word x / kBits,
// so that one logic operation does a machine word of pixels (the renderer's
// rows are mostly shorter than one word, where byte rows paid a fixed cost
// per row and per chord). Bits past a row's width are undefined.
using Bits = uintptr_t;
constexpr int64_t kBits = static_cast<int64_t>(sizeof(Bits)) * 8;

int64_t words_of(int64_t bits) {
  return (bits + kBits - 1) / kBits;
}

struct BitRows {
  Bits *data;
  int64_t stride; // words
  Bits *row(int64_t j) const { return data + j * stride; }
};

struct AndOp {
  static constexpr Bits kIdentity = ~Bits{0};
  static Bits f(Bits a, Bits b) { return a & b; }
};
struct OrOp {
  static constexpr Bits kIdentity = 0;
  static Bits f(Bits a, Bits b) { return a | b; }
};

// kBits bits from bit b (0 <= b < kBits) of p[0] on, running into p[1].
inline Bits bits_at(const Bits *p, int64_t b) {
  return (p[0] >> b) | ((p[1] << 1) << (kBits - 1 - b));
}

// Bit i of the result: byte i of v is nonzero (i < 4).
inline uint32_t gather4(uint32_t v) {
  const uint32_t t = (v | ((v & 0x7f7f7f7fu) + 0x7f7f7f7fu)) & 0x80808080u;
  return (t * 0x00204081u) >> 28; // bits 7, 15, 23, 31 to 28 .. 31, no carries
}
// Bit i of the result: byte i of v is nonzero (i < 8).
inline uint64_t gather8(uint64_t v) {
  const uint64_t t =
      (v | ((v & 0x7f7f7f7f7f7f7f7full) + 0x7f7f7f7f7f7f7f7full)) & 0x8080808080808080ull;
  return (t * 0x0002040810204081ull) >> 56; // bit 8i + 7 to 56 + i, no carries
}
// Byte i of the result: 255 when bit i of n is set (i < 4).
inline uint32_t spread4(uint32_t n) {
  const uint32_t s = (n * 0x00204081u) & 0x01010101u; // bit i to 8i, no carries
  return (s << 8) - s;
}

// The nonzero bytes of s[0 .. w - 1] as bits.
void pack_row(Bits *d, const uint8_t *s, int64_t w) {
  // Words without vector units need aligned loads; the bytes one by one
  // otherwise.
  const bool by_words = ix::kVectorUnits || ix::misalign(s) == 0;
  int64_t x = 0;
  for (int64_t q = 0; x < w; ++q) {
    Bits acc = 0;
    int64_t k = 0;
    if (by_words) {
      if constexpr (kBits == 64) {
#if defined(__SSE2__)
        // 16 bytes to 16 bits: their zero test's sign bits, inverted.
        for (; k < kBits && x + 16 <= w; k += 16, x += 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + x));
          const int zero = _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128()));
          acc |= static_cast<Bits>(~zero & 0xffff) << k;
        }
#endif
        for (; k < kBits && x + 8 <= w; k += 8, x += 8) {
          uint64_t v;
          std::memcpy(&v, s + x, 8);
          acc |= static_cast<Bits>(gather8(v)) << k;
        }
      } else {
        for (; k < kBits && x + 4 <= w; k += 4, x += 4) {
          uint32_t v;
          if (ix::kVectorUnits) {
            std::memcpy(&v, s + x, 4);
          } else {
            v = ix::load_word(s + x);
          }
          acc |= static_cast<Bits>(gather4(v)) << k;
        }
      }
    }
    for (; k < kBits && x < w; ++k, ++x) {
      acc |= static_cast<Bits>(s[x] != 0 ? 1 : 0) << k;
    }
    d[q] = acc;
  }
}

// Bytes of 0 / 255 from the bits s[0 .. w - 1].
void unpack_row(uint8_t *d, const Bits *s, int64_t w) {
  const bool by_words = ix::kVectorUnits || ix::misalign(d) == 0;
  int64_t x = 0;
  for (int64_t q = 0; x < w; ++q) {
    const Bits v = s[q];
    int64_t k = 0;
    if (by_words) {
#if defined(__SSE2__)
      // 16 bits to 16 bytes: each byte keeps its own bit of the broadcast
      // half, then 255 where that bit is set.
      const __m128i sel = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
      for (; k < kBits && x + 16 <= w; k += 16, x += 16) {
        const auto b = static_cast<uint32_t>(v >> k);
        const __m128i both = _mm_unpacklo_epi64(_mm_set1_epi8(static_cast<char>(b & 255u)),
                                                _mm_set1_epi8(static_cast<char>((b >> 8) & 255u)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(d + x),
                         _mm_cmpeq_epi8(_mm_and_si128(both, sel), sel));
      }
#endif
      for (; k < kBits && x + 4 <= w; k += 4, x += 4) {
        const uint32_t b = spread4(static_cast<uint32_t>(v >> k) & 15u);
        if (ix::kVectorUnits) {
          std::memcpy(d + x, &b, 4);
        } else {
          ix::store_word(d + x, b);
        }
      }
    }
    for (; k < kBits && x < w; ++k, ++x) {
      d[x] = ((v >> k) & 1) != 0 ? 255 : 0;
    }
  }
}

// Levels of one row of w bits for windows of 2^l bits (l < levels): level 0
// is the row behind `pad` bits of `outside`, wp bits in all, `outside` past
// the row; bit i of level l is op over bits i .. i + 2^l - 1 of level 0,
// defined for i <= wp - 2^l. Level l is the nwp = words_of(wp) + 1 words at
// p + l * nwp (the last word is for reads running into the next word).
// framed: scratch of words_of(w) + 2 words.
template <class Op>
void build_levels(const Bits *row, int64_t w, int64_t pad, int64_t wp, int64_t levels, Bits outside,
                  Bits *framed, Bits *p) {
  const int64_t nw = words_of(w), nwp = words_of(wp) + 1;
  // The last word's bits inside the row.
  const Bits last = w % kBits == 0 ? ~Bits{0} : (Bits{1} << (w % kBits)) - 1;
  framed[0] = outside;
  for (int64_t q = 0; q < nw; ++q) {
    framed[q + 1] = row[q];
  }
  framed[nw] = (framed[nw] & last) | (outside & ~last);
  framed[nw + 1] = outside;
  // Bit i of level 0 is bit i - pad of the row; framed[q + 1] holds row
  // word q, and every word outside the row is `outside`.
  for (int64_t i = 0; i < nwp; ++i) {
    const int64_t o = i * kBits - pad + kBits; // bit of framed, may be < 0
    if (o < 0) {
      p[i] = outside;
      continue;
    }
    const int64_t q = o / kBits, b = o % kBits;
    const Bits lo = q <= nw + 1 ? framed[q] : outside;
    const Bits hi = q + 1 <= nw + 1 ? framed[q + 1] : outside;
    p[i] = (lo >> b) | ((hi << 1) << (kBits - 1 - b));
  }
  for (int64_t l = 1; l < levels; ++l) {
    const int64_t s = int64_t{1} << (l - 1);
    const Bits *a = p + (l - 1) * nwp;
    Bits *o = p + l * nwp;
    // Bits 0 .. wp - 2s of level l are defined; their words read up to
    // word nwp - 1 of level l - 1.
    const int64_t valid = (wp - 2 * s) / kBits + 1;
    const int64_t sq = s / kBits, sb = s % kBits;
    for (int64_t i = 0; i < valid; ++i) {
      o[i] = Op::f(a[i], bits_at(a + i + sq, sb));
    }
    for (int64_t i = valid; i < nwp; ++i) {
      o[i] = outside;
    }
  }
}

// Rows combined directly by the bit rows' rectangle filter; higher
// rectangles take the byte rows' van Herk pass (kBitRowsMax >= kTaps).
constexpr int64_t kBitRowsMax = 16;

// Rectangle window win (at most kBitRowsMax rows) on bit rows: each row's
// horizontal result from its levels (two windows of 2^l bits), kept for
// every row, then op over the rows the window spans. src and dst may be the
// same rows (every row is read before any is written).
template <class Op>
bool filter_rect_bits(BitRows src, int64_t w, int64_t h, Window win, Bits outside, BitRows dst) {
  const int64_t nw = words_of(w);
  const int64_t nx = win.x1 - win.x0 + 1;
  const int64_t pad = -win.x0, wp = w + nx - 1, nwp = words_of(wp) + 1;
  const int64_t l = floor_log2(nx), s = int64_t{1} << l;
  const ix::ScratchArray<Bits> buf = ix::scratch_array<Bits>(h * nw + (l + 1) * nwp + nw + 2);
  if (!buf) {
    return false;
  }
  Bits *rows = buf.get(), *lv = rows + h * nw, *framed = lv + (l + 1) * nwp;
  // Window [x, x + nx - 1] of level 0 = windows of s at x and x + nx - s.
  const Bits *top = lv + l * nwp;
  const int64_t bq = (nx - s) / kBits, bb = (nx - s) % kBits;
  for (int64_t k = 0; k < h; ++k) {
    build_levels<Op>(src.row(k), w, pad, wp, l + 1, outside, framed, lv);
    Bits *r = rows + k * nw;
    for (int64_t q = 0; q < nw; ++q) {
      r[q] = Op::f(top[q], bits_at(top + q + bq, bb));
    }
  }
  for (int64_t j = 0; j < h; ++j) {
    Bits *o = dst.row(j);
    const int64_t lo = j + win.y0, hi = j + win.y1;
    if (outside != Op::kIdentity && (lo < 0 || hi >= h)) {
      std::fill(o, o + nw, outside); // the window reaches outside, which absorbs
      continue;
    }
    const int64_t k0 = lo > 0 ? lo : 0, k1 = hi < h - 1 ? hi : h - 1;
    for (int64_t q = 0; q < nw; ++q) {
      Bits acc = Op::kIdentity;
      for (int64_t k = k0; k <= k1; ++k) {
        acc = Op::f(acc, rows[k * nw + q]);
      }
      o[q] = acc;
    }
  }
  return true;
}

// A chord read of the disc: disc row dy's window at word offset `word` (the
// level row and its start within it) and bit `bit` of its level ring row.
struct ChordRead {
  int64_t dy, word, bit;
};

// Disc on bit rows, full chords counted as in filter_disc_bytes. Partial
// chords read two windows of 2^l bits from levels of a padded row
// (level l holds op over 2^l consecutive bits); each input row's levels are
// built once, in a ring of as many rows as the disc is high. src and dst may
// be the same rows: row j is read (into the ring) before row j is written.
template <class Op>
bool filter_disc_bits(BitRows src, int64_t w, int64_t h, int64_t d, Bits outside, BitRows dst) {
  constexpr Bits kAbsorbing = ~Op::kIdentity;
  const int64_t nw = words_of(w);
  const DiscChords chords = disc_chords(w, h, d);
  if (!chords.table) {
    return false;
  }
  const int64_t rows = chords.rows, full = chords.full;
  const int64_t *half = chords.half, *level = chords.level;
  int64_t *count = chords.count;
  if (full > 0 && outside != Op::kIdentity) {
    // Every window reaches outside, which absorbs.
    for (int64_t j = 0; j < h; ++j) {
      std::fill(dst.row(j), dst.row(j) + nw, outside);
    }
    return true;
  }
  // The last word's bits inside the row.
  const Bits last = w % kBits == 0 ? ~Bits{0} : (Bits{1} << (w % kBits)) - 1;
  if (full > 0) {
    count[0] = 0;
    for (int64_t k = 0; k < h; ++k) {
      const Bits *row = src.row(k);
      bool absorbing = false; // and: a clear pixel; or: a set one
      for (int64_t q = 0; q < nw && !absorbing; ++q) {
        const Bits m = q + 1 < nw ? ~Bits{0} : last;
        absorbing = ((row[q] ^ Op::kIdentity) & m) != 0;
      }
      count[k + 1] = count[k] + (absorbing ? 1 : 0);
    }
  }

  const int64_t cpad = full <= rows ? half[full] : 0;
  const int64_t wp = w + 2 * cpad;
  const int64_t levels = floor_log2(2 * cpad + 1) + 1;
  // Rows the rules above decide: 1 (every window reaches outside, which
  // absorbs), 2 (a full chord holds an absorbing row), 0 (the chords decide).
  const auto rule = [&](int64_t j) -> int {
    if (outside != Op::kIdentity && (j < rows || j + rows >= h)) {
      return 1;
    }
    if (full > 0) {
      const int64_t lo = j - (full - 1) > 0 ? j - (full - 1) : 0;
      const int64_t hi = j + full < h ? j + full : h;
      if (count[hi] > count[lo]) {
        return 2;
      }
    }
    return 0;
  };
  if (wp <= 64) {
    // The padded row fits one 64-bit word (most of the renderer's rows):
    // every row's levels are built first, between `rows` rows of identity
    // above and below, and each chord read is one shift.
    using W = uint64_t;
    const auto f = [](W a, W b) { return Op::kIdentity != 0 ? a & b : a | b; };
    const W wid = Op::kIdentity != 0 ? ~W{0} : 0;
    const W wout = outside != 0 ? ~W{0} : 0;
    const W inrow = (w >= 64 ? ~W{0} : (W{1} << w) - 1) << cpad;
    const int64_t nreads = 2 * (2 * rows + 1);
    const ix::ScratchArray<W> buf = ix::scratch_array<W>((h + 2 * rows) * levels + nreads);
    const ix::ScratchArray<int64_t> offs_buf = ix::scratch_array<int64_t>(nreads);
    if (!buf || !offs_buf) {
      return false;
    }
    int64_t *offs = offs_buf.get();
    W *lv = buf.get();
    W *at = lv + (h + 2 * rows) * levels;
    std::fill(lv, lv + rows * levels, wid);
    std::fill(lv + (rows + h) * levels, lv + (h + 2 * rows) * levels, wid);
    for (int64_t k = 0; k < h; ++k) {
      const Bits *sr = src.row(k);
      const W v = kBits >= 64 || nw < 2 ? W{sr[0]} : W{sr[0]} | (W{sr[1]} << 32);
      W *p = lv + (k + rows) * levels;
      p[0] = ((v << cpad) & inrow) | (wout & ~inrow);
      for (int64_t l = 1; l < levels; ++l) {
        p[l] = f(p[l - 1], p[l - 1] >> (int64_t{1} << (l - 1)));
      }
    }
    // Disc rows -t and t share their chord: op over both level rows, then
    // the chord's two windows of s bits (the same one for a single pixel).
    int64_t np = 0;
    for (int64_t t = full; t <= rows; ++t) {
      const int64_t hc = half[t], l = level[t], s = int64_t{1} << l;
      offs[2 * np] = -t * levels + l;
      offs[2 * np + 1] = t * levels + l;
      at[2 * np] = static_cast<W>(cpad - hc);
      at[2 * np + 1] = static_cast<W>(2 * hc + 1 > s ? cpad + hc + 1 - s : cpad - hc);
      ++np;
    }
    for (int64_t j = 0; j < h; ++j) {
      const int rw = rule(j);
      W acc = rw == 1 ? wout : (rw == 2 ? ~wid : wid);
      if (rw == 0) {
        const W *b = lv + (j + rows) * levels;
        for (int64_t e = 0; e < np; ++e) {
          const W v = f(b[offs[2 * e]], b[offs[2 * e + 1]]);
          acc = f(acc, f(v >> at[2 * e], v >> at[2 * e + 1]));
        }
      }
      Bits *o = dst.row(j);
      o[0] = static_cast<Bits>(acc);
      if (kBits < 64 && nw > 1) {
        o[1] = static_cast<Bits>(acc >> 32);
      }
    }
    return true;
  }
  // Each level row has one word more than its bits need, which the reads
  // running into the next word touch.
  const int64_t nwp = words_of(wp) + 1;
  const int64_t slots = full <= rows ? (2 * rows + 1 < h ? 2 * rows + 1 : h) : 0;
  const int64_t slot_words = levels * nwp;
  // Chord reads (two per disc row and side at most), the ring's slot of
  // each disc row for the current output row, the ring, one slot of
  // identity words for disc rows outside the image, and the source row
  // framed by `outside` words.
  const int64_t nreads = 2 * (2 * rows + 1);
  const ix::ScratchArray<ChordRead> reads_buf = ix::scratch_array<ChordRead>(nreads);
  const ix::ScratchArray<const Bits *> base_buf = ix::scratch_array<const Bits *>(2 * rows + 1);
  const ix::ScratchArray<Bits> buf = ix::scratch_array<Bits>((slots + 1) * slot_words + nw + 2);
  if (!reads_buf || !base_buf || !buf) {
    return false;
  }
  ChordRead *reads = reads_buf.get();
  const Bits **base = base_buf.get();
  Bits *ring = buf.get();
  Bits *identity = ring + slots * slot_words;
  std::fill(identity, identity + slot_words, Op::kIdentity);
  Bits *framed = identity + slot_words;
  int64_t np = 0;
  for (int64_t t = full; t <= rows; ++t) {
    const int64_t hc = half[t], l = level[t], s = int64_t{1} << l;
    for (int64_t side = t == 0 ? 1 : 0; side < 2; ++side) {
      // Chord [-hc, hc] = two windows of s bits starting at the chord's
      // start and at its end minus s - 1 (the same one for a single pixel).
      const int64_t dy = side == 0 ? -t : t;
      const int64_t at = cpad - hc;
      reads[np++] = ChordRead{dy, l * nwp + at / kBits, at % kBits};
      if (2 * hc + 1 > s) {
        const int64_t at2 = at + (2 * hc + 1 - s);
        reads[np++] = ChordRead{dy, l * nwp + at2 / kBits, at2 % kBits};
      }
    }
  }
  const auto slot = [&](int64_t k) { return ring + (k % slots) * slot_words; };
  const auto build = [&](int64_t k) {
    build_levels<Op>(src.row(k), w, cpad, wp, levels, outside, framed, slot(k));
  };
  int64_t built = 0;
  for (int64_t j = 0; j < h; ++j) {
    const int64_t need = slots == 0 ? 0 : (j + rows < h ? j + rows + 1 : h);
    for (; built < need; ++built) {
      build(built);
    }
    Bits *o = dst.row(j);
    const int rw = rule(j);
    if (rw != 0) {
      std::fill(o, o + nw, rw == 1 ? outside : kAbsorbing);
      continue;
    }
    if (np == 0) {
      std::fill(o, o + nw, Op::kIdentity);
      continue;
    }
    for (int64_t dy = -rows; dy <= rows; ++dy) {
      const int64_t k = j + dy;
      base[dy + rows] = k < 0 || k >= h ? identity : slot(k);
    }
    for (int64_t q = 0; q < nw; ++q) {
      Bits acc = Op::kIdentity;
      for (int64_t e = 0; e < np; ++e) {
        const ChordRead &cr = reads[e];
        acc = Op::f(acc, bits_at(base[cr.dy + rows] + cr.word + q, cr.bit));
      }
      o[q] = acc;
    }
  }
  return true;
}

// ---- entry points -----------------------------------------------------------

enum class Step { kErode, kDilate };

struct Element {
  int32_t shape;
  int64_t w, h;
};

// The window of a rectangle step (a disc of 1 or 3 is its square), clamped to
// the image.
Window window_of(const Element &e, Step s, int64_t w, int64_t h) {
  int64_t sw = e.w, sh = e.h;
  if (e.shape == IX_SHAPE_DISC) {
    sw = sh = e.w | 1;
  }
  // Side n has offsets -(n / 2) .. n - 1 - n / 2; dilation reflects them.
  const int64_t lx = -(sw / 2), hx = sw - 1 - sw / 2;
  const int64_t ly = -(sh / 2), hy = sh - 1 - sh / 2;
  Window win = s == Step::kErode ? Window{lx, hx, ly, hy} : Window{-hx, -lx, -hy, -ly};
  win.x0 = win.x0 < -w ? -w : win.x0;
  win.x1 = win.x1 > w ? w : win.x1;
  win.y0 = win.y0 < -h ? -h : win.y0;
  win.y1 = win.y1 > h ? h : win.y1;
  return win;
}

// The steps from src into dst (bytes, w x h, w and h > 0; dst may be src)
// through bit rows: one(step, from, to) runs one step on them.
template <class F>
bool bit_steps(Src src, int64_t w, int64_t h, Step first, Step second, bool twice, F one, Dst dst) {
  const int64_t nw = words_of(w);
  const ix::ScratchArray<Bits> buf = ix::scratch_array<Bits>(2 * h * nw);
  if (!buf) {
    return false;
  }
  const BitRows a{buf.get(), nw}, b{buf.get() + h * nw, nw};
  for (int64_t j = 0; j < h; ++j) {
    pack_row(a.row(j), src.row(j), w);
  }
  if (!one(first, a, b) || (twice && !one(second, b, a))) {
    return false;
  }
  const BitRows res = twice ? a : b;
  for (int64_t j = 0; j < h; ++j) {
    unpack_row(dst.row(j), res.row(j), w);
  }
  return true;
}

// One step on byte rows, from src into dst (both w x h, w and h > 0).
bool step(Src src, int64_t w, int64_t h, const Element &e, Step s, bool neutral, Dst dst) {
  const bool erode = s == Step::kErode;
  const uint8_t outside = erode && neutral ? 255 : 0;
  if (e.shape == IX_SHAPE_DISC && (e.w | 1) > 3) {
    return erode ? filter_disc_bytes<MinOp>(src, w, h, e.w | 1, outside, dst)
                 : filter_disc_bytes<MaxOp>(src, w, h, e.w | 1, outside, dst);
  }
  const Window win = window_of(e, s, w, h);
  return erode ? filter_rect<MinOp>(src, w, h, win, outside, dst)
               : filter_rect<MaxOp>(src, w, h, win, outside, dst);
}

std::atomic<int> g_rows{static_cast<int>(ix::MorphRows::kAuto)};

// Bit rows for images up to this wide on builds with vector units, byte
// rows beyond; without vector units bit rows at every width (armel: the
// motion detector's 3 x 3 opening of the whole frame 25.0 M -> 10.4 M guest
// instructions). Measured on x86 at -O2 (the benchmark's build), one call on
// a w x min(2w, 576) mask of noise and blobs, bits / bytes in microseconds
// (the faster of two runs each, alternated):
//   w      open rect 3   dilate rect 3   close disc 5   dilate rect 5
//   16     1.06 / 1.75   0.66 / 0.89     0.63 / 2.23    0.76 / 1.10
//   48     3.1 / 5.9     2.0 / 2.9       3.1 / 14.3     2.2 / 4.1
//   64     5.8 / 9.5     3.3 / 3.1       10.5 / 11.1    3.7 / 4.6
//   128    13.3 / 15.9   9.0 / 8.5       28.9 / 28.4    10.1 / 12.3
//   192    26 / 32       18.4 / 16.2     67 / 53        21 / 22
//   256    81 / 50       64 / 26         95 / 87        69 / 37
//   768    139 / 119     104 / 66        280 / 236      119 / 99
// Bit rows win clearly up to 64, are about even at 128 and lose from about
// 192. Callgrind on the same calls: rectangles within about 20 % either way
// up to 128 (open rect 3 at 48: 77 k / 99 k), discs whose padded row fits
// one word far fewer on bit rows (close disc 5 at 48: 44 k / 164 k), and at
// 768 byte rows fewer: 2.65 M / 1.93 M (open rect 3), 5.36 M / 4.21 M (close
// disc 5).
// One exception at any width: openings and closings of rectangles higher
// than kTaps rows, where the byte rows' column pass is van Herk's three
// passes and the bit rows' pack and unpack serve both steps. At 768 x 576
// (bench_primitives of dc99190 / 7d595e7, bits / bytes): open_rect_9x9 152 / 196 us,
// close_rect_9x9 163 / 211, open_rect_15x15 181 / 228, close_rect_15x15
// 200 / 266; a single step is not (dilate_rect_9x9 101 / 92).
constexpr int64_t kBitRowsWidest = 128;

// Whether an image w pixels wide runs on bit rows; deep: an opening or
// closing of a rectangle higher than kTaps rows.
bool bit_rows(int64_t w, bool deep) {
  switch (static_cast<ix::MorphRows>(g_rows.load(std::memory_order_relaxed))) {
  case ix::MorphRows::kBits:
    return true;
  case ix::MorphRows::kBytes:
    return false;
  default:
    return !ix::kVectorUnits || w <= kBitRowsWidest || deep;
  }
}

bool valid_morph(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                 int32_t mode) {
  if (img == nullptr || border != IX_PAD_ZERO || w <= 0 ||
      (mode != IX_MORPH_PLAIN && mode != IX_MORPH_NEUTRAL)) {
    return false;
  }
  if (shape != IX_SHAPE_RECT && shape != IX_SHAPE_DISC) {
    return false;
  }
  return shape != IX_SHAPE_RECT || h > 0;
}

// The steps from img into out (img's size; may be img).
bool run_steps(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t mode, Step first,
               Step second, bool twice, ix_image *out) {
  if (ix::empty(img)) {
    return true;
  }
  const int64_t iw = img->width, ih = img->height;
  const Element e{shape, w, h};
  const bool neutral = mode == IX_MORPH_NEUTRAL;
  const Src in{img->plane[0].data, img->plane[0].stride};
  const Dst res{out->plane[0].data, out->plane[0].stride};
  // Discs, and rectangles of up to kBitRowsMax rows, run on bit rows where
  // those are faster (bit_rows).
  const bool disc = shape == IX_SHAPE_DISC && (w | 1) > 3;
  const Window win = window_of(e, first, iw, ih);
  const int64_t ny = win.y1 - win.y0 + 1;
  if ((disc || ny <= kBitRowsMax) && bit_rows(iw, twice && !disc && ny > kTaps)) {
    // Outside: 0 for dilation and plain erosion, set for neutral erosion.
    const Bits erode_outside = neutral ? ~Bits{0} : 0;
    const auto one = [&](Step s, BitRows from, BitRows to) {
      const bool erode = s == Step::kErode;
      if (disc) {
        return erode ? filter_disc_bits<AndOp>(from, iw, ih, w | 1, erode_outside, to)
                     : filter_disc_bits<OrOp>(from, iw, ih, w | 1, 0, to);
      }
      const Window sw = window_of(e, s, iw, ih);
      return erode ? filter_rect_bits<AndOp>(from, iw, ih, sw, erode_outside, to)
                   : filter_rect_bits<OrOp>(from, iw, ih, sw, 0, to);
    };
    return bit_steps(in, iw, ih, first, second, twice, one, res);
  }
  // The second step runs in place: every filter reads source row j (into
  // its own scratch) before it writes output row j. So does the first when
  // out is img.
  return step(in, iw, ih, e, first, neutral, res) &&
         (!twice || step(Src{res.data, res.stride}, iw, ih, e, second, neutral, res));
}

ix_image *morph(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                int32_t mode, Step first, Step second, bool twice) {
  if (!valid_morph(img, shape, w, h, border, mode)) {
    return nullptr;
  }
  // Both steps write every output row.
  ix_image *out = ix::alloc_mono_like(img, IX_TYPE_BINARY, false);
  if (out == nullptr) {
    return nullptr;
  }
  if (!run_steps(img, shape, w, h, mode, first, second, twice, out)) {
    ix_image_delete(out);
    return nullptr;
  }
  return out;
}

// Opening or closing into the caller's out, with the caller's scratch.
int32_t morph_into(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                   int32_t mode, Step first, Step second, ix_image *out, ix_scratch *scratch) {
  if (!valid_morph(img, shape, w, h, border, mode) || out == nullptr ||
      out->format != IX_FORMAT_MONO || out->type[0] != IX_TYPE_BINARY || out->width != img->width ||
      out->height != img->height) {
    return 0;
  }
  const ix::ScratchScope scope(scratch);
  if (!run_steps(img, shape, w, h, mode, first, second, true, out)) {
    return 0; // out of memory; out's pixels may be partly written
  }
  out->x = img->x;
  out->y = img->y;
  out->lod = img->lod;
  out->time = img->time;
  ix::touch(out);
  return 1;
}

} // namespace

void ix::set_morph_rows(MorphRows rows) {
  g_rows.store(static_cast<int>(rows), std::memory_order_relaxed);
}

extern "C" {

ix_image *ix_morph_dilate(const ix_image *img, int32_t shape, int32_t w, int32_t h,
                          int32_t border) {
  return morph(img, shape, w, h, border, IX_MORPH_PLAIN, Step::kDilate, Step::kDilate, false);
}

ix_image *ix_morph_erode(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                         int32_t mode) {
  return morph(img, shape, w, h, border, mode, Step::kErode, Step::kErode, false);
}

ix_image *ix_morph_open(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                        int32_t mode) {
  return morph(img, shape, w, h, border, mode, Step::kErode, Step::kDilate, true);
}

ix_image *ix_morph_close(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                         int32_t mode) {
  return morph(img, shape, w, h, border, mode, Step::kDilate, Step::kErode, true);
}

int32_t ix_morph_open_into(const ix_image *img, int32_t shape, int32_t w, int32_t h, int32_t border,
                           int32_t mode, ix_image *out, ix_scratch *scratch) {
  return morph_into(img, shape, w, h, border, mode, Step::kErode, Step::kDilate, out, scratch);
}

int32_t ix_morph_close_into(const ix_image *img, int32_t shape, int32_t w, int32_t h,
                            int32_t border, int32_t mode, ix_image *out, ix_scratch *scratch) {
  return morph_into(img, shape, w, h, border, mode, Step::kDilate, Step::kErode, out, scratch);
}

} // extern "C"
