/*
 * Host-side boxes for the MOT and annotation outputs (never fed back to the
 * tracker). Two refinements of the box of an object's mask:
 *
 * - Column trimming: edge columns of the mask holding fewer than a fraction
 *   of its fullest column's pixels (a shadow, an arm, a bag) are left out.
 * - Group splitting: the tracker makes one object of people walking close
 *   together. The host learns how wide a single person is at each image row
 *   (least squares of box width against the box's bottom row, from single,
 *   well-separated, upright objects: on a ground plane a person's image size
 *   is linear in the row of their feet). A mask much wider than that is
 *   reported as k boxes, k = round(width / typical width), cut at the
 *   emptiest column near each of the equal-width cuts; each box is the bounding
 *   box of the mask's pixels between its cuts. Each box takes the id, among
 *   the object's own and its remembered members' (IdRestorer), whose
 *   predicted position (bottom centre of its last box moved by its last
 *   velocity as a single object) is nearest to the box's bottom centre, nearest pairs first; boxes
 * left over get ids of their own, kept while the object lives.
 */
#ifndef SHARDWATCH_TRACK_BOX_REFINE_H
#define SHARDWATCH_TRACK_BOX_REFINE_H

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

// The bounding box (frame pixels) of the mask's pixels, without the edge
// columns that hold fewer than fraction * (fullest column) pixels. fraction 0:
// the plain bounding box. Empty rectangle for an empty mask.
cv::Rect trim_columns(const cv::Mat &crop, cv::Point origin, double fraction);

// k boxes (frame pixels, left to right) of the mask cut into k column ranges;
// each cut is the emptiest column within a quarter of a slice's width of the
// equal-width cut. Empty slices are left out.
std::vector<cv::Rect> split_columns(const cv::Mat &crop, cv::Point origin, int k,
                                    double trim_fraction);

// Typical width of a single person by the row of the box's bottom.
class PersonWidth {
public:
  explicit PersonWidth(int64_t min_samples) : min_samples_(min_samples) {}
  void learn(const cv::Rect &box);
  // Typical width in pixels at bottom row `bottom`; 0 while fewer than
  // min_samples boxes were learned.
  double width_at(double bottom) const;
  int64_t samples() const { return n_; }

private:
  int64_t min_samples_;
  int64_t n_ = 0;
  double sy_ = 0, sw_ = 0, syy_ = 0, syw_ = 0;
};

// Nearest pairs first: for every slice (its box's bottom centre), the index
// of the candidate (expected position) it takes, or -1. Pairs farther than
// gate are not made.
std::vector<int> assign_nearest(const std::vector<cv::Point2d> &slices,
                                const std::vector<cv::Point2d> &candidates, double gate);

struct OutputBox {
  int32_t id = 0;
  cv::Rect box;       // frame pixels, inside the object's mask crop
  size_t object = 0;  // index of the object (in frame()'s argument) it is of
  bool slice = false; // one of the boxes of a split mask
};

// Boxes for a mask `width` pixels wide where a person is `typical` wide:
// round(width / typical) once width >= ratio * typical; an object split into
// two or more boxes in its previous frame (`before`) stays split down to
// (ratio - 0.5) typical widths, so that the boxes do not flicker. 1: no split.
int split_count(double width, double typical, double ratio, int before);

// One reported object of a frame.
struct FrameObject {
  int32_t id = 0;                  // reported id
  cv::Mat mask;                    // CV_8UC1 crop, nonzero = set
  cv::Point origin;                // frame position of the crop
  cv::Point2d velocity;            // pixels per second
  std::vector<int32_t> member_ids; // reported ids remembered inside it
};

class BoxRefiner {
public:
  // split_ratio: a mask at least this many typical widths wide is split (0:
  // never); trim_fraction: see trim_columns; min_samples: see PersonWidth.
  BoxRefiner(double split_ratio, double trim_fraction, int64_t min_samples, int frame_width);
  // The boxes to report for this frame's objects.
  // time: of the frame, s.
  std::vector<OutputBox> frame(const std::vector<FrameObject> &objects, double time);
  // The object reported as `id` ended (its members' positions are kept: they
  // may be reported again).
  void forget(int32_t id);
  const PersonWidth &person_width() const { return width_; }

private:
  double split_ratio_;
  double trim_fraction_;
  int frame_width_;
  PersonWidth width_;
  struct Seen {
    cv::Point2d foot; // bottom centre of the last box reported under the id
    cv::Point2d velocity;
    double time = 0;
  };
  std::map<int32_t, Seen> last_;                      // reported id -> where it was last
  std::map<int32_t, std::vector<int32_t>> extra_ids_; // object id -> ids of left-over boxes
  std::map<int32_t, int> split_;                      // object id -> boxes last frame
  int32_t next_extra_ = 1000000;
};

} // namespace swtrack

#endif
