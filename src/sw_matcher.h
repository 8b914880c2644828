// sw_matcher — association of the frame's fragments with the tracks, the
// resolution of what the candidate matches mean (new objects, merges,
// partitions, ends), the model update from the foreground, and the split of
// a track into several.
//
// The record holds constants set at creation and the tracker's reporter
// (borrowed). Areas are pixels, shares and coverages Q12, separations Q12
// pixels, times uint64 ns image timestamps, stationary_max Q12 seconds.
#ifndef SW_MATCHER_H
#define SW_MATCHER_H

#include <stdint.h>

#include "export.h"
#include "ix.h"
#include "sw_fragment.h"
#include "sw_list.h"
#include "sw_reporter.h"
#include "sw_track.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_matcher_index;

typedef struct sw_matcher {
  sw_reporter *reporter;         // borrowed: the tracker's
  int32_t amplification;         // dominance factor
  int32_t piece_min_side;        // px: 4
  int32_t split_separation;      // Q12 px: 28672 (7.0)
  int32_t area_min;              // px: width * height * 0.0025
  int32_t image_area;            // px: width * height
  int32_t observation_min_area;  // px: 4
  int32_t presence_min_coverage; // Q12: 614 (0.15)
  int32_t split_max_coverage;    // Q12: 1024 (0.25)
  int32_t merge_min_share;       // Q12: 2662 (0.65)
  int32_t stationary_max;        // Q12 s
  // The bound on one frame's work: at most object_limit fragments enter
  // association and at most object_limit tracks exist (see
  // sw_matcher_object_limit).
  int32_t object_limit;
  uint8_t limit_hit;              // the limit cut something this frame
  uint8_t limit_logged;           // the current episode was logged
  struct sw_matcher_index *index; // owned scratch of the candidate search
} sw_matcher;

// The object limit of a frame of width x height pixels: one object per 2048
// pixels, at least 64 and at most 512 (216 at 768 x 576; a busy street
// scene of that size reaches about 40 motion pieces and 31 tracks).
int32_t sw_matcher_object_limit(int32_t width, int32_t height);

// Records that the limit cut `what` this frame; the first cut of an episode
// (a run of frames with cuts) is logged as a warning, once.
void sw_matcher_note_limit(sw_matcher *matcher, const char *what);

sw_matcher *sw_matcher_create(int32_t width, int32_t height, int32_t amplification,
                              int32_t stationary_max, sw_reporter *reporter);
void sw_matcher_delete(sw_matcher *matcher);

// Closed-interval rectangle contact (shared edges touch). 0 for null.
int32_t sw_matcher_rects_touch(const ix_rect *a, const ix_rect *b);

// Pixels common to the track's and the fragment's masks at their frame
// positions, 0 when their rectangles do not touch: ceil(mean * w * h /
// 65536) over the AND image, mean its Q16 mean (product in 64 bits). The
// Q16 rounding can add one pixel (3 of 7 pixels count 4).
int32_t sw_matcher_match(const sw_track *track, const sw_fragment *fragment);

// Best overlap with the fragment's mask shifted to one of eight neighbouring
// places: by 2/3 of its width and height for a track without a match yet,
// else by half its width both ways; a zero step keeps that coordinate. The
// mask is put back at the fragment's rectangle before returning.
int32_t sw_matcher_match_proximity(const sw_track *track, sw_fragment *fragment);

// Candidate matches for every fragment from `first` (null: the head) on
// that has none yet: one per overlapping track, else one by nearness to the
// first track (list order) of the largest nearness overlap.
void sw_matcher_associate(sw_track_list *tracks, sw_fragment_list *fragments, sw_fragment *first);

// The same association, with the matcher's reusable scratch for the
// candidate search (a uniform grid of the tracks' rectangles): the results
// are those of sw_matcher_associate, without testing every pair. A null
// matcher, or scratch that cannot be allocated, searches all tracks.
void sw_matcher_associate_indexed(sw_matcher *matcher, sw_track_list *tracks,
                                  sw_fragment_list *fragments, sw_fragment *first);

// Once per frame after association: drops weak conflicting matches, makes a
// track of every unclaimed fragment, merges or partitions the tracks of
// shared fragments, moves every model by its motion, ends unmatched tracks
// that stood still too long, re-cuts matched ones, and stamps the tracks'
// stationary, split and merge times with now.
void sw_matcher_resolve(sw_matcher *matcher, sw_track_list *tracks, sw_fragment_list *fragments,
                        int32_t *id_counter, uint64_t now);

// Folds every track of the fragment into the first of its match list and
// sets the fragment's merge flag. The host hears one merge event naming the
// tracks it knew, and a delete for every old id that does not survive (for
// the survivor's old id only if the host knew the survivor).
void sw_matcher_merge_tracks(sw_matcher *matcher, sw_track_list *tracks, sw_fragment *fragment,
                             int32_t *id_counter, uint64_t now);

// Takes over `pieces` (the malloc'ed array and its images). The dominant
// piece continues the track, every other piece of at least piece_min_side
// a side becomes a new track right after it. Returns 1 when the track still
// exists, 0 when it was deleted (its matches leave their fragments first).
int32_t sw_matcher_split_track(sw_matcher *matcher, sw_track_list *tracks, sw_track *track,
                               ix_image **pieces, int32_t count, int32_t *id_counter, uint64_t now);

// Once per frame after resolve and the foreground update: rebuilds every
// model from the foreground (full frame, binary, at the origin), splits
// scattered models and tracks whose motion fell apart, sets the hold flag,
// hands out ids, and ends tracks no longer present.
void sw_matcher_update_models(sw_matcher *matcher, sw_track_list *tracks, int32_t *id_counter,
                              uint64_t now, const ix_image *foreground);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
