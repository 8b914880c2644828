// sw_fragment — one connected piece of a frame's motion (or a piece cut from
// one), alive only during one analysis, and the queries that look across the
// tracks claiming it.
//
// Ownership: a fragment owns its model and never its matches (see
// sw_match.h). Arrays handed out (crops, ids, track and fragment arrays) are
// malloc'ed; the caller frees them with free() and owns the images and
// fragments in them.
//
// "The fragment's tracks" are the tracks of its match list in list order,
// the most recently added match first.
//
// Units: areas and sides in pixels, shares and scores Q12, times uint64 ns.
// Area products are formed in 64 bits: results are those of the 32-bit
// arithmetic for frames below 2^19 pixels and correct beyond.
//
// The header compiles as C99 and as C++.
#ifndef SW_FRAGMENT_H
#define SW_FRAGMENT_H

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

typedef struct sw_fragment {
  struct sw_fragment *next; // frame's fragment list; set by whoever links it
  struct sw_fragment *prev;
  sw_model *model;     // owned
  uint8_t merged;      // 1 once the tracks matched to it were merged into one
  uint8_t part;        // 1 for a piece made by sw_fragment_partition
  sw_match *matches;   // head, linked through next_in_fragment; not owned
  int32_t match_count; // length of matches
} sw_fragment;

// ---- record and match list ------------------------------------------------

// New fragment whose model is made from (a copy of) mask; flags 0, no
// matches, unlinked. Null for a null mask.
sw_fragment *sw_fragment_create(const ix_image *mask);
// sw_fragment_create that takes over mask as the model's mask instead of
// copying it (deleted at once when the fragment cannot be made).
sw_fragment *sw_fragment_create_adopting(ix_image *mask);

// Deletes the model and frees the record. The match list is dropped without
// being followed: the matches stay in their tracks' lists. Accepts null.
void sw_fragment_delete(sw_fragment *fragment);

int32_t sw_fragment_get_match_count(const sw_fragment *fragment); // 0 for null

// 1 if the list holds a match of this fragment to track; 0 for null.
int32_t sw_fragment_contains_match(const sw_fragment *fragment, const struct sw_track *track);

// Links match at the head of the list and returns 1. Refuses (0, nothing
// changes, the caller still owns the match) a null argument, a match made
// for another fragment or without a track, or a second match to the same
// track.
int32_t sw_fragment_add_match(sw_fragment *fragment, sw_match *match);

// Unlinks the first match to track; the match is not freed and stays in
// the track's list. Null arguments or no such match: nothing.
void sw_fragment_remove_match(sw_fragment *fragment, const struct sw_track *track);

// Unlinks every match of the fragment from both of its lists and frees it.
// For a fragment deleted in mid-frame while its tracks live on.
void sw_fragment_delete_matches(sw_fragment *fragment);

// ---- queries across the fragment's tracks -----------------------------------

// Smallest effective side among the tracks, pixels: a track whose model
// rectangle is w x h and filled to the share f by its area counts
// min(round(w * f), round(h * f)); tracks with an empty rectangle are left
// out. 0 without matches or when every rectangle is empty.
int32_t sw_fragment_get_tracks_size_min(const sw_fragment *fragment);

// Mean of min(width, height) of the tracks' model rectangles, pixels,
// truncated. 0 without matches.
int32_t sw_fragment_get_tracks_scale(const sw_fragment *fragment);

// The first track whose model area exceeds factor times the area of every
// other matched track; a single match's track is always dominant. Null
// when none is or without matches.
struct sw_track *sw_fragment_get_track_dominant(const sw_fragment *fragment, int32_t factor);

// The oldest track (age at now); equal ages go to the larger model area,
// then to the track met first. skip_held nonzero leaves out tracks on hold.
// Null when no track remains.
struct sw_track *sw_fragment_get_track_oldest(const sw_fragment *fragment, uint8_t skip_held,
                                              uint64_t now);

// The oldest track not on hold (the oldest of all when every track is on
// hold), unless some other track of the fragment has a positive age
// confidence: then null.
struct sw_track *sw_fragment_get_track_dominant_conf(const sw_fragment *fragment, uint64_t now);

// The tracks of the fragment that have grown into one object. Returns their
// number (2 or more) and *out receives a malloc'ed array holding them in
// the order found, tracks with equal ids entered once; otherwise 0 and
// *out = null. dominance is the area factor of sw_fragment_get_track_dominant,
// min_share (Q12) the share of a track another must cover to merge with it.
int32_t sw_fragment_get_tracks_to_merge(const sw_fragment *fragment, uint64_t now,
                                        int32_t dominance, int32_t min_share,
                                        struct sw_track ***out);

// Cuts a piece out of the fragment for every track that is neither in keep
// (compared by id) nor stationary: each piece is a new fragment with its
// part flag set and one match to its track. Every match to a track outside
// keep is removed from the fragment and freed, pieces or not. Returns the
// number of pieces; *out receives a malloc'ed array of them (null when 0)
// and the caller links and owns them. keep may be null when keep_count is
// 0.
int32_t sw_fragment_partition(sw_fragment *fragment, sw_fragment ***out,
                              struct sw_track *const *keep, int32_t keep_count);

// The piece of fragment_mask that belongs to track: the mask less the crops
// of the other ids, with the pixels under the track's own mask put back,
// cut to the track's mask rectangle grown by a sixth on each side, then
// tight to its set pixels. crops and ids are count entries as
// sw_fragment_get_crops gives them. A new image, or null when the piece is
// empty or an argument is null. The arguments are not changed.
ix_image *sw_fragment_partition_track(const ix_image *fragment_mask, const struct sw_track *track,
                                      ix_image *const *crops, const int32_t *ids, int32_t count);

// For each of the fragment's tracks, in order: the part of the fragment's
// mask inside the track's model rectangle (grown by an eighth of its size
// on each side when grow is nonzero), and the track's id. Returns the
// match count; *crops and *ids receive malloc'ed arrays of that many
// entries (both null when 0). The caller owns the arrays and images.
int32_t sw_fragment_get_crops(const sw_fragment *fragment, ix_image ***crops, int32_t **ids,
                              uint8_t grow);

// 1 when the fragment is to be split before association settles: it is
// claimed by two tracks or more, or by one track it outgrew (more than 7/4
// of the track's area, or more than 3/2 when the track's mask was last
// found in two pieces or more). 0 without matches or for null.
int32_t sw_fragment_too_big_vs_tracks(const sw_fragment *fragment);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif // SW_FRAGMENT_H
