/*
 * Works on the per-column pixel counts of a 0/1 mask crop to trim, cut and measure boxes, and fits
 * a running line of size against bottom row. The column routines share one caller-owned scratch
 * vector that each call refills, so counts must be used up before the next box is made. Columns
 * are handled in crop coordinates, and the view's x and y are added only when a result is formed.
 * RowLine::at gives 0 until enough samples are learned, and split_count answers a typical width of
 * 0 with 1, leaving the mask whole.
 */
#include "refine_geometry.h"

#include <algorithm>

namespace swrefine {

namespace {

// Pixels per column of columns [x0, x1) into (*columns)[0 .. x1 - x0).
void column_counts(const View &v, int32_t x0, int32_t x1, std::vector<int32_t> *columns) {
  columns->assign(static_cast<size_t>(std::max(0, x1 - x0)), 0);
  int32_t *counts = columns->data();
  for (int32_t y = 0; y < v.h; ++y) {
    const uint8_t *row = v.px + static_cast<size_t>(y) * static_cast<size_t>(v.w);
    for (int32_t x = x0; x < x1; ++x) {
      counts[x - x0] += row[x];
    }
  }
}

// Bounding box of the set pixels of crop columns [x0, x1), without edge
// columns under permille of the fullest one.
Box box_of_columns(const View &v, int32_t x0, int32_t x1, int32_t permille,
                   std::vector<int32_t> *columns) {
  column_counts(v, x0, x1, columns);
  const std::vector<int32_t> &counts = *columns;
  const int32_t most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (most == 0) {
    return {};
  }
  // ceil(permille * most / 1000), at least 1.
  const int32_t least =
      std::max<int32_t>(1, static_cast<int32_t>((int64_t{permille} * most + 999) / 1000));
  int32_t left = 0, right = static_cast<int32_t>(counts.size()) - 1;
  // Neither loop checks bounds: with permille at most 1000, least never exceeds most, so the
  // fullest column stops both.
  while (counts[static_cast<size_t>(left)] < least) {
    ++left;
  }
  while (counts[static_cast<size_t>(right)] < least) {
    --right;
  }
  // Rows are searched only in the columns kept, so pixels in trimmed edge columns cannot stretch
  // the height.
  int32_t top = v.h, bottom = -1;
  for (int32_t y = 0; y < v.h; ++y) {
    const uint8_t *row = v.px + static_cast<size_t>(y) * static_cast<size_t>(v.w);
    for (int32_t x = x0 + left; x <= x0 + right; ++x) {
      if (row[x] != 0) {
        top = std::min(top, y);
        bottom = y;
        break;
      }
    }
  }
  return {v.x + x0 + left, v.y + top, right - left + 1, bottom - top + 1};
}

} // namespace

Box trim_columns(const View &v, int32_t permille, std::vector<int32_t> *columns) {
  return box_of_columns(v, 0, v.w, permille, columns);
}

namespace {

// The cuts of split_range: cuts[0] = x0, cuts[n] = x1, n = min(k, 63)
// returned; columns holds the crop's column counts after.
int32_t cut_columns(const View &v, int32_t x0, int32_t x1, int32_t k, std::vector<int32_t> *columns,
                    int32_t *cuts) {
  const int32_t w = x1 - x0;
  column_counts(v, 0, v.w, columns);
  // Callers ensure k >= 1. For w = 100 and k = 3 from column 0, reach is 8 and the equal cuts are
  // 33 and 67, so the first search covers columns 25 to 41.
  const int32_t reach = w / (4 * k);
  int32_t previous = x0;
  const int32_t n = std::min<int32_t>(k, 63);
  cuts[0] = x0;
  for (int32_t i = 1; i < n; ++i) {
    // Equal-width cut, rounded to nearest.
    const int32_t centre = x0 + (2 * i * w + n) / (2 * n);
    int32_t best = centre;
    for (int32_t x = std::max(previous + 1, centre - reach); x <= std::min(x1 - 1, centre + reach);
         ++x) {
      // Strictly fewer, starting from the centre: a flat profile keeps the equal-width cut.
      if ((*columns)[static_cast<size_t>(x)] < (*columns)[static_cast<size_t>(best)]) {
        best = x;
      }
    }
    cuts[i] = best;
    previous = best;
  }
  cuts[n] = x1;
  return n;
}

} // namespace

bool shows_apart(const View &v, int32_t x0, int32_t x1, int32_t k, std::vector<int32_t> *columns) {
  if (x1 - x0 <= 0 || k < 2) {
    return false;
  }
  // Room for 63 ranges, which need 64 boundaries.
  int32_t cuts[64];
  const int32_t n = cut_columns(v, x0, x1, k, columns, cuts);
  const std::vector<int32_t> &col = *columns;
  for (int32_t i = 1; i < n; ++i) {
    int32_t left = 0, right = 0;
    for (int32_t x = cuts[i - 1]; x < cuts[i]; ++x) {
      left = std::max(left, col[static_cast<size_t>(x)]);
    }
    for (int32_t x = cuts[i] + 1; x < cuts[i + 1]; ++x) {
      right = std::max(right, col[static_cast<size_t>(x)]);
    }
    // The dip is measured against the lower of the two peaks: with peaks 40 and 30, a cut column
    // of 14 passes (28 < 30) and 15 fails. A side without pixels also fails.
    if (2 * col[static_cast<size_t>(cuts[i])] >= std::min(left, right)) {
      return false;
    }
  }
  return true;
}

void split_range(const View &v, int32_t x0, int32_t x1, int32_t k, std::vector<int32_t> *columns,
                 std::vector<Box> *out) {
  if (x1 - x0 <= 0 || k < 1) {
    return;
  }
  int32_t cuts[64];
  const int32_t n = cut_columns(v, x0, x1, k, columns, cuts);
  for (int32_t i = 0; i < n; ++i) {
    // More ranges than columns make cuts coincide: 2 columns in 4 ranges give cuts 0, 1, 1, 2, 2,
    // and the empty ranges are skipped.
    if (cuts[i + 1] <= cuts[i]) {
      continue;
    }
    // This overwrites the column counts, which is harmless here because the cuts are already in
    // the local array.
    const Box b = box_of_columns(v, cuts[i], cuts[i + 1], 0, columns);
    if (b.w > 0) {
      out->push_back(b);
    }
  }
}

void column_pieces(const View &v, int32_t permille, std::vector<int32_t> *columns,
                   std::vector<Piece> *out) {
  out->clear();
  column_counts(v, 0, v.w, columns);
  const int32_t most = columns->empty() ? 0 : *std::max_element(columns->begin(), columns->end());
  if (most == 0) {
    return;
  }
  // The floor of 1 matters when the fullest column has under 8 pixels; otherwise empty columns
  // would join the pieces.
  const int32_t least = std::max(1, most / 8);
  int32_t x = 0;
  while (x < v.w) {
    while (x < v.w && (*columns)[static_cast<size_t>(x)] < least) {
      ++x;
    }
    if (x >= v.w) {
      break;
    }
    const int32_t x0 = x;
    int32_t mass = 0;
    while (x < v.w && (*columns)[static_cast<size_t>(x)] >= least) {
      mass += (*columns)[static_cast<size_t>(x)];
      ++x;
    }
    out->push_back({{x0, 0, x - x0, 0}, mass}); // columns for now
  }
  // Boxes wait for a second pass because box_of_columns reuses the counts the scan above reads.
  // The mass keeps the pixels of edge columns trimmed here.
  for (Piece &p : *out) {
    p.box = box_of_columns(v, p.box.x, p.box.x + p.box.w, permille, columns);
  }
}

Box rows_within(const View &v, const Box &b) {
  // Converts b from frame to crop columns and clamps them to the crop.
  const int32_t x0 = std::max(0, b.x - v.x), x1 = std::min(v.w, b.x + b.w - v.x);
  int32_t top = -1, bottom = -1;
  for (int32_t y = 0; y < v.h; ++y) {
    const uint8_t *row = v.px + static_cast<size_t>(y) * static_cast<size_t>(v.w);
    for (int32_t x = x0; x < x1; ++x) {
      if (row[x] != 0) {
        top = top < 0 ? y : top;
        bottom = y;
        break;
      }
    }
  }
  if (top < 0) {
    return b;
  }
  return {b.x, v.y + top, b.w, bottom - top + 1};
}

int32_t box_sums(const View &v, const Box &b, int64_t *sx, int64_t *sy) {
  const int32_t x0 = std::max(0, b.x - v.x), x1 = std::min(v.w, b.x + b.w - v.x);
  const int32_t y0 = std::max(0, b.y - v.y), y1 = std::min(v.h, b.y + b.h - v.y);
  int32_t n = 0;
  int64_t ax = 0, ay = 0;
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t *row = v.px + static_cast<size_t>(y) * static_cast<size_t>(v.w);
    int32_t rn = 0;
    int64_t rx = 0;
    for (int32_t x = x0; x < x1; ++x) {
      rn += row[x];
      rx += row[x] * x;
    }
    n += rn;
    // The frame offset is added once per row, times its pixel count: crop columns 3 and 5 at v.x =
    // 100 give 8 + 200 = 208.
    ax += rx + int64_t{rn} * v.x;
    ay += int64_t{rn} * (v.y + y);
  }
  *sx = ax;
  *sy = ay;
  return n;
}

int32_t split_count(int32_t width, int32_t typical, int32_t ratio, int32_t before) {
  if (typical <= 0 || ratio <= 0) {
    return 1;
  }
  const int64_t needed = before >= 2 ? ratio - kStayCutQ8 : ratio; // Q8
  if (int64_t{width} * 256 < needed * typical) {
    return 1;
  }
  // At typical 40 and ratio 512, an uncut mask is first cut at width 80, a cut one stays cut down
  // to 50. Width 50 rounds to 1, hence the minimum of 2; width 100 gives 3.
  return std::max<int32_t>(2, (2 * width + typical) / (2 * typical));
}

void RowLine::learn(int32_t bottom, int32_t size) {
  const int64_t y = bottom, w = size;
  // Halving all the sums together roughly keeps the means and slope while older samples lose
  // weight. total_ is left alone because at() compares it with min_samples_.
  if (n_ >= 4096) {
    n_ /= 2;
    sy_ /= 2;
    sw_ /= 2;
    syy_ /= 2;
    syw_ /= 2;
  }
  // The first sample sets both ends, since the initial 0 would otherwise count as a learned row.
  lowest_ = total_ == 0 ? bottom : std::min(lowest_, bottom);
  highest_ = total_ == 0 ? bottom : std::max(highest_, bottom);
  ++total_;
  ++n_;
  sy_ += y;
  sw_ += w;
  syy_ += y * y;
  syw_ += y * w;
}

int32_t RowLine::at(int32_t bottom) const {
  if (total_ < min_samples_ || n_ == 0) {
    return 0;
  }
  // n * variance and n * covariance (each <= 4096 * 32767^2, in int64).
  const int64_t var = syy_ - sy_ * sy_ / n_;
  const int64_t cov = syw_ - sy_ * sw_ / n_;
  // Mean width in Q8 and, with a spread of rows, the slope in Q16.
  const int64_t mean_w = sw_ * 256 / n_;
  int64_t w = mean_w;
  // var is n times the variance, so this asks for a variance above one squared row and also keeps
  // the division below from seeing zero.
  if (var > n_) {
    const int64_t slope = cov * 65536 / var;
    const int64_t row = std::min(std::max(bottom, lowest_), highest_);
    // Mean row 200, mean width 40 and slope 0.5 (32768), asked at learned row 220: dy is 5120,
    // which adds 2560 to 10240, and 12800 rounds to 50 px.
    const int64_t dy = row * 256 - sy_ * 256 / n_; // Q8
    w = mean_w + slope * dy / 65536;
  }
  return static_cast<int32_t>(std::max<int64_t>(1, (w + 128) / 256));
}

} // namespace swrefine
