/*
 * Host-side identity restoration across groups. When people walk together
 * the tracker merges them into one object, and when the group falls apart
 * it reports the pieces as new objects. The host remembers who went into a
 * group (id, last centroid and velocity) and, when the group splits, gives
 * each new piece the remembered id whose predicted centroid is nearest, within
 * a gate. A group that the tracker starts under a new id carries the id of
 * its largest member. Ids that leave a group unclaimed stay with the nearest
 * piece, for its next split. The result is a mapping from the tracker's ids
 * to reported ids; it never gives one reported id to two live objects.
 */
#ifndef SHARDWATCH_TRACK_RESTORE_IDS_H
#define SHARDWATCH_TRACK_RESTORE_IDS_H

#include <cstdint>
#include <map>
#include <vector>

#include <opencv2/core.hpp>

namespace swtrack {

class IdRestorer {
public:
  // gate: largest distance in pixels between a piece's centroid and a
  // remembered member's predicted centroid for the piece to take its id.
  explicit IdRestorer(double gate) : gate_(gate) {}

  // Call order per frame: merge / split events first (in the tracker's
  // order), then seen() for every object event, then forget() for deletes.

  // `ids` merged into `carrier` (which may be one of them).
  void merge(int32_t carrier, const std::vector<int32_t> &ids);
  // `parent` split into `ids` at time `time` (s); `centroids` holds this
  // frame's centroid of every object seen (at least of the pieces).
  void split(int32_t parent, const std::vector<int32_t> &ids, double time,
             const std::map<int32_t, cv::Point2d> &centroids);
  // An object event: where the object is and how it moves (pixels, px / s).
  void seen(int32_t id, cv::Point2d centroid, cv::Point2d velocity, int64_t area, double time);
  // The host saw the member reported as `output_id` at `centroid` at `time`
  // (a box cut out of its group): its remembered position moves there.
  void observed(int32_t output_id, cv::Point2d centroid, double time);
  // The object ended.
  void forget(int32_t id);

  // The reported id of the tracker's object `id`.
  int32_t output_id(int32_t id) const;
  // The reported ids remembered inside the tracker's object `id` (its own not
  // included).
  std::vector<int32_t> member_ids(int32_t id) const;

private:
  struct State {
    cv::Point2d centroid;
    cv::Point2d velocity;
    int64_t area = 0;
    double time = 0;
  };
  struct Member {
    int32_t output_id;
    State last;
  };
  double gate_;
  std::map<int32_t, int32_t> output_;
  std::map<int32_t, State> last_;
  std::map<int32_t, std::vector<Member>> members_;
};

} // namespace swtrack

#endif
