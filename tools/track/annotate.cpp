#include "annotate.h"

#include <cmath>
#include <string>

#include <opencv2/imgproc.hpp>

namespace swtrack {

cv::Scalar colour_for_id(int32_t id) {
  // Golden-ratio steps around the hue circle (OpenCV hue: 0..179).
  const double hue = std::fmod(static_cast<double>(id) * 0.618033988749895, 1.0) * 180.0;
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 220, 255));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return cv::Scalar(c[0], c[1], c[2]);
}

cv::Mat Annotator::draw(const cv::Mat &grey, const std::vector<DrawnObject> &objects) {
  cv::Mat out;
  cv::cvtColor(grey, out, cv::COLOR_GRAY2BGR);
  const cv::Rect frame(0, 0, out.cols, out.rows);

  for (const DrawnObject &o : objects) {
    const cv::Scalar colour = colour_for_id(o.id);
    // Tint the mask: half frame, half the id's colour.
    const cv::Rect crop(o.origin, o.mask.size());
    const cv::Rect inside = crop & frame;
    if (inside.area() > 0) {
      cv::Mat roi = out(inside);
      const cv::Mat m = o.mask(cv::Rect(inside.tl() - crop.tl(), inside.size()));
      cv::Mat tinted;
      cv::addWeighted(roi, 0.5, cv::Mat(roi.size(), roi.type(), colour), 0.5, 0, tinted);
      tinted.copyTo(roi, m);
    }
    if (o.stats.area > 0) {
      auto &trail = trails_[o.id];
      trail.emplace_back(cvRound(o.stats.centroid.x), cvRound(o.stats.centroid.y));
      while (trail.size() > trail_length_)
        trail.pop_front();
    }
  }
  for (const auto &[id, trail] : trails_) {
    const cv::Scalar colour = colour_for_id(id);
    for (size_t i = 1; i < trail.size(); ++i)
      cv::line(out, trail[i - 1], trail[i], colour, 2, cv::LINE_AA);
  }
  for (const DrawnObject &o : objects) {
    if (o.stats.area == 0)
      continue;
    const cv::Scalar colour = colour_for_id(o.id);
    cv::rectangle(out, o.stats.box, colour, 2);
    const std::string label = std::to_string(o.id);
    int baseline = 0;
    const cv::Size size = cv::getTextSize(label, cv::FONT_HERSHEY_SIMPLEX, 0.5, 1, &baseline);
    cv::Point at(o.stats.box.x, o.stats.box.y - 3);
    if (at.y - size.height < 0)
      at.y = o.stats.box.y + size.height + 3;
    cv::rectangle(out, cv::Rect(at.x, at.y - size.height - 2, size.width + 4, size.height + 4),
                  colour, cv::FILLED);
    cv::putText(out, label, cv::Point(at.x + 2, at.y), cv::FONT_HERSHEY_SIMPLEX, 0.5,
                cv::Scalar(0, 0, 0), 1, cv::LINE_AA);
  }
  return out;
}

} // namespace swtrack
