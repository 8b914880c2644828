/*
 * Ties a track to a fragment with a Q12 score and tells when such a tie is weak enough to lose
 * against rivals on both sides. Creating a match links it into neither list; callers do that and
 * must unlink it from both before deleting it.
 */
#include "sw_match.h"
#include "sw_tools.h"

#include <cstdlib>

#include "sw_fixed.h"
#include "sw_fragment.h"
#include "sw_track.h"

extern "C" {

sw_match *sw_match_create(sw_track *track, sw_fragment *fragment, int32_t score, uint8_t nearness) {
  auto *m = static_cast<sw_match *>(sw_tools_record_calloc(sizeof(sw_match)));
  if (m == nullptr) {
    return nullptr;
  }
  m->fragment = fragment;
  m->track = track;
  m->score = score;
  m->nearness = nearness;
  return m;
}

void sw_match_delete(sw_match *match) {
  sw_tools_record_free(match, sizeof(sw_match));
}

int32_t sw_match_compute_score(int32_t area, int32_t overlap) {
  if (overlap <= 0) {
    return 0;
  }
  if (area < overlap) {
    // The share is capped at 4096, so a piece larger than the track scores as full cover. An
    // overlap of 50 on an area of 200 gives 1024.
    return 4096;
  }
  // 0 < overlap <= area, so the quotient lies in [0, 4096].
  return q12_div(static_cast<int64_t>(overlap) * 4096, static_cast<int64_t>(area) * 4096);
}

int32_t sw_match_is_minor_with_conflicts(const sw_match *match) {
  if (match == nullptr || match->track == nullptr || match->fragment == nullptr) {
    return 0;
  }
  const sw_track *track = match->track;
  const sw_fragment *fragment = match->fragment;
  if (track->match_count < 2 || fragment->match_count < 2) {
    return 0;
  }
  // A score of 200 gives 2000, which the best rival must reach on both sides. A score of 0 gives
  // 0, which the starting value of 0 already meets.
  const int32_t threshold = q12_mul(match->score, 40960); // ten times the score, Q12

  // Strongest rival claim on the same fragment; 0 when there is none.
  bool found = false;
  int32_t best_fragment = 0;
  for (const sw_match *m = fragment->matches; m != nullptr; m = m->next_in_fragment) {
    if (m->track != track && (!found || m->score > best_fragment)) {
      best_fragment = m->score;
      found = true;
    }
  }
  if (best_fragment < threshold) {
    return 0;
  }
  // Strongest other fragment of the same track; 0 when there is none.
  found = false;
  int32_t best_track = 0;
  for (const sw_match *m = track->matches; m != nullptr; m = m->next_in_track) {
    if (m->fragment != fragment && (!found || m->score > best_track)) {
      best_track = m->score;
      found = true;
    }
  }
  return best_track >= threshold ? 1 : 0;
}

} // extern "C"
