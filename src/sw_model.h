// sw_model — what the tracker knows about one blob: its binary mask (a crop
// at its frame position, owned), rectangle, area, centroids, velocity history
// and the time it was last observed. Fragments and tracks own one each.
//
// Units: centroids Q12 frame pixels, velocities Q12 pixels per second, areas
// pixels, area_during_motion Q12 pixels, times uint64 ns image timestamps,
// durations Q12 seconds.
#ifndef SW_MODEL_H
#define SW_MODEL_H

#include <stdint.h>

#include "export.h"
#include "ix.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

enum { SW_MODEL_VELOCITY_HISTORY = 7 };

typedef struct sw_model {
  ix_image *mask;             // owned; its timestamp is the frame the model was brought up to
  int32_t mask_segment_count; // pieces found by the last foreground update; -1 = not counted
  ix_rect rect;               // stored rectangle; the model's rectangle adds the mask's
  ix_point centroid_previous; // Q12 pixels
  ix_point centroid;          // Q12 pixels
  int32_t area;               // set pixels of mask
  int32_t area_during_motion; // Q12 pixels, smoothed while there is motion
  int32_t area_smoothing;     // Q12 weight of a new area: 205
  int32_t area_motion;        // set pixels of the motion that last updated the model
  int32_t velocity_samples;   // valid history entries, 0..7
  int32_t velocity_history_x[SW_MODEL_VELOCITY_HISTORY]; // Q12 px/s, newest first
  int32_t velocity_history_y[SW_MODEL_VELOCITY_HISTORY];
  ix_point velocity;      // filtered, Q12 px/s
  uint64_t time_observed; // last observation that replaced the mask
  int32_t hold_max;       // Q12 s the old mask is kept unobserved: 2048
} sw_model;

// New model of a binary mask image (copied; position and timestamp kept).
// Null for a null image.
sw_model *sw_model_create(const ix_image *image);
// sw_model_create that takes over image instead of copying it: image
// becomes the model's mask (deleted with the model, or at once when the
// model cannot be made). Null for a null image.
sw_model *sw_model_create_adopting(ix_image *image);
// Deletes the mask and the record; accepts null.
void sw_model_delete(sw_model *model);
// Independent copy with its own mask; area_smoothing and hold_max keep their
// creation values. Null for null.
sw_model *sw_model_copy(const sw_model *model);

// Queries answer 0, null or (0, 0) for a null model.
ix_image *sw_model_get_mask(const sw_model *model);
int32_t sw_model_get_mask_segment_count(const sw_model *model);
void sw_model_set_mask_segment_count(sw_model *model, int32_t count);
// Bounding rectangle of the mask and the stored rect; 1, or 0 with out
// untouched for a null argument.
int32_t sw_model_get_rect(const sw_model *model, ix_rect *out);
// The mask's timestamp, ns.
uint64_t sw_model_get_time(const sw_model *model);
int32_t sw_model_get_area(const sw_model *model);
int32_t sw_model_get_area_motion(const sw_model *model);
// Pixels, area_during_motion rounded with halves up.
int32_t sw_model_get_area_during_motion(const sw_model *model);
// Q12 share of the model's rectangle covered by area (resp. area_motion),
// rounded half away from zero, not clamped; 0 for an empty rectangle.
// Exact for rectangles of any size.
int32_t sw_model_get_coverage(const sw_model *model);
int32_t sw_model_get_coverage_motion(const sw_model *model);
void sw_model_get_centroid(const sw_model *model, ix_point *out);
void sw_model_get_centroid_previous(const sw_model *model, ix_point *out);
// filtered != 0: the filtered velocity; 0: the newest raw sample.
void sw_model_get_velocity(const sw_model *model, ix_point *out, uint8_t filtered);
// 1 when b's rectangle lies within a's (0 when either is null).
int32_t sw_model_is_inside(const sw_model *a, const sw_model *b);
// 1 when time_observed is before the mask's timestamp, and for null.
uint8_t sw_model_is_missing(const sw_model *model);
// dst takes src's histories, sample count and filtered velocity.
void sw_model_inherit_velocity(sw_model *dst, const sw_model *src);
// Moves mask and rect by velocity x dt (dt Q12 s), at half speed when the
// model is missing and damped by the cube root of area_motion / area when
// only part of it moved. Rounded to whole pixels.
void sw_model_predict(sw_model *model, int32_t dt);

// Updates. model (and both merge arguments) must be valid.
//
// update_using_motion: rect becomes the motion's rectangle; unless the
// motion lies inside the model, the mask is moved toward it (by the
// area-weighted centroid displacement or the smaller alignment shift).
// A null motion only sets area_motion to 0.
//
// update_using_foreground: rebuilds the mask from the foreground (a
// full-frame binary image at the frame origin) around the model, keeps an
// unseen object's old mask for up to hold_max, and takes a velocity sample
// when time has passed. It takes over `crops` (the malloc'ed array and every
// image in it) in every path, also for a null model or foreground, which
// leave the model unchanged.
//
// update_from_masks: the same with masks[0..count-1] borrowed (the
// fragments' own masks, only read).
//
// merge: dst describes both blobs (area-weighted velocities, union mask,
// the earlier time_observed); src is not changed.
//
// get_index_of_dominant: the first model whose area beats factor times every
// other model's area; -1 when none does or count <= 0, 0 for one model.
//
// filter_velocity: shifts `sample` into the 7-entry history (newest first)
// and returns the filtered component for the updated sample count n (1..7):
// the mean of the three middle values once 7 exist, else a mean of the
// newest samples that damps the first three.
void sw_model_update_using_motion(sw_model *model, const sw_model *motion);
void sw_model_update_using_foreground(sw_model *model, ix_image **crops, int32_t count,
                                      int32_t min_area, const ix_image *foreground);
void sw_model_update_from_masks(sw_model *model, ix_image *const *masks, int32_t count,
                                int32_t min_area, const ix_image *foreground);
void sw_model_merge(sw_model *dst, const sw_model *src);
int32_t sw_model_get_index_of_dominant(sw_model *const *models, int32_t count, int32_t factor);
int32_t sw_model_filter_velocity(int32_t *history, int32_t sample, int32_t n);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
