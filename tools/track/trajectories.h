/*
 * One picture of a whole run: every reported track's path over the scene's
 * background, in its id's colour, with its id at its start and at its end.
 *
 * The background is learned here from the colour frames: the per-pixel
 * median of up to 15 frames spread evenly over the whole run (every frame at
 * first; when 16 are held, every other one is dropped and the spacing
 * doubles), so that memory stays bounded on a live run and people who pass
 * leave no ghost, where a running mean would smear them in. The picture is
 * drawn on it dimmed, so that the paths stand out.
 */
#ifndef SHARDWATCH_TRACK_TRAJECTORIES_H
#define SHARDWATCH_TRACK_TRAJECTORIES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

class TrajectoryPicture {
public:
  // frame: the input frame as read (converted to BGR8 here).
  void learn(const cv::Mat &frame);
  // Where the reported id was in frame `frame` (its box's bottom centre: on a
  // ground plane, where the object stands).
  void add(int64_t frame, int32_t id, cv::Point2d at);
  size_t tracks() const { return paths_.size(); }
  // The picture (BGR8 of the frames' size); empty before the first learn.
  cv::Mat render() const;

private:
  struct Point {
    int64_t frame;
    cv::Point2d at;
  };
  cv::Mat background() const;

  std::vector<cv::Mat> samples_; // CV_8UC3, evenly spaced frames
  int64_t seen_ = 0;             // frames offered to learn()
  int64_t spacing_ = 1;          // frames between samples
  std::map<int32_t, std::vector<Point>> paths_;
};

} // namespace swtrack

#endif
