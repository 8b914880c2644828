// The tracker seen from a host: synthetic scenes go in through
// shardwatch_analyze, and the events that come back must tell the story of
// the scene (one id per object, merges and splits where objects meet and
// part, ends where they stop or leave, nothing for noise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "e2e_scene.h"
#include "ix.h"
#include "shardwatch.h"

namespace {

using namespace e2e;

constexpr int32_t kW = 320;
constexpr int32_t kH = 240;
constexpr int32_t kNoise = kOneGrey * 3 / 2;

// One object event for `id` in every frame from..to, each mask's rectangle
// overlapping the object's true box by at least min_iou percent.
void expect_follows(const Recorder &rec, int32_t id, const Mover &m, int32_t from, int32_t to,
                    int64_t min_iou) {
  const std::vector<Event> events = rec.objects_of(id);
  for (int32_t f = from; f <= to; ++f) {
    int32_t n = 0;
    for (const Event &e : events)
      if (e.frame == f) {
        ++n;
        EXPECT_GE(iou_percent(e.rect, m.rect(f)), min_iou) << "id " << id << " frame " << f;
      }
    EXPECT_EQ(n, 1) << "id " << id << " frame " << f;
  }
}

// Object events of `id` come in every frame between its first and its last.
void expect_no_gap(const Recorder &rec, int32_t id) {
  const std::vector<Event> events = rec.objects_of(id);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(static_cast<int32_t>(events.size()), events.back().frame - events.front().frame + 1)
      << "id " << id << " has gaps";
}

// The id whose object event in frame f overlaps m best (0 when none does).
int32_t id_of(const Recorder &rec, const Mover &m, int32_t f) {
  int32_t best = 0;
  int64_t best_iou = 0;
  for (const Event &e : rec.events)
    if (e.kind == Kind::Object && e.frame == f && iou_percent(e.rect, m.rect(f)) > best_iou) {
      best_iou = iou_percent(e.rect, m.rect(f));
      best = e.id;
    }
  return best;
}

int32_t first_frame_fully_out(const Mover &m, int32_t w, int32_t h, int32_t from) {
  int32_t f = from;
  while (m.visible_area(f, w, h) > 0)
    ++f;
  return f;
}

// ---- one object --------------------------------------------------------------

TEST(ShardwatchE2E, CrossingObjectKeepsOneIdUntilItsDelete) {
  Scene s(kW, kH, kNoise, 1);
  // Enters on the left, leaves on the right: 9 px per frame, 90 px/s.
  const Mover &m = s.add_object(40, 30, {{0, -40, 100}, {40, kW, 100}});
  const int32_t out = first_frame_fully_out(m, kW, kH, 5);
  SceneRun run(s);
  ASSERT_TRUE(run.run_until_delete(out + 15, 3));
  const Recorder &rec = run.rec;

  const std::vector<int32_t> ids = rec.object_ids();
  ASSERT_EQ(ids.size(), 1u);
  const int32_t id = ids[0];
  EXPECT_GT(id, 0);
  const std::vector<Event> objects = rec.objects_of(id);
  EXPECT_LE(objects.front().frame, 5); // announced by the time it is fully inside
  expect_no_gap(rec, id);
  expect_follows(rec, id, m, 5, 35, 50); // frames in which it is fully inside
  for (const Event &e : objects) {
    EXPECT_LT(e.stationary, kOneGrey / 4) << "frame " << e.frame;
    if (e.frame >= 12 && e.frame <= 35) {
      EXPECT_NEAR(e.velocity.x, 90 * 65536, 9 * 65536) << "frame " << e.frame;
      EXPECT_NEAR(e.velocity.y, 0, 5 * 65536) << "frame " << e.frame;
    }
  }

  const std::vector<Event> deletes = rec.of(Kind::Delete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].id, id);
  EXPECT_GT(deletes[0].frame, objects.back().frame);
  EXPECT_LE(deletes[0].frame, out + 15);
  EXPECT_EQ(rec.events.back().kind, Kind::Delete);
  EXPECT_TRUE(rec.of(Kind::Merge).empty());
  EXPECT_TRUE(rec.of(Kind::Split).empty());
}

TEST(ShardwatchE2E, ObjectLeavingThroughAnyEdgeEndsWithADelete) {
  struct Case {
    const char *edge;
    int32_t dx, dy; // direction, 10 px per frame
  };
  const Case cases[] = {{"right", 1, 0}, {"left", -1, 0}, {"top", 0, -1}, {"bottom", 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.edge);
    Scene s(kW, kH, kNoise, 2);
    const Mover &m =
        s.add_object(40, 30, {{3, 140, 105}, {33, 140 + 300 * c.dx, 105 + 300 * c.dy}});
    const int32_t out = first_frame_fully_out(m, kW, kH, 3);
    SceneRun run(s);
    ASSERT_TRUE(run.run_until_delete(out + 15, 3));
    const Recorder &rec = run.rec;

    const std::vector<int32_t> ids = rec.object_ids();
    ASSERT_EQ(ids.size(), 1u);
    const int32_t id = ids[0];
    expect_no_gap(rec, id);
    const std::vector<Event> deletes = rec.of(Kind::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].id, id);
    EXPECT_GT(deletes[0].frame, rec.objects_of(id).back().frame);
    // Not ended while half of it is still in view, and soon after it is gone.
    EXPECT_LT(2 * m.visible_area(deletes[0].frame, kW, kH), m.shape.area());
    EXPECT_LE(deletes[0].frame, out + 15);
    EXPECT_EQ(rec.events.size(), rec.objects_of(id).size() + 1);
  }
}

TEST(ShardwatchE2E, ObjectHiddenForHalfASecondKeepsItsId) {
  Scene s(kW, kH, kNoise, 12);
  // 6 px per frame; out of sight in frames 15 to 19.
  Mover &m = s.add_object(40, 30, {{3, 40, 105}, {43, 280, 105}});
  m.hidden_from = 15;
  m.hidden_to = 20;
  SceneRun run(s);
  run.run_to(38);
  const Recorder &rec = run.rec;
  const std::vector<int32_t> ids = rec.object_ids();
  ASSERT_EQ(ids.size(), 1u);
  expect_follows(rec, ids[0], m, 6, 14, 50);
  expect_follows(rec, ids[0], m, 20, 38, 50);
  EXPECT_TRUE(rec.of(Kind::Delete).empty());
  // It comes back still moving, and soon at its own speed again.
  for (const Event &e : rec.objects_of(ids[0])) {
    if (e.frame >= 20) {
      EXPECT_GE(e.velocity.x, 30 * 65536) << "frame " << e.frame;
    }
    if (e.frame >= 25) {
      EXPECT_NEAR(e.velocity.x, 60 * 65536, 6 * 65536) << "frame " << e.frame;
    }
  }
}

TEST(ShardwatchE2E, FramesWithoutMotionStillReportTheObjects) {
  // The motion detector drops out for two frames; the object stays in view.
  Scene s(kW, kH, kNoise, 16);
  const Mover &m = s.add_object(40, 30, {{3, 40, 105}, {43, 280, 105}});
  SceneRun run(s);
  run.edit_motion = [](int32_t f, Plane &motion) {
    if (f == 15 || f == 16)
      std::fill(motion.pixels.begin(), motion.pixels.end(), 0);
  };
  run.run_to(25);
  const std::vector<int32_t> ids = run.rec.object_ids();
  ASSERT_EQ(ids.size(), 1u);
  expect_follows(run.rec, ids[0], m, 6, 25, 40);
  EXPECT_EQ(run.rec.events.size(), run.rec.objects_of(ids[0]).size());
}

TEST(ShardwatchE2E, ObjectStandingStillLongerThanStationaryMaxEnds) {
  constexpr int32_t kStop = 23; // it arrives here after 2 s and stays
  constexpr int32_t kLast = kStop + 26;
  const auto make_scene = [](Scene &s) -> const Mover & {
    return s.add_object(40, 30, {{3, 40, 105}, {kStop, 160, 105}, {kLast, 160, 105}});
  };

  // stationary_max 2 s: it ends, between one second and stationary_max after stopping.
  {
    Scene s(kW, kH, kNoise, 3);
    make_scene(s);
    shardwatch_param p;
    shardwatch_get_default_param(&p);
    p.stationary_max = 2.0f;
    SceneRun run(s, &p);
    ASSERT_TRUE(run.run_until_delete(kStop + 2 * kFps + 1, 5));
    const Recorder &rec = run.rec;
    const std::vector<int32_t> ids = rec.object_ids();
    ASSERT_EQ(ids.size(), 1u);
    expect_no_gap(rec, ids[0]);
    const std::vector<Event> deletes = rec.of(Kind::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].id, ids[0]);
    EXPECT_GE(deletes[0].frame - kStop, kFps);
    EXPECT_LE(deletes[0].frame - kStop, 2 * kFps + 1);
    // The parked object raises no new one, and the delete is the last word.
    EXPECT_EQ(rec.events.back().kind, Kind::Delete);
    const Event last = rec.objects_of(ids[0]).back();
    EXPECT_NEAR(last.stationary, (last.frame - kStop) * kOneGrey / kFps, kOneGrey / 4);
  }
  // The default 30 s: the same stop keeps the object, its stationary time growing.
  {
    Scene s(kW, kH, kNoise, 3);
    make_scene(s);
    SceneRun run(s);
    run.run_to(kLast);
    const Recorder &rec = run.rec;
    const std::vector<int32_t> ids = rec.object_ids();
    ASSERT_EQ(ids.size(), 1u);
    expect_no_gap(rec, ids[0]);
    EXPECT_TRUE(rec.of(Kind::Delete).empty());
    const Event last = rec.objects_of(ids[0]).back();
    EXPECT_EQ(last.frame, kLast);
    EXPECT_NEAR(last.stationary, (kLast - kStop) * kOneGrey / kFps, kOneGrey / 4);
    EXPECT_EQ(last.velocity.x, 0);
  }
}

TEST(ShardwatchE2E, NoiseAndFlickerSmallerThanMinSizeCreateNoObject) {
  // Noise of 5 grey levels against a motion threshold of 12 sets thousands of
  // scattered motion pixels per frame; a 2 x 2 spot and a line one pixel wide
  // blink on and off.
  Scene s(kW, kH, 5 * kOneGrey, 4);
  s.add_object(2, 2, {{0, 100, 60}}).blinking = true;
  s.add_object(1, 24, {{0, 220, 150}}).blinking = true;
  SceneRun run(s);
  run.run_to(18);
  for (size_t f = 1; f < run.motion_pixels.size(); ++f)
    ASSERT_GT(run.motion_pixels[f], 2000) << "frame " << f;
  EXPECT_TRUE(run.rec.events.empty()) << run.rec.events.size() << " events";
}

// ---- two objects ---------------------------------------------------------------

TEST(ShardwatchE2E, ObjectsThatMeetAndPartMergeAndSplit) {
  struct Case {
    const char *name;
    int32_t w0, h0, x0, y0; // object 0 moves right from x0 to 200
    int32_t w1, h1, x1, y1; // object 1 moves left from 240 to x1, in front of object 0
    bool dominant;          // object 0 is more than three times object 1
  };
  const Case cases[] = {
      {"alike", 40, 30, 40, 113, 40, 30, 80, 127, false},
      {"large and small", 60, 45, 20, 90, 26, 20, 40, 105, true},
  };
  constexpr int32_t kLast = 63;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(kW, kH, kNoise, 5);
    const Mover &a = s.add_object(c.w0, c.h0, {{3, c.x0, c.y0}, {kLast, 200, c.y0}});
    const Mover &b = s.add_object(c.w1, c.h1, {{3, 240, c.y1}, {kLast, c.x1, c.y1}});
    SceneRun run(s);
    run.run_to(kLast);
    const Recorder &rec = run.rec;

    int32_t touch = -1, apart = -1; // first frame the boxes overlap, then no longer
    for (int32_t f = 3; f <= kLast; ++f) {
      const bool over = overlap(a.rect(f), b.rect(f)) > 0;
      if (over && touch < 0)
        touch = f;
      if (!over && touch >= 0 && apart < 0)
        apart = f;
    }
    ASSERT_GT(touch, 10);
    ASSERT_LT(apart, kLast - 10);

    // Before they meet: two objects, two ids.
    const int32_t id_a = id_of(rec, a, touch - 3);
    const int32_t id_b = id_of(rec, b, touch - 3);
    ASSERT_GT(id_a, 0);
    ASSERT_GT(id_b, 0);
    ASSERT_NE(id_a, id_b);
    const std::vector<int32_t> before = rec.object_ids();
    ASSERT_GE(before.size(), 2u);
    EXPECT_EQ(std::set<int32_t>(before.begin(), before.begin() + 2),
              (std::set<int32_t>{id_a, id_b}));
    expect_follows(rec, id_a, a, 8, touch - 1, 40);
    expect_follows(rec, id_b, b, 8, touch - 1, 40);

    // One merge naming both, while they overlap.
    const std::vector<Event> merges = rec.of(Kind::Merge);
    ASSERT_EQ(merges.size(), 1u);
    const Event &merge = merges[0];
    EXPECT_GE(merge.frame, touch);
    EXPECT_LT(merge.frame, apart);
    EXPECT_EQ(std::set<int32_t>(merge.ids.begin(), merge.ids.end()),
              (std::set<int32_t>{id_a, id_b}));
    EXPECT_EQ(merge.ids.size(), 2u);
    const int32_t merged = merge.id;
    if (c.dominant) {
      EXPECT_EQ(merged, id_a); // the large object carries on
    } else {
      EXPECT_GT(merged, std::max(id_a, id_b)); // neither dominates: a new id
    }

    // One split of the merged object, after they parted.
    const std::vector<Event> splits = rec.of(Kind::Split);
    ASSERT_EQ(splits.size(), 1u);
    const Event &split = splits[0];
    EXPECT_EQ(split.id, merged);
    EXPECT_GE(split.frame, apart);
    EXPECT_LE(split.frame, apart + 15);
    ASSERT_EQ(split.ids.size(), 2u);
    EXPECT_NE(split.ids[0], split.ids[1]);
    const bool continues = std::find(split.ids.begin(), split.ids.end(), merged) != split.ids.end();
    EXPECT_EQ(continues, c.dominant);

    // In between, the merged object alone.
    for (const Event &e : rec.events)
      if (e.kind == Kind::Object && e.frame > merge.frame && e.frame < split.frame) {
        EXPECT_EQ(e.id, merged) << "frame " << e.frame;
      }
    // The merged box covers both objects: well over a tenth of it is a.
    expect_follows(rec, merged, a, merge.frame + 1, split.frame - 1, 10);

    // After it, one id per object again.
    const int32_t after_a = id_of(rec, a, kLast);
    const int32_t after_b = id_of(rec, b, kLast);
    EXPECT_EQ(std::set<int32_t>({after_a, after_b}),
              std::set<int32_t>(split.ids.begin(), split.ids.end()));
    if (c.dominant) {
      EXPECT_EQ(after_a, merged);
    }
    expect_follows(rec, after_a, a, split.frame + 3, kLast, 50);
    expect_follows(rec, after_b, b, split.frame + 3, kLast, 50);

    // Deletes: the ids that did not carry on, where they stopped.
    std::vector<std::pair<int32_t, int32_t>> expected; // (frame, id)
    for (int32_t id : {id_a, id_b})
      if (id != merged)
        expected.push_back({merge.frame, id});
    if (!continues)
      expected.push_back({split.frame, merged});
    std::vector<std::pair<int32_t, int32_t>> got;
    for (const Event &e : rec.of(Kind::Delete))
      got.push_back({e.frame, e.id});
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (const auto &d : got)
      for (const Event &e : rec.objects_of(d.second))
        EXPECT_LE(e.frame, d.first) << "id " << d.second << " reported after its delete";
    EXPECT_EQ(rec.object_ids().size(), c.dominant ? 3u : 5u);
  }
}

TEST(ShardwatchE2E, MotionBridgeDoesNotGlueTwoObjectsTogether) {
  // A second object appears 10 px ahead of a tracked one and both move on
  // together; the motion detector joins them with a bar 3 px high that the
  // image does not show.
  Scene s(kW, kH, kNoise, 14);
  const Mover &a = s.add_object(40, 30, {{3, 40, 105}, {43, 280, 105}});
  const Mover &b = s.add_object(40, 30, {{15, 162, 105}, {43, 330, 105}});
  SceneRun run(s);
  run.edit_motion = [&](int32_t f, Plane &m) {
    if (f < b.first_frame)
      return;
    const int32_t x0 = a.at(f).x, x1 = b.at(f).x + b.shape.mask.width;
    for (int32_t y = 118; y < 121; ++y)
      for (int32_t x = x0; x < x1; ++x)
        m.at(x, y) = 255;
  };
  constexpr int32_t kLast = 34; // the last frame both are wholly in view
  run.run_to(kLast);
  const Recorder &rec = run.rec;
  const int32_t id_a = id_of(rec, a, kLast);
  const int32_t id_b = id_of(rec, b, kLast);
  ASSERT_GT(id_a, 0);
  ASSERT_GT(id_b, 0);
  EXPECT_NE(id_a, id_b);
  expect_follows(rec, id_a, a, 17, kLast, 70);
  expect_follows(rec, id_b, b, 17, kLast, 70);
  for (const Event &e : rec.events)
    if (e.frame >= 17) {
      EXPECT_EQ(e.kind, Kind::Object) << "frame " << e.frame;
    }
}

// Two objects on separate rows, passing each other without meeting.
void add_passing_pair(Scene &s) {
  s.add_object(40, 30, {{3, 40, 60}, {43, 200, 60}});
  s.add_object(40, 30, {{3, 240, 150}, {43, 80, 150}});
}

TEST(ShardwatchE2E, ResetEndsEveryAnnouncedObjectAndIdsContinue) {
  Scene s(kW, kH, kNoise, 6);
  add_passing_pair(s);
  SceneRun run(s);
  run.run_to(14);
  Recorder &rec = run.rec;
  const std::vector<int32_t> announced = rec.object_ids();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_TRUE(rec.of(Kind::Delete).empty());
  const int32_t max_before = *std::max_element(announced.begin(), announced.end());

  // The background model (watched as "bg->background") has learned the scene.
  ix_watch_entry bg;
  ASSERT_EQ(ix_watch_find("bg->background", &bg), 1);
  const ix_image *background = *static_cast<ix_image *const *>(bg.address);
  EXPECT_NE(ix_image_get_time(background), 0u);

  const size_t mark = rec.events.size();
  run.reset();
  EXPECT_EQ(ix_image_get_time(background), 0u) << "reset keeps the learned background";
  EXPECT_EQ(shardwatch_get_time(run.tracker.get()), run.time_of(15) - kFramePeriod / 2);
  std::vector<int32_t> ended;
  for (size_t i = mark; i < rec.events.size(); ++i) {
    EXPECT_EQ(rec.events[i].kind, Kind::Delete);
    ended.push_back(rec.events[i].id);
  }
  std::sort(ended.begin(), ended.end());
  std::vector<int32_t> expected = announced;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ended, expected);

  const size_t after_first = rec.events.size();
  run.reset();
  EXPECT_EQ(rec.events.size(), after_first) << "a second reset has nothing to end";

  // The scene goes on: the objects are found again under new ids.
  run.run_to(43);
  for (size_t i = after_first; i < rec.events.size(); ++i)
    if (rec.events[i].kind == Kind::Object) {
      EXPECT_GT(rec.events[i].id, max_before) << "frame " << rec.events[i].frame;
    }
  const int32_t a = id_of(rec, s.movers[0], 43);
  const int32_t b = id_of(rec, s.movers[1], 43);
  EXPECT_GT(a, max_before);
  EXPECT_GT(b, max_before);
  EXPECT_NE(a, b);
  expect_follows(rec, a, s.movers[0], 30, 43, 50);
  expect_follows(rec, b, s.movers[1], 30, 43, 50);
}

TEST(ShardwatchE2E, HostHearsNothingWithoutTheObjectCallback) {
  // The scene that gives merge, split and delete events with all four callbacks.
  Scene s(kW, kH, kNoise, 5);
  s.add_object(40, 30, {{3, 40, 113}, {63, 200, 113}});
  s.add_object(40, 30, {{3, 240, 127}, {63, 80, 127}});
  SceneRun run(s, nullptr, false);
  run.run_to(63);
  run.reset();
  EXPECT_TRUE(run.rec.events.empty()) << run.rec.events.size() << " events";
}

TEST(ShardwatchE2E, DeletingTheTrackerSendsNoEvents) {
  Scene s(kW, kH, kNoise, 6);
  add_passing_pair(s);
  SceneRun run(s);
  run.run_to(14);
  ASSERT_EQ(run.rec.object_ids().size(), 2u);
  const size_t n = run.rec.events.size();
  run.tracker.reset();
  EXPECT_EQ(run.rec.events.size(), n);
}

// ---- frame sizes ---------------------------------------------------------------

TEST(ShardwatchE2E, HdFramesTrackAsWellAsVga) {
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};
  struct Outcome {
    int32_t first, last, deleted;
  };
  std::vector<Outcome> outcomes;
  for (const Size &sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    // The same scene at every size: an object a tenth of the frame appears at
    // frame 1 and leaves on the right at a 24th of the width per frame.
    Scene s(sz.w, sz.h, kNoise, 7);
    const int32_t x0 = sz.w * 11 / 16;
    const Mover &m = s.add_object(sz.w / 10, sz.h / 10,
                                  {{1, x0, sz.h * 9 / 20}, {49, x0 + 2 * sz.w, sz.h * 9 / 20}});
    const int32_t out = first_frame_fully_out(m, sz.w, sz.h, 1);
    SceneRun run(s);
    ASSERT_TRUE(run.run_until_delete(out + 10, 1));
    const Recorder &rec = run.rec;

    const std::vector<int32_t> ids = rec.object_ids();
    ASSERT_EQ(ids.size(), 1u);
    const int32_t id = ids[0];
    expect_no_gap(rec, id);
    int32_t inside = 1; // last frame in which it is wholly in view
    while (m.visible_area(inside + 1, sz.w, sz.h) == m.shape.area())
      ++inside;
    ASSERT_GE(inside, 6);
    expect_follows(rec, id, m, 1, inside, 60);
    const int32_t speed = 2 * sz.w * kFps / 48; // px/s
    for (const Event &e : rec.objects_of(id))
      if (e.frame >= 4 && e.frame <= inside) {
        EXPECT_NEAR(e.velocity.x, speed * 65536, speed * 65536 / 20) << "frame " << e.frame;
        EXPECT_NEAR(e.velocity.y, 0, speed * 65536 / 50) << "frame " << e.frame;
      }
    const std::vector<Event> deletes = rec.of(Kind::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].id, id);
    EXPECT_LE(deletes[0].frame, out + 10);
    EXPECT_EQ(rec.events.back().kind, Kind::Delete);
    EXPECT_TRUE(rec.of(Kind::Merge).empty());
    EXPECT_TRUE(rec.of(Kind::Split).empty());
    outcomes.push_back(
        {rec.objects_of(id).front().frame, rec.objects_of(id).back().frame, deletes[0].frame});
  }
  ASSERT_EQ(outcomes.size(), 3u);
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].first, outcomes[0].first) << "size " << i;
    EXPECT_NEAR(outcomes[i].last, outcomes[0].last, 1) << "size " << i;
    EXPECT_NEAR(outcomes[i].deleted, outcomes[0].deleted, 1) << "size " << i;
  }
}

// ---- debug views ---------------------------------------------------------------

const char *const kViews[] = {"tracker->silhouette", "tracker->fragments", "tracker->objects",
                              "tracker->velocity", "tracker->trace"};
const char *const kParamWatches[] = {
    "tracker->param.threshold",      "tracker->param.threshold_noise",
    "tracker->param.min_size",       "tracker->param.amplification",
    "tracker->param.stationary_max", "tracker->param.silhouette_expand"};

// The image a view's watch points at (the watch holds the handle's address).
const ix_image *view(const char *name) {
  ix_watch_entry e;
  if (ix_watch_find(name, &e) != 1 || e.kind != IX_WATCH_IMAGE)
    return nullptr;
  return *static_cast<ix_image *const *>(e.address);
}

Plane read_plane(const ix_image *img, int32_t ch) {
  Plane p(static_cast<int32_t>(ix_image_get_width(img)),
          static_cast<int32_t>(ix_image_get_height(img)));
  EXPECT_EQ(ix_image_export(img, ch, p.pixels.data(), static_cast<size_t>(p.width)), 1);
  return p;
}

// The grey byte an object of this id is drawn in.
int32_t shade_byte(int32_t id) {
  const int64_t q16 = id == 0 ? 65536 : ((id & 255) * INT64_C(65536) + 127) / 255;
  const int64_t b = (q16 * 255 + 32768) >> 16;
  return static_cast<int32_t>(b > 255 ? 255 : b);
}

int64_t count_nonzero(const Plane &p) {
  return std::count_if(p.pixels.begin(), p.pixels.end(), [](uint8_t v) { return v != 0; });
}

// Bounding box of the nonzero pixels; empty when there are none.
ix_rect nonzero_box(const Plane &p) {
  int32_t x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
  for (int32_t y = 0; y < p.height; ++y)
    for (int32_t x = 0; x < p.width; ++x)
      if (p.at(x, y) != 0) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
      }
  if (x1 < 0)
    return {0, 0, 0, 0};
  return {x0, y0, static_cast<uint32_t>(x1 - x0 + 1), static_cast<uint32_t>(y1 - y0 + 1)};
}

// A single object crossing the middle of the frame at 60 px/s, slowing down
// to 10 px/s for its last three frames (the filtered velocity lags then).
void add_debug_object(Scene &s) {
  s.add_object(40, 30, {{3, 60, 105}, {20, 162, 105}, {23, 165, 105}});
}

TEST(ShardwatchE2E, DebugViewsShowTheObjects) {
  DebugFlag debug(1);
  const int32_t watches_before = ix_watch_count();
  Scene s(kW, kH, kNoise, 8);
  add_debug_object(s);
  SceneRun run(s);
  constexpr int32_t kLast = 23;
  run.run_to(kLast);
  const Recorder &rec = run.rec;
  const std::vector<int32_t> ids = rec.object_ids();
  ASSERT_EQ(ids.size(), 1u);
  const Event last = rec.objects_of(ids[0]).back();
  ASSERT_EQ(last.frame, kLast);
  const int32_t shade = shade_byte(last.id);
  ASSERT_GT(shade, 0);

  for (const char *name : kViews) {
    SCOPED_TRACE(name);
    const ix_image *v = view(name);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(ix_image_get_width(v), static_cast<uint32_t>(kW));
    EXPECT_EQ(ix_image_get_height(v), static_cast<uint32_t>(kH));
    EXPECT_EQ(ix_image_get_xpos(v), 0);
    EXPECT_EQ(ix_image_get_ypos(v), 0);
    const bool trace = std::string(name) == "tracker->trace";
    const bool fragments = std::string(name) == "tracker->fragments";
    EXPECT_EQ(ix_image_get_format(v), trace ? IX_FORMAT_DUAL : IX_FORMAT_MONO);
    EXPECT_EQ(ix_image_get_type_c(v, 0), fragments ? IX_TYPE_BINARY : IX_TYPE_UINT8);
    EXPECT_EQ(ix_image_get_time(v), trace ? 0u : run.time_of(kLast));
  }

  // Objects: the mask in the object's shade, its rectangle outlined.
  const Plane objects = read_plane(view("tracker->objects"), 0);
  const ix_rect r = last.rect;
  int64_t inside = 0;
  for (int32_t j = 0; j < last.mask.height; ++j)
    for (int32_t i = 0; i < last.mask.width; ++i)
      if (last.mask.at(i, j) != 0) {
        ++inside;
        EXPECT_EQ(objects.at(r.x + i, r.y + j), shade) << i << "," << j;
      }
  EXPECT_EQ(inside, last.area);
  const int32_t rx1 = r.x + static_cast<int32_t>(r.width);
  const int32_t ry1 = r.y + static_cast<int32_t>(r.height);
  for (int32_t x = r.x; x <= rx1; ++x) {
    EXPECT_EQ(objects.at(x, r.y), shade) << "top " << x;
    EXPECT_EQ(objects.at(x, ry1), shade) << "bottom " << x;
  }
  for (int32_t y = r.y; y <= ry1; ++y) {
    EXPECT_EQ(objects.at(r.x, y), shade) << "left " << y;
    EXPECT_EQ(objects.at(rx1, y), shade) << "right " << y;
  }
  EXPECT_EQ(nonzero_box(objects).x, r.x);
  EXPECT_EQ(nonzero_box(objects).width, r.width + 1);

  // Silhouette: the rectangle grown by 0.133 of the longer side (42 px), filled.
  const Plane silhouette = read_plane(view("tracker->silhouette"), 0);
  ix_rect grown = r;
  ix_rect_resize(&grown, 42);
  const ix_rect frame = {0, 0, kW, kH};
  ix_rect_clip(&grown, &frame, IX_RECT_INTERSECT, &grown);
  EXPECT_EQ(count_nonzero(silhouette), static_cast<int64_t>(grown.width) * grown.height);
  EXPECT_EQ(nonzero_box(silhouette).x, grown.x);
  EXPECT_EQ(nonzero_box(silhouette).y, grown.y);
  EXPECT_EQ(nonzero_box(silhouette).width, grown.width);
  EXPECT_EQ(nonzero_box(silhouette).height, grown.height);
  EXPECT_EQ(silhouette.at(grown.x, grown.y), shade);

  // Velocity: one second of motion from the centroid, to the right.
  Image mask = scene::to_image(last.mask, 0, IX_TYPE_BINARY);
  ix_point c = {0, 0};
  ASSERT_EQ(ix_geom_centroid(mask.get(), &c), 1);
  const int32_t cx = r.x + (c.x >> 16), cy = r.y + (c.y >> 16);
  const Plane velocity = read_plane(view("tracker->velocity"), 0);
  const ix_rect vb = nonzero_box(velocity);
  const int32_t dx = last.velocity.x >> 16, dy = last.velocity.y >> 16; // px in one second
  ASSERT_GT(dx, 10);
  EXPECT_NEAR(vb.x, cx, 2);
  EXPECT_NEAR(vb.y, std::min(cy, cy + dy), 2);
  EXPECT_EQ(vb.width, static_cast<uint32_t>(std::abs(dx) + 1));
  EXPECT_EQ(vb.height, static_cast<uint32_t>(std::abs(dy) + 1));
  EXPECT_EQ(count_nonzero(velocity), std::max(std::abs(dx), std::abs(dy)) + 1);
  for (uint8_t v : velocity.pixels)
    if (v != 0) {
      ASSERT_EQ(v, shade);
    }

  // Trace: a trail along the path, full value at its head and fading behind;
  // channel 1 holds it in the object's shade.
  const Plane trail = read_plane(view("tracker->trace"), 0);
  const Plane trail_shade = read_plane(view("tracker->trace"), 1);
  const ix_rect tb = nonzero_box(trail);
  EXPECT_LE(tb.height, 4u);
  EXPECT_NEAR(tb.y, cy, 2);
  EXPECT_NEAR(tb.x + static_cast<int32_t>(tb.width) - 1, cx, 2); // the head
  EXPECT_GE(tb.width, 100u); // from where it was first seen (x near 80) to here
  int32_t head = 0, tail_value = 255;
  for (int32_t y = tb.y; y < tb.y + static_cast<int32_t>(tb.height); ++y) {
    head = std::max<int32_t>(head, trail.at(tb.x + static_cast<int32_t>(tb.width) - 1, y));
    if (trail.at(tb.x, y) != 0)
      tail_value = std::min<int32_t>(tail_value, trail.at(tb.x, y));
  }
  EXPECT_EQ(head, 255);
  EXPECT_LT(tail_value, 200);
  for (int32_t x = tb.x; x < tb.x + static_cast<int32_t>(tb.width); ++x) {
    bool on = false;
    for (int32_t y = tb.y; y < tb.y + static_cast<int32_t>(tb.height); ++y)
      on = on || (trail.at(x, y) != 0 && trail_shade.at(x, y) == shade);
    EXPECT_TRUE(on) << "trail broken at x " << x;
  }
  EXPECT_EQ(count_nonzero(trail_shade), count_nonzero(trail));

  // Fragments: this frame's motion at the object, none of the scattered noise.
  const Plane fragments = read_plane(view("tracker->fragments"), 0);
  const ix_rect near = s.movers[0].rect(kLast);
  int64_t fragments_near = 0;
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x) {
      const bool close = x >= near.x - 4 && x < near.x + static_cast<int32_t>(near.width) + 4 &&
                         y >= near.y - 4 && y < near.y + static_cast<int32_t>(near.height) + 4;
      if (fragments.at(x, y) != 0) {
        ASSERT_NE(run.last_motion.at(x, y), 0) << "fragment pixel without motion " << x << "," << y;
        EXPECT_TRUE(close) << "fragment pixel away from the object " << x << "," << y;
        ++fragments_near;
      }
    }
  EXPECT_GT(fragments_near, 0);

  // A reset clears the views; the trail fades one more step.
  run.reset();
  EXPECT_EQ(count_nonzero(read_plane(view("tracker->objects"), 0)), 0);
  EXPECT_EQ(count_nonzero(read_plane(view("tracker->silhouette"), 0)), 0);
  EXPECT_EQ(count_nonzero(read_plane(view("tracker->velocity"), 0)), 0);
  EXPECT_EQ(count_nonzero(read_plane(view("tracker->fragments"), 0)), 0);
  const Plane faded = read_plane(view("tracker->trace"), 0);
  EXPECT_EQ(count_nonzero(faded), count_nonzero(trail));
  EXPECT_LT(*std::max_element(faded.pixels.begin(), faded.pixels.end()), 255);

  // Deleting the tracker takes its watches away.
  run.tracker.reset();
  for (const char *name : kViews) {
    ix_watch_entry e;
    EXPECT_EQ(ix_watch_find(name, &e), 0) << name;
  }
  EXPECT_EQ(ix_watch_count(), watches_before);
}

TEST(ShardwatchE2E, DebugViewsLeaveOutObjectsOnHold) {
  // An object smaller than the least plausible area (0.25 % of the frame) is
  // held back for its first frames: not announced, and not drawn.
  DebugFlag debug(1);
  Scene s(kW, kH, kNoise, 15);
  s.add_object(12, 10, {{3, 100, 100}, {23, 200, 100}});
  SceneRun run(s);
  int32_t held = 0, shown = 0;
  while (run.next_frame() <= 23) {
    const size_t before = run.rec.events.size();
    run.step();
    const bool announced = run.rec.events.size() > before;
    const int64_t drawn = count_nonzero(read_plane(view("tracker->objects"), 0)) +
                          count_nonzero(read_plane(view("tracker->silhouette"), 0)) +
                          count_nonzero(read_plane(view("tracker->velocity"), 0));
    if (announced)
      ++shown;
    else if (run.next_frame() > 5)
      ++held;
    EXPECT_EQ(drawn > 0, announced) << "frame " << run.next_frame() - 1;
  }
  EXPECT_GT(held, 0);
  EXPECT_GT(shown, 10);
}

TEST(ShardwatchE2E, WithoutDebugWatchingNothingIsDrawnAndTrackingIsTheSame) {
  const auto run_scene = [](uint8_t debug_on, std::vector<Event> &events) {
    DebugFlag debug(debug_on);
    const int32_t watches_before = ix_watch_count();
    Scene s(kW, kH, kNoise, 8);
    add_debug_object(s);
    SceneRun run(s);
    for (const char *name : kParamWatches) {
      ix_watch_entry e;
      EXPECT_EQ(ix_watch_find(name, &e), 1) << name;
    }
    for (const char *name : kViews) {
      ix_watch_entry e;
      ASSERT_EQ(ix_watch_find(name, &e), 1) << name;
      EXPECT_EQ(*static_cast<ix_image *const *>(e.address) != nullptr, debug_on != 0) << name;
    }
    run.run_to(23);
    run.reset();
    events = run.rec.events;
    run.tracker.reset();
    EXPECT_EQ(ix_watch_count(), watches_before);
  };
  std::vector<Event> on, off;
  run_scene(1, on);
  run_scene(0, off);
  ASSERT_FALSE(on.empty());
  ASSERT_EQ(on.size(), off.size());
  for (size_t i = 0; i < on.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(on[i].kind, off[i].kind);
    EXPECT_EQ(on[i].frame, off[i].frame);
    EXPECT_EQ(on[i].id, off[i].id);
    EXPECT_EQ(on[i].rect.x, off[i].rect.x);
    EXPECT_EQ(on[i].rect.width, off[i].rect.width);
    EXPECT_EQ(on[i].area, off[i].area);
    EXPECT_EQ(on[i].velocity.x, off[i].velocity.x);
    EXPECT_EQ(on[i].stationary, off[i].stationary);
    EXPECT_EQ(on[i].mask.pixels, off[i].mask.pixels);
  }
}


// ---- clocks that stall, read 0 or go back -------------------------------------

// An object walks, then vanishes at frame 21. Whatever the camera's clock
// does from then on, the tracker ends it: with repeated timestamps or a clock
// set back by an hour after as many frames as with a running clock, with
// timestamps that are all 0 within the frames its nominal 25 fps give.
TEST(ShardwatchClock, VanishedObjectEndsWhateverTheClock) {
  constexpr int32_t kGone = 21;
  constexpr int32_t kLast = kGone + 100;
  constexpr uint64_t kHour = 3600ull * 1000000000ull;
  struct Case {
    const char *name;
    std::function<uint64_t(int32_t)> clock; // null: the scene's running clock
  };
  const auto running = [](int32_t f) { return kStart + static_cast<uint64_t>(f) * kFramePeriod; };
  const Case cases[] = {
      {"running", nullptr},
      {"repeated from the vanishing on",
       [&](int32_t f) { return running(f < kGone ? f : kGone); }},
      {"set back by an hour at the vanishing",
       [&](int32_t f) { return f < kGone ? running(f) + kHour : running(f); }},
      {"all 0", [](int32_t) { return uint64_t{0}; }},
  };
  int32_t usual = -1; // frames from vanishing to the delete with a running clock
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scene s(kW, kH, kNoise, 5);
    Mover &m = s.add_object(40, 30, {{2, 30, 100}, {kLast, 30 + 6 * kLast, 100}});
    m.hidden_from = kGone;
    m.hidden_to = kLast + 1;
    SceneRun run(s);
    run.timestamp = c.clock;
    run.run_to(kGone - 1);
    const std::vector<int32_t> ids = run.rec.object_ids();
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_TRUE(run.rec.deleted_ids().empty());
    ASSERT_TRUE(run.run_until_delete(kLast, 0));
    const std::vector<Event> deletes = run.rec.of(Kind::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].id, ids[0]);
    const int32_t frames = deletes[0].frame - kGone;
    if (usual < 0) {
      usual = frames;
      EXPECT_LE(usual, 10); // half a second or so at 10 fps
    } else if (std::string(c.name) == "all 0") {
      EXPECT_LE(frames, usual * 100 / 40 + 2);
    } else {
      EXPECT_NEAR(frames, usual, 1);
    }
  }
}

// An object that stands still longer than stationary_max (2 s) ends after as
// many frames when the camera's clock is set back by an hour while it stands.
TEST(ShardwatchClock, StationaryObjectEndsOnTimeAfterTheClockIsSetBack) {
  constexpr int32_t kStop = 23;
  constexpr int32_t kLast = kStop + 60;
  constexpr uint64_t kHour = 3600ull * 1000000000ull;
  shardwatch_param p;
  shardwatch_get_default_param(&p);
  p.stationary_max = 2.0f;
  int32_t usual = -1;
  for (bool set_back : {false, true}) {
    SCOPED_TRACE(set_back ? "set back" : "running");
    Scene s(kW, kH, kNoise, 3);
    s.add_object(40, 30, {{3, 40, 105}, {kStop, 160, 105}, {kLast, 160, 105}});
    SceneRun run(s, &p);
    if (set_back)
      run.timestamp = [](int32_t f) {
        const uint64_t t = kStart + kHour + static_cast<uint64_t>(f) * kFramePeriod;
        return f < kStop + 5 ? t : t - kHour;
      };
    ASSERT_TRUE(run.run_until_delete(kLast, 0));
    const std::vector<Event> deletes = run.rec.of(Kind::Delete);
    ASSERT_EQ(deletes.size(), 1u);
    if (usual < 0)
      usual = deletes[0].frame;
    else
      EXPECT_NEAR(deletes[0].frame, usual, 1);
  }
}

} // namespace
