/*
 * Turns the masks of one frame's objects into the boxes to report, cutting a mask much wider than
 * one person into several. BoxRefiner::frame first trims every mask to a box, then lets lone
 * upright boxes teach PersonWidth and asks split_count how many people the width stands for. A
 * single box keeps the object's id; several come from split_columns and get their ids through
 * assign_nearest. Feet, velocities and box counts carry over between calls, so frames have to
 * arrive in time order.
 */
#include "box_refine.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace swtrack {

namespace {

// A split box's motion since its id's last box (at most kVelocityGap s ago)
// updates the id's velocity with this weight.
constexpr double kVelocityGap = 0.5;
constexpr double kVelocityWeight = 0.3;

// Pixels per column of rows [0, rows) of the crop's columns [x0, x1).
std::vector<int> column_counts(const cv::Mat &crop, int x0, int x1) {
  std::vector<int> counts(static_cast<size_t>(std::max(0, x1 - x0)), 0);
  for (int y = 0; y < crop.rows; ++y) {
    const uint8_t *row = crop.ptr<uint8_t>(y);
    for (int x = x0; x < x1; ++x)
      if (row[x] != 0)
        ++counts[static_cast<size_t>(x - x0)];
  }
  return counts;
}

// Bounding box (frame pixels) of the set pixels in crop columns [x0, x1),
// without edge columns under fraction of the fullest one.
cv::Rect box_of_columns(const cv::Mat &crop, cv::Point origin, int x0, int x1, double fraction) {
  const std::vector<int> counts = column_counts(crop, x0, x1);
  const int most = counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
  if (most == 0)
    return {};
  // The floor of 1 makes a fraction of 0 still drop empty edge columns. With 30 pixels in the
  // fullest column and a fraction of 0.25, 7.5 rounds up to 8. The fraction must not exceed 1,
  // since the fullest column is what stops both scans.
  const int least = std::max(1, static_cast<int>(std::ceil(fraction * most)));
  int left = 0, right = static_cast<int>(counts.size()) - 1;
  while (counts[static_cast<size_t>(left)] < least)
    ++left;
  while (counts[static_cast<size_t>(right)] < least)
    --right;
  // Rows are measured over the kept columns only, so a trimmed edge does not stretch the height.
  // Thin columns between the edges stay in.
  int top = crop.rows, bottom = -1;
  for (int y = 0; y < crop.rows; ++y) {
    const uint8_t *row = crop.ptr<uint8_t>(y);
    for (int x = x0 + left; x <= x0 + right; ++x)
      if (row[x] != 0) {
        top = std::min(top, y);
        bottom = y;
        break;
      }
  }
  return {origin.x + x0 + left, origin.y + top, right - left + 1, bottom - top + 1};
}

} // namespace

cv::Rect trim_columns(const cv::Mat &crop, cv::Point origin, double fraction) {
  return box_of_columns(crop, origin, 0, crop.cols, fraction);
}

std::vector<cv::Rect> split_columns(const cv::Mat &crop, cv::Point origin, int k,
                                    double trim_fraction) {
  std::vector<cv::Rect> boxes;
  const cv::Rect whole = trim_columns(crop, origin, trim_fraction);
  if (whole.empty() || k < 1)
    return boxes;
  const std::vector<int> counts = column_counts(crop, 0, crop.cols);
  const int x0 = whole.x - origin.x;
  const double slice = static_cast<double>(whole.width) / k;
  // For a width of 90 and k = 3, slices are 30 wide and the reach is 7, so the first cut is sought
  // 23 to 37 columns right of x0. Only a strictly emptier column displaces the centre.
  const int reach = static_cast<int>(slice / 4);
  std::vector<int> cuts{x0};
  for (int i = 1; i < k; ++i) {
    const int centre = x0 + static_cast<int>(std::lround(i * slice));
    int best = centre;
    for (int x = std::max(cuts.back() + 1, centre - reach);
         x <= std::min(crop.cols - 1, centre + reach); ++x)
      if (counts[static_cast<size_t>(x)] < counts[static_cast<size_t>(best)])
        best = x;
    cuts.push_back(best);
  }
  cuts.push_back(x0 + whole.width);
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    // Fraction 0 avoids trimming a second time; a slice without pixels is dropped, so fewer than k
    // boxes can come back.
    const cv::Rect b = box_of_columns(crop, origin, cuts[i], cuts[i + 1], 0.0);
    if (!b.empty())
      boxes.push_back(b);
  }
  return boxes;
}

void PersonWidth::learn(const cv::Rect &box) {
  const double y = box.y + box.height;
  const double w = box.width;
  ++n_;
  sy_ += y;
  sw_ += w;
  syy_ += y * y;
  syw_ += y * w;
}

double PersonWidth::width_at(double bottom) const {
  if (n_ < min_samples_ || n_ == 0)
    return 0.0;
  const double n = static_cast<double>(n_);
  // Bottoms 100 and 200 with widths 20 and 40 give var 5000, slope 0.2 and mean width 30, hence 50
  // at bottom 250. If all bottoms nearly coincide the slope is undefined and the mean width is
  // used.
  const double var = syy_ - sy_ * sy_ / n;
  const double mean_w = sw_ / n;
  if (var <= 1e-9 * n)
    return mean_w;
  const double slope = (syw_ - sy_ * sw_ / n) / var;
  return std::max(1.0, mean_w + slope * (bottom - sy_ / n));
}

std::vector<int> assign_nearest(const std::vector<cv::Point2d> &slices,
                                const std::vector<cv::Point2d> &candidates, double gate) {
  std::vector<std::tuple<double, size_t, size_t>> pairs;
  for (size_t s = 0; s < slices.size(); ++s)
    for (size_t c = 0; c < candidates.size(); ++c)
      pairs.emplace_back(cv::norm(slices[s] - candidates[c]), s, c);
  // Sorting by distance, then by slice and candidate index, makes ties repeatable. The pass is
  // greedy and does not minimise the total distance.
  std::sort(pairs.begin(), pairs.end());
  std::vector<int> taken(slices.size(), -1);
  std::vector<bool> used(candidates.size(), false);
  for (const auto &[d, s, c] : pairs) {
    if (d > gate || taken[s] >= 0 || used[c])
      continue;
    taken[s] = static_cast<int>(c);
    used[c] = true;
  }
  return taken;
}

int split_count(double width, double typical, double ratio, int before) {
  if (typical <= 0 || ratio <= 0)
    return 1;
  // With typical 40 and ratio 1.75, a split starts at width 70 but persists down to 50. At 55 the
  // quotient rounds to 1, which is why the result is held at 2 or more.
  const double needed = before >= 2 ? ratio - 0.5 : ratio;
  if (width < needed * typical)
    return 1;
  return std::max(2, static_cast<int>(std::lround(width / typical)));
}

BoxRefiner::BoxRefiner(double split_ratio, double trim_fraction, int64_t min_samples,
                       int frame_width)
    : split_ratio_(split_ratio), trim_fraction_(trim_fraction), frame_width_(frame_width),
      width_(min_samples) {}

void BoxRefiner::forget(int32_t id) {
  extra_ids_.erase(id);
  split_.erase(id);
}

std::vector<OutputBox> BoxRefiner::frame(const std::vector<FrameObject> &objects, double time) {
  const auto foot = [](const cv::Rect &b) {
    return cv::Point2d(b.x + b.width / 2.0, b.y + b.height);
  };
  std::vector<cv::Rect> boxes;
  for (const FrameObject &o : objects)
    boxes.push_back(trim_columns(o.mask, o.origin, trim_fraction_));

  std::vector<OutputBox> out;
  for (size_t i = 0; i < objects.size(); ++i) {
    const FrameObject &o = objects[i];
    const cv::Rect &box = boxes[i];
    if (box.empty())
      continue;
    // Learn from single, upright objects clear of the frame's sides and of
    // every other object by their own width.
    if (split_ratio_ > 0 && o.member_ids.empty() && box.height >= 2 * box.width && box.x > 0 &&
        box.x + box.width < frame_width_) {
      // One box width is added on each side: x = 100, width 20 checks columns 80 to 139, in the
      // box's own rows.
      const cv::Rect around(box.x - box.width, box.y, 3 * box.width, box.height);
      bool alone = true;
      for (size_t j = 0; j < boxes.size() && alone; ++j)
        alone = j == i || (boxes[j] & around).empty();
      if (alone)
        width_.learn(box);
    }
    const double typical = width_.width_at(box.y + box.height);
    int &before = split_[o.id];
    const int k = split_ratio_ > 0 ? split_count(box.width, typical, split_ratio_, before) : 1;
    before = k;
    if (k < 2) {
      out.push_back({o.id, box, i});
      // While members are remembered inside, the object's velocity is the group's, so the id keeps
      // the velocity it had before.
      last_[o.id] = {foot(box), o.member_ids.empty() ? o.velocity : last_[o.id].velocity, time};
      continue;
    }
    const std::vector<cv::Rect> slices = split_columns(o.mask, o.origin, k, trim_fraction_);
    std::vector<int32_t> ids{o.id};
    ids.insert(ids.end(), o.member_ids.begin(), o.member_ids.end());
    std::vector<cv::Point2d> expected;
    for (int32_t id : ids) {
      const auto it = last_.find(id);
      expected.push_back(it != last_.end()
                             ? it->second.foot + it->second.velocity * (time - it->second.time)
                             : foot(box));
    }
    std::vector<cv::Point2d> centres;
    for (const cv::Rect &s : slices)
      centres.push_back(foot(s));
    // The gate is far beyond any image distance, so a slice stays without an id only when there
    // are more slices than ids.
    const std::vector<int> taken = assign_nearest(centres, expected, 1e9);
    std::vector<int32_t> &extra = extra_ids_[o.id];
    size_t next = 0;
    for (size_t s = 0; s < slices.size(); ++s) {
      int32_t id;
      if (taken[s] >= 0) {
        id = ids[static_cast<size_t>(taken[s])];
      } else {
        // Left-over slices reuse the object's extra ids from left to right, and the list grows
        // only when it runs out, so the numbers persist between frames.
        if (next == extra.size())
          extra.push_back(next_extra_++);
        id = extra[next++];
      }
      out.push_back({id, slices[s], i, true});
      Seen &seen = last_[id];
      // A repeated timestamp would divide by zero, and after a long gap the old velocity is kept.
      // From 10 px/s, a move of 2 px in 0.04 s (50 px/s) gives 0.7 * 10 + 0.3 * 50 = 22 px/s.
      const double dt = time - seen.time;
      if (taken[s] >= 0 && dt > 0 && dt < kVelocityGap)
        seen.velocity =
            (1 - kVelocityWeight) * seen.velocity + kVelocityWeight * (centres[s] - seen.foot) / dt;
      seen.foot = centres[s];
      seen.time = time;
    }
  }
  return out;
}

} // namespace swtrack
