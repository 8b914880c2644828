/*
 * Gathers the state of one followed object and turns it into the yes-or-no answers and Q12 factors
 * a tracker decides by. Creation stamps four times from the model, and the rules compare these
 * stamps with the caller's now, so no duration is ever stored. Matches tie a track to fragments
 * through two lists, and the code that drops or moves a match has to keep both sides in agreement.
 * The confidences build on each other: age, area and self-agreement multiply into a trust that
 * shortens or lengthens the time an object may stand still, and age confidence alone sets the
 * protection window after a split or merge.
 */
#include "sw_track.h"

#include <cstdlib>

#include "sw_fixed.h"
#include "sw_fragment.h"
#include "sw_tools.h"

namespace {

constexpr int32_t kOne = 4096; // 1.0 in Q12, and 1 s in Q12 seconds
// A new track's trust timings, Q12 s: the first half second earns no age
// confidence, full confidence takes 5 s more of movement; a track is held
// back for 1 s at most.
constexpr int32_t kAgeOffset = 2048;
constexpr int32_t kAgeSpan = 20480;
constexpr int32_t kHoldDuration = kOne;

uint64_t earlier(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}
uint64_t later(uint64_t a, uint64_t b) {
  return a > b ? a : b;
}

// Takes 64 bits so that a value outside int32 is limited instead of cut: 5000 gives 4096 and -3
// gives 0.
int32_t clamp_q12_unit(int64_t v) {
  if (v < 0) {
    return 0;
  }
  return v > kOne ? kOne : static_cast<int32_t>(v);
}

int32_t model_area(const sw_track *t) {
  return t != nullptr ? sw_model_get_area(t->model) : 0;
}

} // namespace

extern "C" {

// ---- list ------------------------------------------------------------------

void sw_track_list_append(sw_track_list *list, sw_track *track) {
  // The three list calls only forward to namespaced C++ code, which a C caller could not name
  // itself.
  sw_list_detail::append(list, track);
}

void sw_track_list_insert_after(sw_track_list *list, sw_track *after, sw_track *track) {
  sw_list_detail::insert_after(list, after, track);
}

void sw_track_list_unlink(sw_track_list *list, sw_track *track) {
  sw_list_detail::unlink(list, track);
}

// ---- record ----------------------------------------------------------------

sw_track *sw_track_create(const sw_model *model) {
  if (model == nullptr) {
    return nullptr;
  }
  // Zeroed memory already gives null links, an empty match list, id 0 and both flags off, so only
  // the other fields are set below.
  sw_track *t = static_cast<sw_track *>(sw_tools_calloc(1, sizeof(sw_track)));
  if (t == nullptr) {
    return nullptr;
  }
  t->model = sw_model_copy(model);
  if (t->model == nullptr) {
    // The record holds neither model nor matches yet, so freeing the bare record is enough.
    std::free(t);
    return nullptr;
  }
  const uint64_t born = sw_model_get_time(model);
  t->time_created = born;
  t->time_stationary = born;
  t->time_split = born;
  t->time_merged = born;
  t->confidence_inherited = 0;
  t->age_offset = kAgeOffset;
  t->age_span = kAgeSpan;
  t->hold_duration = kHoldDuration;
  return t;
}

void sw_track_delete(sw_track *track) {
  if (track == nullptr) {
    return;
  }
  // The track is not taken out of a track list here; a caller that has it in one must unlink it
  // first, or its neighbours keep pointing at freed memory.
  sw_track_delete_matches(track);
  sw_model_delete(track->model);
  std::free(track);
}

void sw_track_get_silhouette(const sw_track *track, int32_t expand, ix_rect *out) {
  if (track == nullptr || out == nullptr) {
    return;
  }
  ix_rect r = {0, 0, 0, 0};
  sw_model_get_rect(track->model, &r);
  ix_rect_resize(&r, expand);
  *out = r;
}

void sw_track_predict(sw_track *track, int32_t dt) {
  if (track != nullptr) {
    sw_model_predict(track->model, dt);
  }
}

// ---- match list ------------------------------------------------------------

int32_t sw_track_get_match_count(const sw_track *track) {
  return track != nullptr ? track->match_count : 0;
}

int32_t sw_track_contains_match(const sw_track *track, const sw_fragment *fragment) {
  if (track == nullptr) {
    return 0;
  }
  return sw::match_list_holds<&sw_match::next_in_track>(track, fragment, track) ? 1 : 0;
}

int32_t sw_track_add_match(sw_track *track, sw_match *match) {
  // A match without a fragment is refused too, so the walks over the list may rely on a fragment
  // being there. The duplicate check scans the whole list, so adding costs time in proportion to
  // the matches already held.
  if (track == nullptr || match == nullptr || match->track != track || match->fragment == nullptr ||
      sw_track_contains_match(track, match->fragment)) {
    return 0;
  }
  sw::match_list_push<&sw_match::next_in_track>(track, match);
  return 1;
}

void sw_track_remove_match(sw_track *track, const sw_fragment *fragment) {
  if (track == nullptr || fragment == nullptr) {
    return;
  }
  sw::match_list_unlink<&sw_match::next_in_track>(
      track, [fragment](const sw_match *m) { return m->fragment == fragment; });
}

void sw_track_delete_conflicting_minor_matches(sw_track *track) {
  if (track == nullptr) {
    return;
  }
  sw_match *m = track->matches;
  while (m != nullptr) {
    // Read before the match can be freed; following the link afterwards would read freed memory.
    sw_match *next = m->next_in_track;
    if (sw_match_is_minor_with_conflicts(m)) {
      // Both lists must let go of the match before it is freed. Each side finds it by its partner,
      // the track's list by fragment and the fragment's list by track, so the fragment is fetched
      // while m is still valid.
      sw_fragment *f = m->fragment;
      sw_track_remove_match(track, f);
      sw_fragment_remove_match(f, track);
      sw_match_delete(m);
    }
    m = next;
  }
}

void sw_track_delete_matches(sw_track *track) {
  if (track == nullptr) {
    return;
  }
  while (track->matches != nullptr) {
    sw_match *m = track->matches;
    // The head moves on before the free, so at each step the list and its count name just the
    // matches that still exist.
    track->matches = m->next_in_track;
    --track->match_count;
    sw_match_delete(m);
  }
  track->match_count = 0;
}

int32_t sw_track_get_match_masks(const sw_track *track, ix_image **masks, int32_t capacity,
                                 uint8_t include_merged) {
  if (track == nullptr || masks == nullptr) {
    return 0;
  }
  int32_t k = 0;
  // A capacity of 0 or less ends the loop at once and gives 0.
  for (const sw_match *m = track->matches; m != nullptr && k < capacity; m = m->next_in_track) {
    const sw_fragment *f = m->fragment;
    // A skipped fragment uses up no slot, so the masks written are packed from index 0.
    if (f == nullptr || (include_merged == 0 && f->merged != 0)) {
      continue;
    }
    masks[k++] = sw_model_get_mask(f->model);
  }
  return k;
}

int32_t sw_track_get_match_crops(const sw_track *track, ix_image ***crops_out,
                                 uint8_t include_merged) {
  if (crops_out == nullptr) {
    return 0;
  }
  *crops_out = nullptr;
  const int32_t n = sw_track_get_match_count(track);
  if (n <= 0) {
    return 0;
  }
  // Sized for every match, merged ones included, because how many are left out is known only after
  // the walk.
  ix::Array<ix_image *> crops = sw_scratch<ix_image *>(n);
  if (crops == nullptr) {
    return 0;
  }
  // The array first holds borrowed masks; the loop then replaces each by a copy in place, so that
  // no entry handed out belongs to a fragment.
  const int32_t k = sw_track_get_match_masks(track, crops.get(), n, include_merged);
  for (int32_t i = 0; i < k; ++i) {
    crops[i] = ix_image_copy(crops[i], IX_LEVEL_RELATIVE, nullptr);
  }
  // Every match was left out: the output is still null, in keeping with the count of 0.
  if (k == 0) {
    return 0;
  }
  *crops_out = crops.release();
  return k;
}

// ---- merge and the queries over tracks ---------------------------------------

void sw_track_merge(sw_track *dst, sw_track *src) {
  if (dst == nullptr || src == nullptr || dst == src) {
    return;
  }
  if (dst->model != nullptr && src->model != nullptr) {
    sw_model_merge(dst->model, src->model);
  }
  // The merged object is as old and has stood still as long as the older
  // part, and is as freshly split and merged as the fresher one.
  dst->time_created = earlier(dst->time_created, src->time_created);
  dst->time_stationary = earlier(dst->time_stationary, src->time_stationary);
  // With stamps of 5 s and 8 s and now at 10 s, the earlier one gives an age of 5 s, while the
  // later one gives 2 s since the split, so a recent split or merge of either part still counts
  // for the whole.
  dst->time_split = later(dst->time_split, src->time_split);
  dst->time_merged = later(dst->time_merged, src->time_merged);
  dst->reported = (dst->reported != 0 || src->reported != 0) ? 1 : 0;
  dst->on_hold = (dst->on_hold != 0 && src->on_hold != 0) ? 1 : 0;
  if (src->confidence_inherited > dst->confidence_inherited) {
    dst->confidence_inherited = src->confidence_inherited;
  }

  // src's list is only read here, never relinked, so stepping through next_in_track stays valid
  // while the fragments' lists change.
  for (sw_match *m = src->matches; m != nullptr; m = m->next_in_track) {
    sw_fragment *f = m->fragment;
    // Done first and for every fragment, also those dst already has, so that none still names src
    // when the caller deletes it.
    sw_fragment_remove_match(f, src);
    if (sw_track_contains_match(dst, f)) {
      // dst keeps its own match to this fragment, and the score src had for it is dropped.
      continue;
    }
    sw_match *nm = sw_match_create(dst, f, m->score, m->nearness);
    // The fragment has already let go of src, so when no match can be made the link is given up
    // and the lists still agree.
    if (nm == nullptr) {
      continue;
    }
    // The result needs no check: nm was made for dst, and f was just found absent from dst's list,
    // so there is no ground for refusal.
    sw_track_add_match(dst, nm);
    if (!sw_fragment_add_match(f, nm)) {
      // Only when the fragment already named dst without dst naming it: keep
      // the lists symmetric rather than leave a half-linked match.
      sw_track_remove_match(dst, f);
      sw_match_delete(nm);
    }
  }
  // src's own matches stay in its list, linked to no fragment: deleting src
  // frees them.
}

int32_t sw_track_split_possible(const sw_track *track) {
  // A null track counts 0 matches and leaves here, so the loop below can use track without a check
  // of its own.
  if (sw_track_get_match_count(track) < 2) {
    return 0;
  }
  for (const sw_match *m = track->matches; m != nullptr; m = m->next_in_track) {
    if (m->fragment != nullptr && m->fragment->merged == 0) {
      return 1;
    }
  }
  return 0;
}

int32_t sw_track_get_id_after_merge(const sw_fragment *fragment, int32_t dominance,
                                    int32_t *id_counter, uint64_t now) {
  if (fragment == nullptr) {
    return 0;
  }
  const sw_track *candidate = sw_fragment_get_track_dominant(fragment, dominance);
  // Confidence decides only when no track dominates by area. A track that dominates by area but is
  // on hold or unreported is not replaced by the confident one; the count below decides then.
  if (candidate == nullptr) {
    candidate = sw_fragment_get_track_dominant_conf(fragment, now);
  }
  if (candidate != nullptr && candidate->reported == 1 && candidate->id >= 1 &&
      candidate->on_hold == 0) {
    return candidate->id;
  }
  // No known dominant part: count the parts the host knows.
  int32_t known = 0;
  int32_t last_id = 0;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    const sw_track *t = m->track;
    if (t != nullptr && t->reported == 1 && t->on_hold == 0) {
      ++known;
      last_id = t->id;
    }
  }
  // Parts known as 7 and 9 with no usable dominant one get a fresh id, since neither has the
  // better claim; with 7 alone known, 7 is kept. last_id is read only when known is 1, so it is
  // then the id of that single part. The counter is used on this branch only.
  if (known >= 2) {
    return sw_tools_get_next_id(id_counter);
  }
  return known == 1 ? last_id : 0;
}

int32_t sw_track_contains(sw_track *const *tracks, int32_t count, const sw_track *track) {
  if (tracks == nullptr || track == nullptr) {
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    if (tracks[i] != nullptr && tracks[i]->id == track->id) {
      return 1;
    }
  }
  return 0;
}

int32_t sw_track_area_in_common(const sw_track *a, const sw_track *b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  ix_image *ma = sw_model_get_mask(a->model);
  const ix_image *mb = sw_model_get_mask(b->model);
  if (ma == nullptr || mb == nullptr) {
    return 0;
  }
  uint32_t w = 0, h = 0;
  // Counts the common pixels without building an image. A negative result means no count was
  // obtained, and the overlap image below is made instead.
  const int64_t set = ix_logic_count_and(ma, mb, 0, &w, &h);
  if (set >= 0) {
    return sw_tools_get_pixel_area_of(set, w, h); // 0 when the rectangles do not meet
  }
  const ix::ImagePtr both(ix_logic_double(ma, mb, 0, 0, IX_LOGIC_AND));
  return sw_tools_get_pixel_area(both.get()); // 0 when there is no overlap image
}

sw_track *sw_track_get_first_track_to_merge(const sw_track *track, const sw_fragment *fragment,
                                            int32_t min_share) {
  if (track == nullptr || fragment == nullptr) {
    return nullptr;
  }
  int32_t area = model_area(track);
  if (area <= 0) {
    area = 1;
  }
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    sw_track *other = m->track;
    if (other == nullptr || other == track) {
      continue;
    }
    const int32_t common = sw_track_area_in_common(track, other);
    // The share is taken of this track's area, not the other's: 30 common pixels of 120 give 1024,
    // a quarter. A small track inside a large one therefore scores near 4096, while the same pair
    // asked the other way round scores low. The factor 4096 on both sides cancels out.
    const int32_t share =
        q12_div(static_cast<int64_t>(common) * 4096, static_cast<int64_t>(area) * 4096);
    if (share >= min_share) {
      return other;
    }
  }
  return nullptr;
}

// ---- timing and confidence ----------------------------------------------------

int32_t sw_track_get_age(const sw_track *track, uint64_t now) {
  return track != nullptr ? sw_tools_duration(track->time_created, now) : 0;
}

int32_t sw_track_stationary_during(const sw_track *track, uint64_t now) {
  return track != nullptr ? sw_tools_duration(track->time_stationary, now) : 0;
}

int32_t sw_track_split_during(const sw_track *track, uint64_t now) {
  return track != nullptr ? sw_tools_duration(track->time_split, now) : 0;
}

int32_t sw_track_merge_during(const sw_track *track, uint64_t now) {
  return track != nullptr ? sw_tools_duration(track->time_merged, now) : 0;
}

int32_t sw_track_get_confidence_age(const sw_track *track, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  // Q12 s; 64 bits because the durations saturate near INT32_MAX.
  int64_t moving = static_cast<int64_t>(sw_track_get_age(track, now)) - track->age_offset -
                   sw_track_stationary_during(track, now);
  // A new track, or one that has stood still since birth, comes out at minus the offset and so
  // earns nothing.
  if (moving < 0) {
    moving = 0;
  }
  // An age of 4 s with 1 s standing still leaves 16384 - 2048 - 4096 = 10240, half the span, so
  // the confidence is 2048.
  const int32_t c = q12_div(moving, track->age_span);
  return c < kOne ? c : kOne;
}

int32_t sw_track_get_confidence_area_self(const sw_track *track) {
  if (track == nullptr) {
    return 0;
  }
  const int32_t moving_area = sw_model_get_area_during_motion(track->model);
  if (moving_area <= 0) {
    return kOne; // never seen moving: nothing to disagree with
  }
  const int32_t area = model_area(track);
  // An area was seen in motion but none is left now, which counts as full disagreement.
  if (area <= 0) {
    return 0;
  }
  return sw_tools_get_score(area, moving_area, 2);
}

int32_t sw_track_get_confidence_area(const sw_track *track, int32_t area_min, int32_t image_area) {
  if (track == nullptr) {
    return 0;
  }
  if (image_area <= 0) {
    return kOne;
  }
  const int32_t a = model_area(track);
  if (a <= 0) {
    return 0;
  }
  // All values Q12 pixels in 64 bits: a x 4096 and the frame fractions
  // exceed int32 from 2^19 frame pixels on.
  const int64_t a12 = static_cast<int64_t>(a) * 4096;
  // Whole-pixel division: an area_min of 100 gives 150, and 3 gives 4. With an area_min of 0 the
  // rising line has no extent, and every area goes to the second branch.
  const int64_t full = (3 * static_cast<int64_t>(area_min)) / 2;
  int64_t result;
  if (a < full) {
    // Line from 0.1 at a = 0 to 1.0 at a = full. full >= 2 here.
    const int64_t hi = full * 4096;
    // Heights are carried in the same scale as hi and divided by hi at the end. For area_min 100,
    // full is 150, and an area of 75 lies halfway up the line from 0.1 to 1.0, which gives about
    // 0.55.
    const int64_t lo = q12_div(hi, 10 * 4096);
    const int32_t slope = q12_div(hi - lo, hi);
    const int64_t value = lo + q12_mul64(slope, a12);
    result = q12_div(value, hi);
  } else {
    // Line through (quarter frame, 1.0) and (half frame, 0).
    const int64_t q = static_cast<int64_t>(image_area >> 2) * 4096;
    const int64_t h = static_cast<int64_t>(image_area >> 1) * 4096;
    if (q == 0) {
      return kOne; // frames of 1 to 3 pixels: no large-object fall-off
    }
    // h - q cannot be 0 here, because a nonzero q means at least 4 frame pixels. In a frame of
    // 76800, q stands for 19200 and h for 38400, so the slope is -1 and an area of 28800 gives
    // 0.5.
    const int32_t slope = q12_div(-q, h - q);
    const int64_t value = q - q12_mul64(slope, q) + q12_mul64(slope, a12);
    result = q12_div(value, q);
  }
  // The falling line runs above 1 for areas under a quarter of the frame and below 0 past half of
  // it; this clamp makes the flat parts of the curve.
  return clamp_q12_unit(result);
}

int32_t sw_track_is_stationary(const sw_track *track) {
  if (track == nullptr) {
    return 0;
  }
  // Multiplying by 5 in 64 bits avoids a rounded division: of 100 pixels, 19 moving count as
  // stationary and 20 do not. An empty model is not stationary, as 0 < 0 fails.
  return 5 * static_cast<int64_t>(sw_model_get_area_motion(track->model)) <
                 static_cast<int64_t>(model_area(track))
             ? 1
             : 0;
}

int32_t sw_track_stationary_too_long(const sw_track *track, uint64_t now, int32_t stationary_max,
                                     int32_t area_min, int32_t image_area) {
  if (track == nullptr || !sw_track_is_stationary(track)) {
    return 0;
  }
  // The three factors multiply, so one poor confidence is enough to cut the time allowed. With a
  // stationary_max of 10 s and a trust of 0.25 the limit is 2.5 s; with a trust of 0 any
  // measurable standstill is too long.
  const int32_t trust = q12_mul(
      q12_mul(sw_track_get_confidence_age(track, now), sw_track_get_confidence_area_self(track)),
      sw_track_get_confidence_area(track, area_min, image_area));
  const int32_t limit = q12_mul(stationary_max, trust); // Q12 s
  return sw_track_stationary_during(track, now) > limit ? 1 : 0;
}

int32_t sw_track_keep_on_hold(const sw_track *track, int32_t area_min, int32_t image_area,
                              int32_t stationary_max, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  // Tested before the other rules, because they judge area and motion, which a missing model
  // cannot vouch for.
  if (sw_model_is_missing(track->model)) {
    return 1;
  }
  const int32_t too_long =
      sw_track_stationary_too_long(track, now, stationary_max, area_min, image_area);
  const int32_t still = sw_track_stationary_during(track, now);
  // Once the standstill exceeds hold_duration this reason no longer applies, and the area rules
  // below decide alone.
  if (too_long && still <= track->hold_duration) {
    return 1; // about to be dropped: do not show it meanwhile
  }
  const int32_t a = model_area(track);
  if (a >= area_min) {
    return 0;
  }
  // a < area_min, so area_min > 0 here. Missing share of the minimum area,
  // Q12, less what a parent handed down.
  const int32_t deficit =
      q_sat32(static_cast<int64_t>(q12_div(static_cast<int64_t>(area_min) - a, area_min)) -
              track->confidence_inherited);
  // For area_min 100 and an area of 60 the deficit is about 1638, so the object must move for
  // about 0.4 s before it is shown. An inherited confidence of 1024 lowers that to 614, about 0.15
  // s.
  const int64_t moved = static_cast<int64_t>(sw_track_get_age(track, now)) - still;
  return moved < q12_mul(deficit, track->hold_duration) ? 1 : 0;
}

void sw_track_update_on_hold_after_split(sw_track *track, const sw_track *parent, int32_t area_min,
                                         int32_t image_area, int32_t stationary_max, uint64_t now) {
  if (track == nullptr) {
    return;
  }
  // A part of an object held back is held back as well, without being judged on its own area or
  // movement.
  if (parent != nullptr && parent->on_hold == 1) {
    track->on_hold = 1;
    return;
  }
  track->on_hold =
      sw_track_keep_on_hold(track, area_min, image_area, stationary_max, now) != 0 ? 1 : 0;
}

int32_t sw_track_presence_too_low(const sw_track *track, int32_t min_area, int32_t min_coverage) {
  if (track == nullptr || sw_model_is_missing(track->model)) {
    return 0;
  }
  const int32_t a = model_area(track);
  // Zero is tested apart because a min_area of 0 would otherwise let an empty object pass.
  if (a == 0 || a < min_area) {
    return 1;
  }
  if (sw_model_get_coverage(track->model) < min_coverage &&
      sw_model_get_coverage_motion(track->model) < min_coverage) {
    return 1;
  }
  return 0;
}

int32_t sw_track_split_merge_hold_during(const sw_track *track, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  return q12_mul(track->hold_duration, sw_track_get_confidence_age(track, now));
}

int32_t sw_track_merge_long_enough(const sw_track *track, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  // A new track has no age confidence, so its window is 0 and the test holds at once, as 0 >= 0.
  // Protection grows with trust, up to the full hold_duration.
  return sw_track_merge_during(track, now) >= sw_track_split_merge_hold_during(track, now) ? 1 : 0;
}

int32_t sw_track_split_long_enough(const sw_track *track, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  return sw_track_split_during(track, now) >= sw_track_split_merge_hold_during(track, now) ? 1 : 0;
}

int32_t sw_track_get_split_separation(const sw_track *track, int32_t base, uint64_t now) {
  if (track == nullptr) {
    return 0;
  }
  const int32_t window = sw_track_split_merge_hold_during(track, now);
  int32_t t = kOne;
  // An empty window leaves t at 1, so a track without age confidence goes straight to 2 pixels;
  // this also keeps the division away from 0.
  if (window > 0) {
    // With base 10, a window of 1 s and the split 0.5 s ago, t is 2048 and the result lies halfway
    // between 10 and 2, at 6 pixels. Past the window t stays at 1, so the separation does not run
    // on beyond 2.
    t = q12_div(sw_track_split_during(track, now), window);
    if (t > kOne) {
      t = kOne;
    }
  }
  // From base (just split) to 2 pixels (window over), Q12 pixels.
  const int32_t r = sw_tools_lerp(q_sat32(static_cast<int64_t>(base) * 4096), 2 * kOne, t);
  return q12_round(r);
}

} // extern "C"
