// The motion detector's adaptive Gaussian mixture (method 1): its
// fixed-point kernel against a double-precision model of the same rules on
// random frames, its behaviour on small synthetic scenes, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "ix.h"
#include "shardwatch/motion.h"
#include "motion_fixture.h"

namespace {

constexpr uint64_t kFrameNs = 100000000; // 10 fps

using motion_fixture::Image;
using motion_fixture::Motion;

Image to_image(const std::vector<int> &g, int w, int h, uint64_t t) {
  std::vector<uint8_t> bytes(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::clamp(g[i], 0, 255));
  }
  return Image(ix_image_import(t, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(w),
                               static_cast<uint32_t>(h), bytes.data(), static_cast<size_t>(w)));
}

std::vector<uint8_t> pixels(const ix_image *image) {
  const int w = static_cast<int>(ix_image_get_width(image));
  const int h = static_cast<int>(ix_image_get_height(image));
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(image, 0, &stride);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    std::copy(p + static_cast<int64_t>(y) * stride, p + static_cast<int64_t>(y) * stride + w,
              out.begin() + static_cast<int64_t>(y) * w);
  }
  return out;
}

int64_t count_set(const ix_image *mask) {
  const std::vector<uint8_t> p = pixels(mask);
  return std::count_if(p.begin(), p.end(), [](uint8_t v) { return v != 0; });
}

shardwatch_motion_config mixture(int w, int h) {
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config(w, h, &c);
  c.method = 1;
  return c;
}

// The same rules in doubles (motion.h, METHOD, method 1), with the published
// divisions where the kernel has its integer forms: k = alpha / w exactly,
// the weights divided by their sum.
// kModes: the kernel's modes per pixel (mixture.cpp).
constexpr int kModes = 4;

class Reference {
public:
  Reference(int pixels, double absorb_ms, double shadow_ratio)
      : px_(static_cast<size_t>(pixels)), tau_s_(absorb_ms / 1000.0 / std::log(1.0 / 0.9)),
        shadow_(shadow_ratio) {}

  // One frame at t_s seconds; mask and background (rounded mean) out.
  void apply(const std::vector<int> &frame, double t_s, std::vector<uint8_t> *mask,
             std::vector<uint8_t> *bg) {
    const double dt = frames_ == 0 ? 0.0 : std::max(0.0, t_s - last_s_);
    last_s_ = frames_ == 0 ? t_s : std::max(t_s, last_s_);
    ++frames_;
    const double a =
        std::min(0.5, std::max(1.0 / (2.0 * static_cast<double>(frames_)), dt / tau_s_));
    const double c = a * 0.05;
    for (size_t i = 0; i < px_.size(); ++i) {
      Pixel &p = px_[i];
      const double x = std::clamp(frame[i], 0, 255);
      bool found = false, back = false;
      double cum = 0.0;
      int n = 0, fit = -1;
      for (int j = 0; j < kModes; ++j) {
        if (p.w[j] <= 0.0) {
          continue;
        }
        ++n;
        const double d2 = (x - p.m[j]) * (x - p.m[j]);
        if (!found) {
          back = back || (cum < 0.9 && d2 < 16.0 * p.v[j]);
          if (d2 < 9.0 * p.v[j]) {
            found = true;
            fit = j;
          }
        }
        cum += std::max(0.0, (1.0 - a) * p.w[j] - c);
      }
      double sum = 0.0;
      for (int j = 0; j < kModes; ++j) {
        if (p.w[j] <= 0.0) {
          continue;
        }
        double nw = (1.0 - a) * p.w[j] - c + (j == fit ? a : 0.0);
        p.w[j] = nw < c ? 0.0 : nw;
        sum += p.w[j];
      }
      if (fit >= 0) {
        const double k = a / std::max(p.w[fit], a);
        const double d2 = (x - p.m[fit]) * (x - p.m[fit]);
        p.m[fit] += k * (x - p.m[fit]);
        p.v[fit] = std::clamp(p.v[fit] + k * (d2 - p.v[fit]), 4.0, 75.0);
      }
      for (double &w : p.w) {
        w = sum > 0.0 ? w / sum * (found ? 1.0 : 1.0 - a) : 0.0;
      }
      if (!found) {
        p.w[kModes - 1] = n == 0 ? 1.0 : a;
        p.m[kModes - 1] = x;
        p.v[kModes - 1] = 15.0;
      }
      // The kernel's order: one pass from the last pair up (only the matched
      // or the new mode is out of place).
      for (int u = kModes - 2; u >= 0; --u) {
        if (p.w[u + 1] > p.w[u]) {
          std::swap(p.w[u], p.w[u + 1]);
          std::swap(p.m[u], p.m[u + 1]);
          std::swap(p.v[u], p.v[u + 1]);
        }
      }
      bool motion = !back && n != 0;
      if (shadow_ > 0.0 && motion) {
        double before = 0.0;
        for (int j = 0; j < kModes && motion; ++j) {
          if (p.w[j] > 0.0 && before <= 0.9 && x <= p.m[j] && x >= shadow_ * p.m[j]) {
            motion = false;
          }
          before += p.w[j];
        }
      }
      (*mask)[i] = motion ? 255 : 0;
      (*bg)[i] = static_cast<uint8_t>(std::clamp(std::lround(p.m[0]), 0L, 255L));
    }
  }

private:
  struct Pixel {
    std::array<double, kModes> w{}, m{}, v{};
  };
  std::vector<Pixel> px_;
  double tau_s_, shadow_, last_s_ = 0.0;
  int64_t frames_ = 0;
};

// The kernel against the reference: a 37 x 5 image (a partial block at each
// row's end) over 400 frames at 10 fps, absorb 4 s (the settled rate takes
// over from frame 190 on). Each pixel has its own level and noise, is
// covered by a passing object now and then, and a quarter of them flutter
// between two levels. A mask that differs from the reference's, or a
// background more than a level off, is counted per pixel and frame; the
// kernel's rounding (dithered, so that slow updates do not stall) and its
// renormalisation by 2 - sum make small differences that flip a pixel near
// a threshold now and then.
TEST(MotionMixture, FollowsTheDoubleModelOfItsRules) {
  constexpr int kW = 37, kH = 5, kN = kW * kH, kFrames = 400;
  for (double shadow : {0.0, 0.5}) {
    shardwatch_motion_config c = mixture(kW, kH);
    c.absorb_ms = 4000;
    c.open_size = 1;
    c.shadow_ratio = static_cast<float>(shadow);
    Motion m(shardwatch_motion_create(kW, kH, &c));
    ASSERT_NE(m, nullptr);
    Reference ref(kN, c.absorb_ms, shadow);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> level(20, 235), sigma(0, 5), coin(0, 99);
    std::vector<int> base(kN), second(kN), noise(kN);
    for (int i = 0; i < kN; ++i) {
      base[i] = level(rng);
      second[i] = coin(rng) < 25 ? level(rng) : -1;
      noise[i] = sigma(rng);
    }
    std::vector<int> frame(kN), cover(kN, 0), object(kN, 0);
    std::vector<uint8_t> rmask(kN), rbg(kN);
    int64_t mask_off = 0, bg_off = 0, motion = 0;
    for (int f = 0; f < kFrames; ++f) {
      for (int i = 0; i < kN; ++i) {
        if (cover[i] == 0 && coin(rng) < 2) {
          cover[i] = 1 + coin(rng) % 12;
          object[i] = level(rng);
        }
        std::normal_distribution<double> n(0.0, noise[i]);
        const int v = cover[i] > 0                       ? object[i]
                      : second[i] >= 0 && coin(rng) < 40 ? second[i]
                                                         : base[i];
        cover[i] = std::max(0, cover[i] - 1);
        frame[i] = v + static_cast<int>(std::lround(noise[i] > 0 ? n(rng) : 0.0));
      }
      const uint64_t t = 1000000000ull + static_cast<uint64_t>(f) * kFrameNs;
      Image img = to_image(frame, kW, kH, t);
      ix_image *mask = shardwatch_motion_apply(m.get(), img.get());
      ASSERT_NE(mask, nullptr);
      ref.apply(frame, static_cast<double>(t) * 1e-9, &rmask, &rbg);
      const std::vector<uint8_t> got = pixels(mask);
      const std::vector<uint8_t> bg = pixels(shardwatch_motion_get_background(m.get()));
      for (int i = 0; i < kN; ++i) {
        mask_off += (got[i] != 0) != (rmask[i] != 0);
        bg_off += std::abs(bg[i] - rbg[i]) > 1;
        motion += rmask[i] != 0;
      }
    }
    const double all = static_cast<double>(kN) * kFrames;
    EXPECT_GT(motion, all * 0.05) << "the scene has motion to get wrong";
    std::printf("shadow %.1f: motion %.4f, masks off %.5f, backgrounds off %.5f\n", shadow,
                static_cast<double>(motion) / all, static_cast<double>(mask_off) / all,
                static_cast<double>(bg_off) / all);
    EXPECT_LE(static_cast<double>(mask_off), all * 0.001) << "shadow " << shadow;
    EXPECT_LE(static_cast<double>(bg_off), all * 0.001) << "shadow " << shadow;
  }
}

// A 160 x 120 textured background with noise, optionally a textured 24 x 24
// object, an illumination offset, and a fluttering band.
class Scene {
public:
  static constexpr int kW = 160, kH = 120;
  explicit Scene(double sigma, uint32_t seed = 1) : noise_(0.0, sigma), rng_(seed) {
    bg_.resize(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        bg_[static_cast<size_t>(y) * kW + x] =
            60 + x / 2 + y / 3 +
            static_cast<int>(std::lround(25.0 * std::sin(0.2 * x) * std::cos(0.14 * y)));
      }
    }
  }
  // ox < -24: no object; flutter: rows 60-65 bright in 4-pixel stretches on
  // that share of the frames (at random).
  Image frame(int64_t k, int ox = -1000, int oy = 0, int light = 0, double flutter = 0.0) {
    std::vector<int> g = bg_;
    std::bernoulli_distribution bright(flutter);
    for (int x = 0; x < kW && flutter > 0.0; x += 4) {
      if (bright(rng_)) {
        for (int y = 60; y < 66; ++y) {
          for (int i = x; i < x + 4; ++i) {
            g[static_cast<size_t>(y) * kW + i] = 235;
          }
        }
      }
    }
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        if (ox + x >= 0 && ox + x < kW && oy + y >= 0 && oy + y < kH) {
          g[static_cast<size_t>(oy + y) * kW + ox + x] = ((x / 4 + y / 4) & 1) != 0 ? 20 : 230;
        }
      }
    }
    for (int &v : g) {
      v += light + static_cast<int>(std::lround(noise_(rng_)));
    }
    return to_image(g, kW, kH, static_cast<uint64_t>(k) * kFrameNs);
  }

private:
  std::vector<int> bg_;
  std::normal_distribution<double> noise_;
  std::mt19937 rng_;
};

// What the scene cases measure over frames [from, to) after a lead-in of
// empty frames: the pixels set (outside the object, when there is one), and
// the object's coverage.
struct SceneCase {
  const char *name;
  double sigma;
  int moving;       // 1: the object crosses from frame `from` on
  int ramp_per_10;  // illumination rise, grey levels per 10 frames
  double flutter;   // the band's bright share, from the first frame
  int from, to;     // frames measured
  int64_t max_set;  // pixels set outside the object over them
  double min_cover; // least share of the object's pixels set, per frame
};

TEST(MotionMixture, SceneCases) {
  const SceneCase cases[] = {
      {"static, sigma 1", 1.0, 0, 0, 0.0, 30, 130, 0, 0.0},
      {"static, sigma 6", 6.0, 0, 0, 0.0, 30, 130, 0, 0.0},
      // 5 levels a second over 12 s, past the first frames' fast learning.
      {"illumination ramp", 2.0, 0, 3, 0.0, 30, 150, 0, 0.0},
      // A band bright on a third of the frames, from the first frame on.
      {"flutter", 2.0, 0, 0, 1.0 / 3.0, 60, 90, 100, 0.0},
      {"moving object", 3.0, 1, 0, 0.0, 60, 90, 30, 0.8},
  };
  for (const SceneCase &sc : cases) {
    Scene s(sc.sigma);
    const shardwatch_motion_config c = mixture(Scene::kW, Scene::kH);
    Motion m(shardwatch_motion_create(Scene::kW, Scene::kH, &c));
    ASSERT_NE(m, nullptr);
    int64_t outside = 0;
    double worst_cover = 1.0;
    for (int k = 0; k < sc.to; ++k) {
      const int ox = sc.moving != 0 && k >= sc.from ? 10 + 4 * (k - sc.from) : -1000, oy = 50;
      const int light = std::max(0, k - 30) * sc.ramp_per_10 / 10;
      ix_image *mask =
          shardwatch_motion_apply(m.get(), s.frame(k, ox, oy, light, sc.flutter).get());
      ASSERT_NE(mask, nullptr) << sc.name;
      if (k < sc.from) {
        continue;
      }
      const std::vector<uint8_t> p = pixels(mask);
      int64_t in = 0, object = 0;
      for (int y = 0; y < Scene::kH; ++y) {
        for (int x = 0; x < Scene::kW; ++x) {
          const bool on = x >= ox && x < ox + 24 && y >= oy && y < oy + 24;
          const bool set = p[static_cast<size_t>(y) * Scene::kW + x] != 0;
          object += on;
          in += on && set;
          outside += !on && set;
        }
      }
      if (object > 0) {
        worst_cover = std::min(worst_cover, static_cast<double>(in) / static_cast<double>(object));
      }
    }
    EXPECT_TRUE(shardwatch_motion_is_warm(m.get())) << sc.name;
    EXPECT_LE(outside, sc.max_set) << sc.name;
    EXPECT_GE(worst_cover, sc.min_cover) << sc.name;
  }
}

// An object that stops is absorbed once it stood still for about absorb_ms
// (the mode's weight reaches 10 %), not before: in an old scene (past the
// first frames' fast learning) and in a young one (1 / (2 n): sooner).
TEST(MotionMixture, AbsorbsAStoppedObjectAfterItsTimeAndNotBefore) {
  struct Case {
    int lead;               // empty frames before the object stops
    int absorb_ms;          // configured
    double still_s, gone_s; // still motion after still_s, gone by gone_s
  };
  // Old scene: 60 s in, absorb 3 s (history 285 frames); young: 1 s in,
  // where a mode at 1 / (2 n) reaches 10 % after about n / 4 frames.
  const Case cases[] = {{600, 3000, 2.5, 3.8}, {10, 10000, 0.1, 1.5}};
  for (const Case &cs : cases) {
    Scene s(2.0);
    shardwatch_motion_config c = mixture(Scene::kW, Scene::kH);
    c.absorb_ms = cs.absorb_ms;
    Motion m(shardwatch_motion_create(Scene::kW, Scene::kH, &c));
    int k = 0;
    for (; k < cs.lead; ++k) {
      ASSERT_NE(shardwatch_motion_apply(m.get(), s.frame(k).get()), nullptr);
    }
    const int stop = k;
    int64_t at_still = -1, at_gone = -1;
    for (; k < stop + static_cast<int>(cs.gone_s * 10) + 1; ++k) {
      const int64_t set = count_set(shardwatch_motion_apply(m.get(), s.frame(k, 60, 50).get()));
      if (k == stop + static_cast<int>(cs.still_s * 10)) {
        at_still = set;
      }
      at_gone = set;
    }
    EXPECT_GE(at_still, 24 * 24 / 2) << "lead " << cs.lead;
    EXPECT_LE(at_gone, 10) << "lead " << cs.lead;
  }
}

TEST(MotionMixture, BackgroundIsTheHeaviestModeAndResetForgets) {
  Scene s(1.0);
  const shardwatch_motion_config c = mixture(Scene::kW, Scene::kH);
  Motion m(shardwatch_motion_create(Scene::kW, Scene::kH, &c));
  for (int k = 0; k < 40; ++k) {
    ASSERT_NE(shardwatch_motion_apply(m.get(), s.frame(k, 60, 50).get()), nullptr);
  }
  // The object stood there from the first frame: it is the background.
  const std::vector<uint8_t> bg = pixels(shardwatch_motion_get_background(m.get()));
  EXPECT_NEAR(bg[static_cast<size_t>(50) * Scene::kW + 60], 230, 3);
  EXPECT_EQ(shardwatch_motion_is_warm(m.get()), 1);
  shardwatch_motion_reset(m.get());
  EXPECT_EQ(shardwatch_motion_is_warm(m.get()), 0);
  // After the reset the first frame (without the object) is the model.
  ASSERT_NE(shardwatch_motion_apply(m.get(), s.frame(100).get()), nullptr);
  const std::vector<uint8_t> bg2 = pixels(shardwatch_motion_get_background(m.get()));
  EXPECT_LT(bg2[static_cast<size_t>(50) * Scene::kW + 60], 150);
}

TEST(MotionMixture, RefusesHostileSettingsAndFrames) {
  shardwatch_motion_config c = mixture(32, 32);
  for (int32_t method : {-1, 2, 1 << 30}) {
    c.method = method;
    EXPECT_EQ(shardwatch_motion_create(32, 32, &c), nullptr) << method;
  }
  c = mixture(32, 32);
  c.absorb_ms = 0;
  EXPECT_EQ(shardwatch_motion_create(32, 32, &c), nullptr);
  c = mixture(32, 32);
  c.shadow_ratio = 1.0f;
  EXPECT_EQ(shardwatch_motion_create(32, 32, &c), nullptr);
  c = mixture(32, 32);
  EXPECT_EQ(shardwatch_motion_create(0, 32, &c), nullptr);
  EXPECT_EQ(shardwatch_motion_create(70000, 32, &c), nullptr);
  // The longest absorb time and a 1-pixel frame work.
  c.absorb_ms = 86400000;
  c.warm_up_ms = 0;
  Motion one(shardwatch_motion_create(1, 1, &c));
  ASSERT_NE(one, nullptr);
  const std::vector<int> px{128};
  for (int k = 0; k < 3; ++k) {
    EXPECT_NE(shardwatch_motion_apply(one.get(), to_image(px, 1, 1, 5).get()), nullptr);
  }
  // A frame of another size leaves the model as it was.
  Motion m(shardwatch_motion_create(32, 32, &c));
  std::vector<int> flat(32 * 32, 100);
  ASSERT_NE(shardwatch_motion_apply(m.get(), to_image(flat, 32, 32, kFrameNs).get()), nullptr);
  EXPECT_EQ(shardwatch_motion_apply(m.get(), to_image(flat, 31, 32, 2 * kFrameNs).get()), nullptr);
  EXPECT_EQ(shardwatch_motion_apply(m.get(), nullptr), nullptr);
  EXPECT_EQ(pixels(shardwatch_motion_get_background(m.get()))[0], 100);
}

} // namespace
