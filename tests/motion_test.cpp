// The motion detector on small synthetic scenes, its refusals, and the
// integer noise estimate against a double reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "ix.h"
#include "shardwatch.h"
#include "shardwatch/motion.h"
#include "shardwatch/pipeline.h"
#include "motion_fixture.h"

namespace {

constexpr int kW = 160, kH = 120;
constexpr uint64_t kFrameNs = 100000000; // 10 fps

using motion_fixture::Image;
using motion_fixture::Motion;

using Grey = std::vector<int>; // kW * kH values, clamped to 0..255 on import

// A textured background: a gradient plus smooth waves (a pattern that
// changes from pixel to pixel would read as noise to the noise estimate).
Grey texture(int w, int h, uint32_t seed) {
  const double fx = 0.15 + 0.05 * (seed % 5), fy = 0.11 + 0.03 * (seed % 7);
  Grey g(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      g[static_cast<size_t>(y) * w + x] =
          60 + x / 2 + y / 3 +
          static_cast<int>(std::lround(25.0 * std::sin(fx * x + seed) * std::cos(fy * y)));
    }
  }
  return g;
}

Image to_image(const Grey &g, int w, int h, uint64_t t) {
  std::vector<uint8_t> bytes(g.size());
  for (size_t i = 0; i < g.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(std::clamp(g[i], 0, 255));
  }
  return Image(ix_image_import(t, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(w),
                               static_cast<uint32_t>(h), bytes.data(), static_cast<size_t>(w)));
}

// Scene: background + optional offset (illumination) + a textured square
// object at (ox, oy) + Gaussian noise.
class Scene {
public:
  explicit Scene(double sigma, uint32_t seed = 1)
      : bg_(texture(kW, kH, seed)), obj_(texture(24, 24, seed + 7)), noise_(0.0, sigma),
        rng_(seed + 11) {}
  Image frame(uint64_t t, int ox = -1000, int oy = 0, int light = 0) {
    Grey g = bg_;
    for (int y = 0; y < 24; ++y) {
      for (int x = 0; x < 24; ++x) {
        if (ox + x >= 0 && ox + x < kW && oy + y >= 0 && oy + y < kH) {
          g[static_cast<size_t>(oy + y) * kW + ox + x] = obj_[static_cast<size_t>(y) * 24 + x] / 3;
        }
      }
    }
    for (int &v : g) {
      v += light + static_cast<int>(std::lround(noise_(rng_)));
    }
    return to_image(g, kW, kH, t);
  }

private:
  Grey bg_, obj_;
  std::normal_distribution<double> noise_;
  std::mt19937 rng_;
};

int64_t count_set(const ix_image *mask, int x0 = 0, int y0 = 0, int w = kW, int h = kH) {
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(mask, 0, &stride);
  int64_t n = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      n += p[static_cast<int64_t>(y) * stride + x] != 0;
    }
  }
  return n;
}

shardwatch_motion_config defaults() {
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config(kW, kH, &c);
  return c;
}

// Feeds n frames of the empty scene from frame index *k on.
void settle(shardwatch_motion *m, Scene &s, int n, int64_t *k) {
  for (int i = 0; i < n; ++i, ++*k) {
    ASSERT_NE(shardwatch_motion_apply(m, s.frame(static_cast<uint64_t>(*k) * kFrameNs).get()),
              nullptr);
  }
}

TEST(Motion, StaticNoisySceneGivesEmptyMaskOnceWarm) {
  for (double sigma : {1.0, 3.0, 6.0}) {
    Scene s(sigma);
    Motion m(shardwatch_motion_create(kW, kH, nullptr));
    ASSERT_NE(m, nullptr);
    int64_t k = 0;
    while (!shardwatch_motion_is_warm(m.get())) {
      settle(m.get(), s, 1, &k);
    }
    EXPECT_LE(k, 30) << "warm-up of 2 s at 10 fps";
    int64_t set = 0;
    for (int i = 0; i < 100; ++i, ++k) {
      set += count_set(shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs).get()));
    }
    EXPECT_EQ(set, 0) << "sigma " << sigma;
  }
}

TEST(Motion, FindsAMovingTexturedObject) {
  Scene s(3.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  int64_t k = 0;
  settle(m.get(), s, 30, &k);
  int64_t inside = 0, outside = 0, frames = 0;
  for (int x = 0; x + 24 <= kW; x += 3, ++k, ++frames) {
    const ix_image *mask = shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, x, 40).get());
    ASSERT_NE(mask, nullptr);
    const int64_t in = count_set(mask, x, 40, 24, 24);
    inside += in;
    outside += count_set(mask) - in;
  }
  const int64_t object = frames * 24 * 24;
  EXPECT_GE(inside, object * 9 / 10) << "coverage";
  EXPECT_LE(outside, object / 50) << "false positives, pixels of the rest of the frame";
}

// The pipeline's built-in path is this detector, the noise estimate and the
// host-mask path, nothing else: a host that runs the detector itself (as the
// tracking tool does) gets the same records. With a closing and piece
// removal, so that the whole clean-up runs.
TEST(Motion, PipelineBuiltinPathIsTheDetectorThenTheHostMaskPath) {
  struct PipelineDeleter {
    void operator()(shardwatch_pipeline *p) const { shardwatch_pipeline_delete(p); }
  };
  using Pipeline = std::unique_ptr<shardwatch_pipeline, PipelineDeleter>;
  shardwatch_pipeline_config c;
  shardwatch_pipeline_get_default_config(kW, kH, &c);
  c.refine.confirm_area = 50;
  c.motion.close_size = 5;
  c.motion.min_area = 20;
  Pipeline own(shardwatch_pipeline_create(kW, kH, &c));
  Pipeline host(shardwatch_pipeline_create(kW, kH, &c));
  Motion m(shardwatch_motion_create(kW, kH, &c.motion));
  ASSERT_TRUE(own && host && m);
  Scene s(3.0);
  int64_t objects = 0;
  for (int64_t k = 1; k <= 90; ++k) {
    const uint64_t t = static_cast<uint64_t>(k) * kFrameNs;
    const Image f = s.frame(t, k > 30 ? static_cast<int>(2 * (k - 30)) : -1000, 40);
    int32_t fs = 0;
    const uint8_t *px = ix_image_read_pixels_c(f.get(), 0, &fs);
    shardwatch_pipeline_frame a{}, b{};
    ASSERT_EQ(shardwatch_pipeline_process(own.get(), px, fs, t, &a), 1);
    const ix_image *mask = shardwatch_motion_apply(m.get(), f.get());
    ASSERT_NE(mask, nullptr);
    int32_t ms = 0;
    const uint8_t *mp = ix_image_read_pixels_c(mask, 0, &ms);
    ASSERT_EQ(shardwatch_pipeline_process_mask(host.get(), px, fs, mp, ms,
                                               shardwatch_noise_estimate(f.get()), t, &b),
              1);
    ASSERT_EQ(a.object_count, b.object_count) << "frame " << k;
    ASSERT_EQ(a.event_count, b.event_count) << "frame " << k;
    for (int32_t i = 0; i < a.object_count; ++i) {
      const shardwatch_refine_object &x = a.objects[i], &y = b.objects[i];
      EXPECT_EQ(std::vector<int32_t>({x.id, x.x, x.y, x.width, x.height, x.area, x.flags}),
                std::vector<int32_t>({y.id, y.x, y.y, y.width, y.height, y.area, y.flags}))
          << "frame " << k;
    }
    objects += a.object_count;
  }
  EXPECT_GT(objects, 30) << "the object was followed";
}

TEST(Motion, FollowsAnIlluminationRampWithoutFiring) {
  // Half a grey level per frame, 60 levels in all, with and without noise.
  for (double sigma : {0.0, 3.0}) {
    Scene s(sigma);
    Motion m(shardwatch_motion_create(kW, kH, nullptr));
    int64_t k = 0;
    settle(m.get(), s, 30, &k);
    int64_t set = 0;
    for (int i = 0; i < 120; ++i, ++k) {
      set +=
          count_set(shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, -1000, 0, i / 2).get()));
    }
    EXPECT_EQ(set, 0) << "sigma " << sigma;
  }
}

// Frame k of scene s with a fluttering band: rows 60-65, whose 4-pixel
// blocks are bright (235) each frame at random, with bright's chance.
Image flutter_frame(Scene *s, int64_t k, std::mt19937 *rng, std::bernoulli_distribution *bright) {
  Image f = s->frame(static_cast<uint64_t>(k) * kFrameNs);
  int32_t stride = 0;
  uint8_t *p = ix_image_write_pixels_c(f.get(), 0, &stride);
  for (int x = 0; x < kW; x += 4) {
    if ((*bright)(*rng)) {
      for (int y = 60; y < 66; ++y) {
        std::memset(p + static_cast<int64_t>(y) * stride + x, 235, 4);
      }
    }
  }
  return f;
}

// A band that flutters from the first frame on (each 4-pixel stretch of it
// bright on a random third of the frames, like a tape in the wind) is
// background soon after the warm-up. Without the warm-up's end dropping
// the second modes that repeat the settled background, the band keeps
// firing for seconds (about 4300 pixels set over these 3 s, 340 with it).
TEST(Motion, LearnsWhatFluttersFromTheFirstFrame) {
  Scene s(2.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  std::mt19937 rng(3);
  std::bernoulli_distribution bright(1.0 / 3.0);
  const auto frame = [&](int64_t k) { return flutter_frame(&s, k, &rng, &bright); };
  int64_t k = 0;
  for (; !shardwatch_motion_is_warm(m.get()) || k < 40; ++k) {
    ASSERT_NE(shardwatch_motion_apply(m.get(), frame(k).get()), nullptr);
  }
  int64_t set = 0;
  for (int i = 0; i < 30; ++i, ++k) {
    set += count_set(shardwatch_motion_apply(m.get(), frame(k).get()));
  }
  EXPECT_LE(set, 1000) << "pixels set over the 3 s from 4 s on";
}

TEST(Motion, LearnsTheSecondLevelAsTheWarmUpEnds) {
  // A band whose blocks flip to a bright level on a quarter or a fifth of
  // the frames, at random, from the first frame on (a fluttering tape). The
  // warm-up's background chases the frames and sits between the two levels,
  // so what the warm-up learns as the second level is the true background:
  // the end of the warm-up takes the second level from its kept frames
  // instead, so that the band is quiet from the first second after it on,
  // not only once the second mode has been learned afresh. Measured: 1263
  // and 1209 pixels set when the warm-up's redundant second mode was only
  // dropped, 453 and 549 with the kept frames' level (the columns no kept
  // frame saw bright still fire on their first bright frame).
  for (const double share : {1.0 / 4.0, 1.0 / 5.0}) {
    SCOPED_TRACE(::testing::Message() << "bright on a share " << share << " of the frames");
    Scene s(2.0);
    Motion m(shardwatch_motion_create(kW, kH, nullptr));
    std::mt19937 rng(5);
    std::bernoulli_distribution bright(share);
    const auto frame = [&](int64_t k) { return flutter_frame(&s, k, &rng, &bright); };
    int64_t k = 0;
    for (; !shardwatch_motion_is_warm(m.get()); ++k) {
      ASSERT_NE(shardwatch_motion_apply(m.get(), frame(k).get()), nullptr);
    }
    int64_t set = 0;
    for (int i = 0; i < 10; ++i, ++k) {
      set += count_set(shardwatch_motion_apply(m.get(), frame(k).get()));
    }
    EXPECT_LE(set, 700) << "pixels set over the first second after the warm-up";
  }
}

// A band (rows 60-65, the whole width) that sways between two levels, each
// held for half frames in a row: a post in the wind, once a second at 10
// fps. The pixel returns to its first level once a period and stays at the
// second for most of the next one; the second mode must explain it until
// the next return.
Image sway_frame(Scene *s, int64_t k, int half) {
  Image f = s->frame(static_cast<uint64_t>(k) * kFrameNs);
  if ((k / half) % 2 == 1) {
    int32_t stride = 0;
    uint8_t *p = ix_image_write_pixels_c(f.get(), 0, &stride);
    for (int y = 60; y < 66; ++y) {
      std::memset(p + static_cast<int64_t>(y) * stride, 40, kW);
    }
  }
  return f;
}

// What sways about once a second is background for all of its sway. With
// the alternation window at 8 frames the band fired at the end of each stay
// at its second level when a level lasts 6 frames (7416 pixels over these
// 4 s; 0 with the window of 11 frames). Beyond the window (7 frames at a
// level) it fires with either (11813 and 4920 pixels).
TEST(Motion, SwayOfASecondStaysBackground) {
  for (const int half : {5, 6}) {
    SCOPED_TRACE(::testing::Message() << half << " frames at each level");
    Scene s(2.0);
    Motion m(shardwatch_motion_create(kW, kH, nullptr));
    int64_t k = 0;
    for (; k < 80; ++k) { // the warm-up and the second mode's fast frames after it
      ASSERT_NE(shardwatch_motion_apply(m.get(), sway_frame(&s, k, half).get()), nullptr);
    }
    int64_t set = 0;
    for (int i = 0; i < 40; ++i, ++k) {
      set += count_set(shardwatch_motion_apply(m.get(), sway_frame(&s, k, half).get()));
    }
    EXPECT_LE(set, 50) << "pixels set over 4 s";
  }
}

// Someone who turns and walks back over the ground they have just covered
// is seen on the way back. The textured square walks right 3 pixels a
// frame for 40 frames, then back the same way. With the second mode
// learning at 1/8 of what it lacks a hit (and losing 4 a frame), the 8
// frames the square stood on each pixel made its level a strong second
// mode there, and from its first frame back the square was background where
// it had just been (504, 432, 360, 288 of its 576 pixels found over the
// first 4 frames back; the enter-leave scene's third walker). At the slow
// rate it is found whole then. What is left: from the 5th frame back the
// pixels it covers have seen it for 10 frames or more on its two ways, the
// mode is strong there, and about 65 % of it is found for 5 frames.
TEST(Motion, WalkingBackOverOwnTrailIsSeen) {
  for (const int y : {30, 60}) {
    SCOPED_TRACE(::testing::Message() << "row " << y);
    Scene s(2.0);
    Motion m(shardwatch_motion_create(kW, kH, nullptr));
    int64_t k = 0;
    settle(m.get(), s, 80, &k); // past the second mode's fast frames
    for (int i = 0; i < 45; ++i, ++k) {
      const int x = 4 + 3 * (i < 40 ? i : 79 - i);
      const ix_image *mask = shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, x, y).get());
      ASSERT_NE(mask, nullptr);
      if (i >= 40) {
        EXPECT_GE(count_set(mask, x, y, 24, 24), 24 * 24 * 9 / 10) << "frame " << i - 39 << " back";
      }
    }
  }
}

// The time after which an object that stops at scene age stop_s (seconds
// since the first frame) is absorbed: while the scene is young the absorb
// time is a quarter of its age as it goes (the warm-up at least), up to
// absorb_ms; the object goes once the stillness has used up one whole such
// time. A reference in doubles, stepped finely.
double expected_absorb_s(double absorb_s, double warm_up_s, double stop_s) {
  if (stop_s < 4.0 * warm_up_s) {
    // The young scene's hold rule: an object that holds still is absorbed
    // once it has held for a fifth of the frames since the first, which is
    // a quarter of the scene's age when it stopped (j >= (stop + j) / 5),
    // without the warm-up as the least time.
    return std::min(absorb_s, stop_s / 4.0);
  }
  double used = 0.0, t = 0.0;
  const double dt = 1e-4;
  while (used < 1.0) {
    used += dt / std::min(absorb_s, std::max(warm_up_s, (stop_s + t) / 4.0));
    t += dt;
  }
  return t;
}

TEST(Motion, AbsorbsAStoppedObjectAfterItsTimeAndNotBefore) {
  // An old scene (at least 4 absorb times) absorbs after absorb_ms; a young
  // one sooner, as a mixture at a 1 / n learning rate does: 10 s asked, an
  // object that stops 4 s into the scene (4 warm-ups) goes after about
  // 1.1 s, one that stops 2 s in (after the 2 s warm-up) after 0.5 s, a
  // quarter of its age then (the hold rule of a scene younger than 4
  // warm-ups).
  struct Case {
    int32_t absorb_ms, warm_up_ms, empty_frames;
  };
  for (const Case &t : {Case{1500, 1000, 60}, Case{4000, 1000, 160}, Case{10000, 1000, 40},
                        Case{10000, 2000, 20}}) {
    shardwatch_motion_config c = defaults();
    c.absorb_ms = t.absorb_ms;
    c.warm_up_ms = t.warm_up_ms;
    Scene s(2.0);
    Motion m(shardwatch_motion_create(kW, kH, &c));
    int64_t k = 0;
    settle(m.get(), s, t.empty_frames, &k);
    const int64_t stop = k; // the object appears here and stays
    const double stop_s = static_cast<double>(stop) * kFrameNs * 1e-9;
    // To the millisecond (the reference steps past the exact time).
    const uint64_t due_ns =
        1000000u *
        static_cast<uint64_t>(std::lround(
            1e3 * expected_absorb_s(t.absorb_ms / 1000.0, t.warm_up_ms / 1000.0, stop_s)));
    if (t.empty_frames * kFrameNs >= 4 * static_cast<uint64_t>(t.absorb_ms) * 1000000u) {
      ASSERT_NEAR(static_cast<double>(due_ns), t.absorb_ms * 1e6, 1e6); // old: absorb_ms
    }
    SCOPED_TRACE(::testing::Message() << "absorb_ms " << t.absorb_ms << ", stop at " << stop_s
                                      << " s, due after " << due_ns << " ns");
    for (;; ++k) {
      const ix_image *mask = shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, 60, 50).get());
      const int64_t in = count_set(mask, 60, 50, 24, 24);
      const uint64_t shown_ns = static_cast<uint64_t>(k - stop) * kFrameNs;
      if (shown_ns + kFrameNs < due_ns) {
        ASSERT_GE(in, 24 * 24 * 9 / 10) << "absorbed too early, after " << shown_ns << " ns";
      } else if (shown_ns > due_ns + kFrameNs) {
        EXPECT_LE(count_set(mask), 5) << "not absorbed after " << shown_ns << " ns";
        break;
      }
    }
    // It leaves: the ground it stood on is the background from before, with
    // no ghost of it.
    int64_t ghost = 0;
    for (int i = 0; i < 10; ++i, ++k) {
      ghost += count_set(shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs).get()));
    }
    EXPECT_LE(ghost, 10);
  }
}

TEST(Motion, ShadowRatioKeepsMildDarkeningOut) {
  // A square darkened to 0.8 of the background is shadow for a ratio of 0.6;
  // one darkened to 0.4 is not.
  struct Case {
    float ratio;
    int darken_pct;
    bool motion;
  };
  for (const Case &cs : {Case{0.6f, 80, false}, Case{0.6f, 40, true}, Case{0.0f, 80, true}}) {
    shardwatch_motion_config c = defaults();
    c.shadow_ratio = cs.ratio;
    Motion m(shardwatch_motion_create(kW, kH, &c));
    // A smooth background: a texture would read as noise and raise the floor.
    Grey bg(kW * kH);
    for (int i = 0; i < kW * kH; ++i) {
      bg[static_cast<size_t>(i)] = 60 + (i % kW) / 2 + (i / kW) / 3;
    }
    int64_t k = 0;
    for (; k < 30; ++k) {
      shardwatch_motion_apply(m.get(), to_image(bg, kW, kH, k * kFrameNs).get());
    }
    Grey g = bg;
    for (int y = 40; y < 70; ++y) {
      for (int x = 50; x < 90; ++x) {
        g[static_cast<size_t>(y) * kW + x] =
            g[static_cast<size_t>(y) * kW + x] * cs.darken_pct / 100;
      }
    }
    const ix_image *mask =
        shardwatch_motion_apply(m.get(), to_image(g, kW, kH, k * kFrameNs).get());
    const int64_t in = count_set(mask, 50, 40, 40, 30);
    if (cs.motion) {
      EXPECT_GE(in, 40 * 30 * 9 / 10) << cs.ratio << " " << cs.darken_pct;
    } else {
      EXPECT_EQ(in, 0) << cs.ratio << " " << cs.darken_pct;
    }
  }
}

TEST(Motion, MaskIsFramedForTheTrackerAndSurvivesItsPadding) {
  shardwatch_tracker *t =
      shardwatch_create(kW, kH, 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  Scene s(2.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  const ix_image *first = nullptr;
  for (int64_t k = 0; k < 40; ++k) {
    Image f = s.frame(static_cast<uint64_t>(k + 1) * kFrameNs, static_cast<int>(k) * 3, 30);
    ix_image_move(f.get(), 5, 7); // the frame's position does not matter
    ix_image *mask = shardwatch_motion_apply(m.get(), f.get());
    ASSERT_NE(mask, nullptr);
    first = first == nullptr ? mask : first;
    EXPECT_EQ(mask, first) << "one mask, reused";
    EXPECT_EQ(ix_image_get_xpos(mask), 0);
    EXPECT_EQ(ix_image_get_ypos(mask), 0);
    EXPECT_EQ(ix_image_get_time(mask), ix_image_get_time(f.get()));
    EXPECT_EQ(ix_image_get_type_c(mask, 0), IX_TYPE_BINARY);
    EXPECT_GE(ix_image_get_padding(mask), 2);
    ix_image_move(f.get(), 0, 0);
    EXPECT_EQ(shardwatch_analyze(t, f.get(), mask, 2 << 16), 1);
  }
  const ix_image *bg = shardwatch_motion_get_background(m.get());
  EXPECT_EQ(ix_image_get_width(bg), static_cast<uint32_t>(kW));
  EXPECT_EQ(ix_image_get_type_c(bg, 0), IX_TYPE_UINT8);
  shardwatch_delete(t);
}

TEST(Motion, RefusesHostileSizesAndSettings) {
  const struct {
    int32_t w, h;
  } sizes[] = {{0, 10}, {10, 0}, {-1, 10}, {65536, 1}, {1, 70000}, {65535, 65535}};
  for (const auto &sz : sizes) {
    EXPECT_EQ(shardwatch_motion_create(sz.w, sz.h, nullptr), nullptr) << sz.w << "x" << sz.h;
  }
  Motion tiny(shardwatch_motion_create(1, 1, nullptr));
  EXPECT_NE(tiny, nullptr);

  using Edit = void (*)(shardwatch_motion_config *);
  const Edit edits[] = {
      [](shardwatch_motion_config *c) { c->absorb_ms = 0; },
      [](shardwatch_motion_config *c) { c->warm_up_ms = c->absorb_ms + 1; },
      [](shardwatch_motion_config *c) { c->gain = 3; },
      [](shardwatch_motion_config *c) { c->min_threshold = 300; },
      [](shardwatch_motion_config *c) { c->max_threshold = 0; },
      [](shardwatch_motion_config *c) { c->min_threshold = 50, c->max_threshold = 40; },
      [](shardwatch_motion_config *c) { c->shadow_ratio = 1.0f; },
      [](shardwatch_motion_config *c) { c->shadow_ratio = std::nanf(""); },
      [](shardwatch_motion_config *c) { c->open_size = 0; },
      [](shardwatch_motion_config *c) { c->close_size = 256; },
      [](shardwatch_motion_config *c) { c->min_area = kW * kH + 1; },
  };
  for (Edit e : edits) {
    shardwatch_motion_config c = defaults();
    e(&c);
    EXPECT_EQ(shardwatch_motion_create(kW, kH, &c), nullptr);
  }
  shardwatch_motion_get_default_config(kW, kH, nullptr); // no crash
}

TEST(Motion, RefusedFramesLeaveTheStateAsItWas) {
  Scene s(3.0);
  Motion a(shardwatch_motion_create(kW, kH, nullptr)), b(shardwatch_motion_create(kW, kH, nullptr));
  std::vector<Image> bad;
  bad.emplace_back(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, kW + 1, kH, 0));
  bad.emplace_back(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, kW, kH - 1, 0));
  bad.emplace_back(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, kW, kH, 0));
  bad.emplace_back(ix_image_create(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, kW, kH, 0));
  bad.emplace_back(ix_image_copy(s.frame(0).get(), IX_LEVEL_RELATIVE + 1, nullptr));
  bad.emplace_back(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 0, 0, 0));
  for (int64_t k = 0; k < 40; ++k) {
    Image f = s.frame(static_cast<uint64_t>(k) * kFrameNs, static_cast<int>(k) * 3, 50);
    if (k % 5 == 0) { // refusals at every stage: before the first frame, in the warm-up, after
      for (const Image &img : bad) {
        EXPECT_EQ(shardwatch_motion_apply(a.get(), img.get()), nullptr);
      }
      EXPECT_EQ(shardwatch_motion_apply(a.get(), nullptr), nullptr);
    }
    const ix_image *ma = shardwatch_motion_apply(a.get(), f.get());
    const ix_image *mb = shardwatch_motion_apply(b.get(), f.get());
    ASSERT_EQ(count_set(ma), count_set(mb)) << "frame " << k;
    std::vector<uint8_t> pa(kW * kH), pb(kW * kH);
    ix_image_export(shardwatch_motion_get_background(a.get()), 0, pa.data(), kW);
    ix_image_export(shardwatch_motion_get_background(b.get()), 0, pb.data(), kW);
    ASSERT_EQ(pa, pb) << "frame " << k;
    EXPECT_EQ(shardwatch_motion_is_warm(a.get()), shardwatch_motion_is_warm(b.get()));
  }
  EXPECT_EQ(shardwatch_motion_apply(nullptr, s.frame(0).get()), nullptr);
  EXPECT_EQ(shardwatch_motion_get_background(nullptr), nullptr);
  EXPECT_EQ(shardwatch_motion_is_warm(nullptr), 0);
  shardwatch_motion_reset(nullptr);
  shardwatch_motion_delete(nullptr);
  // After a reset the detector learns the scene anew.
  shardwatch_motion_reset(a.get());
  EXPECT_EQ(shardwatch_motion_is_warm(a.get()), 0);
  EXPECT_EQ(count_set(shardwatch_motion_apply(a.get(), s.frame(0, 10, 10).get())), 0);
}

// The tool's double formula, as a reference.
double immerkaer(const Grey &g, int w, int h) {
  double sum = 0;
  auto at = [&](int x, int y) { return std::clamp(g[static_cast<size_t>(y) * w + x], 0, 255); };
  for (int y = 1; y + 1 < h; ++y) {
    for (int x = 1; x + 1 < w; ++x) {
      const int v = at(x - 1, y - 1) - 2 * at(x, y - 1) + at(x + 1, y - 1) -
                    2 * (at(x - 1, y) - 2 * at(x, y) + at(x + 1, y)) + at(x - 1, y + 1) -
                    2 * at(x, y + 1) + at(x + 1, y + 1);
      sum += std::abs(v);
    }
  }
  return std::sqrt(3.14159265358979323846 / 2.0) / (6.0 * (w - 2) * (h - 2)) * sum;
}

TEST(NoiseEstimate, MatchesTheDoubleFormula) {
  // Widths around the kernel's block of 32 columns (one block needs 34), and
  // odd sizes.
  const struct {
    int w, h;
    double sigma;
  } cases[] = {{3, 3, 5.0},   {34, 5, 2.0}, {35, 9, 1.0},    {65, 17, 8.0}, {160, 120, 3.0},
               {161, 7, 0.5}, {66, 4, 4.0}, {768, 576, 1.7}, {1, 1, 1.0}};
  uint32_t seed = 5;
  for (const auto &c : cases) {
    Grey g = texture(c.w, c.h, seed++);
    std::mt19937 rng(seed++);
    std::normal_distribution<double> n(0.0, c.sigma);
    for (int &v : g) {
      v += static_cast<int>(std::lround(n(rng)));
    }
    Image img = to_image(g, c.w, c.h, 0);
    const int32_t q = shardwatch_noise_estimate(img.get());
    if (c.w < 3) {
      EXPECT_EQ(q, 0);
      continue;
    }
    const double ref = immerkaer(g, c.w, c.h) * 65536.0;
    EXPECT_NEAR(q, ref, std::max(1.0, ref * 1e-6)) << c.w << "x" << c.h;
  }
  // Extremes: a checkerboard of 0 / 255 maximises every term; 1100 columns
  // fill the kernel's 16-bit lane sums to their limit before they are added
  // up.
  for (const auto &[w, h] : {std::pair<int, int>{64, 64}, {1100, 3}}) {
    Grey chk(static_cast<size_t>(w) * h);
    for (int i = 0; i < w * h; ++i) {
      chk[static_cast<size_t>(i)] = ((i % w + i / w) % 2) * 255;
    }
    EXPECT_NEAR(shardwatch_noise_estimate(to_image(chk, w, h, 0).get()),
                immerkaer(chk, w, h) * 65536.0, 1.0)
        << w << "x" << h;
  }
  // A crop: the stride is not the width.
  Image big = to_image(texture(100, 50, 9), 100, 50, 0);
  const ix_rect r{10, 5, 37, 20};
  Image crop(ix_image_copy(big.get(), 0, &r));
  Grey sub(37 * 20);
  const Grey full = texture(100, 50, 9);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 37; ++x) {
      sub[static_cast<size_t>(y) * 37 + x] = full[static_cast<size_t>(y + 5) * 100 + x + 10];
    }
  }
  ix_image_pad(crop.get(), 0, IX_PAD_REPLICATE, 8);
  EXPECT_NEAR(shardwatch_noise_estimate(crop.get()), immerkaer(sub, 37, 20) * 65536.0, 1.0);
}

TEST(NoiseEstimate, RefusesWhatIsNotAGreyImage) {
  EXPECT_EQ(shardwatch_noise_estimate(nullptr), -1);
  Image bin(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 8, 8, 0));
  EXPECT_EQ(shardwatch_noise_estimate(bin.get()), -1);
  Image dual(ix_image_create(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, 8, 8, 0));
  EXPECT_EQ(shardwatch_noise_estimate(dual.get()), -1);
  Image flat(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 8, 2, 0));
  EXPECT_EQ(shardwatch_noise_estimate(flat.get()), 0);
}

// Someone standing in the first frame who walks off leaves no ghost: from the
// second frame after they left, the ground they uncovered has held its value
// for long enough in so young a scene (a fifth of the frames since the
// first) and is background, while the chasing background alone would keep
// it motion up to the sixth frame (it moves a quarter of the way a frame).
// The walker stays in the mask on every frame: at least the ground it
// newly covers (4 pixels a frame), a value of one frame.
TEST(Motion, AWalkerOfTheFirstFrameLeavesNoGhost) {
  Scene s(3.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  ASSERT_NE(m, nullptr);
  constexpr int kX0 = 16, kY = 40;
  ASSERT_NE(shardwatch_motion_apply(m.get(), s.frame(0, kX0, kY).get()), nullptr);
  for (int64_t k = 1; k <= 8; ++k) {
    const int x = 60 + 4 * static_cast<int>(k); // off the first frame's place
    const ix_image *mask = shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, x, kY).get());
    ASSERT_NE(mask, nullptr);
    const int64_t ghost = count_set(mask, kX0, kY, 24, 24);
    const int64_t walker = count_set(mask, x, kY, 24, 24);
    if (k >= 2) {
      EXPECT_EQ(ghost, 0) << "frame " << k;
    }
    EXPECT_GE(walker, 24 * 3) << "frame " << k;
  }
}

// A band that flutters from the first frame on gives the warm-up no mask
// once each stretch of it has come back to a level it showed before (bright
// after dark after bright, or the level of a kept frame): the chasing
// background sits between the two levels, so without the return rule both
// are motion through the warm-up, and a tracker holds the pieces as still
// objects for seconds. Measured: 1150 band pixels over frames 9-20 without
// the rule, 48 with it (the first bright frame of two stretches that had
// never been bright: a level never seen is motion).
TEST(Motion, AFlutterOfTheFirstFramesLeavesTheWarmUpMaskEmpty) {
  Scene s(2.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  ASSERT_NE(m, nullptr);
  std::mt19937 rng(7);
  std::bernoulli_distribution bright(1.0 / 3.0);
  int64_t early = 0, late = 0;
  for (int64_t k = 0; !shardwatch_motion_is_warm(m.get()); ++k) {
    const ix_image *mask =
        shardwatch_motion_apply(m.get(), flutter_frame(&s, k, &rng, &bright).get());
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(count_set(mask, 0, 0, kW, 56) + count_set(mask, 0, 70, kW, kH - 70), 0);
    (k < 9 ? early : late) += count_set(mask, 0, 56, kW, 14);
  }
  EXPECT_GT(early, 0) << "the first frames cannot tell a flutter from a walker";
  EXPECT_LE(late, 100) << "band pixels set from frame 9 to the end of the warm-up";
}

} // namespace

// A block that stands through most of the warm-up and walks off shortly
// before it ends: the kept frames' median shows the block at its place, so
// the ground it uncovers is a ghost once the warm-up has ended, which
// without the young scene's hold rule stays until the absorb time (the
// warm-up, 2 s here) has passed: 5242 pixels of it over frames 30-39. With
// the rule the ground, unchanged since it was uncovered, is background once
// it has held for a fifth of the frames since the first (5-6 frames): 0
// pixels. The walker, whose texture moves with it, stays in the mask.
TEST(Motion, TheGroundAWalkerOfTheWarmUpUncoversIsNoLastingGhost) {
  Scene s(2.0);
  Motion m(shardwatch_motion_create(kW, kH, nullptr));
  ASSERT_NE(m, nullptr);
  constexpr int kX0 = 16, kY = 40, kLeave = 17;
  int64_t ghost = 0;
  for (int64_t k = 0; k < 40; ++k) {
    const int x = k < kLeave ? kX0 : kX0 + 4 * static_cast<int>(k - kLeave + 1);
    const ix_image *mask = shardwatch_motion_apply(m.get(), s.frame(k * kFrameNs, x, kY).get());
    ASSERT_NE(mask, nullptr);
    if (k >= 30) {
      ASSERT_TRUE(shardwatch_motion_is_warm(m.get()));
      ghost += count_set(mask, kX0, kY, 24, 24);
      EXPECT_GE(count_set(mask, x, kY, 24, 24), 24 * 3) << "frame " << k;
    }
  }
  EXPECT_LE(ghost, 20) << "pixels of the place left set over frames 30-39";
}
