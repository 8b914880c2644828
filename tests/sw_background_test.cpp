// Background model: grid, update rectangles, learning, finetuning and the
// lazily computed foreground, on flat test patterns and on a textured scene.
#include "sw_background.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "scene_fixture.h"

bool operator==(const ix_rect &a, const ix_rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
void PrintTo(const ix_rect &r, std::ostream *os) {
  *os << "{" << r.x << "," << r.y << "," << r.width << "," << r.height << "}";
}

namespace {

using scene::Image;
using scene::Plane;

// Default thresholds of the tracker in Q16: 7/255, 18/255, 10/255 and 2.5.
constexpr int32_t kThresh = 1799;
constexpr int32_t kGreedy = 4626;
constexpr int32_t kEdges = 2570;
constexpr int32_t kNoiseFactor = 163840;
constexpr int32_t kOneGreyLevel = 65536; // noise level: sigma of one grey level

struct BgDeleter {
  void operator()(sw_background *bg) const { sw_background_delete(bg); }
};
using Bg = std::unique_ptr<sw_background, BgDeleter>;

Bg make_bg(int32_t w, int32_t h, uint8_t log_scaling = 0, int32_t log_offset = 0,
           int32_t thresh = kThresh, int32_t greedy = kGreedy, int32_t edges = kEdges,
           int32_t noise = kNoiseFactor) {
  return Bg(sw_background_create(w, h, log_scaling, log_offset, thresh, greedy, edges, noise));
}

// A borrowed array of rectangle pointers, as the frame cycle passes them.
struct Rects {
  std::vector<ix_rect> rects;
  std::vector<ix_rect *> ptrs;
  explicit Rects(std::vector<ix_rect> list) : rects(std::move(list)) {
    for (ix_rect &r : rects)
      ptrs.push_back(&r);
  }
  Rects(std::initializer_list<ix_rect> list) : Rects(std::vector<ix_rect>(list)) {}
  Rects(const Rects &) = delete;
  Rects &operator=(const Rects &) = delete;
  ix_rect **data() { return ptrs.empty() ? nullptr : ptrs.data(); }
  int32_t n() const { return static_cast<int32_t>(ptrs.size()); }
};

// Takes over what sw_background_get_update_rects hands out.
struct UpdateRects {
  ix_rect **list = nullptr;
  int32_t n = 0;
  UpdateRects(sw_background *bg, Rects &in) {
    n = sw_background_get_update_rects(bg, in.data(), in.n(), &list);
  }
  ~UpdateRects() {
    for (int32_t i = 0; i < n; ++i)
      std::free(list[i]);
    std::free(list);
  }
  std::vector<ix_rect> get() const {
    std::vector<ix_rect> v;
    for (int32_t i = 0; i < n; ++i)
      v.push_back(*list[i]);
    return v;
  }
};

struct DebugWatch {
  uint8_t saved = ix_watch_debug;
  DebugWatch() { ix_watch_debug = 1; }
  ~DebugWatch() { ix_watch_debug = saved; }
};

int px(const ix_image *img, int32_t x, int32_t y) {
  return ix_image_get_pixel_c(img, 0, x, y);
}

Plane read(const ix_image *img) {
  Plane p(static_cast<int32_t>(ix_image_get_width(img)),
          static_cast<int32_t>(ix_image_get_height(img)));
  if (!p.pixels.empty())
    ix_image_export(img, 0, p.pixels.data(), static_cast<size_t>(p.width));
  return p;
}

// Set pixels of img (at (0, 0)) inside r.
int64_t count_set(const ix_image *img, const ix_rect &r) {
  const Plane p = read(img);
  int64_t n = 0;
  for (int32_t y = r.y; y < r.y + static_cast<int32_t>(r.height); ++y)
    for (int32_t x = r.x; x < r.x + static_cast<int32_t>(r.width); ++x)
      n += p.inside(x, y) && p.at(x, y) != 0;
  return n;
}

void learn(sw_background *bg, const Plane &frame, uint64_t time) {
  Image img = scene::to_image(frame, time);
  sw_background_update(bg, img.get(), nullptr, 0);
}

// ---- grid --------------------------------------------------------------

struct GridCase {
  int32_t w, h;
  int32_t block, cols, rows;
  uint32_t last_w, last_h; // size of the bottom-right block
  int32_t pyramid_min_size;
};

TEST(SwBackgroundGrid, BlocksCoverTheFrame) {
  const GridCase cases[] = {
      {640, 480, 8, 79, 59, 16, 16, 72}, {1280, 720, 8, 159, 89, 16, 16, 108},
      {100, 100, 8, 12, 12, 12, 12, 15}, {48, 48, 8, 5, 5, 16, 16, 7},
      {47, 200, 4, 11, 49, 7, 8, 7}, // below 48 in one side: blocks of 4
      {50, 47, 4, 12, 11, 6, 7, 7},  // remainders of exactly half a block count
      {6, 10, 4, 1, 2, 6, 6, 0},     // smallest frame with one block of 4 per side
      {5, 4, 4, 1, 1, 5, 4, 0},      // a side of 4 or 5 would give 0 blocks: kept at 1
      {3, 1, 4, 1, 1, 3, 1, 0},          {1, 1, 4, 1, 1, 1, 1, 0},
  };
  for (const GridCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Bg bg = make_bg(c.w, c.h);
    ASSERT_NE(bg, nullptr);
    EXPECT_EQ(sw_background_get_block_size(bg.get()), c.block);
    EXPECT_EQ(sw_background_get_blocks_cols(bg.get()), c.cols);
    EXPECT_EQ(sw_background_get_blocks_rows(bg.get()), c.rows);
    EXPECT_EQ(bg->pyramid_min_size, c.pyramid_min_size);
    EXPECT_EQ(ix_image_get_width(bg->foreground_update), static_cast<uint32_t>(c.cols));
    EXPECT_EQ(ix_image_get_height(bg->foreground_update), static_cast<uint32_t>(c.rows));

    // The bottom-right pixel lies in the last block, which reaches both edges.
    Rects corner{{c.w - 1, c.h - 1, 1, 1}};
    UpdateRects last(bg.get(), corner);
    const ix_rect want_last = {(c.cols - 1) * c.block, (c.rows - 1) * c.block, c.last_w, c.last_h};
    EXPECT_EQ(last.get(), std::vector<ix_rect>{want_last});

    // The whole frame comes back as one rectangle: full rows join vertically.
    sw_background_clear_foreground(bg.get());
    Rects whole{{0, 0, static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)}};
    UpdateRects all(bg.get(), whole);
    const ix_rect frame = {0, 0, static_cast<uint32_t>(c.w), static_cast<uint32_t>(c.h)};
    EXPECT_EQ(all.get(), std::vector<ix_rect>{frame});
  }
}

// ---- creation, watches, getters, clearing ------------------------------

TEST(SwBackgroundCreate, RecordImagesAndThresholds) {
  Bg bg = make_bg(640, 480, 1, 24, 11, 22, 33, 44);
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(bg->thresh, 11);
  EXPECT_EQ(bg->thresh_greedy, 22);
  EXPECT_EQ(bg->thresh_edges, 33); // passed before the noise factor
  EXPECT_EQ(bg->thresh_noise, 44);
  EXPECT_EQ(bg->log_scaling, 1);
  EXPECT_EQ(sw_background_get_log_scaling(bg.get()), 1);
  EXPECT_EQ(bg->log_offset, 24);
  EXPECT_EQ(bg->update_rate, 6554);

  struct ImageCase {
    const ix_image *img;
    int32_t type;
    uint32_t w, h;
    int32_t lod;
  };
  const ImageCase images[] = {
      {bg->background, IX_TYPE_UINT8, 640, 480, 0},
      {bg->foreground, IX_TYPE_BINARY, 640, 480, 0},
      {bg->object_union, IX_TYPE_BINARY, 640, 480, 0},
      {bg->surroundings, IX_TYPE_BINARY, 640, 480, 0},
      {bg->edges, IX_TYPE_UINT8, 320, 240, 1},
      {bg->diff, IX_TYPE_UINT8, 640, 480, 0},
      {bg->diff_edges, IX_TYPE_UINT8, 320, 240, 1},
      {bg->foreground_edges, IX_TYPE_BINARY, 640, 480, 0},
      {bg->foreground_update, IX_TYPE_BINARY, 79, 59, 0},
  };
  for (const ImageCase &c : images) {
    ASSERT_NE(c.img, nullptr);
    EXPECT_EQ(ix_image_get_format(c.img), IX_FORMAT_MONO);
    EXPECT_EQ(ix_image_get_type_c(c.img, 0), c.type);
    EXPECT_EQ(ix_image_get_width(c.img), c.w);
    EXPECT_EQ(ix_image_get_height(c.img), c.h);
    EXPECT_EQ(ix_image_get_lod(c.img), c.lod);
    EXPECT_EQ(ix_image_get_xpos(c.img), 0);
    EXPECT_EQ(ix_image_get_ypos(c.img), 0);
    EXPECT_EQ(ix_image_get_time(c.img), 0u);
    EXPECT_EQ(ix_stat_single(c.img, 0, IX_STAT_ANY), 0);
  }
  EXPECT_EQ(sw_background_get_background(bg.get()), bg->background);
  EXPECT_EQ(sw_background_get_foreground(bg.get()), bg->foreground);
}

TEST(SwBackgroundCreate, RegistersFourteenWatchesAndRemovesThem) {
  const int32_t base = ix_watch_count();
  Bg bg = make_bg(64, 48);
  ASSERT_NE(bg, nullptr);
  EXPECT_EQ(ix_watch_count(), base + 14);

  struct WatchCase {
    const char *name;
    const void *address;
    int32_t kind, size, count, writable;
  };
  sw_background *b = bg.get();
  const WatchCase watches[] = {
      {"bg->background", &b->background, 36, 4, 0, 1},
      {"bg->foreground", &b->foreground, 36, 4, 0, 1},
      {"bg->edges", &b->edges, 36, 4, 0, 1},
      {"bg->diff", &b->diff, 36, 4, 0, 1},
      {"bg->diff_edges", &b->diff_edges, 36, 4, 0, 1},
      {"bg->foreground_edges", &b->foreground_edges, 36, 4, 0, 1},
      {"bg->foreground_update", &b->foreground_update, 36, 4, 0, 1},
      {"bg->thresh", &b->thresh, 16, 4, 0, 1},
      {"bg->thresh_greedy", &b->thresh_greedy, 16, 4, 0, 1},
      {"bg->thresh_noise", &b->thresh_noise, 16, 4, 0, 1},
      {"bg->thresh_edges", &b->thresh_edges, 16, 4, 0, 1},
      {"bg->log_scaling", &b->log_scaling, 32, 1, 0, 1},
      {"bg->log_offset", &b->log_offset, 16, 4, 0, 1},
      {"bg->adjust_lut", b->adjust_lut, 33, 1, 256, 0},
  };
  int32_t previous_line = 0;
  for (const WatchCase &w : watches) {
    SCOPED_TRACE(w.name);
    ix_watch_entry e;
    ASSERT_EQ(ix_watch_find(w.name, &e), 1);
    EXPECT_EQ(e.address, w.address);
    EXPECT_EQ(e.kind, w.kind);
    EXPECT_EQ(e.element_size, w.size);
    EXPECT_EQ(e.count, w.count);
    EXPECT_EQ(e.writable, w.writable);
    EXPECT_STREQ(e.file, "src/sw_background");
    EXPECT_GT(e.line, previous_line); // registered in this order
    previous_line = e.line;
  }
  bg.reset();
  EXPECT_EQ(ix_watch_count(), base);
  EXPECT_EQ(ix_watch_find("bg->thresh", nullptr), 0);
}

TEST(SwBackgroundCreate, NullIsAcceptedEverywhere) {
  sw_background_delete(nullptr);
  EXPECT_EQ(sw_background_get_log_scaling(nullptr), 0);
  EXPECT_EQ(sw_background_get_blocks_rows(nullptr), 0);
  EXPECT_EQ(sw_background_get_blocks_cols(nullptr), 0);
  EXPECT_EQ(sw_background_get_block_size(nullptr), 0);
  EXPECT_EQ(sw_background_get_foreground(nullptr), nullptr);
  EXPECT_EQ(sw_background_get_background(nullptr), nullptr);
  sw_background_clear_foreground(nullptr);
  sw_background_clear(nullptr);
  Rects r{{0, 0, 8, 8}};
  ix_rect **out = nullptr;
  EXPECT_EQ(sw_background_get_update_rects(nullptr, r.data(), 1, &out), 0);
  EXPECT_EQ(out, nullptr);
  Image img = scene::to_image(Plane(8, 8, 1), 1);
  sw_background_update(nullptr, img.get(), r.data(), 1);
  sw_background_update_foreground(nullptr, img.get(), r.data(), 1, 0, 0);
  ix_image *masks[] = {img.get()};
  sw_background_finetune(nullptr, img.get(), masks, 1, 2);
}

TEST(SwBackgroundClear, ForegroundMarksAndDebugViews) {
  DebugWatch debug;
  Bg bg = make_bg(64, 48);
  learn(bg.get(), Plane(64, 48, 100), 1);
  Image frame = scene::to_image(Plane(64, 48, 200), 2);
  Rects r{{8, 8, 16, 16}};
  sw_background_update_foreground(bg.get(), frame.get(), r.data(), r.n(), 0, 0);
  ASSERT_GT(ix_stat_single(bg->foreground, 0, IX_STAT_ANY), 0);
  ASSERT_GT(ix_stat_single(bg->diff, 0, IX_STAT_ANY), 0);
  ASSERT_GT(ix_stat_single(bg->foreground_update, 0, IX_STAT_ANY), 0);

  sw_background_clear_foreground(bg.get());
  EXPECT_EQ(ix_stat_single(bg->foreground, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_stat_single(bg->diff, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_stat_single(bg->edges, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_stat_single(bg->diff_edges, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_stat_single(bg->foreground_edges, 0, IX_STAT_ANY), 0);
  EXPECT_NE(ix_image_get_time(bg->background), 0u); // the scene is kept
  // Every block is due again.
  UpdateRects again(bg.get(), r);
  EXPECT_EQ(again.n, 1);

  sw_background_clear(bg.get());
  EXPECT_EQ(ix_image_get_time(bg->background), 0u);
  UpdateRects after_reset(bg.get(), r);
  EXPECT_EQ(after_reset.n, 1);
}

TEST(SwBackgroundClear, DebugViewsStayWithoutDebugWatch) {
  Bg bg = make_bg(64, 48);
  const ix_rect all = {0, 0, 64, 48};
  ix_image_set_rect(bg->diff, 0, &all, 65536);
  ix_image_set_rect(bg->foreground, 0, &all, 65536);
  sw_background_clear_foreground(bg.get());
  EXPECT_EQ(ix_stat_single(bg->foreground, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_stat_single(bg->diff, 0, IX_STAT_ANY), 64 * 48);
}

// ---- update rectangles -------------------------------------------------

struct RectsCase {
  const char *name;
  std::vector<ix_rect> in;
  std::vector<ix_rect> want;
};

// 70 x 52 frame: blocks of 8, 8 columns (the last 14 wide) and 6 rows (the
// last 12 high).
TEST(SwBackgroundUpdateRects, RunsAndVerticalJoins) {
  const RectsCase cases[] = {
      {"inside one block", {{10, 10, 4, 4}}, {{8, 8, 8, 8}}},
      {"spanning 3 x 3 blocks", {{4, 4, 16, 16}}, {{0, 0, 24, 24}}},
      {"last block reaches both edges", {{60, 44, 3, 3}}, {{56, 40, 14, 12}}},
      {"past the right edge", {{60, 0, 100, 8}}, {{56, 0, 14, 8}}},
      {"partly left and above: block 0", {{-5, -5, 10, 10}}, {{0, 0, 8, 8}}},
      {"overlap counts each block once", {{0, 0, 12, 4}, {4, 0, 12, 4}}, {{0, 0, 16, 8}}},
      {"stacked same columns join", {{16, 0, 8, 8}, {16, 8, 8, 8}}, {{16, 0, 8, 16}}},
      {"different widths stay apart", {{0, 0, 16, 8}, {0, 8, 8, 8}}, {{0, 0, 16, 8}, {0, 8, 8, 8}}},
      {"join finds an earlier rectangle",
       {{0, 0, 16, 16}, {32, 0, 16, 16}},
       {{0, 0, 16, 16}, {32, 0, 16, 16}}},
      {"no join across a gap row",
       {{0, 0, 16, 8}, {24, 8, 16, 8}, {0, 16, 16, 8}},
       {{0, 0, 16, 8}, {24, 8, 16, 8}, {0, 16, 16, 8}}},
      {"whole frame", {{0, 0, 70, 52}}, {{0, 0, 70, 52}}},
      {"zero width", {{8, 8, 0, 10}}, {}},
      {"zero height at the top", {{0, 0, 10, 0}}, {}},
      {"entirely left of the frame", {{-20, 0, 10, 10}}, {}},
      {"entirely above the frame", {{0, -20, 10, 10}}, {}},
      {"below the frame: clamped to the last row", {{0, 60, 10, 10}}, {{0, 40, 16, 12}}},
      {"right of the frame: clamped to the last column", {{100, 20, 5, 5}}, {{56, 16, 14, 16}}},
      {"empty next to a real one", {{0, 0, 0, 0}, {30, 30, 2, 2}}, {{24, 24, 8, 8}}},
  };
  for (const RectsCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bg bg = make_bg(70, 52);
    ASSERT_EQ(bg->blocks_cols, 8);
    ASSERT_EQ(bg->blocks_rows, 6);
    Rects in(c.in);
    UpdateRects first(bg.get(), in);
    EXPECT_EQ(first.get(), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(first.list, nullptr);
    }

    // Marked blocks are exactly those handed out, and a second request in
    // the same frame gets nothing and leaves out alone.
    int64_t marked = 0;
    for (int32_t k = 0; k < bg->blocks_rows * bg->blocks_cols; ++k)
      marked += bg->blocks[k];
    int64_t area = 0;
    for (const ix_rect &r : c.want)
      area += static_cast<int64_t>(r.width) * r.height;
    int64_t block_area = 0;
    for (int32_t br = 0; br < bg->blocks_rows; ++br)
      for (int32_t bc = 0; bc < bg->blocks_cols; ++bc)
        if (bg->blocks[br * bg->blocks_cols + bc] != 0)
          block_area += (bc == 7 ? 14 : 8) * (br == 5 ? 12 : 8);
    EXPECT_EQ(block_area, area);
    EXPECT_EQ(marked == 0, c.want.empty());
    ix_rect sentinel;
    ix_rect *sentinel_list[] = {&sentinel};
    ix_rect **out = sentinel_list;
    EXPECT_EQ(sw_background_get_update_rects(bg.get(), in.data(), in.n(), &out), 0);
    EXPECT_EQ(out, sentinel_list);
  }
}

TEST(SwBackgroundUpdateRects, OnlyBlocksNotYetComputed) {
  Bg bg = make_bg(70, 52);
  Rects first{{0, 0, 16, 16}};
  UpdateRects a(bg.get(), first);
  EXPECT_EQ(a.get(), (std::vector<ix_rect>{{0, 0, 16, 16}}));
  // A larger request gets the ring around the done blocks: a run right of
  // them in the first two rows, then a full run that cannot join it.
  Rects second{{0, 0, 24, 24}};
  UpdateRects b(bg.get(), second);
  EXPECT_EQ(b.get(), (std::vector<ix_rect>{{16, 0, 8, 16}, {0, 16, 24, 8}}));

  ix_rect **out = nullptr;
  EXPECT_EQ(sw_background_get_update_rects(bg.get(), second.data(), 0, &out), 0);
  EXPECT_EQ(sw_background_get_update_rects(bg.get(), second.data(), -3, &out), 0);
  EXPECT_EQ(sw_background_get_update_rects(bg.get(), nullptr, 2, &out), 0);
  EXPECT_EQ(out, nullptr);
}

// ---- background update -------------------------------------------------

TEST(SwBackgroundUpdate, FirstFrameIsCopiedWhateverTheSilhouettes) {
  Bg bg = make_bg(64, 48);
  scene::Rng rng(7);
  const Plane scene_plane = scene::value_noise(64, 48, 20, 230, 8, rng);
  Image img = scene::to_image(scene_plane, 1000);
  Rects silhouettes{{10, 10, 20, 20}};
  sw_background_update(bg.get(), img.get(), silhouettes.data(), silhouettes.n());
  EXPECT_EQ(read(bg->background).pixels, scene_plane.pixels);
  EXPECT_EQ(ix_image_get_time(bg->background), 1000u);

  // After a reset the scene is learned afresh: copied, not blended.
  sw_background_clear(bg.get());
  Image flat = scene::to_image(Plane(64, 48, 9), 2000);
  sw_background_update(bg.get(), flat.get(), nullptr, 0);
  EXPECT_EQ(read(bg->background).pixels, Plane(64, 48, 9).pixels);
  EXPECT_EQ(ix_image_get_time(bg->background), 2000u);
}

TEST(SwBackgroundUpdate, BlendsOutsideTheSilhouettes) {
  struct Case {
    const char *name;
    std::vector<ix_rect> silhouettes;
    std::vector<ix_rect> kept; // pixels that keep the old value
  };
  const Case cases[] = {
      {"no silhouettes", {}, {}},
      {"one silhouette", {{8, 8, 16, 12}}, {{8, 8, 16, 12}}},
      {"overlapping silhouettes",
       {{8, 8, 16, 12}, {20, 12, 10, 10}},
       {{8, 8, 16, 12}, {20, 12, 10, 10}}},
      {"empty silhouettes are skipped", {{8, 8, 0, 12}, {8, 8, 16, 0}}, {}},
      {"partly outside the frame", {{-4, 40, 20, 20}}, {{0, 40, 16, 8}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bg bg = make_bg(64, 48);
    learn(bg.get(), Plane(64, 48, 100), 1);
    Rects rects(c.silhouettes);
    Image img = scene::to_image(Plane(64, 48, 200), 2);
    sw_background_update(bg.get(), img.get(), rects.data(), rects.n());
    EXPECT_EQ(ix_image_get_time(bg->background), 2u);
    const Plane got = read(bg->background);
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        bool kept = false;
        for (const ix_rect &r : c.kept)
          kept = kept || (x >= r.x && y >= r.y && x < r.x + static_cast<int32_t>(r.width) &&
                          y < r.y + static_cast<int32_t>(r.height));
        // A tenth of the way from 100 to 200.
        ASSERT_EQ(got.at(x, y), kept ? 100 : 110) << x << "," << y;
      }
  }
}

// ---- finetuning --------------------------------------------------------

TEST(SwBackgroundFinetune, LearnsAwayFromObjectPixels) {
  Bg bg = make_bg(64, 48);
  learn(bg.get(), Plane(64, 48, 100), 1);
  Image img = scene::to_image(Plane(64, 48, 200), 2);

  // Object A: a 4 x 4 square at (20, 20), grown by 6 to (14, 14, 16, 16).
  // Object B: one pixel at (28, 34), inside A's grown rectangle's columns but
  // below it; grown by 6 its rectangle reaches up to row 28.
  scene::Shape a;
  a.x = 20;
  a.y = 20;
  a.mask = Plane(4, 4, 1);
  scene::Shape b;
  b.x = 28;
  b.y = 34;
  b.mask = Plane(1, 1, 1);
  Image ma = scene::to_mask(a, 2);
  Image mb = scene::to_mask(b, 2);
  ix_image *masks[] = {ma.get(), mb.get()};
  sw_background_finetune(bg.get(), img.get(), masks, 2, 6);

  const Plane got = read(bg->background);
  // Row 21 crosses A: learned 3..6 pixels left and right of it, not within two.
  const int want_row[] = {100, 110, 110, 110, 110, 100, 100, 100, 100,
                          100, 100, 100, 100, 110, 110, 110, 110, 100};
  for (int32_t x = 13; x <= 30; ++x)
    EXPECT_EQ(got.at(x, 21), want_row[x - 13]) << "x " << x;
  // Column 28 runs down from A's grown rectangle into B's: rows 32..36 lie
  // within two rows of B.
  for (int32_t y = 14; y <= 40; ++y) {
    const bool near_b = y >= 32 && y <= 36;
    EXPECT_EQ(got.at(28, y), near_b ? 100 : 110) << "y " << y;
  }
  EXPECT_EQ(got.at(40, 40), 100); // outside every grown rectangle
  EXPECT_EQ(ix_image_get_pixel_c(bg->object_union, 0, 21, 21), 255);
}

TEST(SwBackgroundFinetune, NothingToLearn) {
  scene::Shape far;
  far.x = 200;
  far.y = 200;
  far.mask = Plane(3, 3, 1);
  Image mask = scene::to_mask(far, 2);
  ix_image *masks[] = {mask.get()};
  const int32_t counts[] = {0, -1, 1};
  for (int32_t n : counts) {
    SCOPED_TRACE(n);
    Bg bg = make_bg(64, 48);
    learn(bg.get(), Plane(64, 48, 100), 1);
    Image img = scene::to_image(Plane(64, 48, 200), 2);
    sw_background_finetune(bg.get(), img.get(), masks, n, 4);
    EXPECT_EQ(read(bg->background).pixels, Plane(64, 48, 100).pixels);
  }
}

// ---- foreground: thresholds --------------------------------------------

// A flat difference d with a thin vertical line of extra contrast: pixels two
// columns from the line have edge support, pixels six columns away do not.
struct ThresholdCase {
  uint8_t log_scaling;
  int32_t v;     // grey level of the frame off the line
  int32_t d;     // difference to the background
  int32_t line;  // extra contrast of the line
  int32_t noise; // Q16 grey levels
  int near;      // expected foreground next to the line; -1: not asserted
  int far;
};

TEST(SwBackgroundForeground, ThresholdsAndNoiseTerm) {
  const ThresholdCase cases[] = {
      // Noise 0: main 1799 passes 7 grey levels, greedy 4626 passes 18.
      {0, 128, 6, 60, 0, 0, 0},
      {0, 128, 7, 60, 0, 1, 0},
      {0, 128, 17, 60, 0, 1, 0},
      {0, 128, 18, 60, 0, 1, 1},
      // Noise of one grey level adds 640: main 2439 (9.49 levels), greedy
      // 5266 (20.49 levels).
      {0, 128, 9, 60, kOneGreyLevel, 0, 0},
      {0, 128, 10, 60, kOneGreyLevel, 1, 0},
      {0, 128, 20, 60, kOneGreyLevel, 1, 0},
      {0, 128, 21, 60, kOneGreyLevel, 1, 1},
      // The edge threshold 2570 passes a 10-level step and does not rise
      // with the noise.
      {0, 128, 12, 10, 0, 1, 0},
      {0, 128, 12, 9, 0, 0, 0},
      {0, 128, 12, 10, kOneGreyLevel, 1, 0},
      // Logarithmic scaling: at mid grey without noise the difference keeps
      // its value and meets the unchanged thresholds.
      {1, 128, 6, 60, 0, 0, 0},
      {1, 128, 7, 60, 0, 1, 0},
      {1, 128, 18, 60, 0, 1, 1},
      // Dark pixels are more sensitive: 5 levels at grey 32 count four times.
      {1, 32, 5, 60, 0, 1, 1},
      {0, 32, 5, 60, 0, 0, 0},
      // Noise makes every pixel less sensitive.
      {1, 128, 18, 60, 4 * kOneGreyLevel, -1, 0},
  };
  const int32_t line_x = 50;
  for (const ThresholdCase &c : cases) {
    SCOPED_TRACE("log " + std::to_string(c.log_scaling) + " v " + std::to_string(c.v) + " d " +
                 std::to_string(c.d) + " line " + std::to_string(c.line) + " noise " +
                 std::to_string(c.noise));
    Bg bg = make_bg(200, 200, c.log_scaling, 0);
    learn(bg.get(), Plane(200, 200, static_cast<uint8_t>(c.v - c.d)), 1);
    Plane frame(200, 200, static_cast<uint8_t>(c.v));
    for (int32_t y = 0; y < 200; ++y)
      frame.at(line_x, y) = static_cast<uint8_t>(c.v + c.line);
    Image img = scene::to_image(frame, 2);
    // 24 x 24 stays under pyramid_min_size (30): edges at full resolution.
    Rects r{{40, 40, 24, 24}};
    sw_background_clear_foreground(bg.get());
    sw_background_update_foreground(bg.get(), img.get(), r.data(), r.n(), c.noise, 0);
    const ix_image *fg = sw_background_get_foreground(bg.get());
    EXPECT_EQ(ix_image_get_time(fg), 2u);
    EXPECT_EQ(px(fg, line_x, 52), 255); // the line itself passes the greedy threshold
    if (c.near >= 0) {
      EXPECT_EQ(px(fg, line_x + 2, 52), c.near ? 255 : 0);
    }
    EXPECT_EQ(px(fg, line_x - 2, 52), px(fg, line_x + 2, 52));
    EXPECT_EQ(px(fg, line_x + 6, 52), c.far ? 255 : 0);
    EXPECT_EQ(px(fg, line_x + 30, 52), 0); // outside the blocks asked for
  }
}

TEST(SwBackgroundForeground, RectangleWithoutMainPassIsAllBackground) {
  // Greedy below main: only a rectangle where something passes the main
  // threshold takes the greedy pixels.
  Bg bg = make_bg(200, 200, 0, 0, 30000, 1000);
  learn(bg.get(), Plane(200, 200, 100), 1);
  Plane frame(200, 200, 150);
  frame.at(88, 24) = 250;
  Image img = scene::to_image(frame, 2);
  Rects r{{16, 16, 16, 16}, {80, 16, 16, 16}};
  sw_background_update_foreground(bg.get(), img.get(), r.data(), r.n(), 0, 0);
  const ix_image *fg = sw_background_get_foreground(bg.get());
  EXPECT_EQ(count_set(fg, {16, 16, 16, 16}), 0);
  EXPECT_EQ(count_set(fg, {80, 16, 16, 16}), 16 * 16);
}

TEST(SwBackgroundForeground, NoRectanglesComputeNothing) {
  Bg bg = make_bg(64, 48);
  learn(bg.get(), Plane(64, 48, 100), 1);
  Image img = scene::to_image(Plane(64, 48, 250), 5);
  sw_background_update_foreground(bg.get(), img.get(), nullptr, 0, 0, 0);
  EXPECT_EQ(ix_stat_single(bg->foreground, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(ix_image_get_time(bg->foreground), 5u);
  Rects empty{{10, 10, 0, 5}};
  sw_background_update_foreground(bg.get(), img.get(), empty.data(), empty.n(), 0, 0);
  EXPECT_EQ(ix_stat_single(bg->foreground, 0, IX_STAT_ANY), 0);
}

// ---- foreground: once per block and frame ------------------------------

TEST(SwBackgroundForeground, EachBlockOncePerFrame) {
  DebugWatch debug;
  Bg bg = make_bg(200, 200);
  learn(bg.get(), Plane(200, 200, 100), 1);
  const ix_rect fragment = {0, 0, 16, 16};   // blocks (0..1, 0..1)
  const ix_rect silhouette = {0, 0, 32, 16}; // blocks (0..3, 0..1)

  // The foreground split asks for a fragment first, on a frame that differs
  // everywhere.
  Image differs = scene::to_image(Plane(200, 200, 160), 2);
  Rects split{fragment};
  sw_background_update_foreground(bg.get(), differs.get(), split.data(), 1, 0, 0);
  EXPECT_EQ(count_set(bg->foreground, fragment), 16 * 16);
  EXPECT_EQ(count_set(bg->foreground_update, {0, 0, 25, 25}), 4);
  EXPECT_EQ(count_set(bg->foreground_update, {0, 0, 2, 2}), 4);

  // The silhouettes come later in the same frame. Were the fragment's blocks
  // computed again with this frame, whose left part equals the background,
  // they would turn to background.
  Plane half(200, 200, 160);
  for (int32_t y = 0; y < 200; ++y)
    for (int32_t x = 0; x < 16; ++x)
      half.at(x, y) = 100;
  Image later = scene::to_image(half, 2);
  Rects silhouettes{silhouette, fragment};
  sw_background_update_foreground(bg.get(), later.get(), silhouettes.data(), 2, 0, 8);
  EXPECT_EQ(count_set(bg->foreground, fragment), 16 * 16);
  EXPECT_EQ(count_set(bg->foreground, {16, 0, 16, 16}), 16 * 16);
  EXPECT_EQ(count_set(bg->foreground, {0, 16, 200, 184}), 0);
  EXPECT_EQ(count_set(bg->foreground_update, {0, 0, 25, 25}), 8);
  EXPECT_EQ(count_set(bg->foreground_update, {0, 0, 4, 2}), 8);
  // The grey difference view shows the fragment's blocks from the first call.
  EXPECT_EQ(px(bg->diff, 4, 4), 60);
  EXPECT_EQ(px(bg->diff, 20, 4), 60);

  // Nothing is left to compute in this frame.
  sw_background_update_foreground(bg.get(), later.get(), silhouettes.data(), 2, 0, 8);
  EXPECT_EQ(count_set(bg->foreground, fragment), 16 * 16);

  // The next frame starts over: the same blocks follow the new frame.
  sw_background_clear_foreground(bg.get());
  Image next = scene::to_image(half, 3);
  sw_background_update_foreground(bg.get(), next.get(), silhouettes.data(), 2, 0, 8);
  EXPECT_EQ(count_set(bg->foreground, fragment), 0);
  EXPECT_EQ(count_set(bg->foreground, {16, 0, 16, 16}), 16 * 16);
  EXPECT_EQ(count_set(bg->foreground_update, {0, 0, 4, 2}), 8);
}

// ---- foreground: pyramid level of the edges ----------------------------

// The edge view `edges` lies one level coarser and is written only when the
// edges are examined there.
struct LevelCase {
  const char *name;
  int32_t w, h;
  std::vector<ix_rect> premarked; // blocks computed earlier in the frame
  std::vector<ix_rect> rects;
  int32_t expand;
  bool half;
};

TEST(SwBackgroundForeground, HalfResolutionForLargeObjects) {
  const LevelCase cases[] = {
      {"100 x 80, expand 8: m 72", 640, 480, {}, {{200, 200, 100, 80}}, 8, true},
      {"79 x 100, expand 8: m 71", 640, 480, {}, {{200, 200, 79, 100}}, 8, false},
      {"80 x 100, expand 8: m 72", 640, 480, {}, {{200, 200, 80, 100}}, 8, true},
      {"100 x 80, expand 9: m 71", 640, 480, {}, {{200, 200, 100, 80}}, 9, false},
      {"largest rectangle reaching it counts",
       640,
       480,
       {},
       {{210, 210, 10, 10}, {200, 200, 100, 80}},
       8,
       true},
      {"the silhouette's own size, not its overlap",
       640,
       480,
       {{200, 200, 84, 80}},
       {{200, 200, 100, 80}},
       8,
       true},
      {"12 x 12 in a 47 x 200 frame", 47, 200, {}, {{0, 0, 12, 12}}, 0, true},
      {"remaining update rectangle 4 wide",
       47,
       200,
       {{0, 0, 4, 12}, {8, 0, 4, 12}},
       {{0, 0, 12, 12}},
       0,
       false},
  };
  DebugWatch debug;
  for (const LevelCase &c : cases) {
    SCOPED_TRACE(c.name);
    Bg bg = make_bg(c.w, c.h);
    scene::Rng rng(11);
    const Plane texture = scene::value_noise(c.w, c.h, 30, 220, 6, rng);
    learn(bg.get(), texture, 1);
    Image img = scene::to_image(texture, 2);
    Rects pre(c.premarked);
    UpdateRects done(bg.get(), pre);
    Rects rects(c.rects);
    sw_background_update_foreground(bg.get(), img.get(), rects.data(), rects.n(), 0, c.expand);
    EXPECT_EQ(ix_stat_single(bg->edges, 0, IX_STAT_ANY) > 0, c.half);
  }
}

TEST(SwBackgroundForeground, ObjectSizeComesFromRectanglesReachingTheBlocks) {
  DebugWatch debug;
  Bg bg = make_bg(640, 480);
  scene::Rng rng(5);
  const Plane texture = scene::value_noise(640, 480, 30, 220, 6, rng);
  learn(bg.get(), texture, 1);
  Image img = scene::to_image(texture, 2);
  // A large silhouette and, far from it, a small one.
  Rects rects{{0, 0, 120, 100}, {400, 320, 40, 40}};
  sw_background_update_foreground(bg.get(), img.get(), rects.data(), rects.n(), 0, 8);
  EXPECT_GT(count_set(bg->edges, {0, 0, 60, 50}), 0);
  EXPECT_EQ(count_set(bg->edges, {190, 150, 40, 40}), 0);
}

// ---- foreground on a textured scene -------------------------------------

enum class Expect { Pass, LowCoverage, FalsePositives };

struct SceneCase {
  const char *name;
  uint8_t log_scaling;
  ix_rect object; // box of the elliptic object
  int32_t thresh, greedy, edges, noise_factor;
  Expect expect;
};

// Shares in units of 1/10000.
struct SceneResult {
  int64_t coverage;       // of the object's pixels, found
  int64_t false_positive; // of the silhouette's other pixels, found
  bool half;              // edges examined at half resolution
};

// 320 x 240 frame (pyramid_min_size 36), silhouettes grown by 16. The
// background is learned from eight noisy empty frames; then an object is
// pasted in and a soft shadow (14 grey levels, no sharp edge) falls on the
// left part of the silhouette, well clear of the object.
SceneResult run_scene(const SceneCase &c) {
  constexpr int32_t kW = 320;
  constexpr int32_t kH = 240;
  constexpr int32_t kExpand = 16;
  constexpr int32_t kNoise = kOneGreyLevel;
  scene::Rng rng(2024);
  const Plane ground = scene::value_noise(kW, kH, 88, 120, 12, rng);
  Bg bg = make_bg(kW, kH, c.log_scaling, 32, c.thresh, c.greedy, c.edges, c.noise_factor);
  for (uint64_t t = 1; t <= 8; ++t) {
    Plane noisy = ground;
    scene::add_noise(noisy, kNoise, rng);
    learn(bg.get(), noisy, t);
  }

  const scene::Shape object =
      scene::ellipse(c.object.x, c.object.y, static_cast<int32_t>(c.object.width),
                     static_cast<int32_t>(c.object.height));
  const Plane texture =
      scene::checker_texture(object.mask.width, object.mask.height, 4, 124, 156, 3, 2, rng);
  ix_rect silhouette = object.rect();
  ix_rect_resize(&silhouette, kExpand);
  Plane frame = ground;
  scene::paste(frame, texture, object);
  scene::shade_left(frame, silhouette.x + 10, 6, -14);
  scene::add_noise(frame, kNoise, rng);
  Image img = scene::to_image(frame, 9);

  Rects rects{silhouette};
  sw_background_clear_foreground(bg.get());
  sw_background_update(bg.get(), img.get(), rects.data(), 1);
  sw_background_update_foreground(bg.get(), img.get(), rects.data(), 1, kNoise, kExpand);

  const Plane fg = read(bg->foreground);
  int64_t object_px = 0, found = 0, other_px = 0, false_pos = 0;
  for (int32_t y = silhouette.y; y < silhouette.y + static_cast<int32_t>(silhouette.height); ++y)
    for (int32_t x = silhouette.x; x < silhouette.x + static_cast<int32_t>(silhouette.width); ++x) {
      const bool set = fg.at(x, y) != 0;
      if (object.contains(x, y)) {
        ++object_px;
        found += set;
      } else {
        ++other_px;
        false_pos += set;
      }
    }
  return {found * 10000 / object_px, false_pos * 10000 / other_px,
          ix_stat_single(bg->edges, 0, IX_STAT_ANY) > 0};
}

TEST(SwBackgroundForeground, TexturedSceneCoversTheObject) {
  // Silhouettes 96 x 80 (m = 64) and 56 x 50 (m = 34) against 36.
  const ix_rect large = {120, 80, 64, 48};
  const ix_rect small = {140, 100, 24, 18};
  const SceneCase cases[] = {
      {"large", 0, large, kThresh, kGreedy, kEdges, kNoiseFactor, Expect::Pass},
      {"large, log", 1, large, kThresh, kGreedy, kEdges, kNoiseFactor, Expect::Pass},
      {"small", 0, small, kThresh, kGreedy, kEdges, kNoiseFactor, Expect::Pass},
      {"small, log", 1, small, kThresh, kGreedy, kEdges, kNoiseFactor, Expect::Pass},
      // Thresholds set wrong on purpose: the figures must catch each.
      {"greedy at main", 0, large, kThresh, kThresh, kEdges, kNoiseFactor, Expect::FalsePositives},
      {"greedy at main, log", 1, small, kThresh, kThresh, kEdges, kNoiseFactor,
       Expect::FalsePositives},
      {"any edge change", 0, large, kThresh, kGreedy, 0, kNoiseFactor, Expect::FalsePositives},
      {"any edge change, log", 1, small, kThresh, kGreedy, 0, kNoiseFactor, Expect::FalsePositives},
      {"no edge change", 0, large, kThresh, kGreedy, 65535, kNoiseFactor, Expect::LowCoverage},
      {"no edge change, log", 1, small, kThresh, kGreedy, 65535, kNoiseFactor, Expect::LowCoverage},
      {"noise weight 256 times", 0, large, kThresh, kGreedy, kEdges, 256 * kNoiseFactor,
       Expect::LowCoverage},
  };
  DebugWatch debug;
  for (const SceneCase &c : cases) {
    SCOPED_TRACE(c.name);
    const SceneResult r = run_scene(c);
    std::printf("%-24s coverage %5lld  false positives %5lld  half %d\n", c.name,
                static_cast<long long>(r.coverage), static_cast<long long>(r.false_positive),
                r.half);
    EXPECT_EQ(r.half, c.object.width == large.width);
    switch (c.expect) {
    case Expect::Pass:
      EXPECT_GE(r.coverage, 9000);
      EXPECT_LE(r.false_positive, 200);
      break;
    case Expect::LowCoverage:
      EXPECT_LT(r.coverage, 9000);
      break;
    case Expect::FalsePositives:
      EXPECT_GT(r.false_positive, 200);
      break;
    }
  }
}

} // namespace

// ---- one-pass paths against the image-by-image ones -------------------------

// Random scene: a textured background, and a frame with brighter and darker
// patches, small steps and noise, so that every test of the foreground
// (main, greedy, edge support) passes somewhere and fails elsewhere.
std::pair<Plane, Plane> random_scene(scene::Rng &rng, int32_t w, int32_t h) {
  Plane bg = scene::value_noise(w, h, 20, 235, 7, rng);
  Plane frame = bg;
  for (int k = 0; k < 6; ++k) {
    const int32_t x0 = rng.uniform(0, w - 1), y0 = rng.uniform(0, h - 1);
    const int32_t pw = rng.uniform(3, w / 2), ph = rng.uniform(3, h / 2);
    const int32_t delta = rng.uniform(-60, 60);
    for (int32_t y = y0; y < y0 + ph && y < h; ++y)
      for (int32_t x = x0; x < x0 + pw && x < w; ++x)
        frame.at(x, y) = scene::clamp_grey(frame.at(x, y) + delta);
  }
  for (uint8_t &v : frame.pixels)
    v = scene::clamp_grey(v + rng.uniform(-4, 4));
  return {bg, frame};
}

// The foreground written in one pass per block equals the foreground of the
// image-by-image path (kept for the debug views), for both scalings, extreme
// thresholds and any noise level.
TEST(SwBackgroundForeground, OnePassEqualsImageByImagePath) {
  const int32_t thresholds[] = {-70000, 0, 1, kThresh, kGreedy, 40000, 65536, 70000};
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    scene::Rng rng(seed);
    const int32_t w = rng.uniform(20, 140), h = rng.uniform(20, 110);
    const auto [bg_plane, frame_plane] = random_scene(rng, w, h);
    const uint8_t log_scaling = static_cast<uint8_t>(rng.uniform(0, 1));
    const int32_t log_offset = rng.uniform(0, 40);
    const int32_t t_main = rng.uniform(0, 3) == 0 ? thresholds[rng.uniform(0, 7)] : kThresh;
    const int32_t t_greedy = rng.uniform(0, 3) == 0 ? thresholds[rng.uniform(0, 7)] : kGreedy;
    const int32_t t_edges = rng.uniform(0, 3) == 0 ? thresholds[rng.uniform(0, 7)] : kEdges;
    const int32_t noise = rng.uniform(0, 4) * kOneGreyLevel / 2;
    std::vector<ix_rect> list;
    for (int k = rng.uniform(1, 4); k > 0; --k)
      list.push_back({rng.uniform(-10, w - 1), rng.uniform(-10, h - 1),
                      static_cast<uint32_t>(rng.uniform(1, w)),
                      static_cast<uint32_t>(rng.uniform(1, h))});
    const int32_t expand = rng.uniform(0, 8);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " " << w << "x" << h << " log "
                                    << int(log_scaling) << " thresholds " << t_main << " "
                                    << t_greedy << " " << t_edges << " noise " << noise);
    Plane results[2];
    uint8_t luts[2][256];
    for (int debug = 0; debug < 2; ++debug) {
      const uint8_t saved = ix_watch_debug;
      ix_watch_debug = static_cast<uint8_t>(debug);
      Bg bg = make_bg(w, h, log_scaling, log_offset, t_main, t_greedy, t_edges);
      learn(bg.get(), bg_plane, 1);
      Image frame = scene::to_image(frame_plane, 2);
      Rects r{list};
      sw_background_update_foreground(bg.get(), frame.get(), r.data(), r.n(), noise, expand);
      ix_watch_debug = saved;
      results[debug] = read(bg->foreground);
      std::memcpy(luts[debug], bg->adjust_lut, 256);
    }
    ASSERT_EQ(results[0].pixels, results[1].pixels);
    if (log_scaling != 0) {
      ASSERT_EQ(std::memcmp(luts[0], luts[1], 256), 0);
    }
  }
}

// The finetuning learns exactly where some grown rectangle holds no object
// pixel of the union within two rows and columns inside that rectangle
// (brute force below), by one blend step, and nowhere else.
void finetune_against_brute_force(uint64_t first_seed, uint64_t last_seed, int max_shapes,
                                  int32_t max_side, int32_t max_expand) {
  for (uint64_t seed = first_seed; seed <= last_seed; ++seed) {
    scene::Rng rng(seed);
    const int32_t w = rng.uniform(16, 120), h = rng.uniform(16, 90);
    const auto [bg_plane, frame_plane] = random_scene(rng, w, h);
    std::vector<scene::Shape> shapes;
    for (int k = rng.uniform(1, max_shapes); k > 0; --k) {
      scene::Shape s;
      s.x = rng.uniform(-8, w - 2);
      s.y = rng.uniform(-8, h - 2);
      s.mask = Plane(rng.uniform(1, max_side), rng.uniform(1, max_side));
      for (uint8_t &v : s.mask.pixels)
        v = rng.uniform(0, 2) == 0 ? 255 : 0;
      shapes.push_back(s);
    }
    const int32_t expand = rng.uniform(0, max_expand);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " " << w << "x" << h << " expand "
                                    << expand);
    Bg bg = make_bg(w, h);
    learn(bg.get(), bg_plane, 1);
    Image frame = scene::to_image(frame_plane, 2);
    std::vector<Image> masks;
    std::vector<ix_image *> ptrs;
    for (const scene::Shape &s : shapes) {
      masks.push_back(scene::to_mask(s, 2));
      ptrs.push_back(masks.back().get());
    }
    sw_background_finetune(bg.get(), frame.get(), ptrs.data(), static_cast<int32_t>(ptrs.size()),
                           expand);

    auto object = [&](int32_t x, int32_t y) {
      for (const scene::Shape &s : shapes)
        if (s.contains(x, y))
          return true;
      return false;
    };
    Plane want = bg_plane;
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        bool learns = false;
        for (const scene::Shape &s : shapes) {
          const int64_t rx0 = std::max<int64_t>(0, s.x - expand);
          const int64_t ry0 = std::max<int64_t>(0, s.y - expand);
          const int64_t rx1 = std::min<int64_t>(w, s.x + s.mask.width + expand);
          const int64_t ry1 = std::min<int64_t>(h, s.y + s.mask.height + expand);
          if (x < rx0 || x >= rx1 || y < ry0 || y >= ry1)
            continue;
          bool near = false;
          for (int32_t dy = -2; dy <= 2 && !near; ++dy)
            for (int32_t dx = -2; dx <= 2 && !near; ++dx) {
              const int64_t qx = x + dx, qy = y + dy;
              near = qx >= rx0 && qx < rx1 && qy >= ry0 && qy < ry1 &&
                     object(static_cast<int32_t>(qx), static_cast<int32_t>(qy));
            }
          learns = learns || !near;
        }
        if (!learns)
          continue;
        // One step of 0.1 toward the frame, half away from zero, at least one.
        const int32_t a = bg_plane.at(x, y), b = frame_plane.at(x, y);
        const int32_t d = b > a ? b - a : a - b;
        int32_t step = (d * 6554 + 32768) >> 16;
        step = step > 0 ? step : (d != 0 ? 1 : 0);
        want.at(x, y) = static_cast<uint8_t>(b > a ? a + step : a - step);
      }
    ASSERT_EQ(read(bg->background).pixels, want.pixels);
  }
}

TEST(SwBackgroundFinetune, LearnsWhereTheBruteForceSays) {
  finetune_against_brute_force(1, 30, 4, 30, 12);
}

// ---- many overlapping rectangles -----------------------------------------

// Up to 40 random rectangles, many overlapping, some empty or beyond the
// frame: two requests in one frame hand out exactly the blocks each reaches
// that the earlier one did not (block indices clamped to the grid), each
// block once; the update keeps every pixel of the silhouettes' union (clipped
// to the frame) and blends every other one.
TEST(SwBackgroundManyRectangles, BlocksAndLearningFollowTheUnion) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    scene::Rng rng(seed);
    const int32_t w = rng.uniform(1, 150), h = rng.uniform(1, 110);
    Bg bg = make_bg(w, h);
    const int32_t s = bg->block_size, cols = bg->blocks_cols, rows = bg->blocks_rows;
    auto random_rects = [&] {
      std::vector<ix_rect> v;
      for (int k = rng.uniform(1, 40); k > 0; --k)
        v.push_back({rng.uniform(-20, w + 5), rng.uniform(-20, h + 5),
                     static_cast<uint32_t>(rng.uniform(0, w)),
                     static_cast<uint32_t>(rng.uniform(0, h))});
      return v;
    };
    SCOPED_TRACE(testing::Message() << "seed " << seed << " " << w << "x" << h);
    std::vector<uint8_t> done(static_cast<size_t>(rows) * cols, 0);
    for (int call = 0; call < 2; ++call) {
      const std::vector<ix_rect> list = random_rects();
      std::vector<uint8_t> want(done.size(), 0);
      for (const ix_rect &r : list) {
        const int64_t x1 = static_cast<int64_t>(r.x) + r.width - 1;
        const int64_t y1 = static_cast<int64_t>(r.y) + r.height - 1;
        if (r.width == 0 || r.height == 0 || x1 < 0 || y1 < 0)
          continue;
        auto block = [](int64_t v, int64_t side, int32_t n) {
          return std::clamp<int64_t>(v / side, 0, n - 1);
        };
        for (int64_t br = block(r.y, s, rows); br <= block(y1, s, rows); ++br)
          for (int64_t bc = block(r.x, s, cols); bc <= block(x1, s, cols); ++bc)
            want[static_cast<size_t>(br * cols + bc)] = done[br * cols + bc] == 0;
      }
      Rects in(list);
      UpdateRects got(bg.get(), in);
      std::vector<int64_t> handed(done.size(), 0);
      for (const ix_rect &r : got.get())
        for (int32_t y = r.y; y < r.y + static_cast<int32_t>(r.height); ++y)
          for (int32_t x = r.x; x < r.x + static_cast<int32_t>(r.width); ++x) {
            const size_t k = static_cast<size_t>(std::min(y / s, rows - 1) * cols +
                                                 std::min(x / s, cols - 1));
            ASSERT_TRUE(x >= 0 && y >= 0 && x < w && y < h) << x << "," << y;
            ++handed[k];
          }
      for (size_t k = 0; k < done.size(); ++k) {
        const int64_t bw = static_cast<int64_t>(k % cols) == cols - 1 ? w - (cols - 1) * s : s;
        const int64_t bh = static_cast<int64_t>(k / cols) == rows - 1 ? h - (rows - 1) * s : s;
        ASSERT_EQ(handed[k], want[k] != 0 ? bw * bh : 0) << "block " << k << " call " << call;
        done[k] = static_cast<uint8_t>(done[k] | want[k]);
      }
    }

    const std::vector<ix_rect> silhouettes = random_rects();
    learn(bg.get(), Plane(w, h, 100), 1);
    Rects rects(silhouettes);
    Image img = scene::to_image(Plane(w, h, 200), 2);
    sw_background_update(bg.get(), img.get(), rects.data(), rects.n());
    const Plane got = read(bg->background);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        bool kept = false;
        for (const ix_rect &r : silhouettes)
          kept = kept || (x >= r.x && y >= r.y && x < r.x + static_cast<int64_t>(r.width) &&
                          y < r.y + static_cast<int64_t>(r.height));
        ASSERT_EQ(got.at(x, y), kept ? 100 : 110) << x << "," << y;
      }
  }
}

// Many objects whose grown rectangles overlap, meet the frame's borders or
// cover it: the same brute force.
TEST(SwBackgroundManyRectangles, FinetuningWhereTheBruteForceSays) {
  finetune_against_brute_force(31, 70, 24, 40, 40);
}
