// Google Benchmark of the pipeline's own cost: the frame cycle of
// shardwatch_pipeline_process_mask next to the tracker's alone, on the first
// 300 frames of OpenCV's pedestrian video vtest.avi (768 x 576).
//
// Before timing, and not timed: decoding, and the motion masks and noise
// levels as tools/track builds them (its motion.cpp and noise_estimate.cpp,
// compiled in: MOG2 with shadows dropped, 3 x 3 opening). One iteration is
// one frame, in order, at 7 fps; a repetition is one pass with a fresh
// tracker and a fresh pipeline, both with the pipeline's default
// configuration. Per frame, in the same iteration and on the same frame:
// the tracker as a host runs it (ix_image_import of frame and mask,
// shardwatch_analyze with callbacks that count, ix_image_delete), then the
// pipeline (frame and mask copied in, tracker, refiner). Manual time: the
// pipeline's frame. Counters: tracker_ms and pipeline_ms (means over the
// pass) and own_percent = 100 (pipeline - tracker) / tracker, the
// refinement and bookkeeping beyond the tracker.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "ix.h"
#include "pipeline.h"
#include "shardwatch.h"

#include "motion.h"
#include "noise_estimate.h"

namespace {

const char *const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr size_t kFrames = 300;
constexpr double kFps = 7.0;

struct Clip {
  int width = 0, height = 0;
  std::vector<cv::Mat> grey, mask;
  std::vector<int32_t> noise;
};

const Clip &clip() {
  static const Clip c = [] {
    Clip out;
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::VideoCapture cap;
    if (!cap.open(kVideo, cv::CAP_FFMPEG) && !cap.open(kVideo, cv::CAP_ANY)) {
      return out;
    }
    auto motion = swtrack::make_mog2_motion(swtrack::Mog2Settings{}, swtrack::MaskCleaning{});
    cv::Mat frame;
    while (out.grey.size() < kFrames && cap.read(frame) && !frame.empty()) {
      cv::Mat g;
      cv::cvtColor(frame, g, cv::COLOR_BGR2GRAY);
      out.mask.push_back(motion->apply(g).clone());
      out.noise.push_back(swtrack::noise_sigma_to_q16(swtrack::estimate_noise_sigma(g)));
      out.grey.push_back(g);
    }
    if (!out.grey.empty()) {
      out.width = out.grey[0].cols;
      out.height = out.grey[0].rows;
    }
    return out;
  }();
  return c;
}

void on_object(int32_t, const ix_image *, const shardwatch_velocity *, int32_t, void *u) {
  ++*static_cast<int64_t *>(u);
}
void on_group(int32_t, const int32_t *, int32_t, void *u) {
  ++*static_cast<int64_t *>(u);
}
void on_delete(int32_t, void *u) {
  ++*static_cast<int64_t *>(u);
}

void BM_PipelineOwnCost(benchmark::State &state) {
  const Clip &c = clip();
  if (c.grey.empty()) {
    state.SkipWithError("cannot read vtest.avi (Debian package opencv-doc)");
    return;
  }
  shardwatch_pipeline_config config{};
  shardwatch_pipeline_get_default_config(c.width, c.height, &config);
  int64_t events = 0, boxes = 0;
  double tracker_s = 0, pipeline_s = 0;
  int64_t frames = 0;
  shardwatch_tracker *tracker = nullptr;
  shardwatch_pipeline *pipeline = nullptr;
  size_t i = c.grey.size();
  for (auto _ : state) {
    if (i == c.grey.size()) {
      shardwatch_delete(tracker);
      shardwatch_pipeline_delete(pipeline);
      tracker = shardwatch_create(c.width, c.height, config.log_offset, on_object, on_group,
                                  on_group, on_delete, &events, &config.tracker);
      pipeline = shardwatch_pipeline_create(c.width, c.height, &config);
      i = 0;
    }
    const auto ns = static_cast<uint64_t>(static_cast<double>(i + 1) * 1e9 / kFps);
    const cv::Mat &g = c.grey[i], &m = c.mask[i];
    const auto t0 = std::chrono::steady_clock::now();
    ix_image *image = ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_UINT8,
                                      static_cast<uint32_t>(c.width),
                                      static_cast<uint32_t>(c.height), g.data, g.step);
    ix_image *motion = ix_image_import(ns, IX_FORMAT_MONO, IX_TYPE_BINARY,
                                       static_cast<uint32_t>(c.width),
                                       static_cast<uint32_t>(c.height), m.data, m.step);
    shardwatch_analyze(tracker, image, motion, c.noise[i]);
    ix_image_delete(image);
    ix_image_delete(motion);
    const auto t1 = std::chrono::steady_clock::now();
    shardwatch_pipeline_frame out{};
    shardwatch_pipeline_process_mask(pipeline, g.data, static_cast<int32_t>(g.step), m.data,
                                     static_cast<int32_t>(m.step), c.noise[i], ns, &out);
    const auto t2 = std::chrono::steady_clock::now();
    boxes += out.object_count;
    const double tt = std::chrono::duration<double>(t1 - t0).count();
    const double pt = std::chrono::duration<double>(t2 - t1).count();
    tracker_s += tt;
    pipeline_s += pt;
    ++frames;
    state.SetIterationTime(pt);
    ++i;
  }
  shardwatch_delete(tracker);
  shardwatch_pipeline_delete(pipeline);
  const double n = frames > 0 ? static_cast<double>(frames) : 1.0;
  state.counters["tracker_ms"] = 1e3 * tracker_s / n;
  state.counters["pipeline_ms"] = 1e3 * pipeline_s / n;
  state.counters["own_percent"] = tracker_s > 0 ? 100.0 * (pipeline_s - tracker_s) / tracker_s : 0;
  state.counters["boxes"] = static_cast<double>(boxes);
}

} // namespace

BENCHMARK(BM_PipelineOwnCost)->UseManualTime()->Iterations(kFrames)->Repetitions(3)->Unit(
    benchmark::kMillisecond);
BENCHMARK_MAIN();
