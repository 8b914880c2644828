/*
 * Everything a run writes, behind one object: the JSON lines, the MOT and
 * MOTS files, the raw mask dump, the annotated video and snapshots, and the
 * trajectory picture. It counts what it wrote, so that the summary says what
 * is in the files, and it writes a delete only for an id that had an object
 * line (ids held back by the announce filter never appear).
 *
 * Every write is checked (see TextSink, VideoOut): a failure throws
 * WriteError at the frame where it happens.
 */
#ifndef SHARDWATCH_TRACK_RUN_OUTPUTS_H
#define SHARDWATCH_TRACK_RUN_OUTPUTS_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "annotate.h"
#include "args.h"
#include "outputs.h"
#include "trajectories.h"
#include "video_out.h"

namespace swtrack {

class RunOutputs {
public:
  // Opens every output opt names, for frames of `frame` size; video_fps is
  // the annotated video's rate. Throws WriteError.
  RunOutputs(const Options &opt, cv::Size frame, double video_fps);

  // Whether box_mask() is needed for each reported box (a picture or a mask
  // output is written).
  bool wants_masks() const;
  // Whether an output is standard output (then the summary goes to stderr).
  bool uses_stdout() const;
  // A reader closed standard output: the run should end.
  bool reader_gone() const;

  // The tracker's events, with the tracker's ids. shown: the id the object's
  // boxes carry (--restore-ids); a change of it moves the object's trail.
  void object(int64_t frame, double time_s, const ObjectRecord &rec, int32_t shown);
  void group(int64_t frame, double time_s, bool merge, int32_t id, const std::vector<int32_t> &ids);
  void deleted(int64_t frame, double time_s, int32_t id);
  // The same with the JSON line made by the caller (a host whose events carry
  // more fields); the counting, the rename of trails and the filter of
  // deletes are the same.
  void object_line(int64_t frame, int32_t id, int32_t shown, const std::string &line);
  void group_line(int64_t frame, bool merge, const std::string &line);
  // A line of an event that is none of the four (a host's "new" event).
  void new_line(int64_t frame, const std::string &line);
  void delete_line(int64_t frame, int32_t id, const std::string &line);
  // An object event held back by the announce filter.
  void held_back() { ++held_back_; }

  // A reported box (shown id): a MOT line and a point of its trajectory.
  void box(int64_t frame, int32_t id, const cv::Rect &box);
  // The box's mask (the object's mask inside the box): MOTS, mask dump and
  // the annotated frame.
  void box_mask(int64_t frame, const DrawnObject &piece);

  // After the frame's events and boxes: the annotated frame into the video
  // and snapshots, the frame into the learned background, the text outputs
  // flushed.
  void end_frame(int64_t frame, double time_s, const cv::Mat &input_frame);

  // Closes and checks every output and writes the trajectory picture;
  // throws WriteError. *notes: snapshots that were never reached.
  void finish(std::vector<std::string> *notes);

  // The summary's lines about what was written.
  void print_summary(std::FILE *out) const;

private:
  Options opt_;
  cv::Size frame_;
  TextSink events_, mot_, mots_, dump_;
  VideoOut video_;
  std::map<int64_t, std::vector<std::string>> snapshots_;
  Annotator annotator_;
  std::vector<DrawnObject> drawn_;
  std::vector<DrawnObject> masks_pending_; // --mots-disjoint: the frame's masks
  cv::Mat claimed_;                        // --mots-disjoint: pixels given this frame
  void write_masks(int64_t frame);
  bool annotate_ = false;
  TrajectoryPicture trajectories_;
  bool finished_ = false;

  std::set<int32_t> reported_;       // tracker ids with an object line
  std::map<int32_t, int32_t> shown_; // tracker id -> id its boxes carried last
  std::set<int32_t> box_ids_;        // ids of the boxes (the MOT file's ids)
  int64_t objects_ = 0, news_ = 0, merges_ = 0, splits_ = 0, deletes_ = 0, boxes_ = 0, masks_ = 0;
  int64_t deletes_dropped_ = 0, held_back_ = 0;
};

} // namespace swtrack

#endif
