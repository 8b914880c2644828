// The pipeline's noise level: the spread of the frame around a running
// background, on a sparse grid of sample points (see pipeline.h,
// measure_noise).
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "fx.h"
#include "pipeline_internal.h"

namespace swpipeline {

namespace {

// Residuals are binned in 1/32 grey levels up to 64 grey levels; the last bin
// takes everything beyond (moving pixels the mask missed).
constexpr int32_t kBinShift = 3; // Q8 residual >> 3 = 1/32 grey level
constexpr int32_t kBins = 64 << (8 - kBinShift);
// About this many sample points, whatever the frame size: the median of
// 16384 residuals strays by about 1 % (1.25 / sqrt(16384) of the spread),
// and the cost stays a small fixed share of a frame.
constexpr int64_t kSamples = 16384;
// The background's averaging length, frames: the mean of the first n frames
// until then (so that it is usable from the second frame), then an
// exponential average over about 32 frames, long against the noise and short
// against a change of light.
constexpr int32_t kAverageShift = 5;
// Frames the background averages before its residual replaces the given
// level: the first frames' background still carries much of their noise and
// of whatever moved before the motion mask caught it.
constexpr int32_t kWarmFrames = 8;

} // namespace

bool NoiseMeter::create(int32_t frame_width, int32_t frame_height) {
  const int64_t px = int64_t{frame_width} * frame_height;
  width = frame_width;
  height = frame_height;
  step = std::max(1, static_cast<int32_t>(fx_isqrt64(static_cast<uint64_t>(px / kSamples))));
  cols = (width + step - 1) / step;
  rows = (height + step - 1) / step;
  try {
    background.assign(static_cast<size_t>(cols) * static_cast<size_t>(rows), 0);
    histogram.assign(kBins, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  frames = 0;
  level = 0;
  return true;
}

void NoiseMeter::reset() {
  frames = 0;
  level = 0;
}

int32_t NoiseMeter::measure(const uint8_t *frame, int32_t stride, const uint8_t *mask,
                            int32_t mask_stride, int32_t given) {
  const int32_t off = step / 2;
  std::fill(histogram.begin(), histogram.end(), 0);
  int32_t counted = 0;
  // Cumulative mean while fewer than 2^kAverageShift frames were seen.
  const int32_t n = frames < (1 << kAverageShift) ? static_cast<int32_t>(frames) + 1 : 0;
  uint16_t *bg = background.data();
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t y = std::min(r * step + off, height - 1);
    const uint8_t *in = frame + static_cast<std::ptrdiff_t>(y) * stride;
    const uint8_t *m = mask + static_cast<std::ptrdiff_t>(y) * mask_stride;
    uint16_t *b = bg + static_cast<size_t>(r) * static_cast<size_t>(cols);
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t x = std::min(c * step + off, width - 1);
      const int32_t v = int32_t{in[x]} << 8; // Q8
      if (frames == 0) {
        b[c] = static_cast<uint16_t>(v);
        continue;
      }
      if (m[x] != 0) {
        continue; // moving: neither evidence of noise nor background
      }
      const int32_t d = v - b[c];
      ++histogram[std::min(kBins - 1, std::abs(d) >> kBinShift)];
      ++counted;
      b[c] = static_cast<uint16_t>(b[c] + (n > 0 ? d / n : d >> kAverageShift));
    }
  }
  ++frames;
  if (frames <= kWarmFrames || counted < (rows * cols) / 4) {
    // A young background, or a frame nearly all moving: the given level.
    level = given;
    return level;
  }
  // The median residual, to the middle of its bin, as a normal spread:
  // sigma = 1.4826 median |residual| (1.4826 = 97163 / 65536).
  int64_t seen = 0;
  int32_t bin = 0;
  while (bin < kBins - 1 && 2 * (seen + histogram[bin]) < counted) {
    seen += histogram[bin];
    ++bin;
  }
  const int64_t median_q8 = (int64_t{bin} << kBinShift) + (1 << (kBinShift - 1));
  level = static_cast<int32_t>((median_q8 * 97163) >> 8); // Q8 * Q16 >> 8 = Q16
  return level;
}

} // namespace swpipeline
