/*
 * Turns grey frames into 0 / 255 motion masks, by OpenCV's MOG2, by the library's own detector or
 * by the difference to the previous frame. The factories at the end pick the class and hand it the
 * settings. The MOG2 and difference detectors make a raw mask and pass it through clean_mask(),
 * which opens, joins, closes and then drops small pieces; the builtin one has the library clean
 * its mask. Each detector carries state from one call to the next, so frames must come in order
 * and each stream needs a detector of its own.
 */
#include "motion.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

#include "ix.h"
#include "shardwatch/motion.h"

namespace swtrack {
namespace {

class Mog2Motion : public MotionDetector {
public:
  Mog2Motion(const Mog2Settings &settings, const MaskCleaning &cleaning)
      : mog2_(cv::createBackgroundSubtractorMOG2(settings.history, settings.var_threshold, true)),
        learning_rate_(settings.learning_rate), cleaning_(cleaning) {
    // The factory function has no parameter for this threshold, so it is set afterwards; shadow
    // detection itself is switched on by the true above.
    mog2_->setShadowThreshold(settings.shadow_threshold);
  }

  cv::Mat apply(const cv::Mat &grey, uint64_t) override {
    cv::Mat fg;
    mog2_->apply(grey, fg, learning_rate_);
    // 255 = foreground, shadow value (127 by default) = shadow, 0 = background.
    cv::Mat moving = fg > mog2_->getShadowValue();
    return clean_mask(moving, cleaning_);
  }

private:
  cv::Ptr<cv::BackgroundSubtractorMOG2> mog2_;
  double learning_rate_;
  MaskCleaning cleaning_;
};

class DiffMotion : public MotionDetector {
public:
  DiffMotion(int threshold, const MaskCleaning &cleaning)
      : threshold_(threshold), cleaning_(cleaning) {}

  cv::Mat apply(const cv::Mat &grey, uint64_t) override {
    cv::Mat moving;
    // With no previous frame, or one of another size, there is nothing to compare: the mask is
    // empty and this frame becomes the reference.
    if (previous_.empty() || previous_.size() != grey.size()) {
      moving = cv::Mat::zeros(grey.size(), CV_8UC1);
    } else {
      cv::Mat diff;
      cv::absdiff(grey, previous_, diff);
      // Strictly greater: with a threshold of 25, a change of 25 levels is still no motion and 26
      // is.
      moving = diff > threshold_;
    }
    // A real copy, not a shared header: the caller may read its next frame into the same buffer,
    // and the difference would then be zero everywhere.
    grey.copyTo(previous_);
    return clean_mask(moving, cleaning_);
  }

private:
  cv::Mat previous_;
  int threshold_;
  MaskCleaning cleaning_;
};

class BuiltinMotion : public MotionDetector {
public:
  // Takes ownership of the handle and deletes it in the destructor. Copying is disabled because
  // two owners would delete it twice.
  explicit BuiltinMotion(shardwatch_motion *m) : m_(m) {}
  ~BuiltinMotion() override { shardwatch_motion_delete(m_); }
  BuiltinMotion(const BuiltinMotion &) = delete;
  BuiltinMotion &operator=(const BuiltinMotion &) = delete;

  cv::Mat apply(const cv::Mat &grey, uint64_t time_ns) override {
    ix_image *frame = ix_image_import(time_ns, IX_FORMAT_MONO, IX_TYPE_UINT8,
                                      static_cast<uint32_t>(grey.cols),
                                      static_cast<uint32_t>(grey.rows), grey.data, grey.step);
    const ix_image *mask = shardwatch_motion_apply(m_, frame);
    ix_image_delete(frame);
    // Filled with zeros first, because nothing is exported when the library returns no mask; the
    // frame then counts as one without motion.
    cv::Mat out(grey.size(), CV_8UC1, cv::Scalar(0));
    if (mask != nullptr)
      ix_image_export(mask, 0, out.data, out.step);
    return out;
  }

private:
  shardwatch_motion *m_;
};

// The other fields keep their defaults, which switch the join, the closing and the piece removal
// off.
MaskCleaning only_open(int open_size) {
  MaskCleaning c;
  c.open_size = open_size;
  return c;
}

// OpenCV's morphologyEx runs both steps with the same anchor, which for an
// even side is not the centre: its opening or closing with a 2 x 2 square
// (the default opening at 384 x 288) is the true one moved a pixel right and
// down. Here the dilation takes the erosion's square reflected (anchors
// size / 2 and size - 1 - size / 2), so the result is the exact opening or
// closing the library's clean-up makes, byte for byte (tested): the MOG2 and
// builtin masks get the same clean-up.
cv::Mat open_or_close(const cv::Mat &mask, int size, bool open, const cv::Scalar &outside) {
  const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size));
  // For size 2 the anchors are 1 and 0. Pixels 4 and 5 of a row erode to pixel 5, and the
  // dilation, looking one to the right, gives back 4 and 5; with anchor 1 twice it would give 5
  // and 6. For odd sizes both anchors are the centre.
  const cv::Point first(size / 2, size / 2), second(size - 1 - size / 2, size - 1 - size / 2);
  cv::Mat a, b;
  if (open) {
    cv::erode(mask, a, k, first, 1, cv::BORDER_CONSTANT, outside);
    cv::dilate(a, b, k, second, 1, cv::BORDER_CONSTANT, outside);
  } else {
    cv::dilate(mask, a, k, second, 1, cv::BORDER_CONSTANT, outside);
    cv::erode(a, b, k, first, 1, cv::BORDER_CONSTANT, outside);
  }
  return b;
}

} // namespace

cv::Mat open_mask(const cv::Mat &mask, int size) {
  if (size <= 1)
    return mask;
  // OpenCV's default border: the outside is neutral for both steps (an
  // opening does not eat pieces at the edge), as in the library's.
  return open_or_close(mask, size, true, cv::morphologyDefaultBorderValue());
}

cv::Mat close_mask(const cv::Mat &mask, int size) {
  if (size <= 1)
    return mask;
  // Zero beyond the border: a closing must not grow pieces out of the edge.
  return open_or_close(mask, size, false, cv::Scalar(0));
}

cv::Mat join_pieces(const cv::Mat &mask, int join_height, int min_area) {
  if (join_height <= 1)
    return mask;
  cv::Mat closed;
  // Small pieces are taken out before the closing, so that a speck cannot bridge a gap. The
  // element is one column wide, so nothing grows sideways.
  cv::morphologyEx(drop_small_pieces(mask, min_area), closed, cv::MORPH_CLOSE,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(1, join_height)),
                   cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  // Puts back what the steps above removed: the small pieces, and set pixels near the top and
  // bottom edge, which the erosion clears because it sees zeros beyond the border.
  cv::bitwise_or(closed, mask, closed);
  return closed;
}

void default_join(int height, int *join_height, int *join_min_area) {
  // Odd: the structuring element is centred.
  *join_height = std::max(1, 2 * static_cast<int>(std::lround((height / 64.0 - 1.0) / 2.0)) + 1);
  // The area grows with the square of the height: 5 px at 288 rows, 20 at 576, 71 at 1080.
  const double side = height / 128.0;
  *join_min_area = static_cast<int>(std::lround(side * side));
}

cv::Mat drop_small_pieces(const cv::Mat &mask, int min_area) {
  if (min_area <= 1)
    return mask;
  cv::Mat labels, stats, centroids;
  const int n = cv::connectedComponentsWithStats(mask, labels, stats, centroids, 8, CV_32S);
  // One entry per label, so the pass over the image is a plain lookup. Label 0 is the background
  // and keeps its 0, which is why the loop starts at 1.
  std::vector<uint8_t> keep(static_cast<size_t>(n), 0);
  for (int i = 1; i < n; ++i)
    keep[static_cast<size_t>(i)] = stats.at<int>(i, cv::CC_STAT_AREA) >= min_area ? 255 : 0;
  cv::Mat out(mask.size(), CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    const int *l = labels.ptr<int>(y);
    uint8_t *o = out.ptr<uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x)
      o[x] = keep[static_cast<size_t>(l[x])];
  }
  return out;
}

cv::Mat clean_mask(const cv::Mat &mask, const MaskCleaning &cleaning) {
  // Opening first, so that noise is gone before anything is joined; the area is tested last, on
  // pieces as the join and the closing left them.
  const cv::Mat joined = join_pieces(open_mask(mask, cleaning.open_size), cleaning.join_height,
                                     cleaning.join_min_area);
  return drop_small_pieces(close_mask(joined, cleaning.close_size), cleaning.min_area);
}

std::unique_ptr<MotionDetector> make_mog2_motion(const Mog2Settings &settings,
                                                 const MaskCleaning &cleaning) {
  return std::make_unique<Mog2Motion>(settings, cleaning);
}

std::unique_ptr<MotionDetector> make_mog2_motion(int history, double var_threshold, int open_size) {
  Mog2Settings s;
  s.history = history;
  s.var_threshold = var_threshold;
  return make_mog2_motion(s, only_open(open_size));
}

std::unique_ptr<MotionDetector> make_builtin_motion(int width, int height,
                                                    const BuiltinSettings &settings,
                                                    const MaskCleaning &cleaning) {
  // Starts from the library's defaults for this size, so fields not set below keep them. Of the
  // cleaning, only the opening, the closing and the smallest area are passed on; the join fields
  // are not read here.
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config(width, height, &c);
  c.absorb_ms = static_cast<int32_t>(std::lround(settings.absorb_s * 1000.0));
  // The warm-up is held to the absorb time at most: 2 s with an absorb time of 1 s is passed on as
  // 1000 ms.
  c.warm_up_ms = std::min(static_cast<int32_t>(std::lround(settings.warm_up_s * 1000.0)),
                          c.absorb_ms);
  c.gain = settings.gain;
  c.min_threshold = settings.min_threshold;
  c.shadow_ratio = static_cast<float>(settings.shadow_ratio);
  // The tool's "none" may be 0 or less; the library is given 1 for that, a square that changes
  // nothing.
  c.open_size = std::max(1, cleaning.open_size);
  c.close_size = std::max(1, cleaning.close_size);
  c.min_area = std::max(0, cleaning.min_area);
  c.method = settings.method;
  shardwatch_motion *m = shardwatch_motion_create(width, height, &c);
  // Passed on as null so that the caller can report the refusal; a BuiltinMotion therefore always
  // holds a valid handle.
  if (m == nullptr)
    return nullptr;
  return std::make_unique<BuiltinMotion>(m);
}

std::unique_ptr<MotionDetector> make_diff_motion(int threshold, const MaskCleaning &cleaning) {
  return std::make_unique<DiffMotion>(threshold, cleaning);
}

std::unique_ptr<MotionDetector> make_diff_motion(int threshold, int open_size) {
  return make_diff_motion(threshold, only_open(open_size));
}

} // namespace swtrack
