/*
 * The tracker record behind the opaque shardwatch_tracker handle. Internal:
 * hosts see only include/shardwatch/shardwatch.h.
 */
#ifndef SHARDWATCH_TRACKER_H
#define SHARDWATCH_TRACKER_H

#include <stdint.h>

#include "export.h"
#include "ix.h"
#include "shardwatch.h"
#include "sw_list.h"

#ifdef __cplusplus
extern "C" {
#endif
SHARDWATCH_API_BEGIN

struct sw_reporter;
struct sw_background;
struct sw_matcher;

struct shardwatch_tracker {
  shardwatch_param param;           /* the host's block (or the defaults), copied */
  struct sw_reporter *reporter;     /* owned */
  struct sw_background *background; /* owned */
  struct sw_matcher *matcher;       /* owned */
  sw_track_list tracks;             /* owned, in list order */
  int32_t id_counter;               /* last id handed out; continues across resets */
  uint64_t time;                    /* ns, frame analysed last or reset time */
  int32_t time_step;                /* Q12 s since the previous frame, >= 0 */
  int32_t expand_pixels;            /* silhouette growth, px */
  int32_t frame_margin;             /* px a track may leave the frame by */
  uint8_t reserved;
  ix_image *silhouette; /* debug views: owned, null unless watching */
  ix_image *fragments;
  ix_image *objects;
  ix_image *velocity;
  ix_image *trace;
};

/* Redraws the four object views; only with ix_watch_debug set and the views
 * present. */
void shardwatch_draw_debug_views(shardwatch_tracker *tracker);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
