// Fragments, matches and the queries across a fragment's tracks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ix.h"
#include "sw_entities_fixture.h"
#include "sw_fragment.h"
#include "sw_match.h"
#include "sw_model.h"
#include "sw_track.h"

namespace {

using sw_test::kMs;
using sw_test::kSec;
using sw_test::kT0;
using sw_test::make_mask;
using sw_test::Rows;
using sw_test::Scene;
using sw_test::solid;

// ---- matches --------------------------------------------------------------

TEST(MatchScore, ShareOfTrackAreaRoundedHalfUp) {
  struct Case {
    int32_t area, overlap, score;
  };
  const Case cases[] = {
      {100, 0, 0},
      {100, -3, 0},
      {100, 150, 4096},
      {100, 50, 2048},
      {3, 1, 1365},
      {0, 5, 4096},
      {100, 100, 4096},
      {8192, 1, 1}, // 0.5 rounds up
      {1000000, 500000, 2048},
      {3000000, 1000000, 1365}, // area x 4096 beyond 32 bits
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.score, sw_match_compute_score(c.area, c.overlap))
        << "area " << c.area << " overlap " << c.overlap;
  }
}

// Match m = (track a, fragment f, score s); rival claim on f by b scores
// rival_f, a's other fragment g scores rival_t.
TEST_F(Scene, WeakMatchNeedsTenfoldRivalsOnBothSides) {
  struct Case {
    int32_t s, rival_f, rival_t;
    bool has_rival_f, has_rival_t;
    int32_t minor;
  };
  const Case cases[] = {
      {100, 999, 1000, true, true, 0},   {100, 1000, 1000, true, true, 1},
      {100, 1000, 999, true, true, 0},   {100, 4096, 4096, false, true, 0},
      {100, 4096, 4096, true, false, 0},
  };
  for (const Case &c : cases) {
    reset();
    sw_track *a = track(solid(2, 2), 0, 0);
    sw_track *b = track(solid(2, 2), 5, 0);
    sw_fragment *f = fragment(solid(3, 3), 0, 0);
    sw_fragment *g = fragment(solid(3, 3), 9, 0);
    sw_match *m = link(a, f, c.s);
    if (c.has_rival_f) {
      link(b, f, c.rival_f);
    }
    if (c.has_rival_t) {
      link(a, g, c.rival_t);
    }
    EXPECT_EQ(c.minor, sw_match_is_minor_with_conflicts(m))
        << c.s << " " << c.rival_f << " " << c.rival_t;
  }
}

TEST_F(Scene, AddMatchRefusesSecondClaimAndForeignMatch) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_fragment *f = fragment(solid(3, 3), 0, 0);
  sw_fragment *g = fragment(solid(3, 3), 9, 0);
  link(a, f);

  sw_match *again = sw_match_create(a, f, 10, 0);
  EXPECT_EQ(0, sw_fragment_add_match(f, again));
  sw_match *foreign = sw_match_create(a, g, 10, 0);
  EXPECT_EQ(0, sw_fragment_add_match(f, foreign));
  sw_match *orphan = sw_match_create(nullptr, f, 10, 0);
  EXPECT_EQ(0, sw_fragment_add_match(f, orphan));
  EXPECT_EQ(0, sw_fragment_add_match(nullptr, again));
  EXPECT_EQ(0, sw_fragment_add_match(f, nullptr));
  EXPECT_EQ(1, sw_fragment_get_match_count(f));
  EXPECT_TRUE(consistent());
  // Refused matches stay with the caller.
  sw_match_delete(again);
  sw_match_delete(foreign);
  sw_match_delete(orphan);
}

TEST_F(Scene, RemoveMatchUnlinksFromFragmentOnly) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_track *c = track(solid(2, 2), 8, 0);
  sw_track *stranger = track(solid(2, 2), 12, 0);
  sw_fragment *f = fragment(solid(12, 2), 0, 0);
  claim(f, {a, b, c});

  sw_fragment_remove_match(f, stranger);
  sw_fragment_remove_match(f, nullptr);
  sw_fragment_remove_match(nullptr, a);
  EXPECT_EQ(3, f->match_count);
  EXPECT_TRUE(consistent());

  sw_fragment_remove_match(f, b); // middle
  sw_fragment_remove_match(f, a); // head
  EXPECT_EQ((std::vector<sw_track *>{c}), tracks_of(f));
  EXPECT_EQ(1, f->match_count);
  // The two unlinked matches still sit in their tracks' lists, which free
  // them; take them out of the tracks too so that the lists agree again.
  EXPECT_EQ(1, a->match_count);
  EXPECT_EQ(1, b->match_count);
  sw_track_delete_matches(a);
  sw_track_delete_matches(b);
  EXPECT_TRUE(consistent());
}

TEST_F(Scene, DeleteMatchesFreesEveryClaimOnBothSides) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_track *c = track(solid(2, 2), 8, 0);
  sw_fragment *f = fragment(solid(12, 2), 0, 0);
  sw_fragment *g = fragment(solid(2, 2), 20, 0);
  claim(f, {a, b, c});
  link(b, g);

  sw_fragment_delete_matches(f);
  EXPECT_EQ(0, f->match_count);
  EXPECT_EQ(nullptr, f->matches);
  for (sw_track *t : {a, b, c}) {
    EXPECT_EQ(0, sw_track_contains_match(t, f));
  }
  EXPECT_EQ(1, b->match_count); // its claim on g is untouched
  EXPECT_TRUE(consistent());
  sw_fragment_delete_matches(nullptr);
}

TEST_F(Scene, FragmentDeleteLeavesMatchesToTheTracks) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  ix_image *m = make_mask(solid(8, 2), 0, 0, kT0);
  sw_fragment *f = sw_fragment_create(m);
  ix_image_delete(m);
  claim(f, {a, b});
  sw_fragment_delete(f);
  // The tracks still hold (and at teardown free) their match each; ASan
  // reports a double free or a leak if ownership is wrong.
  EXPECT_EQ(1, a->match_count);
  EXPECT_EQ(1, b->match_count);
  sw_fragment_delete(nullptr);
  EXPECT_EQ(nullptr, sw_fragment_create(nullptr));
}

TEST_F(Scene, CreateCopiesMaskAndStartsClean) {
  ix_image *m = make_mask(solid(4, 3), 7, 9, kT0 + 5);
  sw_fragment *f = sw_fragment_create(m);
  ix_image_delete(m); // the fragment keeps its own copy
  fragments_.push_back(f);
  EXPECT_EQ(12, sw_model_get_area(f->model));
  EXPECT_EQ(kT0 + 5, sw_model_get_time(f->model));
  EXPECT_EQ(7, ix_image_get_xpos(sw_model_get_mask(f->model)));
  EXPECT_EQ(0, f->merged);
  EXPECT_EQ(0, f->part);
  EXPECT_EQ(0, sw_fragment_get_match_count(f));
  EXPECT_EQ(0, sw_fragment_get_match_count(nullptr));
}

// ---- queries across the fragment's tracks ---------------------------------

// 4 x 4 masks with the first `set` pixels (raster order) set.
Rows filled_4x4(int set) {
  Rows rows(4, std::string(4, '.'));
  for (int i = 0; i < set; ++i) {
    rows[static_cast<size_t>(i / 4)][static_cast<size_t>(i % 4)] = '#';
  }
  return rows;
}

TEST_F(Scene, SizeMinShrinksSidesByTheFill) {
  // side = round(4 x fill): fill 16/16 -> 4, 8/16 -> 2, 6/16 -> 1.5 -> 2,
  // 5/16 -> 1.25 -> 1.
  const struct { int set, side; } cases[] = {{16, 4}, {8, 2}, {6, 2}, {5, 1}};
  for (const auto &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(8, 8), 0, 0);
    claim(f, {track(filled_4x4(c.set), 0, 0)});
    EXPECT_EQ(c.side, sw_fragment_get_tracks_size_min(f)) << c.set;
  }
  reset();
  sw_fragment *f = fragment(solid(8, 8), 0, 0);
  EXPECT_EQ(0, sw_fragment_get_tracks_size_min(f));
  claim(f, {track(solid(10, 4), 0, 0), track(filled_4x4(5), 0, 0), track(solid(3, 9), 0, 0)});
  EXPECT_EQ(1, sw_fragment_get_tracks_size_min(f)); // the smallest of 4, 1, 3

  // 2^19 pixels in a 1024 x 1024 rectangle: fill 0.5, side 512 (the area x
  // 4096 products exceed 32 bits).
  reset();
  f = fragment(solid(2, 2), 0, 0);
  sw_track *big = track(solid(2, 2), 0, 0);
  big->model->rect = {0, 0, 1024, 1024};
  big->model->area = 1 << 19;
  claim(f, {big});
  EXPECT_EQ(512, sw_fragment_get_tracks_size_min(f));
}

TEST_F(Scene, ScaleIsTheTruncatedMeanShortSide) {
  sw_fragment *f = fragment(solid(8, 8), 0, 0);
  EXPECT_EQ(0, sw_fragment_get_tracks_scale(f));
  claim(f, {track(solid(10, 4), 0, 0), track(solid(4, 4), 0, 0)});
  EXPECT_EQ(4, sw_fragment_get_tracks_scale(f));
  link(track(solid(7, 3), 0, 0), f);
  EXPECT_EQ(3, sw_fragment_get_tracks_scale(f)); // 11 / 3
  EXPECT_EQ(0, sw_fragment_get_tracks_scale(nullptr));
}

TEST_F(Scene, DominantTrackByAreaFactor) {
  struct Case {
    int32_t factor;
    std::vector<int32_t> areas; // in the fragment's list order
    int dominant;               // index, -1 for none
  };
  const Case cases[] = {
      {3, {400, 100}, 0},
      {3, {300, 100}, -1},
      {3, {100, 400}, 1},
      {3, {500}, 0},
      {100, {1}, 0},
      {0, {0, 0}, -1},
      {3, {400, 100, 134}, -1},
      {3, {400, 100, 133}, 0},
      {3, {2000000, 600000}, 0},
  };
  for (const Case &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(3, 3), 0, 0);
    std::vector<sw_track *> ts;
    for (int32_t a : c.areas) {
      ts.push_back(track_of_area(a));
    }
    claim(f, ts);
    sw_track *want = c.dominant < 0 ? nullptr : ts[static_cast<size_t>(c.dominant)];
    EXPECT_EQ(want, sw_fragment_get_track_dominant(f, c.factor)) << "case " << &c - cases;
  }
  reset();
  EXPECT_EQ(nullptr, sw_fragment_get_track_dominant(fragment(solid(2, 2), 0, 0), 3));
}

TEST_F(Scene, OldestTrackTiesGoToLargerAreaThenToFirst) {
  struct Candidate {
    uint64_t born;
    int32_t area;
    uint8_t held;
  };
  struct Case {
    std::vector<Candidate> tracks;
    uint8_t skip_held;
    int oldest;
  };
  const uint64_t now = kT0 + 10 * kSec;
  const Case cases[] = {
      {{{kT0, 10, 0}, {kT0, 20, 0}}, 0, 1},        {{{kT0, 20, 0}, {kT0, 20, 0}}, 0, 0},
      {{{kT0 + kSec, 90, 0}, {kT0, 10, 0}}, 0, 1}, {{{kT0, 10, 1}, {kT0 + kSec, 10, 0}}, 1, 1},
      {{{kT0, 10, 1}, {kT0 + kSec, 10, 0}}, 0, 0}, {{{kT0, 10, 1}, {kT0, 10, 1}}, 1, -1},
  };
  for (const Case &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(3, 3), 0, 0);
    std::vector<sw_track *> ts;
    for (const Candidate &s : c.tracks) {
      sw_track *t = track_of_area(s.area);
      t->time_created = s.born;
      t->on_hold = s.held;
      ts.push_back(t);
    }
    claim(f, ts);
    sw_track *want = c.oldest < 0 ? nullptr : ts[static_cast<size_t>(c.oldest)];
    EXPECT_EQ(want, sw_fragment_get_track_oldest(f, c.skip_held, now)) << "case " << &c - cases;
  }
}

TEST_F(Scene, DominantByConfidenceNeedsTheOnlyTrustedTrack) {
  const uint64_t now = kT0 + 10 * kSec;
  sw_fragment *f = fragment(solid(3, 3), 0, 0);
  sw_track *old_t = track_of_area(10);
  sw_track *young = track_of_area(10);
  old_t->time_created = old_t->time_stationary = kT0;
  young->time_created = young->time_stationary = kT0 + 5 * kSec;
  claim(f, {young, old_t});
  // Standing still since birth, neither is trusted: the oldest dominates.
  EXPECT_EQ(old_t, sw_fragment_get_track_dominant_conf(f, now));
  young->time_stationary = now; // young has moved: trusted
  EXPECT_EQ(nullptr, sw_fragment_get_track_dominant_conf(f, now));
  old_t->on_hold = 1; // young is the oldest not held, old_t is not trusted
  EXPECT_EQ(young, sw_fragment_get_track_dominant_conf(f, now));
  young->on_hold = 1; // everything held: the oldest of all
  EXPECT_EQ(old_t, sw_fragment_get_track_dominant_conf(f, now));
}

TEST_F(Scene, TracksToMergeByOverlapAndIds) {
  const uint64_t now = kT0 + 10 * kSec;
  sw_fragment *f = fragment(solid(10, 4), 0, 0);
  sw_track *a = track(solid(4, 4), 0, 0);
  sw_track *b = track(solid(4, 4), 1, 0); // covers 3/4 of a
  a->id = 1;
  b->id = 2;
  claim(f, {a, b});
  sw_track **list = nullptr;
  ASSERT_EQ(2, sw_fragment_get_tracks_to_merge(f, now, 3, 2048, &list));
  EXPECT_EQ(a, list[0]);
  EXPECT_EQ(b, list[1]);
  std::free(list);

  // Without ids the two count as one: a single track is never returned.
  a->id = 0;
  b->id = 0;
  sw_track *sentinel[1] = {a};
  list = sentinel;
  EXPECT_EQ(0, sw_fragment_get_tracks_to_merge(f, now, 3, 2048, &list));
  EXPECT_EQ(nullptr, list);

  // A third track with an id joins the two id-0 tracks as a second entry.
  sw_track *c = track(solid(4, 4), 2, 0);
  c->id = 5;
  link(c, f);
  ASSERT_EQ(2, sw_fragment_get_tracks_to_merge(f, now, 3, 2048, &list));
  EXPECT_EQ(c, list[0]);
  EXPECT_EQ(a, list[1]);
  std::free(list);
  EXPECT_TRUE(consistent());
}

TEST_F(Scene, TracksToMergeSkipsSettledStillAndFreshlyMerged) {
  const uint64_t now = kT0 + 10 * kSec;
  sw_fragment *f = fragment(solid(20, 4), 0, 0);
  sw_track *moving = track(solid(4, 4), 0, 0); // new: window 0, merges
  sw_track *still = track(solid(4, 4), 10, 0); // trusted and standing still
  moving->id = 1;
  still->id = 2;
  still->time_created = kT0;
  still->time_stationary = kT0 + 5 * kSec; // 5 s standing, 5 s old: x = 4.5 s
  still->model->area_motion = 0;
  claim(f, {moving, still});
  sw_track **list = nullptr;
  EXPECT_EQ(0, sw_fragment_get_tracks_to_merge(f, now, 3, 4096, &list));
  EXPECT_EQ(nullptr, list);

  // A trusted moving track whose merge window has not passed joins only
  // with a dominant track: equal areas and two trusted tracks give none.
  still->model->area_motion = still->model->area;
  still->time_stationary = now;
  still->time_merged = now - 100 * kMs;
  moving->time_created = kT0;
  moving->time_stationary = now;
  moving->time_merged = now - 100 * kMs;
  EXPECT_EQ(0, sw_fragment_get_tracks_to_merge(f, now, 3, 4096, &list));
  EXPECT_EQ(nullptr, list);
  moving->model->area = moving->model->area_motion = 100; // dominant by area: both join
  ASSERT_EQ(2, sw_fragment_get_tracks_to_merge(f, now, 3, 4096, &list));
  std::free(list);
}

TEST_F(Scene, CropsCutTheFragmentToEachTrackRectangle) {
  sw_fragment *f = fragment(solid(20, 10), 100, 50);
  sw_track *a = track(solid(10, 6), 95, 48);  // sticks out left and top
  sw_track *b = track(solid(16, 8), 110, 55); // sticks out right and bottom
  a->id = 4;
  b->id = 9;
  claim(f, {a, b});
  struct Want {
    int32_t x, y;
    uint32_t w, h;
  };
  const struct {
    uint8_t grow;
    Want a, b;
  } cases[] = {
      {0, {100, 50, 5, 4}, {110, 55, 10, 5}},
      // grow by w / 8 and h / 8 on each side: a by (1, 0), b by (2, 1)
      {1, {100, 50, 6, 4}, {108, 54, 12, 6}},
  };
  for (const auto &c : cases) {
    ix_image **crops = nullptr;
    int32_t *ids = nullptr;
    ASSERT_EQ(2, sw_fragment_get_crops(f, &crops, &ids, c.grow));
    const Want want[] = {c.a, c.b};
    for (int i = 0; i < 2; ++i) {
      const ix_rect r = ix_image_get_rect(crops[i]);
      EXPECT_EQ(want[i].x, r.x) << int(c.grow) << " " << i;
      EXPECT_EQ(want[i].y, r.y) << int(c.grow) << " " << i;
      EXPECT_EQ(want[i].w, r.width) << int(c.grow) << " " << i;
      EXPECT_EQ(want[i].h, r.height) << int(c.grow) << " " << i;
      ix_image_delete(crops[i]);
    }
    EXPECT_EQ(4, ids[0]);
    EXPECT_EQ(9, ids[1]);
    std::free(crops);
    std::free(ids);
  }
  sw_fragment *lonely = fragment(solid(2, 2), 0, 0);
  ix_image *crop_sentinel[1] = {nullptr};
  int32_t id_sentinel = 0;
  ix_image **crops = crop_sentinel;
  int32_t *ids = &id_sentinel;
  EXPECT_EQ(0, sw_fragment_get_crops(lonely, &crops, &ids, 1));
  EXPECT_EQ(nullptr, crops);
  EXPECT_EQ(nullptr, ids);
}

// A bar of 3 rows at (40, 20) claimed by a and b, both moving, masks given
// by their column offset from the bar and width.
TEST_F(Scene, PartitionGivesEachMovingTrackItsPiece) {
  struct Piece {
    int32_t x;
    uint32_t w;
    int32_t score;
  };
  const struct {
    int bar, a_at, a_w, b_at, b_w;
    Piece a, b;
  } cases[] = {
      // overlapping masks: each piece keeps what its own mask covers
      {12, 0, 8, 6, 6, {40, 8, 4096}, {46, 6, 4096}},
      // columns 12-13 are nobody's but lie within a sixth of a's width
      {16, 0, 12, 14, 2, {40, 14, 4096}, {54, 2, 4096}},
      // a sticks out of the bar: its piece covers 18 of its 24 pixels
      {12, -2, 8, 6, 6, {40, 6, 3072}, {46, 6, 4096}},
  };
  for (const auto &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(c.bar, 3), 40, 20);
    sw_track *a = track(solid(c.a_w, 3), 40 + c.a_at, 20);
    sw_track *b = track(solid(c.b_w, 3), 40 + c.b_at, 20);
    a->id = 1;
    b->id = 2;
    claim(f, {a, b});

    sw_fragment **pieces = nullptr;
    ASSERT_EQ(2, sw_fragment_partition(f, &pieces, nullptr, 0)) << "case " << &c - cases;
    fragments_.push_back(pieces[0]);
    fragments_.push_back(pieces[1]);
    EXPECT_TRUE(consistent());
    EXPECT_EQ(0, f->match_count);
    const sw_track *owner[] = {a, b};
    const Piece want[] = {c.a, c.b};
    for (int i = 0; i < 2; ++i) {
      const sw_fragment *p = pieces[i];
      EXPECT_EQ(1, p->part);
      ASSERT_EQ(1, p->match_count);
      EXPECT_EQ(owner[i], p->matches->track);
      EXPECT_EQ(want[i].score, p->matches->score) << "case " << &c - cases << " piece " << i;
      const ix_rect r = ix_image_get_rect(sw_model_get_mask(p->model));
      EXPECT_EQ(want[i].x, r.x) << "case " << &c - cases << " piece " << i;
      EXPECT_EQ(20, r.y);
      EXPECT_EQ(want[i].w, r.width) << "case " << &c - cases << " piece " << i;
      EXPECT_EQ(3u, r.height);
      EXPECT_EQ(kT0, sw_model_get_time(p->model));
    }
    std::free(pieces);
  }
}

TEST_F(Scene, PartitionDropsStationaryClaimsAndKeepsTheKept) {
  struct Case {
    bool a_still, b_still, keep_a;
    int pieces;
    int32_t left_on_f; // matches the fragment keeps
  };
  const Case cases[] = {
      {false, true, false, 1, 0},
      {true, true, false, 0, 0},
      {false, false, true, 1, 1},
  };
  for (const Case &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(12, 3), 40, 20);
    sw_track *a = track(solid(6, 3), 40, 20);
    sw_track *b = track(solid(6, 3), 46, 20);
    a->id = 1;
    b->id = 2;
    if (c.a_still) {
      a->model->area_motion = 0;
    }
    if (c.b_still) {
      b->model->area_motion = 0;
    }
    claim(f, {a, b});
    sw_track *keep[] = {a};
    sw_fragment *sentinel[1] = {f};
    sw_fragment **pieces = sentinel;
    const int32_t k = sw_fragment_partition(f, &pieces, c.keep_a ? keep : nullptr, c.keep_a);
    EXPECT_EQ(c.pieces, k);
    for (int32_t i = 0; i < k; ++i) {
      fragments_.push_back(pieces[i]);
    }
    if (k == 0) {
      EXPECT_EQ(nullptr, pieces);
    }
    if (k > 0) {
      std::free(pieces);
    }
    EXPECT_EQ(c.left_on_f, f->match_count);
    EXPECT_TRUE(consistent());
  }
  // Nothing to cut once every track is kept: no change at all.
  sw_fragment *f = fragments_.front();
  sw_track *kept[] = {tracks_[0]};
  sw_fragment *sentinel[1] = {f};
  sw_fragment **pieces = sentinel;
  EXPECT_EQ(0, sw_fragment_partition(f, &pieces, kept, 1));
  EXPECT_EQ(nullptr, pieces);
  EXPECT_EQ(1, f->match_count);
}

TEST_F(Scene, PartitionTrackReturnsNullForAnEmptyPiece) {
  ix_image *mask = make_mask(solid(6, 3), 0, 0, kT0);
  sw_track *far = track(solid(3, 3), 50, 50); // rectangle misses the mask
  EXPECT_EQ(nullptr, sw_fragment_partition_track(mask, far, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, sw_fragment_partition_track(nullptr, far, nullptr, nullptr, 0));
  EXPECT_EQ(nullptr, sw_fragment_partition_track(mask, nullptr, nullptr, nullptr, 0));
  ix_image_delete(mask);
}

TEST_F(Scene, TooBigAgainstItsTracks) {
  struct Case {
    std::vector<int32_t> track_areas;
    int32_t segments; // of the first track
    int32_t fragment_area;
    int32_t too_big;
  };
  const Case cases[] = {
      {{100}, -1, 176, 1}, {{100}, -1, 175, 0}, {{100}, 1, 176, 1},     {{100}, 1, 175, 0},
      {{100}, 2, 151, 1},  {{100}, 2, 150, 0},  {{100, 100}, -1, 1, 1}, {{}, -1, 1000, 0},
  };
  for (const Case &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(3, 3), 0, 0);
    f->model->area = c.fragment_area;
    std::vector<sw_track *> ts;
    for (int32_t a : c.track_areas) {
      ts.push_back(track_of_area(a));
    }
    if (!ts.empty()) {
      sw_model_set_mask_segment_count(ts[0]->model, c.segments);
    }
    claim(f, ts);
    EXPECT_EQ(c.too_big, sw_fragment_too_big_vs_tracks(f)) << "case " << &c - cases;
  }
  EXPECT_EQ(0, sw_fragment_too_big_vs_tracks(nullptr));
}

} // namespace
