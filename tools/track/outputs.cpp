#include "outputs.h"

#include <algorithm>
#include <cstdio>

namespace swtrack {
namespace {

std::string head(int64_t frame, double time_s, const char *type) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "{\"frame\":%lld,\"time\":%.6f,\"type\":\"%s\"",
                static_cast<long long>(frame), time_s, type);
  return buf;
}

} // namespace

MaskStats describe_mask(const cv::Mat &crop, cv::Point origin) {
  CV_Assert(crop.type() == CV_8UC1);
  MaskStats s;
  int64_t sx = 0, sy = 0;
  int x0 = crop.cols, y0 = crop.rows, x1 = -1, y1 = -1;
  for (int y = 0; y < crop.rows; ++y) {
    const uint8_t *row = crop.ptr<uint8_t>(y);
    for (int x = 0; x < crop.cols; ++x) {
      if (row[x] == 0)
        continue;
      ++s.area;
      sx += x;
      sy += y;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  if (s.area == 0)
    return s;
  s.box = cv::Rect(origin.x + x0, origin.y + y0, x1 - x0 + 1, y1 - y0 + 1);
  s.centroid = cv::Point2d(origin.x + static_cast<double>(sx) / static_cast<double>(s.area),
                           origin.y + static_cast<double>(sy) / static_cast<double>(s.area));
  return s;
}

std::string json_object(int64_t frame, double time_s, const ObjectRecord &o) {
  char buf[320];
  if (o.mask.area > 0)
    std::snprintf(buf, sizeof buf,
                  ",\"id\":%d,\"box\":[%d,%d,%d,%d],\"area\":%lld,\"centroid\":[%.2f,%.2f],"
                  "\"velocity\":[%.3f,%.3f],\"stationary\":%.3f}",
                  o.id, o.mask.box.x, o.mask.box.y, o.mask.box.width, o.mask.box.height,
                  static_cast<long long>(o.mask.area), o.mask.centroid.x, o.mask.centroid.y, o.vx,
                  o.vy, o.stationary);
  else
    std::snprintf(buf, sizeof buf,
                  ",\"id\":%d,\"box\":null,\"area\":0,\"centroid\":null,"
                  "\"velocity\":[%.3f,%.3f],\"stationary\":%.3f}",
                  o.id, o.vx, o.vy, o.stationary);
  return head(frame, time_s, "object") + buf;
}

std::string json_group(int64_t frame, double time_s, const char *type, int32_t id,
                       const std::vector<int32_t> &ids) {
  std::string s = head(frame, time_s, type) + ",\"id\":" + std::to_string(id) + ",\"ids\":[";
  for (size_t i = 0; i < ids.size(); ++i)
    s += (i ? "," : "") + std::to_string(ids[i]);
  return s + "]}";
}

std::string json_delete(int64_t frame, double time_s, int32_t id) {
  return head(frame, time_s, "delete") + ",\"id\":" + std::to_string(id) + "}";
}

std::string mot_line(int64_t frame, int32_t id, const cv::Rect &box) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "%lld,%d,%d,%d,%d,%d,1,-1,-1,-1", static_cast<long long>(frame),
                id, box.x, box.y, box.width, box.height);
  return buf;
}

} // namespace swtrack
