// Matcher: candidate matching, conflict resolution, track splitting and the
// model update, checked through the lists and the events the host receives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ix.h"
#include "sw_fragment.h"
#include "sw_list.h"
#include "sw_match.h"
#include "sw_matcher.h"
#include "sw_matcher_fixture.h"
#include "sw_model.h"
#include "sw_track.h"

namespace {

using namespace matcher_fixture;
using Events = std::vector<std::string>;

// Rows of w x h with the first n pixels (raster order) set.
Rows first_pixels(int w, int h, int n) {
  Rows rows(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
  for (int i = 0; i < n && i < w * h; ++i) {
    rows[static_cast<size_t>(i / w)][static_cast<size_t>(i % w)] = '#';
  }
  return rows;
}

bool same_rect(const ix_rect &a, const ix_rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

ix_rect rect_of(const sw_model *m) {
  ix_rect r{0, 0, 0, 0};
  sw_model_get_rect(m, &r);
  return r;
}

// ---- record ---------------------------------------------------------------

TEST(MatcherCreate, FrameAreasAndConstants) {
  struct Case {
    int32_t w, h, area_min, image_area;
  };
  for (const Case &c :
       {Case{640, 480, 768, 307200}, Case{320, 240, 192, 76800}, Case{352, 288, 253, 101376}}) {
    sw_matcher *m = sw_matcher_create(c.w, c.h, 3, 122880, nullptr);
    EXPECT_EQ(c.area_min, m->area_min) << c.w << "x" << c.h;
    EXPECT_EQ(c.image_area, m->image_area) << c.w << "x" << c.h;
    sw_matcher_delete(m);
  }
  int dummy = 0;
  sw_reporter *reporter = reinterpret_cast<sw_reporter *>(&dummy);
  sw_matcher *m = sw_matcher_create(640, 480, 5, 4096, reporter);
  EXPECT_EQ(reporter, m->reporter);
  EXPECT_EQ(5, m->amplification);
  EXPECT_EQ(4096, m->stationary_max);
  // The thresholds are pinned by their effect: piece_min_side (SplitTrack),
  // merge_min_share (Merge), the other four (ThresholdsOfTheUpdate).
  sw_matcher_delete(m);
  sw_matcher_delete(nullptr);
}

// ---- candidate matching ------------------------------------------------------

TEST(MatcherRectsTouch, ClosedIntervals) {
  struct Case {
    ix_rect a, b;
    int32_t touch;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {10, 0, 5, 5}, 1},  // shared edge x = 10
      {{0, 0, 10, 10}, {11, 0, 5, 5}, 0},  // one column between
      {{0, 0, 10, 10}, {0, 10, 5, 5}, 1},  // shared edge y = 10
      {{0, 0, 10, 10}, {3, 11, 5, 5}, 0},  // one row between
      {{0, 0, 10, 10}, {10, 10, 1, 1}, 1}, // corners meet
      {{-5, -5, 4, 4}, {-1, -1, 2, 2}, 1}, // negative positions
      {{-5, -5, 3, 3}, {-1, -1, 2, 2}, 0}, //
      {{2, 2, 3, 3}, {0, 0, 10, 10}, 1},   // nested
      {{0, 0, 10, 10}, {20, 0, 5, 5}, 0},  // apart
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.touch, sw_matcher_rects_touch(&c.a, &c.b))
        << c.a.x << "," << c.a.y << " vs " << c.b.x << "," << c.b.y;
    EXPECT_EQ(c.touch, sw_matcher_rects_touch(&c.b, &c.a));
    // A missing rectangle touches nothing, in either position.
    EXPECT_EQ(0, sw_matcher_rects_touch(nullptr, &c.a));
    EXPECT_EQ(0, sw_matcher_rects_touch(&c.a, nullptr));
  }
  EXPECT_EQ(0, sw_matcher_rects_touch(nullptr, nullptr));
}

class Matching : public World {};

TEST_F(Matching, OverlapIsTheCeilingOfTheMeanTimesTheArea) {
  struct Case {
    const char *name;
    Rows track;
    int32_t tx, ty;
    Rows frag;
    int32_t fx, fy;
    int32_t overlap;
  };
  const Case cases[] = {
      {"37 of 10x10", block(10, 10), 0, 0, first_pixels(10, 10, 37), 0, 0, 37},
      {"30000 of 200x200", block(200, 200), 0, 0, first_pixels(200, 200, 30000), 0, 0, 30000},
      // mean * w * h is 2^32 here: a 32-bit product wraps to 0.
      {"all of 256x256", block(256, 256), 0, 0, block(256, 256), 0, 0, 65536},
      // 3 of 7: the Q16 mean rounds to 28087, 28087 * 7 / 65536 = 3.00002,
      // and the ceiling makes it 4.
      {"3 of 7 rounds up", block(7, 1), 0, 0, {"#.#.#.."}, 0, 0, 4},
      {"quarter", block(10, 10), 0, 0, block(10, 10), 5, 5, 25},
      {"edge contact only", block(10, 10), 0, 0, block(5, 5), 10, 0, 0},
      {"touching rects, no common pixel", {"#.", ".."}, 0, 0, {"..", ".#"}, 1, 1, 0},
      {"apart", block(10, 10), 0, 0, block(5, 5), 11, 0, 0},
  };
  for (const Case &c : cases) {
    sw_track *t = track(c.track, c.tx, c.ty);
    sw_fragment *f = fragment(c.frag, c.fx, c.fy);
    EXPECT_EQ(c.overlap, sw_matcher_match(t, f)) << c.name;
    EXPECT_EQ(c.overlap, sw_matcher_match(t, f)) << c.name << " (mask untouched)";
  }
}

TEST_F(Matching, NearnessStepsAndPlaces) {
  // A one-pixel track at (px, py) relative to the fragment's top left; the
  // fragment sits at (20, 20) and is solid. The found overlap is 1 or 0.
  struct Case {
    const char *name;
    int w, h;
    bool track_has_match;
    int px, py;
    int32_t best;
  };
  const Case cases[] = {
      {"9x6 unmatched: dx 6 reaches", 9, 6, false, 8 + 6, 2, 1},
      {"9x6 matched: dx 4 falls short", 9, 6, true, 8 + 6, 2, 0},
      {"9x6 matched: dx 4", 9, 6, true, 8 + 4, 2, 1},
      {"9x6 unmatched: dy 4", 9, 6, false, 2, 5 + 4, 1},
      {"9x6 unmatched: dy 4 falls short", 9, 6, false, 2, 5 + 5, 0},
      {"9x6 unmatched: corner place", 9, 6, false, 8 + 6, 5 + 4, 1},
      {"9x6 unmatched: beyond the search", 9, 6, false, 8 + 20, 2, 0},
      {"12x3 matched: dy is half the width", 12, 3, true, 5, 2 + 6, 1},
      {"12x3 unmatched: dy 2", 12, 3, false, 5, 2 + 6, 0},
      {"5x1 unmatched: horizontal dx 3", 5, 1, false, 4 + 3, 0, 1},
      {"5x1 unmatched: no vertical place", 5, 1, false, 2, -3, 0},
      {"1x1 unmatched: no step", 1, 1, false, 1, 0, 0},
      {"1x5 matched: no step", 1, 5, true, 0, 5, 0},
      {"1x5 unmatched: vertical dy 3", 1, 5, false, 0, 4 + 3, 1},
      // The fragment's own place is never tried, also with a zero step.
      {"9x6 unmatched: own place", 9, 6, false, 4, 2, 0},
      {"1x5 unmatched: own place", 1, 5, false, 0, 2, 0},
  };
  for (const Case &c : cases) {
    sw_track *t = track(block(1, 1), 20 + c.px, 20 + c.py);
    if (c.track_has_match) {
      link(t, loose_fragment(block(1, 1), 0, 60));
    }
    sw_fragment *f = fragment(block(c.w, c.h), 20, 20);
    const ix_rect before = ix_image_get_rect(sw_model_get_mask(f->model));
    EXPECT_EQ(c.best, sw_matcher_match_proximity(t, f)) << c.name;
    EXPECT_TRUE(same_rect(before, ix_image_get_rect(sw_model_get_mask(f->model))))
        << c.name << ": mask not put back";
  }
}

TEST_F(Matching, OverlapMatchesEveryTrackAndSkipsNearness) {
  sw_track *a = track(block(4, 4), 10, 10);
  sw_track *b = track(block(4, 4), 14, 10);
  sw_track *c = track(block(4, 8), 18, 10); // half of it under the fragment
  sw_track *near = track(block(4, 4), 24, 10);
  sw_fragment *f = fragment(block(12, 4), 10, 10);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(3, f->match_count);
  EXPECT_EQ((std::vector<sw_track *>{c, b, a}), tracks_of(f));
  for (const sw_match *m = f->matches; m != nullptr; m = m->next_in_fragment) {
    EXPECT_EQ(0, m->nearness);
    EXPECT_EQ(m->track == c ? 2048 : 4096, m->score);
  }
  EXPECT_EQ(0, near->match_count);
  EXPECT_TRUE(consistent());
}

TEST_F(Matching, TouchingWithoutCommonPixelsMatchesByNearness) {
  sw_track *t = track(block(10, 10), 0, 0);
  sw_fragment *f = fragment(block(5, 5), 10, 0);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(1, f->match_count);
  EXPECT_EQ(t, f->matches->track);
  EXPECT_EQ(1, f->matches->nearness);
  // Steps 3 and 3: the best places (7, 0) and (7, 3) cover 3 x 5 pixels.
  EXPECT_EQ(614, f->matches->score); // 15 / 100 in Q12, rounded
  EXPECT_TRUE(consistent());
}

TEST_F(Matching, NearnessTieGoesToTheFirstTrack) {
  // Both tracks gain 1 pixel from the fragment displaced by 2; the earlier
  // of the two in the list has 2 pixels (score 2048), the later 1 (4096).
  track(block(3, 3), 50, 50); // out of reach, ahead of both in the list
  sw_track *first = track({"#....", ".....", ".....", ".....", "....#"}, 24, 21);
  sw_track *second = track(block(1, 1), 18, 21);
  sw_fragment *f = fragment(block(3, 3), 20, 20);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(1, f->match_count);
  EXPECT_EQ(first, f->matches->track);
  EXPECT_EQ(1, f->matches->nearness);
  EXPECT_EQ(2048, f->matches->score);
  EXPECT_EQ(0, second->match_count);
}

TEST_F(Matching, StartsAtTheGivenFragmentAndSkipsClaimedOnes) {
  sw_track *t = track(block(30, 4), 0, 0);
  sw_track *other = track(block(3, 3), 40, 40);
  std::vector<sw_fragment *> fs;
  for (int i = 0; i < 6; ++i) {
    fs.push_back(fragment(block(3, 3), i * 5, 0));
  }
  link(other, fs[5]); // already claimed when the pass reaches it
  sw_matcher_associate(&tracks_, &fragments_, fs[4]);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(0, fs[static_cast<size_t>(i)]->match_count) << "fragment " << i;
  }
  ASSERT_EQ(1, fs[4]->match_count);
  EXPECT_EQ(t, fs[4]->matches->track);
  ASSERT_EQ(1, fs[5]->match_count);
  EXPECT_EQ(other, fs[5]->matches->track);
  EXPECT_EQ(1, t->match_count);
  EXPECT_TRUE(consistent());
}

TEST_F(Matching, NearnessStepShrinksOnceTheTrackHoldsAFragment) {
  // far is 9 x 6 and reaches t only with the step of 6 an unclaimed track
  // gets; once `on` has claimed t, the step is 4.
  for (const bool overlap_first : {true, false}) {
    restart();
    sw_track *t = track(block(6, 6), 30, 30);
    sw_fragment *on = nullptr;
    sw_fragment *far = nullptr;
    if (overlap_first) {
      on = fragment(block(4, 4), 32, 32);
      far = fragment(block(9, 6), 40, 30);
    } else {
      far = fragment(block(9, 6), 40, 30);
      on = fragment(block(4, 4), 32, 32);
    }
    sw_matcher_associate(&tracks_, &fragments_, nullptr);
    EXPECT_EQ(1, on->match_count);
    EXPECT_EQ(overlap_first ? 0 : 1, far->match_count) << "overlap first: " << overlap_first;
    EXPECT_EQ(overlap_first ? 1 : 2, t->match_count);
  }
}

// ---- conflict resolution -------------------------------------------------------

class Resolve : public World {};

TEST_F(Resolve, WithoutTracksEveryFragmentBecomesATrack) {
  std::vector<sw_fragment *> fs = {fragment(block(4, 4), 0, 0), fragment(block(5, 3), 20, 0),
                                   fragment(block(3, 6), 40, 0)};
  for (sw_fragment *f : fs) {
    ix_image_set_time(sw_model_get_mask(f->model), kNow - 40 * kMs);
  }
  resolve();
  const std::vector<sw_track *> ts = track_list();
  ASSERT_EQ(3u, ts.size());
  for (size_t i = 0; i < ts.size(); ++i) {
    const sw_track *t = ts[i];
    EXPECT_EQ(0, t->id);
    EXPECT_TRUE(same_rect(rect_of(fs[i]->model), rect_of(t->model))) << i;
    ASSERT_EQ(1, t->match_count);
    EXPECT_EQ(fs[i], t->matches->fragment);
    EXPECT_EQ(4096, t->matches->score);
    EXPECT_EQ(0, t->matches->nearness);
    EXPECT_EQ(kNow - 40 * kMs, t->time_created);
    EXPECT_EQ(kNow, t->time_split);
    EXPECT_EQ(kNow, t->time_merged);
    EXPECT_EQ(kNow, t->time_stationary);
  }
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(consistent());
}

struct Party {
  Rows mask;
  int32_t x, y, id;
  uint8_t reported, on_hold;
};

struct MergeCase {
  const char *name;
  Party first_listed, second_listed; // in track-list order
  Events events;
  bool second_survives; // the fragment lists the later track first
  int32_t survivor_id;
};
// GoogleTest lists and reports a case by its name instead of a byte dump.
void PrintTo(const MergeCase &c, std::ostream *os) {
  *os << c.name;
}

class Merge : public World, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(Merge, GrownTogetherTracksBecomeOne) {
  const MergeCase &c = GetParam();
  id_counter_ = 6;
  sw_track *a = track(c.first_listed.mask, c.first_listed.x, c.first_listed.y, c.first_listed.id,
                      c.first_listed.reported);
  sw_track *b = track(c.second_listed.mask, c.second_listed.x, c.second_listed.y,
                      c.second_listed.id, c.second_listed.reported);
  a->on_hold = c.first_listed.on_hold;
  b->on_hold = c.second_listed.on_hold;
  sw_fragment *f = fragment(block(12, 10), 10, 10);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(2, f->match_count);
  resolve();
  EXPECT_EQ(c.events, events_);
  sw_track *survivor = c.second_survives ? b : a;
  ASSERT_EQ(std::vector<sw_track *>{survivor}, track_list());
  EXPECT_EQ(c.survivor_id, survivor->id);
  EXPECT_EQ(1, f->merged);
  ASSERT_EQ(1, survivor->match_count);
  EXPECT_EQ(f, survivor->matches->fragment);
  EXPECT_EQ(kNow, survivor->time_merged);
  EXPECT_TRUE(consistent());
}

const Rows kTen = block(10, 10);

INSTANTIATE_TEST_SUITE_P(
    Cases, Merge,
    ::testing::Values(
        // Two known tracks of equal size: a fresh id (7), the old ones end.
        MergeCase{"both_known",
                  {kTen, 10, 10, 3, 1, 0},
                  {kTen, 12, 10, 4, 1, 0},
                  {"merge 7 [4 3]", "delete 4", "delete 3"},
                  true,
                  7},
        // The dominant known track keeps its id; the fragment lists it first.
        MergeCase{"dominant_known",
                  {block(4, 5), 12, 12, 4, 1, 0},
                  {kTen, 10, 10, 3, 1, 0},
                  {"merge 3 [3 4]", "delete 4"},
                  true,
                  3},
        // Only one known track: no merge event, the survivor takes its id.
        MergeCase{"one_known", {kTen, 10, 10, 3, 1, 0}, {kTen, 12, 10, 0, 0, 0}, {}, true, 3},
        // The survivor had an id the host never heard of (held since it got
        // it): no delete for that id.
        MergeCase{
            "survivor_unknown", {kTen, 10, 10, 3, 1, 0}, {kTen, 12, 10, 6, 0, 1}, {}, true, 3}),
    [](const ::testing::TestParamInfo<MergeCase> &p) { return p.param.name; });

TEST_F(Resolve, ThirdTrackGetsItsPieceAndTheOtherTwoMerge) {
  make_matcher(96, 64);
  id_counter_ = 3;
  sw_track *a = track(kTen, 10, 10, 1, 1);
  sw_track *b = track(kTen, 12, 10, 2, 1);
  sw_track *c = track(kTen, 40, 10, 3, 1);
  sw_fragment *f = fragment(block(40, 10), 10, 10);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(3, f->match_count);
  resolve();
  EXPECT_EQ((Events{"merge 4 [2 1]", "delete 2", "delete 1"}), events_);
  EXPECT_EQ((std::vector<sw_track *>{b, c}), track_list());
  (void)a;
  EXPECT_EQ(4, b->id);
  const std::vector<sw_fragment *> fs = fragment_list();
  ASSERT_EQ(2u, fs.size());
  EXPECT_EQ(f, fs[0]);
  EXPECT_EQ(std::vector<sw_track *>{b}, tracks_of(f));
  EXPECT_EQ(1, fs[1]->part);
  EXPECT_EQ(std::vector<sw_track *>{c}, tracks_of(fs[1]));
  EXPECT_EQ(kNow, c->time_split);
  EXPECT_EQ(kNow - 100 * kMs, c->time_merged); // seen alone, but only as a piece
  EXPECT_TRUE(consistent());
}

TEST_F(Resolve, SharedFragmentOfMovingTracksIsPartitioned) {
  struct Case {
    const char *name;
    int tracks;
    int stationary; // index of a stationary track, or -1
    size_t pieces;
    bool claimed_stays;
  };
  const Case cases[] = {
      {"two moving", 2, -1, 2, false},
      {"one of two stationary", 2, 1, 1, false},
      {"one of three stationary", 3, 2, 2, true},
  };
  for (const Case &c : cases) {
    restart();
    make_matcher(128, 64);
    std::vector<sw_track *> ts;
    for (int i = 0; i < c.tracks; ++i) {
      ts.push_back(track(kTen, 30 * i, 0, i + 1, 1));
    }
    if (c.stationary >= 0) {
      ts[static_cast<size_t>(c.stationary)]->model->area_motion = 0;
    }
    sw_fragment *f = fragment(block(30 * (c.tracks - 1) + 10, 10), 0, 0);
    sw_matcher_associate(&tracks_, &fragments_, nullptr);
    ASSERT_EQ(c.tracks, f->match_count) << c.name;
    resolve();
    EXPECT_TRUE(events_.empty()) << c.name;
    EXPECT_EQ(ts, track_list()) << c.name;
    std::vector<sw_fragment *> pieces;
    bool claimed_found = false;
    for (sw_fragment *g : fragment_list()) {
      if (g == f) {
        claimed_found = true;
        EXPECT_EQ(0, g->match_count) << c.name;
      } else {
        EXPECT_EQ(1, g->part) << c.name;
        pieces.push_back(g);
      }
    }
    EXPECT_EQ(c.claimed_stays, claimed_found) << c.name;
    EXPECT_EQ(c.pieces, pieces.size()) << c.name;
    for (int i = 0; i < c.tracks; ++i) {
      const sw_track *t = ts[static_cast<size_t>(i)];
      if (i == c.stationary) {
        EXPECT_EQ(0, t->match_count) << c.name;
        continue;
      }
      ASSERT_EQ(1, t->match_count) << c.name;
      EXPECT_EQ(1, t->matches->fragment->part) << c.name;
      // The piece is the track's own stretch of the bar.
      const ix_rect r = rect_of(t->matches->fragment->model);
      EXPECT_LE(r.x, 30 * i) << c.name;
      EXPECT_GE(r.x + static_cast<int32_t>(r.width), 30 * i + 10) << c.name;
      EXPECT_LT(r.width, 20u) << c.name;
      EXPECT_EQ(kNow, t->time_split) << c.name;
      EXPECT_EQ(kNow - 100 * kMs, t->time_merged) << c.name;
    }
    EXPECT_TRUE(consistent()) << c.name;
  }
}

TEST_F(Resolve, UnmatchedTrackStandingStillTooLongEnds) {
  // A track with no age confidence may not stand still at all; it ends once
  // it has stood still for longer than its hold duration (1 s).
  struct Case {
    uint64_t still_ms;
    Events events;
  };
  for (const Case &c : {Case{1000, {}}, Case{1001, {"delete 3"}}, Case{1500, {"delete 3"}}}) {
    restart();
    sw_track *t = track(kTen, 10, 10, 3, 1);
    t->time_created = kNow - c.still_ms * kMs;
    t->time_stationary = kNow - c.still_ms * kMs;
    resolve();
    EXPECT_EQ(c.events, events_) << c.still_ms << " ms";
    EXPECT_EQ(c.events.empty() ? 1 : 0, tracks_.count) << c.still_ms << " ms";
    if (!c.events.empty()) {
      continue;
    }
    EXPECT_EQ(t, tracks_.head);
    EXPECT_EQ(kNow, t->time_split);
    EXPECT_EQ(kNow - c.still_ms * kMs, t->time_stationary);
  }
}

TEST_F(Resolve, TrackInTwoFragmentsFollowsBothButKeepsSplitAndMergeTimes) {
  sw_track *t = track(block(12, 4), 10, 10, 1, 1);
  t->time_stationary = kNow - 2 * kSec;
  fragment(block(4, 4), 10, 10);
  fragment(block(4, 4), 18, 10);
  sw_matcher_associate(&tracks_, &fragments_, nullptr);
  ASSERT_EQ(2, t->match_count);
  resolve();
  // The motion is both fragments together.
  EXPECT_EQ(32, t->model->area_motion);
  EXPECT_TRUE(same_rect(ix_rect{10, 10, 12, 4}, t->model->rect));
  EXPECT_EQ(kNow, t->time_stationary);
  EXPECT_EQ(kNow - 100 * kMs, t->time_split);
  EXPECT_EQ(kNow - 100 * kMs, t->time_merged);
  EXPECT_TRUE(events_.empty());
}

TEST_F(Resolve, MatchedTrackStandingStillTooLongIsRecutFromItsMotion) {
  // t (20 x 10) sees only small patches of motion: it is stationary, and
  // with no age confidence that is already too long. It is re-cut from the
  // patches, which stay one object only when closer than 3.5 pixels.
  struct Case {
    const char *name;
    std::vector<std::pair<int32_t, int32_t>> patches; // x, side; all at y = 12
    Events events;
    std::vector<int32_t> ids; // track list afterwards (u is 9)
  };
  const Case cases[] = {
      {"one patch becomes the model", {{12, 4}}, {}, {3, 9}},
      {"a patch under 4 pixels leaves nothing", {{12, 3}}, {"delete 3"}, {9}},
      // 5 pixels apart: grouped at the full split separation, not at half.
      {"patches 5 pixels apart are two objects",
       {{10, 4}, {19, 4}},
       {"split 3 [4 5]", "delete 3"},
       {5, 4, 9}},
  };
  for (const Case &c : cases) {
    restart();
    id_counter_ = 3;
    sw_track *t = track(block(20, 10), 10, 10, 3, 1);
    t->time_created = kNow - 200 * kMs;
    t->time_stationary = kNow - 200 * kMs;
    sw_track *u = track(block(4, 4), 40, 40, 9, 1);
    std::vector<sw_fragment *> fs;
    for (const auto &p : c.patches) {
      fs.push_back(fragment(block(p.second, p.second), p.first, 12));
    }
    sw_matcher_associate(&tracks_, &fragments_, nullptr);
    ASSERT_EQ(static_cast<int32_t>(fs.size()), t->match_count) << c.name;
    resolve();
    EXPECT_EQ(c.events, events_) << c.name;
    EXPECT_EQ(c.ids, track_ids()) << c.name;
    ASSERT_EQ(u, tracks_.tail) << c.name;
    EXPECT_EQ(kNow, u->time_split) << c.name << ": the pass went on";
    if (c.events.empty()) {
      ASSERT_EQ(t, tracks_.head) << c.name;
      EXPECT_EQ(16, sw_model_get_area(t->model));
      EXPECT_TRUE(same_rect(rect_of(fs[0]->model), rect_of(t->model)));
      EXPECT_EQ(kNow, t->time_stationary);
      EXPECT_EQ(kNow, t->time_split);
      EXPECT_EQ(kNow, t->time_merged);
    }
    EXPECT_TRUE(consistent()) << c.name;
  }
}

// ---- track splitting ---------------------------------------------------------------

struct SplitCase {
  const char *name;
  std::vector<std::pair<int, int>> pieces; // w x h, laid out side by side
  uint8_t parent_on_hold;
  int32_t result;
  Events events;
  std::vector<int32_t> ids;        // track list afterwards, in order
  int32_t parent_area;             // -1 when the parent is gone
  std::vector<int32_t> confidence; // confidence_inherited of the new tracks, in list order
};
void PrintTo(const SplitCase &c, std::ostream *os) {
  *os << c.name;
}

class SplitTrack : public World, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitTrack, PiecesBecomeTracks) {
  const SplitCase &c = GetParam();
  id_counter_ = 7;
  sw_track *t = track(block(12, 12), 0, 0, 7, 1); // age confidence 2048
  t->on_hold = c.parent_on_hold;
  const auto n = static_cast<int32_t>(c.pieces.size());
  ix_image **pieces =
      n > 0 ? static_cast<ix_image **>(std::malloc(sizeof(ix_image *) * c.pieces.size())) : nullptr;
  int32_t x = 0;
  for (size_t i = 0; i < c.pieces.size(); ++i) {
    pieces[i] = make_mask(block(c.pieces[i].first, c.pieces[i].second), x, 20);
    x += c.pieces[i].first + 2;
  }
  const int32_t r = sw_matcher_split_track(matcher_, &tracks_, t, pieces, n, &id_counter_, kNow);
  EXPECT_EQ(c.result, r);
  EXPECT_EQ(c.events, events_);
  EXPECT_EQ(c.ids, track_ids());
  std::vector<int32_t> confidence;
  bool parent_found = false;
  for (const sw_track *s : track_list()) {
    if (s == t) {
      parent_found = true;
      continue;
    }
    confidence.push_back(s->confidence_inherited);
    EXPECT_EQ(c.parent_on_hold, s->on_hold);
  }
  EXPECT_EQ(c.confidence, confidence);
  ASSERT_EQ(c.parent_area >= 0, parent_found);
  if (parent_found) {
    EXPECT_EQ(c.parent_area, sw_model_get_area(t->model));
  }
  EXPECT_TRUE(consistent());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTrack,
    ::testing::Values(
        // 100 beats 3 x 30: it continues t; the others get the next ids in
        // piece order and sit right after t (the later piece nearer).
        SplitCase{"dominant",
                  {{10, 10}, {4, 5}, {5, 6}},
                  0,
                  1,
                  {"split 7 [7 8 9]"},
                  {7, 9, 8},
                  100,
                  {615, 410}},
        // No dominant piece: both are new, and t ends. A piece half the
        // largest one's area inherits half of t's age confidence (2048).
        SplitCase{"none_dominant",
                  {{10, 10}, {10, 5}},
                  0,
                  0,
                  {"split 7 [8 9]", "delete 7"},
                  {9, 8},
                  -1,
                  {1024, 2048}},
        // The dominant piece is 3 pixels wide and dropped: t keeps its model
        // and id and is named as the parent only.
        SplitCase{"dominant_dropped",
                  {{3, 40}, {5, 5}, {6, 5}},
                  0,
                  1,
                  {"split 7 [8 9]"},
                  {7, 9, 8},
                  144,
                  {512, 427}},
        // One usable piece and no dominant: t takes it over quietly.
        SplitCase{"one_left", {{3, 20}, {7, 7}}, 0, 1, {}, {7}, 49, {}},
        SplitCase{"no_pieces", {}, 0, 0, {"delete 7"}, {}, -1, {}},
        // A held parent's pieces are held, inherit nothing and get no id.
        SplitCase{"parent_on_hold", {{10, 10}, {4, 5}, {5, 6}}, 1, 1, {}, {7, 0, 0}, 100, {0, 0}}),
    [](const ::testing::TestParamInfo<SplitCase> &p) { return p.param.name; });

// ---- model update ------------------------------------------------------------------

class UpdateModels : public World {
protected:
  void SetUp() override { make_matcher(96, 96); } // area_min 23

  // The frame's foreground: full frame, binary, at the origin.
  void paint(const ix_rect &r) {
    if (foreground_ == nullptr) {
      foreground_ = ix_image_create(kNow, IX_FORMAT_MONO, IX_TYPE_BINARY, 96, 96, 0);
    }
    ix_image_set_rect(foreground_, 0, &r, 65536);
  }
  void update() {
    if (foreground_ == nullptr) {
      paint({0, 0, 0, 0});
    }
    sw_matcher_update_models(matcher_, &tracks_, &id_counter_, kNow, foreground_);
  }
  void TearDown() override {
    World::TearDown();
    ix_image_delete(foreground_);
  }

  // A fragment drawn from rectangles (one mask, pieces need not touch),
  // matched to t, and the same rectangles in the foreground.
  sw_fragment *seen(sw_track *t, const std::vector<ix_rect> &rs) {
    int32_t x0 = 0, y0 = 0;
    const Rows rows = art_of(rs, &x0, &y0);
    for (const ix_rect &r : rs) {
      paint(r);
    }
    sw_fragment *f = fragment(rows, x0, y0);
    link(t, f);
    return f;
  }

  // Rectangles drawn as one mask (they need not touch) placed at (*x0, *y0).
  static Rows art_of(const std::vector<ix_rect> &rs, int32_t *x0, int32_t *y0) {
    *x0 = rs[0].x;
    *y0 = rs[0].y;
    int32_t x1 = *x0, y1 = *y0;
    for (const ix_rect &r : rs) {
      *x0 = std::min(*x0, r.x);
      *y0 = std::min(*y0, r.y);
      x1 = std::max(x1, r.x + static_cast<int32_t>(r.width));
      y1 = std::max(y1, r.y + static_cast<int32_t>(r.height));
    }
    Rows rows(static_cast<size_t>(y1 - *y0), std::string(static_cast<size_t>(x1 - *x0), '.'));
    for (const ix_rect &r : rs) {
      for (uint32_t j = 0; j < r.height; ++j) {
        for (uint32_t i = 0; i < r.width; ++i) {
          rows[static_cast<size_t>(r.y - *y0) + j][static_cast<size_t>(r.x - *x0) + i] = '#';
        }
      }
    }
    return rows;
  }

  ix_image *foreground_ = nullptr;
};

TEST_F(UpdateModels, ScatteredModelIsSplitAndTheDominantPieceKeepsTheId) {
  // One big and two small blobs across an 80 x 12 rectangle: three pieces
  // covering under a quarter of it.
  id_counter_ = 7;
  sw_track *t = track(block(80, 12), 10, 20, 7, 1);
  seen(t, {{10, 20, 12, 12}, {45, 23, 6, 6}, {84, 23, 6, 6}});
  update();
  EXPECT_EQ((Events{"split 7 [7 8 9]"}), events_);
  const std::vector<sw_track *> ts = track_list();
  ASSERT_EQ(3u, ts.size());
  EXPECT_EQ(t, ts[0]);
  EXPECT_EQ(9, ts[1]->id);
  EXPECT_EQ(8, ts[2]->id);
  // t is now the big blob, the new tracks the small ones, right to left.
  const ix_rect rt = rect_of(t->model);
  EXPECT_GE(rt.x, 10 - 2);
  EXPECT_LE(rt.x + static_cast<int32_t>(rt.width), 22 + 2);
  EXPECT_GT(rect_of(ts[1]->model).x, 80);
  EXPECT_GT(rect_of(ts[2]->model).x, 40);
  EXPECT_LT(rect_of(ts[2]->model).x, 52);
  EXPECT_EQ(kNow, t->time_split);
  EXPECT_TRUE(consistent());
}

TEST_F(UpdateModels, CompactModelInTwoPiecesIsNotSplit) {
  id_counter_ = 7;
  sw_track *t = track(block(32, 12), 10, 20, 7, 1);
  seen(t, {{10, 20, 12, 12}, {30, 20, 12, 12}});
  update();
  EXPECT_TRUE(events_.empty());
  ASSERT_EQ(std::vector<sw_track *>{t}, track_list());
  EXPECT_EQ(2, sw_model_get_mask_segment_count(t->model));
  EXPECT_GT(sw_model_get_coverage(t->model), 1024);
  EXPECT_EQ(7, t->id);
}

TEST_F(UpdateModels, IdsGoToTracksTheHoldReleases) {
  // Small (3 x 3 < area_min) young tracks stay held; held tracks keep the
  // id they have; released tracks without id get the next ones in list
  // order.
  id_counter_ = 0;
  sw_track *big = track(kTen, 5, 5);
  sw_track *small_new = track(block(3, 3), 30, 5);
  sw_track *small_known = track(block(3, 3), 50, 5, 5, 1);
  sw_track *big2 = track(kTen, 70, 5);
  for (sw_track *s : {small_new, small_known}) {
    s->time_created = kNow - 100 * kMs;
  }
  seen(big, {{5, 5, 10, 10}});
  seen(small_new, {{30, 5, 3, 3}});
  seen(small_known, {{50, 5, 3, 3}});
  seen(big2, {{70, 5, 10, 10}});
  update();
  EXPECT_EQ((std::vector<int32_t>{1, 0, 5, 2}), track_ids());
  EXPECT_EQ(0, big->on_hold);
  EXPECT_EQ(1, small_new->on_hold);
  EXPECT_EQ(1, small_known->on_hold);
  EXPECT_EQ(0, big2->on_hold);
  EXPECT_EQ(2, id_counter_);
  EXPECT_TRUE(events_.empty());
}

// A track whose id went in a merge but whose reported flag came down from an
// absorbed track: the fresh id it gets is news to the host, so no split,
// merge or delete may name it before its first object event.
TEST_F(UpdateModels, AFreshIdIsNewsToTheHost) {
  id_counter_ = 0;
  sw_track *t = track(kTen, 5, 5, 0, 1);
  seen(t, {{5, 5, 10, 10}});
  update();
  EXPECT_EQ(1, t->id);
  EXPECT_EQ(0, t->reported);
  sw_reporter_signal_delete(reporter_, t);
  EXPECT_TRUE(events_.empty());
}

TEST_F(UpdateModels, ObjectsNoLongerPresentEnd) {
  // Nothing seen for 0.6 s (longer than a model holds its mask): both end,
  // but only the one the host knows is reported.
  sw_track *known = track(kTen, 10, 10, 4, 1);
  sw_track *unknown = track(kTen, 40, 40);
  for (sw_track *s : {known, unknown}) {
    s->model->time_observed = kNow - 600 * kMs;
    ix_image_set_time(sw_model_get_mask(s->model), kNow - 40 * kMs);
  }
  update();
  EXPECT_EQ((Events{"delete 4"}), events_);
  EXPECT_EQ(0, tracks_.count);
  EXPECT_EQ(nullptr, tracks_.head);
}

TEST_F(UpdateModels, TrackWhoseMotionFallsApartIsSplit) {
  // Two blobs 12 pixels apart, each with its own fragment: equal pieces,
  // neither dominates, so both become new tracks and t ends.
  id_counter_ = 7;
  sw_track *t = track(block(32, 10), 10, 20, 7, 1);
  t->time_created = kNow - 200 * kMs;
  seen(t, {{10, 20, 10, 10}});
  seen(t, {{32, 20, 10, 10}});
  update();
  EXPECT_EQ((Events{"split 7 [8 9]", "delete 7"}), events_);
  EXPECT_EQ((std::vector<int32_t>{9, 8}), track_ids());
  EXPECT_TRUE(consistent());
}

// The update's four thresholds, each shown on both sides of its value, on a
// track known to the host as 7. Kept from its mask alone (the frame shows
// nothing of it), a track of fewer than 4 pixels ends, and so does one
// covering less than 0.15 of its rectangle. Shown in pieces that cover at
// most a quarter of its rectangle, it is split where they lie more than
// 0.66 x 7 px apart.
struct UpdateCase {
  const char *name;
  std::vector<ix_rect> shape;
  bool shown; // the frame shows the shape (the track's mask was its rectangle
              // filled); else the track's mask is the shape, the frame shows nothing
  Events events;
  int32_t tracks; // after the update
};

// An L in an 80 x 60 rectangle: eight full rows and a column, plus `extra`
// pixels beside the column (692 + extra pixels). One pixel moves the
// coverage by 0.85 Q12 units: 719 pixels are 614 (0.15), 718 are 613.
std::vector<ix_rect> ell(uint32_t extra) {
  return {{10, 20, 80, 8}, {10, 28, 1, 52}, {11, 28, extra, 1}};
}

TEST_F(UpdateModels, ThresholdsOfTheUpdate) {
  const Events split2 = {"split 7 [8 9]", "delete 7"};
  const Events split3 = {"split 7 [8 9 10]", "delete 7"};
  const UpdateCase cases[] = {
      {"4 pixels stay", {{10, 20, 2, 2}}, false, {}, 1},
      {"3 pixels end", {{10, 20, 3, 1}}, false, {"delete 7"}, 0},
      {"coverage 0.15 stays", ell(27), false, {}, 1},
      {"coverage under 0.15 ends", ell(26), false, {"delete 7"}, 0},
      {"pieces covering a quarter split", {{10, 20, 8, 8}, {34, 28, 8, 8}}, true, split2, 2},
      {"pieces covering more stay whole", {{10, 20, 8, 8}, {33, 28, 9, 8}}, true, {}, 1},
      // Two pieces 4.47 px apart are one object (the third, far off and
      // small, is held), 5 px apart two; the third keeps the coverage low.
      {"pieces 4.47 px apart join", {{10, 20, 4, 4}, {18, 26, 4, 4}, {40, 20, 4, 4}}, true, {}, 2},
      {"pieces 5 px apart part", {{10, 20, 4, 4}, {18, 27, 4, 4}, {40, 20, 4, 4}}, true, split3, 3},
  };
  for (const UpdateCase &c : cases) {
    restart();
    foreground_ = nullptr; // deleted by the restart
    id_counter_ = 7;
    int32_t x0 = 0, y0 = 0;
    const Rows art = art_of(c.shape, &x0, &y0);
    const int w = static_cast<int>(art[0].size()), h = static_cast<int>(art.size());
    sw_track *t = track(c.shown ? block(w, h) : art, x0, y0, 7, 1);
    if (c.shown) {
      seen(t, c.shape);
    }
    update();
    EXPECT_EQ(c.events, events_) << c.name;
    EXPECT_EQ(c.tracks, tracks_.count) << c.name;
    EXPECT_TRUE(consistent()) << c.name;
  }
}

// ---- candidate search through the index -------------------------------------

// Random worlds of tracks and fragments, some outside the frame, some
// touching only at an edge, one with a track match already: the indexed
// association links exactly the matches (same tracks, order, scores and
// nearness flags) that the walk over every pair links, also when it starts
// at a fragment appended after a first round.
TEST(MatcherIndex, AssociationEqualsTheWalkOverEveryPair) {
  struct World2 {
    sw_track_list tracks{nullptr, nullptr, 0};
    sw_fragment_list fragments{nullptr, nullptr, 0};
    ~World2() {
      for (sw_track *t = tracks.head; t != nullptr; t = t->next) {
        sw_track_delete_matches(t);
      }
      while (fragments.head != nullptr) {
        sw_fragment *f = fragments.head;
        sw_fragment_list_unlink(&fragments, f);
        sw_fragment_delete(f);
      }
      while (tracks.head != nullptr) {
        sw_track *t = tracks.head;
        sw_track_list_unlink(&tracks, t);
        sw_track_delete(t);
      }
    }
  };
  struct Piece {
    int32_t x, y, w, h;
  };
  const int32_t kW = 320;
  const int32_t kH = 240;
  uint32_t seed = 12345;
  auto next = [&seed](int32_t n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int32_t>((seed >> 8) % static_cast<uint32_t>(n));
  };
  auto random_piece = [&](int32_t max_side) {
    return Piece{next(kW + 80) - 40, next(kH + 80) - 40, 1 + next(max_side), 1 + next(max_side)};
  };
  auto add_fragment = [](World2 &w, const Piece &p) {
    ix_image *m = make_mask(block(p.w, p.h), p.x, p.y);
    sw_fragment *f = sw_fragment_create(m);
    ix_image_delete(m);
    sw_fragment_list_append(&w.fragments, f);
    return f;
  };
  // Every fragment's matches as (track ordinal, score, nearness), in order.
  auto matches_of = [](const World2 &w) {
    std::vector<std::vector<int32_t>> out;
    for (const sw_fragment *f = w.fragments.head; f != nullptr; f = f->next) {
      std::vector<int32_t> row;
      for (const sw_match *m = f->matches; m != nullptr; m = m->next_in_fragment) {
        int32_t ordinal = 0;
        for (const sw_track *t = w.tracks.head; t != m->track; t = t->next) {
          ++ordinal;
        }
        row.insert(row.end(), {ordinal, m->score, m->nearness});
      }
      out.push_back(row);
    }
    return out;
  };
  sw_matcher *matcher = sw_matcher_create(kW, kH, 3, kStationaryMax, nullptr);
  ASSERT_NE(matcher, nullptr);
  int64_t linked = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const int32_t tracks = 1 + next(60);
    const int32_t fragments = 1 + next(60);
    const int32_t max_side = round % 4 == 0 ? 120 : 24;
    std::vector<Piece> ts, fs, later;
    for (int32_t i = 0; i < tracks; ++i) {
      ts.push_back(random_piece(max_side));
    }
    for (int32_t i = 0; i < fragments; ++i) {
      fs.push_back(i % 5 == 0 && i / 5 < tracks // an edge shared with a track
                       ? Piece{ts[i / 5].x + ts[i / 5].w, ts[i / 5].y, 3, 5}
                       : random_piece(max_side));
      later.push_back(random_piece(max_side));
    }
    World2 all, indexed;
    for (World2 *w : {&all, &indexed}) {
      for (const Piece &p : ts) {
        ix_image *m = make_mask(block(p.w, p.h), p.x, p.y);
        sw_model *model = sw_model_create(m);
        ix_image_delete(m);
        sw_track *t = sw_track_create(model);
        sw_model_delete(model);
        sw_track_list_append(&w->tracks, t);
      }
      for (const Piece &p : fs) {
        add_fragment(*w, p);
      }
    }
    sw_matcher_associate(&all.tracks, &all.fragments, nullptr);
    sw_matcher_associate_indexed(matcher, &indexed.tracks, &indexed.fragments, nullptr);
    sw_fragment *start_all = nullptr;
    sw_fragment *start_indexed = nullptr;
    for (const Piece &p : later) {
      sw_fragment *a = add_fragment(all, p);
      sw_fragment *b = add_fragment(indexed, p);
      start_all = start_all != nullptr ? start_all : a;
      start_indexed = start_indexed != nullptr ? start_indexed : b;
    }
    sw_matcher_associate(&all.tracks, &all.fragments, start_all);
    sw_matcher_associate_indexed(matcher, &indexed.tracks, &indexed.fragments, start_indexed);
    const auto want = matches_of(all);
    EXPECT_EQ(want, matches_of(indexed));
    for (const auto &row : want) {
      linked += static_cast<int64_t>(row.size() / 3);
    }
  }
  EXPECT_GT(linked, 200); // the worlds are not empty of matches
  sw_matcher_delete(matcher);
}

} // namespace
