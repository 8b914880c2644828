/*
 * Draws the annotated frames: the grey frame as colour, each object's mask
 * tinted in a colour of its id, its box, its id and a trail of its recent
 * centroids.
 */
#ifndef SHARDWATCH_TRACK_ANNOTATE_H
#define SHARDWATCH_TRACK_ANNOTATE_H

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

#include "outputs.h"

namespace swtrack {

// A colour (BGR) for an id; neighbouring ids get distant hues.
cv::Scalar colour_for_id(int32_t id);

struct DrawnObject {
  int32_t id = 0;
  cv::Mat mask; // CV_8UC1 crop, nonzero = set
  cv::Point origin;
  MaskStats stats;
};

class Annotator {
public:
  explicit Annotator(size_t trail_length = 40) : trail_length_(trail_length) {}

  // Records this frame's centroids in the trails and returns the annotated
  // BGR frame.
  cv::Mat draw(const cv::Mat &grey, const std::vector<DrawnObject> &objects);
  // The object ended: its trail is dropped.
  void forget(int32_t id) { trails_.erase(id); }

private:
  size_t trail_length_;
  std::map<int32_t, std::deque<cv::Point>> trails_;
};

} // namespace swtrack

#endif
