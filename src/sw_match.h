// sw_match — the claim of one fragment on one track for one frame.
//
// Every live match sits in two singly linked, head-inserted lists at once:
// its fragment's (through next_in_fragment, sw_fragment_add_match) and its
// track's (through next_in_track, sw_track_add_match). The lists own
// nothing: whoever unlinks a match from the last list that holds it frees it
// with sw_match_delete. At the end of a frame the cycle frees every match
// through the tracks' lists (sw_track_delete_matches) and then deletes the
// fragments without following theirs.
//
// The header compiles as C99 and as C++.
#ifndef SW_MATCH_H
#define SW_MATCH_H

#include <stdint.h>

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_fragment;
struct sw_track;

typedef struct sw_match {
  struct sw_match *next_in_fragment; // next match of the fragment's list
  struct sw_match *next_in_track;    // next match of the track's list
  struct sw_fragment *fragment;
  struct sw_track *track;
  int32_t score;    // Q12, 0..4096: share of the track the fragment covers
  uint8_t nearness; // 1: found by nearness rather than by overlap
} sw_match;

// New match of the pair with both links null; link it at once with
// sw_track_add_match and sw_fragment_add_match (either order). Null only
// when memory runs out.
sw_match *sw_match_create(struct sw_track *track, struct sw_fragment *fragment, int32_t score,
                          uint8_t nearness);

// Frees the record only; it must already be out of both lists. Accepts
// null.
void sw_match_delete(sw_match *match);

// overlap / area in Q12, rounded half up: 0 for overlap <= 0, 4096 when
// overlap exceeds area (area 0 included). area is the track's model area,
// overlap the fragment pixels credited to it, both pixels. The area x 4096
// products are formed in 64 bits, so any int32 area is exact.
int32_t sw_match_compute_score(int32_t area, int32_t overlap);

// 1 when the match is weak on both sides: its track and its fragment each
// have another match, the fragment's strongest other match scores at least
// ten times this one, and so does the track's strongest other match. 0 for
// a null match.
int32_t sw_match_is_minor_with_conflicts(const sw_match *match);

SHARDWATCH_API_END

#ifdef __cplusplus
}

namespace sw {

// The two match lists: a fragment's, linked through next_in_fragment, and a
// track's, through next_in_track (Link). Owner is sw_fragment or sw_track:
// its `matches` heads the list and `match_count` counts it.

// Whether the list holds a match of fragment f and track t.
template <sw_match *sw_match::*Link, typename Owner>
bool match_list_holds(const Owner *owner, const sw_fragment *f, const sw_track *t) {
  for (const sw_match *m = owner->matches; m != nullptr; m = m->*Link) {
    if (m->track == t && m->fragment == f) {
      return true;
    }
  }
  return false;
}

// Puts match at the head of the list.
template <sw_match *sw_match::*Link, typename Owner>
void match_list_push(Owner *owner, sw_match *match) {
  match->*Link = owner->matches;
  owner->matches = match;
  ++owner->match_count;
}

// Unlinks the first match m with is_it(m), if any.
template <sw_match *sw_match::*Link, typename Owner, typename Is>
void match_list_unlink(Owner *owner, const Is &is_it) {
  for (sw_match **link = &owner->matches; *link != nullptr; link = &((*link)->*Link)) {
    sw_match *m = *link;
    if (is_it(m)) {
      *link = m->*Link;
      m->*Link = nullptr;
      --owner->match_count;
      return;
    }
  }
}

} // namespace sw
#endif

#endif // SW_MATCH_H
