/* SPDX-License-Identifier: MIT */
/*
 * shardwatch pipeline: frame in, tracks out, behind one call.
 *
 * shardwatch_pipeline_process takes a grey frame and runs, in this order:
 * the motion mask (the host's own, or the built-in detector), a closing of
 * the mask that joins the pieces of one person, the noise estimate, the
 * tracker (shardwatch.h) and the refiner (refine.h). It returns the frame's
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

/* diag = floor(sqrt(width^2 + height^2)) px. In parentheses: the defaults of
 * shardwatch_pipeline_get_default_config and where they come from. */
typedef struct shardwatch_pipeline_config {
  shardwatch_param tracker; /* the tracker's block: the library's defaults, but min_size
                               = max(2, round(3 * diag / 960)) px - the default 3 px on a
                               960 px diagonal, in proportion, so that a motion piece must
                               survive an opening of the same share of the view at every
                               size (2 px at 384 x 288, 3 at 640 x 480 and 768 x 576, 5 at
                               1280 x 720, 7 at 1920 x 1080) */
  int32_t log_offset;       /* the tracker's log_offset, grey levels (16) */
  int32_t mask_close;       /* side of a square closing of every motion mask, px, odd;
                               0 or 1: none (0: whether pieces of one person need joining
                               depends on the view, not on its size) */
  shardwatch_refine_config refine; /* shardwatch_refine_get_default_config */
  shardwatch_motion_config motion; /* the built-in detector's (shardwatch_pipeline_process);
                                      shardwatch_motion_get_default_config */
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
 * the pipeline's time. Ids continue. */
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

/* The pipeline's refiner (learned widths and the like); null for null. */
SHARDWATCH_API const shardwatch_refine *shardwatch_pipeline_get_refine(const shardwatch_pipeline *p);

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_PIPELINE_H */
