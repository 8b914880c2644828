/*
 * What the tool writes for the tracker's events: JSON lines and the
 * MOTChallenge text format. Pure functions from values to lines, so that the
 * formats are tested without a tracker.
 */
#ifndef SHARDWATCH_TRACK_OUTPUTS_H
#define SHARDWATCH_TRACK_OUTPUTS_H

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

// The set pixels of an object's mask, in frame pixels (0-based).
struct MaskStats {
  int64_t area = 0;     // set pixels; 0: the mask is empty and the rest is unset
  cv::Rect box;         // bounding box of the set pixels
  cv::Point2d centroid; // mean position of the set pixels
};

// crop: CV_8UC1, nonzero = set; origin: the frame position of crop's (0, 0).
MaskStats describe_mask(const cv::Mat &crop, cv::Point origin);

// One object event, in the host's units.
struct ObjectRecord {
  int32_t id = 0;
  MaskStats mask;
  double vx = 0, vy = 0; // pixels per second
  double stationary = 0; // seconds standing still
};

inline double q16_to_double(int32_t v) {
  return static_cast<double>(v) / 65536.0;
}

// JSON lines (no trailing newline). frame counts from 1; time in seconds.
std::string json_object(int64_t frame, double time_s, const ObjectRecord &object);
// type: "merge" or "split"; id: the object that carries on (merge) or split.
std::string json_group(int64_t frame, double time_s, const char *type, int32_t id,
                       const std::vector<int32_t> &ids);
std::string json_delete(int64_t frame, double time_s, int32_t id);

// MOTChallenge line "frame,id,left,top,width,height,1,-1,-1,-1" (no newline).
std::string mot_line(int64_t frame, int32_t id, const cv::Rect &box);

} // namespace swtrack

#endif
