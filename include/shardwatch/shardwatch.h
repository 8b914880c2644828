/* SPDX-License-Identifier: MIT */
/*
 * shardwatch — follows moving objects through the video of a network camera.
 *
 * The host creates one tracker per video channel and calls shardwatch_analyze
 * once per frame, in timestamp order, with the grey frame, the binary motion
 * mask of that frame (same size and position) and the frame's noise level.
 * The tracker reports through four callbacks, synchronously, on the calling
 * thread: an object was seen (once per frame per trusted object), objects
 * merged, an object split, an object ended.
 *
 * Images are handles of the library's image layer (ix.h, installed beside
 * this header under shardwatch/): build them from host buffers with
 * ix_image_import and set the frame's timestamp (uint64 nanoseconds).
 *
 * Units: Q16 means 65536 = 1.0. Velocities reach the host in Q16 pixels per
 * second, stationary times in Q16 seconds. The noise level is the standard
 * deviation of the sensor noise in Q16 grey levels (65536 = one grey level).
 *
 * Threads: a tracker is used by one thread at a time; the library takes no
 * locks and starts no threads. Trackers share nothing but read-only defaults
 * and the process-wide settings ix_watch_debug and logger_level. Callbacks
 * must not call back into the same tracker. Every pointer handed to a
 * callback is valid only during the call; the mask must not be changed.
 *
 * This header compiles as C99 and as C++.
 */
#ifndef SHARDWATCH_H
#define SHARDWATCH_H

#include <stdint.h>

#include "export.h"
#include "version.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct ix_image; /* ix.h */

/* Parameter block handed to shardwatch_create (null selects the defaults).
 * The library copies it and keeps no pointer to it. Default in parentheses,
 * then the range: a value outside it is clamped to the nearest end at
 * creation, with a warning (not-a-number becomes 0, also with a warning). */
typedef struct shardwatch_param {
  uint8_t log_scaling;     /* nonzero: foreground thresholds follow local intensity (1) */
  float threshold;         /* foreground threshold, fraction of full grey scale
                              (7/255), 0 .. 1 */
  float threshold_greedy;  /* difference that is foreground on its own (18/255), 0 .. 1 */
  float threshold_edges;   /* edge-difference threshold (10/255), 0 .. 1 */
  float threshold_noise;   /* weight of the noise level in the thresholds (2.5), >= 0 */
  int32_t min_size;        /* least size of a motion piece that becomes a fragment, px
                              (3), 1 .. the shorter frame side */
  int32_t amplification;   /* dominance factor between objects (3), >= 1 */
  float stationary_max;    /* longest time a trusted object may stand still, s (30),
                              >= 0; see the object callback for the reported range */
  float silhouette_expand; /* object rectangle growth the background must not learn
                              from, fraction of the longer frame side (0.133), 0 .. 1 */
} shardwatch_param;

typedef struct shardwatch_tracker shardwatch_tracker;

/* Velocity of an object, Q16 pixels per second. */
typedef struct shardwatch_velocity {
  int32_t x;
  int32_t y;
} shardwatch_velocity;

/* An object was seen this frame: its id (> 0), its binary mask (a crop placed
 * at its frame position), velocity, and time standing still (Q16 s; it
 * saturates at INT32_MAX, just under 32768 s or about 9.1 h, while the object
 * may stand for as long as stationary_max allows). */
typedef void (*shardwatch_object_callback)(int32_t id, const struct ix_image *mask,
                                           const shardwatch_velocity *velocity, int32_t stationary,
                                           void *user_data);
/* Object `id` split into `count` objects (ids in the order the tracker lists
 * them). A piece that continues the object keeps `id`; when no piece
 * dominates, every piece gets a new id and a delete event for `id` follows. */
typedef void (*shardwatch_split_callback)(int32_t id, const int32_t *ids, int32_t count,
                                          void *user_data);
/* `count` objects merged into the object that carries `id`. */
typedef void (*shardwatch_merge_callback)(int32_t id, const int32_t *ids, int32_t count,
                                          void *user_data);
/* Object `id` ended. */
typedef void (*shardwatch_delete_callback)(int32_t id, void *user_data);

/* The default parameter block. */
void shardwatch_get_default_param(shardwatch_param *out);

/* New tracker for frames of width x height pixels, or null (logged) when the
 * size is not positive or beyond the image layer's limits, or when memory
 * runs out (logged; nothing is kept). log_offset is the intensity offset of the
 * logarithmic threshold scaling (grey levels, 0 .. 1024; clamped with a
 * warning).
 *
 * Any callback may be null; its events are then not delivered. Merge, split
 * and delete events concern only objects the host was told of through the
 * object callback (a merge or a split may name new ids for what results),
 * so with a null object callback no event of any kind is delivered: a host
 * that wants only ends passes an object callback that does nothing.
 *
 * The work of one frame is bounded: at most L motion pieces enter the
 * analysis and at most L objects are followed, L = width * height / 2048
 * limited to 64 .. 512 (216 at 768 x 576; busy real scenes of that size
 * stay under 50). Beyond L the frame's smallest pieces are left out, and
 * the first frame of such an episode logs a warning. */
shardwatch_tracker *shardwatch_create(int32_t width, int32_t height, int32_t log_offset,
                                      shardwatch_object_callback object_callback,
                                      shardwatch_split_callback split_callback,
                                      shardwatch_merge_callback merge_callback,
                                      shardwatch_delete_callback delete_callback, void *user_data,
                                      const shardwatch_param *param);

/* Frees the tracker; sends no events. Accepts null. */
void shardwatch_delete(shardwatch_tracker *tracker);

/* Forgets the scene: a delete event for every object the host knows, then
 * the background is cleared; `time` becomes the tracker's time. Ids continue. */
void shardwatch_reset(shardwatch_tracker *tracker, uint64_t time);

/* Timestamp of the frame analysed last (or of the last reset); 0 for null. */
uint64_t shardwatch_get_time(const shardwatch_tracker *tracker);

/* Analyses one frame: image is mono uint8, motion mono binary, both of the
 * tracker's frame size at position (0, 0) and pyramid level 0; noise >= 0.
 * The motion mask is padded in place and takes the frame's time on the
 * tracker's clock as its timestamp. Returns 1 when the frame was analysed, 0
 * when it was refused (one logged error; nothing changed) or when memory ran
 * out during the frame (logged; part of the frame's work is lost, the tracker
 * stays consistent and goes on with the next frame).
 *
 * Clock: the image's timestamp is the frame time. The tracker keeps its own
 * time line, which follows the timestamps while they advance. A timestamp
 * that repeats, is 0 or is earlier than the previous one (a stalled or reset
 * camera clock) moves the tracker's time line on by the last interval seen
 * between advancing timestamps (at most 1 s; 40 ms before any was seen) and
 * logs a warning once per such episode; later timestamps count from it. So
 * a vanished object ends and a still one is timed after their usual number
 * of frames, whatever the camera's clock does. shardwatch_get_time returns
 * the last frame's own timestamp. */
int32_t shardwatch_analyze(shardwatch_tracker *tracker, const struct ix_image *image,
                           struct ix_image *motion, int32_t noise);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif /* SHARDWATCH_H */
