#include "motion.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>

namespace swtrack {
namespace {

class Mog2Motion : public MotionDetector {
public:
  Mog2Motion(int history, double var_threshold, int open_size)
      : mog2_(cv::createBackgroundSubtractorMOG2(history, var_threshold, true)),
        open_size_(open_size) {}

  cv::Mat apply(const cv::Mat &grey) override {
    cv::Mat fg;
    mog2_->apply(grey, fg);
    // 255 = foreground, shadow value (127 by default) = shadow, 0 = background.
    cv::Mat moving = fg > mog2_->getShadowValue();
    return open_mask(moving, open_size_);
  }

private:
  cv::Ptr<cv::BackgroundSubtractorMOG2> mog2_;
  int open_size_;
};

class DiffMotion : public MotionDetector {
public:
  DiffMotion(int threshold, int open_size) : threshold_(threshold), open_size_(open_size) {}

  cv::Mat apply(const cv::Mat &grey) override {
    cv::Mat moving;
    if (previous_.empty() || previous_.size() != grey.size()) {
      moving = cv::Mat::zeros(grey.size(), CV_8UC1);
    } else {
      cv::Mat diff;
      cv::absdiff(grey, previous_, diff);
      moving = diff > threshold_;
    }
    grey.copyTo(previous_);
    return open_mask(moving, open_size_);
  }

private:
  cv::Mat previous_;
  int threshold_;
  int open_size_;
};

} // namespace

cv::Mat open_mask(const cv::Mat &mask, int size) {
  if (size <= 1)
    return mask;
  cv::Mat opened;
  cv::morphologyEx(mask, opened, cv::MORPH_OPEN,
                   cv::getStructuringElement(cv::MORPH_RECT, cv::Size(size, size)));
  return opened;
}

std::unique_ptr<MotionDetector> make_mog2_motion(int history, double var_threshold, int open_size) {
  return std::make_unique<Mog2Motion>(history, var_threshold, open_size);
}

std::unique_ptr<MotionDetector> make_diff_motion(int threshold, int open_size) {
  return std::make_unique<DiffMotion>(threshold, open_size);
}

} // namespace swtrack
