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
#include "args.h"
#include "inputs.h"
#include "ix.h"
#include "motion.h"
#include "outputs.h"
#include "run_control.h"
#include "run_outputs.h"
#include "pipeline.h"
#include "shardwatch.h"
#include "shardwatch/motion.h"
#include "tracker_host.h"

namespace {

using namespace swtrack;

// A failure that ends the run with exit status 1 and this message.
struct RunError {
  std::string message;
  // run() sets 2 for a missing --fps, the same status main() returns for arguments it cannot
  // parse; its other failures keep 1.
  int status = 1;
};

// Holds the image imported for one frame: it is released at the end of each pass of the loop in
// run(), also when a RunError leaves the loop early.
struct ImageDeleter {
  void operator()(ix_image *img) const { ix_image_delete(img); }
};
using ImagePtr = std::unique_ptr<ix_image, ImageDeleter>;
struct PipelineDeleter {
  void operator()(shardwatch_pipeline *p) const { shardwatch_pipeline_delete(p); }
};

// The word that stands for the event in the JSON line. Whatever is not new, merged or split reads
// "end", so a further event type needs its own case here and a look at the dispatch in run().
const char *event_name(int32_t type) {
  switch (type) {
  case SHARDWATCH_REFINE_NEW:
    return "new";
  case SHARDWATCH_REFINE_MERGED:
    return "merge";
  case SHARDWATCH_REFINE_SPLIT:
    return "split";
  default:
    return "end";
  }
}

// A pipeline event as a JSON line: refined ids, and the tracker's id.
std::string json_event(int64_t frame, double time_s, const shardwatch_refine_event &e) {
  std::vector<int32_t> ids(e.ids, e.ids + e.count);
  std::string line = json_group(frame, time_s, event_name(e.type), e.id, ids);
  // json_group() returns a closed object. Its last character, the brace, is taken off so that one
  // more field can follow: {...} becomes {...,"tracker_id":7}. This holds only while that line
  // ends in the brace, with no newline after it. json_box() extends json_object() in the same way.
  line.pop_back();
  return line + ",\"tracker_id\":" + std::to_string(e.tracker_id) + "}";
}

// A reported box as a JSON object line, with the tracker's id.
std::string json_box(int64_t frame, double time_s, const shardwatch_refine_object &o) {
  ObjectRecord rec;
  rec.id = o.id;
  rec.mask.area = o.area;
  rec.mask.box = cv::Rect(o.x, o.y, o.width, o.height);
  // The centroid comes in fixed point with 16 fraction bits, 65536 to a pixel: 20971520 is column
  // 320.0.
  rec.mask.centroid = cv::Point2d(o.centroid_x / 65536.0, o.centroid_y / 65536.0);
  rec.vx = q16_to_double(o.velocity_x);
  rec.vy = q16_to_double(o.velocity_y);
  rec.stationary = q16_to_double(o.stationary);
  std::string line = json_object(frame, time_s, rec);
  line.pop_back();
  return line + ",\"tracker_id\":" + std::to_string(o.tracker_id) +
         ",\"flags\":" + std::to_string(o.flags) + "}";
}

// Gives the one-channel 8-bit image that the detector and the tracker read. The caller's frame is
// not changed. A frame that is already 8-bit grey is not copied: the result then shares its pixels
// and holds only until the next read into that frame.
cv::Mat to_grey(const cv::Mat &frame) {
  cv::Mat f = frame;
  // 16-bit pixels are scaled down to 8 bits, so 32768 becomes 128; without the factor nearly all
  // of them would saturate at 255. Other depths keep their values, rounded and clipped to 0..255.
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

// Redraws one line on standard error. The carriage return goes back to its start and no newline is
// written, so the caller ends the line after the last call. A total of 0 means the length is
// unknown and gives a plain counter without a bar.
void draw_progress(int64_t done, int64_t total, double ms_per_frame) {
  constexpr int kWidth = 30;
  char line[160];
  if (total > 0) {
    // 150 of 300 frames fill 15 of the 30 cells. The cap is for a container that announces too few
    // frames: 120 of 100 would give 36 cells.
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

// Does the whole run and returns its exit status: 0, 1 when the tracker refused every frame or the
// summary could not be written, 3 for an input that ended early, 130 after a signal. Failures that
// stop it are thrown as RunError. The order of the set-up matters: the first frame gives the size
// that the outputs, the pipeline and the motion detector are all built for.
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

  // Read ahead of the loop because its size is needed now. The loop is therefore a do-while that
  // handles the frame in hand and reads the next one at its end.
  cv::Mat frame;
  if (!cap.read(frame) || frame.empty())
    throw RunError{"'" + opt.input + "' has no frames"};
  const int width = frame.cols;
  const int height = frame.rows;
  const double container_fps = cap.get(cv::CAP_PROP_FPS);
  // Zero or less counts as unknown: it then gives no total for the progress bar and no check for
  // an early end.
  const auto frame_count = static_cast<int64_t>(cap.get(cv::CAP_PROP_FRAME_COUNT));

  const bool live = is_live(source, frame_count);
  // Written as a negated comparison so that a NaN rate also counts as no rate.
  if (opt.fps <= 0 && !(container_fps > 0))
    std::fprintf(stderr,
                 "shardwatch-track: WARNING: '%s' gives no frame rate; where its timestamps do "
                 "not increase, frames are counted at 10 fps (give --fps)\n",
                 opt.input.c_str());
  // The outputs take the rate from --fps, then from the container, then 10, the same fallback the
  // timestamps below use.
  RunOutputs outputs(opt, cv::Size(width, height),
                     opt.fps > 0 ? opt.fps : (container_fps > 0 ? container_fps : 10.0));
  // When an output goes to standard output, the summary moves to standard error so that the two do
  // not mix.
  std::FILE *summary = outputs.uses_stdout() ? stderr : stdout;
  if (!opt.debug_dir.empty()) {
    // With an error code the call does not throw, so the message can name the directory. A
    // directory that is already there is no error.
    std::error_code ec;
    std::filesystem::create_directories(opt.debug_dir, ec);
    if (ec || !std::filesystem::is_directory(opt.debug_dir))
      throw RunError{"cannot create the directory '" + opt.debug_dir + "'"};
    ix_watch_debug = 1; // before the tracker is created: it keeps its views only then
  }
  // OpenCV was silenced only for the opening and the set-up of the outputs; from here its warnings
  // show again.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);

  // The library's defaults for this frame size; a flag given on the command
  // line overrides its field, also with the value of the tool's default.
  shardwatch_pipeline_config config{};
  shardwatch_pipeline_get_default_config(width, height, &config);
  config.log_offset = opt.log_offset;
  config.tracker = given_param(opt, config.tracker);
  // The option is 64 bits wide and the field 32, so the value is limited before the cast, which
  // could otherwise wrap to a negative area.
  if (opt.announce_area > 0)
    config.refine.confirm_area = static_cast<int32_t>(std::min<int64_t>(opt.announce_area, INT32_MAX));
  // A value of 1 or less leaves the library's own setting; larger ones are limited to 1000, so
  // 5000 becomes 1000.
  if (opt.announce_frames > 1)
    config.refine.confirm_frames = static_cast<int32_t>(std::min<int64_t>(opt.announce_frames, 1000));
  // The field counts in 1/256: a ratio of 1.5 is stored as 384.
  if (opt.split_wide > 0)
    config.refine.split_ratio = static_cast<int32_t>(std::lround(opt.split_wide * 256));
  // The field is in thousandths: 0.05 is stored as 50.
  if (opt.trim_columns > 0)
    config.refine.trim_permille = static_cast<int32_t>(std::lround(opt.trim_columns * 1000));
  // Tested by presence, not by value, so that a given 0 also takes effect. It never goes below 1:
  // 0.4 rounds to 0 and is stored as 1.
  if (opt.was_given("restore-gate"))
    config.refine.restore_gate = std::max(1, static_cast<int32_t>(std::lround(opt.restore_gate)));
  if (opt.was_given("split-learn"))
    config.refine.split_learn = static_cast<int32_t>(std::min<int64_t>(opt.split_learn, INT32_MAX));
  std::unique_ptr<shardwatch_pipeline, PipelineDeleter> pipeline(
      shardwatch_pipeline_create(width, height, &config));
  if (!pipeline)
    throw RunError{"the tracker refused a frame size of " + std::to_string(width) + " x " +
                   std::to_string(height)};

  MaskCleaning cleaning;
  cleaning.open_size = opt.open_size;
  // Not given: from the pipeline's person prior (tracker_host.h).
  if (!opt.was_given("open")) {
    cleaning.open_size = default_open_size(width, height);
  }
  // The join (off unless asked for): a person's mask falls apart at rows
  // where the clothes match the background (a belt, a bag, the knees), and
  // the tracker then sees several objects. --join-height 0 fills vertical
  // gaps of up to height / 64 rows (9 at 576 rows) between pieces of at
  // least (height / 128)^2 px (20 at 576 rows): people side by side and noise
  // specks stay apart. Both follow the frame height, as the gaps do. Not the
  // default: on PETS09-S2L1 it helps the native run far more than the
  // rescaled ones, so the size check's spread grows (tools/track/README.md).
  int join_height = 1, join_min_area = 0;
  default_join(height, &join_height, &join_min_area);
  // 0 asks for the height that suits the frame, any other value is taken as given. The area has
  // its own sentinel, a negative number, because 0 is a valid area. At 576 rows, --join-height 5
  // alone joins with 5 and keeps the default area of 20.
  cleaning.join_height = opt.join_height == 0 ? join_height : opt.join_height;
  cleaning.join_min_area = opt.join_min_area >= 0 ? opt.join_min_area : join_min_area;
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
  builtin.method = opt.builtin_method;
  std::unique_ptr<MotionDetector> motion =
      opt.motion == MotionMode::Mog2      ? make_mog2_motion(mog2, cleaning)
      : opt.motion == MotionMode::Builtin ? make_builtin_motion(width, height, builtin, cleaning)
                                          : make_diff_motion(opt.diff_threshold, cleaning);
  // Only make_builtin_motion() can return null; the other two factories always return a detector,
  // which is why the message names the builtin one.
  if (!motion)
    throw RunError{"the builtin motion detector refused these settings (see its message)"};
  double motion_seconds = 0.0;
  int64_t held_back = 0;
  std::set<int32_t> reported_ids, tracker_ids;
  const bool progress = opt.progress && isatty(STDERR_FILENO);
  // The smaller of the known limits: 300 frames with --max-frames 100 gives 100, an unknown length
  // with the same flag also 100, and neither gives 0, the plain counter.
  int64_t total = frame_count > 0 ? frame_count : 0;
  if (opt.max_frames > 0)
    total = total > 0 ? std::min(total, opt.max_frames) : opt.max_frames;

  int64_t frames = 0, refused = 0;
  bool input_ended = false;
  double tracker_seconds = 0.0, tracker_max = 0.0, sigma_sum = 0.0;
  uint64_t previous_ns = 0;
  bool warned_time = false;
  std::map<int32_t, int64_t> counts;
  auto last_draw = std::chrono::steady_clock::now();
  auto last_arrival = last_draw;

  do {
    ++frames;
    // The pipeline and the detector were created for one size and are given only the data and the
    // row step, so a frame of another size must not get past the check below.
    const cv::Mat grey = to_grey(frame);
    if (grey.cols != width || grey.rows != height)
      throw RunError{"frame " + std::to_string(frames) + " is " + std::to_string(grey.cols) +
                     " x " + std::to_string(grey.rows) + ", the first was " +
                     std::to_string(width) + " x " + std::to_string(height)};
    uint64_t ns;
    if (opt.fps > 0) {
      // Worked out from the frame number, not by adding a period each time, so that rounding does
      // not build up: at 30 fps frame 1 is at 33333333 ns and frame 3 at exactly 100000000 ns.
      ns = static_cast<uint64_t>(std::llround(static_cast<double>(frames) * 1e9 / opt.fps));
    } else {
      // Milliseconds to nanoseconds, 40 ms being 40000000. A negative position is raised to 0
      // first, since the result is unsigned.
      ns = static_cast<uint64_t>(std::llround(std::max(0.0, cap.get(cv::CAP_PROP_POS_MSEC)) * 1e6));
      if (frames > 1 && ns <= previous_ns && live) {
        // A live source without usable timestamps: the time each frame arrives.
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now() - last_arrival);
        // The gap runs from the moment the previous frame was stamped. At least 1 ms is added, so
        // time moves forward even when two frames arrive together.
        ns = previous_ns + static_cast<uint64_t>(std::max<int64_t>(1000000, gap.count()));
        if (!warned_time) {
          std::fprintf(stderr,
                       "shardwatch-track: WARNING: the source's timestamps do not increase at "
                       "frame %lld; using the time each frame arrives from here\n",
                       static_cast<long long>(frames));
          warned_time = true;
        }
      } else if (frames > 1 && ns <= previous_ns) {
        // A recorded file is read as fast as it is processed, so its arrival times mean nothing;
        // one frame period is added instead, 40 ms at 25 fps. The test is made anew for each
        // frame: a container timestamp later than the last one used is taken again.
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
    // The time actually used, counted or read, is what the next frame must exceed.
    previous_ns = ns;
    // Kept up for each frame, also while the timestamps are good, so that the first fall-back to
    // arrival times has a gap to measure.
    last_arrival = std::chrono::steady_clock::now();
    const double time_s = static_cast<double>(ns) / 1e9;

    ImagePtr image(ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                                   static_cast<uint32_t>(height), grey.data, grey.step));
    // The detector keeps state from frame to frame, so it must see each frame once and in order.
    // Its time is kept apart from the tracker's.
    const auto m0 = std::chrono::steady_clock::now();
    const cv::Mat mask = motion->apply(grey, ns);
    motion_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
    // Fixed point with 16 fraction bits. A negative estimate is passed on as 0.
    const int32_t noise_q16 = std::max<int32_t>(0, shardwatch_noise_estimate(image.get()));
    // Starts zeroed, so a call that leaves it untouched gives no events and no boxes below. A
    // refused frame is counted and the run goes on.
    shardwatch_pipeline_frame result{};
    const auto t0 = std::chrono::steady_clock::now();
    const int32_t ok = shardwatch_pipeline_process_mask(
        pipeline.get(), grey.data, static_cast<int32_t>(grey.step), mask.data,
        static_cast<int32_t>(mask.step), noise_q16, ns, &result);
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    tracker_seconds += seconds;
    tracker_max = std::max(tracker_max, seconds);
    if (!ok)
      ++refused;
    // The level the tracker got (the pipeline measures its own by default).
    sigma_sum += shardwatch_pipeline_get_noise(pipeline.get()) / 65536.0;

    // Events are written before the boxes of the same frame, so a reader learns of a new, merged
    // or split id before it meets the box.
    for (int32_t i = 0; i < result.event_count; ++i) {
      const shardwatch_refine_event &e = result.events[i];
      ++counts[e.type];
      const std::string line = json_event(frames, time_s, e);
      if (e.type == SHARDWATCH_REFINE_ENDED)
        outputs.delete_line(frames, e.id, line); // only for an id that had a box
      else if (e.type == SHARDWATCH_REFINE_NEW)
        outputs.new_line(frames, line);
      else
        outputs.group_line(frames, e.type == SHARDWATCH_REFINE_MERGED, line);
    }
    for (int32_t i = 0; i < result.object_count; ++i) {
      const shardwatch_refine_object &o = result.objects[i];
      // Counted before the test for held objects, so the summary's "objects seen" includes those
      // that never got a box.
      tracker_ids.insert(o.tracker_id);
      if ((o.flags & SHARDWATCH_REFINE_HELD) != 0) {
        ++held_back;
        outputs.held_back();
        continue;
      }
      reported_ids.insert(o.id);
      const cv::Rect box(o.x, o.y, o.width, o.height);
      outputs.object_line(frames, o.id, o.id, json_box(frames, time_s, o));
      outputs.box(frames, o.id, box);
      if (!outputs.wants_masks())
        continue;
      int32_t mx = 0, my = 0, mw = 0, mh = 0, ms = 0;
      const uint8_t *px =
          shardwatch_pipeline_get_mask(pipeline.get(), i, &mx, &my, &mw, &mh, &ms);
      // No mask is no failure: the box has already been written and stays without one.
      if (px == nullptr)
        continue;
      // A header over the library's memory, not a copy. The cast is there because cv::Mat takes no
      // const pointer; the pixels are only read.
      const cv::Mat whole(mh, mw, CV_8UC1, const_cast<uint8_t *>(px), static_cast<size_t>(ms));
      // The mask covers its own rectangle at (mx, my), so the box is moved into its coordinates
      // and clipped. A 40 x 80 box at (100, 50) over a 60 x 60 mask at (90, 50) gives 40 x 60 at
      // (10, 0), which is (100, 50) in the frame again once the offset is added back.
      const cv::Rect inside = (box - cv::Point(mx, my)) & cv::Rect(0, 0, mw, mh);
      // Turns set pixels from 1 into 255. The product is a new image, so the piece handed on does
      // not point into the library's memory.
      cv::Mat piece = whole(inside) * 255;
      outputs.box_mask(frames, {o.id, piece, inside.tl() + cv::Point(mx, my),
                                describe_mask(piece, inside.tl() + cv::Point(mx, my))});
    }

    // Comes after all lines, boxes and masks of this frame, and gets the frame as it was read, not
    // the grey one.
    outputs.end_frame(frames, time_s, frame);
    if (!opt.debug_dir.empty() && frames % opt.debug_every == 0) {
      std::string error;
      if (save_debug_views(opt.debug_dir, frames, cv::Size(width, height), opt.debug_normalize,
                           &error) < 0)
        throw RunError{error};
    }
    if (progress) {
      const auto now = std::chrono::steady_clock::now();
      // At most about ten redraws a second, however fast the frames go by.
      if (now - last_draw > std::chrono::milliseconds(100)) {
        draw_progress(frames, total, 1e3 * tracker_seconds / static_cast<double>(frames));
        last_draw = now;
      }
    }
    // Tested once a frame, after its outputs are written, so a signal never leaves a frame half
    // reported.
    if (stop_signal() != 0 || outputs.reader_gone())
      break;
    // Comes before the next read, so no frame beyond the limit is taken from the source, and
    // input_ended stays false: a run cut by --max-frames is not reported as a truncated file.
    if (opt.max_frames > 0 && frames >= opt.max_frames)
      break;
    if (!cap.read(frame) || frame.empty()) {
      input_ended = true;
      break;
    }
  } while (true);

  if (progress) {
    // The total is raised to the frames read when the container announced fewer, so the last line
    // does not go beyond 100 %.
    draw_progress(frames, total > 0 ? std::max(total, frames) : 0,
                  1e3 * tracker_seconds / static_cast<double>(frames));
    std::fputc('\n', stderr);
  }
  std::vector<std::string> notes;
  outputs.finish(&notes);
  for (const std::string &note : notes)
    std::fprintf(stderr, "shardwatch-track: %s\n", note.c_str());
  // Why the run ended, and the exit status that says it.
  int status = 0;
  // The first case that fits wins. A reader that left keeps status 0.
  if (outputs.reader_gone()) {
    std::fprintf(stderr,
                 "shardwatch-track: standard output was closed by its reader after frame %lld; "
                 "stopped there\n",
                 static_cast<long long>(frames));
  } else if (stop_signal() != 0) {
    std::fprintf(stderr, "shardwatch-track: interrupted after frame %lld; outputs closed\n",
                 static_cast<long long>(frames));
    // A live source has no other end, so a signal is its normal stop and gives 0. For a file the
    // outputs are incomplete: 130 is 128 + 2, the shell's status for SIGINT.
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
  std::fprintf(summary, "noise level:   %.3f grey levels (mean, as the tracker got it)\n",
              sigma_sum / static_cast<double>(frames));
  std::fprintf(summary, "objects seen:  %zu tracker ids\n", tracker_ids.size());
  if (held_back > 0)
    std::fprintf(summary, "held back:     %lld boxes of objects not yet confirmed (or ghosts)\n",
                static_cast<long long>(held_back));
  int64_t learned = 0;
  const shardwatch_refine *refine = shardwatch_pipeline_get_refine(pipeline.get());
  const int32_t mid = shardwatch_refine_typical_width(refine, height / 2, &learned);
  // The count of learned objects came with the first call, so it is not asked for again. The two
  // rows are the middle and the bottom of the frame, 288 and 576 at 576 rows.
  const int32_t low = shardwatch_refine_typical_width(refine, height, nullptr);
  std::fprintf(summary, "person width:  %lld single objects learned; typical %d px at row %d, %d px at row "
              "%d\n",
              static_cast<long long>(learned), mid, height / 2, low, height);
  outputs.print_summary(summary);
  // The summary is output too (`> summary.txt` on a full disk); a reader that
  // left (`| head`) is no failure.
  errno = 0;
  if ((std::fflush(summary) != 0 || std::ferror(summary)) && errno != EPIPE) {
    // An earlier write may have set the stream's error flag while the flush itself reports
    // nothing; errno is then still 0 and the message falls back to EIO.
    std::fprintf(stderr, "shardwatch-track: writing the summary failed: %s\n",
                 std::strerror(errno != 0 ? errno : EIO));
    return 1;
  }
  // Takes precedence over the status found above: a run in which no frame was accepted has failed,
  // while a few refused frames only show in the summary.
  if (refused > 0 && refused == frames)
    return 1;
  return status;
}

} // namespace

int main(int argc, char **argv) {
  // Fetched before parsing because both the parser and the help text need the library's values.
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
  // RunError has no base class and needs its own handler; cv::Exception derives from
  // std::exception and must be caught before it. Catching here also makes sure the stack unwinds,
  // so the pipeline and the other objects of run() are destroyed before the exit.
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
