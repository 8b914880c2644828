// The generator's promises: the ground truth is where the objects are drawn,
// frames are reproducible and survive the video file unchanged, and the
// scripted situations (stop, visibility, flicker) mark the truth as
// documented in scene.h.
#include "scene.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

namespace {

using swscene::Config;
using swscene::GtBox;
using swscene::Scene;

Scene make_scene(Config c) {
  Scene s;
  std::string error;
  EXPECT_TRUE(Scene::make(c, &s, &error)) << error;
  return s;
}

Config named(const std::string &name) {
  Config c;
  c.name = name;
  return c;
}

// Pixels where the frame with objects differs from the same frame without.
cv::Mat object_pixels(const Scene &s, int frame) {
  cv::Mat diff;
  cv::absdiff(s.render(frame, true), s.render(frame, false), diff);
  std::vector<cv::Mat> ch;
  cv::split(diff, ch);
  return cv::max(cv::max(ch[0], ch[1]), ch[2]) > 0;
}

std::string scene_name(const testing::TestParamInfo<std::string> &info) {
  std::string n = info.param;
  for (char &ch : n)
    if (ch == '-')
      ch = '_';
  return n;
}

class EveryScene : public testing::TestWithParam<std::string> {};

// In every frame, the union of the ground-truth boxes is exactly the
// bounding box of the drawn object pixels; objects are at least 30 x 60
// pixels and move at most 10 pixels per frame (640 x 480 at 10 fps).
TEST_P(EveryScene, TruthIsWhereTheObjectsAre) {
  Config c = named(GetParam());
  c.stop_seconds = 2.0; // keep the still object in the truth throughout
  const Scene s = make_scene(c);
  for (const swscene::Actor &a : s.actors()) {
    EXPECT_GE(a.size.width, 30);
    EXPECT_GE(a.size.height, 60);
  }
  std::vector<GtBox> previous;
  int frames_with_objects = 0;
  for (int n = 1; n <= s.frame_count(); ++n) {
    const std::vector<GtBox> gt = s.ground_truth(n);
    cv::Rect all;
    for (const GtBox &g : gt)
      all = all.empty() ? g.box : (all | g.box);
    const cv::Rect drawn = cv::boundingRect(object_pixels(s, n));
    ASSERT_EQ(drawn, all) << "frame " << n;
    frames_with_objects += !gt.empty();
    for (const GtBox &g : gt)
      for (const GtBox &p : previous)
        if (p.id == g.id && p.box.size() == g.box.size()) {
          EXPECT_LE(cv::norm(p.box.tl() - g.box.tl()), 10.0) << "frame " << n << " id " << g.id;
        }
    previous = gt;
  }
  EXPECT_GT(frames_with_objects, s.frame_count() / 2);
}

INSTANTIATE_TEST_SUITE_P(Scenes, EveryScene, testing::ValuesIn(swscene::scene_names()), scene_name);

TEST(Scene, SameSeedSameFramesOtherSeedOthers) {
  Config c = named("crossing");
  const Scene a = make_scene(c), b = make_scene(c);
  c.seed = 2;
  const Scene other = make_scene(c);
  for (int n : {1, 40, 90}) {
    EXPECT_EQ(cv::norm(a.render(n), b.render(n), cv::NORM_INF), 0.0) << n;
    EXPECT_GT(cv::norm(a.render(n), other.render(n), cv::NORM_L1), 0.0) << n;
  }
  // The script does not depend on the seed, only the looks do.
  for (int n : {1, 40, 90}) {
    const auto ga = a.ground_truth(n), go = other.ground_truth(n);
    ASSERT_EQ(ga.size(), go.size());
    for (size_t i = 0; i < ga.size(); ++i)
      EXPECT_EQ(ga[i].box, go[i].box);
  }
}

// Noise differs from frame to frame; drift moves the mean slowly.
TEST(Scene, NoiseAndDrift) {
  Config c = named("crossing");
  const Scene s = make_scene(c);
  c.noise = 0.0;
  const Scene quiet = make_scene(c);
  cv::Mat d;
  cv::absdiff(s.render(1, false), quiet.render(1, false), d);
  const double sigma = cv::norm(d, cv::NORM_L2) / std::sqrt(static_cast<double>(d.total() * 3));
  EXPECT_NEAR(sigma, 2.5, 0.3);
  // Between consecutive frames the mean changes by well under a grey level,
  // over the whole scene by more.
  const double m1 = cv::mean(quiet.render(1, false))[1], m2 = cv::mean(quiet.render(2, false))[1];
  const double m_end = cv::mean(quiet.render(quiet.frame_count(), false))[1];
  EXPECT_LT(std::abs(m2 - m1), 0.5);
  EXPECT_GT(std::abs(m_end - m1), 1.0);
}

TEST(Scene, VideoAndTruthFilesRoundTrip) {
  Config c = named("enter-leave");
  c.width = 160;
  c.height = 120;
  c.frames = 40;
  const Scene s = make_scene(c);
  const std::string dir = testing::TempDir();
  // Several build trees may run this test at once.
  const std::string tag = std::to_string(getpid());
  const std::string video = dir + "/scene_test_" + tag + ".avi";
  const std::string gt = dir + "/scene_test_gt_" + tag + ".txt";
  std::string error;
  ASSERT_TRUE(swscene::write_ground_truth(s, gt, &error)) << error;
  for (swscene::Codec codec : {swscene::Codec::HuffYuv, swscene::Codec::Ffv1}) {
    ASSERT_TRUE(swscene::write_video(s, video, codec, &error)) << error;
    cv::VideoCapture cap(video);
    ASSERT_TRUE(cap.isOpened());
    cv::Mat f;
    int n = 0;
    while (cap.read(f)) {
      ++n;
      ASSERT_LE(n, 40);
      EXPECT_EQ(cv::norm(f, s.render(n), cv::NORM_INF), 0.0) << "frame " << n;
    }
    EXPECT_EQ(n, 40);
  }

  std::ifstream in(gt);
  std::string line, expected;
  for (int k = 1; k <= 40; ++k)
    for (const GtBox &g : s.ground_truth(k))
      expected += std::to_string(k) + "," + std::to_string(g.id) + "," + std::to_string(g.box.x) +
                  "," + std::to_string(g.box.y) + "," + std::to_string(g.box.width) + "," +
                  std::to_string(g.box.height) + "," + (g.scored ? "1" : "0") + ",-1,-1,-1\n";
  std::string text;
  while (std::getline(in, line))
    text += line + "\n";
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(text, expected);
  std::remove(video.c_str());
  std::remove(gt.c_str());
}

// The still object: scored while it has stood for at most `stationary`
// seconds, not scored during the second after, no object from then until it
// walks on, and the same object again afterwards.
TEST(Scene, StopMarksTheStillObject) {
  Config c = named("stop");
  c.stop_seconds = 4.0;
  c.stationary = 2.0;
  const Scene s = make_scene(c);
  EXPECT_EQ(s.frame_count(), 140); // (10 + 4) s at 10 fps
  // The stop begins at 7 s, i.e. frame 71 (frame n is at (n - 1) / 10 s).
  struct Case {
    int frame;
    int boxes;
    bool scored;
  };
  const Case cases[] = {
      {60, 1, true},   {71, 1, true},   {91, 1, true}, // still for 0 and 2 s
      {92, 1, false},  {101, 1, false},                // 2.1 and 3 s
      {102, 0, false}, {110, 0, false},                // 3.1 and 3.9 s
      {111, 1, true},  {130, 1, true},                 // walking on at 11 s
  };
  for (const Case &k : cases) {
    const std::vector<GtBox> gt = s.ground_truth(k.frame);
    ASSERT_EQ(static_cast<int>(gt.size()), k.boxes) << "frame " << k.frame;
    if (k.boxes) {
      EXPECT_EQ(gt[0].id, 1);
      EXPECT_EQ(gt[0].scored, k.scored) << "frame " << k.frame;
    }
  }
  EXPECT_EQ(s.ground_truth(71)[0].box, s.ground_truth(101)[0].box);
  EXPECT_GT(s.ground_truth(130)[0].box.x, s.ground_truth(101)[0].box.x);
}

// An object less than half visible (cut by the frame edge or hidden behind
// another) is not scored.
TEST(Scene, HalfVisibleObjectsAreNotScored) {
  const Scene el = make_scene(named("enter-leave"));
  const cv::Size full = el.actors()[0].size;
  int cut = 0, whole = 0;
  for (int n = 1; n <= el.frame_count(); ++n)
    for (const GtBox &g : el.ground_truth(n)) {
      if (g.box.size() == full) {
        EXPECT_TRUE(g.scored) << "frame " << n;
        ++whole;
      } else if (2 * g.box.area() < full.area()) {
        EXPECT_FALSE(g.scored) << "frame " << n;
        ++cut;
      }
    }
  EXPECT_GT(cut, 3);
  EXPECT_GT(whole, 30);

  // The crossing: at t = 6.35 s (frame 64) object 1 hides object 2.
  const std::vector<GtBox> mid = make_scene(named("crossing")).ground_truth(64);
  ASSERT_EQ(mid.size(), 2u);
  EXPECT_TRUE(mid[0].scored);
  EXPECT_FALSE(mid[1].scored);
}

// The flicker blobs really flicker and each stays far below the tracker's
// least object area (0.25 % of the frame, 768 pixels at 640 x 480).
TEST(Scene, FlickerBlobsAreSmallAndChanging) {
  Config c = named("flicker");
  c.noise = 0.0;
  const Scene s = make_scene(c);
  int changes = 0;
  for (int n = 2; n <= s.frame_count(); n += 3) {
    cv::Mat d;
    cv::absdiff(s.render(n - 1, false), s.render(n, false), d);
    cv::cvtColor(d, d, cv::COLOR_BGR2GRAY);
    cv::Mat blobs = d > 20, labels, stats, centroids;
    const int count = cv::connectedComponentsWithStats(blobs, labels, stats, centroids);
    for (int k = 1; k < count; ++k) {
      EXPECT_LT(stats.at<int>(k, cv::CC_STAT_AREA), 200) << "frame " << n;
      ++changes;
    }
  }
  EXPECT_GT(changes, 50);
  for (int n = 1; n <= s.frame_count(); ++n)
    for (const GtBox &g : s.ground_truth(n))
      EXPECT_EQ(g.id, 1);
}

TEST(Scene, LengthFollowsFpsAndFrames) {
  Config c = named("stop");
  EXPECT_EQ(make_scene(c).frame_count(), 500); // (10 + 40) s at 10 fps
  c.fps = 25.0;
  c.stop_seconds = 2.0;
  EXPECT_EQ(make_scene(c).frame_count(), 300);
  c.frames = 17;
  EXPECT_EQ(make_scene(c).frame_count(), 17);
}

TEST(Scene, RefusesBadConfigurations) {
  struct Case {
    Config config;
    const char *message;
  };
  Config bad_name = named("parade"), small = named("group"), fps = named("group"),
         frames = named("group"), noise = named("group");
  small.width = 10;
  fps.fps = 0.0;
  frames.frames = -1;
  noise.noise = -1.0;
  const Case cases[] = {{bad_name, "unknown scene"},
                        {small, "width and height"},
                        {fps, "fps"},
                        {frames, "frames"},
                        {noise, "noise"}};
  for (const Case &k : cases) {
    Scene s;
    std::string error;
    EXPECT_FALSE(Scene::make(k.config, &s, &error));
    EXPECT_NE(error.find(k.message), std::string::npos) << error;
  }
}

} // namespace
