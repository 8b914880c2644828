#include "noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "ix_own.h"

namespace {

using ImagePtr = ix::ImagePtr;

ImagePtr make(int32_t format, int32_t type, uint32_t w, uint32_t h, int32_t padding = 0) {
  return ImagePtr(ix_image_create(0, format, type, w, h, padding));
}

// s(v) in doubles: 64 (v + o) / (128 + o) + 64 g / 8, g = A * 255 / 65536
// grey levels, rounded half up and clamped to 1..255.
int ref_scale(int v, int64_t thresh_noise, int64_t noise, int64_t log_offset) {
  const double o = static_cast<double>(std::min<int64_t>(1024, std::max<int64_t>(0, log_offset)));
  const int64_t a = (thresh_noise * noise) >> 24;
  const double g = static_cast<double>(a) * 255.0 / 65536.0;
  const double s = std::floor(64.0 * (v + o) / (128.0 + o) + 64.0 * g / 8.0 + 0.5);
  return static_cast<int>(std::min(255.0, std::max(1.0, s)));
}

std::vector<uint8_t> lut_for(int32_t thresh_noise, int32_t noise, int32_t log_offset) {
  std::vector<uint8_t> lut(256, 0xab);
  noise_compute_log_thresholds(nullptr, thresh_noise, noise, log_offset, lut.data());
  return lut;
}

// Every entry of the table against the formula, over offsets (including the
// clamped ones) and noise terms from none to saturating, negative products
// included.
TEST(NoiseLut, MatchesFormulaEverywhere) {
  const int32_t offsets[] = {-5, 0, 1, 16, 100, 1023, 1024, 5000, INT32_MAX};
  struct Noise {
    int32_t thresh_noise, noise;
  };
  const Noise noises[] = {{0, 0},
                          {163840, 0},
                          {163840, 65536},
                          {163840, 3 * 65536 + 123},
                          {65536, 10 * 65536},
                          {163840, -65536},
                          {INT32_MAX, INT32_MAX},
                          {INT32_MIN, INT32_MAX},
                          {INT32_MIN, INT32_MIN}};
  for (int32_t o : offsets)
    for (const Noise &n : noises) {
      const std::vector<uint8_t> lut = lut_for(n.thresh_noise, n.noise, o);
      for (int v = 0; v < 256; ++v)
        ASSERT_EQ(lut[v], ref_scale(v, n.thresh_noise, n.noise, o))
            << "v=" << v << " offset=" << o << " thresh_noise=" << n.thresh_noise
            << " noise=" << n.noise;
    }
}

// Mid-grey without noise is 1.0 whatever the offset; darker pixels get a
// smaller scale (more sensitive), brighter a larger one, monotone in v.
TEST(NoiseLut, ScaleFollowsIntensity) {
  for (int32_t o : {0, 1, 7, 16, 255, 1024}) {
    const std::vector<uint8_t> lut = lut_for(163840, 0, o);
    EXPECT_EQ(lut[128], 64) << "offset " << o;
    for (int v = 1; v < 256; ++v)
      ASSERT_GE(lut[v], lut[v - 1]) << "v=" << v << " offset " << o;
    EXPECT_LT(lut[0], 64);
    EXPECT_GT(lut[255], 64);
  }
  // The documented points with offset 16: three times at v = 32, half at 255.
  const std::vector<uint8_t> lut = lut_for(0, 0, 16);
  EXPECT_EQ(lut[32], 21);   // 64 * 48 / 144 = 21.3
  EXPECT_EQ(lut[255], 120); // 64 * 271 / 144 = 120.4
  // Offset 0: the scale is v / 2, the darkest pixel kept at 1, not 0.
  const std::vector<uint8_t> lut0 = lut_for(0, 0, 0);
  EXPECT_EQ(lut0[0], 1);
  EXPECT_EQ(lut0[1], 1); // 0.5 rounds up
  EXPECT_EQ(lut0[3], 2); // 1.5 rounds up
  EXPECT_EQ(lut0[200], 100);
}

// Noise makes every pixel less sensitive: 2.5 x one grey level of noise is
// 2.49 grey levels, 8 * 2.49 = 19.9 on the scale.
TEST(NoiseLut, NoiseRaisesTheScale) {
  const std::vector<uint8_t> quiet = lut_for(163840, 0, 16);
  const std::vector<uint8_t> noisy = lut_for(163840, 65536, 16);
  EXPECT_EQ(noisy[128], 84);
  for (int v = 0; v < 256; ++v)
    EXPECT_GE(noisy[v], quiet[v]) << v;
  for (int v = 0; v < 200; ++v)
    EXPECT_GT(noisy[v], quiet[v]) << v;
  // Enough noise pins every pixel at the top.
  const std::vector<uint8_t> loud = lut_for(INT32_MAX, INT32_MAX, 16);
  for (int v = 0; v < 256; ++v)
    EXPECT_EQ(loud[v], 255) << v;
}

// The image becomes lut[pixel], pixel by pixel, in the image proper only:
// the padding around it stays as it was.
TEST(NoiseImage, EveryPixelGoesThroughTheTable) {
  const uint32_t w = 37, h = 9;
  ImagePtr img = make(IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, 3);
  ASSERT_NE(img, nullptr);
  std::mt19937 rng(5);
  std::vector<uint8_t> pixels(w * h);
  for (uint8_t &p : pixels)
    p = static_cast<uint8_t>(rng());
  pixels[0] = 0;
  pixels[1] = 255;
  int32_t stride = 0;
  uint8_t *data = ix_image_write_pixels_c(img.get(), 0, &stride);
  ASSERT_NE(data, nullptr);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      data[y * stride + x] = pixels[y * w + x];
  ASSERT_EQ(ix_image_pad(img.get(), 0, IX_PAD_REPLICATE, 3), 1);
  data = ix_image_write_pixels_c(img.get(), 0, &stride);
  auto padding = [&] {
    std::vector<uint8_t> out;
    for (int32_t y = -3; y < static_cast<int32_t>(h) + 3; ++y)
      for (int32_t x = -3; x < static_cast<int32_t>(w) + 3; ++x)
        if (y < 0 || x < 0 || y >= static_cast<int32_t>(h) || x >= static_cast<int32_t>(w))
          out.push_back(data[y * stride + x]);
    return out;
  };
  const std::vector<uint8_t> padding_before = padding();

  std::vector<uint8_t> lut(256, 0);
  noise_compute_log_thresholds(img.get(), 163840, 2 * 65536, 16, lut.data());
  std::vector<uint8_t> out(w * h);
  ASSERT_EQ(ix_image_export(img.get(), 0, out.data(), w), 1);
  for (size_t i = 0; i < out.size(); ++i)
    ASSERT_EQ(out[i], lut[pixels[i]]) << i;
  EXPECT_EQ(lut, lut_for(163840, 2 * 65536, 16));
  EXPECT_EQ(padding(), padding_before);
}

TEST(NoiseImage, RefusedImagesAreLeftAlone) {
  struct Case {
    const char *what;
    int32_t format, type;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"binary", IX_FORMAT_MONO, IX_TYPE_BINARY, 8, 4},
      {"two channels", IX_FORMAT_DUAL, IX_TYPE_UINT8, 8, 4},
      {"three channels", IX_FORMAT_TRIPLE, IX_TYPE_UINT8, 8, 4},
      {"empty", IX_FORMAT_MONO, IX_TYPE_UINT8, 0, 4},
  };
  for (const Case &c : cases) {
    ImagePtr img = make(c.format, c.type, c.w, c.h);
    ASSERT_NE(img, nullptr) << c.what;
    // 0 is mapped to a nonzero scale, so any write would show.
    std::vector<uint8_t> lut(256, 0xab);
    noise_compute_log_thresholds(img.get(), 0, 0, 16, lut.data());
    EXPECT_EQ(lut, lut_for(0, 0, 16)) << c.what << ": the table is filled anyway";
    for (int32_t ch = 0; ch < ix_image_get_channels(img.get()); ++ch)
      for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x)
          ASSERT_EQ(
              ix_image_get_pixel_c(img.get(), ch, static_cast<int32_t>(x), static_cast<int32_t>(y)),
              0)
              << c.what;
  }
  // A null table: nothing happens to the image.
  ImagePtr img = make(IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 4);
  noise_compute_log_thresholds(img.get(), 0, 0, 16, nullptr);
  EXPECT_EQ(ix_image_get_pixel_c(img.get(), 0, 1, 1), 0);
  noise_compute_log_thresholds(nullptr, 0, 0, 16, nullptr); // no crash
}

} // namespace
