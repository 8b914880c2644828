/* A C99 host of the motion module, built from the source tree (and for the
 * soft-float ARM target under emulation): the header must compile as C, and
 * the detector, with either model (Sigma-Delta, mixture), must turn a small
 * scene into masks the tracker follows. The
 * scene: a smooth texture with +-2 grey levels of noise, empty for the first
 * 30 frames (the warm-up), then a textured square crossing it. Exits 0 when
 * the masks, the noise estimate and the tracker's callbacks are as expected. */
#include <shardwatch/motion.h> /* first: the header stands on its own */

#include <shardwatch/ix.h>
#include <shardwatch/shardwatch.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define W 160
#define H 120
#define FRAMES 60
#define EMPTY 30
#define OBJ 20

static int objects = 0;

static void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                      int32_t stationary, void *user_data) {
  (void)id;
  (void)mask;
  (void)velocity;
  (void)stationary;
  (void)user_data;
  objects++;
}

static uint32_t lcg(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

static void render(uint8_t *frame, int f, uint32_t *rng) {
  const int ox = 10 + 4 * (f - EMPTY), oy = 50;
  int x, y;
  for (y = 0; y < H; ++y)
    for (x = 0; x < W; ++x) {
      int v = 70 + x / 2 + y / 3;
      if (f >= EMPTY && x >= ox && x < ox + OBJ && y >= oy && y < oy + OBJ)
        v = ((((x - ox) / 4) + ((y - oy) / 4)) & 1) ? 230 : 190;
      v += (int)(lcg(rng) % 5u) - 2;
      frame[y * W + x] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
    }
}

static int fail(const char *what) {
  fprintf(stderr, "motion_host: %s\n", what);
  return 1;
}

/* The scene through the detector with model `method` (0 Sigma-Delta, 1 mixture). */
static int run(int32_t method) {
  static uint8_t frame[W * H];
  shardwatch_motion_config config;
  shardwatch_motion *motion;
  shardwatch_tracker *tracker;
  uint32_t rng = 777u;
  int f, warm_at = -1;
  long before = 0, inside = 0, outside = 0, object_pixels = 0;

  shardwatch_motion_get_default_config(W, H, &config);
  config.shadow_ratio = 0.5f;
  config.method = method;
  objects = 0;
  motion = shardwatch_motion_create(W, H, &config);
  tracker = shardwatch_create(W, H, 16, on_object, NULL, NULL, NULL, NULL, NULL);
  if (motion == NULL || tracker == NULL)
    return fail("no detector or tracker");
  if (shardwatch_motion_create(0, H, NULL) != NULL)
    return fail("a 0-wide detector");

  for (f = 0; f < FRAMES; ++f) {
    const uint64_t time = 1000000000u + (uint64_t)f * 100000000u; /* 10 fps */
    ix_image *image, *moving;
    int32_t noise;
    int32_t stride = 0;
    const uint8_t *m;
    int x, y;
    render(frame, f, &rng);
    image = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, frame, W);
    moving = shardwatch_motion_apply(motion, image);
    noise = shardwatch_noise_estimate(image);
    if (moving == NULL || noise < 0)
      return fail("a frame was refused");
    if (ix_image_get_time(moving) != time)
      return fail("the mask does not carry the frame's time");
    if (warm_at < 0 && shardwatch_motion_is_warm(motion))
      warm_at = f;
    m = ix_image_read_pixels_c(moving, 0, &stride);
    for (y = 0; y < H; ++y)
      for (x = 0; x < W; ++x) {
        const int ox = 10 + 4 * (f - EMPTY);
        const int set = m[y * stride + x] != 0;
        const int in = f >= EMPTY && x >= ox && x < ox + OBJ && y >= 50 && y < 50 + OBJ;
        if (f < EMPTY)
          before += warm_at >= 0 ? set : 0;
        else if (in)
          inside += set, object_pixels++;
        else
          outside += set;
      }
    if (shardwatch_analyze(tracker, image, moving, noise) != 1)
      return fail("the tracker refused a frame");
    if (f == 0 && shardwatch_motion_apply(motion, NULL) != NULL)
      return fail("a null frame was accepted");
    ix_image_delete(image);
  }
  printf("motion_host, method %d: warm at frame %d, %ld set before the object, %ld of %ld object pixels, "
         "%ld elsewhere, %d object events\n",
         (int)method, warm_at, before, inside, object_pixels, outside, objects);
  if (warm_at < 0 || warm_at > EMPTY)
    return fail("no warm-up within the empty frames");
  if (before != 0)
    return fail("motion in the empty scene after the warm-up");
  if (inside * 10 < object_pixels * 9 || outside * 50 > object_pixels)
    return fail("the square was not found cleanly");
  if (objects < 10)
    return fail("the tracker did not follow the square");
  shardwatch_motion_delete(motion);
  shardwatch_delete(tracker);
  return 0;
}

int main(void) {
  return run(0) != 0 || run(1) != 0 ? 1 : 0;
}
