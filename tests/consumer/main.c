/* A C99 host built against the installed package: hands frames to the image
 * layer, runs the tracker on a square that moves across a still scene, and
 * checks that it is announced under one id, with a box inside the frame and
 * the square's size, and ended on reset; and that the library it runs with
 * is the version of the headers it was compiled with. */
#include <shardwatch/ix.h>
#include <shardwatch/object_info.h>
#include <shardwatch/shardwatch.h>
#include <stdio.h>
#include <string.h>

#define W 96
#define H 72

static int objects, deletes, last_id, bad_boxes;

static void on_object(int32_t id, const struct ix_image *mask, const shardwatch_velocity *v,
                      int32_t stationary, void *user) {
  shardwatch_object_info info;
  /* The square is 12 x 12; its mask may grow by a pixel or two. */
  if (shardwatch_get_object_info(mask, &info) != 1 || info.x < 0 || info.y < 0 ||
      info.x + info.width > W || info.y + info.height > H || info.width < 8 || info.width > 16 ||
      info.area < 64 || info.centroid_y < 30 * 65536 || info.centroid_y > 42 * 65536) {
    ++bad_boxes;
  }
  (void)v;
  (void)stationary;
  (void)user;
  if (last_id != 0 && id != last_id)
    last_id = -1; /* a second id: fails below */
  else
    last_id = id;
  ++objects;
}

static void on_delete(int32_t id, void *user) {
  (void)id;
  (void)user;
  ++deletes;
}

int main(void) {
  static unsigned char grey[W * H], prev[W * H], motion[W * H], back[W * H];
  shardwatch_tracker *t = shardwatch_create(W, H, 16, on_object, NULL, NULL, on_delete, NULL, NULL);
  int f, x, y, ok = t != NULL;
  for (f = 0; ok && f < 30; ++f) {
    const int ox = 10 + 2 * f;
    ix_image *img, *mot;
    for (y = 0; y < H; ++y)
      for (x = 0; x < W; ++x) {
        const int inside = x >= ox && x < ox + 12 && y >= 30 && y < 42;
        grey[y * W + x] = (unsigned char)(inside ? 200 - (x - ox) * 3 : 60 + (x * 7 + y * 3) % 23);
        motion[y * W + x] = (unsigned char)(f > 0 && grey[y * W + x] != prev[y * W + x]);
      }
    memcpy(prev, grey, sizeof grey);
    img = ix_image_import((uint64_t)(f + 1) * 100000000u, IX_FORMAT_MONO, IX_TYPE_UINT8, W, H, grey,
                          W);
    mot = ix_image_import((uint64_t)(f + 1) * 100000000u, IX_FORMAT_MONO, IX_TYPE_BINARY, W, H,
                          motion, W);
    ok = ok && shardwatch_analyze(t, img, mot, 65536) == 1;
    if (f == 0)
      ok = ok && ix_image_export(img, 0, back, W) == 1 && memcmp(back, grey, sizeof grey) == 0;
    ix_image_delete(img);
    ix_image_delete(mot);
  }
  shardwatch_reset(t, 4000000000u);
  ok = ok && objects > 10 && last_id > 0 && deletes == 1 && shardwatch_get_time(t) == 4000000000u;
  ok = ok && bad_boxes == 0 && strcmp(shardwatch_version(), SHARDWATCH_VERSION_STRING) == 0;
  shardwatch_delete(t);
  if (!ok) {
    fprintf(stderr, "consumer: failed (objects %d, id %d, deletes %d, bad boxes %d, version %s)\n",
            objects, last_id, deletes, bad_boxes, shardwatch_version());
    return 1;
  }
  printf("consumer: shardwatch %s, object %d seen in %d frames, ended on reset\n",
         shardwatch_version(), last_id, objects);
  return 0;
}
