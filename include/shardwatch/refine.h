/* SPDX-License-Identifier: MIT */
/*
 * shardwatch refinement: what a host reports from the tracker's four callbacks.
 *
 * The tracker reports every object it trusts, under ids that change when
 * people walk together (it merges them) and apart again (new ids for the
 * pieces). The refiner sits between the tracker and the host's outputs:
 *
 * - Confirmation. An id is reported once its object was seen in
 *   confirm_frames frames, had motion support in as many of them, reached
 *   confirm_area pixels of mask once (raised to the learned area of one
 *   person at its row once that is learned: see Boxes), and its centroid
 *   travelled from where it was first seen by at least
 *   max(confirm_move, move_per_size * size), size = max(sqrt(largest
 *   area), half the longest side of its mask): both opposite edges of its
 *   box moved that way, or its centroid did and it did not grow beyond 4
 *   times its first area inside the frame (a thing that only shows more of
 *   itself is not moving). Motion support: at least motion_permille / 1000
 *   of the mask changed since the previous frame (by more than 3 noise
 *   sigmas, at least 6 grey levels; without frames: lies inside the motion
 *   mask). Objects that never move that far - a fluttering thin structure
 *   that only oscillates - are never reported (SHARDWATCH_REFINE_HELD).
 * - Ghosts. The place where someone stood when the background was learned
 *   looks like motion to a background model but never changes from frame to
 *   frame. A confirmed object is reported only while it had motion support
 *   within the last ghost_seconds / 4, until it had support for ghost_seconds
 *   in all; after that it is trusted even when it stands still. Objects
 *   held that way carry SHARDWATCH_REFINE_GHOST.
 *   While someone walks off the place they stood on, that place (the floor
 *   they uncover) changes at its side next to them and moves with them, so
 *   frame-to-frame change alone confirms it. What it lacks is an outline:
 *   the frame shows the floor inside it, up to its border and beyond. So
 *   with frames an id is also confirmed only once, in one of its frames,
 *   its border against still background moved and stands out from that
 *   background: more than half of those border pixels changed inside since
 *   the previous frame, and more than half of the ones that changed are an
 *   edge above that background. Per border pixel p (direction d out of the
 *   mask; b = max(1, sqrt(area) / 13) px, half the pipeline's closing of a
 *   fifth of a person's width, which is how far the mask's border may lie
 *   off the outline, for a person's mask of about 2/3 * width * 2.5 width):
 *   it lies against still background when the frame at p + d and
 *   p + (b + 1) d changed by at most the change threshold of motion
 *   support (3 noise sigmas, at least 6 grey levels) since the previous
 *   frame (the walker's side of the place is left out: it moves); it moved
 *   when the frame at p, p - d, ..., p - b d changed by more than that; it
 *   is an edge when the largest 3 x 3 range of the frame over p, ...,
 *   p - b d exceeds the largest over the b + 1 pixels beyond p + b d by
 *   more than that threshold. Neither share of 1/2 is fitted. Where both
 *   bands are background, they are alike and neither is the larger more
 *   often than the other, so such a border is at most half edge, whatever
 *   the floor's texture; a person's outline is an edge on most of it. And
 *   an outline moves with its object, while the floor's own lines (a paving
 *   joint just inside the place's border, an edge above the floor beside
 *   it) stay put: the inside of a place left changes only where noise
 *   passes the threshold (a few pixels in a hundred) or where the walker
 *   just uncovered it: one side of the place (the side against the
 *   walker, whose plain inside may not change and so passes for still
 *   background), where a walker's outline moves at its front, top and
 *   bottom. The edge is measured against the background beside it, not a
 *   grey level, and the margin is the noise's. Limits: a place that is a
 *   thin strip along the walker (its first frames) has that side as about
 *   half of its border (0.43-0.49 of it moved in the ghost scene, against
 *   the walkers' 0.56-0.64); a person is outlined only in a frame in which
 *   most of their outline moved (91.9 % of the frames of PETS09-S2L1's
 *   confirmed people, against 98.3 % for the edge share alone).
 * - Id restoration. Who went into a group is remembered (reported id,
 *   centroid, velocity); when the group splits, each piece takes the
 *   remembered id whose predicted centroid is nearest (nearest pairs first,
 *   within restore_gate). A group the tracker starts under a new id carries
 *   its largest member's id. Unclaimed members stay with the nearest piece.
 *   A piece or group that takes a confirmed id this way is reported under
 *   it once the tracker's object was seen in min(confirm_frames, 2) frames
 *   (the merge and split events name the id at once): a piece that lives
 *   only the frame it appears in does not move the id away from the person
 *   it stays with; one seen again is that person. Such an id stays a
 *   confirmed one when its object joins a group before it was shown.
 *   An id whose tracker object ended inside the view (its last box did
 *   not touch the frame's edge) waits 1 s (a few frames of someone the
 *   tracker lost and found again): a new object of at least a quarter of
 *   the confirmation area, first seen within one learned person width of
 *   where the id's last box was predicted to be now (restore_gate / 4
 *   until the width is learned), takes it up, and is
 *   reported under it once seen in min(confirm_frames, 2) frames. The
 *   id's ENDED event comes when that wait is over, or at once after
 *   shardwatch_refine_end_all. The same gate takes up, when nearer, the id
 *   of a group's member that its group did not show in the last frame
 *   (the group's mask follows someone else, and the member walked out
 *   without a split): the id leaves the group for the new object.
 * - Boxes. The width, the height and the square root of the mask area of
 *   one person are learned by image row: least squares against the row of
 *   the box's bottom (on a ground plane image sizes are linear in that
 *   row) over single, upright, well separated objects, from split_learn of
 *   them on; a row beyond the rows learned on takes the size at the nearest
 *   of them (the line is not extended past what was seen). A single object's box is its mask's, without the edge columns
 *   holding fewer than trim_permille / 1000 of its fullest column's pixels
 *   (thin arms). A group, or an object split_ratio typical widths wide (of
 *   the learned width, or before that of a person 2/5 as wide as the box
 *   is tall), is measured on its mask pixels inside the frame's motion
 *   mask, while they are at least 1/8 of its mask (a group's mask covers
 *   the space between its people and can be five times their pixels;
 *   someone the motion mask absorbed leaves fewer). Its columns fall into
 *   pieces where columns hold fewer than 1/8 of the fullest column's
 *   pixels; a piece under a quarter of the confirmation area at its row is
 *   left out (a shadow's strip), and an object that is neither keeps its
 *   heaviest piece. A piece split_ratio typical widths wide is cut into
 *   round(width / typical) boxes at the emptiest columns (the first time
 *   only where, at each cut, the column holds fewer than half the pixels
 *   of the fullest column on either side: one person's mask is fullest
 *   near its middle, so one person measured as wide as two is not cut);
 *   once cut it stays
 *   cut down to split_ratio - 3/4 widths (one person three-quarters hidden
 *   behind the other still shows a quarter of a width). A group's box
 *   takes its columns from the motion pixels and its rows from the
 *   tracker's mask in those columns (the motion mask loses heads and feet
 *   first, the more so the smaller the frame), at most 1.25 learned person
 *   heights tall (the mask of people at different depths reaches from the
 *   highest head to the lowest foot). Each box of a group takes the
 *   nearest remembered id, also when the group shows a single box (one
 *   member hidden behind the other: the group's own id would jump to
 *   whoever is visible and back); a member that was never reported comes
 *   after every reported one. A box left over gets a new id that is a
 *   member from then on, also of an object the tracker never saw merge
 *   (two people who came into view together): it competes for the boxes
 *   by where it is, goes along into merges and splits, and ends with the
 *   group. A group the tracker creates and splits in one frame pairs its
 *   own id (a member's) by where that member was. While a group shows
 *   fewer boxes than the ids it holds that have a place, a box at least
 *   split_ratio - 3/4 typical widths wide (as wide as a cut group stays;
 *   the learned width, or before that the prior of 2/5 of the box height)
 *   holds more than the person whose id it takes, its centre between
 *   them: it does not move where that id is expected, which is predicted
 *   on from the id's own last box like the hidden ones.
 *
 * Every refined id comes from one counter (1, 2, ...) and is never given to
 * two boxes of one frame. Output records and events are owned by the refiner
 * and valid until the next shardwatch_refine_begin, reset or delete.
 *
 * Call order per frame: shardwatch_refine_begin (the frame's time and motion
 * mask), the tracker's callbacks during shardwatch_analyze (pass the
 * refiner as user_data with the four shardwatch_refine_on_* functions, or call
 * them yourself), then shardwatch_refine_end. Integer arithmetic only; no
 * allocation per frame once the largest scene so far was seen. One thread at
 * a time per refiner. This header compiles as C99 and as C++.
 */
#ifndef SHARDWATCH_REFINE_H
#define SHARDWATCH_REFINE_H

#include <stdint.h>

#include "export.h"
#include "shardwatch.h"

#ifdef __cplusplus
extern "C" {
#endif

struct ix_image; /* ix.h */

/* Thresholds. shardwatch_refine_get_default_config derives each one from the
 * frame size (diag = floor(sqrt(width^2 + height^2)) pixels); the values in
 * parentheses are the defaults. Zero in a derived field selects its default. */
typedef struct shardwatch_refine_config {
  int32_t confirm_frames;  /* frames an object is seen in before it is reported (3: fewer
                              lets single-frame noise through, more delays every id) */
  int32_t confirm_area;    /* least mask area once seen, px, until the person size is
                              learned (width * height / 1476: a quarter of a person 1/12 of
                              the frame high, 0.42 as wide, 2/3 filled - someone half in view
                              or far away still counts); then the larger of it and the
                              learned area of one person at the object's row */
  int32_t confirm_move;    /* least travel, px (diag / 256: 3 px at 768 x 576) */
  int32_t move_per_size;   /* least travel per size, Q8 (43: a sixth of the size) */
  int32_t motion_permille; /* share of the mask that changed (or lies in the motion
                              mask) for a frame to count as supported, 1/1000 (50: a
                              walker's edges alone change more than a twentieth of its
                              mask a frame; a place someone left changes by noise only) */
  int32_t ghost_seconds;   /* support an object needs to be trusted without it, Q16 s
                              (2 s: longer than a person takes to step out of the place
                              they stood in, at walking speed) */
  int32_t restore_gate;    /* farthest a piece may be from a member's predicted centroid to
                              take its id, px (diag / 8: about a person's height at the
                              frame's scale, so that a wrong prediction over a long group
                              still finds its piece) */
  int32_t split_ratio;     /* a mask this many typical widths wide is cut, Q8 (512 = 2;
                              0 = never) */
  int32_t split_learn;     /* single objects learned before cutting and the learned
                              confirmation area start (100: a stable line fit; the fit
                              halves its sums every 4096) */
  int32_t trim_permille;   /* box edge columns under this share of the fullest column are
                              left out, 1/1000 (200: an arm or a shadow's strip holds less
                              than a fifth of a body's column; 0 = plain boxes) */
} shardwatch_refine_config;

/* Record flags. */
enum {
  SHARDWATCH_REFINE_HELD = 1,  /* not (yet) confirmed: id is 0; hosts do not report it */
  SHARDWATCH_REFINE_GHOST = 2, /* held: no frame-to-frame change of its own lately */
  SHARDWATCH_REFINE_GROUP = 4, /* the tracker's object holds several people */
  SHARDWATCH_REFINE_SLICE = 8  /* one of the boxes a group's mask was cut into */
};

/* One box of the frame. Positions are frame pixels; centroid Q16 pixels;
 * velocity Q16 pixels per second; stationary Q16 seconds. */
typedef struct shardwatch_refine_object {
  int32_t id;         /* refined id (> 0), 0 while held */
  int32_t tracker_id; /* the tracker's object the box is of */
  int32_t x, y, width, height;
  int32_t centroid_x, centroid_y; /* of the mask pixels inside the box */
  int32_t velocity_x, velocity_y;
  int32_t area; /* mask pixels inside the box */
  int32_t stationary;
  int32_t flags; /* SHARDWATCH_REFINE_* */
} shardwatch_refine_object;

enum {
  SHARDWATCH_REFINE_NEW = 1,    /* id reported for the first time */
  SHARDWATCH_REFINE_MERGED = 2, /* ids joined the group reported as id */
  SHARDWATCH_REFINE_SPLIT = 3,  /* the group id fell apart into ids */
  SHARDWATCH_REFINE_ENDED = 4   /* id will not be reported again (1 s after its
                                   object's end: see Id restoration) */
};

typedef struct shardwatch_refine_event {
  int32_t type;       /* SHARDWATCH_REFINE_NEW ... */
  int32_t id;         /* refined id */
  int32_t tracker_id; /* the tracker's object it concerns */
  const int32_t *ids; /* merged, split: the refined ids involved (owned by the refiner) */
  int32_t count;
} shardwatch_refine_event;

typedef struct shardwatch_refine shardwatch_refine;

/* Defaults for frames of width x height (out untouched for a null out or a
 * size that is not positive). */
SHARDWATCH_API void shardwatch_refine_get_default_config(int32_t width, int32_t height,
                                                         shardwatch_refine_config *out);

/* New refiner, or null (logged) for a size that is not positive, a negative
 * field or no memory. Null config: the defaults. The config is copied. */
SHARDWATCH_API shardwatch_refine *shardwatch_refine_create(int32_t width, int32_t height,
                                                           const shardwatch_refine_config *config);
/* Accepts null. */
SHARDWATCH_API void shardwatch_refine_delete(shardwatch_refine *r);
/* Forgets every object and what was learned; ids continue. No events: a
 * host that stops following (its tracker is reset) calls
 * shardwatch_refine_end_all in that last frame first. */
SHARDWATCH_API void shardwatch_refine_reset(shardwatch_refine *r);

/* Between begin and end: every id reported so far ends in this frame, those
 * of live objects and those still waiting for a take-up, so that end()
 * gives an ENDED event for each (after the frame's own events). Accepts
 * null. */
SHARDWATCH_API void shardwatch_refine_end_all(shardwatch_refine *r);

/* Starts a frame: its time (ns, not earlier than the last), the grey frame
 * (mono uint8, frame size; null: no frame-to-frame evidence), its motion mask
 * (binary, frame size; null: every object counts as supported) and its noise
 * level (Q16 grey levels, as shardwatch_analyze takes it). Both images are
 * read at shardwatch_refine_end and must live until then. */
SHARDWATCH_API void shardwatch_refine_begin(shardwatch_refine *r, uint64_t time,
                                            const struct ix_image *frame,
                                            const struct ix_image *motion, int32_t noise);

/* The tracker's callbacks; user_data is the refiner. */
SHARDWATCH_API void shardwatch_refine_on_object(int32_t id, const struct ix_image *mask,
                                                const shardwatch_velocity *velocity,
                                                int32_t stationary, void *user_data);
SHARDWATCH_API void shardwatch_refine_on_split(int32_t id, const int32_t *ids, int32_t count,
                                               void *user_data);
SHARDWATCH_API void shardwatch_refine_on_merge(int32_t id, const int32_t *ids, int32_t count,
                                               void *user_data);
SHARDWATCH_API void shardwatch_refine_on_delete(int32_t id, void *user_data);

/* Ends the frame: *objects / *object_count and *events / *event_count get
 * this frame's records (any out pointer may be null). Returns 1, or 0 for a
 * null refiner. */
SHARDWATCH_API int32_t shardwatch_refine_end(shardwatch_refine *r,
                                             const shardwatch_refine_object **objects,
                                             int32_t *object_count,
                                             const shardwatch_refine_event **events,
                                             int32_t *event_count);

/* The mask of the tracker's object under record `index` of the last end():
 * its bytes (nonzero = set), rows *stride apart, placed at *x, *y with size
 * *width x *height (the whole object, not only the record's box). Null for a
 * bad index. Valid as the records are. */
SHARDWATCH_API const uint8_t *shardwatch_refine_get_mask(const shardwatch_refine *r, int32_t index,
                                                         int32_t *x, int32_t *y, int32_t *width,
                                                         int32_t *height, int32_t *stride);

/* Typical single-object width learned at bottom row `row`, px (0 while fewer
 * than split_learn objects were learned); the number learned in *samples. */
SHARDWATCH_API int32_t shardwatch_refine_typical_width(const shardwatch_refine *r, int32_t row,
                                                       int64_t *samples);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_REFINE_H */
