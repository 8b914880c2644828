// Google Benchmark of the tracker's whole frame cycle (shardwatch_analyze)
// on real footage: OpenCV's pedestrian video vtest.avi (768 x 576, 795
// frames), the same frames upscaled to 1280 x 720, and the first 150 of them
// upscaled to 3840 x 2160.
//
// Before timing, and not timed: the video is decoded into grey frames, the
// motion masks are built the way tools/track builds them by default (MOG2
// with shadow detection, history 500, variance threshold 16, shadow pixels
// dropped, 3 x 3 square opening), and the noise level of every frame is
// estimated the same way as there (Immerkaer's estimator, in Q16 grey
// levels). Frames and masks are kept in memory as host buffers (one byte
// per pixel, masks 0 / 255). The motion and noise code is tools/track's own
// (motion.cpp, noise_estimate.cpp), compiled into the bench.
//
// One benchmark iteration is one frame, in order, with timestamps at 7 fps
// (frame n, from 1, at n / 7 s); a repetition is one pass over all frames
// with a tracker created for it (default parameters, log offset 16, as the
// tool). Timed per frame (manual time): what a host has to do with the two
// buffers it holds, i.e. ix_image_import_into of the frame and of the mask
// into two images the host keeps for the pass (the mask's with the 2-pixel
// border shardwatch_analyze pads it to, so that the padding needs no new
// plane), and shardwatch_analyze. The callbacks only count events.
// Counters: frame_ms_mean / frame_ms_max over the pass (the timed part),
// analyze_ms_mean / analyze_ms_max / analyze_ms_p99
// (shardwatch_analyze alone), mog2_ms_mean (OpenCV's MOG2 apply on the same
// frames while preparing the masks, same process, one thread) and
// analyze_vs_mog2,
// analyze_ms_per_object (slope of the analyze time over the objects reported
// per frame), allocs_per_frame and alloc_kb_per_frame (calls of malloc,
// calloc and realloc inside shardwatch_analyze after the first 10 frames),
// and what the tracker reported.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ix.h"
#include "shardwatch.h"

#include "motion.h"
#include "noise_estimate.h"

// Allocations are counted around shardwatch_analyze only (g_counting).
#include "alloc_counter.h"

namespace {

// Frames before this one are warm-up for the allocation counter.
constexpr size_t kWarmFrames = 10;

const char *const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr double kFps = 7.0;
constexpr int32_t kLogOffset = 16; // tools/track's default
constexpr size_t kFrames4k = 150;  // frames of the 3840 x 2160 clip

// ---- motion masks and noise, as tools/track does them ---------------------

const char *const kMotionSource = "tools/track motion.cpp and noise_estimate.cpp";

class Motion {
public:
  // The tool's defaults: Mog2Settings{} and MaskCleaning{} (open 3, no
  // closing, no minimum area).
  Motion()
      : detector_(swtrack::make_mog2_motion(swtrack::Mog2Settings{}, swtrack::MaskCleaning{})) {}
  cv::Mat apply(const cv::Mat &grey) { return detector_->apply(grey); }

private:
  std::unique_ptr<swtrack::MotionDetector> detector_;
};

int32_t noise_q16(const cv::Mat &grey) {
  return swtrack::noise_sigma_to_q16(swtrack::estimate_noise_sigma(grey));
}

// ---- the prepared clip ------------------------------------------------------

struct Clip {
  int width = 0;
  int height = 0;
  size_t frames = 0;
  std::vector<uint8_t> grey; // frames * width * height bytes, frame after frame
  std::vector<uint8_t> mask; // the same layout, 0 / 255
  std::vector<int32_t> noise;
  double mask_set_percent = 0.0; // over all frames
  double noise_mean = 0.0;       // grey levels
  double mog2_ms_mean = 0.0;     // OpenCV MOG2 apply (with the tool's cleaning), per frame

  size_t pixels() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }
  const uint8_t *grey_at(size_t i) const { return grey.data() + i * pixels(); }
  const uint8_t *mask_at(size_t i) const { return mask.data() + i * pixels(); }
};

// The video's frames in grey (cv::COLOR_BGR2GRAY, as the tool); empty when
// the file cannot be read.
std::vector<cv::Mat> decode(const char *path) {
  std::vector<cv::Mat> out;
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::VideoCapture cap;
  if (!cap.open(path, cv::CAP_FFMPEG) && !cap.open(path, cv::CAP_ANY))
    return out;
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_WARNING);
  cv::Mat frame;
  while (cap.read(frame) && !frame.empty()) {
    cv::Mat grey;
    if (frame.channels() == 3)
      cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    else
      grey = frame.clone();
    out.push_back(grey);
  }
  return out;
}

// Motion masks and noise levels of `frames` (all of one size), a fresh
// motion detector for the clip.
Clip prepare(const std::vector<cv::Mat> &frames, size_t limit = 0) {
  Clip c;
  c.width = frames.front().cols;
  c.height = frames.front().rows;
  c.frames = limit > 0 && limit < frames.size() ? limit : frames.size();
  c.grey.resize(c.frames * c.pixels());
  c.mask.resize(c.frames * c.pixels());
  c.noise.resize(c.frames);
  Motion motion;
  int64_t set = 0;
  double sigma_sum = 0.0;
  double mog2_s = 0.0;
  for (size_t i = 0; i < c.frames; ++i) {
    const cv::Mat &g = frames[i];
    g.copyTo(cv::Mat(c.height, c.width, CV_8UC1, c.grey.data() + i * c.pixels()));
    const auto m0 = std::chrono::steady_clock::now();
    const cv::Mat m = motion.apply(g);
    mog2_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
    m.copyTo(cv::Mat(c.height, c.width, CV_8UC1, c.mask.data() + i * c.pixels()));
    set += cv::countNonZero(m);
    c.noise[i] = noise_q16(g);
    sigma_sum += c.noise[i] / 65536.0;
  }
  c.mask_set_percent =
      100.0 * static_cast<double>(set) / static_cast<double>(c.frames * c.pixels());
  c.noise_mean = sigma_sum / static_cast<double>(c.frames);
  c.mog2_ms_mean = 1e3 * mog2_s / static_cast<double>(c.frames);
  return c;
}

// ---- the frame cycle --------------------------------------------------------

struct Events {
  int64_t objects = 0;
  int64_t splits = 0;
  int64_t merges = 0;
  int64_t deletes = 0;
  int32_t max_id = 0;
};

void on_object(int32_t id, const ix_image *, const shardwatch_velocity *, int32_t, void *user) {
  auto *e = static_cast<Events *>(user);
  ++e->objects;
  e->max_id = std::max(e->max_id, id);
}
void on_split(int32_t, const int32_t *, int32_t, void *user) {
  ++static_cast<Events *>(user)->splits;
}
void on_merge(int32_t, const int32_t *, int32_t, void *user) {
  ++static_cast<Events *>(user)->merges;
}
void on_delete(int32_t, void *user) {
  ++static_cast<Events *>(user)->deletes;
}

void frame_cycle(benchmark::State &state, const Clip &clip) {
  using Clock = std::chrono::steady_clock;
  shardwatch_param param;
  shardwatch_get_default_param(&param);
  Events events;
  shardwatch_tracker *tracker =
      shardwatch_create(clip.width, clip.height, kLogOffset, &on_object, &on_split, &on_merge,
                        &on_delete, &events, &param);
  if (tracker == nullptr) {
    state.SkipWithError("shardwatch_create refused the frame size");
    return;
  }
  const auto w = static_cast<uint32_t>(clip.width);
  const auto h = static_cast<uint32_t>(clip.height);
  size_t i = 0;
  double frame_sum = 0.0, frame_max = 0.0, analyze_sum = 0.0, analyze_max = 0.0;
  int64_t refused = 0;
  std::vector<double> analyze_ms;
  std::vector<double> objects_in_frame;
  analyze_ms.reserve(clip.frames);
  objects_in_frame.reserve(clip.frames);
  int64_t allocations = 0, allocated_bytes = 0;
  // The host's two images, made once for the pass.
  ix_image *image = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, 0);
  ix_image *motion = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 2);
  if (image == nullptr || motion == nullptr) {
    ix_image_delete(image);
    ix_image_delete(motion);
    shardwatch_delete(tracker);
    state.SkipWithError("out of memory for the host's images");
    return;
  }
  for (auto _ : state) {
    const auto ns = static_cast<uint64_t>(std::llround(static_cast<double>(i + 1) * 1e9 / kFps));
    const auto t0 = Clock::now();
    ix_image_import_into(image, ns, clip.grey_at(i), clip.width);
    ix_image_import_into(motion, ns, clip.mask_at(i), clip.width);
    const int64_t objects_before = events.objects;
    const int64_t n0 = g_allocations.load(), b0 = g_allocated_bytes.load();
    g_counting.store(true);
    const auto a0 = Clock::now();
    const int32_t ok = shardwatch_analyze(tracker, image, motion, clip.noise[i]);
    const auto a1 = Clock::now();
    g_counting.store(false);
    if (i >= kWarmFrames) {
      allocations += g_allocations.load() - n0;
      allocated_bytes += g_allocated_bytes.load() - b0;
    }
    objects_in_frame.push_back(static_cast<double>(events.objects - objects_before));
    const auto t1 = Clock::now();
    if (!ok)
      ++refused;
    const double frame = std::chrono::duration<double>(t1 - t0).count();
    const double analyze = std::chrono::duration<double>(a1 - a0).count();
    state.SetIterationTime(frame);
    frame_sum += frame;
    frame_max = std::max(frame_max, frame);
    analyze_sum += analyze;
    analyze_max = std::max(analyze_max, analyze);
    analyze_ms.push_back(1e3 * analyze);
    ++i;
  }
  shardwatch_delete(tracker);
  ix_image_delete(image);
  ix_image_delete(motion);
  if (i != clip.frames) {
    state.SkipWithError("the pass did not cover every frame once");
    return;
  }
  const auto n = static_cast<double>(i);
  state.SetItemsProcessed(static_cast<int64_t>(i));
  state.counters["frame_ms_mean"] = 1e3 * frame_sum / n;
  state.counters["frame_ms_max"] = 1e3 * frame_max;
  state.counters["analyze_ms_mean"] = 1e3 * analyze_sum / n;
  state.counters["analyze_ms_max"] = 1e3 * analyze_max;
  // Least-squares slope of the analyze time over the objects reported in the
  // frame: what one more object costs.
  double mo = 0.0, ma = 0.0;
  for (size_t k = 0; k < analyze_ms.size(); ++k) {
    mo += objects_in_frame[k];
    ma += analyze_ms[k];
  }
  mo /= n;
  ma /= n;
  double sxy = 0.0, sxx = 0.0;
  for (size_t k = 0; k < analyze_ms.size(); ++k) {
    sxy += (objects_in_frame[k] - mo) * (analyze_ms[k] - ma);
    sxx += (objects_in_frame[k] - mo) * (objects_in_frame[k] - mo);
  }
  state.counters["analyze_ms_per_object"] = sxx > 0.0 ? sxy / sxx : 0.0;
  std::vector<double> sorted = analyze_ms;
  std::sort(sorted.begin(), sorted.end());
  const size_t p99 = std::min(sorted.size() - 1, (sorted.size() * 99 + 99) / 100 - 1);
  state.counters["analyze_ms_p99"] = sorted[p99];
  state.counters["mog2_ms_mean"] = clip.mog2_ms_mean;
  state.counters["analyze_vs_mog2"] = clip.mog2_ms_mean > 0.0 ? ma / clip.mog2_ms_mean : 0.0;
  const double counted = i > kWarmFrames ? static_cast<double>(i - kWarmFrames) : 1.0;
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / counted;
  state.counters["alloc_kb_per_frame"] = static_cast<double>(allocated_bytes) / counted / 1024.0;
  state.counters["refused"] = static_cast<double>(refused);
  state.counters["objects_per_frame"] = static_cast<double>(events.objects) / n;
  state.counters["ids"] = events.max_id;
  state.counters["splits"] = static_cast<double>(events.splits);
  state.counters["merges"] = static_cast<double>(events.merges);
  state.counters["deletes"] = static_cast<double>(events.deletes);
}

std::string size_name(const Clip &c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height);
}

} // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  // MOG2 on one core, as the tracker: its apply is the yardstick.
  cv::setNumThreads(1);
  const std::vector<cv::Mat> decoded = decode(kVideo);
  if (decoded.empty()) {
    const std::string why = std::string("cannot read ") + kVideo +
                            " (Debian package opencv-doc); the frame cycle is not measured";
    std::fprintf(stderr, "bench_tracker: %s\n", why.c_str());
    benchmark::RegisterBenchmark("BM_frame_cycle", [why](benchmark::State &state) {
      state.SkipWithError(why.c_str());
    })->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }

  // Decoding, motion masks and noise: all before timing. The large clip is
  // upscaled from the decoded frames, then gets its own masks and noise.
  const auto p0 = std::chrono::steady_clock::now();
  static const Clip native = prepare(decoded);
  std::vector<cv::Mat> upscaled(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i)
    cv::resize(decoded[i], upscaled[i], cv::Size(1280, 720), 0, 0, cv::INTER_LINEAR);
  static const Clip large = prepare(upscaled);
  // 4K: the first frames only (frames and masks of the whole video would
  // take 13 GB).
  for (size_t i = 0; i < upscaled.size() && i < kFrames4k; ++i)
    cv::resize(decoded[i], upscaled[i], cv::Size(3840, 2160), 0, 0, cv::INTER_LINEAR);
  upscaled.resize(std::min(upscaled.size(), kFrames4k));
  static const Clip uhd = prepare(upscaled);
  upscaled.clear();
  const double prep_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();

  benchmark::AddCustomContext("video", kVideo);
  benchmark::AddCustomContext("frames", std::to_string(native.frames));
  benchmark::AddCustomContext("fps", "7");
  benchmark::AddCustomContext("motion_source", kMotionSource);
  benchmark::AddCustomContext("opencv_version", CV_VERSION);
  for (const Clip *c : {&native, &large, &uhd}) {
    char line[160];
    std::snprintf(line, sizeof line, "mask set %.3f %%, noise mean %.4f grey levels",
                  c->mask_set_percent, c->noise_mean);
    benchmark::AddCustomContext("input " + size_name(*c), line);
    std::fprintf(stderr, "input %s: %zu frames, %s\n", size_name(*c).c_str(), c->frames, line);
  }
  std::fprintf(stderr, "motion: %s; preparation took %.1f s (not timed)\n", kMotionSource, prep_s);

  for (const Clip *c : {&native, &large, &uhd}) {
    benchmark::RegisterBenchmark(("BM_frame_cycle/vtest_" + size_name(*c)).c_str(),
                                 [c](benchmark::State &state) { frame_cycle(state, *c); })
        ->Iterations(static_cast<benchmark::IterationCount>(c->frames))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
