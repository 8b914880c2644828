// Box geometry of the refiner on a mask crop of 0 / 1 bytes: trimmed boxes,
// cut groups, the typical width of one person by image row. Integers only.
#ifndef SHARDWATCH_REFINE_GEOMETRY_H
#define SHARDWATCH_REFINE_GEOMETRY_H

#include <cstdint>
#include <vector>

namespace swrefine {

// Frame pixels; empty when w or h is 0.
struct Box {
  int32_t x = 0, y = 0, w = 0, h = 0;
};

inline bool overlaps(const Box &a, const Box &b) {
  return a.w > 0 && b.w > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h &&
         b.y < a.y + a.h;
}

// A crop of w x h bytes (0 / 1), rows w apart, at frame position x, y.
struct View {
  const uint8_t *px;
  int32_t x, y, w, h;
};

// Two things at squared distance d2 (a, b: their indices); sorted nearest
// first, ties by index so that the order is the same everywhere.
struct Pair {
  int64_t d2;
  int32_t a, b;
  bool operator<(const Pair &o) const {
    return d2 != o.d2 ? d2 < o.d2 : (a != o.a ? a < o.a : b < o.b);
  }
};

// Bounding box of the set pixels, without the edge columns that hold fewer
// than permille / 1000 of the fullest column's pixels (0: the plain box).
// columns is scratch. Empty box for an empty crop.
Box trim_columns(const View &v, int32_t permille, std::vector<int32_t> *columns);

// A run of columns of a mask that stands apart from the rest: its trimmed
// box and its pixel count.
struct Piece {
  Box box;
  int32_t mass = 0;
};

// The mask's pieces side by side, left to right: runs of columns separated
// by columns holding fewer than 1/8 of the fullest column's pixels (a
// shadow's strip or the empty space inside a group's mask). Each piece's box
// is trimmed as trim_columns does.
void column_pieces(const View &v, int32_t permille, std::vector<int32_t> *columns,
                   std::vector<Piece> *out);

// Columns [x0, x1) of the crop (crop coordinates) cut into k column ranges,
// each cut at the emptiest column within a quarter of a range of the
// equal-width cut; each range's box is the bounding box of its pixels (empty
// ones left out), appended to *out left to right.
void split_range(const View &v, int32_t x0, int32_t x1, int32_t k, std::vector<int32_t> *columns,
                 std::vector<Box> *out);

// Whether the column profile of columns [x0, x1) of the crop shows k people
// side by side: at each of the k - 1 cuts split_range makes, the column
// holds fewer than half the pixels of the fullest column on either side of
// it up to the next cut. One person's mask is fullest near its middle
// (head, torso and legs above each other), so its middle never dips to
// half its fullest column; between two people the columns hold only their
// edges (an arm, a shoulder of the one behind). columns is scratch.
bool shows_apart(const View &v, int32_t x0, int32_t x1, int32_t k, std::vector<int32_t> *columns);

// Box b's columns with the rows of the crop's set pixels in those columns
// (b unchanged where they hold none).
Box rows_within(const View &v, const Box &b);

// Set pixels inside box b and the sums of their frame x and y.
int32_t box_sums(const View &v, const Box &b, int64_t *sx, int64_t *sy);

// How many boxes a mask `width` px wide is cut into where one person is
// `typical` wide: round(width / typical) once width >= ratio typical widths
// (ratio Q8); an object cut into two or more boxes in its previous frame
// (`before`) stays cut down to (ratio - 0.75) widths, 1.25 at the default
// ratio of 2: boxes do not flicker, and two people of a group keep their
// boxes until one is three-quarters hidden behind the other (cut off at 1.5,
// the means of four starts lost MOTA 1 point natively and at 384 x 288 and
// IDF1 1 to 1.4 points at 384 x 288, 1280 x 720 and 1920 x 1080). 1: not cut
// (also while typical is 0).
int32_t split_count(int32_t width, int32_t typical, int32_t ratio, int32_t before);
// How far below ratio a cut object stays cut, Q8 widths (3/4: see
// split_count).
constexpr int32_t kStayCutQ8 = 192;

// A size of one person (width, square root of the area, ...) by the row of
// the box's bottom: least squares of the size against the bottom row (on a
// ground plane, image sizes are linear in that row). The sums are halved
// whenever 4096 samples were added since, so that the line follows the scene
// and stays in int64.
class RowLine {
public:
  explicit RowLine(int64_t min_samples) : min_samples_(min_samples) {}
  void learn(int32_t bottom, int32_t size);
  // Typical size in px at bottom row `bottom` (at least 1); 0 while fewer
  // than min_samples samples were learned. Rows beyond those learned on
  // take the size at the nearest learned row: the first people seen cover
  // a few rows, and a line through them, extended across the frame, gives
  // sizes of a pixel or two at the far rows (everything there would be cut
  // into slivers).
  int32_t at(int32_t bottom) const;
  int64_t samples() const { return total_; }

private:
  int64_t min_samples_;
  int64_t total_ = 0;
  int64_t n_ = 0, sy_ = 0, sw_ = 0, syy_ = 0, syw_ = 0;
  int32_t lowest_ = 0, highest_ = 0; // bottom rows learned on, all time
};

} // namespace swrefine

#endif
