/* A C99 host of the pipeline: the public headers compile as C, and a square
 * crossing a textured frame, with the host's motion mask, is reported under
 * one refined id in most frames once confirmed. Exits 0 on success. */
#include <shardwatch/pipeline.h> /* first: the header stands on its own */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define W 160
#define H 120
#define FRAMES 30
#define SIDE 16

int main(void) {
  static uint8_t frame[W * H];
  static uint8_t mask[W * H];
  shardwatch_pipeline_config config;
  shardwatch_pipeline *p;
  int f, x, y, i, reported = 0, other_ids = 0, news = 0;
  int32_t id = 0;
  shardwatch_pipeline_get_default_config(W, H, &config);
  p = shardwatch_pipeline_create(W, H, &config);
  if (p == NULL) {
    fprintf(stderr, "pipeline_c_host: create failed\n");
    return 1;
  }
  for (f = 1; f <= FRAMES; ++f) {
    shardwatch_pipeline_frame out;
    const int left = 10 + 4 * f;
    for (y = 0; y < H; ++y) {
      for (x = 0; x < W; ++x) {
        const int in = x >= left && x < left + SIDE && y >= 50 && y < 50 + SIDE * 2;
        frame[y * W + x] = (uint8_t)(in ? 220 : 40 + (x * 7 + y * 13) % 20);
        mask[y * W + x] = (uint8_t)(in ? 255 : 0);
      }
    }
    if (!shardwatch_pipeline_process_mask(p, frame, W, mask, W, 2 << 16,
                                          (uint64_t)f * 100000000u, &out)) {
      fprintf(stderr, "pipeline_c_host: frame %d refused\n", f);
      shardwatch_pipeline_delete(p);
      return 1;
    }
    for (i = 0; i < out.object_count; ++i) {
      const shardwatch_refine_object *o = &out.objects[i];
      if (o->flags & SHARDWATCH_REFINE_HELD)
        continue;
      ++reported;
      if (id == 0)
        id = o->id;
      else if (o->id != id)
        ++other_ids;
    }
    for (i = 0; i < out.event_count; ++i)
      news += out.events[i].type == SHARDWATCH_REFINE_NEW;
  }
  shardwatch_pipeline_delete(p);
  printf("pipeline_c_host: %d boxes reported under id %d, %d under other ids, %d new\n", reported,
         (int)id, other_ids, news);
  return reported >= FRAMES / 2 && other_ids == 0 && news == 1 ? 0 : 1;
}
