/*
 * The glue between the tool and the library's C interface: the four
 * callbacks, which only copy what they receive (their pointers die with the
 * call), and the debug views read through the watch registry by name.
 */
#ifndef SHARDWATCH_TRACK_TRACKER_HOST_H
#define SHARDWATCH_TRACK_TRACKER_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ix.h"
#include "shardwatch.h"

namespace swtrack {

enum class EventType { Object, Merge, Split, Delete };

struct TrackerEvent {
  EventType type = EventType::Object;
  int32_t id = 0;
  std::vector<int32_t> ids; // merge, split
  cv::Mat mask;             // object: CV_8UC1 copy of the mask crop
  cv::Point origin;         // object: frame position of the crop
  int32_t vx = 0, vy = 0;   // object: Q16 pixels per second
  int32_t stationary = 0;   // object: Q16 seconds
};

// Copy of channel 0 of an ix image and its frame position.
cv::Mat copy_image_channel(const ix_image *img, int32_t ch, cv::Point *origin);

// Collects the events of one shardwatch_analyze (or reset) call. Pass
// collector as user_data with the four static callbacks.
class EventCollector {
public:
  std::vector<TrackerEvent> events;

  static void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
                        int32_t stationary, void *user_data);
  static void on_split(int32_t id, const int32_t *ids, int32_t count, void *user_data);
  static void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user_data);
  static void on_delete(int32_t id, void *user_data);
};

// The side of the square opening that cleans the motion mask when --open is
// not given: the pipeline's default for its own detector (pipeline.h, the
// motion block), so that the tool's masks, whichever detector makes them,
// are cleaned as a C host's would be.
int default_open_size(int width, int height);

// The watched debug images of a tracker and its background model.
const std::vector<std::string> &debug_view_names();

// Saves every watched image of debug_view_names() that is registered and
// not null as DIR/FFFFFF_NAME[_cK].png ("->" becomes "."; one file per
// channel, _cK only for images of several channels). Each picture is the
// frame (of `frame_size` at level 0, halved per pyramid level of the image)
// with the image placed at its frame position, so that crops line up.
// normalize stretches each picture to 0..255. Returns the number of files
// written; *error on failure.
int save_debug_views(const std::string &dir, int64_t frame, cv::Size frame_size, bool normalize,
                     std::string *error);

// img's channel ch drawn at its frame position into a black canvas of `canvas`
// size (parts outside are cut off).
cv::Mat place_in_frame(const ix_image *img, int32_t ch, cv::Size canvas);

} // namespace swtrack

#endif
