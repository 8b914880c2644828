// Tests of the tracking tool's pieces: noise estimator, motion masks,
// command line, output formats and the glue to the library's C interface.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <unistd.h>

#include "annotate.h"
#include "args.h"
#include "ix.h"
#include "motion.h"
#include "noise_estimate.h"
#include "outputs.h"
#include "shardwatch/motion.h"
#include "tracker_host.h"

namespace swtrack {
namespace {

// base + N(0, sigma) rounded and clamped to 0..255, from a fixed seed.
cv::Mat add_noise(const cv::Mat &base, double sigma, uint64_t seed) {
  // The noise is made in floating point so that negative values survive until the sum is rounded;
  // in bytes they would be cut to 0 and shift the mean.
  cv::Mat noise(base.size(), CV_32F);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
  cv::Mat f;
  base.convertTo(f, CV_32F);
  cv::Mat out;
  // The sum is only an expression in OpenCV; wrapping it in a Mat evaluates it so that convertTo()
  // can be called.
  cv::Mat(f + noise).convertTo(out, CV_8U); // rounds and saturates
  return out;
}

cv::Mat flat(int value) {
  return cv::Mat(240, 320, CV_8UC1, cv::Scalar(value));
}

// 40..215 across the image, a smooth ramp with fractional grey steps.
cv::Mat smooth_ramp() {
  cv::Mat m(240, 320, CV_8UC1);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<uint8_t>(y, x) = cv::saturate_cast<uint8_t>(40.0 + 0.45 * x + 0.12 * y);
  return m;
}

// Checks the estimate against known noise on a flat image and on a ramp, whose slope must not be
// mistaken for noise.
TEST(NoiseEstimate, FindsTheSigmaOfGaussianNoise) {
  struct Case {
    const char *scene;
    cv::Mat base;
    double sigma;
  };
  const std::vector<Case> cases = {{"flat", flat(128), 2.0},
                                   {"flat", flat(128), 5.0},
                                   {"flat", flat(128), 10.0},
                                   {"ramp", smooth_ramp(), 3.0},
                                   {"ramp", smooth_ramp(), 8.0}};
  uint64_t seed = 1;
  for (const Case &c : cases) {
    // Each case draws from its own seed, so the cases are independent samples and still the same
    // on each run.
    const double estimate = estimate_noise_sigma(add_noise(c.base, c.sigma, seed++));
    // Rounding to grey levels adds a variance of 1/12.
    const double expected = std::sqrt(c.sigma * c.sigma + 1.0 / 12.0);
    // For sigma 2 the expected value is sqrt(4 + 0.0833) = 2.0207; the 3 % leaves room for the
    // scatter of a finite sample.
    EXPECT_NEAR(estimate, expected, 0.03 * expected) << c.scene << " sigma " << c.sigma;
  }
}

TEST(NoiseEstimate, IsZeroWithoutNoise) {
  cv::Mat ramp(60, 80, CV_8UC1);
  // The largest value is 79 + 2 * 59 = 197, so the cast does not wrap; a wrap would break the
  // plane and give a non-zero estimate.
  for (int y = 0; y < ramp.rows; ++y)
    for (int x = 0; x < ramp.cols; ++x)
      ramp.at<uint8_t>(y, x) = static_cast<uint8_t>(x + 2 * y);
  EXPECT_EQ(estimate_noise_sigma(flat(0)), 0.0);
  EXPECT_EQ(estimate_noise_sigma(flat(200)), 0.0);
  EXPECT_EQ(estimate_noise_sigma(ramp), 0.0); // planes are cancelled exactly
  // Two rows leave no room for a 3 x 3 neighbourhood, so there is nothing to measure and the
  // answer is 0, not a division by zero.
  EXPECT_EQ(estimate_noise_sigma(cv::Mat(2, 50, CV_8UC1, cv::Scalar(9))), 0.0);
}

TEST(NoiseEstimate, SinglePeakFollowsTheFormula) {
  // One pixel of 10 on 0 in a 5 x 5 image: |I * N| sums to 10 * (4 + 4 * 2 + 4 * 1) = 160.
  cv::Mat m(5, 5, CV_8UC1, cv::Scalar(0));
  m.at<uint8_t>(2, 2) = 10;
  const double pi = 3.14159265358979323846;
  // The 3 x 3 inner positions are the ones where the kernel fits, and the peak in the centre lies
  // under it in all nine, meeting each weight once. The result is 1.2533 / 54 * 160, about 3.71.
  EXPECT_NEAR(estimate_noise_sigma(m), std::sqrt(pi / 2) / (6.0 * 3 * 3) * 160.0, 1e-12);
}

TEST(NoiseEstimate, ConvertsToQ16GreyLevels) {
  struct Case {
    double sigma;
    int32_t q16;
  };
  // Q16 means units of 1/65536, rounded to the nearest: 2.5 gives 163840, 0.4 of a unit gives 0
  // and 1.5 units give 2. Negative input becomes 0, and a value too large for 32 bits stops at
  // INT32_MAX instead of wrapping.
  const std::vector<Case> cases = {{0.0, 0},        {-1.0, 0},        {1.0, 65536},
                                   {2.5, 163840},   {0.4 / 65536, 0}, {1.5 / 65536, 2},
                                   {1e9, INT32_MAX}};
  for (const Case &c : cases)
    EXPECT_EQ(noise_sigma_to_q16(c.sigma), c.q16) << c.sigma;
}

TEST(Motion, FrameDifferenceMarksWhatChangedAndOpensAwaySpecks) {
  std::unique_ptr<MotionDetector> diff = make_diff_motion(15, 3);
  cv::Mat a = flat(100);
  // The first call has nothing to compare with: it returns an empty mask and only stores the frame
  // for the next one.
  EXPECT_EQ(cv::countNonZero(diff->apply(a)), 0); // no previous frame
  // A clone, so that the edits below leave the earlier frame's pixels alone whether or not the
  // detector made its own copy.
  cv::Mat b = a.clone();
  b(cv::Rect(40, 30, 10, 8)).setTo(160);  // a moving block
  b.at<uint8_t>(100, 200) = 255;          // a speck the opening removes
  b(cv::Rect(250, 150, 6, 6)).setTo(110); // a change below the threshold
  const cv::Mat mask = diff->apply(b);
  // The block changes by 60 grey levels, the speck by 155 and the patch by 10. The 3 x 3 opening
  // removes the single pixel but gives the 10 x 8 block back at full size, so exactly 80 pixels
  // remain.
  EXPECT_EQ(cv::countNonZero(mask), 10 * 8);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(40, 30, 10, 8))), 10 * 8);
  const cv::Mat again = diff->apply(b);
  // The reference is the frame of the last call, not the first one: compared with a, the block
  // would be marked again.
  EXPECT_EQ(cv::countNonZero(again), 0);
}

TEST(Motion, Mog2DropsShadowsAndKeepsObjects) {
  std::unique_ptr<MotionDetector> mog2 = make_mog2_motion(100, 16.0, 3);
  const cv::Mat background = flat(160);
  // The model has to see the background before it can judge a frame. Each of the sixty frames gets
  // its own seed, so it learns the noise and not one fixed pattern.
  for (int i = 0; i < 60; ++i)
    mog2->apply(add_noise(background, 2.0, 100 + static_cast<uint64_t>(i)));
  cv::Mat frame = add_noise(background, 2.0, 7);
  frame(cv::Rect(20, 20, 30, 30)).setTo(112);   // 70 % of the background: a shadow
  frame(cv::Rect(200, 100, 30, 30)).setTo(250); // brighter: an object
  const cv::Mat mask = mog2->apply(frame);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(20, 20, 30, 30))), 0);
  // At least 810 of the 900 pixels must be found; the test leaves some slack, unlike the shadow,
  // of which no pixel may stay.
  EXPECT_GT(cv::countNonZero(mask(cv::Rect(200, 100, 30, 30))), 30 * 30 * 9 / 10);
  // OpenCV's MOG2 marks shadows with a grey value of their own between 0 and 255. The later steps
  // expect a binary mask, so no such value may get through.
  const cv::Mat values = (mask != 0) & (mask != 255);
  EXPECT_EQ(cv::countNonZero(values), 0); // binary
}

// The MOG2 path's clean-up must be the library's (the builtin path's): the
// same bytes for the same raw mask, at the border too and for even squares
// (OpenCV's own morphologyEx moves an even-sided opening a pixel right and
// down: the default opening at 384 x 288 is 2 x 2).
TEST(Motion, OpeningAndClosingAreTheLibrarys) {
  cv::Mat raw(61, 83, CV_8UC1);
  cv::RNG rng(5);
  rng.fill(raw, cv::RNG::UNIFORM, 0, 256);
  // Leaves about four pixels in ten set, in ragged pieces, so that both the opening and the
  // closing have work to do all over the image.
  raw = raw > 150;
  raw(cv::Rect(0, 10, 9, 7)).setTo(255); // pieces on the edges
  // Columns 70 to 82 and rows 54 to 60 end exactly in the bottom right corner of the 83 x 61 mask,
  // where a difference in border handling would show.
  raw(cv::Rect(70, 54, 13, 7)).setTo(255);
  for (int size = 2; size <= 5; ++size) {
    for (const bool open : {true, false}) {
      ix_image *in = ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_BINARY, raw.cols, raw.rows,
                                     raw.data, raw.step);
      ASSERT_NE(in, nullptr);
      // Opening and closing take different border modes here. They are part of what open_mask()
      // and close_mask() must reproduce, so a change to one side has to be made on the other as
      // well.
      ix_image *ref = open ? ix_morph_open(in, IX_SHAPE_RECT, size, size, IX_PAD_ZERO,
                                           IX_MORPH_NEUTRAL)
                           : ix_morph_close(in, IX_SHAPE_RECT, size, size, IX_PAD_ZERO,
                                            IX_MORPH_PLAIN);
      ASSERT_NE(ref, nullptr);
      cv::Mat want(raw.size(), CV_8UC1, cv::Scalar(0));
      // The export fills want's own pixels using its row step, so both library images can be
      // deleted before the comparison.
      ix_image_export(ref, 0, want.data, want.step);
      ix_image_delete(ref);
      ix_image_delete(in);
      const cv::Mat got = open ? open_mask(raw, size) : close_mask(raw, size);
      // Comparing want with 0 first brings it to 0 or 255, so the result does not depend on which
      // non-zero value the library uses for a set pixel.
      EXPECT_EQ(cv::countNonZero(got != (want != 0)), 0)
          << (open ? "open " : "close ") << size;
    }
  }
}

// The library's integer estimate is what the tool hands the tracker; it must
// agree with the double formula on real footage (the pedestrian video, when
// installed) within 1 %, here within 1e-5.
TEST(Noise, LibraryEstimateMatchesTheDoubleOneOnRealFrames) {
  cv::VideoCapture cap("/usr/share/doc/opencv-doc/examples/data/vtest.avi");
  if (!cap.isOpened())
    GTEST_SKIP() << "vtest.avi is not installed (Debian package opencv-doc)";
  cv::Mat frame, grey;
  // Reading is part of the loop condition, so skipped frames are still consumed. Of the first 40,
  // frames 0, 8, 16, 24 and 32 are compared, spread out so that the people have moved.
  for (int n = 0; n < 40 && cap.read(frame); ++n) {
    if (n % 8 != 0)
      continue;
    cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
    // The second rectangle starts at an odd column and is narrower than the frame, so its rows are
    // not contiguous. It checks that the library follows part.step and not the width.
    for (const cv::Rect &r : {cv::Rect(0, 0, grey.cols, grey.rows), cv::Rect(101, 33, 517, 300)}) {
      const cv::Mat part = grey(r);
      ix_image *img = ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_UINT8, static_cast<uint32_t>(part.cols),
                                      static_cast<uint32_t>(part.rows), part.data, part.step);
      // The tool's estimate is in grey levels and the library's in Q16, so the reference is scaled
      // by 65536 before the two are compared.
      const double ref = estimate_noise_sigma(part) * 65536.0;
      const int32_t got = shardwatch_noise_estimate(img);
      ix_image_delete(img);
      // The tolerance is a fraction of ref, so a reference of 0 would make the comparison below
      // meaningless.
      ASSERT_GT(ref, 0.0);
      EXPECT_NEAR(got, ref, ref * 1e-5) << "frame " << n;
    }
  }
}

// The builtin detector through the tool's interface: a textured block that
// appears after the warm-up is found, the empty scene is not.
TEST(Motion, BuiltinFindsABlockAfterItsWarmUp) {
  std::unique_ptr<MotionDetector> builtin =
      make_builtin_motion(320, 240, BuiltinSettings{}, MaskCleaning{});
  // The factory answers null when it refuses the settings, as the end of the test shows, so the
  // pointer is checked before its first use.
  ASSERT_NE(builtin, nullptr);
  const cv::Mat background = flat(120);
  uint64_t t = 0;
  // The time stamps are in nanoseconds: 100000000 is 0.1 s, so frame 20 comes at 2 s. Earlier
  // masks are left unchecked because the detector is still learning.
  for (int i = 0; i < 30; ++i, t += 100000000) {
    const cv::Mat m = builtin->apply(add_noise(background, 2.0, 300 + static_cast<uint64_t>(i)), t);
    if (i >= 20) { // the 2 s warm-up at 10 fps is over
      EXPECT_EQ(cv::countNonZero(m), 0) << "frame " << i;
    }
  }
  cv::Mat frame = add_noise(background, 2.0, 9);
  frame(cv::Rect(100, 80, 40, 30)).setTo(200);
  // t has moved on to 3 s after the loop, so the block arrives as the next regular frame and the
  // clock does not jump or stand still.
  const cv::Mat mask = builtin->apply(frame, t);
  EXPECT_EQ(cv::countNonZero(mask(cv::Rect(100, 80, 40, 30))), 40 * 30);
  // The same 1200 pixels inside the block and in the whole mask: its edges are not worn away, and
  // nothing is marked elsewhere.
  EXPECT_EQ(cv::countNonZero(mask), 40 * 30);
  BuiltinSettings bad;
  bad.gain = 3;
  EXPECT_EQ(make_builtin_motion(320, 240, bad, MaskCleaning{}), nullptr);
}

// Filled by position, so moving or inserting a field in shardwatch_param changes what these values
// mean. The tests below rely on min_size being 3 and on the 2.5 that usage() prints in brackets.
const shardwatch_param kDefaults = {1, 7.0f / 255, 18.0f / 255, 10.0f / 255, 2.5f,
                                    3, 3,          30.0f,       0.133f};

TEST(Args, RefusesBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  // Some rows guard less obvious rules: "-0.1" after a flag is read as its value and not as
  // another flag, "nan" does not count as a number, and an integer too large for its type is
  // refused instead of wrapping.
  const std::vector<Case> cases = {
      {{}, "no input"},
      {{"a.avi", "b.avi"}, "more than one input"},
      {{"a.avi", "--bogus"}, "unknown flag '--bogus'"},
      {{"a.avi", "-x"}, "unknown flag '-x'"},
      {{"a.avi", "--fps"}, "needs a value"},
      {{"a.avi", "--fps", "seven"}, "expected a number"},
      {{"a.avi", "--fps", "7x"}, "expected a number"},
      {{"a.avi", "--fps", "0"}, "out of range"},
      {{"a.avi", "--fps", "nan"}, "expected a number"},
      {{"a.avi", "--threshold=1.5"}, "out of range"},
      {{"a.avi", "--threshold", "-0.1"}, "out of range"},
      {{"a.avi", "--min-size", "2.5"}, "expected an integer"},
      {{"a.avi", "--min-size", "99999999999"}, "out of range"},
      {{"a.avi", "--amplification", "0"}, "out of range"},
      {{"a.avi", "--log-scaling", "2"}, "out of range"},
      {{"a.avi", "--log-offset", "-1"}, "out of range"},
      {{"a.avi", "--stationary-max", "0"}, "out of range"},
      {{"a.avi", "--max-frames", "-3"}, "out of range"},
      {{"a.avi", "--debug-every", "0"}, "out of range"},
      {{"a.avi", "--motion", "optical"}, "expected mog2, diff or builtin"},
      {{"a.avi", "--snapshot", "12"}, "expected FRAME:FILE"},
      {{"a.avi", "--snapshot", "0:a.png"}, "expected FRAME:FILE"},
      {{"a.avi", "--snapshot", "5:"}, "expected FRAME:FILE"},
      {{"a.avi", "--events", ""}, "non-empty"},
      {{"a.avi", "--debug-normalize=1"}, "takes no value"},
  };
  for (const Case &c : cases) {
    // Fresh for each case, so a message left by an earlier row cannot make a later one pass.
    Options o;
    std::string error;
    EXPECT_EQ(parse_args(c.args, kDefaults, &o, &error), ParseResult::Error) << c.message;
    // Only a fragment is compared, so the wording around it can change without touching the table.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Args, TakesDefaultsAndValues) {
  Options o;
  std::string error;
  ASSERT_EQ(parse_args({"in.avi"}, kDefaults, &o, &error), ParseResult::Run);
  EXPECT_EQ(o.input, "in.avi");
  EXPECT_EQ(o.log_offset, 16);
  EXPECT_EQ(o.param.min_size, 3);
  EXPECT_EQ(o.param.threshold, kDefaults.threshold);
  EXPECT_EQ(o.fps, 0.0);
  EXPECT_EQ(o.motion, MotionMode::Mog2);
  EXPECT_TRUE(o.progress);

  // Mixes both ways to give a value, "--flag value" and "--flag=value", and puts the input between
  // flags, so neither the form nor the position may matter.
  ASSERT_EQ(parse_args({"--fps",
                        "7",
                        "--threshold=0.05",
                        "seq/%06d.jpg",
                        "--min-size",
                        "5",
                        "--log-scaling",
                        "0",
                        "--motion",
                        "diff",
                        "--diff-threshold",
                        "20",
                        "--snapshot",
                        "100:a.png",
                        "--snapshot=7:b:c.png",
                        "--max-frames",
                        "9",
                        "--no-progress",
                        "--debug-normalize",
                        "--stationary-max",
                        "12.5",
                        "--log-offset",
                        "0",
                        "--silhouette-expand",
                        "0.2"},
                       kDefaults, &o, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.input, "seq/%06d.jpg");
  EXPECT_EQ(o.fps, 7.0);
  EXPECT_EQ(o.param.threshold, 0.05f);
  EXPECT_EQ(o.param.min_size, 5);
  EXPECT_EQ(o.param.log_scaling, 0);
  // Its flag was not given, so it keeps the default although other thresholds were set.
  EXPECT_EQ(o.param.threshold_greedy, kDefaults.threshold_greedy);
  EXPECT_EQ(o.param.stationary_max, 12.5f);
  EXPECT_EQ(o.param.silhouette_expand, 0.2f);
  EXPECT_EQ(o.log_offset, 0);
  EXPECT_EQ(o.motion, MotionMode::Diff);
  EXPECT_EQ(o.diff_threshold, 20);
  ASSERT_EQ(o.snapshots.size(), 2u);
  // Snapshots stay in the order of the command line, 100 before 7; whoever needs them by frame has
  // to sort them.
  EXPECT_EQ(o.snapshots[0].frame, 100);
  EXPECT_EQ(o.snapshots[1].frame, 7);
  // The text is cut at the first colon only: "7:b:c.png" gives frame 7 and a file name that keeps
  // its own colon.
  EXPECT_EQ(o.snapshots[1].file, "b:c.png");
  EXPECT_EQ(o.max_frames, 9);
  EXPECT_FALSE(o.progress);
  EXPECT_TRUE(o.debug_normalize);

  // Help wins over a run even though the command line also has a valid input.
  EXPECT_EQ(parse_args({"in.avi", "--help"}, kDefaults, &o, &error), ParseResult::Help);
  const std::string help = usage(kDefaults);
  EXPECT_NE(help.find("--threshold-noise F"), std::string::npos);
  // The help shows the default values it is handed, here the 2.5 of threshold_noise, so the text
  // follows the parameters.
  EXPECT_NE(help.find("[2.5]"), std::string::npos);
  EXPECT_NE(help.find("Immerkaer"), std::string::npos);
}

// A flag given counts even at its default value: the pipeline's block for
// the frame size keeps only the fields whose flags were not given.
TEST(Args, GivenFlagsReplaceTheDerivedParameters) {
  Options o;
  std::string error;
  ASSERT_EQ(parse_args({"in.avi", "--min-size", "3", "--threshold=0.05", "--no-progress"},
                       kDefaults, &o, &error),
            ParseResult::Run)
      << error;
  // Names are stored without dashes and without regard to how the value was written; switches such
  // as no-progress count as given too.
  EXPECT_EQ(o.given, (std::set<std::string>{"min-size", "threshold", "no-progress"}));
  shardwatch_param derived = kDefaults;
  // Chosen to differ from the tool's defaults, so each result shows its source: min_size would be
  // 7 if the flag were ignored, and amplification 3 if the derived block were.
  derived.min_size = 7;
  derived.amplification = 5;
  const shardwatch_param p = given_param(o, derived);
  EXPECT_EQ(p.min_size, 3); // given at the tool's default: still given
  EXPECT_EQ(p.threshold, 0.05f);
  EXPECT_EQ(p.amplification, 5); // not given: the derived value

  // Every parameter flag reaches its field.
  ASSERT_EQ(parse_args({"in.avi", "--log-scaling", "0", "--threshold", "0.1",
                        "--threshold-greedy", "0.2", "--threshold-edges", "0.3",
                        "--threshold-noise", "4", "--min-size", "6", "--amplification", "7",
                        "--stationary-max", "8", "--silhouette-expand", "0.4"},
                       kDefaults, &o, &error),
            ParseResult::Run)
      << error;
  const shardwatch_param all = given_param(o, derived);
  const shardwatch_param &q = o.param;
  // Each value on the command line differs from the one in derived, so a field that given_param()
  // forgets to copy makes the vectors differ. A new parameter needs its flag above and an entry in
  // both vectors.
  EXPECT_EQ(std::vector<double>({double(all.log_scaling), all.threshold, all.threshold_greedy,
                                 all.threshold_edges, all.threshold_noise, double(all.min_size),
                                 double(all.amplification), all.stationary_max,
                                 all.silhouette_expand}),
            std::vector<double>({double(q.log_scaling), q.threshold, q.threshold_greedy,
                                 q.threshold_edges, q.threshold_noise, double(q.min_size),
                                 double(q.amplification), q.stationary_max, q.silhouette_expand}));
  // The vectors only compare the merged block with o.param; these two lines tie o.param itself to
  // the command line.
  EXPECT_EQ(q.min_size, 6);
  EXPECT_EQ(q.silhouette_expand, 0.4f);
}

TEST(Outputs, DescribesTheSetPixelsInFramePixels) {
  const char *art[] = {"......", "..##..", ".###..", "..#...", "......"};
  cv::Mat crop(5, 6, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x)
      crop.at<uint8_t>(y, x) = art[y][x] == '#' ? 255 : 0;
  const MaskStats s = describe_mask(crop, cv::Point(100, 50));
  EXPECT_EQ(s.area, 6);
  // The set columns are 1 to 3 and the set rows 1 to 3 of the crop, moved by the origin (100, 50);
  // the empty margin does not count.
  EXPECT_EQ(s.box, cv::Rect(101, 51, 3, 3));
  // x: 2+3 + 1+2+3 + 2 = 13, y: 1+1 + 2+2+2 + 3 = 11.
  EXPECT_DOUBLE_EQ(s.centroid.x, 100 + 13.0 / 6);
  EXPECT_DOUBLE_EQ(s.centroid.y, 50 + 11.0 / 6);
  // A mask without set pixels has area 0, the value callers can test; the JSON test below shows
  // such a record written with a null box and centroid.
  EXPECT_EQ(describe_mask(cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), cv::Point(3, 3)).area, 0);
}

TEST(Outputs, WritesJsonLinesAndMot) {
  ObjectRecord o;
  o.id = 7;
  o.mask.area = 6;
  o.mask.box = cv::Rect(101, 51, 3, 3);
  o.mask.centroid = cv::Point2d(102.1666, 51.8333);
  // In Q16, -3 * 65536 / 2 is -98304, which is -1.5; dividing last keeps the integer arithmetic
  // exact.
  o.vx = q16_to_double(-3 * 65536 / 2); // -1.5 px/s
  o.vy = q16_to_double(65536 / 4);
  o.stationary = q16_to_double(2 * 65536);
  // The whole line is compared because readers depend on the key order and the digits: six
  // decimals for the time, two for the centroid (102.1666 becomes 102.17) and three for velocity
  // and stationary.
  EXPECT_EQ(json_object(12, 1.714286, o),
            "{\"schema\":2,\"frame\":12,\"time\":1.714286,\"type\":\"object\",\"id\":7,\"box\":[101,51,3,3],"
            "\"area\":6,\"centroid\":[102.17,51.83],\"velocity\":[-1.500,0.250],"
            "\"stationary\":2.000}");
  // A default record stands for an object whose mask has no pixels. The line keeps all its keys
  // and writes null where there is no position, so a reader need not handle missing fields.
  ObjectRecord empty;
  empty.id = 3;
  EXPECT_EQ(json_object(1, 0.0, empty),
            "{\"schema\":2,\"frame\":1,\"time\":0.000000,\"type\":\"object\",\"id\":3,\"box\":null,"
            "\"area\":0,\"centroid\":null,\"velocity\":[0.000,0.000],\"stationary\":0.000}");
  EXPECT_EQ(json_group(4, 0.5, "merge", 2, {2, 5, 9}),
            "{\"schema\":2,\"frame\":4,\"time\":0.500000,\"type\":\"merge\",\"id\":2,\"ids\":[2,5,9]}");
  EXPECT_EQ(json_group(4, 0.5, "split", 5, {5, 11}),
            "{\"schema\":2,\"frame\":4,\"time\":0.500000,\"type\":\"split\",\"id\":5,\"ids\":[5,11]}");
  EXPECT_EQ(json_delete(795, 113.571429, 41),
            "{\"schema\":2,\"frame\":795,\"time\":113.571429,\"type\":\"delete\",\"id\":41}");
  // The box goes in as it is, left, top, width and height, with no shift to coordinates that start
  // at 1.
  EXPECT_EQ(mot_line(1, 9, cv::Rect(499, 158, 31, 75)), "1,9,499,158,31,75,1,-1,-1,-1");
}

// Owns the image and deletes it at the end of the scope, also when a failed ASSERT leaves the test
// early. It must not be copied: both copies would delete the same image.
struct IxImage {
  ix_image *img;
  ~IxImage() { ix_image_delete(img); }
};

TEST(TrackerHost, CopiesMasksAtTheirFramePosition) {
  // The fourth byte of each row is padding, which the copy has to skip. The values 1, 9, 9 and 7
  // all count as set, which gives the area of 4 below.
  const uint8_t px[] = {0, 1, 0, 0, //
                        9, 9, 0, 0, // stride 4, width 3
                        0, 0, 7, 0};
  IxImage mask{ix_image_import(5, IX_FORMAT_MONO, IX_TYPE_BINARY, 3, 3, px, 4)};
  ASSERT_NE(mask.img, nullptr);
  // The mask's pixels know nothing of the frame; its position travels with the image, and the
  // collector has to read it from there into origin.
  ix_image_move(mask.img, 40, 17);

  EventCollector c;
  const shardwatch_velocity v = {65536, -131072};
  // The callbacks are static, as a C interface needs, so the collector comes in as the last
  // argument. Speeds are Q16: 65536 is 1 and -131072 is -2; 32768 is half a second of standing
  // still.
  EventCollector::on_object(4, mask.img, &v, 32768, &c);
  const int32_t ids[] = {4, 8};
  EventCollector::on_split(4, ids, 2, &c);
  EventCollector::on_merge(8, ids, 2, &c);
  EventCollector::on_delete(8, &c);
  // The events must arrive in the order of the callbacks, as the indices below rely on it; the
  // ASSERT stops the test before a missing one is read.
  ASSERT_EQ(c.events.size(), 4u);
  const TrackerEvent &o = c.events[0];
  EXPECT_EQ(o.type, EventType::Object);
  EXPECT_EQ(o.origin, cv::Point(40, 17));
  ASSERT_EQ(o.mask.size(), cv::Size(3, 3));
  const MaskStats s = describe_mask(o.mask, o.origin);
  EXPECT_EQ(s.area, 4);
  // Set pixels touch columns 0 to 2 and rows 0 to 2 of the crop, so the box is the full 3 x 3
  // moved to the mask's place in the frame.
  EXPECT_EQ(s.box, cv::Rect(40, 17, 3, 3));
  EXPECT_EQ(o.vx, 65536);
  EXPECT_EQ(o.vy, -131072);
  EXPECT_EQ(o.stationary, 32768);
  EXPECT_EQ(c.events[1].type, EventType::Split);
  EXPECT_EQ(c.events[1].ids, (std::vector<int32_t>{4, 8}));
  EXPECT_EQ(c.events[2].type, EventType::Merge);
  EXPECT_EQ(c.events[2].id, 8);
  EXPECT_EQ(c.events[3].type, EventType::Delete);
  EXPECT_EQ(c.events[3].id, 8);
}

TEST(TrackerHost, SavesWatchedViewsByNameAtTheirFramePosition) {
  // The process id in the name keeps two test runs at the same time from writing to, or deleting,
  // each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("track_tool_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  uint8_t px[2 * 4 * 3];
  // The values run from 1 to 231, all different and none 0, so a shifted or swapped pixel shows
  // and cannot be taken for the empty surroundings.
  for (int i = 0; i < 24; ++i)
    px[i] = static_cast<uint8_t>(i * 10 + 1);
  // A two-channel 4 x 3 crop at (2, 1) of a 6 x 5 frame, and a view not made.
  ix_image *trace = ix_image_import(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, 4, 3, px, 4);
  ix_image_move(trace, 2, 1);
  ix_image *missing = nullptr;
  ASSERT_TRUE(
      ix_watch_register(&trace, IX_WATCH_IMAGE, 4, 0, 0, 1, __LINE__, __FILE__, "tracker->trace"));
  ASSERT_TRUE(ix_watch_register(&missing, IX_WATCH_IMAGE, 4, 0, 0, 1, __LINE__, __FILE__,
                                "tracker->objects"));
  std::string error;
  // One file per channel makes 2. The watched pointer that is null adds no file and is not an
  // error.
  EXPECT_EQ(save_debug_views(dir.string(), 25, cv::Size(6, 5), false, &error), 2) << error;
  // The watches are registered under the addresses of two local variables, so they have to go
  // before the test ends; otherwise a later save would look at variables that no longer exist.
  ix_watch_unregister(&trace);
  ix_watch_unregister(&missing);
  for (int ch = 0; ch < 2; ++ch) {
    // The name is the frame in six digits, then the watch's name with "->" turned into a dot, then
    // the channel. Reading it unchanged keeps one byte per pixel, as at<uint8_t> needs.
    const cv::Mat got =
        cv::imread((dir / ("000025_tracker.trace_c" + std::to_string(ch) + ".png")).string(),
                   cv::IMREAD_UNCHANGED);
    ASSERT_EQ(got.size(), cv::Size(6, 5));
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) {
        const bool inside = x >= 2 && y >= 1 && y < 4;
        // For example, pixel (3, 2) of channel 1 is px[12 + 4 + 1] = px[17] = 171. The crop ends
        // at the frame's right edge, so x needs no upper bound.
        EXPECT_EQ(got.at<uint8_t>(y, x), inside ? px[ch * 12 + (y - 1) * 4 + (x - 2)] : 0)
            << ch << " " << x << "," << y;
      }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "000025_tracker.objects.png"));
  ix_image_delete(trace);
  std::filesystem::remove_all(dir);
}

TEST(Annotate, TintsTheMaskAndKeepsTheRestGrey) {
  const cv::Mat grey = flat(90);
  DrawnObject o;
  o.id = 3;
  o.mask = cv::Mat(20, 10, CV_8UC1, cv::Scalar(255));
  o.origin = cv::Point(100, 80);
  o.stats = describe_mask(o.mask, o.origin);
  Annotator a;
  const cv::Mat out = a.draw(grey, {o}, 1, 0.1);
  ASSERT_EQ(out.type(), CV_8UC3);
  // Row 90, column 105 lies in the middle of the mask, which covers rows 80 to 99 and columns 100
  // to 109, away from any outline.
  const cv::Vec3b inside = out.at<cv::Vec3b>(90, 105);
  const cv::Scalar c = colour_for_id(3);
  // The tint keeps 45 % of the frame and adds 55 % of the id's colour, so the object stays visible
  // under it; the tolerance of 1 covers the rounding.
  for (int k = 0; k < 3; ++k)
    EXPECT_NEAR(inside[k], 0.45 * 90 + 0.55 * c[k], 1.0);
  EXPECT_EQ(out.at<cv::Vec3b>(out.rows - 5, 10), cv::Vec3b(90, 90, 90));
  EXPECT_NE(colour_for_id(1), colour_for_id(2));
}

TEST(Motion, CleaningClosesGapsAndDropsSmallPieces) {
  cv::Mat mask = cv::Mat::zeros(60, 80, CV_8UC1);
  mask(cv::Rect(10, 10, 10, 10)).setTo(255); // two halves of one object, 4 px apart
  mask(cv::Rect(10, 24, 10, 10)).setTo(255);
  mask(cv::Rect(60, 40, 4, 4)).setTo(255); // a small blob of 16 px
  // Rows 20 to 23 are empty between the halves. A closing of 3 bridges at most 2 rows and changes
  // nothing, while one of 5 bridges 4 and gives a block of 10 x 24.
  EXPECT_EQ(cv::countNonZero(close_mask(mask, 3)), 100 + 100 + 16);
  EXPECT_EQ(cv::countNonZero(close_mask(mask, 5)), 10 * 24 + 16);
  // Size 1 switches the closing off, the same convention the cleaning settings below use for
  // open_size.
  EXPECT_EQ(cv::countNonZero(close_mask(mask, 1)), 216);
  // The least area is inclusive: a piece of 16 pixels stays at a limit of 16 and goes at 17.
  EXPECT_EQ(cv::countNonZero(drop_small_pieces(mask, 16)), 216);
  const cv::Mat dropped = drop_small_pieces(mask, 17);
  EXPECT_EQ(cv::countNonZero(dropped), 200);
  EXPECT_EQ(cv::countNonZero(dropped(cv::Rect(60, 40, 4, 4))), 0);
  MaskCleaning c;
  c.open_size = 1;
  c.close_size = 5;
  c.min_area = 150; // the closed object (240 px) stays, each half alone would not
  // The order of the steps matters: the closing has to come before the area test, or the halves of
  // 100 pixels would be dropped before they could become one object of 240.
  const cv::Mat cleaned = clean_mask(mask, c);
  EXPECT_EQ(cv::countNonZero(cleaned), 240);
  c.close_size = 1;
  // With the closing off, both halves and the blob are below 150, so nothing is left.
  EXPECT_EQ(cv::countNonZero(clean_mask(mask, c)), 0);
  const cv::Mat values = (cleaned != 0) & (cleaned != 255);
  EXPECT_EQ(cv::countNonZero(values), 0);
}

// The join fills vertical gaps between pieces of one object, but does not
// join pieces side by side, nor pieces below its least area, which stay as
// they were.
TEST(Motion, JoinFillsGapsAboveEachOtherOnly) {
  cv::Mat mask = cv::Mat::zeros(80, 100, CV_8UC1);
  mask(cv::Rect(10, 10, 10, 10)).setTo(255); // torso and legs of one object, 6 rows apart
  mask(cv::Rect(10, 26, 10, 10)).setTo(255);
  mask(cv::Rect(40, 10, 10, 10)).setTo(255); // two objects side by side, 4 columns apart
  mask(cv::Rect(54, 10, 10, 10)).setTo(255);
  mask(cv::Rect(80, 10, 3, 3)).setTo(255); // two specks of 9 px, 4 rows apart
  mask(cv::Rect(80, 17, 3, 3)).setTo(255);
  const int before = cv::countNonZero(mask);
  // A join of 1 means off and returns the mask as it was.
  EXPECT_EQ(cv::countNonZero(join_pieces(mask, 1, 0)), before);
  // The arguments are the height of the join in rows and the least area. Only the 6-row gap
  // between pieces of 100 pixels qualifies; the specks of 9 pixels are under the limit of 10 and
  // are put back untouched.
  const cv::Mat joined = join_pieces(mask, 7, 10);
  EXPECT_EQ(cv::countNonZero(joined(cv::Rect(10, 10, 10, 26))), 10 * 26); // mended
  EXPECT_EQ(cv::countNonZero(joined(cv::Rect(50, 10, 4, 10))), 0);        // not joined
  EXPECT_EQ(cv::countNonZero(joined(cv::Rect(80, 13, 3, 4))), 0);         // specks stay apart
  // The total proves that nothing else changed: only the 60 pixels of the gap are added.
  EXPECT_EQ(cv::countNonZero(joined), before + 10 * 6);
  // A gap as tall as the join is left open (a closing of K rows fills K - 1).
  EXPECT_EQ(cv::countNonZero(join_pieces(mask, 5, 10)(cv::Rect(10, 20, 10, 6))), 0);
  // With no least area the specks join too.
  EXPECT_EQ(cv::countNonZero(join_pieces(mask, 7, 0)(cv::Rect(80, 13, 3, 4))), 3 * 4);
  const cv::Mat values = (joined != 0) & (joined != 255);
  EXPECT_EQ(cv::countNonZero(values), 0);
}

TEST(Motion, DefaultJoinFollowsTheFrameHeight) {
  struct Case {
    int height, join, min_area;
  } cases[] = {{288, 5, 5}, {480, 7, 14}, {576, 9, 20}, {720, 11, 32}, {1080, 17, 71}, {8, 1, 0}};
  // The least area grows with the square of the height: from 288 to 576 rows it goes from 5 to 20.
  // The join stays odd, and at 8 rows it falls to 1, which switches it off.
  for (const Case &c : cases) {
    int join = 0, area = 0;
    default_join(c.height, &join, &area);
    EXPECT_EQ(join, c.join) << c.height;
    EXPECT_EQ(area, c.min_area) << c.height;
  }
}

// The opening follows the person prior of the largest 4:3 frame inside the
// view (so wide and upright views match their 4:3 core), with 2 where its odd
// size would be none; the tiniest views get none.
TEST(Motion, DefaultOpeningFollowsTheFrame) {
  struct Case {
    int width, height, open;
  } cases[] = {{384, 288, 2}, {640, 480, 3}, {768, 576, 3}, {1280, 720, 3}, {1920, 1080, 5},
               {720, 1280, 3}, {3840, 1080, 5}, {2560, 1920, 9}, {200, 150, 1}};
  // For instance, 3840 x 1080 holds a 1440 x 1080 core, the same as 1920 x 1080, so both get 5
  // however wide the view is. An answer of 1, as for 200 x 150, means no opening.
  for (const Case &c : cases) {
    EXPECT_EQ(default_open_size(c.width, c.height), c.open) << c.width;
  }
}

TEST(Args, TakesTheHostFlags) {
  Options o;
  std::string error;
  // Without flags the extra filters are inactive: a closing of 1 and areas of 0 change nothing,
  // and one frame is enough to announce an object.
  ASSERT_EQ(parse_args({"in.avi"}, kDefaults, &o, &error), ParseResult::Run);
  EXPECT_EQ(o.close_size, 1);
  EXPECT_EQ(o.min_blob_area, 0);
  EXPECT_EQ(o.announce_area, 0);
  EXPECT_EQ(o.announce_frames, 1);
  EXPECT_EQ(o.restore_ids, 1);
  EXPECT_EQ(o.mog2_learning_rate, -1.0);
  ASSERT_EQ(parse_args({"in.avi", "--close", "7", "--min-blob-area", "40", "--announce-area",
                        "1200", "--announce-frames", "3", "--restore-ids", "1", "--restore-gate",
                        "80", "--mog2-learning-rate", "0.01", "--mog2-shadow-threshold", "0.6"},
                       kDefaults, &o, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.close_size, 7);
  EXPECT_EQ(o.min_blob_area, 40);
  EXPECT_EQ(o.announce_area, 1200);
  EXPECT_EQ(o.announce_frames, 3);
  EXPECT_EQ(o.restore_ids, 1);
  EXPECT_EQ(o.restore_gate, 80.0);
  EXPECT_EQ(o.mog2_learning_rate, 0.01);
  EXPECT_EQ(o.mog2_shadow_threshold, 0.6);
  // Still the defaults, since the command line above did not name these flags; 0 leaves both steps
  // off.
  EXPECT_EQ(o.split_wide, 0.0);
  EXPECT_EQ(o.trim_columns, 0.0);
  ASSERT_EQ(parse_args({"in.avi", "--split-wide", "2", "--split-learn", "50", "--split-observe",
                        "1", "--trim-columns", "0.2"},
                       kDefaults, &o, &error),
            ParseResult::Run)
      << error;
  EXPECT_EQ(o.split_wide, 2.0);
  EXPECT_EQ(o.split_learn, 50);
  EXPECT_EQ(o.split_observe, 1);
  EXPECT_EQ(o.trim_columns, 0.2);
  // A value beyond its range is an error and is not pulled back to the nearest valid one; the same
  // goes for a learning count of 0 and a restore-ids of 2.
  EXPECT_EQ(parse_args({"in.avi", "--trim-columns", "1.5"}, kDefaults, &o, &error),
            ParseResult::Error);
  EXPECT_EQ(parse_args({"in.avi", "--split-learn", "0"}, kDefaults, &o, &error),
            ParseResult::Error);
  EXPECT_EQ(parse_args({"in.avi", "--restore-ids", "2"}, kDefaults, &o, &error),
            ParseResult::Error);
  // The refiner has no off switch for these: 0 is refused, not ignored.
  for (const char *flag : {"--restore-ids", "--split-observe"}) {
    EXPECT_EQ(parse_args({"in.avi", flag, "0"}, kDefaults, &o, &error), ParseResult::Error);
    // The message differs from a plain range error so that a user of an old command line learns
    // that the switch is gone, not that the number was mistyped.
    EXPECT_NE(error.find("no longer available"), std::string::npos) << error;
  }
  // Zero frames would have no meaning, since an object has to be seen at least once; 1 is the
  // least and the default.
  EXPECT_EQ(parse_args({"in.avi", "--announce-frames", "0"}, kDefaults, &o, &error),
            ParseResult::Error);
}

} // namespace
} // namespace swtrack
