// Connected pieces: against a naive 8-connected flood fill on random masks,
// fixtures for connectivity, crops and order, and refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ix.h"
#include "ix_morph_reference.h"

namespace {

using mref::ascii;
using mref::Image;
using mref::Mask;

// Owns the array and the images ix_segment hands back. The list starts as a
// sentinel so that a refusal that leaves it unwritten shows.
ix_image **sentinel() {
  static ix_image *slot = nullptr;
  return &slot;
}

struct Pieces {
  ix_image **list = sentinel();
  int32_t count = -1;
  Pieces(const ix_image *mask, int32_t min_pixels, int32_t op = IX_SEGMENT_CONNECTED) {
    count = ix_segment(mask, op, &list, min_pixels);
  }
  ~Pieces() {
    if (list == sentinel())
      return;
    for (int32_t i = 0; i < count; ++i)
      ix_image_delete(list[i]);
    std::free(list);
  }
  Pieces(const Pieces &) = delete;
  Pieces &operator=(const Pieces &) = delete;
};

// Every piece of the reference with at least min_pixels pixels, in order:
// a mono binary crop of exactly its pixels at the mask's position plus the
// box offset, with the mask's level and timestamp.
void expect_pieces(const ix_image *mask, const Mask &m, int32_t min_pixels) {
  std::vector<mref::Piece> want;
  for (auto &p : mref::pieces(m))
    if (p.pixels >= min_pixels)
      want.push_back(std::move(p));
  const Pieces got(mask, min_pixels);
  ASSERT_EQ(got.count, static_cast<int32_t>(want.size()));
  if (got.count == 0) {
    EXPECT_EQ(got.list, nullptr);
    return;
  }
  ASSERT_NE(got.list, nullptr);
  for (size_t k = 0; k < want.size(); ++k) {
    const ix_image *img = got.list[k];
    SCOPED_TRACE(::testing::Message() << "piece " << k << " at " << want[k].x << ", " << want[k].y);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(ix_image_get_format(img), IX_FORMAT_MONO);
    EXPECT_EQ(ix_image_get_type_c(img, 0), IX_TYPE_BINARY);
    EXPECT_EQ(ix_image_get_xpos(img), ix_image_get_xpos(mask) + want[k].x);
    EXPECT_EQ(ix_image_get_ypos(img), ix_image_get_ypos(mask) + want[k].y);
    EXPECT_EQ(ix_image_get_lod(img), ix_image_get_lod(mask));
    EXPECT_EQ(ix_image_get_time(img), ix_image_get_time(mask));
    EXPECT_EQ(ascii(mref::snapshot(img)), ascii(want[k].crop));
    for (uint32_t j = 0; j < ix_image_get_height(img); ++j)
      for (uint32_t i = 0; i < ix_image_get_width(img); ++i) {
        const int32_t v =
            ix_image_get_pixel_c(img, 0, static_cast<int32_t>(i), static_cast<int32_t>(j));
        ASSERT_TRUE(v == 0 || v == 255) << v;
      }
  }
}

TEST(Segment, MatchesNaiveFloodFill) {
  const struct {
    int64_t w, h;
  } sizes[] = {{1, 1}, {1, 20}, {23, 1}, {2, 3}, {9, 7}, {17, 16}, {64, 40}, {150, 9}};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    for (const auto &sz : sizes) {
      for (const int percent : {3, 20, 45, 60, 90}) {
        const Mask m = mref::random_mask(rng, sz.w, sz.h, percent);
        // Binary, or uint8 whose nonzero bytes are all set; placed anywhere,
        // at any level.
        std::vector<uint8_t> data(m.px.size());
        for (size_t k = 0; k < data.size(); ++k)
          data[k] = m.px[k] ? static_cast<uint8_t>(1 + rng() % 255) : 0;
        const int32_t type = rng() % 2 ? IX_TYPE_BINARY : IX_TYPE_UINT8;
        Image img(ix_image_import(rng(), IX_FORMAT_MONO, type, static_cast<uint32_t>(sz.w),
                                  static_cast<uint32_t>(sz.h), data.data(),
                                  static_cast<size_t>(sz.w)));
        ASSERT_NE(img, nullptr);
        Mask x = m;
        if (rng() % 3 == 0) {
          img.reset(ix_image_copy(
              img.get(), IX_LEVEL_RELATIVE + 1 + static_cast<int32_t>(rng() % 2), nullptr));
          x = mref::snapshot(img.get());
        }
        ix_image_move(img.get(), static_cast<int32_t>(rng() % 2001) - 1000,
                      static_cast<int32_t>(rng() % 2001) - 1000);
        const int32_t min_pixels = rng() % 4 == 0 ? static_cast<int32_t>(rng() % 6) : 0;
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << sz.w << "x" << sz.h
                                          << " at " << percent << "%, min " << min_pixels << "\n"
                                          << ascii(x));
        expect_pieces(img.get(), x, min_pixels);
        if (HasFailure())
          return;
      }
    }
  }
}

TEST(Segment, Fixtures) {
  const struct {
    const char *what;
    std::vector<std::string> rows;
    int32_t min_pixels;
    int32_t count;
  } cases[] = {
      {"diagonal neighbours are one piece", {"#...", ".#..", "..#.", ".#.."}, 0, 1},
      {"anti-diagonal too", {"...#", "..#.", ".#..", "#..."}, 0, 1},
      {"a checkerboard is one piece", {"#.#.#", ".#.#.", "#.#.#", ".#.#."}, 0, 1},
      {"a clear column parts", {"#.#", "#.#", "#.#"}, 0, 2},
      {"one clear pixel between runs parts them", {"##.##", ".....", "##.##"}, 0, 4},
      // The U's box holds the dot; its crop must not, and the dot comes
      // second because its first pixel comes later.
      {"crop holds only its piece", {"#...#", "#.#.#", "#...#", "#####"}, 0, 2},
      // The right piece starts on the top row, so it comes first.
      {"raster order of the first pixel", {"....##", "#...##", "#.....", "##...."}, 0, 2},
      // Runs that meet only through a later row: the U's arms.
      {"arms joined below", {"#.#.#", "#.#.#", "#####"}, 0, 1},
      {"min_pixels drops small pieces", {"#..##", "...##", "#...."}, 2, 1},
      {"min_pixels keeps pieces of exactly that size", {"#..##", "...##", "#...."}, 4, 1},
      {"min_pixels above every piece", {"#..##", "...##", "#...."}, 5, 0},
      {"negative min_pixels keeps all", {"#..##", "...##", "#...."}, -3, 3},
      {"nothing set", {"....", "...."}, 0, 0},
      {"everything set", {"###", "###"}, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const Mask m = mref::parse(c.rows);
    const Image img = mref::make(m);
    ix_image_move(img.get(), 100, -7);
    EXPECT_EQ(Pieces(img.get(), c.min_pixels).count, c.count);
    expect_pieces(img.get(), m, c.min_pixels);
  }
}

TEST(Segment, Refusals) {
  const Image img = mref::make(mref::parse({"#.#", "..#"}));
  EXPECT_EQ(ix_segment(img.get(), IX_SEGMENT_CONNECTED, nullptr, 0), 0);
  for (const int32_t op : {0, 14, 16, int32_t{IX_SHAPE_RECT}}) {
    const Pieces p(img.get(), 0, op);
    EXPECT_EQ(p.count, 0) << op;
    EXPECT_EQ(p.list, nullptr) << op;
  }
  const Pieces none(nullptr, 0);
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(none.list, nullptr);
  // A piece whose frame position would pass INT32_MAX cannot be placed.
  const Image far = mref::make(mref::parse({"#...#"}));
  ix_image_move(far.get(), INT32_MAX - 2, 0);
  const Pieces unplaced(far.get(), 0);
  EXPECT_EQ(unplaced.count, 0);
  EXPECT_EQ(unplaced.list, nullptr);
  for (const auto &[w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
    const Image empty(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
    const Pieces p(empty.get(), 0);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.list, nullptr);
  }
}

// The pieces of a bounded segmentation as ASCII crops, in order; the list is
// freed here.
std::vector<std::string> largest(const ix_image *mask, int32_t min_pixels, int32_t max_count,
                                 ix_piece_rank rank, int32_t *found) {
  ix_image **list = sentinel();
  const int32_t n = ix_segment_largest(mask, IX_SEGMENT_CONNECTED, &list, min_pixels, max_count,
                                       rank, nullptr, found);
  std::vector<std::string> out;
  EXPECT_TRUE(n > 0 ? list != nullptr : list == nullptr);
  for (int32_t i = 0; i < n; ++i) {
    out.push_back(ascii(mref::snapshot(list[i])));
    ix_image_delete(list[i]);
  }
  if (list != sentinel())
    std::free(list);
  return out;
}

int64_t rank_by_width(int64_t, uint32_t width, uint32_t, void *) {
  return width;
}

// Beyond max_count the best ranked stay in raster order; equal ranks keep
// the earlier; within the bound it is ix_segment (the random comparison
// with the core's ranking is in sw_tools_test).
TEST(Segment, LargestKeepsTheBestRanked) {
  // Pieces in raster order: A (3 px, 3 wide), B (1 px), C (4 px, 2 wide),
  // D (1 px), E (3 px, 1 wide).
  const std::vector<std::string> rows = {"###.#.##", "......##", "#.#.....", "..#.....",
                                         "..#....."};
  const std::string a = "###\n", b = "#\n", c = "##\n##\n", d = "#\n", e = "#\n#\n#\n";
  const struct {
    const char *what;
    int32_t min_pixels, max_count;
    ix_piece_rank rank;
    int32_t found;
    std::vector<std::string> kept;
  } cases[] = {
      {"within the bound: all", 0, 5, nullptr, 5, {a, b, c, d, e}},
      {"the largest, in raster order", 0, 3, nullptr, 5, {a, c, e}},
      {"a tie at the cut keeps the earlier", 0, 2, nullptr, 5, {a, c}},
      {"the single largest", 0, 1, nullptr, 5, {c}},
      {"ties among the small", 0, 4, nullptr, 5, {a, b, c, e}},
      {"min_pixels first, then the bound", 2, 2, nullptr, 3, {a, c}},
      {"the rank decides, not the count", 0, 1, rank_by_width, 5, {a}},
      {"no room", 0, 0, nullptr, 5, {}},
      {"negative bound", 0, -4, nullptr, 5, {}},
  };
  const Mask m = mref::parse(rows);
  const Image img = mref::make(m);
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.what);
    int32_t found = -1;
    EXPECT_EQ(largest(img.get(), cs.min_pixels, cs.max_count, cs.rank, &found), cs.kept);
    EXPECT_EQ(found, cs.found);
  }
  // Refusals leave found 0 and the list null; found may be null.
  int32_t found = -1;
  EXPECT_EQ(
      ix_segment_largest(img.get(), IX_SEGMENT_CONNECTED, nullptr, 0, 9, nullptr, nullptr, &found),
      0);
  EXPECT_EQ(found, 0);
  found = -1;
  EXPECT_TRUE(largest(nullptr, 0, 9, nullptr, &found).empty());
  EXPECT_EQ(found, 0);
  EXPECT_EQ(largest(img.get(), 0, 2, nullptr, nullptr), (std::vector<std::string>{a, c}));
}

} // namespace
