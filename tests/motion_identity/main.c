/* The motion detector's output, bit for bit: every mask and background of a varied synthetic
 * sequence, under each setting, hashed and compared with the hashes recorded from the reference
 * version of the kernel. Any change of one pixel of one mask or background changes a hash. Run
 * natively and, for the soft-float ARM build, under emulation (scripts/armel.sh), where the
 * detector takes its portable path: both must give the same hashes.
 *
 * The scene (101 x 37, not a multiple of a word or a block): a texture that clips at 0 and 255,
 * +-3 levels of noise, an illumination ramp, a bar that sways between two places (the second
 * mode), a walker, a box that stops long enough to be absorbed and then leaves (the kept
 * background comes back), a darker patch (shadow), uneven frame times (a repeated timestamp and
 * a jump), and a reset in the middle. Run with "print" to print the hashes instead. Recorded
 * again (deliberately) when the absorb time began to grow with the scene's age: the box is
 * now absorbed sooner, so every setting's hash moved; again when the second mode began to
 * learn at the slow rate and to explain a pixel for 11 frames after its last return (the
 * swaying bar); again for the warm-up's hold and return rules; and again when the hold rule
 * went on after the warm-up while the scene is younger than 4 warm-ups (every setting with a
 * warm-up moved; "no warm-up" has no such time and keeps its hash). The two "mixture"
 * settings are method 1 (its 16-pixel blocks meet the 101-pixel rows' partial last block;
 * armel runs its per-pixel path), recorded with 4 modes. */
#include <shardwatch/ix.h>
#include <shardwatch/motion.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#define W 101
#define H 37
#define FRAMES 150
#define RESET_AT 120

static uint32_t lcg(uint32_t *state) {
  *state = *state * 1664525u + 1013904223u;
  return *state >> 8;
}

static int clip(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

static void render(uint8_t *frame, int f, uint32_t *rng) {
  const int ramp = f / 3;                     /* illumination drift, levels */
  const int bar = (f / 3 + (f % 7 == 0)) & 1; /* sways between x 60 and x 64 */
  const int walker = 5 + 2 * f % 120;         /* crosses and wraps */
  const int box = f >= 30 && f < 95;          /* stops at x 20..29 */
  const int shade = f >= 50 && f < 80;        /* a darker band under the walker's path */
  int x, y;
  for (y = 0; y < H; ++y) {
    for (x = 0; x < W; ++x) {
      int v = x * 3 - 25 + y + ramp; /* a smooth slope: the noise estimate stays low */
      if (x >= 60 + 4 * bar && x < 66 + 4 * bar && y < 20) {
        v = 200 + ramp;
      }
      if (x >= walker && x < walker + 6 && y >= 10 && y < 30) {
        v = ((x + y) & 2) ? 30 : 240;
      }
      if (box && x >= 20 && x < 30 && y >= 22 && y < 34) {
        v = 120 + ((x ^ y) & 3) * 20;
      }
      if (shade && y >= 30) {
        v = v * 7 / 10;
      }
      v += (int)(lcg(rng) % 7u) - 3;
      frame[y * W + x] = (uint8_t)clip(v);
    }
  }
}

static long set_pixels; /* printed with the hashes: the masks are not empty */

static uint64_t fnv(uint64_t h, const ix_image *image, int is_mask) {
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(image, 0, &stride);
  int x, y;
  for (y = 0; y < H; ++y) {
    for (x = 0; x < W; ++x) {
      const uint8_t v = p[(size_t)y * (size_t)stride + (size_t)x];
      set_pixels += is_mask && v != 0;
      h = (h ^ v) * 1099511628211ull;
    }
  }
  return h;
}

struct setting {
  const char *name;
  uint64_t want;
};

/* The configuration of setting i: the defaults changed as its name says. */
static void configure(int i, shardwatch_motion_config *c) {
  shardwatch_motion_get_default_config(W, H, c);
  c->absorb_ms = 3000; /* 30 frames: the box is absorbed within the sequence */
  c->warm_up_ms = 1000;
  switch (i) {
  case 1:
    c->shadow_ratio = 0.0f;
    break;
  case 2:
    c->shadow_ratio = 0.8f;
    c->gain = 1;
    break;
  case 3:
    c->gain = 2;
    c->min_threshold = 5;
    c->max_threshold = 40;
    break;
  case 4:
    c->gain = 8;
    c->open_size = 1;
    break;
  case 5:
    c->close_size = 3;
    c->min_area = 15;
    break;
  case 6:
    c->warm_up_ms = 0;
    c->open_size = 5;
    c->shadow_ratio = 0.0f;
    break;
  case 7:
    c->method = 1;
    break;
  case 8:
    c->method = 1;
    c->shadow_ratio = 0.0f;
    c->open_size = 1;
    break;
  default:
    break;
  }
}

int main(int argc, char **argv) {
  static const struct setting settings[] = {
      {"default", 0x94299c2380cadc64ull},
      {"no shadow", 0x1cd0347070538d5dull},
      {"gain 1, ratio 0.8", 0x9b918d8c4332fcbfull},
      {"gain 2, 5..40", 0x47bc5dbbf646eaefull},
      {"gain 8, no open", 0x2d99f9a5679614b3ull},
      {"close 3, area 15", 0x77aea9fe627f4329ull},
      {"no warm-up, open 5", 0xc489758e568ea35full},
      {"mixture", 0x2ed531fcb64a44b0ull},
      {"mixture, no shadow, no open", 0x55bce827d469a3b1ull},
  };
  const int print = argc > 1 && strcmp(argv[1], "print") == 0;
  const int n = (int)(sizeof settings / sizeof settings[0]);
  static uint8_t frame[W * H];
  int i, f, failed = 0;
  for (i = 0; i < n; ++i) {
    shardwatch_motion_config c;
    shardwatch_motion *m;
    uint32_t rng = 12345u;
    uint64_t h = 1469598103934665603ull, time = 5000000000ull;
    set_pixels = 0;
    configure(i, &c);
    m = shardwatch_motion_create(W, H, &c);
    if (m == NULL) {
      fprintf(stderr, "motion_identity: %s refused\n", settings[i].name);
      return 1;
    }
    for (f = 0; f < FRAMES; ++f) {
      ix_image *image;
      const ix_image *mask;
      /* 10 fps, with a repeated timestamp and a 2 s gap */
      time += f == 70 ? 0u : f == 100 ? 2000000000ull : 100000000ull;
      if (f == RESET_AT) {
        shardwatch_motion_reset(m);
      }
      render(frame, f, &rng);
      image = ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, frame, W);
      mask = shardwatch_motion_apply(m, image);
      if (mask == NULL) {
        fprintf(stderr, "motion_identity: %s: frame %d refused\n", settings[i].name, f);
        return 1;
      }
      h = fnv(fnv(h, mask, 1), shardwatch_motion_get_background(m), 0);
      ix_image_delete(image);
    }
    shardwatch_motion_delete(m);
    if (print) {
      printf("%s: 0x%016llxull (%ld mask pixels set)\n", settings[i].name, (unsigned long long)h,
             set_pixels);
    } else if (h != settings[i].want) {
      fprintf(stderr, "motion_identity: %s: hash %016llx, recorded %016llx\n", settings[i].name,
              (unsigned long long)h, (unsigned long long)settings[i].want);
      failed = 1;
    }
  }
  return failed;
}
