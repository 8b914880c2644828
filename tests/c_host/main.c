/* A C99 host of the tracker, built from the source tree: the public header
 * must compile as C, and a few frames of a small scene must track. The scene
 * is made here: a textured background with sensor noise, a textured square
 * crossing it, and the motion mask as the thresholded difference of
 * consecutive frames. Exits 0 when the callbacks told the expected story. */
#include <shardwatch/shardwatch.h> /* first: the header stands on its own */

#include <shardwatch/ix.h>
#include <shardwatch/logger.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define W 160
#define H 120
#define FRAMES 24
#define OBJ_W 20
#define OBJ_H 16
#define MOTION_THRESHOLD 12

typedef struct host {
  int frame;
  int objects;    /* object events */
  int first_seen; /* frame of the first object event, -1 before */
  int32_t id;     /* the first id seen */
  int other_ids;  /* object events with another id */
  int bad_masks;  /* masks that are not binary or lie outside the frame */
  int32_t velocity_x;
  int merges, splits, deletes;
  int32_t deleted;
} host;

static void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                      int32_t stationary, void *user_data) {
  host *h = (host *)user_data;
  ix_rect r = ix_image_get_rect(mask);
  (void)stationary;
  if (h->objects++ == 0) {
    h->first_seen = h->frame;
    h->id = id;
  } else if (id != h->id) {
    h->other_ids++;
  }
  if (ix_image_get_type_c(mask, 0) != IX_TYPE_BINARY || r.width == 0 || r.x < 0 ||
      r.x + (int32_t)r.width > W || r.y < 0 || r.y + (int32_t)r.height > H)
    h->bad_masks++;
  h->velocity_x = velocity->x;
}

static void on_split(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  (void)id;
  (void)ids;
  (void)count;
  ((host *)user_data)->splits++;
}

static void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  (void)id;
  (void)ids;
  (void)count;
  ((host *)user_data)->merges++;
}

static void on_delete(int32_t id, void *user_data) {
  host *h = (host *)user_data;
  h->deletes++;
  h->deleted = id;
}

static uint32_t lcg(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

/* Frame f: smooth diagonal texture, the square from frame 2 on at 5 px per
 * frame, and +-2 grey levels of noise. */
static void render(uint8_t *frame, int f, uint32_t *rng) {
  const int ox = 20 + 5 * (f - 2), oy = 52;
  int x, y;
  for (y = 0; y < H; ++y)
    for (x = 0; x < W; ++x) {
      int v = 70 + (x * 3 + y * 5) % 48;
      if (f >= 2 && x >= ox && x < ox + OBJ_W && y >= oy && y < oy + OBJ_H)
        v = ((((x - ox) / 4) + ((y - oy) / 4)) & 1) ? 235 : 185;
      v += (int)(lcg(rng) % 5u) - 2;
      frame[y * W + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static int fail(const char *what) {
  fprintf(stderr, "c_host: %s\n", what);
  return 1;
}

int main(void) {
  static uint8_t frames[2][W * H];
  static uint8_t motion[W * H];
  host h = {0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  shardwatch_param param;
  shardwatch_tracker *tracker;
  uint32_t rng = 12345u;
  const uint64_t period = 100000000u; /* 10 frames per second */
  int f, i, analysed = 0;

  shardwatch_get_default_param(&param);
  param.stationary_max = 5.0f;
  tracker = shardwatch_create(W, H, 32, on_object, on_split, on_merge, on_delete, &h, &param);
  if (tracker == NULL)
    return fail("no tracker");

  for (f = 0; f < FRAMES; ++f) {
    uint8_t *cur = frames[f & 1];
    const uint8_t *prev = frames[(f + 1) & 1];
    const uint64_t time = 1000000000u + (uint64_t)f * period;
    ix_image *image, *mask;
    render(cur, f, &rng);
    for (i = 0; i < W * H; ++i) {
      const int d = f == 0 ? 0 : (int)cur[i] - (int)prev[i];
      motion[i] = (uint8_t)(d > MOTION_THRESHOLD || -d > MOTION_THRESHOLD ? 255 : 0);
    }
    image = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, cur, W);
    mask = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_BINARY, W, H, motion, W);
    h.frame = f;
    analysed += shardwatch_analyze(tracker, image, mask, 65536) == 1;
    if (shardwatch_get_time(tracker) != time)
      return fail("clock does not follow the frames");
    ix_image_delete(image);
    ix_image_delete(mask);
  }

  /* A frame the tracker must refuse: the motion is not binary. */
  {
    const int32_t level = logger_level;
    ix_image *image =
        ix_image_import(9000000000u, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, frames[0], W);
    ix_image *grey = ix_image_import(9000000000u, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, motion, W);
    logger_level = -3;
    if (shardwatch_analyze(tracker, image, grey, 65536) != 0)
      return fail("a grey motion mask was accepted");
    logger_level = level;
    ix_image_delete(image);
    ix_image_delete(grey);
  }

  shardwatch_reset(tracker, 1000000000u + (uint64_t)FRAMES * period);
  shardwatch_delete(tracker);

  printf("c_host: %d frames, %d object events for id %d from frame %d, vx %.1f px/s, %d merge, "
         "%d split, %d delete\n",
         analysed, h.objects, (int)h.id, h.first_seen, h.velocity_x / 65536.0, h.merges, h.splits,
         h.deletes);
  if (analysed != FRAMES)
    return fail("a valid frame was refused");
  if (h.objects < FRAMES - 6 || h.first_seen > 4)
    return fail("the square was not followed");
  if (h.id <= 0 || h.other_ids != 0)
    return fail("the square did not keep one id");
  if (h.bad_masks != 0)
    return fail("a mask was not a binary crop inside the frame");
  if (h.velocity_x < 40 * 65536 || h.velocity_x > 60 * 65536)
    return fail("the velocity is not 50 px/s to the right");
  if (h.merges != 0 || h.splits != 0)
    return fail("a lone square merged or split");
  if (h.deletes != 1 || h.deleted != h.id)
    return fail("reset did not end the square");
  printf("c_host: ok\n");
  return 0;
}
