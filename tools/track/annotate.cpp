/*
 * Paints tracked objects onto a copy of a video frame. Annotator::draw converts the frame to 8-bit
 * BGR, then layers mask tints, trails, boxes with ids and a header band in that order, so later
 * layers cover earlier ones. The trails are the state kept between calls, one per id: draw
 * extends, ages and erases them, and rename hands one to another id. Colours are computed from the
 * id alone, so an object keeps its colour from frame to frame without a table.
 */
#include "annotate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include <opencv2/imgproc.hpp>

namespace swtrack {

// Id 1 gives hue 0.618 * 180 = 111, id 2 gives 0.236 * 180 = 42: fmod keeps just the fraction of
// the turn.
cv::Scalar colour_for_id(int32_t id) {
  // Golden-ratio steps around the hue circle (OpenCV hue: 0..179).
  const double hue = std::fmod(static_cast<double>(id) * 0.618033988749895, 1.0) * 180.0;
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(hue, 220, 255));
  cv::Mat bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  const cv::Vec3b c = bgr.at<cv::Vec3b>(0, 0);
  return cv::Scalar(c[0], c[1], c[2]);
}

cv::Mat to_bgr8(const cv::Mat &frame) {
  cv::Mat f = frame;
  if (f.depth() != CV_8U) {
    // Dividing by 256 maps 16-bit values to 0..255; other depths are saturated without scaling.
    // The result goes to a new buffer, so the caller's frame keeps its pixels.
    f.convertTo(f, CV_8U, f.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
  }
  cv::Mat out;
  if (f.channels() == 1) {
    cv::cvtColor(f, out, cv::COLOR_GRAY2BGR);
  } else if (f.channels() == 4) {
    cv::cvtColor(f, out, cv::COLOR_BGRA2BGR);
  } else {
    // A real copy is needed: draw paints on the result and would otherwise paint on the caller's
    // frame.
    out = f.clone();
  }
  return out;
}

cv::Rect label_rect(cv::Size picture, const std::string &text, cv::Point at, double scale) {
  int baseline = 0;
  // draw_label_at repeats this rule and the padding; if they differ, the text no longer fits its
  // box.
  const int thickness = scale >= 0.6 ? 2 : 1;
  const cv::Size size =
      cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const int pad = 2;
  cv::Rect box(at.x, at.y - size.height - pad, size.width + 2 * pad,
               size.height + baseline + 2 * pad);
  // Inside the picture (a label wider than the picture starts at its left).
  box.x = std::max(0, std::min(box.x, picture.width - box.width));
  // The outer max wins when the box is taller than the picture, so the top of the label stays
  // visible.
  box.y = std::max(0, std::min(box.y, picture.height - box.height));
  return box;
}

void draw_label_at(cv::Mat &img, const cv::Rect &box, const std::string &text,
                   const cv::Scalar &fill, const cv::Scalar &ink, double scale) {
  int baseline = 0;
  const int thickness = scale >= 0.6 ? 2 : 1;
  const cv::Size size =
      cv::getTextSize(text, cv::FONT_HERSHEY_SIMPLEX, scale, thickness, &baseline);
  const int pad = 2;
  cv::rectangle(img, box, fill, cv::FILLED);
  cv::putText(img, text, cv::Point(box.x + pad, box.y + pad + size.height),
              cv::FONT_HERSHEY_SIMPLEX, scale, ink, thickness, cv::LINE_AA);
}

void draw_label(cv::Mat &img, const std::string &text, cv::Point at, const cv::Scalar &fill,
                const cv::Scalar &ink, double scale) {
  draw_label_at(img, label_rect(img.size(), text, at, scale), text, fill, ink, scale);
}

cv::Mat Annotator::draw(const cv::Mat &frame, const std::vector<DrawnObject> &objects,
                        int64_t frame_number, double time_s) {
  cv::Mat out = to_bgr8(frame);
  const cv::Rect whole(0, 0, out.cols, out.rows);

  for (const DrawnObject &o : objects) {
    const cv::Scalar colour = colour_for_id(o.id);
    // Tint the mask: the frame mixed with the id's colour.
    const cv::Rect crop(o.origin, o.mask.size());
    const cv::Rect inside = crop & whole;
    if (inside.area() > 0) {
      cv::Mat roi = out(inside);
      // The matching part of the mask: a crop at x = -3 is clipped to start at 0, so its first 3
      // columns are skipped.
      const cv::Mat m = o.mask(cv::Rect(inside.tl() - crop.tl(), inside.size()));
      cv::Mat tinted;
      cv::addWeighted(roi, 0.45, cv::Mat(roi.size(), roi.type(), colour), 0.55, 0, tinted);
      // roi is a view into out, so this writes the tint into the picture, and just where the mask
      // is set.
      tinted.copyTo(roi, m);
    }
    if (o.stats.area > 0) {
      Trail &trail = trails_[o.id];
      trail.points.push_back(
          {time_s, cv::Point(cvRound(o.stats.centroid.x), cvRound(o.stats.centroid.y))});
      trail.last_seen = time_s;
    }
  }

  // Trails: drop what is too old, then draw the segments in four strengths
  // (older and ended fainter), each strength blended once.
  constexpr int kLevels = 4;
  std::array<std::vector<std::pair<std::array<cv::Point, 2>, cv::Scalar>>, kLevels> segments;
  for (auto it = trails_.begin(); it != trails_.end();) {
    Trail &trail = it->second;
    while (!trail.points.empty() && time_s - trail.points.front().t > settings_.length_s) {
      trail.points.pop_front();
    }
    const double since = time_s - trail.last_seen;
    // Erasing returns the next iterator, which is why the loop header does not advance.
    if (trail.points.empty() || since > settings_.fade_s) {
      it = trails_.erase(it);
      continue;
    }
    const double fade = since <= 0 ? 1.0 : 1.0 - since / settings_.fade_s;
    const cv::Scalar colour = colour_for_id(it->first);
    for (size_t i = 1; i < trail.points.size(); ++i) {
      const Point &a = trail.points[i - 1];
      const Point &b = trail.points[i];
      if (b.t - a.t > settings_.gap_s) {
        continue;
      }
      // With length_s 4, a segment that ended 1 s ago has age 0.75 and strength 0.25 + 0.5625 =
      // 0.81 at full fade, which is level 3.
      const double age = 1.0 - (time_s - b.t) / settings_.length_s;
      const double strength = std::clamp(fade * (0.25 + 0.75 * age), 0.0, 1.0);
      const int level = std::min(kLevels - 1, static_cast<int>(strength * kLevels));
      segments[static_cast<size_t>(level)].push_back({{a.p, b.p}, colour});
    }
    ++it;
  }
  for (int level = 0; level < kLevels; ++level) {
    const auto &list = segments[static_cast<size_t>(level)];
    if (list.empty()) {
      continue;
    }
    // Drawing on a copy and blending once keeps crossing segments of one level from adding up.
    cv::Mat layer = out.clone();
    for (const auto &[ends, colour] : list) {
      cv::line(layer, ends[0], ends[1], colour, 2, cv::LINE_AA);
    }
    const double alpha = (level + 1.0) / kLevels;
    cv::addWeighted(layer, alpha, out, 1.0 - alpha, 0, out);
  }

  for (const DrawnObject &o : objects) {
    if (o.stats.area == 0) {
      continue;
    }
    const cv::Scalar colour = colour_for_id(o.id);
    cv::rectangle(out, o.stats.box, colour, 2);
    draw_label(out, std::to_string(o.id), cv::Point(o.stats.box.x - 1, o.stats.box.y - 3), colour,
               cv::Scalar(0, 0, 0), 0.5);
  }

  char header[96];
  std::snprintf(header, sizeof header, "frame %lld   %.3f s   %zu objects",
                static_cast<long long>(frame_number), time_s, objects.size());
  int baseline = 0;
  const cv::Size size = cv::getTextSize(header, cv::FONT_HERSHEY_SIMPLEX, 0.6, 1, &baseline);
  // Clipped to the picture, because a region reaching outside the image makes OpenCV throw.
  const cv::Rect band(0, 0, std::min(out.cols, size.width + 12),
                      std::min(out.rows, size.height + baseline + 10));
  cv::Mat roi = out(band);
  cv::addWeighted(roi, 0.35, cv::Mat(roi.size(), roi.type(), cv::Scalar(0, 0, 0)), 0.65, 0, roi);
  cv::putText(out, header, cv::Point(6, 5 + size.height), cv::FONT_HERSHEY_SIMPLEX, 0.6,
              cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
  return out;
}

void Annotator::rename(int32_t from, int32_t to) {
  if (from == to) {
    return;
  }
  const auto it = trails_.find(from);
  if (it == trails_.end()) {
    return;
  }
  // Taken out before the erase, which destroys the entry. The target may be created empty by the
  // lookup below.
  Trail moved = std::move(it->second);
  trails_.erase(it);
  Trail &target = trails_[to];
  std::deque<Point> merged;
  std::merge(target.points.begin(), target.points.end(), moved.points.begin(), moved.points.end(),
             std::back_inserter(merged), [](const Point &a, const Point &b) { return a.t < b.t; });
  target.points = std::move(merged);
  target.last_seen = std::max(target.last_seen, moved.last_seen);
}

} // namespace swtrack
