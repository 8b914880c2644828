// Box, area and centroid of an object's mask, from the image layer's own
// statistics; positions move from the mask's crop to the frame.
#include "object_info.h"

#include <algorithm>
#include <cstdint>

#include "ix.h"
#include "logger.h"

extern "C" int32_t shardwatch_get_object_info(const ix_image *mask, shardwatch_object_info *info) {
  if (mask == nullptr || info == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_get_object_info", "Null %s.",
                mask == nullptr ? "mask" : "info");
    return -1;
  }
  if (ix_image_get_type_c(mask, 0) != IX_TYPE_BINARY) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_get_object_info", "The mask is not a binary image.");
    return -1;
  }
  const int64_t x0 = ix_image_get_xpos(mask), y0 = ix_image_get_ypos(mask);
  shardwatch_object_info out = {};
  out.x = static_cast<int32_t>(x0);
  out.y = static_cast<int32_t>(y0);
  ix_rect box;
  ix_point c;
  if (ix_geom_box(mask, &box) == 0 || ix_geom_centroid(mask, &c) == 0) {
    *info = out;
    return 0;
  }
  // Crop offsets fit int32 (IX_MAX_SIDE); a frame position plus one may not.
  const auto clamp32 = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  out.x = clamp32(x0 + box.x);
  out.y = clamp32(y0 + box.y);
  out.width = static_cast<int32_t>(box.width);
  out.height = static_cast<int32_t>(box.height);
  out.area = ix_stat_single(mask, 0, IX_STAT_ANY);
  out.centroid_x = clamp32(x0 * 65536 + c.x);
  out.centroid_y = clamp32(y0 * 65536 + c.y);
  *info = out;
  return 1;
}
