// sw_track — one object followed from frame to frame: its id for the host,
// its flags, the times its trust is measured from, this frame's matches and
// its model; and the timing and confidence rules over it.
//
// Ownership: a track owns its model and frees the matches still in its list
// when deleted (see sw_match.h for the two-list rule). Arrays handed out
// (match crops) are malloc'ed; the caller frees them with free().
//
// Units: times uint64 ns image timestamps; durations Q12 seconds (4096 =
// 1 s), always sw_tools_duration(from, now), never negative; confidences
// and shares Q12 (4096 = 1.0); areas pixels. Area products are formed in 64
// bits: results are those of the 32-bit arithmetic for frames below 2^19
// pixels and correct beyond.
//
// Null: queries answer 0 (or null, or leave outputs alone) for a null track.
//
// The header compiles as C99 and as C++.
#ifndef SW_TRACK_H
#define SW_TRACK_H

#include <stdint.h>

#include "export.h"
#include "ix.h"
#include "sw_list.h"
#include "sw_match.h"
#include "sw_model.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_fragment;

typedef struct sw_track {
  struct sw_track *next; // tracker's track list
  struct sw_track *prev;
  int32_t id;                   // host id; 0 or less: none yet
  uint8_t reported;             // 1 once signalled to the host
  uint8_t on_hold;              // 1 while held back from the host
  sw_match *matches;            // head, linked through next_in_track
  int32_t match_count;          // length of matches
  sw_model *model;              // owned
  uint64_t time_created;        // birth: the model's time at creation
  uint64_t time_stationary;     // start of the current stationary period
  uint64_t time_split;          // last seen in one piece
  uint64_t time_merged;         // last seen whole and alone
  int32_t confidence_inherited; // Q12, handed down at a split
  int32_t age_offset;           // Q12 s, 2048
  int32_t age_span;             // Q12 s, 20480
  int32_t hold_duration;        // Q12 s, 4096
} sw_track;

// ---- record, match list, merge ------------------------------------------

// New unlinked track on a copy of model (the caller keeps its model); all
// four times are the model's time, no id, flags 0. Null for a null model.
sw_track *sw_track_create(const sw_model *model);

// Deletes the model, frees every match still in the track's list (without
// touching the fragments' lists) and frees the record. Accepts null.
void sw_track_delete(sw_track *track);

// *out = the model's rectangle grown by expand pixels on every side. A null
// track or out leaves out alone.
void sw_track_get_silhouette(const sw_track *track, int32_t expand, ix_rect *out);

// Moves the model ahead by its velocity over dt (Q12 s, time since the
// previous frame).
void sw_track_predict(sw_track *track, int32_t dt);

int32_t sw_track_get_match_count(const sw_track *track); // 0 for null

// 1 if the list holds a match of this track to fragment.
int32_t sw_track_contains_match(const sw_track *track, const struct sw_fragment *fragment);

// Links match at the head of the list and returns 1. Refuses (0, nothing
// changes, the caller still owns the match) a null argument, a match made
// for another track, or a second match to the same fragment.
int32_t sw_track_add_match(sw_track *track, sw_match *match);

// Unlinks the first match to fragment; not freed, stays in the fragment's
// list. Null arguments or no such match: nothing.
void sw_track_remove_match(sw_track *track, const struct sw_fragment *fragment);

// Unlinks from both lists and frees every match that
// sw_match_is_minor_with_conflicts calls weak, judged one after the other
// in list order (a drop can save a later match).
void sw_track_delete_conflicting_minor_matches(sw_track *track);

// Empties the list, freeing each match; the fragments' lists are not
// touched. Callers that still use the fragments afterwards must unlink the
// matches from them first (sw_fragment_remove_match).
void sw_track_delete_matches(sw_track *track);

// The masks of the matched fragments (borrowed: the fragments own them), in
// list order, leaving out merged fragments unless include_merged is nonzero,
// into masks[0..capacity-1]. Returns how many it wrote.
int32_t sw_track_get_match_masks(const sw_track *track, ix_image **masks, int32_t capacity,
                                 uint8_t include_merged);

// Copies of the masks of the matched fragments, in list order, leaving out
// merged fragments unless include_merged is nonzero. Returns the number of
// copies; *crops_out receives a malloc'ed array of at least that many
// entries (the match count), or null when the result is 0. The caller owns
// array and images.
int32_t sw_track_get_match_crops(const sw_track *track, ix_image ***crops_out,
                                 uint8_t include_merged);

// Folds src into dst: models merged, the earlier birth and stationary
// start, the later split and merge times, reported if either was, on hold
// only if both were, the larger inherited confidence; every fragment of src
// is moved over to dst (a new match with the same score, unless dst already
// has that fragment). src keeps its old matches, which no fragment lists any
// more; the caller deletes src and sets dst's id. dst == src does nothing.
void sw_track_merge(sw_track *dst, sw_track *src);

// 1 if the track has 2 matches or more and one of those fragments is not
// merged.
int32_t sw_track_split_possible(const sw_track *track);

// The id the object formed from the fragment's tracks keeps: the dominant
// track's (by area factor dominance, else by confidence) when it is
// reported, not on hold and positive; else a fresh id from *id_counter when
// two tracks or more are reported and not on hold; else the id of the one
// such track; else 0.
int32_t sw_track_get_id_after_merge(const struct sw_fragment *fragment, int32_t dominance,
                                    int32_t *id_counter, uint64_t now);

// 1 if one of the first count non-null entries has track's id (by id, not
// identity: two tracks without id both have 0 and count as one).
int32_t sw_track_contains(sw_track *const *tracks, int32_t count, const sw_track *track);

// Pixels set in both masks at their frame positions. 0 for null.
int32_t sw_track_area_in_common(const sw_track *a, const sw_track *b);

// The first other track of the fragment (in its list order) whose mask
// covers at least min_share (Q12) of this track's area (an area of 0 counts
// as 1 pixel), or null.
sw_track *sw_track_get_first_track_to_merge(const sw_track *track,
                                            const struct sw_fragment *fragment, int32_t min_share);

// ---- timing and confidence ----------------------------------------------
// area_min: the smallest plausible object, pixels; image_area: frame
// pixels; stationary_max: Q12 s a fully trusted object may stand still.

int32_t sw_track_get_age(const sw_track *track, uint64_t now);           // since birth
int32_t sw_track_stationary_during(const sw_track *track, uint64_t now); // standing still
int32_t sw_track_split_during(const sw_track *track, uint64_t now);      // since whole
int32_t sw_track_merge_during(const sw_track *track, uint64_t now);      // since alone

// Q12: (age - age_offset - stationary time) / age_span, clamped to [0, 1].
// Standing still does not count as age.
int32_t sw_track_get_confidence_age(const sw_track *track, uint64_t now);

// Q12: how well the present area agrees with the area seen while moving
// (within a factor 2). 4096 while that area reads 0; 0 for an empty model.
int32_t sw_track_get_confidence_area_self(const sw_track *track);

// Q12: plausibility of the model area a in this frame: 0.1 at a = 0 rising
// to 1 at 1.5 * area_min, 1 up to a quarter of the frame, falling to 0 at
// half of it. 4096 for image_area <= 0; 0 for a <= 0. In frames of 1 to 3
// pixels the quarter-frame line has no extent: there is no large-object
// fall-off and the result is 4096 from 1.5 * area_min on.
int32_t sw_track_get_confidence_area(const sw_track *track, int32_t area_min, int32_t image_area);

// 1 when less than a fifth of the object moved in the last motion update.
int32_t sw_track_is_stationary(const sw_track *track);

// 1 when the track is stationary for longer than stationary_max scaled by
// its confidence (age x area-self x area).
int32_t sw_track_stationary_too_long(const sw_track *track, uint64_t now, int32_t stationary_max,
                                     int32_t area_min, int32_t image_area);

// 1 = keep the track from the host: its model is missing; or it just
// became stationary too long (for at most hold_duration); or it is smaller
// than area_min and has moved for less than hold_duration times its area
// deficit less its inherited confidence.
int32_t sw_track_keep_on_hold(const sw_track *track, int32_t area_min, int32_t image_area,
                              int32_t stationary_max, uint64_t now);

// on_hold = 1 when the parent is on hold, else sw_track_keep_on_hold. A
// null parent counts as not on hold; a null track: nothing.
void sw_track_update_on_hold_after_split(sw_track *track, const sw_track *parent, int32_t area_min,
                                         int32_t image_area, int32_t stationary_max, uint64_t now);

// 1 = the object is no longer there enough to keep: area 0 or below
// min_area, or both coverages below min_coverage (Q12). A missing (held)
// model is never judged: 0.
int32_t sw_track_presence_too_low(const sw_track *track, int32_t min_area, int32_t min_coverage);

// Q12 s protection after a split or merge: hold_duration x age confidence
// (0 for a new track).
int32_t sw_track_split_merge_hold_during(const sw_track *track, uint64_t now);
int32_t sw_track_merge_long_enough(const sw_track *track, uint64_t now); // 0/1
int32_t sw_track_split_long_enough(const sw_track *track, uint64_t now); // 0/1

// Pixels of separation for the splitter: base right after a split, moving
// linearly to 2 over the protection window.
int32_t sw_track_get_split_separation(const sw_track *track, int32_t base, uint64_t now);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif // SW_TRACK_H
