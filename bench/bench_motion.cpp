// Google Benchmark of the library's motion detector and noise estimate next
// to OpenCV's MOG2 and a filter2D + sum on the same frames, at five sizes.
//
// Input: the first kFrames frames of OpenCV's pedestrian video vtest.avi
// (768 x 576), converted to grey and resized (INTER_AREA down, INTER_LINEAR
// up) to 320 x 240, 768 x 576, 1280 x 720, 1920 x 1080 and 3840 x 2160,
// before timing. Each benchmark first runs the detector over all frames
// untimed (so the models are past their warm-up and not on their first
// frame), then every iteration is the next frame, cycling.
//  - motion/ours: shardwatch_motion_apply with the default configuration
//    (3 x 3 opening, no closing, no piece removal), frames 1/7 s apart.
//  - motion/ours_raw: the same with no clean-up (open_size 1): the model
//    alone.
//  - motion/ours_clean: the demo's clean-up (3 x 3 opening, 7 x 7 closing,
//    pieces under 50 pixels removed).
//  - motion/mixture and motion/mixture_raw: method 1 (the adaptive Gaussian
//    mixture) with the default clean-up and without one.
//  Each motion/ours row counts allocs_per_frame: calls of malloc, calloc and
//  realloc inside shardwatch_motion_apply over the timed frames (all after
//  the untimed pass), which must be 0.
//  - motion/mog2: cv::BackgroundSubtractorMOG2 apply with tools/track's
//    settings (history 500, variance threshold 16, shadow detection) into a
//    reused cv::Mat; no thresholding or opening of its result.
//  - noise/ours: shardwatch_noise_estimate.
//  - noise/opencv: cv::filter2D with [1 -2 1; -2 4 -2; 1 -2 1] into CV_16S,
//    then cv::sum(cv::abs(...)) (border pixels included on that side).
// cv::setNumThreads(1): both sides on one core. items_per_second counts
// pixels; ns per pixel is 1e9 / items_per_second.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/background_segm.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "ix.h"
#include "shardwatch/motion.h"

// Allocations are counted around shardwatch_motion_apply only (g_counting).
#include "alloc_counter.h"

namespace {

const char *const kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
constexpr int kFrames = 24;
constexpr uint64_t kFrameNs = 1000000000ull / 7;

const std::vector<cv::Mat> &source() {
  static const std::vector<cv::Mat> frames = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    std::vector<cv::Mat> out;
    cv::VideoCapture cap(kVideo);
    cv::Mat f, g;
    while (static_cast<int>(out.size()) < kFrames && cap.read(f)) {
      cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
      out.push_back(g.clone());
    }
    if (out.empty()) {
      std::fprintf(stderr, "bench_motion: cannot read %s (Debian package opencv-doc)\n", kVideo);
      std::exit(1);
    }
    return out;
  }();
  return frames;
}

// The frames at w x h, as cv::Mats and as ix images (with timestamps).
struct Sized {
  std::vector<cv::Mat> mats;
  std::vector<ix_image *> images;
};

const Sized &sized(int w, int h) {
  static std::map<std::pair<int, int>, Sized> cache;
  Sized &s = cache[{w, h}];
  if (s.mats.empty()) {
    for (const cv::Mat &g : source()) {
      cv::Mat r;
      cv::resize(g, r, cv::Size(w, h), 0, 0, w < g.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
      s.mats.push_back(r);
      s.images.push_back(ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(w),
                                         static_cast<uint32_t>(h), r.data, r.step));
    }
  }
  return s;
}

void finish(benchmark::State &state, int w, int h) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

void motion_ours(benchmark::State &state, int open_size, int close_size, int min_area,
                 int method = 0) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Sized &s = sized(w, h);
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config(w, h, &c);
  c.open_size = open_size;
  c.close_size = close_size;
  c.min_area = min_area;
  c.method = method;
  shardwatch_motion *m = shardwatch_motion_create(w, h, &c);
  uint64_t t = 0;
  const auto next = [&](size_t i) {
    ix_image *f = s.images[i % s.images.size()];
    ix_image_set_time(f, t += kFrameNs);
    g_counting.store(true);
    ix_image *mask = shardwatch_motion_apply(m, f);
    g_counting.store(false);
    return mask;
  };
  for (size_t i = 0; i < s.images.size(); ++i) {
    next(i);
  }
  g_allocations.store(0);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(next(i++));
  }
  finish(state, w, h);
  state.counters["allocs_per_frame"] = benchmark::Counter(
      static_cast<double>(g_allocations.load()) / static_cast<double>(state.iterations()));
  shardwatch_motion_delete(m);
}

void BM_motion_ours(benchmark::State &state) {
  motion_ours(state, 3, 1, 0);
}
void BM_motion_ours_raw(benchmark::State &state) {
  motion_ours(state, 1, 1, 0);
}
void BM_motion_ours_clean(benchmark::State &state) {
  motion_ours(state, 3, 7, 50);
}

void BM_motion_mixture(benchmark::State &state) {
  motion_ours(state, 3, 1, 0, 1);
}
void BM_motion_mixture_raw(benchmark::State &state) {
  motion_ours(state, 1, 1, 0, 1);
}

void BM_motion_mog2(benchmark::State &state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Sized &s = sized(w, h);
  cv::Ptr<cv::BackgroundSubtractorMOG2> mog2 = cv::createBackgroundSubtractorMOG2(500, 16, true);
  cv::Mat fg;
  for (const cv::Mat &f : s.mats) {
    mog2->apply(f, fg);
  }
  size_t i = 0;
  for (auto _ : state) {
    mog2->apply(s.mats[i++ % s.mats.size()], fg);
    benchmark::DoNotOptimize(fg.data);
  }
  finish(state, w, h);
}

void BM_noise_ours(benchmark::State &state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Sized &s = sized(w, h);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shardwatch_noise_estimate(s.images[i++ % s.images.size()]));
  }
  finish(state, w, h);
}

void BM_noise_opencv(benchmark::State &state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const Sized &s = sized(w, h);
  const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1);
  cv::Mat out;
  size_t i = 0;
  for (auto _ : state) {
    cv::filter2D(s.mats[i++ % s.mats.size()], out, CV_16S, kernel);
    benchmark::DoNotOptimize(cv::sum(cv::abs(out))[0]);
  }
  finish(state, w, h);
}

void sizes(benchmark::internal::Benchmark *b) {
  for (const auto &wh :
       {std::pair<int, int>{320, 240}, {768, 576}, {1280, 720}, {1920, 1080}, {3840, 2160}}) {
    b->Args({wh.first, wh.second});
  }
}

BENCHMARK(BM_motion_ours)->Apply(sizes);
BENCHMARK(BM_motion_ours_raw)->Apply(sizes);
BENCHMARK(BM_motion_ours_clean)->Apply(sizes);
BENCHMARK(BM_motion_mixture)->Apply(sizes);
BENCHMARK(BM_motion_mixture_raw)->Apply(sizes);
BENCHMARK(BM_motion_mog2)->Apply(sizes);
BENCHMARK(BM_noise_ours)->Apply(sizes);
BENCHMARK(BM_noise_opencv)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
