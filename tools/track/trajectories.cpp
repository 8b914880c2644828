#include "trajectories.h"

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "annotate.h"

namespace swtrack {

void TrajectoryPicture::learn(const cv::Mat &frame) {
  constexpr size_t kMaxSamples = 16;
  if (seen_++ % spacing_ != 0) {
    return;
  }
  const cv::Mat bgr = to_bgr8(frame);
  if (!samples_.empty() && samples_.front().size() != bgr.size()) {
    return;
  }
  samples_.push_back(bgr.isContinuous() ? bgr : bgr.clone());
  if (samples_.size() == kMaxSamples) {
    std::vector<cv::Mat> kept;
    for (size_t i = 0; i < samples_.size(); i += 2) {
      kept.push_back(samples_[i]);
    }
    samples_ = std::move(kept);
    spacing_ *= 2;
  }
}

cv::Mat TrajectoryPicture::background() const {
  if (samples_.empty()) {
    return cv::Mat();
  }
  cv::Mat out(samples_.front().size(), CV_8UC3);
  const size_t n = samples_.size();
  const size_t bytes = out.total() * 3;
  std::vector<uint8_t> v(n);
  std::vector<const uint8_t *> src(n);
  for (size_t k = 0; k < n; ++k) {
    src[k] = samples_[k].ptr<uint8_t>(0);
  }
  uint8_t *dst = out.ptr<uint8_t>(0);
  for (size_t i = 0; i < bytes; ++i) {
    for (size_t k = 0; k < n; ++k) {
      v[k] = src[k][i];
    }
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n / 2), v.end());
    dst[i] = v[n / 2];
  }
  return out;
}

void TrajectoryPicture::add(int64_t frame, int32_t id, cv::Point2d at) {
  paths_[id].push_back({frame, at});
}

cv::Mat TrajectoryPicture::render() const {
  const cv::Mat bg = background();
  if (bg.empty()) {
    return cv::Mat();
  }
  cv::Mat out;
  // Dimmed and half grey: the scene reads, the colours of the paths stand out.
  cv::Mat grey, grey3;
  cv::cvtColor(bg, grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, grey3, cv::COLOR_GRAY2BGR);
  cv::addWeighted(bg, 0.3, grey3, 0.3, 0, out);

  // Points of one id more than this many frames apart are not joined (the id
  // was gone in between).
  constexpr int64_t kGapFrames = 5;
  const int thickness = std::max(2, out.cols / 400);
  for (const auto &[id, path] : paths_) {
    const cv::Scalar colour = colour_for_id(id);
    // Each stretch without a gap is drawn smoothed by a centred mean of up to
    // five points: a box's bottom edge jitters by a few pixels a frame.
    std::vector<cv::Point2d> run;
    auto flush = [&]() {
      std::vector<cv::Point> smooth;
      const int n = static_cast<int>(run.size());
      for (int i = 0; i < n; ++i) {
        const int lo = std::max(0, i - 2), hi = std::min(n - 1, i + 2);
        cv::Point2d sum(0, 0);
        for (int k = lo; k <= hi; ++k) {
          sum += run[static_cast<size_t>(k)];
        }
        sum /= static_cast<double>(hi - lo + 1);
        smooth.emplace_back(cvRound(sum.x), cvRound(sum.y));
      }
      if (smooth.size() >= 2) {
        // A dark edge first: the path reads on a bright road as on grass.
        cv::polylines(out, smooth, false, cv::Scalar(20, 20, 20), thickness + 2, cv::LINE_AA);
        cv::polylines(out, smooth, false, colour, thickness, cv::LINE_AA);
      }
      run.clear();
    };
    for (size_t i = 0; i < path.size(); ++i) {
      if (i > 0 && path[i].frame - path[i - 1].frame > kGapFrames) {
        flush();
      }
      run.push_back(path[i].at);
    }
    flush();
    const cv::Point start(cvRound(path.front().at.x), cvRound(path.front().at.y));
    const cv::Point end(cvRound(path.back().at.x), cvRound(path.back().at.y));
    // Start: a hollow ring; end: a filled dot.
    cv::circle(out, start, thickness + 3, colour, 2, cv::LINE_AA);
    cv::circle(out, end, thickness + 3, colour, cv::FILLED, cv::LINE_AA);
  }
  // Labels last, so that no path covers one; each where it covers no label
  // placed before it (right or left of its point, then further up or down),
  // else at the first place.
  std::vector<cv::Rect> placed;
  auto place = [&](const std::string &text, cv::Point at, const cv::Scalar &fill,
                   const cv::Scalar &ink) {
    constexpr double kScale = 0.45;
    const cv::Rect first = label_rect(out.size(), text, at + cv::Point(6, -6), kScale);
    cv::Rect chosen = first;
    bool found = false;
    for (int step = 0; step < 4 && !found; ++step) {
      for (int side : {1, -1}) {
        for (int dir : {-1, 1}) {
          const int dx = side > 0 ? 6 : -first.width - 6;
          const int dy = dir < 0 ? -6 - step * first.height : 6 + first.height * (step + 1);
          const cv::Rect r = label_rect(out.size(), text, at + cv::Point(dx, dy), kScale);
          bool free = true;
          for (const cv::Rect &p : placed) {
            free = free && (r & p).area() == 0;
          }
          if (free) {
            chosen = r;
            found = true;
            break;
          }
        }
        if (found) {
          break;
        }
      }
    }
    placed.push_back(chosen);
    draw_label_at(out, chosen, text, fill, ink, kScale);
  };
  for (const auto &[id, path] : paths_) {
    const cv::Scalar colour = colour_for_id(id);
    const std::string label = std::to_string(id);
    const cv::Point start(cvRound(path.front().at.x), cvRound(path.front().at.y));
    const cv::Point end(cvRound(path.back().at.x), cvRound(path.back().at.y));
    place(label, start, cv::Scalar(30, 30, 30), colour);
    if (path.size() > 1 && cv::norm(end - start) > 20) {
      place(label, end, colour, cv::Scalar(0, 0, 0));
    }
  }
  return out;
}

} // namespace swtrack
