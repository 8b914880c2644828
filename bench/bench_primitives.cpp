// Google Benchmark of the ix primitives the tracker's frame cycle leans on,
// each next to its OpenCV equivalent on the same 768 x 576 input.
//
// Every benchmark is named <row>/ours or <row>/opencv (<row>/opencv_<what>
// for an extra OpenCV reference); bench/table.py pairs them by <row>.
//
// What is timed (manual timing, one steady_clock interval per iteration):
//  - the call, including the allocation of its output wherever the API
//    allocates one: ours returns new images, and the OpenCV side writes into
//    an empty cv::Mat so that it allocates too;
//  - in-place operations (AND, OR, blend, upscale) work on a copy of the
//    input that is restored before each iteration, untimed; neither side
//    allocates for AND, OR and blend (OpenCV writes into its input); for
//    upscale both do (ours replaces the image's planes, OpenCV fills a new
//    Mat).
// Not timed: building and restoring inputs, releasing outputs.
//
// OpenCV runs on one thread (cv::setNumThreads(1)) like ours, but keeps its
// SIMD code paths; the build and CPU features it uses are written into the
// JSON context ("opencv_*"), together with a check of every pair's outputs
// ("check <row>").
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ix.h"
#include "ix_own.h"

namespace {

constexpr int kW = 768; // the pedestrian video's frame size
constexpr int kH = 576;

// ---- deterministic inputs ---------------------------------------------------

// splitmix64: a fixed-seed generator whose output does not depend on the
// standard library (std:: distributions are implementation-defined).
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1));
  }
};

// A motion mask of 0 / 255 bytes: filled ellipses with ragged edges (upright
// pedestrians, a few wide vehicles, small clutter; some cut by the border)
// until about 10 % of the frame is set, then single-pixel holes and sparse
// speckle noise.
std::vector<uint8_t> make_mask(uint64_t seed) {
  std::vector<uint8_t> m(static_cast<size_t>(kW) * kH, 0);
  Rng rng{seed};
  const size_t target = m.size() * 97 / 1000;
  size_t set = 0;
  while (set < target) {
    const int kind = rng.range(0, 19);
    int a; // semi-axes in x and y, pixels
    int b;
    if (kind < 10) {
      a = rng.range(5, 16);
      b = rng.range(14, 48);
    } else if (kind < 13) {
      a = rng.range(22, 56);
      b = rng.range(10, 26);
    } else {
      a = rng.range(1, 6);
      b = rng.range(1, 6);
    }
    const int cx = rng.range(-a / 2, kW - 1 + a / 2);
    const int cy = rng.range(-b / 2, kH - 1 + b / 2);
    for (int dy = -b; dy <= b; ++dy) {
      const int y = cy + dy;
      const double t = 1.0 - static_cast<double>(dy * dy) / static_cast<double>(b * b);
      const int hw = static_cast<int>(a * std::sqrt(t) + 0.5) + rng.range(-1, 1);
      if (y < 0 || y >= kH || hw < 0)
        continue;
      for (int x = std::max(0, cx - hw); x <= std::min(kW - 1, cx + hw); ++x) {
        uint8_t &p = m[static_cast<size_t>(y) * kW + x];
        set += p == 0;
        p = 255;
      }
    }
  }
  const int last = kW * kH - 1;
  for (int i = 0; i < kW * kH / 100; ++i) // holes
    m[static_cast<size_t>(rng.range(0, last))] = 0;
  for (int i = 0; i < kW * kH / 700; ++i) // speckle
    m[static_cast<size_t>(rng.range(0, last))] = 255;
  return m;
}

// A grey frame: horizontal and vertical gradient, a smooth random texture
// (bilinear over a 32-pixel grid), a fine checker texture and per-pixel
// noise. With `objects`, the set pixels of that mask are brighter (the
// current frame); without, it is the background.
std::vector<uint8_t> make_grey(uint64_t noise_seed, const std::vector<uint8_t> *objects) {
  constexpr int kCell = 32;
  constexpr int kGw = kW / kCell + 1;
  constexpr int kGh = kH / kCell + 1;
  int grid[kGh][kGw];
  Rng tex{0x7E57u};
  for (auto &row : grid)
    for (int &g : row)
      g = tex.range(0, 48);
  Rng noise{noise_seed};
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  for (int y = 0; y < kH; ++y) {
    const int gy = y / kCell;
    const int fy = y % kCell;
    for (int x = 0; x < kW; ++x) {
      const int gx = x / kCell;
      const int fx = x % kCell;
      const int smooth =
          (grid[gy][gx] * (kCell - fx) * (kCell - fy) + grid[gy][gx + 1] * fx * (kCell - fy) +
           grid[gy + 1][gx] * (kCell - fx) * fy + grid[gy + 1][gx + 1] * fx * fy) /
          (kCell * kCell);
      int v = 40 + x * 110 / (kW - 1) + y * 50 / (kH - 1) + smooth + (((x ^ y) & 4) ? 3 : -3) +
              noise.range(-5, 5);
      const size_t i = static_cast<size_t>(y) * kW + x;
      if (objects != nullptr && (*objects)[i] != 0)
        v += 45;
      out[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return out;
}

using Image = ix::ImagePtr;

// Copy of channel 0 of img as a cv::Mat (empty for null).
cv::Mat mat_of(const ix_image *img) {
  if (img == nullptr)
    return {};
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(img, 0, &stride);
  if (p == nullptr || ix_image_get_width(img) == 0 || ix_image_get_height(img) == 0)
    return {};
  const cv::Mat view(static_cast<int>(ix_image_get_height(img)),
                     static_cast<int>(ix_image_get_width(img)), CV_8UC1, const_cast<uint8_t *>(p),
                     static_cast<size_t>(stride));
  return view.clone();
}

// Overwrite channel 0 of img (same size) with src.
void restore(ix_image *img, const cv::Mat &src) {
  int32_t stride = 0;
  uint8_t *p = ix_image_write_pixels_c(img, 0, &stride);
  for (int y = 0; y < src.rows; ++y)
    std::memcpy(p + static_cast<ptrdiff_t>(y) * stride, src.ptr(y), static_cast<size_t>(src.cols));
}

struct Inputs {
  std::vector<uint8_t> mask_a_px, mask_b_px, frame_px, background_px;
  cv::Mat mask_a, mask_b, frame, background, frame_l1;
  Image ix_mask_a, ix_mask_b, ix_frame, ix_background, ix_frame_l1;
  double mask_a_set = 0; // fraction of pixels set
  int mask_offset_x = 3; // mask_b lies at this frame position, mask_a at (0, 0)
  int mask_offset_y = 2;
};

Image import(const std::vector<uint8_t> &px, int32_t type) {
  return Image(ix_image_import(0, IX_FORMAT_MONO, type, kW, kH, px.data(), kW));
}

const Inputs &inputs() {
  static const Inputs in = [] {
    Inputs r;
    r.mask_a_px = make_mask(1);
    r.mask_b_px = make_mask(2);
    r.frame_px = make_grey(3, &r.mask_a_px);
    r.background_px = make_grey(4, nullptr);
    const auto wrap = [](std::vector<uint8_t> &px) { return cv::Mat(kH, kW, CV_8UC1, px.data()); };
    r.mask_a = wrap(r.mask_a_px);
    r.mask_b = wrap(r.mask_b_px);
    r.frame = wrap(r.frame_px);
    r.background = wrap(r.background_px);
    r.ix_mask_a = import(r.mask_a_px, IX_TYPE_BINARY);
    r.ix_mask_b = import(r.mask_b_px, IX_TYPE_BINARY);
    ix_image_move(r.ix_mask_b.get(), r.mask_offset_x, r.mask_offset_y);
    r.ix_frame = import(r.frame_px, IX_TYPE_UINT8);
    r.ix_background = import(r.background_px, IX_TYPE_UINT8);
    r.ix_frame_l1.reset(ix_image_copy(r.ix_frame.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    r.frame_l1 = mat_of(r.ix_frame_l1.get());
    r.mask_a_set = static_cast<double>(cv::countNonZero(r.mask_a)) / (kW * kH);
    return r;
  }();
  return in;
}

// ---- benchmark plumbing -------------------------------------------------------

// One side of a row. `run` is the timed part and returns false when the call
// was refused; `prepare` and `release` run untimed around it.
struct Variant {
  std::function<void()> prepare;
  std::function<bool()> run;
  std::function<void()> release;
};

void run_variant(benchmark::State &state, const Variant &v) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    if (v.prepare)
      v.prepare();
    const auto t0 = Clock::now();
    const bool ok = v.run();
    const auto t1 = Clock::now();
    if (v.release)
      v.release();
    if (!ok) {
      state.SkipWithError("call refused (returned null or 0)");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void add(const std::string &name, Variant v) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [v](benchmark::State &state) { run_variant(state, v); })
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

// A side whose timed call returns a new ix image (or null).
Variant ours_new(std::function<ix_image *()> call) {
  auto out = std::make_shared<Image>();
  return {nullptr,
          [out, call] {
            out->reset(call());
            benchmark::DoNotOptimize(out->get());
            return *out != nullptr;
          },
          [out] { out->reset(); }};
}

// A side whose timed call writes a fresh cv::Mat (released untimed, so the
// next call allocates again).
Variant cv_new(std::function<void(cv::Mat &)> call) {
  auto out = std::make_shared<cv::Mat>();
  return {nullptr,
          [out, call] {
            call(*out);
            benchmark::DoNotOptimize(out->data);
            return !out->empty();
          },
          [out] { out->release(); }};
}

// Output checks, gathered before the benchmarks run and written into the
// context. "identical" or a short description of the difference.
std::vector<std::pair<std::string, std::string>> g_checks;

std::string compare(const cv::Mat &ours, const cv::Mat &theirs) {
  if (ours.empty())
    return "ours refused the call";
  if (ours.size() != theirs.size()) {
    std::ostringstream s;
    s << "sizes differ: ours " << ours.cols << "x" << ours.rows << ", OpenCV " << theirs.cols << "x"
      << theirs.rows;
    return s.str();
  }
  cv::Mat diff;
  cv::absdiff(ours, theirs, diff);
  const int n = cv::countNonZero(diff);
  if (n == 0)
    return "identical";
  double max_d = 0;
  cv::minMaxLoc(diff, nullptr, &max_d);
  std::ostringstream s;
  s << "differs at " << n << " of " << diff.total() << " pixels, max |d| "
    << static_cast<int>(max_d);
  return s.str();
}

void check(const std::string &row, std::string result) {
  g_checks.emplace_back(row, std::move(result));
}

// ---- segmentation --------------------------------------------------------------

void add_segment() {
  const Inputs &in = inputs();
  struct Pieces {
    ix_image **list = nullptr;
    int32_t count = 0;
    void clear() {
      for (int32_t i = 0; i < count; ++i)
        ix_image_delete(list[i]);
      std::free(list);
      list = nullptr;
      count = 0;
    }
  };
  auto pieces = std::make_shared<Pieces>();
  const ix_image *mask = in.ix_mask_a.get();
  add("segment/ours", {nullptr,
                       [pieces, mask] {
                         pieces->count = ix_segment(mask, IX_SEGMENT_CONNECTED, &pieces->list, 0);
                         benchmark::DoNotOptimize(pieces->list);
                         return pieces->count > 0;
                       },
                       [pieces] { pieces->clear(); }});

  struct Labels {
    cv::Mat labels, stats, centroids;
    int count = 0;
  };
  auto labels = std::make_shared<Labels>();
  const cv::Mat src = in.mask_a;
  add("segment/opencv", {nullptr,
                         [labels, src] {
                           labels->count = cv::connectedComponentsWithStats(
                               src, labels->labels, labels->stats, labels->centroids, 8, CV_32S);
                           benchmark::DoNotOptimize(labels->labels.data);
                           return labels->count > 0;
                         },
                         [labels] {
                           labels->labels.release();
                           labels->stats.release();
                           labels->centroids.release();
                         }});

  // Reference: labels only, no statistics.
  auto plain = std::make_shared<cv::Mat>();
  add("segment/opencv_labels_only", {nullptr,
                                     [plain, src] {
                                       const int n =
                                           cv::connectedComponents(src, *plain, 8, CV_32S);
                                       benchmark::DoNotOptimize(plain->data);
                                       return n > 0;
                                     },
                                     [plain] { plain->release(); }});

  // Same pieces: same count and the same multiset of areas.
  Pieces p;
  p.count = ix_segment(mask, IX_SEGMENT_CONNECTED, &p.list, 0);
  std::vector<int> ours_areas;
  for (int32_t i = 0; i < p.count; ++i)
    ours_areas.push_back(ix_stat_single(p.list[i], 0, IX_STAT_ANY));
  p.clear();
  cv::Mat lab, stats, cent;
  const int n = cv::connectedComponentsWithStats(src, lab, stats, cent, 8, CV_32S);
  std::vector<int> cv_areas;
  for (int i = 1; i < n; ++i)
    cv_areas.push_back(stats.at<int>(i, cv::CC_STAT_AREA));
  std::sort(ours_areas.begin(), ours_areas.end());
  std::sort(cv_areas.begin(), cv_areas.end());
  std::ostringstream s;
  if (ours_areas == cv_areas)
    s << "same " << n - 1 << " pieces (areas match)";
  else
    s << "pieces differ: ours " << ours_areas.size() << ", OpenCV " << cv_areas.size();
  check("segment", s.str());
}

// ---- morphology ----------------------------------------------------------------

// Our disc of diameter w as an OpenCV kernel: the dilation of a single pixel
// (the disc is symmetric, so that is the element itself).
cv::Mat our_disc(int w) {
  const int side = 2 * w + 1;
  Image dot(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(side),
                            static_cast<uint32_t>(side), 0));
  ix_image_set_pixel_c(dot.get(), 0, w, w, 65536);
  Image grown(ix_morph_dilate(dot.get(), IX_SHAPE_DISC, w, w, IX_PAD_ZERO));
  const cv::Mat all = mat_of(grown.get());
  if (all.empty())
    return {};
  const int r = w / 2;
  cv::Mat k = all(cv::Rect(w - r, w - r, 2 * r + 1, 2 * r + 1)).clone();
  // Both 0 / 255 and 0 / 1 kernels work for OpenCV (nonzero = member).
  if (cv::countNonZero(all) != cv::countNonZero(k))
    std::fprintf(stderr, "bench: disc %d reaches outside its %dx%d square\n", w, 2 * r + 1,
                 2 * r + 1);
  return k;
}

void add_morph() {
  const Inputs &in = inputs();
  const ix_image *mask = in.ix_mask_a.get();
  const cv::Mat src = in.mask_a;

  struct Shape {
    int32_t code;
    int w;
  };
  const Shape shapes[] = {{IX_SHAPE_RECT, 3},  {IX_SHAPE_RECT, 5}, {IX_SHAPE_RECT, 9},
                          {IX_SHAPE_RECT, 15}, {IX_SHAPE_DISC, 3}, {IX_SHAPE_DISC, 5},
                          {IX_SHAPE_DISC, 9},  {IX_SHAPE_DISC, 19}};

  // Our open uses the plain mode (outside is 0 for every step): OpenCV's
  // constant border 0 for both steps. Our close uses the neutral mode
  // (outside is 0 for the dilation, set for the erosion): OpenCV's default
  // morphology border value, which is the neutral element of each step.
  enum Op { kOpen, kClose, kDilate };
  const char *op_names[] = {"open", "close", "dilate"};

  for (const Op op : {kOpen, kClose, kDilate}) {
    for (const Shape &sh : shapes) {
      std::ostringstream row;
      cv::Mat kernel;
      if (sh.code == IX_SHAPE_RECT) {
        row << op_names[op] << "_rect_" << sh.w << "x" << sh.w;
        kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(sh.w, sh.w));
      } else {
        row << op_names[op] << "_disc_" << sh.w;
        kernel = our_disc(sh.w);
        if (kernel.empty())
          continue;
      }
      const int32_t code = sh.code;
      const int32_t w = sh.w;
      std::function<ix_image *()> ours;
      std::function<void(cv::Mat &)> theirs;
      switch (op) {
      case kOpen:
        ours = [=] { return ix_morph_open(mask, code, w, w, IX_PAD_ZERO, IX_MORPH_PLAIN); };
        theirs = [=](cv::Mat &dst) {
          cv::morphologyEx(src, dst, cv::MORPH_OPEN, kernel, cv::Point(-1, -1), 1,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        };
        break;
      case kClose:
        ours = [=] { return ix_morph_close(mask, code, w, w, IX_PAD_ZERO, IX_MORPH_NEUTRAL); };
        theirs = [=](cv::Mat &dst) {
          cv::morphologyEx(src, dst, cv::MORPH_CLOSE, kernel, cv::Point(-1, -1), 1,
                           cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
        };
        break;
      case kDilate:
        ours = [=] { return ix_morph_dilate(mask, code, w, w, IX_PAD_ZERO); };
        theirs = [=](cv::Mat &dst) {
          cv::dilate(src, dst, kernel, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
        };
        break;
      }
      add(row.str() + "/ours", ours_new(ours));
      add(row.str() + "/opencv", cv_new(theirs));
      const Image mine(ours());
      cv::Mat ref;
      theirs(ref);
      check(row.str(), compare(mat_of(mine.get()), ref));
    }
  }

  // Whether our discs are the elements OpenCV builds itself.
  for (const int w : {3, 5, 9, 19}) {
    const cv::Mat mine = our_disc(w);
    const cv::Mat ellipse = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(w, w)) * 255;
    std::ostringstream s;
    if (mine.size() != ellipse.size()) {
      s << "ours is " << mine.cols << "x" << mine.rows;
    } else {
      cv::Mat diff;
      cv::compare(mine, ellipse, diff, cv::CMP_NE);
      s << "ours has " << cv::countNonZero(mine) << " cells, MORPH_ELLIPSE "
        << cv::countNonZero(ellipse) << ", " << cv::countNonZero(diff) << " differ";
    }
    check("disc " + std::to_string(w) + " kernel vs MORPH_ELLIPSE", s.str());
  }
}

// ---- pyramid levels ------------------------------------------------------------

void add_pyramid() {
  const Inputs &in = inputs();
  ix_image *frame = in.ix_frame.get();
  const cv::Mat grey = in.frame;
  const cv::Size half((kW + 1) / 2, (kH + 1) / 2);

  // One level down of a grey frame: 2 x 2 average.
  const auto ours_down = [frame] { return ix_image_copy(frame, IX_LEVEL_RELATIVE + 1, nullptr); };
  const auto cv_down = [grey, half](cv::Mat &dst) {
    cv::resize(grey, dst, half, 0, 0, cv::INTER_AREA);
  };
  add("level_down_grey/ours", ours_new(ours_down));
  add("level_down_grey/opencv", cv_new(cv_down));
  add("level_down_grey/opencv_pyrdown",
      cv_new([grey, half](cv::Mat &dst) { cv::pyrDown(grey, dst, half); }));
  {
    const Image mine(ours_down());
    cv::Mat ref;
    cv_down(ref);
    check("level_down_grey", compare(mat_of(mine.get()), ref));
  }

  // One level down of a binary mask: set when 2 of 4 are set. OpenCV: the
  // area average (rounded half up) and a threshold at 127.
  const ix_image *mask_img = in.ix_mask_a.get();
  const cv::Mat mask = in.mask_a;
  const auto ours_mask = [mask_img] {
    return ix_image_copy(mask_img, IX_LEVEL_RELATIVE + 1, nullptr);
  };
  const auto cv_mask = [mask, half](cv::Mat &dst) {
    cv::resize(mask, dst, half, 0, 0, cv::INTER_AREA);
    cv::threshold(dst, dst, 127, 255, cv::THRESH_BINARY);
  };
  add("level_down_mask/ours", ours_new(ours_mask));
  add("level_down_mask/opencv", cv_new(cv_mask));
  {
    const Image mine(ours_mask());
    cv::Mat ref;
    cv_mask(ref);
    check("level_down_mask", compare(mat_of(mine.get()), ref));
  }

  // Every coarser level down to 1 x 1. Ours keeps them in the image; the
  // image is a fresh copy of the frame for each iteration (untimed).
  auto work = std::make_shared<Image>();
  add("pyramid_all_levels/ours",
      {[work, frame] { work->reset(ix_image_copy(frame, IX_LEVEL_RELATIVE, nullptr)); },
       [work] { return ix_image_pyramid(work->get()) > 0; }, [work] { work->reset(); }});
  auto levels = std::make_shared<std::vector<cv::Mat>>();
  const auto cv_chain = [grey](std::vector<cv::Mat> &out) {
    cv::Mat prev = grey;
    while (prev.cols > 1 || prev.rows > 1) {
      cv::Mat next;
      cv::resize(prev, next, cv::Size((prev.cols + 1) / 2, (prev.rows + 1) / 2), 0, 0,
                 cv::INTER_AREA);
      out.push_back(next);
      prev = next;
    }
  };
  add("pyramid_all_levels/opencv", {[levels] { levels->reserve(IX_LEVEL_MAX); },
                                    [levels, cv_chain] {
                                      cv_chain(*levels);
                                      return !levels->empty();
                                    },
                                    [levels] { levels->clear(); }});
  {
    const Image mine(ix_image_copy(frame, IX_LEVEL_RELATIVE, nullptr));
    const int32_t n = ix_image_pyramid(mine.get());
    std::vector<cv::Mat> ref;
    cv_chain(ref);
    std::ostringstream s;
    s << "ours " << n << " levels, OpenCV " << ref.size() << ";";
    for (int32_t d = 1; d <= n && d <= static_cast<int32_t>(ref.size()); ++d) {
      const Image level(ix_image_copy(mine.get(), IX_LEVEL_RELATIVE + d, nullptr));
      const cv::Mat &r = ref[static_cast<size_t>(d - 1)];
      s << " L" << d << " " << r.cols << "x" << r.rows << ":"
        << (compare(mat_of(level.get()), r) == "identical" ? "same" : "differs");
    }
    check("pyramid_all_levels", s.str());
  }

  // Upscale of a level-1 grey image, in place (ours) or into a new Mat.
  const ix_image *l1 = in.ix_frame_l1.get();
  const cv::Mat small = in.frame_l1;
  auto up = std::make_shared<Image>();
  add("upscale/ours", {[up, l1] { up->reset(ix_image_copy(l1, IX_LEVEL_RELATIVE, nullptr)); },
                       [up] { return ix_image_upscale(up->get()) == 1; }, [up] { up->reset(); }});
  const auto cv_up = [small](cv::Mat &dst) {
    cv::resize(small, dst, cv::Size(small.cols * 2, small.rows * 2), 0, 0, cv::INTER_NEAREST);
  };
  add("upscale/opencv", cv_new(cv_up));
  {
    const Image mine(ix_image_copy(l1, IX_LEVEL_RELATIVE, nullptr));
    cv::Mat ref;
    cv_up(ref);
    check("upscale", ix_image_upscale(mine.get()) == 1 ? compare(mat_of(mine.get()), ref)
                                                       : "ours refused the call");
  }
}

// ---- logic by frame position ---------------------------------------------------

void add_logic() {
  const Inputs &in = inputs();
  const ix_image *b = in.ix_mask_b.get();
  const cv::Mat a_src = in.mask_a;
  const cv::Mat b_src = in.mask_b;
  const int dx = in.mask_offset_x;
  const int dy = in.mask_offset_y;
  // The overlap, in a's and in b's pixels.
  const cv::Rect in_a(dx, dy, kW - dx, kH - dy);
  const cv::Rect in_b(0, 0, kW - dx, kH - dy);

  for (const int32_t op : {IX_LOGIC_AND, IX_LOGIC_OR}) {
    const std::string row = op == IX_LOGIC_AND ? "and_offset" : "or_offset";
    auto work =
        std::make_shared<Image>(ix_image_copy(in.ix_mask_a.get(), IX_LEVEL_RELATIVE, nullptr));
    add(row + "/ours",
        {[work, a_src] { restore(work->get(), a_src); },
         [work, b, op] { return ix_logic_double(work->get(), b, 0, 1, op) == work->get(); },
         nullptr});
    // Ours AND also clears the pixels of a outside b's rectangle (b counts
    // as 0 there); the OpenCV side clears them too, with plain memsets
    // (Mat::setTo on a 3-pixel column strip pays a per-row dispatch that
    // would dwarf the work).
    auto mat = std::make_shared<cv::Mat>(a_src.clone());
    const auto cv_op = [in_a, in_b, b_src, op, dx, dy](cv::Mat &m) {
      cv::Mat roi = m(in_a);
      if (op == IX_LOGIC_AND) {
        cv::bitwise_and(roi, b_src(in_b), roi);
        for (int y = 0; y < m.rows; ++y)
          std::memset(m.ptr(y), 0, static_cast<size_t>(y < dy ? m.cols : dx));
      } else {
        cv::bitwise_or(roi, b_src(in_b), roi);
      }
    };
    add(row + "/opencv", {[mat, a_src] { a_src.copyTo(*mat); },
                          [mat, cv_op] {
                            cv_op(*mat);
                            benchmark::DoNotOptimize(mat->data);
                            return true;
                          },
                          nullptr});
    const Image mine(ix_image_copy(in.ix_mask_a.get(), IX_LEVEL_RELATIVE, nullptr));
    ix_logic_double(mine.get(), b, 0, 1, op);
    cv::Mat ref = a_src.clone();
    cv_op(ref);
    check(row, compare(mat_of(mine.get()), ref));
  }
}

// ---- pixel operations ----------------------------------------------------------

void add_pixops() {
  const Inputs &in = inputs();
  const ix_image *frame_c = in.ix_frame.get();
  ix_image *frame = in.ix_frame.get();
  ix_image *background = in.ix_background.get();
  const cv::Mat grey = in.frame;
  const cv::Mat bg = in.background;

  // Threshold: strictly above 32896 / 65536 of full scale, i.e. bytes > 127.
  static const int32_t t = 32896;
  const auto ours_t = [frame_c] { return ix_thresh(frame_c, 0, IX_THRESH_ABOVE, &t); };
  const auto cv_t = [grey](cv::Mat &dst) { cv::threshold(grey, dst, 127, 255, cv::THRESH_BINARY); };
  add("threshold/ours", ours_new(ours_t));
  add("threshold/opencv", cv_new(cv_t));
  {
    const Image mine(ours_t());
    cv::Mat ref;
    cv_t(ref);
    check("threshold", compare(mat_of(mine.get()), ref));
  }

  // Blend: the background moves 6554 / 65536 (0.1) of the way toward the
  // frame, in place on both sides.
  static const int32_t rate = 6554;
  auto work = std::make_shared<Image>(ix_image_copy(background, IX_LEVEL_RELATIVE, nullptr));
  add("blend/ours", {[work, bg] { restore(work->get(), bg); },
                     [work, frame] {
                       return ix_pixop_double(work->get(), frame, 0, 1, IX_PIXOP_BLEND, &rate) ==
                              work->get();
                     },
                     nullptr});
  auto mat = std::make_shared<cv::Mat>(bg.clone());
  const auto cv_blend = [grey](cv::Mat &m) { cv::addWeighted(m, 0.9, grey, 0.1, 0.0, m); };
  add("blend/opencv", {[mat, bg] { bg.copyTo(*mat); },
                       [mat, cv_blend] {
                         cv_blend(*mat);
                         benchmark::DoNotOptimize(mat->data);
                         return true;
                       },
                       nullptr});
  {
    const Image mine(ix_image_copy(background, IX_LEVEL_RELATIVE, nullptr));
    ix_pixop_double(mine.get(), frame, 0, 1, IX_PIXOP_BLEND, &rate);
    cv::Mat ref = bg.clone();
    cv_blend(ref);
    check("blend", compare(mat_of(mine.get()), ref) +
                       " (ours rounds half away from zero and moves at least 1)");
  }

  // Absolute difference into a new image.
  const auto ours_d = [frame, background] {
    return ix_pixop_double(frame, background, 0, 0, IX_PIXOP_ABSDIFF, nullptr);
  };
  const auto cv_d = [grey, bg](cv::Mat &dst) { cv::absdiff(grey, bg, dst); };
  add("absdiff/ours", ours_new(ours_d));
  add("absdiff/opencv", cv_new(cv_d));
  {
    const Image mine(ours_d());
    cv::Mat ref;
    cv_d(ref);
    check("absdiff", compare(mat_of(mine.get()), ref));
  }
}

// "Baseline: ..." and "Dispatched code generation: ..." of OpenCV's build.
std::string build_line(const std::string &key) {
  std::istringstream info(cv::getBuildInformation());
  std::string line;
  while (std::getline(info, line)) {
    const size_t at = line.find(key);
    if (at != std::string::npos) {
      std::string v = line.substr(at + key.size());
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
  }
  return "unknown";
}

std::string opencv_cpu_features() {
  const std::pair<int, const char *> features[] = {
      {CV_CPU_SSE2, "SSE2"}, {CV_CPU_SSE4_1, "SSE4_1"}, {CV_CPU_SSE4_2, "SSE4_2"},
      {CV_CPU_AVX, "AVX"},   {CV_CPU_AVX2, "AVX2"},     {CV_CPU_AVX_512F, "AVX512F"},
      {CV_CPU_NEON, "NEON"}};
  std::string out;
  for (const auto &f : features) {
    if (cv::checkHardwareSupport(f.first))
      out += (out.empty() ? "" : " ") + std::string(f.second);
  }
  return out.empty() ? "none" : out;
}

} // namespace

int main(int argc, char **argv) {
  cv::setNumThreads(1); // both sides on one core
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;

  const Inputs &in = inputs();
  benchmark::AddCustomContext("input_size", std::to_string(kW) + "x" + std::to_string(kH));
  benchmark::AddCustomContext("mask_set_percent", std::to_string(in.mask_a_set * 100.0));
  benchmark::AddCustomContext("opencv_version", CV_VERSION);
  benchmark::AddCustomContext("opencv_threads", std::to_string(cv::getNumThreads()));
  benchmark::AddCustomContext("opencv_optimized", cv::useOptimized() ? "yes" : "no");
  benchmark::AddCustomContext("opencv_cpu_baseline", build_line("Baseline:"));
  benchmark::AddCustomContext("opencv_cpu_dispatched", build_line("Dispatched code generation:"));
  benchmark::AddCustomContext("opencv_cpu_features_in_use", opencv_cpu_features());

  add_segment();
  add_morph();
  add_pyramid();
  add_logic();
  add_pixops();
  for (const auto &c : g_checks) {
    benchmark::AddCustomContext("check " + c.first, c.second);
    std::fprintf(stderr, "check %-22s %s\n", c.first.c_str(), c.second.c_str());
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
