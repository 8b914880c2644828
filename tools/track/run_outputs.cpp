/*
 * Passes each frame's results to the event, MOT, MOTS, dump, video, snapshot and trajectory
 * outputs, and counts them for the summary. Event and box lines are written as they arrive, while
 * box_mask gathers pieces for drawing and, in disjoint mode, for the masks. end_frame then writes
 * pending masks, draws the annotated picture and flushes. finish closes the outputs and notes the
 * snapshots whose frame never came. Per-frame writes run inside at_frame, which adds the frame
 * number to a WriteError.
 */
#include "run_outputs.h"

#include <algorithm>

#include <opencv2/imgcodecs.hpp>

#include "mots.h"

namespace swtrack {
namespace {

// Runs write; a WriteError it throws comes back naming the frame.
template <typename F> void at_frame(int64_t frame, F &&write) {
  try {
    write();
  } catch (const WriteError &e) {
    throw WriteError(std::string(e.what()) + " (at frame " + std::to_string(frame) + ")");
  }
}

} // namespace

RunOutputs::RunOutputs(const Options &opt, cv::Size frame, double video_fps)
    : opt_(opt), frame_(frame) {
  // A TextSink with an empty name stays closed and ignores writes, so the methods below can write
  // events and boxes without asking whether that output was requested.
  events_.open(opt.events_file);
  mot_.open(opt.mot_file);
  mots_.open(opt.mots_file);
  dump_.open(opt.mask_dump);
  video_.open(opt.video_file, video_fps, frame);
  for (const Snapshot &s : opt.snapshots) {
    // Several files may ask for the same frame, so each frame number holds a list.
    snapshots_[s.frame].push_back(s.file);
  }
  // Decided once for the run: end_frame removes snapshots as it writes them but leaves this flag
  // alone.
  annotate_ = video_.is_open() || !snapshots_.empty();
}

bool RunOutputs::wants_masks() const {
  return annotate_ || mots_.is_open() || dump_.is_open();
}

bool RunOutputs::uses_stdout() const {
  return events_.is_stdout() || mot_.is_stdout() || mots_.is_stdout();
}

bool RunOutputs::reader_gone() const {
  return events_.reader_gone() || mot_.reader_gone() || mots_.reader_gone();
}

void RunOutputs::object(int64_t frame, double time_s, const ObjectRecord &rec, int32_t shown) {
  // The JSON line carries rec.id; shown goes only to the bookkeeping for the annotator.
  object_line(frame, rec.id, shown, json_object(frame, time_s, rec));
}

void RunOutputs::group(int64_t frame, double time_s, bool merge, int32_t id,
                       const std::vector<int32_t> &ids) {
  group_line(frame, merge, json_group(frame, time_s, merge ? "merge" : "split", id, ids));
}

void RunOutputs::deleted(int64_t frame, double time_s, int32_t id) {
  delete_line(frame, id, json_delete(frame, time_s, id));
}

void RunOutputs::object_line(int64_t frame, int32_t id, int32_t shown, const std::string &line) {
  at_frame(frame, [&] {
    events_.write_line(line);
    // Counted with or without an event file, since write_line just returns on a closed sink;
    // print_summary words its events line to match.
    ++objects_;
    // delete_line looks here to decide whether the object's end is worth writing.
    reported_.insert(id);
    const auto it = shown_.find(id);
    // A first sighting is only recorded. When the shown id changes later, the annotator is told
    // the old and the new one.
    if (it != shown_.end() && it->second != shown) {
      annotator_.rename(it->second, shown);
    }
    shown_[id] = shown;
  });
}

void RunOutputs::group_line(int64_t frame, bool merge, const std::string &line) {
  at_frame(frame, [&] {
    events_.write_line(line);
    ++(merge ? merges_ : splits_);
  });
}

void RunOutputs::new_line(int64_t frame, const std::string &line) {
  at_frame(frame, [&] {
    events_.write_line(line);
    ++news_;
  });
}

void RunOutputs::delete_line(int64_t frame, int32_t id, const std::string &line) {
  at_frame(frame, [&] {
    // Dropped even when the end is not written, so that the same id coming back does not cause a
    // rename from its former shown id.
    shown_.erase(id);
    if (reported_.erase(id) == 0) {
      ++deletes_dropped_; // never reported: the reader never heard of it
      return;
    }
    events_.write_line(line);
    ++deletes_;
  });
}

void RunOutputs::box(int64_t frame, int32_t id, const cv::Rect &b) {
  at_frame(frame, [&] {
    mot_.write_line(mot_line(frame, id, b));
    ++boxes_;
    box_ids_.insert(id);
    if (!opt_.trajectories_file.empty()) {
      // The track follows the middle of the box's bottom edge: left 10, top 20, width 5, height 8
      // gives (12.5, 28).
      trajectories_.add(frame, id, cv::Point2d(b.x + b.width / 2.0, b.y + b.height));
    }
  });
}

void RunOutputs::box_mask(int64_t frame, const DrawnObject &piece) {
  at_frame(frame, [&] {
    if (mots_.is_open() || dump_.is_open()) {
      masks_pending_.push_back(piece);
      // Without mots_disjoint a mask depends on no other and goes out at once. Otherwise it waits
      // for end_frame, because overlaps can be settled only when all the frame's pieces are in.
      if (!opt_.mots_disjoint) {
        write_masks(frame);
      }
    }
    if (annotate_) {
      drawn_.push_back(piece);
    }
  });
}

void RunOutputs::write_masks(int64_t frame) {
  if (opt_.mots_disjoint && masks_pending_.size() > 1) {
    // Lowest box bottom first: it keeps the pixels it shares with the others.
    std::vector<size_t> order(masks_pending_.size());
    // Indices are sorted rather than the pieces, so the masks are still written in the order they
    // arrived.
    for (size_t i = 0; i < order.size(); ++i) {
      order[i] = i;
    }
    auto bottom = [&](size_t i) {
      return masks_pending_[i].origin.y + masks_pending_[i].mask.rows;
    };
    // A mask at y 10 with 30 rows ends at 40 and goes before one at y 5 with 20 rows, ending at
    // 25. The stable sort lets the earlier piece win a tie.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return bottom(a) > bottom(b); });
    // claimed_ is a frame-size map kept between calls and all zero on entry; it is allocated anew
    // only when its size does not fit.
    if (claimed_.size() != frame_) {
      claimed_ = cv::Mat::zeros(frame_, CV_8UC1);
    }
    const cv::Rect whole(cv::Point(0, 0), frame_);
    for (size_t i : order) {
      DrawnObject &p = masks_pending_[i];
      const cv::Rect r = cv::Rect(p.origin, p.mask.size()) & whole;
      if (r.area() == 0) {
        continue;
      }
      p.mask = p.mask.clone(); // the annotated frame keeps the tracker's mask
      // Both part and taken are views on the same frame rectangle, one into the piece's own mask
      // and one into claimed_, so setTo changes the originals.
      cv::Mat part = p.mask(cv::Rect(r.tl() - p.origin, r.size()));
      cv::Mat taken = claimed_(r);
      // First give up the pixels that earlier pieces hold, then claim the rest. In the other order
      // the piece would meet its own claim and erase itself.
      part.setTo(0, taken);
      taken.setTo(255, part);
    }
    for (const DrawnObject &p : masks_pending_) {
      const cv::Rect r = cv::Rect(p.origin, p.mask.size()) & whole;
      if (r.area() > 0) {
        // Clearing just the rectangles that were touched restores the all-zero map without wiping
        // the whole frame.
        claimed_(r).setTo(0);
      }
    }
  }
  for (const DrawnObject &p : masks_pending_) {
    if (mots_.is_open()) {
      mots_.write_line(mots_line(frame, p.id, opt_.mots_class, frame_, p.mask, p.origin));
      ++masks_;
    }
    if (dump_.is_open()) {
      dump_.write_bytes(mask_dump_record(frame, p.id, p.mask, p.origin));
    }
  }
  masks_pending_.clear();
}

void RunOutputs::end_frame(int64_t frame, double time_s, const cv::Mat &input_frame) {
  at_frame(frame, [&] {
    // Writes the masks held back in disjoint mode; otherwise the list is already empty. It has to
    // precede the flushes below to reach the files within this frame.
    write_masks(frame);
    if (annotate_) {
      const cv::Mat annotated = annotator_.draw(input_frame, drawn_, frame, time_s);
      video_.write(annotated);
      const auto snap = snapshots_.find(frame);
      if (snap != snapshots_.end()) {
        for (const std::string &file : snap->second) {
          if (!cv::imwrite(file, annotated)) {
            throw WriteError("cannot write the snapshot '" + file + "'");
          }
        }
        // Whatever is still in the map at finish belongs to frames that never arrived.
        snapshots_.erase(snap);
      }
    }
    // The next frame must not show this frame's pieces.
    drawn_.clear();
    if (!opt_.trajectories_file.empty()) {
      trajectories_.learn(input_frame);
    }
    events_.flush();
    mot_.flush();
    mots_.flush();
    dump_.flush();
  });
}

void RunOutputs::finish(std::vector<std::string> *notes) {
  if (finished_) {
    return;
  }
  // Set before anything can throw, so that a second call after a failure does nothing.
  finished_ = true;
  events_.close();
  mot_.close();
  mots_.close();
  dump_.close();
  video_.close();
  // The sinks are closed by now, so a failing picture cannot cost them buffered lines.
  if (!opt_.trajectories_file.empty()) {
    const cv::Mat picture = trajectories_.render();
    // An empty picture counts as a failed write.
    if (picture.empty() || !cv::imwrite(opt_.trajectories_file, picture)) {
      throw WriteError("cannot write the trajectory picture '" + opt_.trajectories_file + "'");
    }
  }
  // end_frame removed the snapshots it wrote, so each file left here gets a note instead of an
  // error.
  for (const auto &[frame_number, files] : snapshots_) {
    for (const std::string &file : files) {
      notes->push_back("no snapshot '" + file + "': the input has no frame " +
                       std::to_string(frame_number));
    }
  }
}

void RunOutputs::print_summary(std::FILE *out) const {
  int64_t split_ids = 0;
  for (int32_t id : box_ids_) {
    // The comparison adds 1 for each id from 1000000 on and 0 for the others.
    split_ids += id >= 1000000;
  }
  if (news_ > 0) {
    std::fprintf(out, "new objects:   %lld events\n", static_cast<long long>(news_));
  }
  // The temporary string behind c_str() lives until the whole call ends, so its pointer stays
  // valid while fprintf reads it.
  std::fprintf(out, "events:        object %lld, merge %lld, split %lld, end %lld (%s)\n",
               static_cast<long long>(objects_), static_cast<long long>(merges_),
               static_cast<long long>(splits_), static_cast<long long>(deletes_),
               events_.name().empty() ? "as --events would write them"
                                      : ("written to " + events_.name()).c_str());
  if (held_back_ > 0 || deletes_dropped_ > 0) {
    std::fprintf(out,
                 "left out:      %lld boxes of ids not yet announced, %lld ends of "
                 "ids never reported\n",
                 static_cast<long long>(held_back_), static_cast<long long>(deletes_dropped_));
  }
  std::fprintf(out, "boxes:         %lld with %zu ids", static_cast<long long>(boxes_),
               box_ids_.size());
  if (split_ids > 0) {
    std::fprintf(out, " (%lld of them from 1000000 on: boxes of split groups)",
                 static_cast<long long>(split_ids));
  }
  std::fprintf(out, "%s\n", mot_.name().empty() ? "" : (", written to " + mot_.name()).c_str());
  if (!mots_.name().empty()) {
    std::fprintf(out, "masks:         %lld written to %s (MOTS)\n", static_cast<long long>(masks_),
                 mots_.name().c_str());
  }
  if (!opt_.video_file.empty()) {
    std::fprintf(out, "video:         %lld frames written to %s, %s\n",
                 static_cast<long long>(video_.frames()), opt_.video_file.c_str(),
                 video_.codec().c_str());
  }
  if (!opt_.trajectories_file.empty()) {
    std::fprintf(out, "trajectories:  %zu tracks drawn in %s\n", trajectories_.tracks(),
                 opt_.trajectories_file.c_str());
  }
}

} // namespace swtrack
