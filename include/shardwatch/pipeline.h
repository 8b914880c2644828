/* SPDX-License-Identifier: MIT */
/*
 * shardwatch pipeline: frame in, tracks out, behind one call.
 *
 * shardwatch_pipeline_process takes a grey frame and runs, in this order:
 * the motion mask (the host's own, or the built-in detector), a closing of
 * the mask that joins the pieces of one person, the noise level (measured
 * around a background of its own, see measure_noise), the tracker
 * (shardwatch.h) and the refiner (refine.h). It returns the frame's
 * boxes and events as plain records with refined ids (and the tracker's id
 * beside them). Records, event id lists and masks are owned by the pipeline
 * and valid until the next process, reset or delete of the same pipeline.
 *
 * Frames are mono uint8, width x height, rows `stride` bytes apart
 * (stride >= width); a host mask has the same size, nonzero = moving.
 * Times are nanoseconds and must increase. Integer arithmetic only per
 * frame; no allocation per frame once the busiest scene so far was seen.
 * One thread at a time per pipeline. This header compiles as C99 and C++.
 */
#ifndef SHARDWATCH_PIPELINE_H
#define SHARDWATCH_PIPELINE_H

#include <stdint.h>

#include "export.h"
#include "motion.h"
#include "refine.h"
#include "shardwatch.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The pipeline's pixel sizes follow the view: S = sqrt(width x height) px
 * (the mean side, so that a view stretched to another aspect keeps its
 * areas) and the person prior P = S / 19 px, the width of a person standing
 * in the middle of a street or hall view that spans a few tens of metres
 * (35 px at 768 x 576, 29 at 640 x 480, 76 at 1920 x 1080). The fractions
 * of P below are the sizes a development view (768 x 576, people 25 to 45 px
 * wide) was tracked best with by hand, re-expressed as shares of P and so
 * kept as the same share of the view at every size: they are a prior, not a
 * measurement. What the pipeline learns on the scene replaces them where it
 * can: the closing follows the refiner's learned person width W once that
 * is learned (W / 5 for P / 5), the confirmation area is raised to the
 * learned area of one person at the object's row (refine.h), and the noise
 * level is measured (measure_noise). The tracker's min_size stays on the
 * prior: the tracker takes it only at creation. In parentheses: the
 * defaults of shardwatch_pipeline_get_default_config and where they come
 * from. */
typedef struct shardwatch_pipeline_config {
  shardwatch_param tracker; /* the tracker's block: the library's defaults, but min_size
                               = max(2, floor(P / 7)) px: a motion piece becomes a fragment
                               when it survives an opening of a seventh of a person's width,
                               rounded down so that no piece that wide is dropped (2 px at
                               384 x 288, 5 at 768 x 576, 7 at 1280 x 720, 10 at
                               1920 x 1080). A creation parameter of the tracker: it stays
                               on the prior when a width has been learned. */
  int32_t log_offset;       /* the tracker's log_offset, grey levels (16) */
  int32_t mask_close;       /* side of a square closing of every motion mask, px, odd;
                               0 or 1: none (the odd number nearest P / 5: a person's mask
                               falls apart where the clothes match the background - a
                               belt, a bag, the knees - in gaps narrower than a fifth of
                               their width; 3 px at 384 x 288, 7 at 768 x 576, 15 at
                               1920 x 1080). The band of side / 2 px along the frame's
                               edge is cleared. */
  int32_t mask_close_learn; /* nonzero (and mask_close > 1): once the refiner has learned
                               the typical person width W at the frame's middle row
                               (shardwatch_refine_typical_width), the closing's side is the
                               odd number nearest W / 5 instead of P / 5, at most
                               2 mask_close + 1 (1) */
  int32_t measure_noise;    /* nonzero: the noise level the tracker and the refiner get is
                               measured by the pipeline, as the spread (1.4826 x the median
                               absolute difference) of the frame around a running background
                               (the mean of the last 32 frames) at about 16384 points outside
                               the motion mask - the spread the foreground test meets, which
                               a resampled view keeps (a filter on one frame reads texture as
                               noise in a shrunk view and loses the noise an enlarged view
                               smoothed); the given or estimated level serves for the first 8
                               frames. 0: the given level (1) */
  shardwatch_refine_config refine; /* shardwatch_refine_get_default_config, but confirm_area
                                      at least P^2 / 2 px: an id is reported once its mask
                                      was as large as the head and shoulders of a person in
                                      mid-view (a third of one coming into view); specks and
                                      thin moving structures stay below (612 px at
                                      768 x 576) */
  shardwatch_motion_config motion; /* the built-in detector's (shardwatch_pipeline_process);
                                      shardwatch_motion_get_default_config, but open_size the
                                      odd size nearest P' / 12, where P' = S' / 19 and S' is
                                      the mean side of the largest 4:3 (or 3:4) frame inside
                                      the view (a wider view shows more scene beside, not
                                      larger people; a square opening must keep what is thin
                                      either way); 2 where that is 1 while P' / 12 is at least
                                      a pixel (the least opening that clears one-pixel specks,
                                      which every view size has): 2 at 384 x 288, 3 at
                                      640 x 480, 768 x 576 and 1280 x 720, 5 at 1920 x 1080, 1
                                      below about 228 px of mean side */
  int32_t seed_background;         /* built-in path: the tracker waits for the detector's
                                      warm-up and starts from its background (one frame of
                                      it with an empty mask), so that people in view at the
                                      start leave no ghost (0: off, the default; see the
                                      measurements in modules/pipeline/README.md) */
} shardwatch_pipeline_config;

/* One frame's results; the arrays are owned by the pipeline. */
typedef struct shardwatch_pipeline_frame {
  const shardwatch_refine_object *objects; /* every box, held ones included (flags) */
  int32_t object_count;
  const shardwatch_refine_event *events;
  int32_t event_count;
} shardwatch_pipeline_frame;

typedef struct shardwatch_pipeline shardwatch_pipeline;

/* Defaults for frames of width x height (out untouched for null or a size
 * that is not positive). */
SHARDWATCH_API void shardwatch_pipeline_get_default_config(int32_t width, int32_t height,
                                                           shardwatch_pipeline_config *out);

/* New pipeline, or null (logged) for a bad size or configuration or no
 * memory. Null config: the defaults. The config is copied. */
SHARDWATCH_API shardwatch_pipeline *shardwatch_pipeline_create(
    int32_t width, int32_t height, const shardwatch_pipeline_config *config);

/* Accepts null. */
SHARDWATCH_API void shardwatch_pipeline_delete(shardwatch_pipeline *p);

/* Forgets the scene (tracker, refiner and motion detector); `time` becomes
 * the pipeline's time. Ids continue. Every id reported so far ends: its
 * ENDED event comes first among the next processed frame's events. */
SHARDWATCH_API void shardwatch_pipeline_reset(shardwatch_pipeline *p, uint64_t time);

/* One frame with the built-in motion detector and noise estimate. Returns 1
 * and fills *out (may be null), or 0 when the frame was refused (logged;
 * *out then holds no records). */
SHARDWATCH_API int32_t shardwatch_pipeline_process(shardwatch_pipeline *p, const uint8_t *frame,
                                                   int32_t stride, uint64_t time,
                                                   shardwatch_pipeline_frame *out);

/* One frame with the host's motion mask and noise level (Q16 grey levels,
 * as shardwatch_analyze takes it). Same results as shardwatch_pipeline_process. */
SHARDWATCH_API int32_t shardwatch_pipeline_process_mask(shardwatch_pipeline *p,
                                                        const uint8_t *frame, int32_t stride,
                                                        const uint8_t *mask, int32_t mask_stride,
                                                        int32_t noise, uint64_t time,
                                                        shardwatch_pipeline_frame *out);

/* The mask of the tracker's object under record `index` of the last frame
 * (see shardwatch_refine_get_mask). */
SHARDWATCH_API const uint8_t *shardwatch_pipeline_get_mask(const shardwatch_pipeline *p,
                                                           int32_t index, int32_t *x, int32_t *y,
                                                           int32_t *width, int32_t *height,
                                                           int32_t *stride);

/* The noise level the last frame was processed with, Q16 grey levels (0 for
 * null or before the first frame). */
SHARDWATCH_API int32_t shardwatch_pipeline_get_noise(const shardwatch_pipeline *p);

/* The pipeline's refiner (learned widths and the like); null for null. */
SHARDWATCH_API const shardwatch_refine *shardwatch_pipeline_get_refine(const shardwatch_pipeline *p);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_PIPELINE_H */
