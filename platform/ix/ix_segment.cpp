// 8-connected pieces of channel 0, by runs and union-find.
//
// A run is a maximal horizontal stretch of set pixels [x0, x1) of one row.
// Two runs of consecutive rows are 8-connected when their column ranges
// overlap or touch diagonally: b.x0 <= a.x1 and a.x0 <= b.x1. One pass over
// the rows finds the runs, links each to the runs of the row above that it
// touches, and merges the box and pixel count of the pieces it joins. A
// piece's root is always its earliest run (links go to the smaller index),
// so the roots in run order are the pieces in raster order of their first
// pixel, and the root's row is the top of the piece's box. A second pass over
// the runs paints each piece's crop. Cost: O(pixels + runs) plus the
// near-linear union-find. ix_segment_largest ranks the roots from their
// statistics before any crop exists, so pieces beyond its bound cost no
// image (a many-blob mask has tens of thousands of them).
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "ix_internal.h"
#include "ix_kernels.h"
#include "ix_own.h"
#include "ix_scratch.h"
#include "ix_words.h"

namespace {

using ix::kBlock;

using ix::scratch_array;
using ix::ScratchArray;

uint64_t load8(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Number of runs of a row: set pixels whose left neighbour is clear. The
// part after the last whole block (31 bytes of a 768-pixel row) skips clear
// words of 8 bytes at a time.
IX_DISPATCH
int64_t count_runs_bytes(const uint8_t *__restrict s, int64_t w) {
  // Run starts at b + k for k < kBlock (b >= 1), from k = skip on.
  const auto starts = [s](int64_t b, int64_t skip) -> int64_t {
    uint8_t c = 0; // at most kBlock
    for (int64_t k = 0; k < kBlock; ++k) {
      c = static_cast<uint8_t>(c + ((s[b + k] != 0) & (s[b + k - 1] == 0) & (k >= skip)));
    }
    return c;
  };
  int64_t n = s[0] != 0;
  int64_t i = 1;
  for (; i + kBlock <= w; i += kBlock) {
    n += starts(i, 0);
  }
  if (i < w && w > kBlock) {
    // The last kBlock bytes, without the starts counted already.
    return n + starts(w - kBlock, i - (w - kBlock));
  }
  while (i < w) {
    if (i + 8 <= w && load8(s + i) == 0) {
      i += 8;
      continue;
    }
    n += (s[i] != 0) & (s[i - 1] == 0);
    ++i;
  }
  return n;
}

// count_runs_bytes four bytes per word (cores without vector units): bit 7
// of ((v & 0x7f..) + 0x7f..) | v flags the nonzero bytes; a run starts where
// a byte is flagged and the byte before (the next lower one, or the last of
// the previous word) is not.
int64_t count_runs_words(const uint8_t *s, int64_t width) {
  const auto w = static_cast<ptrdiff_t>(width);
  int64_t n = s[0] != 0;
  ptrdiff_t i = 1;
  for (const ptrdiff_t head = 1 + static_cast<ptrdiff_t>(ix::head_of(s + 1, w - 1)); i < head;
       ++i) {
    n += (s[i] != 0) & (s[i - 1] == 0);
  }
  ix::Word prev = s[i - 1] != 0 ? 0x80000000u : 0u;
  for (; i + 4 <= w; i += 4) {
    const ix::Word v = ix::load_word(s + i);
    const ix::Word set = (((v & 0x7f7f7f7fu) + 0x7f7f7f7fu) | v) & 0x80808080u;
    const ix::Word starts = set & ~((set << 8) | (prev >> 24));
    n += ((starts >> 7) * ix::kLowBits) >> 24;
    prev = set;
  }
  for (; i < w; ++i) {
    n += (s[i] != 0) & (s[i - 1] == 0);
  }
  return n;
}

int64_t count_runs(const uint8_t *s, int64_t w) {
  return ix::kWordRows ? count_runs_words(s, w) : count_runs_bytes(s, w);
}

// True when none of the 8 bytes of v is zero.
bool all_nonzero(uint64_t v) {
  constexpr uint64_t kLow = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  return ((v - kLow) & ~v & kHigh) == 0;
}

// First index >= i whose byte is set (w when none).
int64_t skip_clear(const uint8_t *s, int64_t i, int64_t w) {
  while (i + 8 <= w && load8(s + i) == 0) {
    i += 8;
  }
  while (i < w && s[i] == 0) {
    ++i;
  }
  return i;
}

// First index >= i whose byte is clear (w when none).
int64_t skip_set(const uint8_t *s, int64_t i, int64_t w) {
  while (i + 8 <= w && all_nonzero(load8(s + i))) {
    i += 8;
  }
  while (i < w && s[i] != 0) {
    ++i;
  }
  return i;
}

struct Run {
  int32_t x0, x1; // columns [x0, x1)
  int32_t y;
};

// Valid for roots: the box of the piece is columns [x0, x1) and rows
// [row of the root, y1]; n its pixel count.
struct Piece {
  int32_t x0, x1, y1;
  int64_t n;
};

int32_t find(int32_t *parent, int32_t i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(int32_t *parent, Piece *pieces, int32_t a, int32_t b) {
  a = find(parent, a);
  b = find(parent, b);
  if (a == b) {
    return;
  }
  if (b < a) {
    std::swap(a, b);
  }
  parent[b] = a;
  Piece &pa = pieces[a];
  const Piece &pb = pieces[b];
  pa.x0 = pb.x0 < pa.x0 ? pb.x0 : pa.x0;
  pa.x1 = pb.x1 > pa.x1 ? pb.x1 : pa.x1;
  pa.y1 = pb.y1 > pa.y1 ? pb.y1 : pa.y1;
  pa.n += pb.n;
}

// A root's place in the ranking of the pieces beyond max_count: key
// descending, then raster order (the root's run index) ascending.
struct Ranked {
  int64_t key;
  int32_t root;
};

// Marks with index -1 every counted root that is not among the max_count
// best ranked, then renumbers the survivors in raster order. Returns the new
// count, or -1 without memory for the ranking.
int32_t keep_best(const Piece *pieces, const Run *runs, const int32_t *parent, int32_t *index,
                  int32_t n, int32_t count, int32_t max_count, ix_piece_rank rank, void *user) {
  const ScratchArray<Ranked> ranked_buf = scratch_array<Ranked>(count);
  if (!ranked_buf) {
    return -1;
  }
  Ranked *ranked = ranked_buf.get();
  int32_t k = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (parent[i] != i || index[i] < 0) {
      continue;
    }
    const Piece &p = pieces[i];
    const uint32_t pw = static_cast<uint32_t>(p.x1 - p.x0);
    const uint32_t ph = static_cast<uint32_t>(p.y1 - runs[i].y + 1);
    ranked[k++] = Ranked{rank != nullptr ? rank(p.n, pw, ph, user) : p.n, i};
  }
  const auto better = [](const Ranked &a, const Ranked &b) {
    return a.key != b.key ? a.key > b.key : a.root < b.root;
  };
  std::nth_element(ranked, ranked + max_count, ranked + count, better);
  for (int32_t j = max_count; j < count; ++j) {
    index[ranked[j].root] = -1;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (parent[i] == i && index[i] >= 0) {
      index[i] = kept++;
    }
  }
  return kept;
}

// The runs of a mask, each linked to its piece's root (flattened: parent[i]
// is the root), and the roots' statistics.
struct Labels {
  ScratchArray<Run> runs;
  ScratchArray<int32_t> parent;
  ScratchArray<Piece> pieces;
  int32_t n = 0;
};

// Masks with at most this many runs possible skip the counting pass.
constexpr int64_t kSmallRuns = 4096;

// The runs of the set pixels of mask (Clear: of the clear ones), joined into
// 8-connected pieces (Eight false: 4-connected, runs of consecutive rows
// joined only where their columns overlap). False without memory; n = 0
// when there is no run.
template <bool Clear, bool Eight> bool label_runs(const ix_image *mask, Labels *out) {
  const int64_t w = mask->width, h = mask->height;
  // Rows [y_lo, y_hi) hold every run: the extraction below skips the rest.
  // A small mask takes its bound on the runs (every other pixel a run)
  // instead of a counting pass, which costs more than the arrays it saves.
  // The count of each row's runs lets the extraction stop at its last run.
  int64_t total = 0, y_lo = h, y_hi = 0;
  const int64_t bound = h * ((w + 1) / 2);
  const bool counted = bound > kSmallRuns;
  const ScratchArray<int32_t> row_runs_buf = scratch_array<int32_t>(counted ? h : 0);
  if (!row_runs_buf) {
    return false;
  }
  int32_t *row_runs = row_runs_buf.get();
  if (!counted) {
    total = bound, y_lo = 0, y_hi = h;
  }
  for (int64_t y = 0; y < h && counted; ++y) {
    const uint8_t *s = ix::row(mask, 0, y);
    int64_t runs = count_runs(s, w);
    if (Clear) {
      // Clear and set runs alternate along the row.
      runs += 1 - (s[0] != 0 ? 1 : 0) - (s[w - 1] != 0 ? 1 : 0);
    }
    if (runs > 0) {
      y_lo = std::min(y_lo, y);
      y_hi = y + 1;
    }
    row_runs[y] = static_cast<int32_t>(runs);
    total += runs;
  }
  out->n = 0;
  if (total == 0) {
    return true;
  }

  out->runs = scratch_array<Run>(total);
  out->parent = scratch_array<int32_t>(total);
  out->pieces = scratch_array<Piece>(total);
  if (!out->runs || !out->parent || !out->pieces) {
    return false;
  }
  Run *runs = out->runs.get();
  int32_t *parent = out->parent.get();
  Piece *pieces = out->pieces.get();

  // Run starts and ends: the first pixel of the run's kind, the first after.
  const auto start_at = [w](const uint8_t *s, int64_t i) {
    return Clear ? skip_set(s, i, w) : skip_clear(s, i, w);
  };
  const auto end_at = [w](const uint8_t *s, int64_t i) {
    return Clear ? skip_clear(s, i, w) : skip_set(s, i, w);
  };
  // With 8-connectivity a run above touches [x0, x1) from x0 - 1 to x1.
  constexpr int32_t kReach = Eight ? 1 : 0;
  int32_t n = 0, prev_begin = 0, prev_end = 0;
  for (int64_t y = y_lo; y < y_hi; ++y) {
    const uint8_t *s = ix::row(mask, 0, y);
    int32_t q = prev_begin;
    int64_t left = counted ? row_runs[y] : w; // runs still in the row (at most)
    for (int64_t x = left > 0 ? start_at(s, 0) : w; x<w; x = --left> 0 ? start_at(s, x) : w) {
      const int64_t e = end_at(s, x);
      const int32_t i = n++;
      const int32_t x0 = static_cast<int32_t>(x), x1 = static_cast<int32_t>(e);
      runs[i] = Run{x0, x1, static_cast<int32_t>(y)};
      parent[i] = i;
      pieces[i] = Piece{x0, x1, static_cast<int32_t>(y), e - x};
      // Runs above that end before this one's reach can touch no later run
      // of this row either.
      while (q < prev_end && runs[q].x1 + kReach <= x0) {
        ++q;
      }
      for (int32_t k = q; k < prev_end && runs[k].x0 < x1 + kReach; ++k) {
        unite(parent, pieces, i, k);
      }
      x = e;
    }
    prev_begin = prev_end;
    prev_end = n;
  }
  // Flatten: a link always points to a smaller index, so one forward pass
  // leaves every run pointing at its root.
  for (int32_t i = 0; i < n; ++i) {
    parent[i] = parent[parent[i]];
  }
  out->n = n;
  return true;
}

// The 8-connected pieces of the set pixels.
bool label(const ix_image *mask, Labels *out) {
  return label_runs<false, true>(mask, out);
}

// The arguments of the _into forms: out is a mono binary image of mask's
// size.
bool valid_into(const ix_image *mask, const ix_image *out) {
  return mask != nullptr && out != nullptr && out->format == IX_FORMAT_MONO &&
         out->type[0] == IX_TYPE_BINARY && out->width == mask->width && out->height == mask->height;
}

// out takes mask's place, level and time; its pixels changed.
void finish_into(const ix_image *mask, ix_image *out) {
  out->x = mask->x;
  out->y = mask->y;
  out->lod = mask->lod;
  out->time = mask->time;
  ix::touch(out);
}

// One empty binary image per kept root, at its piece's frame position (the
// root with index k in slot k of the malloc'ed array); null when memory runs
// out or a position is not representable, nothing left allocated then.
ix_image **piece_images(const ix_image *mask, const Labels &labels, const int32_t *index,
                        int32_t count) {
  ix::Array<ix_image *> out = ix::make_array<ix_image *>(count, std::calloc);
  if (out == nullptr) {
    return nullptr;
  }
  const auto fail = [&]() -> ix_image ** {
    for (int32_t i = 0; i < count; ++i) {
      ix_image_delete(out[i]);
    }
    return nullptr;
  };
  const int32_t types[ix::kMaxChannels] = {IX_TYPE_BINARY, IX_TYPE_BINARY, IX_TYPE_BINARY};
  for (int32_t i = 0; i < labels.n; ++i) {
    if (labels.parent[i] != i || index[i] < 0) {
      continue;
    }
    const Piece &p = labels.pieces[i];
    const int64_t fx = static_cast<int64_t>(mask->x) + p.x0;
    const int64_t fy = static_cast<int64_t>(mask->y) + labels.runs[i].y;
    if (fx > INT32_MAX || fy > INT32_MAX) {
      return fail(); // the piece's frame position is not representable
    }
    ix_image *img =
        ix::alloc_image(mask->time, IX_FORMAT_MONO, types, static_cast<uint32_t>(p.x1 - p.x0),
                        static_cast<uint32_t>(p.y1 - labels.runs[i].y + 1), 0, mask->lod);
    if (img == nullptr) {
      return fail();
    }
    img->x = static_cast<int32_t>(fx);
    img->y = static_cast<int32_t>(fy);
    out[index[i]] = img;
  }
  return out.release();
}

int32_t segment(const ix_image *mask, ix_image ***list, int64_t min_pixels, int32_t max_count,
                ix_piece_rank rank, void *user, int32_t *found) {
  Labels labels;
  if (!label(mask, &labels) || labels.n == 0) {
    return 0;
  }
  const int32_t n = labels.n;
  const Run *runs = labels.runs.get();
  const int32_t *parent = labels.parent.get();
  const Piece *pieces = labels.pieces.get();

  // Number the kept roots.
  const ScratchArray<int32_t> index_buf = scratch_array<int32_t>(n);
  if (!index_buf) {
    return 0;
  }
  int32_t *index = index_buf.get();
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (parent[i] == i) {
      index[i] = pieces[i].n >= min_pixels ? count++ : -1;
    }
  }
  const int32_t all = count;
  if (count > max_count) {
    count = keep_best(pieces, runs, parent, index, n, count, max_count, rank, user);
    if (count < 0) {
      return 0;
    }
  }
  if (count == 0) {
    if (found != nullptr) {
      *found = all;
    }
    return 0;
  }
  ix_image **out = piece_images(mask, labels, index, count);
  if (out == nullptr) {
    return 0;
  }
  for (int32_t i = 0; i < n; ++i) {
    const int32_t root = parent[i];
    if (index[root] < 0) {
      continue;
    }
    ix_image *img = out[index[root]];
    const Run &r = runs[i];
    std::memset(ix::mrow(img, 0, r.y - runs[root].y) + (r.x0 - pieces[root].x0), 255,
                static_cast<size_t>(r.x1 - r.x0));
  }
  *list = out;
  if (found != nullptr) {
    *found = all;
  }
  return count;
}

} // namespace

extern "C" int32_t ix_segment(const ix_image *mask, int32_t op, ix_image ***list,
                              int32_t min_pixels) {
  if (list == nullptr) {
    return 0;
  }
  *list = nullptr;
  if (mask == nullptr || op != IX_SEGMENT_CONNECTED || ix::empty(mask)) {
    return 0;
  }
  return segment(mask, list, min_pixels, INT32_MAX, nullptr, nullptr, nullptr);
}

extern "C" int32_t ix_segment_largest(const ix_image *mask, int32_t op, ix_image ***list,
                                      int32_t min_pixels, int32_t max_count, ix_piece_rank rank,
                                      void *user, int32_t *found) {
  if (found != nullptr) {
    *found = 0;
  }
  if (list == nullptr) {
    return 0;
  }
  *list = nullptr;
  if (mask == nullptr || op != IX_SEGMENT_CONNECTED || ix::empty(mask)) {
    return 0;
  }
  return segment(mask, list, min_pixels, max_count > 0 ? max_count : 0, rank, user, found);
}

extern "C" int32_t ix_segment_keep_into(const ix_image *mask, int32_t op, int32_t min_pixels,
                                        ix_image *out, ix_scratch *scratch) {
  if (op != IX_SEGMENT_CONNECTED || !valid_into(mask, out)) {
    return -1;
  }
  const ix::ScratchScope scope(scratch);
  Labels labels;
  if (!ix::empty(mask) && !label(mask, &labels)) {
    return -1;
  }
  const int32_t n = labels.n;
  const Run *runs = labels.runs.get();
  const int32_t *parent = labels.parent.get();
  const Piece *pieces = labels.pieces.get();
  // Every run is known, so out may be the mask: clear, then paint the kept.
  const int64_t w = out->width, h = out->height;
  for (int64_t y = 0; y < h; ++y) {
    std::memset(ix::mrow(out, 0, y), 0, static_cast<size_t>(w));
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t root = parent[i];
    if (pieces[root].n < min_pixels) {
      continue;
    }
    kept += root == i ? 1 : 0;
    const Run &r = runs[i];
    std::memset(ix::mrow(out, 0, r.y) + r.x0, 255, static_cast<size_t>(r.x1 - r.x0));
  }
  finish_into(mask, out);
  return kept;
}

extern "C" int32_t ix_segment_keep_touching_into(const ix_image *mask, int32_t op,
                                                 const ix_image *touch, int32_t min_pieces,
                                                 ix_image *out, ix_scratch *scratch) {
  if (op != IX_SEGMENT_CONNECTED || touch == nullptr || !valid_into(mask, out)) {
    return -1;
  }
  const ix::ScratchScope scope(scratch);
  Labels labels;
  if (!ix::empty(mask) && !label(mask, &labels)) {
    return -1;
  }
  const int32_t n = labels.n;
  const Run *runs = labels.runs.get();
  const int32_t *parent = labels.parent.get();
  int32_t pieces = 0;
  for (int32_t i = 0; i < n; ++i) {
    pieces += parent[i] == i ? 1 : 0;
  }
  // Per root: 1 when a set pixel of touch lies under one of its runs (every
  // piece counts as touched when there are too few to choose from).
  const ScratchArray<uint8_t> touched_buf = scratch_array<uint8_t>(n);
  if (!touched_buf) {
    return -1;
  }
  uint8_t *touched = touched_buf.get();
  std::memset(touched, pieces < min_pieces ? 1 : 0, static_cast<size_t>(n));
  if (pieces >= min_pieces) {
    const int64_t tw = std::min<int64_t>(mask->width, touch->width);
    const int64_t th = std::min<int64_t>(mask->height, touch->height);
    for (int32_t i = 0; i < n; ++i) {
      const Run &r = runs[i];
      const int64_t e = std::min<int64_t>(r.x1, tw);
      if (touched[parent[i]] == 0 && r.y < th && r.x0 < e &&
          skip_clear(ix::row(touch, 0, r.y), r.x0, e) < e) {
        touched[parent[i]] = 1;
      }
    }
  }
  // Every run is known, so out may be the mask: clear, then paint the kept.
  const int64_t w = out->width, h = out->height;
  for (int64_t y = 0; y < h; ++y) {
    std::memset(ix::mrow(out, 0, y), 0, static_cast<size_t>(w));
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t root = parent[i];
    if (touched[root] == 0) {
      continue;
    }
    kept += root == i ? 1 : 0;
    const Run &r = runs[i];
    std::memset(ix::mrow(out, 0, r.y) + r.x0, 255, static_cast<size_t>(r.x1 - r.x0));
  }
  finish_into(mask, out);
  return kept;
}

extern "C" int32_t ix_segment_fill_holes_into(const ix_image *mask, ix_image *out,
                                              ix_scratch *scratch) {
  if (!valid_into(mask, out)) {
    return -1;
  }
  const ix::ScratchScope scope(scratch);
  Labels labels;
  if (!ix::empty(mask) && !label_runs<true, false>(mask, &labels)) {
    return -1;
  }
  const int64_t w = mask->width, h = mask->height;
  // The clear runs are known, so out may be the mask.
  for (int64_t y = 0; y < h; ++y) {
    uint8_t *o = ix::mrow(out, 0, y);
    const uint8_t *s = ix::row(mask, 0, y);
    if (o == s) {
      ix::set_mask_in_place(o, w);
    } else {
      ix::set_mask_row(o, s, w);
    }
  }
  const int32_t n = labels.n;
  const Run *runs = labels.runs.get();
  const int32_t *parent = labels.parent.get();
  const Piece *pieces = labels.pieces.get();
  // A piece of clear pixels reaches the edge exactly when its box does.
  const auto hole = [&](int32_t root) {
    const Piece &p = pieces[root];
    return p.x0 > 0 && p.x1 < w && runs[root].y > 0 && p.y1 < h - 1;
  };
  int32_t holes = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t root = parent[i];
    if (!hole(root)) {
      continue;
    }
    holes += root == i ? 1 : 0;
    const Run &r = runs[i];
    std::memset(ix::mrow(out, 0, r.y) + r.x0, 255, static_cast<size_t>(r.x1 - r.x0));
  }
  finish_into(mask, out);
  return holes;
}
