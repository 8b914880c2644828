/* A C99 host: hands a frame to the image layer through the installed headers
 * and reads it back. */
#include <ix.h>
#include <shardwatch.h>
#include <stdio.h>

int main(void) {
  unsigned char frame[4 * 3] = {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110};
  unsigned char back[4 * 3];
  ix_image *img = ix_image_import(1000u, IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 3, frame, 4);
  int ok = img != NULL && ix_image_export(img, 0, back, 4) == 1 && back[11] == 110 &&
           ix_image_get_time(img) == 1000u;
  ix_image_delete(img);
  if (!ok) {
    fprintf(stderr, "consumer: image round trip failed\n");
    return 1;
  }
  printf("consumer: ok\n");
  return 0;
}
