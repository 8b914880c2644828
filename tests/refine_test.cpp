// The refiner and the pipeline: confirmation holds still and oscillating
// objects back, ids survive a group's merge and split, group boxes are cut
// to the learned width, and the pipeline refuses bad frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "../modules/refine/refine_geometry.h"
#include "ix.h"
#include "pipeline.h"
#include "refine.h"

namespace {

constexpr int32_t kW = 320, kH = 240;
constexpr uint64_t kFrameNs = 100000000; // 10 fps

struct Rect {
  int32_t x, y, w, h;
};

// Feeds the refiner one tracker object per call, as the tracker's callback would.
void object(shardwatch_refine *r, int32_t id, Rect box, int32_t vx = 0) {
  std::vector<uint8_t> px(static_cast<size_t>(box.w * box.h), 255);
  ix_image *mask =
      ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(box.w),
                      static_cast<uint32_t>(box.h), px.data(), static_cast<size_t>(box.w));
  ix_image_move(mask, box.x, box.y);
  const shardwatch_velocity v{vx * 65536, 0};
  shardwatch_refine_on_object(id, mask, &v, 0, r);
  ix_image_delete(mask);
}

struct Frame {
  std::vector<shardwatch_refine_object> objects;
  std::vector<shardwatch_refine_event> events;
  std::vector<std::vector<int32_t>> event_ids;
  const shardwatch_refine_object *reported(int32_t tracker_id) const {
    for (const shardwatch_refine_object &o : objects) {
      if (o.tracker_id == tracker_id && (o.flags & SHARDWATCH_REFINE_HELD) == 0) {
        return &o;
      }
    }
    return nullptr;
  }
};

Frame end(shardwatch_refine *r) {
  const shardwatch_refine_object *o = nullptr;
  const shardwatch_refine_event *e = nullptr;
  int32_t no = 0, ne = 0;
  EXPECT_EQ(shardwatch_refine_end(r, &o, &no, &e, &ne), 1);
  Frame f;
  f.objects.assign(o, o + no);
  f.events.assign(e, e + ne);
  for (int32_t i = 0; i < ne; ++i) {
    f.event_ids.emplace_back(e[i].ids, e[i].ids + e[i].count);
  }
  return f;
}

shardwatch_refine_config small_config() {
  shardwatch_refine_config c{};
  shardwatch_refine_get_default_config(kW, kH, &c);
  c.split_learn = 3;
  return c;
}

// A lone walker (tracker id 1, 16 px wide, at rows 150-190) seen in ten
// frames teaches the refiner the width of one person; returns that width.
int32_t teach_person_width(shardwatch_refine *r, uint64_t *t) {
  for (int32_t f = 0; f < 10; ++f) {
    shardwatch_refine_begin(r, *t += kFrameNs, nullptr, nullptr, 0);
    object(r, 1, {20 + 5 * f, 150, 16, 40}, 50);
    end(r);
  }
  return shardwatch_refine_typical_width(r, 190, nullptr);
}

// Walkers 3 and 4 seen in eight frames (rows 100-140, 16 px wide): 3 from
// column x3 going right and 4 from column x4 going dx4 px a frame, at 10 fps.
// Returns the ids shown for them (0 if never shown).
std::pair<int32_t, int32_t> walk_pair(shardwatch_refine *r, uint64_t *t, int32_t x3, int32_t x4,
                                      int32_t dx4) {
  int32_t left = 0, right = 0;
  for (int32_t f = 0; f < 8; ++f) {
    shardwatch_refine_begin(r, *t += kFrameNs, nullptr, nullptr, 0);
    object(r, 3, {x3 + 5 * f, 100, 16, 40}, 50);
    object(r, 4, {x4 + dx4 * f, 100, 16, 40}, 10 * dx4);
    const Frame fr = end(r);
    if (fr.reported(3) != nullptr && fr.reported(4) != nullptr) {
      left = fr.reported(3)->id;
      right = fr.reported(4)->id;
    }
  }
  return {left, right};
}

// The id of the shown box over column x (of tracker object tid; 0: any), 0 if none.
int32_t id_at(const Frame &fr, int32_t x, int32_t tid = 0) {
  for (const shardwatch_refine_object &o : fr.objects) {
    if ((tid == 0 || o.tracker_id == tid) && (o.flags & SHARDWATCH_REFINE_HELD) == 0 && o.x <= x &&
        x < o.x + o.width) {
      return o.id;
    }
  }
  return 0;
}

TEST(Refine, DefaultsFollowTheFrameSize) {
  shardwatch_refine_config a{}, b{};
  shardwatch_refine_get_default_config(768, 576, &a);
  shardwatch_refine_get_default_config(1536, 1152, &b);
  EXPECT_NEAR(a.confirm_area * 4, b.confirm_area, 4);
  EXPECT_NEAR(a.restore_gate * 2, b.restore_gate, 2);
  EXPECT_EQ(a.confirm_frames, b.confirm_frames);
  EXPECT_EQ(shardwatch_refine_create(0, 10, nullptr), nullptr);
  a.confirm_frames = -1;
  EXPECT_EQ(shardwatch_refine_create(768, 576, &a), nullptr);
}

// A walker is reported after a few frames; a blob that stays put or
// jitters in place (flicker) never is.
TEST(Refine, ConfirmsMoversAndHoldsGhostsAndFlicker) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  int32_t walker_first = 0, walker_id = 0;
  for (int32_t f = 1; f <= 40; ++f) {
    shardwatch_refine_begin(r, static_cast<uint64_t>(f) * kFrameNs, nullptr, nullptr, 0);
    object(r, 1, {10 + 4 * f, 100, 16, 40}, 40);  // walks 4 px a frame
    object(r, 2, {200, 50, 16, 40});              // never moves
    object(r, 3, {100 + (f % 2) * 2, 20, 6, 30}); // flutters by 2 px
    const Frame fr = end(r);
    if (const shardwatch_refine_object *w = fr.reported(1)) {
      walker_first = walker_first == 0 ? f : walker_first;
      EXPECT_TRUE(walker_id == 0 || walker_id == w->id);
      walker_id = w->id;
    }
    EXPECT_EQ(fr.reported(2), nullptr) << "frame " << f;
    EXPECT_EQ(fr.reported(3), nullptr) << "frame " << f;
  }
  EXPECT_GE(walker_first, cfg.confirm_frames);
  EXPECT_LE(walker_first, cfg.confirm_frames + 3);
  shardwatch_refine_delete(r);
}

// With frames: an object whose pixels stop changing soon after it was
// confirmed (the place someone left) is held as a ghost; one that changed
// for longer than ghost_seconds (someone who walked, then stopped) stays.
TEST(Refine, HoldsYoungObjectsWhosePixelsStopChanging) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  ix_image *frame = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, kW, kH, 0);
  const int32_t young_stop = 6, old_stop = 30; // frames; 10 fps, ghost_seconds 2 s
  int32_t ghost_frames = 0, young_late = 0, old_late = 0;
  for (int32_t f = 1; f <= 50; ++f) {
    int32_t stride = 0;
    uint8_t *px = ix_image_write_pixels_c(frame, 0, &stride);
    const Rect young{20 + 4 * std::min(f, young_stop), 40, 16, 40};
    const Rect old{150 + 4 * std::min(f, old_stop), 140, 16, 40};
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const bool in_young =
            x >= young.x && x < young.x + young.w && y >= young.y && y < young.y + young.h;
        const bool in_old = x >= old.x && x < old.x + old.w && y >= old.y && y < old.y + old.h;
        // Moving texture inside the objects while they move, still after.
        const int32_t phase = in_young ? std::min(f, young_stop) : std::min(f, old_stop);
        px[y * stride + x] =
            static_cast<uint8_t>(in_young || in_old ? 100 + ((x + y + 7 * phase) % 5) * 30 : 50);
      }
    }
    shardwatch_refine_begin(r, static_cast<uint64_t>(f) * kFrameNs, frame, nullptr, 2 << 16);
    object(r, 1, young);
    object(r, 2, old);
    const Frame fr = end(r);
    for (const shardwatch_refine_object &o : fr.objects) {
      ghost_frames += o.tracker_id == 1 && (o.flags & SHARDWATCH_REFINE_GHOST) != 0;
    }
    if (f > 45) {
      young_late += fr.reported(1) != nullptr;
      old_late += fr.reported(2) != nullptr;
    }
  }
  EXPECT_GT(ghost_frames, 0);
  EXPECT_EQ(young_late, 0);
  EXPECT_EQ(old_late, 5);
  ix_image_delete(frame);
  shardwatch_refine_delete(r);
}

// Two walkers meet (the tracker merges them into 5) and part again (pieces
// 6 and 7): each piece takes the id of the walker it continues.
TEST(Refine, RestoresIdsAcrossMergeAndSplit) {
  shardwatch_refine_config cfg = small_config();
  cfg.split_ratio = 0; // whole masks, so that only the restoration is seen
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  const auto [left, right] = walk_pair(r, &t, 60, 220, -5);
  ASSERT_GT(left, 0);
  ASSERT_NE(left, right);
  const int32_t merged[] = {3, 4};
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_merge(5, merged, 2, r);
  object(r, 5, {100, 100, 80, 40});
  shardwatch_refine_on_delete(3, r);
  shardwatch_refine_on_delete(4, r);
  Frame fr = end(r);
  // The group is the tracker's new object: held until seen again (in
  // min(confirm_frames, 2) frames), then reported under a member's id.
  EXPECT_EQ(fr.reported(5), nullptr);
  int32_t group = 0;
  for (int32_t f = 1; f < 4; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object(r, 5, {100, 100, 80, 40});
    fr = end(r);
    EXPECT_EQ(fr.reported(5) != nullptr, f + 1 >= std::min(cfg.confirm_frames, 2)) << f;
    if (fr.reported(5) != nullptr) {
      group = fr.reported(5)->id;
    }
  }
  EXPECT_TRUE(group == left || group == right); // the group carries a member's id
  // They walked on at their speeds: 3 (50 px/s from centroid 103 at the
  // merge) is predicted at 128, 4 at 168. Piece 7 (centroid 128) is 3.
  const int32_t pieces[] = {6, 7};
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_split(5, pieces, 2, r);
  object(r, 6, {150, 100, 16, 40}, 50);
  object(r, 7, {120, 100, 16, 40}, -50);
  shardwatch_refine_on_delete(5, r);
  fr = end(r);
  bool split_event = false;
  for (size_t i = 0; i < fr.events.size(); ++i) {
    split_event = split_event ||
                  (fr.events[i].type == SHARDWATCH_REFINE_SPLIT && fr.event_ids[i].size() == 2);
  }
  EXPECT_TRUE(split_event);
  // The pieces are new tracker objects too: their ids show once each was
  // seen again.
  EXPECT_EQ(fr.reported(6), nullptr);
  EXPECT_EQ(fr.reported(7), nullptr);
  for (int32_t f = 1; f < std::min(cfg.confirm_frames, 2); ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object(r, 6, {150 + 5 * f, 100, 16, 40}, 50);
    object(r, 7, {120 - 5 * f, 100, 16, 40}, -50);
    fr = end(r);
  }
  ASSERT_NE(fr.reported(6), nullptr);
  ASSERT_NE(fr.reported(7), nullptr);
  EXPECT_EQ(fr.reported(7)->id, left);
  EXPECT_EQ(fr.reported(6)->id, right);
  // An object never reported (seen once) merging into 7 joins no reported
  // id to it: no merge event.
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  object(r, 8, {60, 100, 16, 40});
  end(r);
  const int32_t joined[] = {7, 8};
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_merge(7, joined, 2, r);
  object(r, 7, {60, 100, 40, 40});
  shardwatch_refine_on_delete(8, r);
  fr = end(r);
  for (const shardwatch_refine_event &e : fr.events) {
    EXPECT_NE(e.type, SHARDWATCH_REFINE_MERGED);
  }
  ASSERT_NE(fr.reported(7), nullptr);
  EXPECT_EQ(fr.reported(7)->id, left);
  shardwatch_refine_delete(r);
}

// Two walkers merge; the group's mask then shows one of them only (the
// other hidden behind): its box takes the id of the walker it is at, which
// ever of the two the group itself carries.
TEST(Refine, AGroupShowingOneBoxGivesItTheNearestMembersId) {
  for (const bool show_left : {true, false}) {
    shardwatch_refine_config cfg = small_config();
    cfg.split_ratio = 0; // whole masks: the group is one box
    shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
    ASSERT_NE(r, nullptr);
    uint64_t t = 0;
    const auto [left, right] = walk_pair(r, &t, 60, 220, -5);
    ASSERT_GT(left, 0);
    ASSERT_GT(right, 0);
    const int32_t merged[] = {3, 4};
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    shardwatch_refine_on_merge(5, merged, 2, r);
    object(r, 5, {100, 100, 80, 40});
    shardwatch_refine_on_delete(3, r);
    shardwatch_refine_on_delete(4, r);
    end(r);
    // At 50 px/s the walkers' boxes are at 100 + 5 k and 180 - 5 k.
    int32_t seen = 0;
    for (int32_t k = 2; k < 6; ++k) {
      shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
      object(r, 5, {show_left ? 100 + 5 * k : 180 - 5 * k, 100, 16, 40});
      const Frame fr = end(r);
      if (fr.reported(5) != nullptr) {
        EXPECT_EQ(fr.reported(5)->id, show_left ? left : right) << k;
        EXPECT_NE(fr.reported(5)->flags & SHARDWATCH_REFINE_GROUP, 0);
        ++seen;
      }
    }
    EXPECT_GE(seen, 3) << show_left;
    shardwatch_refine_delete(r);
  }
}

// Feeds one tracker object whose mask is the union of rects.
void object_of(shardwatch_refine *r, int32_t id, const std::vector<Rect> &rects, int32_t vx) {
  int32_t x0 = INT32_MAX, y0 = INT32_MAX, x1 = INT32_MIN, y1 = INT32_MIN;
  for (const Rect &b : rects) {
    x0 = std::min(x0, b.x);
    y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.x + b.w);
    y1 = std::max(y1, b.y + b.h);
  }
  const int32_t w = x1 - x0, h = y1 - y0;
  std::vector<uint8_t> px(static_cast<size_t>(w * h), 0);
  for (const Rect &b : rects) {
    for (int32_t y = b.y; y < b.y + b.h; ++y) {
      for (int32_t x = b.x; x < b.x + b.w; ++x) {
        px[static_cast<size_t>((y - y0) * w + x - x0)] = 255;
      }
    }
  }
  ix_image *mask = ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(w),
                                   static_cast<uint32_t>(h), px.data(), static_cast<size_t>(w));
  ix_image_move(mask, x0, y0);
  const shardwatch_velocity v{vx * 65536, 0};
  shardwatch_refine_on_object(id, mask, &v, 0, r);
  ix_image_delete(mask);
}

// Two people the tracker sees as one object from the start (it never saw
// them merge) are cut into two boxes. When the object shows only the right
// one (the left hidden), its box keeps the right one's id; when the tracker
// later splits the object, each piece keeps the id its box had.
TEST(Refine, ACutObjectsBoxesKeepTheirIdsWhenOneIsHiddenAndWhenItSplits) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  ASSERT_EQ(teach_person_width(r, &t), 16);
  // The pair: 34 px of bodies side by side, walking right at 5 px a frame,
  // their masks joined by a column of 10 px between them (an arm).
  auto pair = [](int32_t f) {
    return std::vector<Rect>{{100 + 5 * f, 100, 17, 40}, {118 + 5 * f, 100, 16, 40}};
  };
  auto joined = [&pair](int32_t f) {
    std::vector<Rect> v = pair(f);
    v.push_back({117 + 5 * f, 115, 1, 10});
    return v;
  };
  int32_t left = 0, right = 0, f = 0;
  for (; f < 8; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object_of(r, 10, joined(f), 50);
    const Frame fr = end(r);
    left = id_at(fr, 108 + 5 * f, 10);
    right = id_at(fr, 126 + 5 * f, 10);
  }
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  ASSERT_NE(left, right);
  // The left one hidden for three frames: the one box is the right one.
  for (int32_t k = 0; k < 3; ++k, ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object_of(r, 10, {pair(f)[1]}, 50);
    const Frame fr = end(r);
    EXPECT_EQ(id_at(fr, 126 + 5 * f, 10), right) << k;
  }
  for (int32_t k = 0; k < 2; ++k, ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object_of(r, 10, joined(f), 50);
    const Frame fr = end(r);
    EXPECT_EQ(id_at(fr, 108 + 5 * f, 10), left) << k;
    EXPECT_EQ(id_at(fr, 126 + 5 * f, 10), right) << k;
  }
  // The tracker splits the object into its two people.
  const int32_t pieces[] = {11, 12};
  Frame fr;
  for (int32_t k = 0; k < 3; ++k, ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    if (k == 0) {
      shardwatch_refine_on_split(10, pieces, 2, r);
    }
    object(r, 11, pair(f)[0], 50);
    object(r, 12, pair(f)[1], 50);
    if (k == 0) {
      shardwatch_refine_on_delete(10, r);
    }
    fr = end(r);
  }
  ASSERT_NE(fr.reported(11), nullptr);
  ASSERT_NE(fr.reported(12), nullptr);
  EXPECT_EQ(fr.reported(11)->id, left);
  EXPECT_EQ(fr.reported(12)->id, right);
  shardwatch_refine_delete(r);
}

// The tracker merges two walkers into a new object and splits it again in
// the same frame: the group's own id (a member's) is paired by where that
// member was, and each piece keeps its walker's id.
TEST(Refine, AMergeAndSplitInOneFrameKeepTheIds) {
  shardwatch_refine_config cfg = small_config();
  cfg.split_ratio = 0;
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  const auto [left, right] = walk_pair(r, &t, 60, 160, -5);
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  // 3 is predicted at centroid 108, 4 at 128.
  const int32_t merged[] = {3, 4}, pieces[] = {6, 7};
  Frame fr;
  for (int32_t k = 0; k < 2; ++k) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    if (k == 0) {
      shardwatch_refine_on_merge(5, merged, 2, r);
      shardwatch_refine_on_delete(3, r);
      shardwatch_refine_on_delete(4, r);
      shardwatch_refine_on_split(5, pieces, 2, r);
      shardwatch_refine_on_delete(5, r);
    }
    object(r, 6, {100 + 5 * k, 100, 16, 40}, 50);
    object(r, 7, {120 - 5 * k, 100, 16, 40}, -50);
    fr = end(r);
  }
  ASSERT_NE(fr.reported(6), nullptr);
  ASSERT_NE(fr.reported(7), nullptr);
  EXPECT_EQ(fr.reported(6)->id, left);
  EXPECT_EQ(fr.reported(7)->id, right);
  shardwatch_refine_delete(r);
}

// The tracker loses a walker (its object ends) and finds it again a frame
// later as a new object where the walker was heading: the new object takes
// the walker's id, and no end is reported. A new object far away gets an id
// of its own, and the id it did not take ends once its wait is over.
TEST(Refine, LostIdsAreTakenUpWhereTheyWentOrEndLater) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  int32_t walker = 0;
  auto step = [&](int32_t tid, int32_t x) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object(r, tid, {x, 100, 16, 40}, tid == 3 ? -50 : 50);
    return end(r);
  };
  auto ended = [](const Frame &f, int32_t id) {
    for (const shardwatch_refine_event &e : f.events) {
      if (e.type == SHARDWATCH_REFINE_ENDED && e.id == id) {
        return true;
      }
    }
    return false;
  };
  for (int32_t f = 0; f < 6; ++f) {
    const Frame fr = step(1, 20 + 5 * f);
    walker = fr.reported(1) != nullptr ? fr.reported(1)->id : walker;
  }
  ASSERT_GT(walker, 0);
  // Lost for a frame, found 10 px on as object 2 (50 px/s over 0.2 s).
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(1, r);
  EXPECT_FALSE(ended(end(r), walker));
  bool any_end = false;
  Frame fr;
  for (int32_t f = 0; f < cfg.confirm_frames; ++f) {
    fr = step(2, 55 + 5 * f);
    any_end = any_end || ended(fr, walker);
  }
  ASSERT_NE(fr.reported(2), nullptr);
  EXPECT_EQ(fr.reported(2)->id, walker);
  EXPECT_FALSE(any_end);
  // Lost again; this time the new object shows up across the frame.
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(2, r);
  end(r);
  int32_t ended_at = 0;
  for (int32_t f = 1; f <= 15; ++f) {
    fr = step(3, 250 - 5 * f);
    ended_at = ended_at == 0 && ended(fr, walker) ? f : ended_at;
  }
  ASSERT_NE(fr.reported(3), nullptr);
  EXPECT_NE(fr.reported(3)->id, walker);
  EXPECT_GE(ended_at, 9); // 1 s at 10 fps after the loss
  EXPECT_LE(ended_at, 11);
  // Object 3 walks out through the frame's left edge: its id ends with it.
  const int32_t leaver = fr.reported(3)->id;
  for (int32_t x = 170; x > -10; x -= 5) {
    fr = step(3, std::max(0, x));
  }
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(3, r);
  EXPECT_TRUE(ended(end(r), leaver));
  shardwatch_refine_delete(r);
}

// Two walkers in a group, the right one's last box a jump ahead (its
// predicted place runs on too far). Then the group shows one box wider than
// one person, over the right half of the left walker and the right one: the
// box takes the left walker's id but does not move where that walker is
// thought to be, so when both show again each gets its own id back. The
// same before any width is learned: "wider than one person" then means
// wider than the prior, 2/5 of the box's height (16 px here).
void wide_box_keeps_the_places(bool learned) {
  SCOPED_TRACE(learned ? "learned width" : "prior width");
  shardwatch_refine_config cfg = small_config();
  if (!learned) {
    cfg.split_learn = 1000;
  }
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  ASSERT_EQ(teach_person_width(r, &t), learned ? 16 : 0);
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(1, r);
  end(r);
  // Walkers 3 and 4 at 5 px a frame, 24 px apart.
  const auto [left, right] = walk_pair(r, &t, 100, 124, 5);
  int32_t f = 8;
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  const int32_t merged[] = {3, 4};
  for (int32_t k = 0; k < 20; ++k, ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    if (k == 0) {
      shardwatch_refine_on_merge(5, merged, 2, r);
      shardwatch_refine_on_delete(3, r);
      shardwatch_refine_on_delete(4, r);
    }
    const int32_t jump = k == 3 ? 10 : 0;
    if (k < 4 || k >= 12) {
      object_of(r, 5, {{100 + 5 * f, 100, 16, 40}, {124 + 5 * f + jump, 100, 16, 40}}, 50);
    } else if (k == 4) {
      object_of(r, 5, {{100 + 5 * f, 100, 16, 40}}, 50);
    } else {
      object_of(r, 5, {{108 + 5 * f, 100, 28, 40}}, 50);
    }
    const Frame fr = end(r);
    if (k >= 13) {
      EXPECT_EQ(id_at(fr, 108 + 5 * f), left) << k;
      EXPECT_EQ(id_at(fr, 132 + 5 * f), right) << k;
    }
  }
  shardwatch_refine_delete(r);
}

TEST(Refine, AWideBoxOfAGroupDoesNotMoveTheIdsPlace) {
  wide_box_keeps_the_places(true);
  wide_box_keeps_the_places(false);
}

// The tracker loses a walker and finds it again as a new object, which
// joins another walker's group in the next frame, before it was seen often
// enough to be shown: the group's merge still names the walker's id.
TEST(Refine, AnIdTakenUpJustBeforeAMergeJoinsTheGroup) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  int32_t walker = 0, other = 0;
  for (int32_t f = 0; f < 6; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object(r, 1, {20 + 5 * f, 100, 16, 40}, 50);
    object(r, 3, {150 - 5 * f, 100, 16, 44}, -50);
    const Frame fr = end(r);
    walker = fr.reported(1) != nullptr ? fr.reported(1)->id : walker;
    other = fr.reported(3) != nullptr ? fr.reported(3)->id : other;
  }
  ASSERT_GT(walker, 0);
  ASSERT_GT(other, 0);
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(1, r);
  object(r, 3, {120, 100, 16, 44}, -50);
  end(r);
  // Found where it was heading (55), seen once.
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  object(r, 2, {60, 100, 16, 40}, 50);
  object(r, 3, {115, 100, 16, 44}, -50);
  end(r);
  const int32_t merged[] = {2, 3};
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_merge(5, merged, 2, r);
  object(r, 5, {65, 100, 66, 44});
  shardwatch_refine_on_delete(2, r);
  shardwatch_refine_on_delete(3, r);
  const Frame fr = end(r);
  bool named = false;
  for (size_t i = 0; i < fr.events.size(); ++i) {
    if (fr.events[i].type == SHARDWATCH_REFINE_MERGED) {
      EXPECT_EQ(fr.events[i].id, other);
      named = named || std::count(fr.event_ids[i].begin(), fr.event_ids[i].end(), walker) > 0;
    }
  }
  EXPECT_TRUE(named);
  shardwatch_refine_delete(r);
}

TEST(RefineGeometry, TrimsThinEdgeColumnsAndCutsAtTheEmptiestColumn) {
  // A body 10 wide and 40 high at columns 5..14, an arm 1 px high at
  // columns 15..24, a 3 px high shadow at columns 0..4.
  std::vector<uint8_t> m(50 * 30, 0);
  auto fill = [&](int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        m[static_cast<size_t>(y * 30 + x)] = 1;
      }
    }
  };
  fill(5, 5, 10, 40);
  fill(15, 20, 10, 1);
  fill(0, 42, 5, 3);
  const swrefine::View v{m.data(), 100, 200, 30, 50};
  std::vector<int32_t> scratch;
  struct Case {
    int32_t permille;
    swrefine::Box want;
  };
  for (const Case &c :
       {Case{0, {100, 205, 25, 40}}, Case{200, {105, 205, 10, 40}}, Case{50, {100, 205, 15, 40}}}) {
    const swrefine::Box b = swrefine::trim_columns(v, c.permille, &scratch);
    EXPECT_EQ(b.x, c.want.x) << c.permille;
    EXPECT_EQ(b.w, c.want.w) << c.permille;
    EXPECT_EQ(b.h, c.want.h) << c.permille;
  }
  // Two people joined by a bridge: columns 0..17 rows 0..39, 20..39 rows
  // 10..49, bridge 18..19 rows 30..31. The equal cut is 20; the emptiest
  // column within 5 of it is 18.
  std::vector<uint8_t> g(50 * 40, 0);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 40; ++x) {
      const bool set =
          (x < 18 && y < 40) || (x >= 20 && y >= 10) || (x >= 18 && x < 20 && y >= 30 && y < 32);
      g[static_cast<size_t>(y * 40 + x)] = set ? 1 : 0;
    }
  }
  const swrefine::View gv{g.data(), 10, 20, 40, 50};
  std::vector<swrefine::Box> slices;
  swrefine::split_range(gv, 0, 40, 2, &scratch, &slices);
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0].x, 10);
  EXPECT_EQ(slices[0].w, 18);
  EXPECT_EQ(slices[1].x, 28);
  EXPECT_EQ(slices[1].w, 22);
  EXPECT_EQ(slices[1].y, 30);
  // The bridge's columns hold 2 of the fullest column's 40 pixels, under an
  // eighth: two pieces, each its own box and pixel count.
  std::vector<swrefine::Piece> pieces;
  swrefine::column_pieces(gv, 0, &scratch, &pieces);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].box.x, 10);
  EXPECT_EQ(pieces[0].box.w, 18);
  EXPECT_EQ(pieces[0].mass, 18 * 40);
  EXPECT_EQ(pieces[1].box.x, 30);
  EXPECT_EQ(pieces[1].box.y, 30);
  EXPECT_EQ(pieces[1].box.h, 40);
  EXPECT_EQ(pieces[1].mass, 20 * 40);
  // A box over the right person's columns takes the rows they fill.
  const swrefine::Box tall = swrefine::rows_within(gv, {30, 0, 20, 1});
  EXPECT_EQ(tall.x, 30);
  EXPECT_EQ(tall.w, 20);
  EXPECT_EQ(tall.y, 30);
  EXPECT_EQ(tall.h, 40);
  // The first mask's arm (1 of 40 pixels a column) and shadow (3 of 40)
  // are no pieces of their own: the body is the one piece.
  swrefine::column_pieces(v, 0, &scratch, &pieces);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].box.x, 105);
  EXPECT_EQ(pieces[0].box.w, 10);
  EXPECT_EQ(pieces[0].mass, 400);
}

TEST(RefineGeometry, PersonWidthIsLinearInTheBottomRowAndSplitsHold) {
  swrefine::RowLine w(4);
  // width = 10 + 0.1 * bottom row
  w.learn(100, 20);
  w.learn(200, 30);
  w.learn(300, 40);
  EXPECT_EQ(w.at(200), 0); // 3 of 4 samples
  w.learn(400, 50);
  EXPECT_EQ(w.at(250), 35);
  // Beyond the rows learned on (100 .. 400): the size at the nearest one.
  EXPECT_EQ(w.at(500), 50);
  EXPECT_EQ(w.at(20), 20);
  struct Case {
    int32_t width, typical, ratio, before, want;
  };
  for (const Case &c : {Case{50, 30, 512, 1, 1}, Case{60, 30, 512, 1, 2}, Case{80, 30, 512, 1, 3},
                        Case{38, 30, 512, 2, 2}, Case{37, 30, 512, 2, 1}, Case{200, 0, 512, 1, 1},
                        Case{200, 30, 0, 1, 1}}) {
    EXPECT_EQ(swrefine::split_count(c.width, c.typical, c.ratio, c.before), c.want)
        << c.width << " " << c.typical << " " << c.before;
  }
}

// Frame f of a bright block walking right over a textured floor, with the
// block as the host's mask, through the pipeline.
bool process_mover(shardwatch_pipeline *p, int32_t f, std::vector<uint8_t> *frame,
                   std::vector<uint8_t> *mask, shardwatch_pipeline_frame *out) {
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      const bool in = x >= 20 + 6 * f && x < 44 + 6 * f && y >= 80 && y < 160;
      (*frame)[static_cast<size_t>(y * kW + x)] =
          static_cast<uint8_t>(in ? 200 : 60 + ((x * 7 + y * 13) % 16));
      (*mask)[static_cast<size_t>(y * kW + x)] = in ? 255 : 0;
    }
  }
  return shardwatch_pipeline_process_mask(p, frame->data(), kW, mask->data(), kW, 2 << 16,
                                          static_cast<uint64_t>(f) * kFrameNs, out) == 1;
}

TEST(Pipeline, TracksAMoverOnAHostMaskAndRefusesBadFrames) {
  shardwatch_pipeline *p = shardwatch_pipeline_create(kW, kH, nullptr);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> frame(kW * kH), mask(kW * kH);
  int32_t reported = 0, last_id = 0, ids = 0;
  for (int32_t f = 1; f <= 30; ++f) {
    shardwatch_pipeline_frame out{};
    ASSERT_TRUE(process_mover(p, f, &frame, &mask, &out));
    for (int32_t i = 0; i < out.object_count; ++i) {
      if ((out.objects[i].flags & SHARDWATCH_REFINE_HELD) == 0) {
        ++reported;
        ids += out.objects[i].id != last_id ? 1 : 0;
        last_id = out.objects[i].id;
      }
    }
  }
  EXPECT_GE(reported, 15);
  EXPECT_EQ(ids, 1);
  shardwatch_pipeline_frame out{};
  // Time that does not increase, a short stride, a null mask.
  EXPECT_EQ(shardwatch_pipeline_process_mask(p, frame.data(), kW, mask.data(), kW, 0, 30 * kFrameNs,
                                             &out),
            0);
  EXPECT_EQ(shardwatch_pipeline_process_mask(p, frame.data(), kW - 1, mask.data(), kW, 0,
                                             31 * kFrameNs, &out),
            0);
  EXPECT_EQ(
      shardwatch_pipeline_process_mask(p, frame.data(), kW, nullptr, kW, 0, 32 * kFrameNs, &out),
      0);
  EXPECT_EQ(out.object_count, 0);
  shardwatch_pipeline_delete(p);
  shardwatch_pipeline_delete(nullptr);
}

// A reset in the middle of a walk ends the reported id: its ENDED event is
// the first event of the next frame, and no id is left without one.
TEST(Pipeline, AResetEndsEveryReportedIdInTheNextFrame) {
  shardwatch_pipeline *p = shardwatch_pipeline_create(kW, kH, nullptr);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> frame(kW * kH), mask(kW * kH);
  std::map<int32_t, int32_t> ends; // refined id -> ENDED events (-1: reported, not ended)
  bool ended_first = false;
  for (int32_t f = 1; f <= 24; ++f) {
    shardwatch_pipeline_frame out{};
    ASSERT_TRUE(process_mover(p, f, &frame, &mask, &out));
    for (int32_t i = 0; i < out.event_count; ++i) {
      const shardwatch_refine_event &e = out.events[i];
      if (e.type == SHARDWATCH_REFINE_NEW) {
        ends[e.id] = -1;
      } else if (e.type == SHARDWATCH_REFINE_ENDED) {
        ends[e.id] = ends[e.id] < 0 ? 1 : ends[e.id] + 1;
      }
    }
    if (f == 13) {
      ended_first = out.event_count > 0 && out.events[0].type == SHARDWATCH_REFINE_ENDED;
    }
    if (f == 12) {
      ASSERT_FALSE(ends.empty()) << "the mover is reported before the reset";
      shardwatch_pipeline_reset(p, static_cast<uint64_t>(f) * kFrameNs);
    }
  }
  EXPECT_TRUE(ended_first);
  ASSERT_GE(ends.size(), 2u) << "the mover is reported again after the reset, under a new id";
  for (const auto &[id, count] : ends) {
    if (id != ends.rbegin()->first) { // the last id lives on
      EXPECT_EQ(count, 1) << "id " << id;
    }
  }
  shardwatch_pipeline_delete(p);
}

// The built-in detector's path: a bright block crossing a textured scene
// after the detector's warm-up is confirmed and keeps one id.
TEST(Pipeline, TracksAMoverWithTheBuiltInDetector) {
  shardwatch_pipeline *p = shardwatch_pipeline_create(kW, kH, nullptr);
  ASSERT_NE(p, nullptr);
  std::vector<uint8_t> frame(kW * kH);
  int32_t reported = 0, last_id = 0, ids = 0;
  const int32_t start = 40; // frames of empty scene first (4 s at 10 fps)
  for (int32_t f = 1; f <= start + 40; ++f) {
    const int32_t left = f > start ? 6 * (f - start) : -100;
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const bool in = x >= left && x < left + 24 && y >= 80 && y < 160;
        frame[static_cast<size_t>(y * kW + x)] =
            static_cast<uint8_t>(in ? 200 + (x % 3) * 10 : 60 + ((x * 7 + y * 13) % 16));
      }
    }
    shardwatch_pipeline_frame out{};
    ASSERT_EQ(
        shardwatch_pipeline_process(p, frame.data(), kW, static_cast<uint64_t>(f) * kFrameNs, &out),
        1);
    for (int32_t i = 0; i < out.object_count; ++i) {
      if ((out.objects[i].flags & SHARDWATCH_REFINE_HELD) == 0) {
        ++reported;
        ids += out.objects[i].id != last_id ? 1 : 0;
        last_id = out.objects[i].id;
      }
    }
  }
  EXPECT_GE(reported, 20);
  EXPECT_EQ(ids, 1);
  shardwatch_pipeline_delete(p);
}

// Ghost verdict (border evidence). Two objects with the same travel, size and
// frame-to-frame change inside: the walker's border is its outline against
// the textured floor; the place someone left shows that floor up to and
// across its border (its change is inside: the walker's trailing side). Only
// the walker is reported; the other is held. Every 3 x 3 window of the floor
// spans 13 to 15 grey levels, above the change threshold (6): a border edge
// measured against a fixed grey level (such as 12) would call the plain
// floor an outline; against the floor beside it, it is none.
TEST(RefineGhost, APlaceWhoseBorderIsPlainBackgroundIsNotConfirmed) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  ix_image *frame = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, kW, kH, 0);
  int32_t walker_first = 0, place_shown = 0, place_held = 0;
  for (int32_t f = 1; f <= 15; ++f) {
    const Rect walker{20 + 4 * f, 40, 16, 40};
    const Rect place{150 + 4 * f, 140, 16, 40};
    int32_t stride = 0;
    uint8_t *px = ix_image_write_pixels_c(frame, 0, &stride);
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const auto in = [x, y](const Rect &b, int32_t inset) {
          return x >= b.x + inset && x < b.x + b.w - inset && y >= b.y + inset &&
                 y < b.y + b.h - inset;
        };
        const int32_t moving = 100 + ((x + y + 7 * f) % 5) * 30; // changes every frame
        int32_t v = 60 + (x * 7 + y * 13) % 16;                  // the floor
        if (in(walker, 0)) {
          v = in(walker, 4) ? moving : 20;
        } else if (in(place, 4)) {
          v = moving;
        }
        px[y * stride + x] = static_cast<uint8_t>(v);
      }
    }
    shardwatch_refine_begin(r, static_cast<uint64_t>(f) * kFrameNs, frame, nullptr, 2 << 16);
    object(r, 1, walker, 40);
    object(r, 2, place, 40);
    const Frame fr = end(r);
    if (fr.reported(1) != nullptr && walker_first == 0) {
      walker_first = f;
    }
    place_shown += fr.reported(2) != nullptr;
    for (const shardwatch_refine_object &o : fr.objects) {
      place_held += o.tracker_id == 2 && o.id == 0 && (o.flags & SHARDWATCH_REFINE_HELD) != 0;
    }
  }
  EXPECT_GE(walker_first, cfg.confirm_frames);
  EXPECT_LE(walker_first, cfg.confirm_frames + 2);
  EXPECT_EQ(place_shown, 0);
  EXPECT_EQ(place_held, 15);
  ix_image_delete(frame);
  shardwatch_refine_delete(r);
}

// The place left with a paving joint just inside its border. The place is a
// strip (60 x 12) that slides along two floor joints (rows 141 and 150, 35
// grey levels under the floor) lying just inside its top and bottom borders:
// most of its border is an edge above the floor beside it, as a person's
// outline is, and only a border that has to move with its object tells it
// from one (the joints stay put from frame to frame). The walker is the one
// of the test above, and is still reported as early.
TEST(RefineGhost, APlaceWhoseBorderIsAFloorLineThatStaysPutIsNotConfirmed) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  ix_image *frame = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, kW, kH, 0);
  int32_t walker_first = 0, place_shown = 0;
  for (int32_t f = 1; f <= 15; ++f) {
    const Rect walker{20 + 4 * f, 40, 16, 40};
    const Rect place{100 + 4 * f, 140, 60, 12};
    int32_t stride = 0;
    uint8_t *px = ix_image_write_pixels_c(frame, 0, &stride);
    for (int32_t y = 0; y < kH; ++y) {
      for (int32_t x = 0; x < kW; ++x) {
        const auto in = [x, y](const Rect &b, int32_t inset) {
          return x >= b.x + inset && x < b.x + b.w - inset && y >= b.y + inset &&
                 y < b.y + b.h - inset;
        };
        const int32_t moving = 100 + ((x + y + 7 * f) % 5) * 30; // changes every frame
        int32_t v = 60 + (x * 7 + y * 13) % 16;                  // the floor
        if (y == 141 || y == 150) {
          v -= 35; // the joints
        }
        if (in(walker, 0)) {
          v = in(walker, 4) ? moving : 20;
        } else if (in(place, 4)) {
          v = moving;
        }
        px[y * stride + x] = static_cast<uint8_t>(v);
      }
    }
    shardwatch_refine_begin(r, static_cast<uint64_t>(f) * kFrameNs, frame, nullptr, 2 << 16);
    object(r, 1, walker, 40);
    object(r, 2, place, 40);
    const Frame fr = end(r);
    if (fr.reported(1) != nullptr && walker_first == 0) {
      walker_first = f;
    }
    place_shown += fr.reported(2) != nullptr;
  }
  EXPECT_GE(walker_first, cfg.confirm_frames);
  EXPECT_LE(walker_first, cfg.confirm_frames + 2);
  EXPECT_EQ(place_shown, 0);
  ix_image_delete(frame);
  shardwatch_refine_delete(r);
}

// Group boxes and id pairing.

// Two walkers cross and the tracker merges them; its group then follows the
// left-to-right walker only, and the other walks on and is found as a new
// object without any split. The new object takes the hidden member's id
// (its place predicted on from its last box), not a fresh one.
TEST(Refine, AWalkerWhoLeavesAGroupWithoutASplitKeepsItsId) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  // 3 from column 60 going right, 4 from column 140 going left, 5 px a frame.
  const auto [left, right] = walk_pair(r, &t, 60, 140, -5);
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  ASSERT_NE(left, right);
  const int32_t merged[] = {3, 4};
  for (int32_t f = 8; f < 16; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    if (f == 8) {
      shardwatch_refine_on_merge(5, merged, 2, r);
      shardwatch_refine_on_delete(3, r);
      shardwatch_refine_on_delete(4, r);
    }
    object(r, 5, {60 + 5 * f, 100, 16, 40}, 50);
    if (f >= 11) {
      object(r, 6, {140 - 5 * f, 100, 16, 40}, -50);
    }
    const Frame fr = end(r);
    if (f >= 9) { // a group is shown from its second frame
      EXPECT_EQ(id_at(fr, 68 + 5 * f, 5), left) << f;
    }
    if (f >= 12) {
      EXPECT_EQ(id_at(fr, 148 - 5 * f, 6), right) << f;
    }
  }
  shardwatch_refine_delete(r);
}

// An object the tracker never saw merge, as wide as two people: one person
// whose mask holds an arm (its columns fall off beside the body, they never
// dip and rise again) stays one box under one id; once its columns show
// two people apart (a column under half the fullest on either side) it is
// cut, into two ids.
TEST(Refine, AWideObjectIsCutOnlyWhereItsColumnsShowTwoPeople) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  ASSERT_EQ(teach_person_width(r, &t), 16);
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(1, r);
  end(r);
  // 34 px wide: a body of 20 and an arm of 14 px, 10 of its 40 rows (a
  // quarter of the body's column: not trimmed off).
  int32_t one = 0, f = 0;
  for (; f < 8; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object_of(r, 20, {{100 + 5 * f, 100, 20, 40}, {120 + 5 * f, 112, 14, 10}}, 50);
    const Frame fr = end(r);
    int32_t shown = 0;
    for (const shardwatch_refine_object &o : fr.objects) {
      if (o.tracker_id == 20 && (o.flags & SHARDWATCH_REFINE_HELD) == 0) {
        ++shown;
        EXPECT_EQ(o.width, 34) << f;
        EXPECT_TRUE(one == 0 || o.id == one) << f;
        one = o.id;
      }
    }
    EXPECT_LE(shown, 1) << f;
  }
  ASSERT_GT(one, 0);
  // A second person comes to stand beside the arm: the columns now dip
  // between two bodies, and the object is cut.
  int32_t left = 0, right = 0;
  for (int32_t k = 0; k < 3; ++k, ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    object_of(r, 20,
              {{100 + 5 * f, 100, 20, 40}, {120 + 5 * f, 112, 3, 10}, {123 + 5 * f, 100, 16, 40}},
              50);
    const Frame fr = end(r);
    left = id_at(fr, 110 + 5 * f, 20);
    right = id_at(fr, 131 + 5 * f, 20);
  }
  EXPECT_GT(left, 0);
  EXPECT_GT(right, 0);
  EXPECT_NE(left, right);
  shardwatch_refine_delete(r);
}

// The same for a group: two walkers merge, and the group's mask shows one
// of them with an arm, as wide as two: one box, not two ids on one person.
TEST(Refine, AGroupShowingOneWidePersonIsNotCut) {
  const shardwatch_refine_config cfg = small_config();
  shardwatch_refine *r = shardwatch_refine_create(kW, kH, &cfg);
  ASSERT_NE(r, nullptr);
  uint64_t t = 0;
  ASSERT_EQ(teach_person_width(r, &t), 16);
  shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
  shardwatch_refine_on_delete(1, r);
  end(r);
  const auto [left, right] = walk_pair(r, &t, 60, 140, -5);
  ASSERT_GT(left, 0);
  ASSERT_GT(right, 0);
  const int32_t merged[] = {3, 4};
  for (int32_t f = 8; f < 14; ++f) {
    shardwatch_refine_begin(r, t += kFrameNs, nullptr, nullptr, 0);
    if (f == 8) {
      shardwatch_refine_on_merge(5, merged, 2, r);
      shardwatch_refine_on_delete(3, r);
      shardwatch_refine_on_delete(4, r);
    }
    object_of(r, 5, {{60 + 5 * f, 100, 20, 40}, {80 + 5 * f, 112, 14, 10}}, 50);
    const Frame fr = end(r);
    int32_t shown = 0;
    for (const shardwatch_refine_object &o : fr.objects) {
      shown += o.tracker_id == 5 && (o.flags & SHARDWATCH_REFINE_HELD) == 0 ? 1 : 0;
    }
    if (f >= 9) { // a group is shown from its second frame
      EXPECT_EQ(shown, 1) << f;
      EXPECT_EQ(id_at(fr, 70 + 5 * f, 5), left) << f;
    }
  }
  shardwatch_refine_delete(r);
}

} // namespace
