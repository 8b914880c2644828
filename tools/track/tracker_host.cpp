/*
 * Turns what the tracking library hands out through raw pointers into OpenCV data that the tool
 * owns. The four callbacks append events to the collector passed as user_data, in the order the
 * library calls them, and nothing here empties that list. Debug views take another route: each
 * name is looked up in the watch registry, and each channel of the image found is copied, drawn
 * into a frame-sized canvas and saved as a PNG. Both routes copy pixels through
 * copy_image_channel.
 */
#include "tracker_host.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

#include "pipeline.h"

namespace swtrack {

int default_open_size(int width, int height) {
  shardwatch_pipeline_config c;
  shardwatch_pipeline_get_default_config(width, height, &c);
  return c.motion.open_size;
}

cv::Mat copy_image_channel(const ix_image *img, int32_t ch, cv::Point *origin) {
  const ix_rect r = ix_image_get_rect(img);
  *origin = cv::Point(r.x, r.y);
  int32_t stride = 0;
  const uint8_t *px = ix_image_read_pixels_c(img, ch, &stride);
  // The origin is already set at this point, so an image without pixels still reports its position
  // along with an empty Mat.
  if (px == nullptr || r.width == 0 || r.height == 0)
    return cv::Mat();
  const cv::Mat view(static_cast<int>(r.height), static_cast<int>(r.width), CV_8UC1,
                     const_cast<uint8_t *>(px), static_cast<size_t>(stride));
  // The view only borrows the library's memory and keeps its stride; the clone owns its pixels and
  // outlives the image.
  return view.clone();
}

void EventCollector::on_object(int32_t id, const ix_image *mask,
                               const shardwatch_velocity *velocity, int32_t stationary,
                               void *user_data) {
  TrackerEvent e;
  e.type = EventType::Object;
  e.id = id;
  e.mask = copy_image_channel(mask, 0, &e.origin);
  // Without a velocity the event keeps its defaults of 0, so a reader cannot tell "unknown" from
  // "not moving".
  if (velocity != nullptr) {
    e.vx = velocity->x;
    e.vy = velocity->y;
  }
  e.stationary = stationary;
  // The cast is unchecked: user_data must be the EventCollector pointer itself.
  static_cast<EventCollector *>(user_data)->events.push_back(std::move(e));
}

void EventCollector::on_split(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  TrackerEvent e;
  e.type = EventType::Split;
  e.id = id;
  e.ids.assign(ids, ids + count);
  static_cast<EventCollector *>(user_data)->events.push_back(std::move(e));
}

void EventCollector::on_merge(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  TrackerEvent e;
  e.type = EventType::Merge;
  e.id = id;
  e.ids.assign(ids, ids + count);
  static_cast<EventCollector *>(user_data)->events.push_back(std::move(e));
}

void EventCollector::on_delete(int32_t id, void *user_data) {
  TrackerEvent e;
  e.type = EventType::Delete;
  e.id = id;
  static_cast<EventCollector *>(user_data)->events.push_back(std::move(e));
}

const std::vector<std::string> &debug_view_names() {
  static const std::vector<std::string> names = {"tracker->silhouette",
                                                 "tracker->fragments",
                                                 "tracker->objects",
                                                 "tracker->velocity",
                                                 "tracker->trace",
                                                 "bg->background",
                                                 "bg->foreground",
                                                 "bg->edges",
                                                 "bg->diff",
                                                 "bg->diff_edges",
                                                 "bg->foreground_edges",
                                                 "bg->foreground_update"};
  return names;
}

cv::Mat place_in_frame(const ix_image *img, int32_t ch, cv::Size canvas) {
  cv::Mat out = cv::Mat::zeros(canvas, CV_8UC1);
  cv::Point origin;
  const cv::Mat crop = copy_image_channel(img, ch, &origin);
  const cv::Rect at(origin, crop.size());
  // Clips to the canvas. A 10x10 crop at (-3, 5) gives an inside rectangle at (0, 5), 7 wide, and
  // the copy then starts at column 3 of the crop. An empty crop has area 0 and leaves the canvas
  // black.
  const cv::Rect inside = at & cv::Rect(cv::Point(0, 0), canvas);
  if (inside.area() > 0)
    crop(cv::Rect(inside.tl() - at.tl(), inside.size())).copyTo(out(inside));
  return out;
}

int save_debug_views(const std::string &dir, int64_t frame, cv::Size frame_size, bool normalize,
                     std::string *error) {
  int written = 0;
  for (const std::string &name : debug_view_names()) {
    ix_watch_entry entry{};
    if (!ix_watch_find(name.c_str(), &entry) || entry.kind != IX_WATCH_IMAGE ||
        entry.address == nullptr)
      continue;
    // The watched field is an ix_image * (the tracker may replace the image).
    const ix_image *img = *static_cast<ix_image *const *>(entry.address);
    if (img == nullptr)
      continue;
    std::string base = name;
    const size_t arrow = base.find("->");
    if (arrow != std::string::npos)
      base.replace(arrow, 2, ".");
    const int32_t channels = ix_image_get_channels(img);
    // The upper limit of 30 keeps 1 << lod within an int.
    const int lod = std::clamp(ix_image_get_lod(img), 0, 30);
    // Rounds up, so that a partial last column or row keeps its pixel: width 1921 at level 2 gives
    // (1921 + 3) >> 2 = 481.
    const cv::Size canvas((frame_size.width + (1 << lod) - 1) >> lod,
                          (frame_size.height + (1 << lod) - 1) >> lod);
    for (int32_t ch = 0; ch < channels; ++ch) {
      cv::Mat picture = place_in_frame(img, ch, canvas);
      // The range is taken from the whole canvas, black surroundings included, and separately for
      // each channel and frame, so grey levels cannot be compared between files.
      if (normalize)
        cv::normalize(picture, picture, 0, 255, cv::NORM_MINMAX);
      char file[64];
      std::snprintf(file, sizeof file, "%06lld_", static_cast<long long>(frame));
      std::string path = dir + "/" + file + base;
      if (channels > 1)
        path += "_c" + std::to_string(ch);
      path += ".png";
      // The first failure ends the call; pictures saved before it stay on disk.
      if (!cv::imwrite(path, picture)) {
        *error = "cannot write " + path;
        return -1;
      }
      ++written;
    }
  }
  return written;
}

} // namespace swtrack
