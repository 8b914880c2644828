/*
 * The motion mask a camera host hands the tracker: a binary image (0 / 255)
 * of the pixels that moved in this frame, built upstream of the library.
 */
#ifndef SHARDWATCH_TRACK_MOTION_H
#define SHARDWATCH_TRACK_MOTION_H

#include <memory>

#include <opencv2/core.hpp>

namespace swtrack {

class MotionDetector {
public:
  virtual ~MotionDetector() = default;
  // grey: CV_8UC1, the same size on every call. Returns CV_8UC1 0 / 255.
  virtual cv::Mat apply(const cv::Mat &grey) = 0;
};

// OpenCV's MOG2 background subtractor with shadow detection; the pixels it
// marks as shadow (127) are not motion. The mask is then opened.
std::unique_ptr<MotionDetector> make_mog2_motion(int history, double var_threshold, int open_size);

// |grey - previous grey| > threshold (grey levels), then opened. The first
// frame has no previous frame and gives an empty mask.
std::unique_ptr<MotionDetector> make_diff_motion(int threshold, int open_size);

// Morphological opening with a size x size square; size <= 1 returns the mask.
cv::Mat open_mask(const cv::Mat &mask, int size);

} // namespace swtrack

#endif
