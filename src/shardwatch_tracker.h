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
  /* Frame checks and the tracker's own clock. */
  int32_t width; /* px, the frame size of every image analysed */
  int32_t height;
  uint64_t clock;      /* ns, the tracker's time line: the frames' timestamps
                          while they advance, moved on by `period` when they
                          repeat, are 0 or go back; never goes back itself */
  uint64_t period;     /* ns, the last interval between advancing timestamps;
                          0 until one was seen */
  uint8_t started;     /* 1 once a frame was analysed */
  uint8_t clock_fault; /* 1 while the timestamps do not advance (logged once) */
  ix_image *restamped; /* owned scratch: the grey frame on the tracker's clock,
                          used while the clock and the timestamps differ */
  ix_pool *pool;       /* owned: the frame cycle's temporary images, reused */
};

/* Redraws the four object views; only with ix_watch_debug set and the views
 * present. */
void shardwatch_draw_debug_views(shardwatch_tracker *tracker);

SHARDWATCH_API_END

#ifdef __cplusplus
}
#endif

#endif
