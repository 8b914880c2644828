/* Instruction-count host of the motion detector (scripts/insn_motion.sh): replays the grey
 * frames of a prepared vtest.avi file (the format bench/insn_host.c reads; its masks are not
 * used) through shardwatch_motion_apply, as a camera host would.
 *
 *   insn_motion FILE FRAMES MODE [SETTING]
 *
 * MODE "apply" imports and applies every frame (two runs of different FRAMES under an
 * instruction counter give the cost of one frame); "hash" also prints an FNV-1a hash of every mask
 * and background (to compare two builds of the detector for identical output). SETTING: "default",
 * "noshadow" (shadow_ratio 0), "clean" (close_size 3, min_area 40), "raw" (open_size 1), "gain2"
 * (gain 2, min_threshold 6), "mixture" (method 1, the adaptive mixture), "mixture_raw" (method 1,
 * open_size 1). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "shardwatch/ix.h"
#include "shardwatch/motion.h"

static uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

static uint64_t hash_image(uint64_t h, const ix_image *image) {
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(image, 0, &stride);
  const uint32_t w = ix_image_get_width(image), rows = ix_image_get_height(image);
  for (uint32_t y = 0; y < rows; ++y) {
    h = fnv(h, p + (size_t)y * (size_t)stride, w);
  }
  return h;
}

int main(int argc, char **argv) {
  if (argc < 4 || argc > 5) {
    fprintf(stderr, "usage: insn_motion FILE FRAMES apply|hash [SETTING]\n");
    return 2;
  }
  const int hash = strcmp(argv[3], "hash") == 0;
  if (!hash && strcmp(argv[3], "apply") != 0) {
    fprintf(stderr, "insn_motion: unknown mode %s\n", argv[3]);
    return 2;
  }
  const char *setting = argc == 5 ? argv[4] : "default";
  FILE *f = fopen(argv[1], "rb");
  char magic[7] = {0};
  uint32_t w = 0, h = 0, n = 0;
  if (f == NULL || fread(magic, 1, 6, f) != 6 || strcmp(magic, "SWRAW1") != 0 ||
      fread(&w, 4, 1, f) != 1 || fread(&h, 4, 1, f) != 1 || fread(&n, 4, 1, f) != 1) {
    fprintf(stderr, "insn_motion: cannot read %s\n", argv[1]);
    return 1;
  }
  const long want = atol(argv[2]);
  if (want > 0 && (uint32_t)want < n) {
    n = (uint32_t)want;
  }
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config((int32_t)w, (int32_t)h, &c);
  if (strcmp(setting, "noshadow") == 0) {
    c.shadow_ratio = 0.0f;
  } else if (strcmp(setting, "clean") == 0) {
    c.close_size = 3;
    c.min_area = 40;
  } else if (strcmp(setting, "raw") == 0) {
    c.open_size = 1;
  } else if (strcmp(setting, "gain2") == 0) {
    c.gain = 2;
    c.min_threshold = 6;
  } else if (strcmp(setting, "mixture") == 0) {
    c.method = 1;
  } else if (strcmp(setting, "mixture_raw") == 0) {
    c.method = 1;
    c.open_size = 1;
  } else if (strcmp(setting, "default") != 0) {
    fprintf(stderr, "insn_motion: unknown setting %s\n", setting);
    return 2;
  }
  const size_t pixels = (size_t)w * h;
  uint8_t *grey = malloc(pixels), *motion = malloc(pixels); /* motion: read past, unused */
  shardwatch_motion *m = shardwatch_motion_create((int32_t)w, (int32_t)h, &c);
  if (grey == NULL || motion == NULL || m == NULL) {
    return 1;
  }
  uint64_t all = 1469598103934665603ull;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t time = 0;
    int32_t noise = 0;
    if (fread(&time, 8, 1, f) != 1 || fread(&noise, 4, 1, f) != 1 ||
        fread(grey, 1, pixels, f) != pixels || fread(motion, 1, pixels, f) != pixels) {
      fprintf(stderr, "insn_motion: short input at frame %u\n", i + 1);
      return 1;
    }
    ix_image *g = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, grey, w);
    const ix_image *mask = shardwatch_motion_apply(m, g);
    if (mask == NULL) {
      return 1;
    }
    if (hash) {
      all = hash_image(all, mask);
      all = hash_image(all, shardwatch_motion_get_background(m));
    }
    ix_image_delete(g);
  }
  shardwatch_motion_delete(m);
  fclose(f);
  free(grey);
  free(motion);
  if (hash) {
    printf("%s %u frames: %016llx\n", setting, n, (unsigned long long)all);
  } else {
    printf("%u frames\n", n);
  }
  return 0;
}
