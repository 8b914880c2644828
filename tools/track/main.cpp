// shardwatch-track: runs the tracker on a video or image sequence and writes
// what it reports (see --help).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "annotate.h"
#include "announce.h"
#include "args.h"
#include "box_refine.h"
#include "inputs.h"
#include "ix.h"
#include "motion.h"
#include "outputs.h"
#include "restore_ids.h"
#include "run_control.h"
#include "run_outputs.h"
#include "shardwatch.h"
#include "shardwatch/motion.h"
#include "tracker_host.h"

namespace {

using namespace swtrack;

// A failure that ends the run with this message and exit status.
struct RunError {
  std::string message;
  int status = 1;
};

struct TrackerDeleter {
  void operator()(shardwatch_tracker *t) const { shardwatch_delete(t); }
};
struct ImageDeleter {
  void operator()(ix_image *img) const { ix_image_delete(img); }
};
using ImagePtr = std::unique_ptr<ix_image, ImageDeleter>;

cv::Mat to_grey(const cv::Mat &frame) {
  cv::Mat f = frame;
  if (f.depth() != CV_8U)
    f.convertTo(f, CV_8U, f.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
  cv::Mat grey;
  if (f.channels() == 3)
    cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
  else if (f.channels() == 4)
    cv::cvtColor(f, grey, cv::COLOR_BGRA2GRAY);
  else
    grey = f;
  return grey;
}

void draw_progress(int64_t done, int64_t total, double ms_per_frame) {
  constexpr int kWidth = 30;
  char line[160];
  if (total > 0) {
    const int filled = static_cast<int>(std::min<int64_t>(kWidth, done * kWidth / total));
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::snprintf(line, sizeof line, "\r[%s] %lld/%lld frames  %5.1f%%  tracker %.2f ms/frame",
                  bar.c_str(), static_cast<long long>(done), static_cast<long long>(total),
                  100.0 * static_cast<double>(done) / static_cast<double>(total), ms_per_frame);
  } else {
    std::snprintf(line, sizeof line, "\r%lld frames  tracker %.2f ms/frame",
                  static_cast<long long>(done), ms_per_frame);
  }
  std::fputs(line, stderr);
  std::fflush(stderr);
}

int run(const Options &opt) {
  const Source source = classify_input(opt.input);
  if (source.kind == SourceKind::Pattern && opt.fps <= 0)
    throw RunError{"'" + opt.input + "' is an image sequence, which has no timestamps: give its "
                   "rate with --fps",
                   2};
  // OpenCV's backends print their own warnings for inputs they do not take;
  // the tool says what went wrong itself.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::VideoCapture cap;
  std::string open_error;
  if (!open_source(source, &cap, &open_error))
    throw RunError{open_error};
  install_stop_handlers();

  cv::Mat frame;
  if (!cap.read(frame) || frame.empty())
    throw RunError{"'" + opt.input + "' has no frames"};
  const int width = frame.cols;
  const int height = frame.rows;
  const double container_fps = cap.get(cv::CAP_PROP_FPS);
  const auto frame_count = static_cast<int64_t>(cap.get(cv::CAP_PROP_FRAME_COUNT));

  const bool live = is_live(source, frame_count);
  if (opt.fps <= 0 && !(container_fps > 0))
    std::fprintf(stderr,
                 "shardwatch-track: WARNING: '%s' gives no frame rate; where its timestamps do "
                 "not increase, frames are counted at 10 fps (give --fps)\n",
                 opt.input.c_str());
  RunOutputs outputs(opt, cv::Size(width, height),
                     opt.fps > 0 ? opt.fps : (container_fps > 0 ? container_fps : 10.0));
  std::FILE *summary = outputs.uses_stdout() ? stderr : stdout;
  if (!opt.debug_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.debug_dir, ec);
    if (ec || !std::filesystem::is_directory(opt.debug_dir))
      throw RunError{"cannot create the directory '" + opt.debug_dir + "'"};
    ix_watch_debug = 1; // before the tracker is created: it keeps its views only then
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);

  EventCollector collector;
  std::unique_ptr<shardwatch_tracker, TrackerDeleter> tracker(shardwatch_create(
      width, height, opt.log_offset, &EventCollector::on_object, &EventCollector::on_split,
      &EventCollector::on_merge, &EventCollector::on_delete, &collector, &opt.param));
  if (!tracker)
    throw RunError{"the tracker refused a frame size of " + std::to_string(width) + " x " +
                   std::to_string(height)};

  MaskCleaning cleaning;
  cleaning.open_size = opt.open_size;
  cleaning.close_size = opt.close_size;
  cleaning.min_area = opt.min_blob_area;
  Mog2Settings mog2;
  mog2.history = opt.mog2_history;
  mog2.var_threshold = opt.mog2_var_threshold;
  mog2.learning_rate = opt.mog2_learning_rate;
  mog2.shadow_threshold = opt.mog2_shadow_threshold;
  BuiltinSettings builtin;
  builtin.absorb_s = opt.builtin_absorb;
  builtin.warm_up_s = opt.builtin_warm_up;
  builtin.gain = opt.builtin_gain;
  builtin.shadow_ratio = opt.builtin_shadow;
  builtin.min_threshold = opt.builtin_min_threshold;
  std::unique_ptr<MotionDetector> motion =
      opt.motion == MotionMode::Mog2      ? make_mog2_motion(mog2, cleaning)
      : opt.motion == MotionMode::Builtin ? make_builtin_motion(width, height, builtin, cleaning)
                                          : make_diff_motion(opt.diff_threshold, cleaning);
  if (!motion)
    throw RunError{"the builtin motion detector refused these settings (see its message)"};
  double motion_seconds = 0.0;
  AnnounceFilter announce(opt.announce_area, opt.announce_frames);
  IdRestorer restorer(opt.restore_gate);
  BoxRefiner refiner(opt.split_wide, opt.trim_columns, opt.split_learn, width);
  const bool progress = opt.progress && isatty(STDERR_FILENO);
  int64_t total = frame_count > 0 ? frame_count : 0;
  if (opt.max_frames > 0)
    total = total > 0 ? std::min(total, opt.max_frames) : opt.max_frames;

  int64_t frames = 0, refused = 0;
  bool input_ended = false;
  double tracker_seconds = 0.0, tracker_max = 0.0, sigma_sum = 0.0;
  uint64_t previous_ns = 0;
  bool warned_time = false;
  std::set<int32_t> ids_seen;
  std::map<EventType, int64_t> counts;
  auto last_draw = std::chrono::steady_clock::now();
  auto last_arrival = last_draw;

  do {
    ++frames;
    const cv::Mat grey = to_grey(frame);
    if (grey.cols != width || grey.rows != height)
      throw RunError{"frame " + std::to_string(frames) + " is " + std::to_string(grey.cols) +
                     " x " + std::to_string(grey.rows) + ", the first was " +
                     std::to_string(width) + " x " + std::to_string(height)};
    uint64_t ns;
    if (opt.fps > 0) {
      ns = static_cast<uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / opt.fps));
    } else {
      ns = static_cast<uint64_t>(std::llround(std::max(0.0, cap.get(cv::CAP_PROP_POS_MSEC)) * 1e6));
      if (frames > 1 && ns <= previous_ns && live) {
        // A live source without usable timestamps: the time each frame arrives.
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - last_arrival);
        ns = previous_ns + static_cast<uint64_t>(std::max<int64_t>(1000000, gap.count()));
        if (!warned_time) {
          std::fprintf(stderr,
                       "shardwatch-track: WARNING: the source's timestamps do not increase at "
                       "frame %lld; using the time each frame arrives from here\n",
                       static_cast<long long>(frames));
          warned_time = true;
        }
      } else if (frames > 1 && ns <= previous_ns) {
        const double period = 1e9 / (container_fps > 0 ? container_fps : 10.0);
        ns = previous_ns + static_cast<uint64_t>(std::llround(period));
        if (!warned_time) {
          std::fprintf(stderr,
                       "shardwatch-track: the container's timestamps do not increase at frame "
                       "%lld; counting frames at %.3g fps from here (use --fps)\n",
                       static_cast<long long>(frames), 1e9 / period);
          warned_time = true;
        }
      }
    }
    previous_ns = ns;
    last_arrival = std::chrono::steady_clock::now();
    const double time_s = static_cast<double>(ns) / 1e9;

    ImagePtr image(ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                                   static_cast<uint32_t>(height), grey.data, grey.step));
    const auto m0 = std::chrono::steady_clock::now();
    const cv::Mat mask = motion->apply(grey, ns);
    motion_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
    const int32_t noise_q16 = std::max<int32_t>(0, shardwatch_noise_estimate(image.get()));
    const double sigma = noise_q16 / 65536.0;
    sigma_sum += sigma;
    ImagePtr moving(ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_BINARY,
                                    static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                    mask.data, mask.step));
    collector.events.clear();
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ok =
        shardwatch_analyze(tracker.get(), image.get(), moving.get(), noise_q16);
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    tracker_seconds += seconds;
    tracker_max = std::max(tracker_max, seconds);
    if (!ok)
      ++refused;

    // Group events first, with this frame's centroids, for the id restoration.
    std::map<int32_t, MaskStats> stats;
    for (const TrackerEvent &e : collector.events)
      if (e.type == EventType::Object)
        stats[e.id] = describe_mask(e.mask, e.origin);
    if (opt.restore_ids) {
      std::map<int32_t, cv::Point2d> centroids;
      for (const auto &[id, st] : stats)
        centroids[id] = st.centroid;
      for (const TrackerEvent &e : collector.events) {
        if (e.type == EventType::Merge)
          restorer.merge(e.id, e.ids);
        else if (e.type == EventType::Split)
          restorer.split(e.id, e.ids, time_s, centroids);
      }
    }

    std::vector<FrameObject> reported;
    std::vector<int32_t> deleted;
    for (TrackerEvent &e : collector.events) {
      ++counts[e.type];
      switch (e.type) {
      case EventType::Object: {
        ObjectRecord rec;
        rec.id = e.id;
        rec.mask = stats[e.id];
        rec.vx = q16_to_double(e.vx);
        rec.vy = q16_to_double(e.vy);
        rec.stationary = q16_to_double(e.stationary);
        restorer.seen(e.id, rec.mask.centroid, {rec.vx, rec.vy}, rec.mask.area, time_s);
        if (!announce.report(e.id, rec.mask.area)) {
          outputs.held_back();
          break;
        }
        ids_seen.insert(e.id);
        const int32_t shown = opt.restore_ids ? restorer.output_id(e.id) : e.id;
        outputs.object(frames, time_s, rec, shown);
        if (rec.mask.area > 0)
          reported.push_back(
              {shown,
               e.mask,
               e.origin,
               {rec.vx, rec.vy},
               opt.restore_ids ? restorer.member_ids(e.id) : std::vector<int32_t>{}});
        break;
      }
      case EventType::Merge:
      case EventType::Split:
        outputs.group(frames, time_s, e.type == EventType::Merge, e.id, e.ids);
        break;
      case EventType::Delete:
        outputs.deleted(frames, time_s, e.id);
        deleted.push_back(e.id);
        announce.forget(e.id);
        break;
      }
    }

    // The boxes reported (--trim-columns, --split-wide): each with the part of
    // its object's mask inside it.
    std::vector<DrawnObject> drawn;
    for (const OutputBox &b : refiner.frame(reported, time_s)) {
      outputs.box(frames, b.id, b.box);
      if (!outputs.wants_masks() && !b.slice)
        continue;
      const FrameObject &o = reported[b.object];
      cv::Mat piece = o.mask(b.box - o.origin).clone();
      const MaskStats piece_stats = describe_mask(piece, b.box.tl());
      if (b.slice && opt.restore_ids && opt.split_observe)
        restorer.observed(b.id, piece_stats.centroid, time_s);
      outputs.box_mask(frames, {b.id, piece, b.box.tl(), piece_stats});
    }

    for (int32_t id : deleted) {
      const int32_t shown = opt.restore_ids ? restorer.output_id(id) : id;
      refiner.forget(shown);
      restorer.forget(id);
    }

    outputs.end_frame(frames, time_s, frame);
    if (!opt.debug_dir.empty() && frames % opt.debug_every == 0) {
      std::string error;
      if (save_debug_views(opt.debug_dir, frames, cv::Size(width, height), opt.debug_normalize,
                           &error) < 0)
        throw RunError{error};
    }
    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_draw > std::chrono::milliseconds(100)) {
        draw_progress(frames, total, 1e3 * tracker_seconds / static_cast<double>(frames));
        last_draw = now;
      }
    }
    if (stop_signal() != 0 || outputs.reader_gone())
      break;
    if (opt.max_frames > 0 && frames >= opt.max_frames)
      break;
    if (!cap.read(frame) || frame.empty()) {
      input_ended = true;
      break;
    }
  } while (true);

  if (progress) {
    draw_progress(frames, total > 0 ? std::max(total, frames) : 0,
                  1e3 * tracker_seconds / static_cast<double>(frames));
    std::fputc('\n', stderr);
  }
  tracker.reset();
  std::vector<std::string> notes;
  outputs.finish(&notes);
  for (const std::string &note : notes)
    std::fprintf(stderr, "shardwatch-track: %s\n", note.c_str());
  // Why the run ended, and the exit status that says it.
  int status = 0;
  if (outputs.reader_gone()) {
    std::fprintf(stderr,
                 "shardwatch-track: standard output was closed by its reader after frame %lld; "
                 "stopped there\n",
                 static_cast<long long>(frames));
  } else if (stop_signal() != 0) {
    std::fprintf(stderr, "shardwatch-track: interrupted after frame %lld; outputs closed\n",
                 static_cast<long long>(frames));
    status = live ? 0 : 130;
  } else if (input_ended && frame_count > 0 && frames < frame_count && !live) {
    std::fprintf(stderr,
                 "shardwatch-track: WARNING: the input ended after frame %lld of the %lld its "
                 "container announces (a truncated file?); the outputs hold the frames read\n",
                 static_cast<long long>(frames), static_cast<long long>(frame_count));
    status = 3;
  }

  std::fprintf(summary, "input:         %s (%s, %d x %d)\n", opt.input.c_str(),
               source_kind_name(source.kind), width, height);
  std::fprintf(summary, "frames:        %lld", static_cast<long long>(frames));
  if (refused > 0)
    std::fprintf(summary, " (%lld refused by the tracker)", static_cast<long long>(refused));
  std::fprintf(summary, "\n");
  std::fprintf(summary, "tracker time:  %.3f ms per frame (shardwatch_analyze only; max %.3f ms)\n",
               1e3 * tracker_seconds / static_cast<double>(frames), 1e3 * tracker_max);
  std::fprintf(summary, "motion time:   %.3f ms per frame (--motion %s, mask and its clean-up)\n",
               1e3 * motion_seconds / static_cast<double>(frames), motion_name(opt.motion));
  std::fprintf(summary, "noise level:   %.3f grey levels (mean estimate)\n",
               sigma_sum / static_cast<double>(frames));
  std::fprintf(summary, "objects seen:  %zu distinct ids\n", ids_seen.size());
  if (opt.split_wide > 0) {
    const PersonWidth &pw = refiner.person_width();
    std::fprintf(summary,
                 "person width:  %lld single objects learned; typical %.1f px at row %d, %.1f px "
                 "at row %d (--split-wide)\n",
                 static_cast<long long>(pw.samples()), pw.width_at(height / 2.0), height / 2,
                 pw.width_at(height), height);
  }
  outputs.print_summary(summary);
  // The summary is output too (`> summary.txt` on a full disk); a reader that
  // left (`| head`) is no failure.
  errno = 0;
  if ((std::fflush(summary) != 0 || std::ferror(summary)) && errno != EPIPE) {
    std::fprintf(stderr, "shardwatch-track: writing the summary failed: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  if (refused > 0 && refused == frames)
    return 1;
  return status;
}

} // namespace

int main(int argc, char **argv) {
  shardwatch_param defaults{};
  shardwatch_get_default_param(&defaults);
  Options opt;
  std::string error;
  switch (parse_args(std::vector<std::string>(argv + 1, argv + argc), defaults, &opt, &error)) {
  case ParseResult::Help:
    std::fputs(usage(defaults).c_str(), stdout);
    return 0;
  case ParseResult::Version:
    std::printf("shardwatch-track %s\n", tool_version());
    return 0;
  case ParseResult::Error:
    std::fprintf(stderr, "shardwatch-track: %s\n", error.c_str());
    return 2;
  case ParseResult::Run:
    break;
  }
  for (const std::string &warning : opt.warnings)
    std::fprintf(stderr, "shardwatch-track: WARNING: %s\n", warning.c_str());
  try {
    return run(opt);
  } catch (const RunError &e) {
    std::fprintf(stderr, "shardwatch-track: %s\n", e.message.c_str());
    return e.status;
  } catch (const cv::Exception &e) {
    std::fprintf(stderr, "shardwatch-track: OpenCV: %s\n", e.what());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "shardwatch-track: %s\n", e.what());
  }
  return 1;
}
