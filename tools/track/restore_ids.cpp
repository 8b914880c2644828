/*
 * Keeps reported ids steady while tracker objects merge and split. Three maps keyed by tracker id
 * hold the state: last_ has each object's latest position and motion, members_ the identities
 * remembered inside a group, and output_ the reassigned ids. seen fills last_, merge copies those
 * states into members_, and split hands the remembered ids to new pieces by predicted position.
 * Within a frame, merge and split come before seen, because they work from the earlier states.
 */
#include "restore_ids.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace swtrack {

int32_t IdRestorer::output_id(int32_t id) const {
  const auto it = output_.find(id);
  return it == output_.end() ? id : it->second;
}

std::vector<int32_t> IdRestorer::member_ids(int32_t id) const {
  std::vector<int32_t> ids;
  const auto it = members_.find(id);
  if (it != members_.end())
    for (const Member &m : it->second)
      ids.push_back(m.output_id);
  return ids;
}

void IdRestorer::merge(int32_t carrier, const std::vector<int32_t> &ids) {
  std::vector<Member> joined;
  bool carrier_joins = false;
  for (int32_t i : ids) {
    if (i == carrier) {
      carrier_joins = true;
      continue;
    }
    const auto seen = last_.find(i);
    // An object never seen has no position to predict from, so its own id is not remembered.
    if (seen != last_.end())
      joined.push_back({output_id(i), seen->second});
    const auto inner = members_.find(i);
    if (inner != members_.end()) {
      // A group that joins brings its members along, flattened to one level; its own entry goes,
      // so they are not held twice.
      joined.insert(joined.end(), inner->second.begin(), inner->second.end());
      members_.erase(inner);
    }
  }
  // Starts an empty group for a new carrier; an existing group keeps its members and grows.
  std::vector<Member> &group = members_[carrier];
  if (!carrier_joins && !joined.empty()) {
    // A new object for the group: it carries the largest member's id.
    const auto largest =
        std::max_element(joined.begin(), joined.end(), [](const Member &a, const Member &b) {
          return a.last.area < b.last.area;
        });
    output_[carrier] = largest->output_id;
    // The carrier now shows this id itself; left in the list, a later split could give it out
    // again.
    joined.erase(largest);
  }
  group.insert(group.end(), joined.begin(), joined.end());
}

void IdRestorer::split(int32_t parent, const std::vector<int32_t> &ids, double time,
                       const std::map<int32_t, cv::Point2d> &centroids) {
  std::vector<Member> candidates;
  const auto group = members_.find(parent);
  if (group != members_.end()) {
    candidates = group->second;
    members_.erase(group);
  }
  const bool parent_continues = std::find(ids.begin(), ids.end(), parent) != ids.end();
  const auto parent_seen = last_.find(parent);
  // A parent that ends with the split competes for a piece like its members; one that continues
  // keeps its id.
  if (!parent_continues && parent_seen != last_.end())
    candidates.push_back({output_id(parent), parent_seen->second});
  std::vector<int32_t> pieces;
  for (int32_t i : ids)
    if (i != parent && centroids.count(i) != 0)
      pieces.push_back(i);

  // Nearest pairs first: (distance, candidate, piece).
  std::vector<std::tuple<double, size_t, size_t>> pairs;
  for (size_t c = 0; c < candidates.size(); ++c) {
    const State &s = candidates[c].last;
    // Straight-line prediction: centroid (100, 50) at velocity (20, 0) is expected at (110, 50)
    // after 0.5 s.
    const cv::Point2d predicted = s.centroid + s.velocity * (time - s.time);
    for (size_t p = 0; p < pieces.size(); ++p) {
      const cv::Point2d d = centroids.at(pieces[p]) - predicted;
      pairs.emplace_back(std::hypot(d.x, d.y), c, p);
    }
  }
  // Equal distances fall back to the candidate's and then the piece's index, so the result is
  // repeatable.
  std::sort(pairs.begin(), pairs.end());
  std::vector<bool> used(candidates.size(), false), given(pieces.size(), false);
  for (const auto &[distance, c, p] : pairs) {
    // Taking the nearest pairs first and marking both sides gives each id to at most one piece and
    // each piece at most one id.
    if (distance > gate_ || used[c] || given[p])
      continue;
    output_[pieces[p]] = candidates[c].output_id;
    used[c] = true;
    given[p] = true;
  }
  // Unclaimed members stay with the nearest piece or the continuing parent.
  std::vector<int32_t> holders = pieces;
  if (parent_continues && centroids.count(parent) != 0)
    holders.push_back(parent);
  for (size_t c = 0; c < candidates.size(); ++c) {
    if (used[c])
      continue;
    int32_t holder = 0;
    double best = INFINITY;
    for (int32_t h : holders) {
      const cv::Point2d d = centroids.at(h) - candidates[c].last.centroid;
      const double distance = std::hypot(d.x, d.y);
      if (distance < best) {
        best = distance;
        holder = h;
      }
    }
    // With no holder left, the candidate is dropped. A continuing parent gets its group entry,
    // erased above, back here.
    if (holder != 0)
      members_[holder].push_back(candidates[c]);
  }
}

void IdRestorer::seen(int32_t id, cv::Point2d centroid, cv::Point2d velocity, int64_t area,
                      double time) {
  State &s = last_[id];
  s.centroid = centroid;
  s.velocity = velocity;
  s.area = area;
  s.time = time;
}

void IdRestorer::observed(int32_t output_id, cv::Point2d centroid, double time) {
  for (auto &[carrier, group] : members_)
    for (Member &m : group)
      if (m.output_id == output_id) {
        // Velocity and area stay as remembered; the next prediction starts from this place and
        // time.
        m.last.centroid = centroid;
        m.last.time = time;
      }
}

void IdRestorer::forget(int32_t id) {
  last_.erase(id);
  members_.erase(id);
  output_.erase(id);
}

} // namespace swtrack
