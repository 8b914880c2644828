/*
 * Checks the object model of sw_model.h with small synthetic masks whose areas, centroids and
 * shifts can be worked out by hand. Helpers build masks, models and arrays of motion crops. The
 * tests then go from creation, copying and queries to velocity, merging and dominance, and finish
 * with updates from motion and from foreground. Many tests write model fields directly to isolate
 * one rule, so a stored area may deliberately disagree with the mask it belongs to. Positions,
 * velocities and time steps are mostly Q12 integers, where 4096 stands for one, while timestamps
 * are nanoseconds.
 */
#include "sw_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sw_tools.h"
#include "test_masks.h"

namespace {

using sw_test::Image;

// Lets unique_ptr release models through sw_model_delete, so a test that leaves early on a failed
// ASSERT still frees its models.
struct ModelDeleter {
  void operator()(sw_model *model) const { sw_model_delete(model); }
};
using Model = std::unique_ptr<sw_model, ModelDeleter>;

using Art = sw_test::Rows;

// One second rather than zero, because several tests subtract 40 or 100 ms from it and the
// unsigned result must not wrap.
constexpr uint64_t kT0 = 1000000000; // ns
constexpr uint64_t kMs = 1000000;    // ns
constexpr int32_t kPx = 4096;        // one pixel, Q12

// Binary mask from ASCII art ('#' set, anything else clear) at (x, y).
Image art(const Art &rows, int32_t x, int32_t y, uint64_t time = kT0) {
  return sw_test::art(rows, x, y, time);
}

// A mask on rectangle r (frame pixels), all set or all clear.
Image block(const ix_rect &r, bool set, uint64_t time = kT0) {
  return sw_test::filled(r, set, time);
}

// Sets rectangle r (frame pixels) in image.
void paint(ix_image *image, const ix_rect &r) {
  // The fill call takes coordinates relative to the image, so the image's own frame position is
  // subtracted first. For an image at (20, 20), frame rectangle (22, 22, 4, 4) becomes (2, 2, 4,
  // 4).
  const ix_rect local = {r.x - ix_image_get_xpos(image), r.y - ix_image_get_ypos(image), r.width,
                         r.height};
  ix_image_set_rect(image, 0, &local, 65536);
}

Model model_of(const ix_image *mask) {
  return Model(sw_model_create(mask));
}

Model block_model(const ix_rect &r, uint64_t time = kT0) {
  // The mask is destroyed when this function returns. That is fine because a model keeps its own
  // mask, which DescribesTheMask checks.
  Image mask = block(r, true, time);
  return model_of(mask.get());
}

// The malloc'ed crops array that the foreground update takes over.
ix_image **crops_of(std::initializer_list<ix_rect> rects, uint64_t time) {
  // With no rectangles the update gets a null array together with a count of zero.
  if (rects.size() == 0) {
    return nullptr;
  }
  // Both the array and the images in it change owner at the update call, so a test must not free
  // or reuse them afterwards. The array comes from malloc, not new, to match that contract.
  auto **crops = static_cast<ix_image **>(std::malloc(rects.size() * sizeof(ix_image *)));
  size_t i = 0;
  for (const ix_rect &r : rects) {
    // release() gives up the unique_ptr's hold; without it the image would be destroyed at the end
    // of this statement and the array would hold a dangling pointer.
    crops[i++] = block(r, true, time).release();
  }
  return crops;
}

// An empty 100 x 100 foreground at time t.
Image frame_foreground(uint64_t t) {
  return block({0, 0, 100, 100}, false, t);
}

bool same_rect(const ix_rect &a, const ix_rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// ---- record, creation, copy, queries ---------------------------------------

TEST(ModelCreate, DescribesTheMask) {
  Image image = art({"##########"}, 5, 7);
  Model m = model_of(image.get());
  ASSERT_NE(m, nullptr);
  // The model must hold a mask of its own, so the caller may change or free the source image.
  EXPECT_NE(m->mask, image.get());
  EXPECT_EQ(m->area, 10);
  // The smoothed area is kept in Q12: 10 pixels * 4096 = 40960. The getter on the next line
  // converts it back to whole pixels.
  EXPECT_EQ(m->area_during_motion, 40960);
  EXPECT_EQ(sw_model_get_area_during_motion(m.get()), 10);
  EXPECT_EQ(m->area_motion, 10);
  EXPECT_EQ(m->mask_segment_count, -1);
  EXPECT_EQ(m->velocity_samples, 0);
  // Both constants are Q12: 205 / 4096 is about 0.05, the weight of a new area in the smoothed
  // one, and 2048 / 4096 is the 0.5 s for which an unseen object is held.
  EXPECT_EQ(m->area_smoothing, 205);
  EXPECT_EQ(m->hold_max, 2048);
  EXPECT_EQ(m->time_observed, kT0);
  EXPECT_EQ(sw_model_get_time(m.get()), kT0);
  EXPECT_EQ(sw_model_is_missing(m.get()), 0);
  EXPECT_TRUE(same_rect(m->rect, ix_rect{5, 7, 10, 1}));
  EXPECT_EQ(m->centroid.x, 9 * kPx + kPx / 2); // pixels 5..14
  EXPECT_EQ(m->centroid.y, 7 * kPx);
  EXPECT_EQ(m->centroid_previous.x, m->centroid.x);
  EXPECT_EQ(m->centroid_previous.y, m->centroid.y);

  // A mask without set pixels has no mean position. The centroid is then (0, 0), not the mask's
  // corner at (3, 3), and creation still succeeds.
  Image empty = block({3, 3, 4, 4}, false);
  Model e = model_of(empty.get());
  EXPECT_EQ(e->area, 0);
  EXPECT_EQ(e->centroid.x, 0);
  EXPECT_EQ(e->centroid.y, 0);
  EXPECT_EQ(sw_model_create(nullptr), nullptr);
}

TEST(ModelCopy, CopiesStateButOwnsItsMaskAndKeepsItsConstants) {
  Image image = art({"###", "##."}, 10, 20);
  Model src = model_of(image.get());
  // Each field gets a value that could not result from measuring the mask again, so a copy that
  // recomputed the state instead of taking it over would fail. The mask has 5 pixels, for example,
  // while area is set to 77.
  src->mask_segment_count = 3;
  src->rect = ix_rect{8, 18, 9, 9};
  src->centroid_previous = ix_point{1, 2};
  src->centroid = ix_point{3, 4};
  src->area = 77;
  src->area_during_motion = 12345;
  src->area_motion = 66;
  src->velocity_samples = 4;
  for (int32_t i = 0; i < SW_MODEL_VELOCITY_HISTORY; ++i) {
    src->velocity_history_x[i] = 10 + i;
    src->velocity_history_y[i] = -20 - i;
  }
  src->velocity = ix_point{-5, 6};
  // The last observation is now older than the mask's timestamp, which is what makes a model count
  // as missing; the copy must report the same.
  src->time_observed = kT0 - 40 * kMs;
  // These two are deliberately spoiled. The copy is expected to show 205 and 2048 again, since it
  // gets the constants of a new model and not those of its source.
  src->area_smoothing = 1;
  src->hold_max = 1;

  Model copy(sw_model_copy(src.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->mask, src->mask);
  EXPECT_TRUE(same_rect(ix_image_get_rect(copy->mask), ix_image_get_rect(src->mask)));
  EXPECT_EQ(sw_tools_get_pixel_area(copy->mask), 5);
  EXPECT_EQ(copy->mask_segment_count, 3);
  EXPECT_TRUE(same_rect(copy->rect, src->rect));
  EXPECT_EQ(copy->centroid_previous.y, 2);
  EXPECT_EQ(copy->centroid.x, 3);
  EXPECT_EQ(copy->area, 77);
  EXPECT_EQ(copy->area_during_motion, 12345);
  EXPECT_EQ(copy->area_motion, 66);
  EXPECT_EQ(copy->velocity_samples, 4);
  EXPECT_EQ(copy->velocity_history_x[6], 16);
  EXPECT_EQ(copy->velocity_history_y[0], -20);
  EXPECT_EQ(copy->velocity.x, -5);
  EXPECT_EQ(copy->velocity.y, 6);
  EXPECT_EQ(copy->time_observed, kT0 - 40 * kMs);
  EXPECT_EQ(sw_model_is_missing(copy.get()), 1);
  EXPECT_EQ(copy->area_smoothing, 205);
  EXPECT_EQ(copy->hold_max, 2048);
  EXPECT_EQ(sw_model_copy(nullptr), nullptr);
}

// Outputs are preset to nonzero values to show who writes them. The rectangle getter returns 0 and
// leaves its output alone, whereas the centroid and velocity getters write zeros. The calls at the
// end have no result to compare; they only have to return.
TEST(ModelQueries, NullAnswersZeroNullOrMissing) {
  ix_point p{7, 7};
  ix_rect r{1, 2, 3, 4};
  EXPECT_EQ(sw_model_get_mask(nullptr), nullptr);
  EXPECT_EQ(sw_model_get_mask_segment_count(nullptr), 0);
  EXPECT_EQ(sw_model_get_rect(nullptr, &r), 0);
  EXPECT_TRUE(same_rect(r, ix_rect{1, 2, 3, 4}));
  EXPECT_EQ(sw_model_get_time(nullptr), 0u);
  EXPECT_EQ(sw_model_get_area(nullptr), 0);
  EXPECT_EQ(sw_model_get_area_motion(nullptr), 0);
  EXPECT_EQ(sw_model_get_area_during_motion(nullptr), 0);
  EXPECT_EQ(sw_model_get_coverage(nullptr), 0);
  EXPECT_EQ(sw_model_get_coverage_motion(nullptr), 0);
  sw_model_get_centroid(nullptr, &p);
  EXPECT_EQ(p.x, 0);
  p = ix_point{7, 7};
  sw_model_get_centroid_previous(nullptr, &p);
  EXPECT_EQ(p.y, 0);
  p = ix_point{7, 7};
  sw_model_get_velocity(nullptr, &p, 1);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(sw_model_is_missing(nullptr), 1);
  sw_model_set_mask_segment_count(nullptr, 3);
  sw_model_inherit_velocity(nullptr, nullptr);
  sw_model_predict(nullptr, 4096);
  sw_model_delete(nullptr);
}

TEST(ModelQueries, RectIsTheUnionOfMaskAndStoredRect) {
  Model m = block_model({10, 10, 5, 5});
  // The mask spans x 10 to 15 and y 10 to 15, the stored rectangle x 12 to 22 and y 4 to 7.
  // Together they span x 10 to 22 and y 4 to 15, hence 12 x 11 at (10, 4).
  m->rect = ix_rect{12, 4, 10, 3};
  ix_rect r;
  ASSERT_EQ(sw_model_get_rect(m.get(), &r), 1);
  EXPECT_TRUE(same_rect(r, ix_rect{10, 4, 12, 11}));
}

TEST(ModelQueries, AreaDuringMotionRoundsHalvesUp) {
  Model m = block_model({0, 0, 2, 2});
  // Pairs of Q12 input and whole pixels: 2048 is exactly 0.5 and gives 1, 2047 lies just below and
  // gives 0, and 6144 is 1.5 and gives 2.
  const int32_t cases[][2] = {{2048, 1}, {2047, 0}, {6144, 2}, {40960, 10}, {0, 0}};
  for (const auto &c : cases) {
    m->area_during_motion = c[0];
    EXPECT_EQ(sw_model_get_area_during_motion(m.get()), c[1]) << c[0];
  }
}

// Coverage divides by width * height * 4096, which leaves 32 bits from 2^19
// pixels on; the shares must stay right for large frames too.
TEST(ModelQueries, CoverageIsTheShareOfTheRectangle) {
  struct Case {
    ix_rect rect;
    int32_t area, area_motion;
    int32_t coverage, coverage_motion;
  };
  // Shares are Q12: 50 of 100 pixels is 2048. One of 3 pixels is 1365.33 and becomes 1365, two of
  // 3 is 2730.67 and becomes 2731. For 1024 x 1024 the product with 4096 is 2^32, one more than 32
  // bits can hold.
  const Case cases[] = {
      {{0, 0, 10, 10}, 50, 25, 2048, 1024},
      {{0, 0, 10, 10}, 150, 0, 6144, 0}, // not clamped
      {{0, 0, 3, 1}, 1, 2, 1365, 2731},  // rounded to nearest
      {{0, 0, 0, 5}, 50, 50, 0, 0},      // empty rectangle
      {{0, 0, 1024, 1024}, 524288, 1048576, 2048, 4096},
      {{0, 0, 2048, 1536}, 3145728, 786432, 4096, 1024},
  };
  for (const Case &c : cases) {
    // The mask only supplies the rectangle. Its pixels stay clear because both areas are written
    // by hand below.
    Image mask = block(c.rect, false);
    Model m = model_of(mask.get());
    m->area = c.area;
    m->area_motion = c.area_motion;
    EXPECT_EQ(sw_model_get_coverage(m.get()), c.coverage) << c.rect.width << "x" << c.rect.height;
    EXPECT_EQ(sw_model_get_coverage_motion(m.get()), c.coverage_motion)
        << c.rect.width << "x" << c.rect.height;
  }
}

TEST(ModelQueries, InsideMeansTheSecondRectangleAddsNothing) {
  struct Case {
    ix_rect b;
    int32_t inside;
  };
  const ix_rect a = {10, 10, 8, 6};
  // An identical rectangle counts as inside. The four cases with 0 are the same size shifted by
  // one pixel to each side, so that each edge is tested on its own.
  const Case cases[] = {
      {{10, 10, 8, 6}, 1}, {{12, 11, 3, 3}, 1}, {{9, 10, 8, 6}, 0},
      {{11, 10, 8, 6}, 0}, {{10, 9, 8, 6}, 0},  {{10, 11, 8, 6}, 0},
  };
  Model ma = block_model(a);
  for (const Case &c : cases) {
    Model mb = block_model(c.b);
    // The order of arguments matters: the first model is the container, the second the one that
    // may lie within it.
    EXPECT_EQ(sw_model_is_inside(ma.get(), mb.get()), c.inside)
        << c.b.x << "," << c.b.y << " " << c.b.width << "x" << c.b.height;
  }
}

TEST(ModelVelocity, RawAndFilteredAndInherited) {
  Model src = block_model({0, 0, 4, 4});
  Model dst = block_model({20, 20, 2, 2});
  ix_point v{9, 9};
  sw_model_get_velocity(dst.get(), &v, 0);
  EXPECT_EQ(v.x, 0);
  EXPECT_EQ(v.y, 0);

  // The newest sample (100) and the filtered velocity (350) differ on purpose, so the two modes of
  // the getter can be told apart: flag 1 reads the filtered value, flag 0 the entry at index 0 of
  // the history.
  for (int32_t i = 0; i < SW_MODEL_VELOCITY_HISTORY; ++i) {
    src->velocity_history_x[i] = 100 * (i + 1);
    src->velocity_history_y[i] = -100 * (i + 1);
  }
  src->velocity_samples = 6;
  src->velocity = ix_point{350, -350};
  sw_model_inherit_velocity(dst.get(), src.get());
  sw_model_get_velocity(dst.get(), &v, 1);
  EXPECT_EQ(v.x, 350);
  EXPECT_EQ(v.y, -350);
  sw_model_get_velocity(dst.get(), &v, 0);
  EXPECT_EQ(v.x, 100);
  EXPECT_EQ(v.y, -100);
  EXPECT_EQ(dst->velocity_samples, 6);
  EXPECT_EQ(dst->velocity_history_y[6], -700);
  EXPECT_EQ(dst->area, 4); // nothing else is taken over
}

TEST(ModelPredict, MovesByTheDampedVelocity) {
  struct Case {
    const char *name;
    ix_point velocity; // Q12 px/s
    int32_t dt;        // Q12 s
    bool missing;
    int32_t area_motion; // of an area of 64
    int32_t dx, dy;
  };
  // The shift is velocity times dt, scaled down when little of the object moved. With 8 of 64
  // pixels moving the share is 1/8, its cube root 1/2, and 10 pixels become 5. A motion area above
  // the model's area does not speed it up. Half pixels round towards positive: +0.5 gives 1, but
  // -0.5 gives 0. In the last case 164 / 4096 s at 100 px/s is 4.004 pixels, so 4.
  const Case cases[] = {
      {"full speed", {10 * kPx, -4 * kPx}, 4096, false, 64, 10, -4},
      {"more motion than area", {10 * kPx, -4 * kPx}, 4096, false, 100, 10, -4},
      {"missing: half speed", {10 * kPx, -4 * kPx}, 4096, true, 64, 5, -2},
      {"an eighth moved: cube root halves", {10 * kPx, 0}, 4096, false, 8, 5, 0},
      {"zero velocity", {0, 0}, 4096, false, 64, 0, 0},
      {"under half a pixel", {1638, -1638}, 4096, false, 64, 0, 0},
      {"half a pixel rounds up", {2048, -2048}, 4096, false, 64, 1, 0},
      {"40 ms at 100 px/s", {100 * kPx, 0}, 164, false, 64, 4, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = block_model({20, 30, 8, 8});
    // The stored rectangle is larger than the mask, so the test shows that both are moved by the
    // same whole-pixel shift.
    m->rect = ix_rect{18, 28, 12, 12};
    m->velocity = c.velocity;
    m->area_motion = c.area_motion;
    if (c.missing) {
      // Puts the last observation before the mask's time, which marks the model as missing.
      m->time_observed = kT0 - 100 * kMs;
    }
    sw_model_predict(m.get(), c.dt);
    EXPECT_EQ(ix_image_get_xpos(m->mask), 20 + c.dx);
    EXPECT_EQ(ix_image_get_ypos(m->mask), 30 + c.dy);
    EXPECT_EQ(m->rect.x, 18 + c.dx);
    EXPECT_EQ(m->rect.y, 28 + c.dy);
    EXPECT_EQ(m->area, 64);
  }
}

// ---- velocity filter, merge, dominance -------------------------------------

TEST(ModelFilterVelocity, DampsTheFirstSamplesThenAveragesTheMiddle) {
  struct Case {
    const char *name;
    std::vector<int32_t> before; // history before the call, newest first
    int32_t sample, n, result;
    std::vector<int32_t> after;
  };
  // The new sample goes in at the front and the oldest entry drops out before the average is
  // formed. In the first case 999 is lost and the sorted values 10 to 70 have 30, 40 and 50 in the
  // middle, mean 40. A single sample is averaged as if two zeros stood beside it: 5 / 3 is 1.67
  // and rounds to 2, and -5 gives -2. Four samples use the newest three: 0, 10 and 20 give 10.
  const Case cases[] = {
      {"seven samples: mean of the middle three",
       {10, 60, 20, 50, 30, 40, 999},
       70,
       7,
       40,
       {70, 10, 60, 20, 50, 30, 40}},
      {"first sample damped to a third", {0, 0, 0, 0, 0, 0, 0}, 5, 1, 2, {5, 0, 0, 0, 0, 0, 0}},
      {"negative halves round away from zero",
       {0, 0, 0, 0, 0, 0, 0},
       -5,
       1,
       -2,
       {-5, 0, 0, 0, 0, 0, 0}},
      {"three samples", {30, 60, 0, 0, 0, 0, 0}, 90, 3, 60, {90, 30, 60, 0, 0, 0, 0}},
      {"five samples: the oldest is left out",
       {8, 8, 8, 800, 0, 0, 0},
       8,
       5,
       8,
       {8, 8, 8, 8, 800, 0, 0}},
      {"four samples: newest three",
       {10, 20, 600, 0, 0, 0, 0},
       0,
       4,
       10,
       {0, 10, 20, 600, 0, 0, 0}},
      {"six samples: newest five", {1, 2, 3, 4, 500, 0, 0}, 0, 6, 2, {0, 1, 2, 3, 4, 500, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The filter changes the history in place, so it works on a copy and the shifted result is
    // compared as well.
    std::vector<int32_t> history = c.before;
    EXPECT_EQ(sw_model_filter_velocity(history.data(), c.sample, c.n), c.result);
    EXPECT_EQ(history, c.after);
  }
}

TEST(ModelMerge, WeighsByAreaAndDescribesBothBlobs) {
  Model dst = block_model({0, 0, 6, 5}, kT0);               // 30 pixels
  Model src = block_model({20, 10, 10, 1}, kT0 - 40 * kMs); // 10 pixels
  ASSERT_EQ(dst->area, 30);
  ASSERT_EQ(src->area, 10);
  dst->velocity = ix_point{4096, -8192};
  src->velocity = ix_point{0, 4096};
  dst->velocity_samples = 2;
  src->velocity_samples = 5;
  for (int32_t i = 0; i < SW_MODEL_VELOCITY_HISTORY; ++i) {
    dst->velocity_history_x[i] = 100 * (i + 1);
    src->velocity_history_x[i] = 1000 * (i + 1);
  }
  dst->area_motion = 7;
  src->area_motion = 5;
  dst->mask_segment_count = 2;
  dst->centroid_previous = ix_point{-1, -1};
  // Saved before the merge, because the merged model must take its old centroid as the previous
  // one, replacing the (-1, -1) set above.
  const ix_point dst_centroid = dst->centroid;

  sw_model_merge(dst.get(), src.get());
  // Weights 3072 and 1024.
  EXPECT_EQ(dst->velocity.x, 3072);
  // Three quarters of -8192 plus one quarter of 4096.
  EXPECT_EQ(dst->velocity.y, -6144 + 1024);
  const std::vector<int32_t> hx(dst->velocity_history_x,
                                dst->velocity_history_x + SW_MODEL_VELOCITY_HISTORY);
  // dst has 2 valid samples and src has 5. The first two entries are weighted mixes, such as 0.75
  // * 100 + 0.25 * 1000 = 325. Entries 2 to 4 are valid in src alone and are taken unweighted. The
  // last two are cleared, although both arrays held numbers there.
  EXPECT_EQ(hx, (std::vector<int32_t>{75 + 250, 150 + 500, 3000, 4000, 5000, 0, 0}));
  // The larger of the two sample counts, 2 and 5.
  EXPECT_EQ(dst->velocity_samples, 5);

  EXPECT_EQ(dst->area, 40);
  EXPECT_EQ(sw_tools_get_pixel_area(dst->mask), 40);
  EXPECT_TRUE(same_rect(ix_image_get_rect(dst->mask), ix_rect{0, 0, 30, 11}));
  EXPECT_TRUE(same_rect(dst->rect, ix_rect{0, 0, 30, 11}));
  // The segment count of 2 set above no longer describes the joined mask, so it returns to the -1
  // of a new model.
  EXPECT_EQ(dst->mask_segment_count, -1);
  // The smoothed areas are averaged, not added, unlike area and area_motion: 30 and 10 pixels give
  // 20 pixels in Q12.
  EXPECT_EQ(dst->area_during_motion, (30 + 10) * 4096 / 2);
  EXPECT_EQ(dst->area_motion, 12);
  EXPECT_EQ(dst->centroid_previous.x, dst_centroid.x);
  EXPECT_EQ(dst->centroid_previous.y, dst_centroid.y);
  EXPECT_EQ(dst->centroid.x, 8 * kPx); // (30 * 2.5 + 10 * 24.5) / 40
  EXPECT_EQ(dst->centroid.y, 4 * kPx); // (30 * 2 + 10 * 10) / 40
  // The older of the two observation times is kept, so the merged model does not look more
  // recently seen than its older part.
  EXPECT_EQ(dst->time_observed, kT0 - 40 * kMs);
  // src is left alone.
  EXPECT_EQ(src->area, 10);
  EXPECT_EQ(src->velocity_history_x[0], 1000);
}

// Weights from areas of 2^19 pixels and more must not wrap; two empty
// models weigh half each.
TEST(ModelMerge, VelocityWeights) {
  struct Case {
    int32_t a_d, a_s;
    int32_t v_d, v_s, v;
  };
  // Velocities are weighted by the stored areas: 3 to 1 gives 0.75 * 4096 = 3072, and a dst with
  // area 0 next to a src with 10 takes the velocity of src entirely.
  const Case cases[] = {
      {30, 10, 4096, 0, 3072},
      {3 * 524288, 524288, 4096, 0, 3072},
      {0, 0, 100, 300, 50 + 150},
      {0, 10, 4096, 8192, 8192},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.a_d << " + " << c.a_s);
    Image empty = block({0, 0, 4, 4}, false);
    Model dst = model_of(empty.get());
    Model src = model_of(empty.get());
    dst->area = c.a_d;
    src->area = c.a_s;
    // The y component is the negated x, so the same weights are checked for negative velocities
    // too.
    dst->velocity = ix_point{c.v_d, -c.v_d};
    src->velocity = ix_point{c.v_s, -c.v_s};
    sw_model_merge(dst.get(), src.get());
    EXPECT_EQ(dst->velocity.x, c.v);
    EXPECT_EQ(dst->velocity.y, -c.v);
    EXPECT_EQ(dst->area, 0); // recounted from the merged (empty) masks
  }
}

TEST(ModelDominant, BeatsFactorTimesEveryOther) {
  struct Case {
    std::vector<int32_t> areas;
    int32_t factor, index;
  };
  // The winner must be strictly larger than factor times each other area. 30 beats 2 * 12, and 21
  // beats 2 * 10, but 20 only equals 2 * 10 and gives -1, as do two zeros. A single model has no
  // rival and wins; an empty list gives -1.
  const Case cases[] = {
      {{10, 30, 12}, 2, 1}, {{10, 20}, 2, -1}, {{10}, 2, 0},           {{}, 2, -1},
      {{21, 10}, 2, 0},     {{0, 0}, 2, -1},   {{5, 9, 30, 14}, 2, 2},
  };
  for (const Case &c : cases) {
    std::vector<Model> owned;
    std::vector<sw_model *> models;
    for (int32_t a : c.areas) {
      owned.push_back(block_model({0, 0, 1, 1}));
      owned.back()->area = a;
      models.push_back(owned.back().get());
    }
    EXPECT_EQ(sw_model_get_index_of_dominant(models.data(), static_cast<int32_t>(models.size()),
                                             c.factor),
              c.index)
        << ::testing::PrintToString(c.areas);
  }
  EXPECT_EQ(sw_model_get_index_of_dominant(nullptr, 3, 2), -1);
}

// ---- update from motion ------------------------------------------------------

TEST(ModelUpdateUsingMotion, NullMotionOnlyClearsTheMotionArea) {
  Model m = block_model({0, 0, 10, 10});
  sw_model_update_using_motion(m.get(), nullptr);
  EXPECT_EQ(m->area_motion, 0);
  EXPECT_TRUE(same_rect(m->rect, ix_rect{0, 0, 10, 10}));
  EXPECT_EQ(m->area, 100);
}

TEST(ModelUpdateUsingMotion, MotionInsideTakesTheRectButDoesNotMoveTheMask) {
  Model m = block_model({0, 0, 10, 10});
  // The motion lies wholly within the mask and around nearly the same centre, so no shift is
  // needed to cover it.
  Model motion = block_model({3, 3, 4, 4});
  sw_model_update_using_motion(m.get(), motion.get());
  EXPECT_TRUE(same_rect(m->rect, ix_rect{3, 3, 4, 4}));
  EXPECT_EQ(m->area_motion, 16);
  EXPECT_TRUE(same_rect(ix_image_get_rect(m->mask), ix_rect{0, 0, 10, 10}));
}

// A 10 x 10 model at the origin and motion whose centroid lies 8 pixels to
// the right (or left). Smaller motion pulls by its share of the area; the
// mask moves by that or by the alignment to the motion's rectangle,
// whichever is smaller.
TEST(ModelUpdateUsingMotion, MovesTheMaskByTheSmallerOfPullAndAlignment) {
  struct Case {
    const char *name;
    ix_rect motion;
    int32_t centroid_dx; // pixels
    int32_t shift;
    int32_t area, motion_area; // stored areas; 0 keeps the masks' counts
  };
  // Pull is the centroid distance times motion area over model area; alignment is the shift that
  // brings the mask's edge to the motion's outer edge. In the first case the pull is 8 * 50 / 100
  // = 4, while the right edge must go from 10 to 13, so 3 wins. In the opposite case the pull is
  // -3 and the alignment +3: on a tie in size the pull decides, direction included.
  const Case cases[] = {
      {"half the area halves 8 to 4; aligning needs 3", {8, 0, 5, 10}, 8, 3, 0, 0},
      {"aligning needs 5: the pull of 4 wins", {10, 0, 5, 10}, 8, 4, 0, 0},
      {"equal area: the full pull, alignment 12", {12, 0, 10, 10}, 8, 8, 0, 0},
      {"to the left, aligning needs 3", {-3, 0, 5, 10}, -8, -3, 0, 0},
      {"to the left, aligning needs 6", {-6, 0, 5, 10}, -8, -4, 0, 0},
      {"alignment as far as the pull but opposite: the pull", {8, 0, 5, 10}, -6, -3, 0, 0},
      // The area ratio is formed in 64 bits.
      {"half of a large area: aligning needs 5", {10, 0, 5, 10}, 8, 4, 600000, 300000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = block_model({0, 0, 10, 10});
    Model motion = block_model(c.motion);
    // The centroid is set apart from the motion's rectangle, so that pull and alignment can be
    // chosen independently.
    motion->centroid.x = m->centroid.x + c.centroid_dx * kPx;
    motion->centroid.y = m->centroid.y;
    if (c.area > 0) {
      m->area = c.area;
      motion->area = c.motion_area;
    }
    const int32_t area = m->area;
    const ix_point centroid = m->centroid;
    sw_model_update_using_motion(m.get(), motion.get());
    EXPECT_TRUE(same_rect(m->rect, c.motion));
    EXPECT_EQ(m->area_motion, motion->area);
    EXPECT_EQ(ix_image_get_xpos(m->mask), c.shift);
    EXPECT_EQ(ix_image_get_ypos(m->mask), 0);
    // Only the mask's position changes here; the centroid and area stay as they were before the
    // call.
    EXPECT_EQ(m->centroid.x, centroid.x);
    EXPECT_EQ(m->area, area);
  }
}

// ---- update from foreground --------------------------------------------------

TEST(ModelUpdateUsingForeground, OutsideTheFrameEmptiesTheModel) {
  // Covers -30 to -20 on both axes, so it shares no pixel with the 100 x 100 frame.
  Model m = block_model({-30, -30, 10, 10});
  const ix_point centroid = m->centroid;
  Image fg = frame_foreground(kT0 + 40 * kMs);
  sw_model_update_using_foreground(m.get(), crops_of({{0, 0, 5, 5}, {2, 2, 3, 3}}, kT0), 2, 4,
                                   fg.get());
  EXPECT_EQ(m->area, 0);
  EXPECT_EQ(ix_stat_single(m->mask, 0, IX_STAT_ANY), 0);
  EXPECT_EQ(sw_model_get_time(m.get()), kT0 + 40 * kMs);
  // The mask takes the time of the new frame but the observation time stays behind, so a model
  // that has left the frame is reported as missing.
  EXPECT_EQ(m->time_observed, kT0);
  EXPECT_EQ(sw_model_is_missing(m.get()), 1);
  EXPECT_TRUE(same_rect(m->rect, ix_image_get_rect(m->mask)));
  EXPECT_EQ(m->centroid.x, centroid.x);
}

TEST(ModelUpdateUsingForeground, RefusalsStillReleaseTheCrops) {
  Model m = block_model({10, 10, 4, 4});
  // Ownership passes at the call even when the foreground or the model is null, so nothing is
  // freed here afterwards. The model itself must stay untouched, timestamp included.
  sw_model_update_using_foreground(m.get(), crops_of({{10, 10, 4, 4}}, kT0), 1, 4, nullptr);
  EXPECT_EQ(m->area, 16);
  EXPECT_EQ(sw_model_get_time(m.get()), kT0);
  Image fg = frame_foreground(kT0);
  sw_model_update_using_foreground(nullptr, crops_of({{10, 10, 4, 4}}, kT0), 1, 4, fg.get());
}

// Nothing seen around a model: its old mask stands in while the last
// observation is at most hold_max (0.5 s) old, then the empty observation
// replaces it.
TEST(ModelUpdateUsingForeground, UnseenObjectIsHeldThenEmptied) {
  struct Case {
    uint64_t elapsed;
    bool kept;
  };
  // 500 ms is exactly hold_max and still counts as held; the limit itself is included.
  const Case cases[] = {{300 * kMs, true}, {500 * kMs, true}, {600 * kMs, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.elapsed / kMs << " ms");
    Model m = block_model({20, 20, 10, 10});
    const ix_point centroid = m->centroid;
    Image fg = frame_foreground(kT0 + c.elapsed);
    sw_model_update_using_foreground(m.get(), nullptr, 0, 4, fg.get());
    EXPECT_EQ(sw_model_get_time(m.get()), kT0 + c.elapsed);
    EXPECT_EQ(m->centroid.x, centroid.x);
    EXPECT_EQ(m->centroid.y, centroid.y);
    if (c.kept) {
      EXPECT_EQ(m->area, 100);
      EXPECT_EQ(sw_tools_get_pixel_area(m->mask), 100);
      EXPECT_TRUE(same_rect(ix_image_get_rect(m->mask), ix_rect{20, 20, 10, 10}));
      // While the mask is held, its timestamp follows the frame but the observation time does not.
      // That growing gap measures the age of the observation and later ends the hold.
      EXPECT_EQ(m->time_observed, kT0);
      EXPECT_EQ(sw_model_is_missing(m.get()), 1);
      EXPECT_EQ(m->velocity_samples, 1); // the kept mask did not move: a zero sample
      EXPECT_EQ(m->velocity_history_x[0], 0);
    } else {
      EXPECT_EQ(m->area, 0);
      EXPECT_EQ(sw_tools_get_pixel_area(m->mask), 0);
      EXPECT_EQ(m->time_observed, kT0 + c.elapsed);
      EXPECT_EQ(sw_model_is_missing(m.get()), 0);
      // An emptied model has no new centroid to compare with, so no velocity sample is recorded.
      EXPECT_EQ(m->velocity_samples, 0);
    }
  }
}

// A 10 x 10 model meets a 3-pixel foreground object 100 ms later. Whether
// that too small object is trusted depends on the motion (min_area 4):
// enough motion means the object mask failed and the old mask is held.
TEST(ModelUpdateUsingForeground, SmallObjectIsHeldOnlyWhenThereWasMotion) {
  struct Case {
    const char *name;
    bool object;
    std::vector<std::pair<ix_rect, bool>> crops; // fragment masks, all set or all clear
    bool kept;
    int32_t area;
    int32_t area_during_motion; // Q12, from 100 pixels
  };
  // Motion is the number of set pixels after all crops are laid down: 5 or 10 pixels reach
  // min_area and keep the old mask, 2 do not. When the new object is accepted, the smoothed area
  // moves by 205 / 4096 of the difference: from 100 towards 3 pixels that is 97 * 205 = 19885, and
  // 409600 - 19885 = 389715. Towards 0 it is 100 * 205 = 20500, leaving 389100. A held mask leaves
  // the value unchanged.
  const Case cases[] = {
      {"3 pixels, motion 10", true, {{{22, 22, 5, 2}, true}}, true, 100, 409600},
      {"3 pixels, motion 2", true, {{{22, 22, 2, 1}, true}}, false, 3, 389715},
      {"no object, motion 5", false, {{{22, 22, 5, 1}, true}}, true, 100, 409600},
      {"no object, motion 2", false, {{{22, 22, 2, 1}, true}}, false, 0, 389100},
      // A later crop overwrites an earlier one: an empty crop over the
      // motion leaves none, and the 3 pixels are trusted.
      {"3 pixels, motion erased by a later crop",
       true,
       {{{22, 22, 5, 2}, true}, {{20, 20, 8, 8}, false}},
       false,
       3,
       409600}, // no motion: the smoothed area stays
      {"3 pixels, motion on top of an empty crop",
       true,
       {{{20, 20, 8, 8}, false}, {{22, 22, 5, 2}, true}},
       true,
       100,
       409600},
  };
  const uint64_t t = kT0 + 100 * kMs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = block_model({20, 20, 10, 10});
    Image fg = frame_foreground(t);
    if (c.object) {
      // Three pixels inside the model, one fewer than the min_area of 4 passed below.
      paint(fg.get(), {24, 25, 3, 1});
    }
    auto **crops = static_cast<ix_image **>(std::malloc(c.crops.size() * sizeof(ix_image *)));
    for (size_t i = 0; i < c.crops.size(); ++i) {
      crops[i] = block(c.crops[i].first, c.crops[i].second, kT0).release();
    }
    sw_model_update_using_foreground(m.get(), crops, static_cast<int32_t>(c.crops.size()), 4,
                                     fg.get());
    EXPECT_EQ(m->area, c.area);
    EXPECT_EQ(sw_model_get_time(m.get()), t);
    // 100 ms is well within hold_max, so age never decides here; only the amount of motion does.
    EXPECT_EQ(m->time_observed, c.kept ? kT0 : t);
    EXPECT_EQ(sw_model_is_missing(m.get()), c.kept ? 1 : 0);
    EXPECT_EQ(sw_tools_get_pixel_area(m->mask), c.area);
    EXPECT_EQ(m->area_during_motion, c.area_during_motion);
    if (!c.kept) {
      EXPECT_TRUE(same_rect(m->rect, ix_image_get_rect(m->mask)));
    }
  }
}

// In a 100 x 100 frame a small model whose object shrank below two thirds of
// its area is looked at again 2 pixels further on its short sides; a model
// wider than a third of the frame never is.
TEST(ModelUpdateUsingForeground, SmallShrinkingObjectIsRetriedInAWiderRectangle) {
  struct Case {
    const char *name;
    ix_rect model;
    ix_rect object; // foreground, also the motion
    int32_t area;
    ix_rect mask;
  };
  // In the first case the object covers 3 of the model's 6 columns, 15 pixels and below the limit
  // of 20. Widened by 2 on each side, the search spans x 38 to 48 and finds 5 columns, 25 pixels.
  // In the second case 20 is exactly two thirds, which is not below the limit, and the mask keeps
  // its 6 x 5 rectangle although the object covers 4 columns. The last model keeps 68 of 170
  // pixels, but its width of 34 rules out a retry.
  const Case cases[] = {
      {"6 x 5, 15 of 30 pixels left: rebuilt from 10 x 9",
       {40, 40, 6, 5},
       {37, 40, 6, 5},
       25,
       {38, 40, 5, 5}},
      {"6 x 5, 20 of 30 pixels left: not retried",
       {40, 40, 6, 5},
       {38, 40, 6, 5},
       20,
       {40, 40, 6, 5}},
      {"33 x 5, widened in height only", {30, 40, 33, 5}, {30, 37, 33, 5}, 132, {30, 38, 33, 4}},
      {"34 x 5 is wider than a third: never retried",
       {30, 40, 34, 5},
       {30, 37, 34, 5},
       68,
       {30, 40, 34, 2}},
  };
  const uint64_t t = kT0 + 40 * kMs;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model m = block_model(c.model);
    Image fg = frame_foreground(t);
    paint(fg.get(), c.object);
    sw_model_update_using_foreground(m.get(), crops_of({c.object}, kT0), 1, 4, fg.get());
    EXPECT_EQ(m->area, c.area);
    EXPECT_EQ(m->time_observed, t);
    EXPECT_TRUE(same_rect(ix_image_get_rect(m->mask), c.mask))
        << ::testing::PrintToString(ix_image_get_rect(m->mask).x) << ","
        << ix_image_get_rect(m->mask).y << " " << ix_image_get_rect(m->mask).width << "x"
        << ix_image_get_rect(m->mask).height;
    EXPECT_EQ(m->mask_segment_count, 1);
  }
}

// A 4 x 4 object moves 3 pixels right inside its 12 x 12 model. A second
// later that is one velocity sample of 3 px/s (damped to a third by the
// filter); at the same timestamp the centroid moves but no sample is taken.
TEST(ModelUpdateUsingForeground, CentroidDisplacementOverTimeIsTheVelocitySample) {
  struct Case {
    uint64_t elapsed;
    int32_t samples, raw, filtered;
  };
  // Columns are elapsed time, sample count, raw and filtered velocity. 3 pixels in 1 s are 3 px/s
  // and in 0.5 s 6 px/s; as the first sample each is cut to a third by the filter, giving 1 and 2
  // px/s.
  const Case cases[] = {
      {1000 * kMs, 1, 3 * kPx, kPx}, {0, 0, 0, 0}, {500 * kMs, 1, 6 * kPx, 2 * kPx}};
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.elapsed / kMs << " ms");
    // The mask is larger than the object, so the moved object, x 25 to 29, still lies inside the
    // model's x 20 to 32 and is seen whole. Otherwise clipping would alter the centroid.
    Image start = block({20, 20, 12, 12}, false, kT0);
    paint(start.get(), {22, 22, 4, 4});
    Model m = model_of(start.get());
    const ix_point before = m->centroid;
    const uint64_t t = kT0 + c.elapsed;
    Image fg = frame_foreground(t);
    const ix_rect moved = {25, 22, 4, 4};
    paint(fg.get(), moved);
    sw_model_update_using_foreground(m.get(), crops_of({moved}, t), 1, 4, fg.get());
    EXPECT_EQ(m->time_observed, t);
    EXPECT_EQ(m->centroid.x, before.x + 3 * kPx);
    EXPECT_EQ(m->centroid.y, before.y);
    EXPECT_EQ(m->centroid_previous.x, before.x);
    // With no time elapsed there is nothing to divide the displacement by, so the count stays 0
    // and both velocities read 0, although the centroid has moved.
    EXPECT_EQ(m->velocity_samples, c.samples);
    ix_point v;
    sw_model_get_velocity(m.get(), &v, 0);
    EXPECT_EQ(v.x, c.raw);
    EXPECT_EQ(v.y, 0);
    sw_model_get_velocity(m.get(), &v, 1);
    EXPECT_EQ(v.x, c.filtered);
    EXPECT_EQ(v.y, 0);
  }
}

} // namespace
