// Splitter: the opening split and the foreground split of fragments, the
// grouping of close pieces, and a track's candidate pieces.
#include "sw_splitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logger.h"
#include "sw_splitter_fixture.h"
#include "sw_tools.h"

namespace {

using splitter::art;
using splitter::box;
using splitter::boxes;
using splitter::bytes_of;
using splitter::hand_over;
using splitter::Image;
using splitter::Pieces;
using splitter::set_pixels;
using splitter::TrackScene;

constexpr uint64_t kSecond = 1000000000ULL;
constexpr uint64_t kMs = 1000000ULL;

// A value no splitter writes: lets a test see that out was left alone.
ix_image **sentinel() {
  // Static, so each call returns the same address and a test can compare against sentinel() again
  // after the call. It isn't heap memory and must not reach free().
  static ix_image *slot = nullptr;
  return &slot;
}

// ---- opening split --------------------------------------------------------

struct OpenSizesCase {
  // The inputs: smallest track size, the mask's width and height, and the cap on the element.
  int32_t size;
  uint32_t width;
  uint32_t height;
  int32_t max_size;
  // Expected outputs, each derived from the one before. For size 12: side 12, open min(10.8, 11)
  // truncated to 10, element 10 under the cap of 100, one level, and 10 / 2 = 5 at that level.
  int32_t side, open, element, levels, element_at_level;
  // Expected return value: 1 when the element is at least 3 pixels, else 0.
  int32_t runs;
};

TEST(SplitterOpenSizes, FollowTheSmallestTrackAndTheCap) {
  // The side is the smallest of size, width and height. Element sizes at a level are rounded: 30
  // at level 2 is 7.5 and becomes 8. Sizes of zero or less still give defined numbers, s - 1 being
  // the smaller term there, and INT32_MIN stays at INT32_MIN instead of wrapping around.
  const OpenSizesCase cases[] = {
      // size 2, or a mask 2 pixels wide: r 1, k 1, nothing is cut.
      {2, 50, 50, 100, 2, 1, 1, 0, 1, 0},
      {50, 2, 50, 100, 2, 1, 1, 0, 1, 0},
      {50, 50, 2, 100, 2, 1, 1, 0, 1, 0},
      {3, 50, 50, 100, 3, 2, 2, 0, 2, 0},
      // The smallest element that runs: 3 x 3 at full resolution.
      {4, 50, 50, 100, 4, 3, 3, 0, 3, 1},
      {4, 50, 50, 2, 4, 3, 2, 0, 2, 0},
      {10, 50, 50, 100, 10, 9, 9, 0, 9, 1},
      {11, 50, 50, 100, 11, 9, 9, 0, 9, 1},
      {12, 50, 50, 100, 12, 10, 10, 1, 5, 1},
      {34, 50, 50, 100, 34, 30, 30, 2, 8, 1},
      {67, 100, 100, 100, 67, 60, 60, 3, 8, 1},
      // 300 x 200 fragment, smallest track 200, 320 x 240 frame.
      {200, 300, 200, 120, 200, 180, 120, 4, 8, 1},
      {0, 50, 50, 100, 0, -1, -1, 0, -1, 0},
      {-5, 50, 50, 100, -5, -6, -6, 0, -6, 0},
      {INT32_MIN, 50, 50, 100, INT32_MIN, INT32_MIN, INT32_MIN, 0, INT32_MIN, 0},
  };
  for (const OpenSizesCase &c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " mask " << c.width << "x" << c.height
                                    << " max " << c.max_size);
    // No case expects -99, so a field left unwritten shows up, also when the function returns 0.
    sw_splitter_open_sizes s = {-99, -99, -99, -99, -99};
    EXPECT_EQ(sw_splitter_get_open_sizes(c.size, c.width, c.height, c.max_size, &s), c.runs);
    EXPECT_EQ(s.side, c.side);
    EXPECT_EQ(s.open, c.open);
    EXPECT_EQ(s.element, c.element);
    EXPECT_EQ(s.levels, c.levels);
    EXPECT_EQ(s.element_at_level, c.element_at_level);
    // Without an out the answer is the same.
    EXPECT_EQ(sw_splitter_get_open_sizes(c.size, c.width, c.height, c.max_size, nullptr), c.runs);
  }
}

// The reference the integer rule must reproduce: 0.9 x s and s - 1 as
// doubles, the smaller one truncated.
int64_t open_size_double(int32_t s) {
  // The two terms meet at s = 10, where both are 9. Below that s - 1 is smaller (s = 4: 3 against
  // 3.6), above it 0.9 s is (s = 11: 9.9 against 10, truncated to 9).
  const double a = 0.9 * static_cast<double>(s);
  const double b = static_cast<double>(s) - 1.0;
  return static_cast<int64_t>(std::min(a, b));
}

TEST(SplitterOpenSizes, IntegerRuleEqualsTheDoubleProduct) {
  std::vector<int32_t> sides;
  // Every side in this range is checked, negative ones included; the larger values are only
  // sampled to keep the test quick.
  for (int32_t s = -1000; s <= 2000000; ++s)
    sides.push_back(s);
  // Sparse over the rest of the range, multiples of 10 included (where
  // 0.9 s is an integer and the rounding of the product matters most).
  for (int64_t s = 2000000; s <= INT32_MAX; s += 999983) {
    // s is 64 bits wide because the last step goes past INT32_MAX, which would overflow an int32_t
    // loop variable.
    sides.push_back(static_cast<int32_t>(s));
    sides.push_back(static_cast<int32_t>(s / 10 * 10));
  }
  // Stops before INT32_MAX, which is added separately below: an int32_t loop running up to and
  // including that value could not end.
  for (int32_t s = INT32_MAX - 100; s < INT32_MAX; ++s)
    sides.push_back(s);
  sides.push_back(INT32_MAX);
  int64_t mismatches = 0;
  for (int32_t s : sides) {
    sw_splitter_open_sizes sizes = {-99, -99, -99, -99, -99};
    // Width, height and cap are at their maximum, so none of them lowers the side and the result
    // depends on s alone.
    sw_splitter_get_open_sizes(s, UINT32_MAX, UINT32_MAX, INT32_MAX, &sizes);
    // The count goes up for each mismatch, but only the first five are printed, so a broken rule
    // doesn't flood the log.
    if (sizes.open != open_size_double(s) && ++mismatches <= 5)
      ADD_FAILURE() << "s " << s << ": " << sizes.open << " vs " << open_size_double(s);
  }
  EXPECT_EQ(mismatches, 0);
}

// Two 10 x 10 blobs 4 pixels apart joined by a bridge of `bridge` rows.
Image blobs_with_bridge(int32_t x, int32_t y, uint32_t bridge) {
  // Blobs cover columns 0 to 9 and 14 to 23 of a 24 x 10 mask; the bridge fills columns 10 to 13
  // from row 4 down.
  const ix_rect all = {x, y, 24, 10};
  return boxes(all, {{x, y, 10, 10}, {x + 14, y, 10, 10}, {x + 10, y + 4, 4, bridge}});
}

// Size 4 gives a 3 x 3 element. It doesn't fit into a bridge of 1 or 2 rows, so the bridge
// vanishes completely and both 10 x 10 blobs keep their 100 pixels. With 3 rows it fits and the
// mask stays one piece.
TEST(SplitterMorphSplit, OpeningWithThreePixelsCutsOnlyNarrowerBridges) {
  struct Case {
    uint32_t bridge;
    std::vector<ix_rect> pieces;
  };
  const Case cases[] = {
      {1, {{37, 21, 10, 10}, {51, 21, 10, 10}}},
      {2, {{37, 21, 10, 10}, {51, 21, 10, 10}}},
      {3, {{37, 21, 24, 10}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "bridge " << c.bridge);
    Image mask = blobs_with_bridge(37, 21, c.bridge);
    Pieces out;
    out.n = sw_splitter_morph_split(mask.get(), 4, 100, &out.list);
    ASSERT_EQ(out.n, static_cast<int32_t>(c.pieces.size()));
    EXPECT_EQ(out.rects(), c.pieces);
    for (int32_t i = 0; i < out.n; ++i) {
      EXPECT_EQ(ix_image_get_lod(out[i]), 0);
      EXPECT_EQ(ix_image_get_type_c(out[i], 0), IX_TYPE_BINARY);
    }
    if (out.n == 2) {
      EXPECT_EQ(set_pixels(out[0]), 100);
      EXPECT_EQ(set_pixels(out[1]), 100);
    }
  }
}

// Two different ways to get nothing. Sizes 2 and 3, the cap of 2 and the thin mask all give an
// element below 3, so no opening is run. The ring with size 10 is opened with a 9 x 9 element and
// comes out empty.
TEST(SplitterMorphSplit, TinyTracksOrAnEmptyOpeningGiveNothing) {
  // A 2-pixel bridge that an opening of 3 would cut.
  Image joined = blobs_with_bridge(0, 0, 2);
  // A ring 2 pixels thick: no 9 x 9 square fits anywhere in it.
  Image ring = art(5, 5, {"####################", "####################", "##................##",
                          "##................##", "##................##", "##................##",
                          "##................##", "##................##", "##................##",
                          "##................##", "##................##", "##................##",
                          "##................##", "##................##", "##................##",
                          "##................##", "##................##", "##................##",
                          "####################", "####################"});
  Image thin = box({0, 0, 2, 40});
  struct Case {
    const char *what;
    const ix_image *mask;
    int32_t size;
    int32_t max_size;
  } cases[] = {
      {"size 2", joined.get(), 2, 100},
      {"size 3", joined.get(), 3, 100},
      {"max_size 2", joined.get(), 4, 2},
      {"mask 2 pixels wide", thin.get(), 50, 100},
      {"opening leaves nothing", ring.get(), 10, 100},
      {"null mask", nullptr, 10, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Reset for each case, so the null check below proves that this call wrote it.
    ix_image **out = sentinel();
    EXPECT_EQ(sw_splitter_morph_split(c.mask, c.size, c.max_size, &out), 0);
    EXPECT_EQ(out, nullptr);
  }
  // The same mask, size and cap give two pieces when there is an out to put them in; without one
  // the answer has to be 0.
  EXPECT_EQ(sw_splitter_morph_split(joined.get(), 4, 100, nullptr), 0);
}

TEST(SplitterMorphSplit, CoarseLevelPiecesComeBackAtTheMasksLevel) {
  // size 12: r 10, one level coarser with a 5 x 5 element. 12 x 12 blobs at
  // even positions survive it; the 2-row bridge is one coarse row.
  const ix_rect all = {40, 20, 32, 12};
  // At level 1 the blobs are 6 x 6 and hold the 5 x 5 element, while the bridge is 4 x 1 and does
  // not. Even coordinates put the blob edges on the coarse grid, which is why exact rectangles and
  // 144 pixels can be expected afterwards.
  Image mask = boxes(all, {{40, 20, 12, 12}, {60, 20, 12, 12}, {52, 24, 8, 2}});
  Pieces out;
  out.n = sw_splitter_morph_split(mask.get(), 12, 100, &out.list);
  ASSERT_EQ(out.n, 2);
  EXPECT_EQ(out.rects(), (std::vector<ix_rect>{{40, 20, 12, 12}, {60, 20, 12, 12}}));
  EXPECT_EQ(ix_image_get_lod(out[0]), 0);
  EXPECT_EQ(set_pixels(out[0]), 144);
  EXPECT_EQ(set_pixels(out[1]), 144);
}

TEST(SplitterMorphSplit, LargeFragmentIsOpenedFourLevelsCoarser) {
  // 300 x 200 fragment in a 320 x 240 frame, smallest track 200: k 120,
  // opened at level 4 with an 8 x 8 element (128 pixels). Two 120 x 200
  // blobs joined by a 60 x 20 bridge.
  const ix_rect all = {10, 20, 300, 200};
  const ix_rect left = {10, 20, 120, 200};
  const ix_rect right = {190, 20, 120, 200};
  Image mask = boxes(all, {left, right, {130, 110, 60, 20}});
  Pieces out;
  // The third argument is the cap: 240 / 2 = 120, below the 180 that size 200 would give. At level
  // 4 that is 120 / 16 = 7.5, rounded to 8.
  out.n = sw_splitter_morph_split(mask.get(), 200, std::min(320, 240) / 2, &out.list);
  ASSERT_EQ(out.n, 2);
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ix_rect blob = i == 0 ? left : right;
    const ix_rect r = ix_image_get_rect(out[i]);
    EXPECT_EQ(ix_image_get_lod(out[i]), 0);
    // Back at full resolution the piece covers its blob up to the coarse
    // grid's 16 pixels and stays clear of the bridge's middle (x 160).
    EXPECT_LE(r.x, blob.x + 16);
    // Width is unsigned; the casts keep the sum and the subtraction of 16 in signed arithmetic.
    EXPECT_GE(r.x + static_cast<int32_t>(r.width), blob.x + static_cast<int32_t>(blob.width) - 16);
    EXPECT_LE(r.y, blob.y + 16);
    EXPECT_GE(r.y + static_cast<int32_t>(r.height),
              blob.y + static_cast<int32_t>(blob.height) - 16);
    if (i == 0) {
      EXPECT_LE(r.x + static_cast<int32_t>(r.width), 160);
    } else {
      EXPECT_GE(r.x, 160);
    }
  }
}

// ---- foreground split -----------------------------------------------------

constexpr int32_t kW = 160;
constexpr int32_t kH = 120;
// Scale 1 turns the renderer's closing and opening off: the grown object is
// the foreground with its holes filled, so piece sizes are exact.
constexpr int32_t kExactScale = 1;

int32_t grey_q16(int32_t g) {
  // Maps 0..255 onto 0..65536, rounded to nearest by adding 127, about half the divisor. 200 gives
  // 13107327 / 255 = 51401, and 255 gives exactly 65536.
  return (g * 65536 + 127) / 255;
}

// A flat grey frame with brighter objects, each clipped to the frame.
Image grey_frame(uint64_t time, std::initializer_list<ix_rect> objects) {
  // Image origin and frame origin coincide here, so object rectangles in frame coordinates can be
  // drawn without shifting them.
  Image img(ix_image_create(time, IX_FORMAT_MONO, IX_TYPE_UINT8, kW, kH, 0));
  const ix_rect all = {0, 0, kW, kH};
  ix_image_set_rect(img.get(), 0, &all, grey_q16(100));
  for (const ix_rect &o : objects)
    ix_image_set_rect(img.get(), 0, &o, grey_q16(200));
  return img;
}

struct BgDeleter {
  void operator()(sw_background *bg) const { sw_background_delete(bg); }
};
using Bg = std::unique_ptr<sw_background, BgDeleter>;

// A background that has learned the empty grey scene. The objects differ
// from it by 100 grey levels, above the greedy threshold, so the foreground
// is exactly the objects.
Bg learned_background() {
  Bg bg(sw_background_create(kW, kH, 0, 0, 1799, 4626, 2570, 163840));
  // Stamped 1 s, while the frames under test carry 2 s, so time moves forward between learning and
  // splitting.
  Image empty = grey_frame(1 * kSecond, {});
  sw_background_update(bg.get(), empty.get(), nullptr, 0);
  return bg;
}

// x and y go in as image coordinates. They equal frame coordinates as long as the foreground image
// starts at the frame's origin.
int32_t foreground_at(const sw_background *bg, int32_t x, int32_t y) {
  return ix_image_get_pixel_c(sw_background_get_foreground(bg), 0, x, y);
}

// With a single object there is nothing to separate, so the result is a copy of the fragment
// itself and not the object's outline.
TEST(SplitterForegroundSplit, OneObjectGivesBackTheWholeFragment) {
  // Also an object of under 16 pixels: the size rule is for cut pieces only.
  const ix_rect objects[] = {{30, 30, 12, 12}, {30, 30, 3, 3}};
  for (const ix_rect &object : objects) {
    SCOPED_TRACE(object.width);
    Bg bg = learned_background();
    Image frame = grey_frame(2 * kSecond, {object});
    // A ragged fragment: a box with a notch, larger than the object.
    Image mask = boxes({20, 20, 40, 30}, {{20, 20, 40, 30}});
    // In the mask's own coordinates: it clears the 5 x 5 corner at frame position (20, 20). If the
    // split returned a filled box instead of the fragment, the byte comparison below would fail.
    const ix_rect notch = {0, 0, 5, 5};
    ix_image_set_rect(mask.get(), 0, &notch, 0);
    Pieces out;
    out.n =
        sw_splitter_foreground_split(mask.get(), bg.get(), frame.get(), 0, kExactScale, &out.list);
    ASSERT_EQ(out.n, 1);
    // It has to be a new image: Pieces deletes out[0] and the mask's own handle deletes the mask.
    EXPECT_NE(out[0], mask.get());
    EXPECT_EQ(ix_image_get_rect(out[0]), ix_image_get_rect(mask.get()));
    EXPECT_EQ(bytes_of(out[0]), bytes_of(mask.get()));
  }
}

// The size rule is applied after the objects have been counted. With a 15-pixel and a 36-pixel
// object only the larger is returned, not the whole fragment as for a lone object. The lines have
// 20 pixels and are still dropped, so a piece also needs more than one pixel in both directions.
TEST(SplitterForegroundSplit, PiecesAreTheSeparateObjectsOfAtLeastSixteenPixels) {
  struct Case {
    const char *what;
    std::vector<ix_rect> objects;
    std::vector<ix_rect> pieces;
  };
  const Case cases[] = {
      {"two objects", {{30, 30, 12, 12}, {60, 30, 12, 12}}, {{30, 30, 12, 12}, {60, 30, 12, 12}}},
      {"a 15-pixel object", {{30, 30, 5, 3}, {60, 30, 6, 6}}, {{60, 30, 6, 6}}},
      {"16 pixels", {{30, 30, 4, 4}, {60, 30, 6, 6}}, {{30, 30, 4, 4}, {60, 30, 6, 6}}},
      {"both under 16", {{30, 30, 5, 3}, {60, 30, 4, 3}}, {}},
      {"a line 1 pixel wide", {{30, 26, 1, 20}, {60, 30, 6, 6}}, {{60, 30, 6, 6}}},
      {"a line 1 pixel high", {{26, 30, 20, 1}, {60, 30, 6, 6}}, {{60, 30, 6, 6}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bg bg = learned_background();
    Image frame = grey_frame(2 * kSecond, {});
    for (const ix_rect &o : c.objects)
      ix_image_set_rect(frame.get(), 0, &o, grey_q16(200));
    // Far from the fragment: its blocks must not be computed.
    const ix_rect far = {130, 95, 10, 10};
    ix_image_set_rect(frame.get(), 0, &far, grey_q16(200));
    Image mask = box({24, 24, 56, 24});
    Pieces out;
    // Preloaded so that the zero-piece case can show that out was set to null.
    out.list = sentinel();
    out.n =
        sw_splitter_foreground_split(mask.get(), bg.get(), frame.get(), 0, kExactScale, &out.list);
    if (out.n == 0) {
      EXPECT_EQ(out.list, nullptr);
      out.list = nullptr; // a sentinel left behind is not for free()
    }
    ASSERT_EQ(out.n, static_cast<int32_t>(c.pieces.size()));
    EXPECT_EQ(out.rects(), c.pieces);
    for (int32_t i = 0; i < out.n; ++i)
      EXPECT_EQ(set_pixels(out[i]), static_cast<int64_t>(c.pieces[i].width) * c.pieces[i].height);
    // The second object's corner must be foreground even when that object is too small to become a
    // piece.
    EXPECT_EQ(foreground_at(bg.get(), c.objects[1].x, c.objects[1].y), 255);
    // Probes (135, 100), the middle of the far object, which is as bright as the others but must
    // stay unmarked.
    EXPECT_EQ(foreground_at(bg.get(), far.x + 5, far.y + 5), 0);
  }
}

TEST(SplitterForegroundSplit, FragmentReachingOutOfTheFrameIsClipped) {
  struct Case {
    ix_rect fragment;
    std::vector<ix_rect> objects;
    std::vector<ix_rect> pieces;
  };
  // The first object spans x -5 to 6; the frame keeps 0 to 6, a width of 7. In the second case x
  // 155 to 164 is cut at 159, a width of 5, while y 110 to 119 just fits.
  const Case cases[] = {
      {{-10, 40, 40, 30}, {{-5, 45, 12, 12}, {15, 45, 10, 10}}, {{0, 45, 7, 12}, {15, 45, 10, 10}}},
      {{140, 100, 40, 30},
       {{145, 103, 8, 8}, {155, 110, 10, 10}},
       {{145, 103, 8, 8}, {155, 110, 5, 10}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fragment.x);
    Bg bg = learned_background();
    Image frame = grey_frame(2 * kSecond, {c.objects[0], c.objects[1]});
    Image mask = box(c.fragment);
    Pieces out;
    out.n =
        sw_splitter_foreground_split(mask.get(), bg.get(), frame.get(), 0, kExactScale, &out.list);
    ASSERT_EQ(out.n, static_cast<int32_t>(c.pieces.size()));
    EXPECT_EQ(out.rects(), c.pieces);
  }
}

TEST(SplitterForegroundSplit, FragmentOutsideTheFrameLeavesOutAlone) {
  // Besides the clear miss, these rectangles touch the frame's edges without sharing a pixel: x
  // -40 plus width 40 ends at 0, and x 160 is the first column past the frame.
  const ix_rect outside[] = {{-50, 10, 40, 30},
                             {-40, 10, 40, 30},
                             {160, 10, 20, 20},
                             {10, 120, 20, 20},
                             {10, -30, 20, 30}};
  for (const ix_rect &r : outside) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y);
    Bg bg = learned_background();
    // The whole frame differs from the background, so any block that was computed would show up as
    // foreground at (0, 0).
    Image frame = grey_frame(2 * kSecond, {{0, 0, kW, kH}});
    Image mask = box(r);
    ix_image **out = sentinel();
    EXPECT_EQ(sw_splitter_foreground_split(mask.get(), bg.get(), frame.get(), 0, kExactScale, &out),
              0);
    // Unlike a split that finds no pieces, this early return doesn't even write null. A caller has
    // to initialise its pointer before the call and go by the returned count.
    EXPECT_EQ(out, sentinel());
    EXPECT_EQ(foreground_at(bg.get(), 0, 0), 0);
  }
}

// ---- grouping ---------------------------------------------------------------

constexpr int32_t kSplitSeparation = 28672; // 7 pixels
// 4096 pixels in Q12, far above the limit of 4096 (one pixel) used with it.
constexpr int32_t kFar = 1 << 24;

TEST(SplitterDistances, GapsBetweenRectanglesAboveTheDiagonal) {
  std::vector<Image> images;
  images.push_back(box({0, 0, 10, 10}));
  images.push_back(box({15, 0, 10, 10})); // 5 pixels right of 0
  images.push_back(box({10, 0, 5, 5}));   // touches 0 and 1
  images.push_back(box({13, 14, 4, 4}));  // 3 right of and 4 below 0
  std::vector<ix_image *> raw;
  for (Image &img : images)
    raw.push_back(img.get());
  const int32_t n = 4;
  // The filler shows which entries get written. The function fills rows 0 to n - 2, with zeros on
  // and below the diagonal, and leaves the last row as it was.
  std::vector<int32_t> dist(n * n, -7);
  sw_splitter_get_distances(raw.data(), n, dist.data());
  // Q12 distances between boxes, diagonal ones Euclidean: pieces 0 and 3 are 3 across and 4 down,
  // so 5 x 4096 = 20480. Pieces 1 and 3 overlap in x, so just the 4 rows count: 16384. Pieces 2
  // and 3 are 14 - 5 = 9 rows apart: 36864.
  const int32_t above[4][4] = {
      {0, 20480, 0, 20480}, {0, 0, 0, 16384}, {0, 0, 0, 36864}, {0, 0, 0, 0}};
  for (int32_t i = 0; i < n - 1; ++i)
    for (int32_t j = 0; j < n; ++j) {
      SCOPED_TRACE(testing::Message() << i << "," << j);
      EXPECT_EQ(dist[i * n + j], j > i ? above[i][j] : 0);
    }
  for (int32_t j = 0; j < n; ++j)
    EXPECT_EQ(dist[(n - 1) * n + j], -7);
}

struct ParentsCase {
  const char *what;
  int32_t n;
  // Pairs (i, j) with i below j, since they are written above the diagonal of the distance matrix.
  std::vector<std::pair<int32_t, int32_t>> links;
  std::vector<int32_t> parents;
  // Number of distinct roots, which can exceed the number of connected sets because a single pass
  // is made.
  int32_t groups;
};

// The third case pins that limit. The links join all four pieces through 0-2-3-1, yet 3 ends up
// under 0 and 1 remains its own parent, giving two groups. In the second case the shared piece 3
// does bring 1 under 0, and 2 follows through 1.
const ParentsCase kParentsCases[] = {
    {"0-1, 1-2", 3, {{0, 1}, {1, 2}}, {0, 0, 0}, 1},
    {"0-3, 1-2, 1-3", 4, {{0, 3}, {1, 2}, {1, 3}}, {0, 0, 1, 0}, 1},
    {"0-2, 1-3, 2-3", 4, {{0, 2}, {1, 3}, {2, 3}}, {0, 1, 0, 0}, 2},
    {"none", 3, {}, {0, 1, 2}, 3},
    {"all", 3, {{0, 1}, {0, 2}, {1, 2}}, {0, 0, 0}, 1},
    {"one piece", 1, {}, {0}, 1},
};

TEST(SplitterAssignParents, OnePassTowardTheLowestIndex) {
  for (const ParentsCase &c : kParentsCases) {
    SCOPED_TRACE(c.what);
    // The diagonal and the entries below it read 0, "linked": only the
    // entries above it may count.
    std::vector<int32_t> dist(static_cast<size_t>(c.n * c.n), 0);
    for (int32_t i = 0; i < c.n; ++i)
      for (int32_t j = i + 1; j < c.n; ++j)
        dist[i * c.n + j] = kFar;
    for (const auto &l : c.links)
      dist[l.first * c.n + l.second] = 4096;
    std::vector<int32_t> parents(c.n, -1);
    // Links carry exactly 4096, the same as the limit, so a distance equal to the separation has
    // to count as linked.
    sw_splitter_assign_parents(dist.data(), parents.data(), c.n, 4096);
    EXPECT_EQ(parents, c.parents);
    std::set<int32_t> roots;
    // Parents may point to another child, as 2 does to 1 in the second case, so groups are counted
    // by root and not by parent.
    for (int32_t i = 0; i < c.n; ++i)
      roots.insert(sw_splitter_seek_parent_root(parents.data(), i));
    EXPECT_EQ(static_cast<int32_t>(roots.size()), c.groups);
    EXPECT_EQ(*roots.begin(), 0);
  }
}

TEST(SplitterSeekParentRoot, FollowsLinksDownward) {
  const int32_t chain[] = {0, 0, 1};
  // A negative index comes back unchanged instead of being used to read the array.
  EXPECT_EQ(sw_splitter_seek_parent_root(chain, -1), -1);
  EXPECT_EQ(sw_splitter_seek_parent_root(chain, 2), 0);
  const int32_t apart[] = {0, 1, 1, 2};
  // A piece is a root when it is its own parent. From 3 the walk goes to 2, then to 1, and stops
  // there.
  EXPECT_EQ(sw_splitter_seek_parent_root(apart, 1), 1);
  EXPECT_EQ(sw_splitter_seek_parent_root(apart, 3), 1);
}

// 6 x 6 pieces on a row, slot k at x = 11 k: neighbouring slots 5 pixels
// apart, the others 16 or more.
Image slot_piece(int32_t slot) {
  return box({100 + 11 * slot, 50, 6, 6});
}

TEST(SplitterResolve, GroupsChainsTheWayTheOnePassLinksThem) {
  struct Case {
    const char *what;
    std::vector<int32_t> slot_of;          // slot of piece i
    std::vector<std::vector<int32_t>> out; // slots of each result group
  };
  // The link patterns of the parent table, laid out as chains of slots.
  const Case cases[] = {
      {"0-1, 1-2", {0, 1, 2}, {{0, 1, 2}}},
      {"0-3, 1-2, 1-3", {0, 2, 3, 1}, {{0, 1, 2, 3}}},
      {"0-2, 1-3, 2-3", {0, 3, 1, 2}, {{0, 1, 2}, {3}}},
      {"none", {0, 2, 4}, {{0}, {2}, {4}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Image> images;
    for (int32_t slot : c.slot_of)
      images.push_back(slot_piece(slot));
    // Taken before hand_over(), which empties the vector while moving the images into the array.
    const int32_t n = static_cast<int32_t>(images.size());
    Pieces out;
    out.n = sw_splitter_resolve(hand_over(images), n, kSplitSeparation, &out.list);
    ASSERT_EQ(out.n, static_cast<int32_t>(c.out.size()));
    for (int32_t g = 0; g < out.n; ++g) {
      SCOPED_TRACE(g);
      const std::vector<int32_t> &slots = c.out[g];
      const int32_t lo = *std::min_element(slots.begin(), slots.end());
      const int32_t hi = *std::max_element(slots.begin(), slots.end());
      // From the left edge of the lowest slot to the right edge of the highest: slots 0 to 2 give
      // 11 x 2 + 6 = 28 pixels.
      const ix_rect expect = {100 + 11 * lo, 50, static_cast<uint32_t>(11 * (hi - lo) + 6), 6};
      EXPECT_EQ(ix_image_get_rect(out[g]), expect);
      // Each piece brings 36 pixels; the gaps between merged pieces stay clear.
      EXPECT_EQ(set_pixels(out[g]), 36 * static_cast<int64_t>(slots.size()));
    }
  }
}

TEST(SplitterResolve, SeparationIsInclusiveInQ12Pixels) {
  struct Case {
    ix_rect second; // the first is {0, 0, 6, 6}
    int32_t separation;
    int32_t groups;
  };
  // A gap of 5 pixels is 5 x 4096 = 20480: that separation still merges, 20479 doesn't. Touching
  // and overlapping boxes have distance 0 and merge even with a separation of 0.
  const Case cases[] = {
      {{11, 0, 6, 6}, 28672, 1}, // 5 pixels apart
      {{11, 0, 6, 6}, 20480, 1}, {{11, 0, 6, 6}, 20479, 2}, {{11, 0, 6, 6}, 18921, 2},
      {{11, 0, 6, 6}, 14336, 2}, {{6, 0, 6, 6}, 0, 1}, // shared edge
      {{3, 3, 6, 6}, 0, 1},                            // overlap
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.second.x << " " << c.separation);
    std::vector<Image> images;
    images.push_back(box({0, 0, 6, 6}));
    images.push_back(box(c.second));
    Pieces out;
    out.n = sw_splitter_resolve(hand_over(images), 2, c.separation, &out.list);
    ASSERT_EQ(out.n, c.groups);
    if (c.groups == 1) {
      ix_rect both;
      const ix_rect first = {0, 0, 6, 6};
      ix_rect_clip(&first, &c.second, IX_RECT_UNION, &both);
      EXPECT_EQ(ix_image_get_rect(out[0]), both);
    }
  }
}

TEST(SplitterResolve, NoPiecesGiveNothingAndFreeTheArray) {
  std::vector<Image> none;
  ix_image **out = sentinel();
  // hand_over() allocates room for one entry even without images, so this passes a real array with
  // count 0; the call after it passes no array at all.
  EXPECT_EQ(sw_splitter_resolve(hand_over(none), 0, kSplitSeparation, &out), 0);
  EXPECT_EQ(out, nullptr);
  out = sentinel();
  EXPECT_EQ(sw_splitter_resolve(nullptr, 0, kSplitSeparation, &out), 0);
  EXPECT_EQ(out, nullptr);
  std::vector<Image> two;
  two.push_back(box({0, 0, 4, 4}));
  two.push_back(box({20, 0, 4, 4}));
  // The two pieces have already been handed over, so the test holds nothing it could free after
  // this call.
  EXPECT_EQ(sw_splitter_resolve(hand_over(two), 2, kSplitSeparation, nullptr), 0);
}

// Redirects the global logger into a list for as long as the object lives. The list is static
// because the reporter is a plain function with no user pointer, so one capture at a time can be
// in use.
struct LogCapture {
  static std::vector<std::string> &lines() {
    static std::vector<std::string> v;
    return v;
  }
  static void report(int32_t level, const char *, const char *function, int32_t, const char *format,
                     ...) {
    // Longer messages are cut to 255 characters by vsnprintf, not written past the buffer.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    lines().push_back(std::to_string(level) + " " + function + ": " + text);
  }
  // These initialisers run before the constructor's body, so they save the old settings before
  // they are replaced; the destructor puts them back even when a test leaves early on a failed
  // ASSERT.
  logger_reporter_fn saved_reporter = logger_reporter;
  int32_t saved_level = logger_level;
  int32_t saved_backtrace = logger_backtrace;
  LogCapture() {
    // The list outlives each capture, so lines from an earlier test have to go first.
    lines().clear();
    logger_reporter = report;
    logger_level = LOGGER_ERROR;
    logger_backtrace = 0;
  }
  ~LogCapture() {
    logger_reporter = saved_reporter;
    logger_level = saved_level;
    logger_backtrace = saved_backtrace;
  }
};

TEST(SplitterMergeGroups, CorruptRootIsLoggedAndThePieceKept) {
  LogCapture log;
  std::vector<Image> images;
  for (int32_t slot = 0; slot < 3; ++slot)
    images.push_back(slot_piece(slot));
  // Piece 1 has the invalid parent -4, and piece 2 reaches it through 1. Both are logged with the
  // root found, and both stay separate pieces, so the count remains 3 and nothing handed over is
  // lost.
  const int32_t parents[] = {0, -4, 1};
  Pieces out;
  out.n = sw_splitter_merge_groups(hand_over(images), 3, parents, &out.list);
  EXPECT_EQ(out.n, 3);
  EXPECT_EQ(LogCapture::lines(),
            (std::vector<std::string>{
                "-2 sw_splitter_resolve: Root for parent seems to be corrupt. (root:-4 i:1)",
                "-2 sw_splitter_resolve: Root for parent seems to be corrupt. (root:-4 i:2)"}));
}

TEST(SplitterMergeGroups, SoundParentsMergeSilently) {
  LogCapture log;
  std::vector<Image> images;
  for (int32_t slot = 0; slot < 3; ++slot)
    images.push_back(slot_piece(slot));
  // Piece 2 reaches root 0 through 1, so one merged mask of 3 x 36 = 108 pixels is left.
  const int32_t parents[] = {0, 0, 1};
  Pieces out;
  out.n = sw_splitter_merge_groups(hand_over(images), 3, parents, &out.list);
  ASSERT_EQ(out.n, 1);
  EXPECT_EQ(set_pixels(out[0]), 3 * 36);
  EXPECT_TRUE(LogCapture::lines().empty());
}

// ---- candidate pieces of a track ---------------------------------------------

constexpr uint64_t kBorn = 100 * kSecond;

TEST(SplitterSplit, ModelAndMotionInOneBlobIsWhole) {
  // The model falls in two halves; the motion bridges the gap.
  Image model = boxes({10, 10, 20, 20}, {{10, 10, 9, 20}, {21, 10, 9, 20}}, kBorn);
  TrackScene scene(model.get());
  Image motion = box({18, 10, 4, 20}, kBorn);
  scene.add_motion(motion.get());
  const uint64_t now = kBorn + 40 * kMs;
  Pieces out;
  out.n = sw_splitter_split(scene.track(), 4, kSplitSeparation, now, &out.list);
  ASSERT_EQ(out.n, 1);
  EXPECT_EQ(ix_image_get_rect(out[0]), (ix_rect{10, 10, 20, 20}));
  EXPECT_EQ(set_pixels(out[0]), 400);
  // Being whole restarts the split window at the current time.
  EXPECT_EQ(scene.track()->time_split, now);
  // Still 2 x 9 x 20 = 360 pixels: model and motion are joined in another image, and the track's
  // model isn't changed by the split.
  EXPECT_EQ(set_pixels(sw_model_get_mask(scene.track()->model)), 360);
}

TEST(SplitterSplit, SegmentsNarrowerThanMinSideAreNoPieces) {
  struct Case {
    ix_rect bar; // beside a 20 x 20 blob at (10, 10)
    int32_t min_side;
    int32_t pieces;
  };
  // min_side applies to width and height alike and is inclusive: a 3-pixel bar is dropped at 4 and
  // kept at 3.
  const Case cases[] = {
      {{35, 10, 3, 20}, 4, 1},
      {{35, 10, 3, 20}, 3, 2},
      {{35, 10, 4, 20}, 4, 2},
      {{35, 10, 20, 3}, 4, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.bar.width << "x" << c.bar.height << " min " << c.min_side);
    const ix_rect blob = {10, 10, 20, 20};
    ix_rect all;
    ix_rect_clip(&blob, &c.bar, IX_RECT_UNION, &all);
    Image model = boxes(all, {blob, c.bar}, kBorn);
    TrackScene scene(model.get());
    // The model serves as its own motion, so each segment is reached by motion and min_side alone
    // decides.
    scene.add_motion(model.get());
    // A new track has no split window: pieces 5 pixels apart stay apart.
    Pieces out;
    out.n =
        sw_splitter_split(scene.track(), c.min_side, kSplitSeparation, kBorn + 40 * kMs, &out.list);
    ASSERT_EQ(out.n, c.pieces);
    // A bar that is too narrow is dropped, not merged: the remaining piece has the blob's
    // rectangle and not the union.
    EXPECT_EQ(ix_image_get_rect(out[0]), blob);
    if (c.pieces == 2) {
      EXPECT_EQ(ix_image_get_rect(out[1]), c.bar);
    }
  }
}

TEST(SplitterSplit, PartsOfTheModelNoMotionReachesAreDropped) {
  Image model = boxes({10, 10, 40, 10}, {{10, 10, 10, 10}, {40, 10, 10, 10}}, kBorn);
  const uint64_t now = kBorn + 40 * kMs;
  {
    TrackScene scene(model.get());
    // Lies inside the left square only. That square comes back in full, 10 x 10, not cut down to
    // the 4 x 4 motion.
    Image motion = box({12, 12, 4, 4}, kBorn);
    scene.add_motion(motion.get());
    Pieces out;
    out.n = sw_splitter_split(scene.track(), 4, kSplitSeparation, now, &out.list);
    ASSERT_EQ(out.n, 1);
    EXPECT_EQ(ix_image_get_rect(out[0]), (ix_rect{10, 10, 10, 10}));
  }
  {
    TrackScene scene(model.get());
    ix_image **out = sentinel();
    EXPECT_EQ(sw_splitter_split(scene.track(), 4, kSplitSeparation, now, &out), 0);
    EXPECT_EQ(out, nullptr);
    // Without any motion there is no verdict on the track, so its split time stays at the time of
    // creation.
    EXPECT_EQ(scene.track()->time_split, kBorn);
  }
  ix_image **out = sentinel();
  EXPECT_EQ(sw_splitter_split(nullptr, 4, kSplitSeparation, now, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(SplitterSplit, GroupingLoosensAsTheSplitWindowPasses) {
  // A: an L; B: inside A's box, 2 pixels off A (their boxes overlap);
  // C: 5 pixels right of A's box.
  const int32_t x = 20;
  const int32_t y = 30;
  const ix_rect a_box = {x, y, 16, 16};
  const ix_rect b = {x + 6, y + 2, 6, 6};
  const ix_rect c = {x + 21, y + 2, 6, 6};
  // C ends at x + 27, hence the mask's width. B is clear of both arms of the L, so the mask holds
  // three blobs although the boxes of A and B overlap.
  Image model = boxes({x, y, 27, 16}, {{x, y, 4, 16}, {x, y + 12, 16, 4}, b, c}, kBorn);
  const uint64_t now = kBorn + 20 * kSecond;
  struct Case {
    uint64_t split_for;
    std::vector<ix_rect> pieces;
  };
  ix_rect ab;
  ix_rect_clip(&a_box, &b, IX_RECT_UNION, &ab);
  const ix_rect abc = {x, y, 27, 16};
  // The track is fully trusted, so its split window is 1 s.
  const Case cases[] = {
      {0, {abc}},                   // separation 7 pixels
      {500 * kMs, {ab, c}},         // about 3.5 pixels
      {990 * kMs, {ab, c}},         // almost 0: only touching boxes
      {1 * kSecond, {a_box, b, c}}, // window passed: no grouping
      {5 * kSecond, {a_box, b, c}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.split_for / kMs);
    TrackScene scene(model.get());
    scene.add_motion(model.get());
    sw_track *t = scene.track();
    // Set after the scene is built, because creating the track stamps it with the model's time.
    // The ten-second age and the standstill are what give the track its full window.
    t->time_created = now - 10 * kSecond;
    t->time_stationary = now;
    t->time_split = now - k.split_for;
    Pieces out;
    out.n = sw_splitter_split(t, 4, kSplitSeparation, now, &out.list);
    ASSERT_EQ(out.n, static_cast<int32_t>(k.pieces.size()));
    EXPECT_EQ(out.rects(), k.pieces);
    if (out.n > 1) {
      // A result of several pieces leaves the split time alone, so the window keeps running and
      // later calls group less and less.
      EXPECT_EQ(t->time_split, now - k.split_for);
    }
  }
}

} // namespace
