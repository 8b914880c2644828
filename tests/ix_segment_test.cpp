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

// Naive hole filling: a 4-connected flood of the clear pixels from the clear
// pixels on the edge; what it does not reach is set. Also counts the holes
// (4-connected pieces of unreached clear pixels).
Mask filled_naive(const Mask &m, int32_t *holes) {
  Mask reached(m.w, m.h);
  std::vector<mref::Offset> stack;
  const auto seed = [&](int64_t i, int64_t j) {
    if (m.inside(i, j) && !m.at(i, j) && !reached.at(i, j)) {
      reached.at(i, j) = 1;
      stack.push_back({i, j});
    }
  };
  const auto flood = [&]() {
    while (!stack.empty()) {
      const mref::Offset p = stack.back();
      stack.pop_back();
      seed(p.dx - 1, p.dy);
      seed(p.dx + 1, p.dy);
      seed(p.dx, p.dy - 1);
      seed(p.dx, p.dy + 1);
    }
  };
  for (int64_t j = 0; j < m.h; ++j)
    for (int64_t i = 0; i < m.w; ++i)
      if (i == 0 || j == 0 || i == m.w - 1 || j == m.h - 1)
        seed(i, j);
  flood();
  Mask out(m.w, m.h);
  for (size_t k = 0; k < m.px.size(); ++k)
    out.px[k] = m.px[k] || !reached.px[k];
  *holes = 0;
  for (int64_t j = 0; j < m.h; ++j)
    for (int64_t i = 0; i < m.w; ++i)
      if (!m.at(i, j) && !reached.at(i, j)) {
        ++*holes;
        seed(i, j);
        flood();
      }
  return out;
}

// Random masks of every input kind, small ones (which skip the run count) and
// large ones, into a separate image and in place.
TEST(Segment, FillHolesAndKeepTouchingMatchNaiveFloodFill) {
  const struct {
    int64_t w, h;
  } sizes[] = {{1, 1}, {1, 20}, {23, 1}, {2, 3}, {3, 3}, {9, 7}, {24, 48}, {33, 5}, {150, 9},
               {120, 90}};
  for (uint32_t seed = 31; seed <= 34; ++seed) {
    std::mt19937 rng(seed);
    for (const auto &sz : sizes) {
      for (const int percent : {5, 35, 55, 70, 93}) {
        const Mask m = mref::random_mask(rng, sz.w, sz.h, percent);
        std::vector<uint8_t> data(m.px.size());
        for (size_t k = 0; k < data.size(); ++k)
          data[k] = m.px[k] ? static_cast<uint8_t>(1 + rng() % 255) : 0;
        const int32_t type = rng() % 2 ? IX_TYPE_BINARY : IX_TYPE_UINT8;
        const uint32_t w = static_cast<uint32_t>(sz.w), h = static_cast<uint32_t>(sz.h);
        Image img(ix_image_import(rng(), IX_FORMAT_MONO, type, w, h, data.data(), w));
        ASSERT_NE(img, nullptr);
        ix_image_move(img.get(), static_cast<int32_t>(rng() % 201) - 100, 7);
        // touch: smaller or larger than the mask, sparse.
        const int64_t tw = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(sz.w + 3));
        const int64_t th = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(sz.h + 3));
        const Mask t = mref::random_mask(rng, tw, th, 4);
        const Image touch = mref::make(t);
        const int32_t min_pieces = static_cast<int32_t>(rng() % 4);
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << sz.w << "x" << sz.h
                                          << " at " << percent << "%, min pieces " << min_pieces
                                          << "\n"
                                          << ascii(m) << "touch\n"
                                          << ascii(t));
        int32_t holes = 0;
        const Mask want_filled = filled_naive(m, &holes);
        // The pieces under a set pixel of touch, unless there are too few.
        const std::vector<mref::Piece> all = mref::pieces(m);
        Mask want_kept(m.w, m.h);
        int32_t kept = 0;
        for (const mref::Piece &p : all) {
          bool touched = static_cast<int32_t>(all.size()) < min_pieces;
          for (int64_t j = 0; j < p.crop.h; ++j)
            for (int64_t i = 0; i < p.crop.w; ++i)
              touched = touched || (p.crop.at(i, j) && t.inside(p.x + i, p.y + j) &&
                                    t.at(p.x + i, p.y + j));
          if (!touched)
            continue;
          ++kept;
          for (int64_t j = 0; j < p.crop.h; ++j)
            for (int64_t i = 0; i < p.crop.w; ++i)
              if (p.crop.at(i, j))
                want_kept.at(p.x + i, p.y + j) = 1;
        }
        for (const bool in_place : {false, true}) {
          Image fill_out(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 2));
          Image keep_out(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
          if (in_place) {
            fill_out = mref::make(m);
            keep_out = mref::make(m);
          }
          EXPECT_EQ(ix_segment_fill_holes_into(in_place ? fill_out.get() : img.get(),
                                               fill_out.get(), nullptr),
                    holes);
          EXPECT_EQ(ix_segment_keep_touching_into(in_place ? keep_out.get() : img.get(),
                                                  IX_SEGMENT_CONNECTED, touch.get(), min_pieces,
                                                  keep_out.get(), nullptr),
                    kept);
          for (const ix_image *out : {fill_out.get(), keep_out.get()}) {
            std::vector<uint8_t> raw(static_cast<size_t>(w) * h);
            ASSERT_EQ(ix_image_export(out, 0, raw.data(), w), 1);
            for (const uint8_t v : raw)
              ASSERT_TRUE(v == 0 || v == 255) << int(v);
            EXPECT_EQ(ix_image_get_xpos(out), ix_image_get_xpos(in_place ? out : img.get()));
          }
          EXPECT_EQ(ascii(mref::snapshot(fill_out.get())), ascii(want_filled)) << "fill holes";
          EXPECT_EQ(ascii(mref::snapshot(keep_out.get())), ascii(want_kept)) << "keep touching";
        }
        if (HasFailure())
          return;
      }
    }
  }
}

TEST(Segment, FillHolesAndKeepTouchingRefusals) {
  const Image in = mref::make(mref::parse({"###", "#.#", "###"}));
  const Image out(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 3, 3, 0));
  const Image small(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 2, 3, 0));
  const Image grey(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 3, 3, 0));
  for (ix_image *target : {static_cast<ix_image *>(nullptr), small.get(), grey.get()}) {
    EXPECT_EQ(ix_segment_fill_holes_into(in.get(), target, nullptr), -1);
    EXPECT_EQ(ix_segment_keep_touching_into(in.get(), IX_SEGMENT_CONNECTED, in.get(), 0, target,
                                            nullptr),
              -1);
  }
  EXPECT_EQ(ix_segment_fill_holes_into(nullptr, out.get(), nullptr), -1);
  EXPECT_EQ(ix_segment_keep_touching_into(nullptr, IX_SEGMENT_CONNECTED, in.get(), 0, out.get(),
                                          nullptr),
            -1);
  EXPECT_EQ(ix_segment_keep_touching_into(in.get(), IX_SEGMENT_CONNECTED, nullptr, 0, out.get(),
                                          nullptr),
            -1);
  EXPECT_EQ(ix_segment_keep_touching_into(in.get(), 99, in.get(), 0, out.get(), nullptr), -1);
  // The ring's hole is filled.
  EXPECT_EQ(ix_segment_fill_holes_into(in.get(), out.get(), nullptr), 1);
  EXPECT_EQ(ascii(mref::snapshot(out.get())), ascii(mref::parse({"###", "###", "###"})));
}

} // namespace
