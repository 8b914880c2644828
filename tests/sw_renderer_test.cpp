#include "sw_renderer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sw_tools.h"
#include "test_masks.h"

namespace {

using sw_test::Image;

struct RendererDeleter {
  void operator()(sw_renderer *renderer) const { sw_renderer_delete(renderer); }
};
using Renderer = std::unique_ptr<sw_renderer, RendererDeleter>;

using Art = sw_test::Rows;

// Binary mask from ASCII art ('#' set, anything else clear) at (x, y).
Image art(const Art &rows, int32_t x = 0, int32_t y = 0) {
  return sw_test::art(rows, x, y, 0);
}

// A w x h mask at (x, y), all set or all clear.
Image block(uint32_t w, uint32_t h, int32_t x, int32_t y, bool set) {
  return sw_test::filled({x, y, w, h}, set, 0);
}

using sw_test::to_art;

// Pixel of image at frame position (x, y): 1 set, 0 clear, -1 outside.
int32_t at(const ix_image *image, int32_t x, int32_t y) {
  const int32_t v =
      ix_image_get_pixel_c(image, 0, x - ix_image_get_xpos(image), y - ix_image_get_ypos(image));
  return v < 0 ? -1 : (v != 0 ? 1 : 0);
}

struct Render {
  int32_t result;
  Image out;
};

Render render(const sw_renderer *renderer, ix_image *m, ix_image *f, int32_t scale) {
  ix_image *out = nullptr;
  const int32_t result = sw_renderer_object_mask(renderer, m, f, scale, &out);
  return Render{result, Image(out)};
}

TEST(RendererCreate, SizeMaxIsFifteenPercentOfTheShorterSideTruncated) {
  struct Case {
    int32_t w, h, size_max;
  };
  const Case cases[] = {
      {640, 480, 72}, {480, 640, 72},    {100, 100, 15},    {20, 20, 3},
      {6, 6, 0},      {1920, 1080, 162}, {3840, 2160, 324}, {65535, 65535, 9830},
  };
  for (const Case &c : cases) {
    Renderer r(sw_renderer_create(c.w, c.h));
    EXPECT_EQ(r->size_max, c.size_max) << c.w << " x " << c.h;
  }
  sw_renderer_delete(nullptr);
}

TEST(RendererSizes, FollowTheObjectSizeAndThePyramid) {
  struct Case {
    int32_t frame_w, frame_h;
    uint32_t crop_w, crop_h;
    int32_t scale;
    sw_renderer_sizes want;
  };
  const Case cases[] = {
      // Half resolution for a 100 x 60 crop: 9 closes, 4 opens, one level.
      {640, 480, 100, 60, 0, {60, 18, 1, 9, 4}},   {640, 480, 60, 100, 0, {60, 18, 1, 9, 4}},
      {640, 480, 100, 60, 80, {60, 18, 1, 9, 4}},  // a larger scale is capped by the side
      {640, 480, 100, 60, -5, {60, 18, 1, 9, 4}},  // a negative scale is no scale
      {640, 480, 100, 60, 20, {20, 6, 0, 6, 3}},   // a smaller scale wins
      {640, 480, 30, 30, 0, {30, 9, 0, 9, 4}},     // c0 = 9: coarser levels built, none used
      {640, 480, 28, 40, 0, {28, 8, 0, 8, 4}},     // c0 below 9: no pyramid at all
      {640, 480, 64, 64, 0, {64, 19, 1, 10, 5}},   // log2(19 / 5) = 1.58
      {640, 480, 67, 90, 0, {67, 20, 2, 5, 3}},    // log2(20 / 5) = 2 exactly
      {640, 480, 400, 300, 0, {300, 90, 4, 6, 3}}, // log2(18) = 4.17
      {20, 20, 20, 20, 0, {20, 6, 0, 3, 1}},       // size_max 3 caps both sizes
      {640, 480, 0, 10, 0, {0, 0, 0, 0, 0}},
  };
  for (const Case &c : cases) {
    Renderer r(sw_renderer_create(c.frame_w, c.frame_h));
    sw_renderer_sizes got{-9, -9, -9, -9, -9};
    ASSERT_EQ(sw_renderer_get_sizes(r.get(), c.crop_w, c.crop_h, c.scale, &got), 1);
    SCOPED_TRACE(::testing::Message() << c.crop_w << " x " << c.crop_h << " scale " << c.scale
                                      << " frame " << c.frame_w << " x " << c.frame_h);
    EXPECT_EQ(got.object, c.want.object);
    EXPECT_EQ(got.close0, c.want.close0);
    EXPECT_EQ(got.levels, c.want.levels);
    EXPECT_EQ(got.close, c.want.close);
    EXPECT_EQ(got.open, c.want.open);
  }
}

TEST(RendererSizes, RefusesNullArgumentsAndLeavesOutAlone) {
  Renderer r(sw_renderer_create(640, 480));
  sw_renderer_sizes got{-9, -8, -7, -6, -5};
  EXPECT_EQ(sw_renderer_get_sizes(nullptr, 100, 60, 0, &got), 0);
  EXPECT_EQ(got.object, -9);
  EXPECT_EQ(got.close0, -8);
  EXPECT_EQ(got.levels, -7);
  EXPECT_EQ(got.close, -6);
  EXPECT_EQ(got.open, -5);
  EXPECT_EQ(sw_renderer_get_sizes(r.get(), 100, 60, 0, nullptr), 0);
  EXPECT_EQ(sw_renderer_get_sizes(nullptr, 100, 60, 0, nullptr), 0);
}

TEST(RendererObjectMask, RefusesNullArguments) {
  Renderer r(sw_renderer_create(640, 480));
  Image m = block(4, 4, 0, 0, true);
  Image f = block(4, 4, 0, 0, true);
  EXPECT_EQ(sw_renderer_object_mask(r.get(), m.get(), f.get(), 0, nullptr), -1);
  ix_image *out = m.get();
  EXPECT_EQ(sw_renderer_object_mask(nullptr, m.get(), f.get(), 0, &out), -1);
  EXPECT_EQ(out, nullptr);
  out = m.get();
  EXPECT_EQ(sw_renderer_object_mask(r.get(), nullptr, f.get(), 0, &out), -1);
  EXPECT_EQ(out, nullptr);
  out = m.get();
  EXPECT_EQ(sw_renderer_object_mask(r.get(), m.get(), nullptr, 0, &out), -1);
  EXPECT_EQ(out, nullptr);
}

// Scale 3 turns both morphology steps into copies, so only the hole
// filling acts: enclosed background (4-connected) is filled, open
// background is not.
TEST(RendererObjectMask, FillsEnclosedHolesOnly) {
  struct Case {
    const char *name;
    Art foreground;
    Art want;
  };
  const Case cases[] = {
      {"ring becomes a disc",
       {"...####...", "..#....#..", ".#......#.", "#........#", "#........#", "#........#",
        ".#......#.", "..#....#..", "...####..."},
       {"...####...", "..######..", ".########.", "##########", "##########", "##########",
        ".########.", "..######..", "...####..."}},
      {"ring with a gap stays open",
       {"...####...", "..#....#..", ".#......#.", "#........#", ".........#", "#........#",
        ".#......#.", "..#....#..", "...####..."},
       {"...####...", "..#....#..", ".#......#.", "#........#", ".........#", "#........#",
        ".#......#.", "..#....#..", "...####..."}},
      {"a diagonal step in the wall still encloses (4-connected background)",
       {"#####.", "#...#.", "#....#", "#...#.", "#####."},
       {"#####.", "#####.", "######", "#####.", "#####."}},
      {"two holes",
       {"#######", "#.#...#", "#.#...#", "#######"},
       {"#######", "#######", "#######", "#######"}},
  };
  Renderer r(sw_renderer_create(640, 480));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image f = art(c.foreground, 30, 40);
    Image m = block(static_cast<uint32_t>(c.foreground[0].size()),
                    static_cast<uint32_t>(c.foreground.size()), 30, 40, true);
    Render got = render(r.get(), m.get(), f.get(), 3);
    EXPECT_EQ(got.result, 1);
    ASSERT_NE(got.out, nullptr);
    EXPECT_EQ(ix_image_get_xpos(got.out.get()), 30);
    EXPECT_EQ(ix_image_get_ypos(got.out.get()), 40);
    EXPECT_EQ(to_art(got.out.get()), c.want);
  }
}

// A square ring 14 x 14 with walls 2 thick and a gap in its top wall, the
// crop exactly its box. Scale 10 closes with a 3 disc and does not open:
// the closing bridges a 1-pixel gap, after which the hole is enclosed, but
// not a 4-pixel gap.
TEST(RendererObjectMask, ClosingDecidesWhetherAGappedRingIsFilled) {
  struct Case {
    int32_t gap;
    bool filled;
  };
  const Case cases[] = {{0, true}, {1, true}, {4, false}};
  Renderer r(sw_renderer_create(640, 480));
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "gap " << c.gap);
    Art ring(14, std::string(14, '#'));
    for (int32_t y = 2; y < 12; ++y) {
      ring[y].replace(2, 10, 10, '.');
    }
    for (int32_t x = 0; x < c.gap; ++x) {
      ring[0][5 + x] = '.';
      ring[1][5 + x] = '.';
    }
    Image f = art(ring, 100, 50);
    Image m = block(14, 14, 100, 50, true);
    Render got = render(r.get(), m.get(), f.get(), 10);
    EXPECT_EQ(got.result, 1);
    ASSERT_NE(got.out, nullptr);
    if (c.filled) {
      EXPECT_EQ(to_art(got.out.get()), Art(14, std::string(14, '#')));
    } else {
      for (int32_t y = 54; y < 60; ++y) {
        for (int32_t x = 104; x < 110; ++x) {
          EXPECT_EQ(at(got.out.get(), x, y), 0) << x << ", " << y;
        }
      }
    }
  }
}

// An object against the crop's left, top and bottom edges: the closing
// (3 disc) must neither eat nor grow it at the border.
TEST(RendererObjectMask, ClosingKeepsObjectsAtTheCropBorder) {
  const Art object = {"######..........", "######..........", "######..........",
                      "######..........", "#######.........", "#######.........",
                      "######..........", "######..........", "######..........",
                      "######.........."};
  Renderer r(sw_renderer_create(640, 480));
  Image f = art(object, 10, 10);
  Image m = art(object, 10, 10);
  sw_renderer_sizes sizes{};
  ASSERT_EQ(1, sw_renderer_get_sizes(r.get(), 16, 10, 0, &sizes));
  ASSERT_GE(sizes.close, 2);
  ASSERT_LT(sizes.open, 2);
  Render got = render(r.get(), m.get(), f.get(), 0);
  EXPECT_EQ(got.result, 1);
  EXPECT_EQ(to_art(got.out.get()), object);
}

TEST(RendererObjectMask, DropsPiecesWithoutMotion) {
  const Art pieces = {"................", ".####.....####..", ".####.....####..",
                      ".####.....####..", ".####.....####..", "................"};
  struct Case {
    const char *name;
    Art motion;
    int32_t result;
    Art want;
  };
  const Case cases[] = {
      {"motion on the left piece only",
       {"................", ".###............", ".###............", ".###............",
        ".###............", "................"},
       1,
       {"................", ".####...........", ".####...........", ".####...........",
        ".####...........", "................"}},
      {"motion on both pieces",
       {"................", ".###......#.....", ".###............", ".###............",
        ".###............", "................"},
       2,
       pieces},
  };
  Renderer r(sw_renderer_create(640, 480));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image f = art(pieces, 7, 5);
    Image m = art(c.motion, 7, 5);
    Render got = render(r.get(), m.get(), f.get(), 3);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(to_art(got.out.get()), c.want);
  }
}

// The object may be at most three times the motion's area.
TEST(RendererObjectMask, RejectsEmptyAndImplausiblyLargeObjects) {
  struct Case {
    const char *name;
    bool foreground;
    uint32_t motion_w; // motion is motion_w x 1 pixels
    int32_t result;
    int32_t area;
  };
  const Case cases[] = {
      {"no foreground", false, 8, -1, 0},
      {"36 pixels, motion 11", true, 11, -1, 36},
      {"36 pixels, motion 12", true, 12, 1, 36},
  };
  Renderer r(sw_renderer_create(640, 480));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image f = block(12, 8, 0, 0, false);
    if (c.foreground) {
      const ix_rect square = {2, 1, 6, 6};
      ix_image_set_rect(f.get(), 0, &square, 65536);
    }
    Image m = block(12, 8, 0, 0, false);
    const ix_rect line = {0, 3, c.motion_w, 1};
    ix_image_set_rect(m.get(), 0, &line, 65536);
    Render got = render(r.get(), m.get(), f.get(), 3);
    EXPECT_EQ(got.result, c.result);
    ASSERT_NE(got.out, nullptr);
    EXPECT_EQ(sw_tools_get_pixel_area(got.out.get()), c.area);
  }
}

// A 100 x 60 crop in a 640 x 480 frame is worked at level 1 and comes back
// at the motion's level; the object, a 60 x 40 rectangle on even frame
// coordinates, keeps its extent (corners aside, which the opening rounds).
TEST(RendererObjectMask, LargeObjectsAreRenderedAtACoarserLevelAndComeBack) {
  Renderer r(sw_renderer_create(640, 480));
  sw_renderer_sizes sizes{};
  ASSERT_EQ(1, sw_renderer_get_sizes(r.get(), 100, 60, 0, &sizes));
  ASSERT_EQ(sizes.levels, 1);

  Image f = block(100, 60, 40, 20, false);
  const ix_rect object = {20, 10, 60, 40};
  ix_image_set_rect(f.get(), 0, &object, 65536);
  Image m = block(100, 60, 40, 20, false);
  const ix_rect moving = {25, 15, 40, 30};
  ix_image_set_rect(m.get(), 0, &moving, 65536);
  const Art f_before = to_art(f.get());
  const Art m_before = to_art(m.get());

  Render got = render(r.get(), m.get(), f.get(), 0);
  EXPECT_EQ(got.result, 1);
  ASSERT_NE(got.out, nullptr);
  EXPECT_EQ(ix_image_get_lod(got.out.get()), 0);
  const ix_rect extent = ix_image_get_rect(got.out.get());
  EXPECT_LE(extent.x, 40);
  EXPECT_LE(extent.y, 20);
  EXPECT_GE(extent.x + static_cast<int32_t>(extent.width), 140);
  EXPECT_GE(extent.y + static_cast<int32_t>(extent.height), 80);
  int32_t outside = 0;
  int32_t inner_missing = 0;
  for (int32_t y = extent.y; y < extent.y + static_cast<int32_t>(extent.height); ++y) {
    for (int32_t x = extent.x; x < extent.x + static_cast<int32_t>(extent.width); ++x) {
      const bool in_object = x >= 60 && x < 120 && y >= 30 && y < 70;
      const bool in_core = x >= 64 && x < 116 && y >= 34 && y < 66;
      outside += (!in_object && at(got.out.get(), x, y) == 1) ? 1 : 0;
      inner_missing += (in_core && at(got.out.get(), x, y) != 1) ? 1 : 0;
    }
  }
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(inner_missing, 0);
  // The inputs keep their pixels and level.
  EXPECT_EQ(to_art(f.get()), f_before);
  EXPECT_EQ(to_art(m.get()), m_before);
  EXPECT_EQ(ix_image_get_lod(m.get()), 0);
}

} // namespace
