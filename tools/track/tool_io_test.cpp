// The tool's inputs and outputs: MOTS encoding, checked writes, the
// annotated frame's trails and labels, the trajectory picture, the command
// line's new rules.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "annotate.h"
#include "args.h"
#include "inputs.h"
#include "mots.h"
#include "outputs.h"
#include "trajectories.h"

using namespace swtrack;

namespace {

// The frame-size mask a run-length list describes (column-major, unset first).
cv::Mat expand_runs(const std::vector<int64_t> &runs, cv::Size frame) {
  // The buffer is the frame transposed, so walking it in memory order goes down the frame's
  // columns. A Mat that allocates its own pixels has no gaps between rows, which makes data[at]
  // valid for a running index.
  cv::Mat columns(frame.width, frame.height, CV_8UC1, cv::Scalar(0)); // row k = column k
  int64_t at = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    for (int64_t k = 0; k < runs[i]; ++k, ++at) {
      // Runs alternate starting with unset, so odd indices are the set ones: {1, 2, 2, 1} sets
      // pixels 1, 2 and 5. The bound keeps a list that is too long from writing past the buffer;
      // the caller's sum check reports such a list.
      if (i % 2 == 1 && at < static_cast<int64_t>(columns.total())) {
        columns.data[at] = 1;
      }
    }
  }
  return columns.t();
}

// Builds the mask the runs are compared with, independently of them: the crop pasted at origin
// into an unset frame and clipped to it, with values 0 and 1.
cv::Mat placed(const cv::Mat &crop, cv::Point origin, cv::Size frame) {
  cv::Mat out(frame, CV_8UC1, cv::Scalar(0));
  const cv::Rect r = cv::Rect(origin, crop.size()) & cv::Rect(cv::Point(0, 0), frame);
  if (r.area() > 0) {
    // Taking origin off turns the clipped frame rectangle back into crop coordinates: the 17 x 23
    // crop at (-6, -9) keeps 11 x 14 pixels, read from (6, 9) on. The comparison makes any
    // non-zero value count as set.
    cv::Mat src = crop(cv::Rect(r.tl() - origin, r.size())) != 0;
    // The comparison gave 0 or 255, while expand_runs() writes 0 or 1; without the scaling each
    // set pixel would count as a difference.
    src.convertTo(src, CV_8U, 1.0 / 255.0);
    src.copyTo(out(r));
  }
  return out;
}

} // namespace

// Each case is checked twice: the runs are expanded and compared with the pasted crop, and their
// string is decoded and compared with the runs.
TEST(Mots, RunsAndStringsRoundTripEveryShapeOfMask) {
  std::mt19937 rng(7);
  cv::Mat noisy(23, 17, CV_8UC1);
  for (int i = 0; i < static_cast<int>(noisy.total()); ++i) {
    noisy.data[i] = (rng() % 3 == 0) ? 255 : 0;
  }
  cv::Mat big(200, 150, CV_8UC1, cv::Scalar(255)); // runs above 2^5 and 2^10
  // The hole splits twenty columns into 30 set, 100 unset and 70 set pixels. With the crop at (10,
  // 5) of a 480-row frame, the list opens with 10 * 480 + 5 = 4805 unset pixels.
  big(cv::Rect(40, 30, 20, 100)).setTo(0);
  const cv::Size frame(64, 48);
  struct Case {
    const char *name;
    cv::Mat crop;
    cv::Point origin;
    cv::Size frame;
  } cases[] = {
      {"empty crop", cv::Mat(), cv::Point(0, 0), frame},
      {"all unset", cv::Mat(5, 5, CV_8UC1, cv::Scalar(0)), cv::Point(3, 3), frame},
      {"set at the first pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(255)), cv::Point(0, 0), frame},
      {"set at the last pixel", cv::Mat(1, 1, CV_8UC1, cv::Scalar(1)), cv::Point(63, 47), frame},
      {"whole frame", cv::Mat(48, 64, CV_8UC1, cv::Scalar(255)), cv::Point(0, 0), frame},
      {"noise", noisy, cv::Point(20, 10), frame},
      {"past the right and bottom", noisy, cv::Point(55, 40), frame},
      {"past the left and top", noisy, cv::Point(-6, -9), frame},
      {"outside", noisy, cv::Point(100, 100), frame},
      {"long runs", big, cv::Point(10, 5), cv::Size(640, 480)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> runs = mask_runs(c.crop, c.origin, c.frame);
    int64_t sum = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      // An empty run further on would mean two runs of the same kind left unmerged. The first is
      // empty when the frame's first pixel is set, because the list has to start with an unset
      // run.
      EXPECT_TRUE(runs[i] > 0 || i == 0) << "run " << i; // only the first may be empty
      sum += runs[i];
    }
    // The runs cover the whole frame, trailing unset pixels included, so a mask outside the 64 x
    // 48 frame still adds up to 3072.
    EXPECT_EQ(sum, static_cast<int64_t>(c.frame.area()));
    const cv::Mat expected = c.crop.empty() ? cv::Mat(c.frame, CV_8UC1, cv::Scalar(0))
                                            : placed(c.crop, c.origin, c.frame);
    EXPECT_EQ(cv::countNonZero(expand_runs(runs, c.frame) != expected), 0);
    std::vector<int64_t> back;
    ASSERT_TRUE(rle_counts(rle_string(runs), &back));
    EXPECT_EQ(back, runs);
  }
}

// A count is stored from the fourth on as its difference to the one two places before, in groups
// of five bits, lowest first. 32 marks that another group follows, and 48 is added to make a
// character: 100 gives 36 + 48 = 'T' and 3 + 48 = '3'.
TEST(Mots, StringsAreCocoCompressedCounts) {
  // Worked values: counts 1,2,2,1 (the 3 x 2 mask 0 1 1 / 0 0 1 by columns)
  // store 1, 2, 2 and 1 - 2 = -1; 100 takes two groups (4 | 32, 3); -100 two
  // groups with the sign bit in the last (28 | 32, 28).
  EXPECT_EQ(rle_string({1, 2, 2, 1}), "122O");
  EXPECT_EQ(rle_string({100}), "T3");
  EXPECT_EQ(rle_string({0, 1, 101}), "01U3");         // the third count is stored whole
  EXPECT_EQ(rle_string({5, 1, 5, 101, 5}), "515T30"); // 101 - 1, 5 - 5
  EXPECT_EQ(rle_string({200, 1, 100}), "X61T3");
  EXPECT_EQ(rle_string({200, 1, 100}).size(), 5u);
  std::vector<int64_t> runs;
  // The groups are 28 and 28, so 28 + 28 * 32 = 924; the sign bit 16 in the last group takes off
  // 1024 and leaves -100. The decoder hands this back although no mask has such a run.
  EXPECT_TRUE(rle_counts("lL", &runs));
  EXPECT_EQ(runs, std::vector<int64_t>{-100});
  EXPECT_FALSE(rle_counts("T", &runs));   // cut off inside a count
  EXPECT_FALSE(rle_counts("1 2", &runs)); // no run length digit

  cv::Mat m(3, 2, CV_8UC1, cv::Scalar(0));
  m.at<uint8_t>(1, 0) = m.at<uint8_t>(2, 0) = m.at<uint8_t>(2, 1) = 255;
  // The size goes into the line as height, then width: cv::Size(2, 3) is written "3 2". The mask
  // is the worked one above, stored row by row in m but counted down its columns.
  EXPECT_EQ(mots_line(12, 1000003, 2, cv::Size(2, 3), m, cv::Point(0, 0)), "12 1000003 2 3 2 122O");
}

// The header is six little-endian 32-bit integers: frame, id, x, y, width, height. Here 300 is 44
// + 1 * 256 and -2 is fe ff ff ff. The origin at x -1 is kept, so the record is not clipped to a
// frame.
TEST(Mots, DumpRecordIsTheCropAsGiven) {
  cv::Mat m(2, 3, CV_8UC1, cv::Scalar(0));
  m.at<uint8_t>(0, 2) = 200;
  m.at<uint8_t>(1, 0) = 1;
  const std::string rec = mask_dump_record(7, -2, m, cv::Point(-1, 300));
  ASSERT_EQ(rec.size(), 24u + 6u);
  const unsigned char head[24] = {7,  0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                  44, 1, 0, 0, 3,    0,    0,    0,    2,    0,    0,    0};
  EXPECT_EQ(rec.substr(0, 24), std::string(reinterpret_cast<const char *>(head), 24));
  // Pixels follow row by row as 0 or 1, so the 200 becomes 1. The length is given because the
  // first byte is zero and would end a C string.
  EXPECT_EQ(rec.substr(24), std::string("\0\0\1\1\0\0", 6));
}

TEST(TextSink, AFailedWriteThrowsAtTheFlushAndNamesTheOutput) {
  TextSink sink;
  // On Linux this device opens normally and refuses each write for lack of space, so the error can
  // only show once buffered bytes are really written.
  sink.open("/dev/full");
  sink.write_line("{\"a\":1}"); // buffered
  try {
    sink.flush();
    FAIL() << "no error from a full device";
  } catch (const WriteError &e) {
    EXPECT_NE(std::string(e.what()).find("/dev/full"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No space left"), std::string::npos) << e.what();
  }
  EXPECT_THROW(
      {
        TextSink missing;
        missing.open("/no/such/dir/events.jsonl");
      },
      WriteError);

  const std::filesystem::path file = std::filesystem::temp_directory_path() / "sw_textsink.txt";
  TextSink ok;
  ok.open(file.string());
  ok.write_line("one");
  ok.write_line("two");
  ok.close();
  ok.close(); // a second close does nothing
  EXPECT_EQ(ok.lines(), 2);
  // Each line gets one newline: "one" and "two" make 4 + 4 bytes. The line count stays readable
  // after the close.
  EXPECT_EQ(std::filesystem::file_size(file), 8u);
  std::filesystem::remove(file);
}

TEST(Inputs, ClassifiesByWhatTheTextNames) {
  struct Case {
    const char *input;
    SourceKind kind;
    // The camera's index; -1 in the table for every kind but Camera.
    int camera;
  } cases[] = {
      {"0", SourceKind::Camera, 0},
      {"12", SourceKind::Camera, 12},
      {"rtsp://127.0.0.1:8554/cam", SourceKind::Url, -1},
      {"http://127.0.0.1/clip.mp4", SourceKind::Url, -1},
      {"rtsp+tcp://h/x", SourceKind::Url, -1},
      {"frames/%06d.png", SourceKind::Pattern, -1},
      {"clip.avi", SourceKind::File, -1},
      {"a://b in a dir/x.avi", SourceKind::Url, -1},
      {"dir/rtsp://x", SourceKind::File, -1}, // a scheme starts with a letter, has no '/'
      {"123456", SourceKind::File, -1},       // no camera has that index
      {"videotestsrc ! appsink", SourceKind::Pipeline, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.input);
    const Source s = classify_input(c.input);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.camera, c.camera);
  }
  // Kind and number decide together: with 0 a camera is live and a file is not, while the http
  // clip with 795 is not live although it is a Url.
  EXPECT_TRUE(is_live(classify_input("0"), 0));
  EXPECT_TRUE(is_live(classify_input("rtsp://h/x"), -1));
  EXPECT_FALSE(is_live(classify_input("http://h/clip.mp4"), 795));
  EXPECT_FALSE(is_live(classify_input("clip.avi"), 0));
}

// cap and error are reused by all three calls, so each failure has to leave its own message. The
// log level set here is global to the process and stays silent for the tests that run after it.
TEST(Inputs, CameraAndStreamFailuresAreOpenCvsNotTheFileSystems) {
  // The backends' own complaints are not what is tested.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  cv::VideoCapture cap;
  std::string error;
  // No camera has index 97 here, and nothing listens on port 1.
  EXPECT_FALSE(open_source(classify_input("97"), &cap, &error));
  EXPECT_NE(error.find("cannot open camera 97"), std::string::npos) << error;
  EXPECT_FALSE(open_source(classify_input("rtsp://127.0.0.1:1/none"), &cap, &error, 2000));
  EXPECT_NE(error.find("cannot open the stream"), std::string::npos) << error;
  // A stream address is not a path, so a message about a missing file would mislead; only the
  // plain file name below may get it.
  EXPECT_EQ(error.find("no such file"), std::string::npos) << error;
  EXPECT_FALSE(open_source(classify_input("/no/such/clip.avi"), &cap, &error));
  EXPECT_NE(error.find("no such file"), std::string::npos) << error;
}

TEST(Annotate, TrailsFadeAfterTheObjectEndsAndFollowARename) {
  const cv::Mat grey(120, 160, CV_8UC1, cv::Scalar(100));
  TrailSettings ts;
  // Longer than the whole walk of 0.9 s, so what vanishes below does so through fade_s and not
  // through the trail's length.
  ts.length_s = 10;
  ts.fade_s = 1.0;
  Annotator a(ts);
  // The mask is 4 wide and 10 high from row 60, so its centroid lies at x + 1.5, 64.5; that is why
  // the trail is looked for in row 64.
  auto object_at = [](int32_t id, int x) {
    DrawnObject o;
    o.id = id;
    o.mask = cv::Mat(10, 4, CV_8UC1, cv::Scalar(255));
    o.origin = cv::Point(x, 60);
    o.stats = describe_mask(o.mask, o.origin);
    return o;
  };
  // Id 5 walks right along row 64, 4 px a frame, at 10 fps.
  for (int f = 0; f < 10; ++f) {
    a.draw(grey, {object_at(5, 20 + 4 * f)}, f + 1, 0.1 * f);
  }
  // A pixel of the trail behind it (x 30, row 64) after it has gone.
  auto trail_pixel = [](const cv::Mat &img) { return img.at<cv::Vec3b>(64, 30); };
  const cv::Vec3b plain(100, 100, 100);
  // The last sighting was at 0.9 s, so the empty frames come 0.1, 0.6 and 1.2 s after it: two
  // within the fade of 1 s and one beyond it. The annotator keeps trails between draws, so the
  // times must go forward.
  const cv::Mat just_gone = a.draw(grey, {}, 11, 1.0);
  const cv::Mat later = a.draw(grey, {}, 16, 1.5);
  EXPECT_NE(trail_pixel(just_gone), plain);
  EXPECT_NE(trail_pixel(later), plain);
  // Converted to double first, because a byte difference would saturate at 0 wherever the trail is
  // darker than the grey.
  EXPECT_GT(cv::norm(cv::Vec3d(trail_pixel(just_gone)) - cv::Vec3d(plain)),
            cv::norm(cv::Vec3d(trail_pixel(later)) - cv::Vec3d(plain)))
      << "the trail fades";
  EXPECT_EQ(trail_pixel(a.draw(grey, {}, 22, 2.1)), plain) << "and is gone after fade_s";
  EXPECT_EQ(a.trails(), 0u);

  // Renamed while walking: the trail goes on under the new id, in its colour.
  Annotator b(ts);
  for (int f = 0; f < 5; ++f) {
    b.draw(grey, {object_at(5, 20 + 4 * f)}, f + 1, 0.1 * f);
  }
  // Renaming before the first draw with id 9 keeps one trail. Pixel x 30 was passed while the id
  // was still 5, so finding colour 9 there shows that the old points are redrawn too.
  b.rename(5, 9);
  const cv::Mat renamed = b.draw(grey, {object_at(9, 40)}, 6, 0.5);
  EXPECT_EQ(b.trails(), 1u);
  const cv::Vec3b px = trail_pixel(renamed);
  const cv::Scalar c9 = colour_for_id(9);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(px[k], c9[k], 40) << "channel " << k;
  }
}

TEST(Annotate, LabelsStayInsideTheFrameAndTheHeaderNamesFrameAndTime) {
  cv::Mat img(60, 80, CV_8UC3, cv::Scalar(0, 0, 0));
  // Seven digits cannot fit in the ten columns right of x 70, so the label has to be moved to stay
  // readable.
  draw_label(img, "1000000", cv::Point(70, 5), cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 0), 0.5);
  // The label box was moved left and down: its fill reaches the right edge,
  // not past it, and starts at the top.
  EXPECT_EQ(img.at<cv::Vec3b>(1, 79), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(img.at<cv::Vec3b>(1, 30), cv::Vec3b(0, 255, 0));

  const cv::Mat grey(120, 320, CV_8UC1, cv::Scalar(100));
  Annotator a;
  const cv::Mat with = a.draw(grey, {}, 200, 28.571);
  // The header band darkens the top left; the rest stays the frame.
  EXPECT_LT(with.at<cv::Vec3b>(3, 3)[0], 60);
  EXPECT_EQ(with.at<cv::Vec3b>(100, 300), cv::Vec3b(100, 100, 100));
}

// The passer is in 8 of 40 frames, so the median of its corner stays 200, while a mean would sink
// to 160 and leave a ghost.
TEST(Trajectories, PathsOverAMedianBackgroundThatForgetsPassers) {
  TrajectoryPicture t;
  for (int f = 0; f < 40; ++f) {
    cv::Mat frame(100, 100, CV_8UC3, cv::Scalar(200, 200, 200));
    if (f % 5 == 0) {
      frame(cv::Rect(0, 0, 30, 30)).setTo(cv::Scalar(0, 0, 0)); // a passer, 1 frame in 5
    }
    t.learn(frame);
    // The path runs along row 70 from x 10 to x 88 and is at x 50 when f is 20, the pixel sampled
    // below.
    t.add(f + 1, 4, cv::Point2d(10 + 2 * f, 70));
  }
  const cv::Mat pic = t.render();
  ASSERT_EQ(pic.size(), cv::Size(100, 100));
  EXPECT_EQ(t.tracks(), 1u);
  // The passer's corner is background like the rest (dimmed equally).
  EXPECT_EQ(pic.at<cv::Vec3b>(25, 25), pic.at<cv::Vec3b>(50, 95));
  // The path is drawn in the id's colour between its ends.
  const cv::Scalar c = colour_for_id(4);
  const cv::Vec3b mid = pic.at<cv::Vec3b>(70, 50);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(mid[k], c[k], 30) << "channel " << k;
  }
  // With no frame learned there is no background to draw on, and render() gives an empty picture
  // instead of failing.
  EXPECT_TRUE(TrajectoryPicture().render().empty());
}

TEST(Args, VersionStandardOutputAndTheStationaryLimit) {
  shardwatch_param d{};
  shardwatch_get_default_param(&d);
  Options o;
  std::string error;
  EXPECT_EQ(parse_args({"--version"}, d, &o, &error), ParseResult::Version);
  EXPECT_STRNE(tool_version(), "unknown");

  struct Refused {
    std::vector<std::string> args;
    const char *message;
  } refused[] = {
      {{"in.avi", "--events", "-", "--mot", "-"}, "only one of"},
      {{"in.avi", "--video", "-"}, "--video needs a file name"},
      {{"in.avi", "--trajectories", "-"}, "--trajectories needs a file name"},
      {{"in.avi", "--snapshot", "3:-"}, "--snapshot needs a file name"},
  };
  // "-" stands for standard output, which only one text output may take; the picture and video
  // outputs refuse it and ask for a file name.
  for (const Refused &r : refused) {
    EXPECT_EQ(parse_args(r.args, d, &o, &error), ParseResult::Error);
    EXPECT_NE(error.find(r.message), std::string::npos) << error;
  }
  ASSERT_EQ(parse_args({"0", "--mots", "-", "--stationary-max", "100000"}, d, &o, &error),
            ParseResult::Run);
  EXPECT_EQ(o.input, "0");
  EXPECT_EQ(o.mots_file, "-");
  // A limit that is too large is lowered and reported in warnings, not refused, so the run still
  // starts.
  EXPECT_EQ(o.param.stationary_max, kStationaryReportMax);
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_NE(o.warnings[0].find("32767"), std::string::npos) << o.warnings[0];
  ASSERT_EQ(parse_args({"in.avi", "--stationary-max", "32767"}, d, &o, &error), ParseResult::Run);
  // o still held the warning of the parse before, so parse_args() has to clear it; the limit
  // itself, 32767, passes without one.
  EXPECT_TRUE(o.warnings.empty());
  EXPECT_EQ(o.param.stationary_max, 32767.0f);
}
