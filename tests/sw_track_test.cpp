// Tracks: record, match list, merge, and the timing and confidence rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ix.h"
#include "sw_entities_fixture.h"
#include "sw_fragment.h"
#include "sw_list.h"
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

// A track standing still since `still_ms` ago, born `age_ms` ago.
void set_times(sw_track *t, uint64_t now, uint64_t age_ms, uint64_t still_ms) {
  // Only these two times change; time_split and time_merged keep what the track got at creation,
  // so tests that depend on them set them separately. The confidence rules use age minus still
  // time, so age_ms 3000 with still_ms 1000 reads as 2 s of motion.
  t->time_created = now - age_ms * kMs;
  t->time_stationary = now - still_ms * kMs;
}

// ---- record and match list ------------------------------------------------

TEST_F(Scene, CreateCopiesTheModelAndStampsItsTime) {
  EXPECT_EQ(nullptr, sw_track_create(nullptr));
  // The capture time is offset by 123 from the fixture's base time, so a track stamped with the
  // plain base time would fail the time checks below.
  ix_image *m = make_mask(solid(3, 2), 5, 6, kT0 + 123);
  sw_model *model = sw_model_create(m);
  // The image goes before the track is made, so the model has to keep a mask of its own.
  ix_image_delete(m);
  sw_track *t = sw_track_create(model);
  ASSERT_NE(nullptr, t);
  // The fixture's list now owns the track; a test that deletes a track itself has to take it out
  // of this list first.
  tracks_.push_back(t);
  EXPECT_NE(model, t->model);
  EXPECT_NE(model->mask, t->model->mask);
  sw_model_delete(model); // the track keeps its own copy
  // Both reads come after the source model is gone, so a shared mask would show up here as a use
  // after free. The area is 3 x 2 = 6 pixels.
  EXPECT_EQ(6, sw_model_get_area(t->model));
  EXPECT_EQ(5, ix_image_get_xpos(sw_model_get_mask(t->model)));
  for (uint64_t time : {t->time_created, t->time_stationary, t->time_split, t->time_merged}) {
    EXPECT_EQ(kT0 + 123, time);
  }
  EXPECT_EQ(0, t->id);
  EXPECT_EQ(0, t->reported);
  EXPECT_EQ(0, t->on_hold);
  EXPECT_EQ(0, t->confidence_inherited);
  // The trust timings (0.5 s age offset, 5 s age span, 1 s hold) are pinned by
  // their effect: AgeConfidenceDiscountsStandingStill, KeepOnHold.
  EXPECT_EQ(0, sw_track_get_match_count(t));
  EXPECT_EQ(nullptr, t->next);
  EXPECT_EQ(nullptr, t->prev);
  sw_track_delete(nullptr);
}

// A track may hold one match per fragment, and that match must name the track itself and a real
// fragment. The test offers a violation of each rule and expects 0 with both lists unchanged.
TEST_F(Scene, AddMatchRefusesDuplicatesAndForeignMatches) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_fragment *f = fragment(solid(3, 3), 0, 0);
  sw_match *m = link(a, f);
  EXPECT_EQ(0, sw_track_add_match(a, m)); // the same match again

  // sw_match_create enters the match in neither list. A refused match therefore still belongs to
  // the caller, which is why these three are deleted by hand at the end.
  sw_match *second = sw_match_create(a, f, 7, 0); // a second claim on f
  sw_match *foreign = sw_match_create(b, f, 7, 0);
  sw_match *orphan = sw_match_create(a, nullptr, 7, 0);
  EXPECT_EQ(0, sw_track_add_match(a, second));
  EXPECT_EQ(0, sw_track_add_match(a, foreign));
  EXPECT_EQ(0, sw_track_add_match(a, orphan));
  EXPECT_EQ(0, sw_track_add_match(nullptr, second));
  EXPECT_EQ(0, sw_track_add_match(a, nullptr));
  EXPECT_EQ(1, a->match_count);
  EXPECT_EQ(0, b->match_count);
  EXPECT_TRUE(consistent());
  sw_match_delete(second);
  sw_match_delete(foreign);
  sw_match_delete(orphan);
}

// A match sits in two lists at once, the track's and the fragment's. Removing it from the track
// unlinks it there and lowers match_count, but does not free it.
TEST_F(Scene, RemoveMatchKeepsCountEqualToLength) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_fragment *f = fragment(solid(2, 2), 0, 0);
  sw_fragment *g = fragment(solid(2, 2), 4, 0);
  sw_fragment *h = fragment(solid(2, 2), 8, 0);
  sw_fragment *stranger = fragment(solid(2, 2), 12, 0);
  link(a, f);
  link(a, g);
  link(a, h); // list: h, g, f

  // A fragment the track has no match for, a null fragment and a null track must each leave the
  // list and its count alone.
  sw_track_remove_match(a, stranger);
  sw_track_remove_match(a, nullptr);
  sw_track_remove_match(nullptr, f);
  EXPECT_TRUE(consistent());

  for (sw_fragment *x : {g, h}) { // a later match, then the head
    // The track has to let go first. If the fragment freed the match while the track still listed
    // it, the track's list would run through freed memory.
    sw_track_remove_match(a, x);
    sw_fragment_delete_matches(x); // frees the match it still holds
    EXPECT_TRUE(consistent());
  }
  EXPECT_EQ(1, a->match_count);
  EXPECT_EQ(f, a->matches->fragment);
}

// At the end of a frame the tracks act as owners of the matches. After that the fragments' lists
// hold stale pointers, so this test looks at the tracks alone and does not call consistent().
TEST_F(Scene, EndOfFrameFreesMatchesThroughTheTracks) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_fragment *f = fragment(solid(8, 2), 0, 0);
  sw_fragment *g = fragment(solid(2, 2), 20, 0);
  claim(f, {a, b});
  link(a, g);
  // The cycle: every track's list is emptied, then the fragments go
  // (teardown) without their lists being followed. ASan checks that every
  // match is freed exactly once.
  sw_track_delete_matches(a);
  sw_track_delete_matches(b);
  EXPECT_EQ(0, a->match_count);
  EXPECT_EQ(nullptr, a->matches);
  EXPECT_EQ(0, b->match_count);
}

TEST_F(Scene, TrackDeletedMidFrameAfterLeavingItsFragments) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_fragment *f = fragment(solid(8, 2), 0, 0);
  claim(f, {a, b});
  // The fragment drops its link while the match is still alive. In the reverse order, deleting the
  // track would free the match and leave f pointing at it.
  sw_fragment_remove_match(f, a);
  // Taken out of the fixture's list so that teardown does not delete the same track a second time.
  tracks_.erase(std::find(tracks_.begin(), tracks_.end(), a));
  sw_track_delete(a); // frees its match
  EXPECT_TRUE(consistent());
  EXPECT_EQ((std::vector<sw_track *>{b}), tracks_of(f));
}

// A match is dropped when it is weak and another track has a strong claim on the same fragment.
// The score alone does not decide: a's match with f goes at 100, while its match with h stays at
// 50 because nobody else claims h.
TEST_F(Scene, DeleteConflictingMinorMatchesDropsOnlyWeakOnes) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_track *b = track(solid(2, 2), 4, 0);
  sw_fragment *f = fragment(solid(8, 2), 0, 0);  // a weakly, b strongly
  sw_fragment *g = fragment(solid(2, 2), 20, 0); // a strongly
  sw_fragment *h = fragment(solid(2, 2), 30, 0); // a weakly, but alone
  link(a, f, 100);
  link(b, f, 1000);
  link(a, g, 1000);
  link(a, h, 50);
  sw_track_delete_conflicting_minor_matches(a);
  EXPECT_TRUE(consistent());
  EXPECT_EQ(0, sw_track_contains_match(a, f));
  // The match has to leave the fragment's list as well, or f would still list a through a freed
  // match.
  EXPECT_EQ((std::vector<sw_track *>{b}), tracks_of(f));
  EXPECT_EQ(2, a->match_count); // g and h stay
  EXPECT_EQ(1, sw_track_contains_match(a, h));
}

TEST_F(Scene, MatchCropsCopyTheFragmentMasksInListOrder) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_fragment *f = fragment(solid(3, 2), 10, 0);
  sw_fragment *g = fragment(solid(2, 3), 20, 5);
  link(a, f);
  link(a, g); // list: g, f
  // A non-null start value shows that the function itself sets crops to null when there is nothing
  // to return.
  ix_image *sentinel[1] = {nullptr};
  ix_image **crops = sentinel;

  // The last argument says whether fragments marked as merged are included. With 0 and both
  // fragments merged, the result is empty.
  f->merged = g->merged = 1;
  EXPECT_EQ(0, sw_track_get_match_crops(a, &crops, 0));
  EXPECT_EQ(nullptr, crops);

  f->merged = 0;
  ASSERT_EQ(1, sw_track_get_match_crops(a, &crops, 0));
  EXPECT_EQ(10, ix_image_get_xpos(crops[0]));
  // The caller owns the result: each image is released with ix_image_delete and the array itself
  // with free.
  ix_image_delete(crops[0]);
  std::free(crops);

  ASSERT_EQ(2, sw_track_get_match_crops(a, &crops, 1));
  const sw_fragment *order[] = {g, f};
  for (int i = 0; i < 2; ++i) {
    const ix_image *mask = sw_model_get_mask(order[i]->model);
    // Different pointers but equal rectangle and time: the crop is a copy that keeps its place in
    // the frame, so it may outlive the fragment.
    EXPECT_NE(mask, crops[i]);
    const ix_rect got = ix_image_get_rect(crops[i]);
    const ix_rect want = ix_image_get_rect(mask);
    EXPECT_EQ(want.x, got.x);
    EXPECT_EQ(want.y, got.y);
    EXPECT_EQ(want.width, got.width);
    EXPECT_EQ(want.height, got.height);
    EXPECT_EQ(kT0, ix_image_get_time(crops[i]));
    ix_image_delete(crops[i]);
  }
  std::free(crops);

  sw_track *lonely = track(solid(2, 2), 0, 0);
  crops = sentinel;
  EXPECT_EQ(0, sw_track_get_match_crops(lonely, &crops, 1));
  EXPECT_EQ(nullptr, crops);
}

// on_hold survives a merge only if both tracks were held, while reported is set if either was. One
// free track is thus enough to release the result, and an object already reported stays reported.
TEST_F(Scene, MergeFoldsFlagsAndTimesIntoDst) {
  const struct {
    uint8_t dst_hold, src_hold, hold;
    uint8_t dst_rep, src_rep, rep;
  } cases[] = {
      {0, 1, 0, 0, 1, 1},
      {1, 1, 1, 1, 0, 1},
      {1, 0, 0, 0, 0, 0},
      {0, 0, 0, 1, 1, 1},
  };
  for (const auto &c : cases) {
    reset();
    sw_track *dst = track(solid(4, 4), 0, 0);
    sw_track *src = track(solid(4, 4), 2, 0);
    dst->on_hold = c.dst_hold;
    src->on_hold = c.src_hold;
    dst->reported = c.dst_rep;
    src->reported = c.src_rep;
    // The later values alternate between dst and src, so neither keeping dst's times nor copying
    // src's would pass. Creation and standstill take the earlier time (1 s and 5 s), split and
    // merge take the later one (4 s and 8 s).
    dst->time_created = kT0 + 2 * kSec;
    src->time_created = kT0 + 1 * kSec;
    dst->time_stationary = kT0 + 5 * kSec;
    src->time_stationary = kT0 + 6 * kSec;
    dst->time_split = kT0 + 3 * kSec;
    src->time_split = kT0 + 4 * kSec;
    dst->time_merged = kT0 + 8 * kSec;
    src->time_merged = kT0 + 7 * kSec;
    // The larger inherited confidence wins, here the one from src.
    dst->confidence_inherited = 100;
    src->confidence_inherited = 300;
    dst->id = 4;
    src->id = 9;
    sw_track_merge(dst, src);
    EXPECT_EQ(c.hold, dst->on_hold);
    EXPECT_EQ(c.rep, dst->reported);
    EXPECT_EQ(kT0 + 1 * kSec, dst->time_created);
    EXPECT_EQ(kT0 + 5 * kSec, dst->time_stationary);
    EXPECT_EQ(kT0 + 4 * kSec, dst->time_split);
    EXPECT_EQ(kT0 + 8 * kSec, dst->time_merged);
    EXPECT_EQ(300, dst->confidence_inherited);
    EXPECT_EQ(4, dst->id); // the caller decides the id
  }
}

// After a merge each fragment that src claimed must list dst exactly once. If dst already has a
// claim, that one stays and src's is dropped; otherwise dst gets a new match.
TEST_F(Scene, MergeMovesEveryFragmentOfSrcOnce) {
  sw_track *dst = track(solid(4, 4), 0, 0);
  sw_track *src = track(solid(4, 4), 2, 0);
  sw_fragment *shared = fragment(solid(6, 4), 0, 0);
  sw_fragment *own = fragment(solid(2, 2), 20, 0);
  link(dst, shared, 4096);
  link(src, shared, 700);
  // Score 300 and nearness 1 are values the new match must carry over. As with any match made by
  // hand, it has to be entered in both the track's and the fragment's list.
  sw_match *moved = sw_match_create(src, own, 300, 1);
  sw_track_add_match(src, moved);
  sw_fragment_add_match(own, moved);

  sw_track_merge(dst, src);
  // The shared fragment keeps dst's own claim, the other gets a new one
  // with src's score and nearness flag; neither lists src any more.
  EXPECT_EQ((std::vector<sw_track *>{dst}), tracks_of(shared));
  EXPECT_EQ(4096, shared->matches->score);
  ASSERT_EQ((std::vector<sw_track *>{dst}), tracks_of(own));
  // The old match is still alive in src's list, so comparing the two pointers is meaningful.
  EXPECT_NE(moved, own->matches);
  EXPECT_EQ(300, own->matches->score);
  EXPECT_EQ(1, own->matches->nearness);
  EXPECT_EQ(2, dst->match_count);
  // src keeps its old matches although the fragments no longer list them. The two sides disagree
  // until src is deleted, so consistent() is called only after that.
  EXPECT_EQ(2, src->match_count); // its old matches, freed with it
  tracks_.erase(std::find(tracks_.begin(), tracks_.end(), src));
  sw_track_delete(src);
  EXPECT_TRUE(consistent());

  // Without a guard, a self-merge would take dst's own claims off the fragments as if they were
  // those of src.
  sw_track_merge(dst, dst); // folding a track into itself changes nothing
  EXPECT_EQ(2, dst->match_count);
  EXPECT_TRUE(consistent());
}

TEST_F(Scene, SplitPossibleNeedsTwoFragmentsOneNotMerged) {
  sw_track *a = track(solid(2, 2), 0, 0);
  sw_fragment *f = fragment(solid(2, 2), 0, 0);
  sw_fragment *g = fragment(solid(2, 2), 9, 0);
  link(a, f);
  // One fragment is not enough even though it is unmerged; there must be something to split into.
  EXPECT_EQ(0, sw_track_split_possible(a));
  link(a, g);
  EXPECT_EQ(1, sw_track_split_possible(a));
  f->merged = 1;
  EXPECT_EQ(1, sw_track_split_possible(a));
  g->merged = 1;
  EXPECT_EQ(0, sw_track_split_possible(a));
  EXPECT_EQ(0, sw_track_split_possible(nullptr));
}

// A track counts as known when it is reported and not on hold. A dominant known track passes on
// its id, and if the dominant one is not known, the known one does. Two known, trusted tracks of
// similar size give a fresh id, since neither may claim the merged object.
TEST_F(Scene, IdAfterMerge) {
  struct Member {
    int32_t area, id;
    uint8_t reported, held;
    bool trusted;
  };
  // Marks the cases that expect a newly drawn id; the marker itself is not a result of the
  // function.
  constexpr int32_t kFresh = -1;
  const struct {
    Member a, b; // in the fragment's list order
    int32_t id;
  } cases[] = {
      {{400, 7, 1, 0, false}, {100, 3, 1, 0, false}, 7},      // dominant and known
      {{400, 7, 0, 0, false}, {100, 3, 1, 0, false}, 3},      // dominant unknown: the known one
      {{400, 7, 1, 1, false}, {100, 3, 1, 0, false}, 3},      // dominant held
      {{400, 0, 1, 0, false}, {100, 3, 1, 0, false}, kFresh}, // dominant without id
      {{100, 7, 1, 0, true}, {100, 3, 1, 0, true}, kFresh},   // no dominant, both known
      {{100, 7, 1, 0, false}, {100, 3, 1, 0, false}, 7},      // by confidence: the first
      {{100, 7, 1, 1, false}, {100, 3, 0, 0, false}, 0},      // nothing known
  };
  const uint64_t now = kT0 + 10 * kSec;
  for (const auto &c : cases) {
    reset();
    sw_fragment *f = fragment(solid(3, 3), 0, 0);
    std::vector<sw_track *> ts;
    for (const Member &p : {c.a, c.b}) {
      sw_track *t = track_of_area(p.area);
      t->id = p.id;
      t->reported = p.reported;
      t->on_hold = p.held;
      if (p.trusted) {
        // Moving the standstill time up to now removes the discount for standing still, so the
        // whole age counts towards confidence.
        t->time_stationary = now;
      }
      ts.push_back(t);
    }
    claim(f, ts);
    // A fresh id is the counter after it is raised, so 41 gives 42. In the other cases the counter
    // must stay at 41, or ids would be used up by merges that keep an existing one.
    int32_t counter = 41;
    const int32_t id = sw_track_get_id_after_merge(f, 3, &counter, now);
    if (c.id == kFresh) {
      EXPECT_EQ(42, id) << "case " << &c - cases;
      EXPECT_EQ(42, counter);
    } else {
      EXPECT_EQ(c.id, id) << "case " << &c - cases;
      EXPECT_EQ(41, counter);
    }
  }
}

// Identity here means equal ids, not equal pointers. Id 0 gets no special treatment, so a caller
// must expect tracks without an id to match each other.
TEST_F(Scene, ContainsComparesIds) {
  sw_track *a = track_of_area(1);
  sw_track *b = track_of_area(1);
  sw_track *c = track_of_area(1);
  a->id = 5;
  b->id = 5;
  c->id = 6;
  // The null entry comes first, so the search has to step over it to reach a.
  sw_track *list[] = {nullptr, a};
  EXPECT_EQ(1, sw_track_contains(list, 2, b)); // another record, same id
  EXPECT_EQ(0, sw_track_contains(list, 2, c));
  EXPECT_EQ(0, sw_track_contains(list, 1, a)); // only the first count entries
  EXPECT_EQ(0, sw_track_contains(list, 0, a));
  EXPECT_EQ(0, sw_track_contains(nullptr, 0, a));
  a->id = 0;
  c->id = 0;
  EXPECT_EQ(1, sw_track_contains(list, 2, c)); // two tracks without id are one
}

// The share is the common area divided by the area of the track being asked about, in units of
// 1/4096. Columns 2 and 3 over four rows give 8 pixels, and 8 of 16 is 2048.
TEST_F(Scene, AreaInCommonAndFirstTrackToMerge) {
  sw_track *a = track(solid(4, 4), 0, 0);
  sw_track *b = track(solid(4, 4), 2, 0);    // covers 8 of a's 16 pixels
  sw_track *far = track(solid(4, 4), 50, 0); // covers nothing
  EXPECT_EQ(8, sw_track_area_in_common(a, b));
  EXPECT_EQ(0, sw_track_area_in_common(a, far));
  EXPECT_EQ(0, sw_track_area_in_common(a, nullptr));

  sw_fragment *f = fragment(solid(60, 4), 0, 0);
  claim(f, {a, far, b});
  // The threshold is inclusive: 2048 finds b and 2049 does not. The track itself is skipped, and
  // far is passed over although it comes first in the list.
  EXPECT_EQ(b, sw_track_get_first_track_to_merge(a, f, 2048));
  EXPECT_EQ(nullptr, sw_track_get_first_track_to_merge(a, f, 2049));
  EXPECT_EQ(far, sw_track_get_first_track_to_merge(a, f, 0)); // even without overlap
  EXPECT_EQ(a, sw_track_get_first_track_to_merge(b, f, 2048));
  // An empty model counts as 1 pixel: any overlap is a huge share.
  a->model->area = 0;
  // With the divisor raised from 0 to 1 the share is 8 * 4096 / 1 = 32768, again met exactly and
  // missed by one more.
  EXPECT_EQ(b, sw_track_get_first_track_to_merge(a, f, 8 * 4096));
  EXPECT_EQ(nullptr, sw_track_get_first_track_to_merge(a, f, 8 * 4096 + 1));
}

TEST_F(Scene, SilhouetteGrowsTheModelRectangle) {
  sw_track *a = track(solid(5, 3), 10, 20);
  // Recognisable start values show whether a call with a null track writes to the rectangle.
  ix_rect r = {1, 2, 3, 4};
  sw_track_get_silhouette(nullptr, 4, &r);
  EXPECT_EQ(1, r.x); // untouched
  // The margin is added on all four sides: the origin moves by 4, while width and height grow by
  // 8, so 5 x 3 becomes 13 x 11.
  sw_track_get_silhouette(a, 4, &r);
  EXPECT_EQ(6, r.x);
  EXPECT_EQ(16, r.y);
  EXPECT_EQ(13u, r.width);
  EXPECT_EQ(11u, r.height);
}

// ---- lists ------------------------------------------------------------------

// The list in order, after checking every back link and the count.
template <typename List, typename T> std::vector<T *> walk(const List &list) {
  std::vector<T *> out;
  T *prev = nullptr;
  // The cap of 100 ends the walk if the links form a cycle, so a broken list fails the checks
  // below rather than hanging the test.
  for (T *e = list.head; e != nullptr && out.size() < 100; e = e->next) {
    EXPECT_EQ(prev, e->prev);
    out.push_back(e);
    prev = e;
  }
  // For an empty list prev is still null, so the tail must be null too.
  EXPECT_EQ(prev, list.tail);
  EXPECT_EQ(static_cast<int32_t>(out.size()), list.count);
  return out;
}

TEST_F(Scene, TrackListAppendInsertUnlink) {
  sw_track *a = track_of_area(1);
  sw_track *b = track_of_area(1);
  sw_track *c = track_of_area(1);
  sw_track *d = track_of_area(1);
  sw_track *e = track_of_area(1);
  using V = std::vector<sw_track *>;
  sw_track_list list = {nullptr, nullptr, 0};
  sw_track_list_append(&list, a);
  sw_track_list_append(&list, c);
  EXPECT_EQ((V{a, c}), (walk<sw_track_list, sw_track>(list)));
  // Three places with different links to repair: in the middle both neighbours change, after the
  // tail the tail pointer moves, and a null position puts the entry before the current head.
  sw_track_list_insert_after(&list, a, b);       // in the middle
  sw_track_list_insert_after(&list, c, d);       // after the tail
  sw_track_list_insert_after(&list, nullptr, e); // at the head
  EXPECT_EQ((V{e, a, b, c, d}), (walk<sw_track_list, sw_track>(list)));

  sw_track_list other = {nullptr, nullptr, 0};
  sw_track *stranger = track_of_area(1);
  sw_track_list_append(&other, stranger);
  // stranger is alone in its list, so both its links are null, as they are for an unlinked entry.
  // The links alone cannot tell which list it belongs to; the list's own head has to be compared.
  sw_track_list_unlink(&list, stranger); // not in this list: refused
  sw_track_list_insert_after(&list, stranger, track_of_area(1));
  EXPECT_EQ(5, list.count);
  EXPECT_EQ((V{stranger}), (walk<sw_track_list, sw_track>(other)));

  sw_track_list_unlink(&list, b); // middle
  // Links are cleared on removal so that the entry can be appended again and a second unlink can
  // be recognised.
  EXPECT_EQ(nullptr, b->next);
  sw_track_list_unlink(&list, e); // head
  sw_track_list_unlink(&list, d); // tail
  EXPECT_EQ((V{a, c}), (walk<sw_track_list, sw_track>(list)));
  sw_track_list_unlink(&list, a);
  sw_track_list_unlink(&list, c);
  EXPECT_EQ(V{}, (walk<sw_track_list, sw_track>(list)));
  EXPECT_EQ(nullptr, list.head);
  // c has no links and the list is empty, so the count must not drop to -1.
  sw_track_list_unlink(&list, c); // twice: nothing
  EXPECT_EQ(0, list.count);
  sw_track_list_append(nullptr, a);
}

TEST_F(Scene, FragmentListAppendUnlink) {
  sw_fragment *f = fragment(solid(1, 1), 0, 0);
  sw_fragment *g = fragment(solid(1, 1), 2, 0);
  sw_fragment *h = fragment(solid(1, 1), 4, 0);
  using V = std::vector<sw_fragment *>;
  sw_fragment_list list = {nullptr, nullptr, 0};
  for (sw_fragment *x : {f, g, h}) {
    sw_fragment_list_append(&list, x);
  }
  EXPECT_EQ((V{f, g, h}), (walk<sw_fragment_list, sw_fragment>(list)));
  sw_fragment_list_unlink(&list, g);
  EXPECT_EQ((V{f, h}), (walk<sw_fragment_list, sw_fragment>(list)));
  sw_fragment_list_unlink(&list, h);
  // Removing the tail h must have moved the tail back to f, or g would be appended behind an entry
  // that has left the list.
  sw_fragment_list_append(&list, g);
  EXPECT_EQ((V{f, g}), (walk<sw_fragment_list, sw_fragment>(list)));
  sw_fragment_list_unlink(&list, h); // no longer linked: nothing
  EXPECT_EQ(2, list.count);
}

// ---- timing and confidence ------------------------------------------------

TEST_F(Scene, DurationsReadTheirOwnTimesAndNeverGoNegative) {
  // Durations are seconds in units of 1/4096. The four times lie 1, 2, 3 and 4 s back, so a
  // function that reads the wrong field gives a visibly different number.
  const uint64_t now = kT0 + 100 * kSec;
  sw_track *t = track_of_area(1);
  t->time_created = now - 1 * kSec;
  t->time_stationary = now - 2 * kSec;
  t->time_split = now - 3 * kSec;
  t->time_merged = now - 4 * kSec;
  EXPECT_EQ(4096, sw_track_get_age(t, now));
  EXPECT_EQ(8192, sw_track_stationary_during(t, now));
  EXPECT_EQ(12288, sw_track_split_during(t, now));
  EXPECT_EQ(16384, sw_track_merge_during(t, now));
  // This clock lies before all four times. They are unsigned, so a plain subtraction would wrap to
  // a huge duration; the functions have to return 0.
  const uint64_t before = now - 10 * kSec;
  EXPECT_EQ(0, sw_track_get_age(t, before));
  EXPECT_EQ(0, sw_track_stationary_during(t, before));
  EXPECT_EQ(0, sw_track_split_during(t, before));
  EXPECT_EQ(0, sw_track_merge_during(t, before));
  EXPECT_EQ(0, sw_track_get_confidence_age(t, before));
  EXPECT_EQ(0, sw_track_get_age(nullptr, now));
}

// The confidence is (age - still time - 0.5 s) / 5 s, limited to 0..1 and scaled to 4096. For 3000
// and 1000 ms that is 1.5 / 5 = 0.3, or 1228.8, rounded to 1229. Full confidence is reached after
// 5.5 s of motion.
TEST_F(Scene, AgeConfidenceDiscountsStandingStill) {
  const struct {
    uint64_t age_ms, still_ms;
    int32_t conf;
  } cases[] = {
      {3000, 1000, 1229}, {400, 0, 0},     {5500, 0, 4096}, {60000, 0, 4096},
      {5500, 100, 4014},  {2000, 2000, 0}, {500, 0, 0},     {3000, 0, 2048},
  };
  const uint64_t now = kT0 + 100 * kSec;
  sw_track *t = track_of_area(1);
  for (const auto &c : cases) {
    set_times(t, now, c.age_ms, c.still_ms);
    EXPECT_EQ(c.conf, sw_track_get_confidence_age(t, now)) << c.age_ms << " " << c.still_ms;
  }
  EXPECT_EQ(0, sw_track_get_confidence_age(nullptr, now));
}

// Compares the present area with the one seen during motion, which is stored times 4096 and
// rounded to whole pixels: 2047 reads as 0 and 2048 as 1. The comparison works both ways, so four
// times larger and four times smaller both give 2048, while six times larger gives 0.
TEST_F(Scene, AreaSelfConfidence) {
  const struct {
    int32_t area, during_motion_q12, conf;
  } cases[] = {
      {100, 2047, 4096}, // reads 0 pixels: nothing to compare with
      {0, 2048, 0},      // reads 1 pixel, present area 0
      {100, 100 * 4096, 4096},
      {400, 100 * 4096, 2048},
      {25, 100 * 4096, 2048},
      {600, 100 * 4096, 0},
  };
  sw_track *t = track_of_area(1);
  for (const auto &c : cases) {
    t->model->area = c.area;
    t->model->area_during_motion = c.during_motion_q12;
    EXPECT_EQ(c.conf, sw_track_get_confidence_area_self(t)) << c.area;
  }
  EXPECT_EQ(0, sw_track_get_confidence_area_self(nullptr));
}

// Small areas rise in a line from 0.1 to 1 at 1.5 times area_min: 50 pixels with a minimum of 100
// give 0.1 + 0.9 * 50 / 150 = 0.4, or 1638. Large areas fall from 1 at a quarter of the frame to 0
// at half of it: 3000 of 10000 gives 1 - 500 / 2500 = 0.8, or 3277. An area of 0 gives 0, and
// without a positive frame size the result is full confidence.
TEST_F(Scene, AreaConfidenceOverTheFrame) {
  const struct {
    int32_t area_min, image_area, area, conf;
  } cases[] = {
      {100, 10000, 1, 434},
      {100, 10000, 50, 1638},
      {100, 10000, 150, 4096},
      {100, 10000, 2500, 4096},
      {100, 10000, 3000, 3277},
      {100, 10000, 3750, 2048},
      {100, 10000, 5000, 0},
      {100, 10000, 9000, 0},
      {100, 10000, 0, 0},
      {100, 0, 50, 4096},
      {100, -5, 50, 4096},
      // frames of 1 to 3 pixels have no quarter-frame line
      {0, 1, 1, 4096},
      {0, 3, 3, 4096},
      {100, 2, 1, 434},
      // frames of 2^19 pixels and more (area x 4096 beyond 32 bits)
      {5242, 2048 * 1024, 600000, 3505}, // 3504.5 rounds away from zero
      {5184, 1920 * 1080, 518400, 4096},
      {5184, 1920 * 1080, 777600, 2048},
      {20736, 3840 * 2160, 3110400, 2048},
      {20736, 3840 * 2160, 4147200, 0},
  };
  sw_track *t = track_of_area(1);
  for (const auto &c : cases) {
    t->model->area = c.area;
    EXPECT_EQ(c.conf, sw_track_get_confidence_area(t, c.area_min, c.image_area))
        << c.area_min << " " << c.image_area << " " << c.area;
  }
  EXPECT_EQ(0, sw_track_get_confidence_area(nullptr, 100, 10000));
}

// The test is strict, motion * 5 < area: 19 of 100 gives 95 and is still, 20 gives 100 and is not.
// An empty model is therefore not stationary, since 0 < 0 is false.
TEST_F(Scene, StationaryWhenUnderAFifthMoved) {
  const struct {
    int32_t area, motion, still;
  } cases[] = {{100, 20, 0}, {100, 19, 1}, {100, 0, 1}, {0, 0, 0}, {1000000, 199999, 1}};
  sw_track *t = track_of_area(1);
  for (const auto &c : cases) {
    t->model->area = c.area;
    t->model->area_motion = c.motion;
    EXPECT_EQ(c.still, sw_track_is_stationary(t)) << c.area << " " << c.motion;
  }
  EXPECT_EQ(0, sw_track_is_stationary(nullptr));
}

// A 10 x 10 object that moved for 40 s and then stood still: full age and
// area-self confidence; its area confidence depends on the frame.
TEST_F(Scene, StationaryTooLongScalesTheLimitByTrust) {
  // The limit is 30 s in units of 1/4096 s. It is multiplied by the track's confidence, so a less
  // trusted object may stand still for a shorter time.
  const int32_t kMax = 30 * 4096;
  const struct {
    int32_t image_area;
    uint64_t still_ms;
    bool stationary;
    int32_t too_long;
  } cases[] = {
      {10000, 29000, true, 0},
      {10000, 31000, true, 1},
      {10000, 31000, false, 0},
      // area confidence 0.75 (100 pixels in a frame of 320): limit 22.5 s
      {320, 22000, true, 0},
      {320, 23000, true, 1},
  };
  sw_track *t = track(solid(10, 10), 0, 0);
  for (const auto &c : cases) {
    // The clock moves on with the still time, so age minus still time stays at 40 s and age
    // confidence is full in all cases.
    const uint64_t now = kT0 + 40 * kSec + c.still_ms * kMs;
    t->time_created = kT0;
    t->time_stationary = kT0 + 40 * kSec;
    t->model->area_motion = c.stationary ? 0 : 100;
    EXPECT_EQ(c.too_long, sw_track_stationary_too_long(t, now, kMax, 4, c.image_area))
        << c.image_area << " " << c.still_ms;
  }
  // Without trust any stationary time is too long.
  sw_track *fresh = track(solid(10, 10), 0, 0);
  fresh->model->area_motion = 0;
  // A new track has age confidence 0 and so a limit of 0. The comparison is strict: standing still
  // for 0 ms is not too long, but 1 ms is.
  EXPECT_EQ(0, sw_track_stationary_too_long(fresh, kT0, kMax, 4, 10000));
  EXPECT_EQ(1, sw_track_stationary_too_long(fresh, kT0 + 1 * kMs, kMax, 4, 10000));
  EXPECT_EQ(0, sw_track_stationary_too_long(nullptr, kT0, kMax, 4, 10000));
}

TEST_F(Scene, KeepOnHold) {
  const struct {
    int32_t area;
    uint64_t age_ms, still_ms;
    bool stationary;
    int32_t inherited;
    bool missing;
    int32_t hold;
  } cases[] = {
      {100, 5000, 0, false, 0, true, 1},    // missing, whatever else
      {100, 5000, 0, false, 0, false, 0},   // large enough, not still
      {100, 500, 500, true, 0, false, 1},   // too long still, within the hold
      {100, 1000, 1000, true, 0, false, 1}, // ... up to it inclusive
      {100, 1500, 1500, true, 0, false, 0}, // ... past it: large enough
      {0, 990, 0, false, 0, false, 1},      // no area: held for 1 s of motion
      {0, 1000, 0, false, 0, false, 0},
      {0, 740, 0, false, 1024, false, 1}, // inherited 0.25: 0.75 s
      {0, 760, 0, false, 1024, false, 0},
      {50, 490, 0, false, 0, false, 1}, // half the minimum: 0.5 s
      {50, 510, 0, false, 0, false, 0},
      {50, 3000, 2900, false, 0, false, 1}, // standing still is not moving
  };
  const uint64_t now = kT0 + 100 * kSec;
  for (const auto &c : cases) {
    reset();
    // The model is stamped with now, so it counts as observed in this frame unless the case moves
    // time_observed back.
    sw_track *t = track(solid(10, 10), 0, 0, now);
    set_times(t, now, c.age_ms, c.still_ms);
    t->model->area = c.area;
    t->model->area_motion = c.stationary ? 0 : 100;
    t->confidence_inherited = c.inherited;
    if (c.missing) {
      t->model->time_observed = now - 1;
    }
    EXPECT_EQ(c.hold, sw_track_keep_on_hold(t, 100, 10000, 30 * 4096, now))
        << "case " << &c - cases;
  }
}

TEST_F(Scene, HoldAfterSplitFollowsAHeldParent) {
  const uint64_t now = kT0 + 100 * kSec;
  sw_track *parent = track(solid(10, 10), 0, 0, now);
  sw_track *child = track(solid(10, 10), 0, 0, now);
  set_times(child, now, 5000, 0); // large and moving: not held on its own
  parent->on_hold = 1;
  sw_track_update_on_hold_after_split(child, parent, 100, 10000, 30 * 4096, now);
  EXPECT_EQ(1, child->on_hold);
  // The flag is worked out anew on each call, so a child held because of its parent is released
  // once the parent is free.
  parent->on_hold = 0;
  sw_track_update_on_hold_after_split(child, parent, 100, 10000, 30 * 4096, now);
  EXPECT_EQ(0, child->on_hold);
  child->model->time_observed = now - 1; // missing: held by its own rule
  sw_track_update_on_hold_after_split(child, parent, 100, 10000, 30 * 4096, now);
  EXPECT_EQ(1, child->on_hold);
}

TEST_F(Scene, PresenceTooLow) {
  const Rows diagonal = {"#.........", ".#........", "..#.......", "...#......", "....#.....",
                         ".....#....", "......#...", ".......#..", "........#.", ".........#"};
  // 15 of 100 pixels is 614.4, read as 614, exactly the limit passed below, which still counts as
  // enough.
  Rows fifteen(10, std::string(10, '.')); // 15 of 100 pixels: coverage 614
  fifteen[0] = std::string(10, '#');
  fifteen[1] = "#####.....";
  const struct {
    Rows rows;
    int32_t area_motion; // -1: as created
    bool missing, empty;
    int32_t low;
  } cases[] = {
      {solid(10, 10), -1, false, false, 0},
      {solid(10, 10), -1, true, true, 0}, // held models are not judged
      {solid(10, 10), -1, false, true, 1},
      {solid(3, 1), -1, false, false, 1}, // 3 < 4 pixels
      {diagonal, -1, false, false, 1},    // both coverages 0.1
      {diagonal, 100, false, false, 0},   // moved over its whole box
      {fifteen, -1, false, false, 0},
      {fifteen, 14, false, false, 0}, // its own coverage still suffices
  };
  // Presence is too low if the area is under the minimum or if both coverages of the box, by
  // present pixels and by moved pixels, are under the limit. The diagonal has 10 of 100 pixels,
  // about 410, and passes only when its motion fills the box.
  const uint64_t now = kT0;
  for (const auto &c : cases) {
    reset();
    sw_track *t = track(c.rows, 0, 0, now);
    if (c.area_motion >= 0) {
      t->model->area_motion = c.area_motion;
    }
    if (c.empty) {
      t->model->area = 0;
    }
    if (c.missing) {
      // The call below gets no clock, so whether the object is missing has to come from times
      // stored with the model.
      t->model->time_observed = now - 1;
    }
    EXPECT_EQ(c.low, sw_track_presence_too_low(t, 4, 614)) << "case " << &c - cases;
  }
  reset();
  sw_track *t = track(fifteen, 0, 0, now);
  t->model->area = 14; // coverage 573 and motion coverage 614: enough
  EXPECT_EQ(0, sw_track_presence_too_low(t, 4, 614));
  // Both coverages are now 573, under 614, so neither can make up for the other.
  t->model->area_motion = 14;
  EXPECT_EQ(1, sw_track_presence_too_low(t, 4, 614));
}

TEST_F(Scene, SplitAndMergeWindowsGrowWithTrust) {
  const uint64_t now = kT0 + 100 * kSec;
  sw_track *fresh = track_of_area(1);
  set_times(fresh, now, 0, 0);
  // The window is age confidence times 1 s, which is 0 for a new track. Both waits are over at
  // once, and the separation is already 2 whatever the base.
  fresh->time_split = fresh->time_merged = now;
  EXPECT_EQ(0, sw_track_split_merge_hold_during(fresh, now));
  EXPECT_EQ(1, sw_track_merge_long_enough(fresh, now));
  EXPECT_EQ(1, sw_track_split_long_enough(fresh, now));
  EXPECT_EQ(2, sw_track_get_split_separation(fresh, 4, now));
  EXPECT_EQ(2, sw_track_get_split_separation(fresh, 7, now));

  sw_track *trusted = track_of_area(1);
  set_times(trusted, now, 10000, 0); // age confidence 1: window 1 s
  EXPECT_EQ(4096, sw_track_split_merge_hold_during(trusted, now));
  const struct {
    uint64_t since_ms;
    int32_t long_enough;
  } windows[] = {{999, 0}, {1000, 1}, {5000, 1}};
  for (const auto &w : windows) {
    trusted->time_merged = now - w.since_ms * kMs;
    // With the split time at now, the split check must fail while the merge check passes, which
    // shows that each reads its own time.
    trusted->time_split = now;
    EXPECT_EQ(w.long_enough, sw_track_merge_long_enough(trusted, now)) << w.since_ms;
    EXPECT_EQ(0, sw_track_split_long_enough(trusted, now));
    trusted->time_split = now - w.since_ms * kMs;
    EXPECT_EQ(w.long_enough, sw_track_split_long_enough(trusted, now)) << w.since_ms;
  }
}

TEST_F(Scene, SplitSeparationFallsFromBaseToTwo) {
  const uint64_t now = kT0 + 100 * kSec;
  sw_track *t = track_of_area(1);
  set_times(t, now, 10000, 0); // window 1 s, so the weight is the split time
  // The separation is base * (1 - w) + 2 * w, with w the split time over the window, limited to 1.
  // Halves round up: base 4 at 250 ms gives 3.5 and so 4, at 750 ms 2.5 and so 3; base 7 at 500 ms
  // gives 4.5 and so 5.
  const struct {
    uint64_t split_ms;
    int32_t base, separation;
  } cases[] = {{0, 4, 4},    {250, 4, 4},  {500, 4, 3}, {750, 4, 3},
               {1000, 4, 2}, {3000, 4, 2}, {0, 7, 7},   {500, 7, 5}};
  for (const auto &c : cases) {
    t->time_split = now - c.split_ms * kMs;
    EXPECT_EQ(c.separation, sw_track_get_split_separation(t, c.base, now))
        << c.split_ms << " " << c.base;
  }
}

} // namespace
