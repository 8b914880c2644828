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
// not given: the odd size nearest a twelfth of the person prior P = S / 19
// (pipeline.h), with S the mean side of the largest 4:3 frame (3:4 when
// upright) inside the view. A wider view shows more of the scene beside,
// not larger people, and a square opening must keep what is thin in
// either direction, so it takes the smaller guess: S = sqrt(width x height)
// for a 4:3 view, 960 x 720 of a 1280 x 720 one. Where the odd size is 1 (no
// opening) while P / 12 is at least a pixel, 2, the least opening that
// does anything: it clears the mask's specks and lines one pixel wide,
// which sensor noise and the codec's edges leave at every view size. 2 at
// 384 x 288, 3 at 640 x 480, 768 x 576 and 1280 x 720, 5 at 1920 x 1080;
// 1 for views under about 228 px of mean side.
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
