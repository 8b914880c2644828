// ix_image_import_into (ix.h): a host buffer into an image the host keeps,
// so that a camera loop imports its frames without allocating and a border
// made once (ix_image_pad) stays from frame to frame.
#include <cstring>

#include "ix_internal.h"

extern "C" int32_t ix_image_import_into(ix_image *img, uint64_t time, const uint8_t *data,
                                        size_t stride) {
  if (img == nullptr || data == nullptr || stride < img->width) {
    return 0;
  }
  ix::touch(img);
  img->time = time;
  const uint8_t *src = data;
  for (int32_t c = 0; c < img->channels; ++c) {
    const bool binary = img->type[c] == IX_TYPE_BINARY;
    for (uint32_t j = 0; j < img->height; ++j, src += stride) {
      uint8_t *dst = ix::mrow(img, c, j);
      if (binary) {
        for (uint32_t i = 0; i < img->width; ++i) {
          dst[i] = src[i] != 0 ? 255 : 0;
        }
      } else if (img->width > 0) {
        std::memcpy(dst, src, img->width);
      }
    }
  }
  return 1;
}
