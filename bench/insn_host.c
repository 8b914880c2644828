/* Instruction-count host for scripts/insn.sh: replays prepared vtest.avi frames through the
 * public C API, as a camera host would (import the grey frame and the motion mask, analyze,
 * delete), and prints nothing but a final event count.
 *
 *   insn_host FILE FRAMES MODE
 *
 * FILE holds "SWRAW1", width, height, frame count (uint32 each), then per frame: uint64 time
 * (ns), int32 noise (Q16 grey levels), width * height grey bytes, width * height mask bytes
 * (0 / 255): what ../shared/tools/core-events/make_core_input.py writes (MOG2 masks, Immerkaer
 * noise). MODE "analyze" runs the whole cycle; MODE "import" does everything but
 * shardwatch_analyze, so that the difference of two runs under an instruction counter is the
 * cost of shardwatch_analyze alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ix.h"
#include "shardwatch.h"

static long events;

static void on_object(int32_t id, const struct ix_image *mask, const shardwatch_velocity *v,
                      int32_t stationary, void *user) {
  (void)id, (void)mask, (void)v, (void)stationary, (void)user;
  ++events;
}
static void on_list(int32_t id, const int32_t *ids, int32_t n, void *user) {
  (void)id, (void)ids, (void)n, (void)user;
  ++events;
}
static void on_delete(int32_t id, void *user) {
  (void)id, (void)user;
  ++events;
}

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[3], "analyze") != 0 && strcmp(argv[3], "import") != 0)) {
    fprintf(stderr, "usage: insn_host FILE FRAMES analyze|import\n");
    return 2;
  }
  const int analyze = strcmp(argv[3], "analyze") == 0;
  FILE *f = fopen(argv[1], "rb");
  char magic[7] = {0};
  uint32_t w = 0, h = 0, n = 0;
  if (f == NULL || fread(magic, 1, 6, f) != 6 || strcmp(magic, "SWRAW1") != 0 ||
      fread(&w, 4, 1, f) != 1 || fread(&h, 4, 1, f) != 1 || fread(&n, 4, 1, f) != 1) {
    fprintf(stderr, "insn_host: cannot read %s\n", argv[1]);
    return 1;
  }
  const long want = atol(argv[2]);
  if (want > 0 && (uint32_t)want < n)
    n = (uint32_t)want;
  const size_t pixels = (size_t)w * h;
  uint8_t *grey = malloc(pixels), *motion = malloc(pixels);
  shardwatch_tracker *t = shardwatch_create((int32_t)w, (int32_t)h, 16, on_object, on_list,
                                            on_list, on_delete, NULL, NULL);
  if (grey == NULL || motion == NULL || t == NULL)
    return 1;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t time = 0;
    int32_t noise = 0;
    if (fread(&time, 8, 1, f) != 1 || fread(&noise, 4, 1, f) != 1 ||
        fread(grey, 1, pixels, f) != pixels || fread(motion, 1, pixels, f) != pixels) {
      fprintf(stderr, "insn_host: short input at frame %u\n", i + 1);
      return 1;
    }
    ix_image *g = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, grey, w);
    ix_image *m = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, motion, w);
    if (analyze)
      shardwatch_analyze(t, g, m, noise);
    ix_image_delete(g);
    ix_image_delete(m);
  }
  shardwatch_delete(t);
  fclose(f);
  free(grey);
  free(motion);
  printf("%u frames, %ld events\n", n, events);
  return 0;
}
