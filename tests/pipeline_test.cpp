// The pipeline's own parts: its closing is the plain definition's, the noise
// level it measures follows the frames' noise whatever the frame size, and
// its pixel sizes follow the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "../modules/pipeline/pipeline_internal.h"
#include "pipeline.h"

namespace {

constexpr uint64_t kFrameNs = 100000000; // 10 fps

// Deterministic normal noise (Box-Muller on a 64-bit LCG), grey levels.
struct Noise {
  uint64_t state = 12345;
  double uniform() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
  }
  double normal() {
    return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
  }
};

// Runs `frames` frames of a textured scene of width x height whose pixels
// carry normal noise of `sigma` grey levels from frame to frame; a block
// moves through it under the host's mask. The texture is drawn on a grid of
// `cell` px, so that a larger cell is the same view at a larger size.
// Returns the pipeline's level after the last frame, grey levels.
double measured_level(int32_t width, int32_t height, int32_t cell, double sigma,
                      int32_t measure_noise, int32_t given_q16, int32_t frames) {
  shardwatch_pipeline_config cfg{};
  shardwatch_pipeline_get_default_config(width, height, &cfg);
  cfg.measure_noise = measure_noise;
  shardwatch_pipeline *p = shardwatch_pipeline_create(width, height, &cfg);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) {
    return -1.0;
  }
  Noise rng;
  std::vector<uint8_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height));
  std::vector<uint8_t> mask(frame.size());
  for (int32_t f = 1; f <= frames; ++f) {
    const int32_t left = (f * 4 * cell) % width;
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        const int32_t cx = x / cell, cy = y / cell;
        const bool in = x >= left && x < left + 12 * cell && y >= height / 4 && y < height / 2;
        const double base = in ? 220.0 : 60.0 + (cx * 7 + cy * 13) % 40;
        const double v = std::round(base + sigma * rng.normal());
        const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) +
                         static_cast<size_t>(x);
        frame[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        mask[i] = in ? 255 : 0;
      }
    }
    shardwatch_pipeline_frame out{};
    EXPECT_EQ(shardwatch_pipeline_process_mask(p, frame.data(), width, mask.data(), width,
                                               given_q16, static_cast<uint64_t>(f) * kFrameNs,
                                               &out),
              1);
  }
  const double level = shardwatch_pipeline_get_noise(p) / 65536.0;
  shardwatch_pipeline_delete(p);
  return level;
}

// The closing by its definition: dilation then erosion by the square of
// side 2 r + 1, pixels outside the frame clear in both.
std::vector<uint8_t> reference_close(const std::vector<uint8_t> &m, int32_t w, int32_t h,
                                     int32_t r) {
  const auto at = [&](const std::vector<uint8_t> &v, int32_t x, int32_t y) {
    return x >= 0 && y >= 0 && x < w && y < h && v[static_cast<size_t>(y * w + x)] != 0;
  };
  std::vector<uint8_t> dilated(m.size()), out(m.size());
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      bool any = false;
      for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
          any = any || at(m, x + dx, y + dy);
        }
      }
      dilated[static_cast<size_t>(y * w + x)] = any ? 1 : 0;
    }
  }
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      bool all = true;
      for (int32_t dy = -r; dy <= r; ++dy) {
        for (int32_t dx = -r; dx <= r; ++dx) {
          all = all && at(dilated, x + dx, y + dy);
        }
      }
      out[static_cast<size_t>(y * w + x)] = all ? 255 : 0;
    }
  }
  return out;
}

// Widths around the 64-pixel words, radii up to beyond a word, sparse and
// dense random masks; input and output sit in rows wider than the frame.
TEST(PipelineClosing, IsTheClosingByDefinition) {
  Noise rng;
  struct Case {
    int32_t w, h, r, permille;
  };
  for (const Case c : {Case{1, 1, 1, 500}, Case{63, 9, 1, 300}, Case{64, 20, 3, 100},
                       Case{65, 17, 2, 600}, Case{130, 40, 7, 50}, Case{127, 12, 33, 20},
                       Case{100, 30, 70, 5}, Case{40, 70, 5, 900}, Case{200, 50, 4, 2}}) {
    const int32_t in_stride = c.w + 3, out_stride = c.w + 5;
    std::vector<uint8_t> m(static_cast<size_t>(c.w * c.h)),
        in(static_cast<size_t>(in_stride * c.h), 9), out(static_cast<size_t>(out_stride * c.h), 7);
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < c.w; ++x) {
        // Any nonzero byte is set.
        const uint8_t v = rng.uniform() * 1000 < c.permille ? (x % 2 != 0 ? 1 : 128) : 0;
        m[static_cast<size_t>(y * c.w + x)] = v;
        in[static_cast<size_t>(y * in_stride + x)] = v;
      }
    }
    swpipeline::Closing closing;
    // Planes made for a wider closing than this one (a learned width may
    // change the radius) give the same result.
    ASSERT_TRUE(closing.create(c.w, c.h, c.r, c.r + c.w % 7));
    swpipeline::close_mask(&closing, in.data(), in_stride, out.data(), out_stride);
    const std::vector<uint8_t> want = reference_close(m, c.w, c.h, c.r);
    int32_t wrong = 0, beyond = 0;
    for (int32_t y = 0; y < c.h; ++y) {
      for (int32_t x = 0; x < out_stride; ++x) {
        const uint8_t got = out[static_cast<size_t>(y * out_stride + x)];
        if (x >= c.w) {
          beyond += got != 7 ? 1 : 0; // the row's padding is not touched
        } else {
          wrong += got != want[static_cast<size_t>(y * c.w + x)] ? 1 : 0;
        }
      }
    }
    EXPECT_EQ(wrong, 0) << c.w << " x " << c.h << " r " << c.r;
    EXPECT_EQ(beyond, 0) << c.w << " x " << c.h << " r " << c.r;
  }
}

TEST(PipelineNoise, MeasuredLevelFollowsTheFramesNoiseAtEverySize) {
  struct Case {
    int32_t width, height, cell;
    double sigma;
  };
  for (const Case c : {Case{160, 120, 1, 2.0}, Case{640, 480, 4, 2.0}, Case{320, 240, 2, 5.0},
                       Case{320, 240, 2, 1.2}}) {
    // The given level (10 grey levels) is far off: only the first frames use it.
    EXPECT_NEAR(measured_level(c.width, c.height, c.cell, c.sigma, 1, 10 << 16, 3), 10.0, 1e-3)
        << c.width;
    const double level = measured_level(c.width, c.height, c.cell, c.sigma, 1, 10 << 16, 24);
    // The background of 24 frames still holds 1/24 of the noise's variance,
    // and rounding to whole grey levels adds 1/12 (the median of rounded
    // values strays by up to a tenth near 1 grey level).
    const double expected = std::sqrt(c.sigma * c.sigma * (1.0 + 1.0 / 24.0) + 1.0 / 12.0);
    EXPECT_NEAR(level, expected, 0.15 * expected) << c.width << " sigma " << c.sigma;
  }
  // Off: the host's level.
  EXPECT_NEAR(measured_level(160, 120, 1, 2.0, 0, 3 << 16, 12), 3.0, 1e-3);
}

TEST(PipelineNoise, StartsOverAfterAReset) {
  shardwatch_pipeline *p = shardwatch_pipeline_create(64, 48, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(shardwatch_pipeline_get_noise(p), 0);
  std::vector<uint8_t> frame(64 * 48, 90), mask(64 * 48, 0);
  Noise rng;
  for (int32_t f = 1; f <= 20; ++f) {
    for (uint8_t &v : frame) {
      v = static_cast<uint8_t>(std::lround(90 + 3.0 * rng.normal()));
    }
    ASSERT_EQ(shardwatch_pipeline_process_mask(p, frame.data(), 64, mask.data(), 64, 7 << 16,
                                               static_cast<uint64_t>(f) * kFrameNs, nullptr),
              1);
  }
  EXPECT_NEAR(shardwatch_pipeline_get_noise(p) / 65536.0, 3.0, 0.4);
  shardwatch_pipeline_reset(p, 21 * kFrameNs);
  ASSERT_EQ(shardwatch_pipeline_process_mask(p, frame.data(), 64, mask.data(), 64, 7 << 16,
                                             22 * kFrameNs, nullptr),
            1);
  EXPECT_EQ(shardwatch_pipeline_get_noise(p), 7 << 16); // a fresh background: the given level
  shardwatch_pipeline_delete(p);
  EXPECT_EQ(shardwatch_pipeline_get_noise(nullptr), 0);
}

// The pixel sizes keep their share of the view (the header's person prior
// P = sqrt(w h) / 19): the values the header names.
TEST(PipelineDefaults, PixelSizesFollowTheFrame) {
  struct Case {
    int32_t width, height, min_size, close, confirm_area, open;
  };
  // The opening follows the 4:3 frame inside the view: 1280 x 720 opens as
  // 960 x 720 would, an upright 576 x 768 as 768 x 576.
  for (const Case c : {Case{384, 288, 2, 3, 153, 2}, Case{768, 576, 5, 7, 612, 3},
                       Case{576, 768, 5, 7, 612, 3}, Case{1280, 720, 7, 11, 1276, 3},
                       Case{1920, 1080, 10, 15, 2872, 5}, Case{64, 48, 2, 1, 4, 1}}) {
    shardwatch_pipeline_config cfg{};
    shardwatch_pipeline_get_default_config(c.width, c.height, &cfg);
    EXPECT_EQ(cfg.tracker.min_size, c.min_size) << c.width;
    EXPECT_EQ(cfg.mask_close, c.close) << c.width;
    EXPECT_NEAR(cfg.refine.confirm_area, c.confirm_area, 2) << c.width;
    EXPECT_EQ(cfg.motion.open_size, c.open) << c.width;
    EXPECT_EQ(cfg.measure_noise, 1);
  }
}

} // namespace
