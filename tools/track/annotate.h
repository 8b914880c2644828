/*
 * Draws the annotated frames: the original colour frame, each object's mask
 * tinted in a colour of its id, its box and its id (kept inside the frame), a
 * trail of its recent centroids, and a header line with the frame number and
 * time. A trail belongs to the id shown: it follows a renamed id (rename),
 * breaks where the id was not seen for a while instead of jumping, and fades
 * out after its object ends.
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

// The frame as 8-bit BGR (grey, BGRA and 16-bit frames converted).
cv::Mat to_bgr8(const cv::Mat &frame);

// The box of a label whose text starts at `at` (baseline left), moved
// inside a picture of that size.
cv::Rect label_rect(cv::Size picture, const std::string &text, cv::Point at, double scale);
// The label text in ink on a box of fill (a box from label_rect).
void draw_label_at(cv::Mat &img, const cv::Rect &box, const std::string &text,
                   const cv::Scalar &fill, const cv::Scalar &ink, double scale);
// label_rect and draw_label_at: text at `at`, kept inside the picture.
void draw_label(cv::Mat &img, const std::string &text, cv::Point at, const cv::Scalar &fill,
                const cv::Scalar &ink, double scale);

struct DrawnObject {
  int32_t id = 0;
  cv::Mat mask; // CV_8UC1 crop, nonzero = set
  cv::Point origin;
  MaskStats stats;
};

struct TrailSettings {
  double length_s = 4.0; // a trail shows this much of the past, fainter with age
  double fade_s = 2.0;   // after its id was last seen, a trail fades out over this time
  double gap_s = 0.6;    // points further apart in time are not joined
};

class Annotator {
public:
  explicit Annotator(const TrailSettings &trails = TrailSettings()) : settings_(trails) {}

  // Records this frame's centroids in the trails and returns the annotated
  // BGR frame. frame: the input frame as read; frame_number from 1; time_s
  // the frame's time in seconds (increasing).
  cv::Mat draw(const cv::Mat &frame, const std::vector<DrawnObject> &objects, int64_t frame_number,
               double time_s);
  // The object shown as `from` is shown as `to` from now on: the trail goes
  // with it (merged in time with a trail `to` already had).
  void rename(int32_t from, int32_t to);
  // Ids that have a trail (drawn or fading).
  size_t trails() const { return trails_.size(); }

private:
  struct Point {
    double t;
    cv::Point p;
  };
  struct Trail {
    std::deque<Point> points;
    double last_seen = 0;
  };
  TrailSettings settings_;
  std::map<int32_t, Trail> trails_;
};

} // namespace swtrack

#endif
