/*
 * The motion mask a camera host hands the tracker: a binary image (0 / 255)
 * of the pixels that moved in this frame, built upstream of the library.
 */
#ifndef SHARDWATCH_TRACK_MOTION_H
#define SHARDWATCH_TRACK_MOTION_H

#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>

namespace swtrack {

class MotionDetector {
public:
  virtual ~MotionDetector() = default;
  // grey: CV_8UC1, the same size on every call; time_ns: the frame's
  // timestamp (only the builtin detector uses it). Returns CV_8UC1 0 / 255.
  virtual cv::Mat apply(const cv::Mat &grey, uint64_t time_ns = 0) = 0;
};

// What is done to a raw motion mask before the tracker sees it, in this
// order: an opening with an open_size square; a join of pieces above one
// another (join_pieces, join_height > 1); a closing with a close_size square
// (<= 1: none); then every 8-connected piece of fewer than min_area pixels
// is cleared (0: none).
struct MaskCleaning {
  int open_size = 3;
  int join_height = 1;
  int join_min_area = 0;
  int close_size = 1;
  int min_area = 0;
};

// OpenCV's MOG2 settings. learning_rate < 0 lets MOG2 choose (1 / history);
// shadow_threshold is MOG2's darkening ratio above which a darker pixel of
// the background's colour is shadow.
struct Mog2Settings {
  int history = 500;
  double var_threshold = 16.0;
  double learning_rate = -1.0;
  double shadow_threshold = 0.5;
};

// OpenCV's MOG2 background subtractor with shadow detection; the pixels it
// marks as shadow (127) are not motion. The mask is then cleaned.
std::unique_ptr<MotionDetector> make_mog2_motion(const Mog2Settings &settings,
                                                 const MaskCleaning &cleaning);
// The same with the default learning rate and shadow threshold, opened only.
std::unique_ptr<MotionDetector> make_mog2_motion(int history, double var_threshold, int open_size);

// The library's detector (shardwatch_motion): Sigma-Delta background in
// integers; absorb_s, gain and shadow_ratio as in shardwatch_motion_config,
// the rest its defaults. The cleaning runs inside the library with the same
// opening, closing and piece removal. Null when the library refuses the
// settings or the size (it logs why). The defaults here are the library's
// (shardwatch_motion_get_default_config), and the tool's opening is the
// pipeline's: without flags the masks are those of the pipeline's own
// detector (shardwatch_pipeline_process), so both give the same tracks.
struct BuiltinSettings {
  double absorb_s = 10.0;
  double warm_up_s = 2.0;
  int gain = 4;
  double shadow_ratio = 0.7;
  int min_threshold = 0;
  int method = 0; // shardwatch_motion_config.method
};
std::unique_ptr<MotionDetector> make_builtin_motion(int width, int height,
                                                    const BuiltinSettings &settings,
                                                    const MaskCleaning &cleaning);

// |grey - previous grey| > threshold (grey levels), then cleaned. The first
// frame has no previous frame and gives an empty mask.
std::unique_ptr<MotionDetector> make_diff_motion(int threshold, const MaskCleaning &cleaning);
std::unique_ptr<MotionDetector> make_diff_motion(int threshold, int open_size);

// Morphological opening with a size x size square; size <= 1 returns the mask.
cv::Mat open_mask(const cv::Mat &mask, int size);

// Morphological closing with a size x size square; size <= 1 returns the mask.
cv::Mat close_mask(const cv::Mat &mask, int size);

// The mask with the gaps of up to join_height - 1 rows between its pieces of
// at least min_area pixels filled, column by column (a vertical closing of
// those pieces, zero beyond the border), and its smaller pieces left as they
// were. One person's mask falls apart at rows where clothes match the
// background; people side by side are not joined, and noise specks smaller
// than min_area join nothing. join_height <= 1 returns the mask.
cv::Mat join_pieces(const cv::Mat &mask, int join_height, int min_area);

// The default join of a frame `height` rows high: the nearest odd number to
// height / 64, at least 1 (9 at 576 rows), and pieces of at least
// (height / 128)^2 pixels (20 at 576 rows). See main.cpp.
void default_join(int height, int *join_height, int *join_min_area);

// The mask without its 8-connected pieces of fewer than min_area set pixels;
// min_area <= 1 returns the mask.
cv::Mat drop_small_pieces(const cv::Mat &mask, int min_area);

// open_mask, close_mask and drop_small_pieces in that order.
cv::Mat clean_mask(const cv::Mat &mask, const MaskCleaning &cleaning);

} // namespace swtrack

#endif
