// The tracker's entry points: creation with its parameters and what they
// turn into, the watches, the clock, the checks that refuse a frame, and the
// input a host can get wrong (sizes, parameters, motion masks).
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "e2e_scene.h"
#include "ix.h"
#include "logger.h"
#include "shardwatch.h"
#include "shardwatch_tracker.h"
#include "sw_background.h"
#include "sw_matcher.h"

namespace {

using namespace e2e;

// ---- log capture ---------------------------------------------------------------

struct LogEntry {
  int32_t level;
  std::string file;
  std::string function;
  int32_t line;
  std::string text;
};

std::vector<LogEntry> g_log;

void capture(int32_t level, const char *file, const char *function, int32_t line,
             const char *format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  g_log.push_back(
      {level, file != nullptr ? file : "", function != nullptr ? function : "", line, text});
}

// Collects every emitted message while alive, at the given logger_level.
class LogCapture {
public:
  explicit LogCapture(int32_t level = LOGGER_WARNING)
      : level_(logger_level), backtrace_(logger_backtrace), reporter_(logger_reporter) {
    g_log.clear();
    logger_level = level;
    logger_backtrace = 0;
    logger_reporter = capture;
  }
  ~LogCapture() {
    logger_level = level_;
    logger_backtrace = backtrace_;
    logger_reporter = reporter_;
  }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

private:
  int32_t level_;
  int32_t backtrace_;
  logger_reporter_fn reporter_;
};

shardwatch_param defaults() {
  shardwatch_param p;
  shardwatch_get_default_param(&p);
  return p;
}

Tracker create(int32_t w, int32_t h, const shardwatch_param *p = nullptr, int32_t log_offset = 32) {
  return Tracker(
      shardwatch_create(w, h, log_offset, nullptr, nullptr, nullptr, nullptr, nullptr, p));
}

// ---- creation ------------------------------------------------------------------

TEST(ShardwatchApi, DefaultParameterBlock) {
  const shardwatch_param p = defaults();
  EXPECT_EQ(p.log_scaling, 1);
  EXPECT_EQ(p.threshold, 7.0f / 255.0f);
  EXPECT_EQ(p.threshold_greedy, 18.0f / 255.0f);
  EXPECT_EQ(p.threshold_edges, 10.0f / 255.0f);
  EXPECT_EQ(p.threshold_noise, 2.5f);
  EXPECT_EQ(p.min_size, 3);
  EXPECT_EQ(p.amplification, 3);
  EXPECT_EQ(p.stationary_max, 30.0f);
  EXPECT_EQ(p.silhouette_expand, 0.133f);
  shardwatch_get_default_param(nullptr); // accepted, nothing written
}

// What creation makes of the parameters and the frame size.
TEST(ShardwatchApi, CreationConvertsParametersOnce) {
  struct Case {
    const char *name;
    int32_t w, h;
    bool null_block; // pass no block at all
    float threshold, greedy, edges, noise, stationary, expand;
    int32_t q_threshold, q_greedy, q_edges, q_noise, q_stationary;
    int32_t expand_pixels, frame_margin;
  };
  const shardwatch_param d = defaults();
  const Case cases[] = {
      {"no block", 640, 480, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 85, 36},
      {"default block", 640, 480, false, d.threshold, d.threshold_greedy, d.threshold_edges,
       d.threshold_noise, d.stationary_max, d.silhouette_expand, 1799, 4626, 2570, 163840, 122880,
       85, 36},
      {"720p", 1280, 720, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 170, 54},
      {"1080p", 1920, 1080, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 255, 81},
      {"square", 480, 480, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 63, 36},
      {"square 360", 360, 360, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 47, 27},
      {"portrait", 480, 640, true, 0, 0, 0, 0, 0, 0, 1799, 4626, 2570, 163840, 122880, 85, 36},
      // Below their ranges: clamped to 0 (with a warning).
      {"negative", 640, 480, false, -d.threshold, -d.threshold_greedy, -d.threshold_edges,
       -d.threshold_noise, -d.stationary_max, d.silhouette_expand, 0, 0, 0, 0, 0, 85, 36},
      // Thresholds above full scale: clamped to it.
      {"above full scale", 640, 480, false, 1.5f, 2.0f, 300.0f, d.threshold_noise, d.stationary_max,
       d.silhouette_expand, 65536, 65536, 65536, 163840, 122880, 85, 36},
      {"zero", 640, 480, false, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0, 0, 0, 0, 0, 36},
      // Exact halves round away from zero (negative ones are clamped to 0).
      {"halves", 640, 480, false, 0.5f / 65536, -0.5f / 65536, 1.5f / 65536, -1.5f / 65536,
       0.5f / 4096, 0.133f, 1, 0, 2, 0, 1, 85, 36},
      {"negative halves", 640, 480, false, -2.5f / 65536, 2.5f / 65536, -0.5f / 65536, 0.5f / 65536,
       -0.5f / 4096, 0.133f, 0, 3, 0, 1, 0, 85, 36},
      {"negative expand", 640, 480, false, d.threshold, d.threshold_greedy, d.threshold_edges,
       d.threshold_noise, 2.0f, -0.133f, 1799, 4626, 2570, 163840, 8192, 0, 36},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    shardwatch_param p = defaults();
    p.threshold = c.threshold;
    p.threshold_greedy = c.greedy;
    p.threshold_edges = c.edges;
    p.threshold_noise = c.noise;
    p.stationary_max = c.stationary;
    p.silhouette_expand = c.expand;
    p.log_scaling = 0;
    p.min_size = 5;
    p.amplification = 4;
    Tracker t = create(c.w, c.h, c.null_block ? nullptr : &p, 17);
    ASSERT_NE(t, nullptr);
    const shardwatch_tracker *r = t.get();
    EXPECT_EQ(r->background->thresh, c.q_threshold);
    EXPECT_EQ(r->background->thresh_greedy, c.q_greedy);
    EXPECT_EQ(r->background->thresh_edges, c.q_edges);
    EXPECT_EQ(r->background->thresh_noise, c.q_noise);
    EXPECT_EQ(r->background->log_offset, 17);
    EXPECT_EQ(r->background->log_scaling, c.null_block ? 1 : 0);
    EXPECT_EQ(r->matcher->stationary_max, c.q_stationary);
    EXPECT_EQ(r->matcher->amplification, c.null_block ? 3 : 4);
    EXPECT_EQ(r->expand_pixels, c.expand_pixels);
    EXPECT_EQ(r->frame_margin, c.frame_margin);
    EXPECT_EQ(r->param.min_size, c.null_block ? 3 : 5);
    EXPECT_EQ(r->tracks.head, nullptr);
    EXPECT_EQ(r->tracks.count, 0);
    EXPECT_EQ(r->id_counter, 0);
    EXPECT_EQ(r->time, 0u);
    EXPECT_EQ(r->time_step, 0);
  }
}

TEST(ShardwatchApi, ParameterBlockIsCopiedAndItsFieldsWatched) {
  struct Watch {
    const char *name;
    int32_t kind;
  };
  const Watch watches[] = {{"tracker->param.threshold", IX_WATCH_FLOAT},
                           {"tracker->param.threshold_noise", IX_WATCH_FLOAT},
                           {"tracker->param.min_size", IX_WATCH_INT},
                           {"tracker->param.amplification", IX_WATCH_INT},
                           {"tracker->param.stationary_max", IX_WATCH_FLOAT},
                           {"tracker->param.silhouette_expand", IX_WATCH_FLOAT},
                           {"tracker->silhouette", IX_WATCH_IMAGE},
                           {"tracker->fragments", IX_WATCH_IMAGE},
                           {"tracker->objects", IX_WATCH_IMAGE},
                           {"tracker->velocity", IX_WATCH_IMAGE},
                           {"tracker->trace", IX_WATCH_IMAGE}};
  const int32_t before = ix_watch_count();
  shardwatch_param p = defaults();
  p.threshold = 0.25f;
  p.min_size = 7;
  Tracker t = create(160, 120, &p);
  ASSERT_NE(t, nullptr);
  p.threshold = 0.5f; // the host's copy changes, the tracker's does not
  p.min_size = 1;
  EXPECT_EQ(t->param.threshold, 0.25f);
  EXPECT_EQ(t->param.min_size, 7);

  const char *const lo = reinterpret_cast<const char *>(t.get());
  const char *const hi = lo + sizeof(shardwatch_tracker);
  for (const Watch &w : watches) {
    SCOPED_TRACE(w.name);
    ix_watch_entry e;
    ASSERT_EQ(ix_watch_find(w.name, &e), 1);
    const char *a = static_cast<const char *>(e.address);
    EXPECT_TRUE(a >= lo && a < hi) << "watch outside the tracker";
    EXPECT_EQ(e.kind, w.kind);
    EXPECT_EQ(e.element_size, 4);
    EXPECT_EQ(e.writable, 1);
    EXPECT_STREQ(e.file, "src/shardwatch");
    EXPECT_GT(e.line, 0);
  }
  ix_watch_entry e;
  ASSERT_EQ(ix_watch_find("tracker->param.threshold", &e), 1);
  EXPECT_EQ(e.address, &t->param.threshold);
  ASSERT_EQ(ix_watch_find("tracker->param.min_size", &e), 1);
  EXPECT_EQ(*static_cast<const int32_t *>(e.address), 7);

  t.reset();
  for (const Watch &w : watches)
    EXPECT_EQ(ix_watch_find(w.name, &e), 0) << w.name;
  EXPECT_EQ(ix_watch_count(), before);
}

TEST(ShardwatchApi, FrameSizeThatIsNotPositiveGivesNoTracker) {
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{0, 480},  {640, 0},     {0, 0},         {-1, 480},
                        {640, -1}, {-640, -480}, {INT32_MIN, 1}, {1, INT32_MIN}};
  const int32_t watches = ix_watch_count();
  for (const Size &s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    LogCapture log;
    shardwatch_tracker *t =
        shardwatch_create(s.w, s.h, 32, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(t, nullptr);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, LOGGER_ERROR);
    EXPECT_EQ(g_log[0].file, "src/shardwatch.cpp");
    EXPECT_EQ(ix_watch_count(), watches);
    shardwatch_delete(t);
  }
  // The smallest frame is a tracker.
  Tracker one = create(1, 1);
  EXPECT_NE(one, nullptr);
}

// Float parameters that are not numbers or do not fit: creation gives a
// tracker with defined values (0 for NaN, the int32 limits beyond them), and
// frames run. A float-to-int conversion out of range would be undefined; a
// build with -fsanitize=float-cast-overflow traps one.
TEST(ShardwatchApi, NonFiniteParametersConvertToDefinedValues) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Value {
    float v;
    int32_t expect; // after conversion
  };
  // What a huge value becomes: thresholds are clamped to full scale (Q16
  // 65536), the expansion to the longer side (96 px); the noise weight and
  // stationary_max have no upper end and saturate. Negative values are
  // clamped to 0, not-a-number converts to 0.
  const Value values[] = {{nan, 0},           {-nan, 0},   {inf, INT32_MAX},  {-inf, 0},
                          {3e38f, INT32_MAX}, {-3e38f, 0}, {1e9f, INT32_MAX}, {-1e9f, 0}};
  enum Field { kThreshold, kGreedy, kEdges, kNoise, kStationary, kExpand };
  const int32_t ceiling[] = {65536, 65536, 65536, INT32_MAX, INT32_MAX, 96};
  const char *names[] = {"threshold",       "threshold_greedy", "threshold_edges",
                         "threshold_noise", "stationary_max",   "silhouette_expand"};
  LogCapture quiet(-3);
  for (int field = kThreshold; field <= kExpand; ++field)
    for (const Value &v : values) {
      SCOPED_TRACE(std::string(names[field]) + " = " + std::to_string(v.v));
      shardwatch_param p = defaults();
      float *slot[] = {&p.threshold,       &p.threshold_greedy, &p.threshold_edges,
                       &p.threshold_noise, &p.stationary_max,   &p.silhouette_expand};
      *slot[field] = v.v;
      Scene s(96, 72, kOneGrey, 9);
      s.add_object(16, 12, {{2, 10, 30}, {12, 70, 30}});
      SceneRun run(s, &p);
      ASSERT_NE(run.tracker, nullptr);
      const shardwatch_tracker *r = run.tracker.get();
      const int32_t got[] = {r->background->thresh,       r->background->thresh_greedy,
                             r->background->thresh_edges, r->background->thresh_noise,
                             r->matcher->stationary_max,  r->expand_pixels};
      EXPECT_EQ(got[field], v.expect == INT32_MAX ? ceiling[field] : v.expect);
      for (int32_t f = 0; f <= 12; ++f)
        ASSERT_EQ(run.step(), 1) << "frame " << f;
      run.reset();
    }
}

// Every parameter outside its meaningful range is clamped to the nearest end,
// with one warning naming it; values inside pass without a word.
TEST(ShardwatchApi, OutOfRangeParametersAreClampedWithAWarning) {
  struct Case {
    const char *name; // the parameter the warning names
    float value;      // for the float fields and log_offset / min_size / amplification
    int32_t clamped;  // what the tracker keeps (Q16, Q12, px or as given)
  };
  const Case cases[] = {
      {"threshold", -0.1f, 0},         {"threshold_greedy", 1.5f, 65536},
      {"threshold_edges", -1.0f, 0},   {"threshold_noise", -2.5f, 0},
      {"stationary_max", -30.0f, 0},   {"silhouette_expand", 2.0f, 160},
      {"silhouette_expand", -0.2f, 0}, {"min_size", -5, 1},
      {"min_size", 1000, 120},         {"amplification", 0, 1},
      {"amplification", -7, 1},        {"log_offset", -5, 0},
      {"log_offset", 5000, 1024},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
    shardwatch_param p = defaults();
    const std::string n = c.name;
    int32_t log_offset = 32;
    if (n == "threshold")
      p.threshold = c.value;
    else if (n == "threshold_greedy")
      p.threshold_greedy = c.value;
    else if (n == "threshold_edges")
      p.threshold_edges = c.value;
    else if (n == "threshold_noise")
      p.threshold_noise = c.value;
    else if (n == "stationary_max")
      p.stationary_max = c.value;
    else if (n == "silhouette_expand")
      p.silhouette_expand = c.value;
    else if (n == "min_size")
      p.min_size = static_cast<int32_t>(c.value);
    else if (n == "amplification")
      p.amplification = static_cast<int32_t>(c.value);
    else
      log_offset = static_cast<int32_t>(c.value);
    LogCapture log;
    Tracker t = create(160, 120, &p, log_offset);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].level, LOGGER_WARNING);
    EXPECT_NE(g_log[0].text.find("Parameter " + n + " "), std::string::npos) << g_log[0].text;
    const shardwatch_tracker *r = t.get();
    const int32_t kept = n == "threshold"           ? r->background->thresh
                         : n == "threshold_greedy"  ? r->background->thresh_greedy
                         : n == "threshold_edges"   ? r->background->thresh_edges
                         : n == "threshold_noise"   ? r->background->thresh_noise
                         : n == "stationary_max"    ? r->matcher->stationary_max
                         : n == "silhouette_expand" ? r->expand_pixels
                         : n == "min_size"          ? r->param.min_size
                         : n == "amplification"     ? r->matcher->amplification
                                                    : r->background->log_offset;
    EXPECT_EQ(kept, c.clamped);
  }
  LogCapture log;
  shardwatch_param p = defaults();
  p.threshold = 0.0f; // the ends of a range are inside it
  p.silhouette_expand = 1.0f;
  p.min_size = 1;
  Tracker t = create(160, 120, &p, 1024);
  EXPECT_TRUE(g_log.empty());
}

// The debug views draw an object in a grey derived from the low byte of its
// id (id 256 comes out black, like 0 in the low byte).
TEST(ShardwatchApi, DebugShadeFollowsTheIdsLowByte) {
  struct Case {
    int32_t id;
    int32_t grey; // byte in the objects and silhouette views
  };
  const Case cases[] = {{1, 1}, {200, 200}, {255, 255}, {256, 0}, {300, 44}, {511, 255}};
  DebugFlag debug(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.id);
    Scene s(96, 72, kOneGrey, 13);
    s.add_object(20, 14, {{2, 20, 30}, {12, 60, 30}});
    SceneRun run(s);
    ASSERT_NE(run.tracker, nullptr);
    run.tracker->id_counter = c.id - 1;
    while (run.rec.events.empty() && run.next_frame() <= 12)
      run.step();
    ASSERT_FALSE(run.rec.events.empty());
    const Event &e = run.rec.events[0];
    ASSERT_EQ(e.id, c.id);
    int32_t stride = 0, silhouette_stride = 0;
    const uint8_t *objects = ix_image_read_pixels_c(run.tracker->objects, 0, &stride);
    const uint8_t *silhouette =
        ix_image_read_pixels_c(run.tracker->silhouette, 0, &silhouette_stride);
    ASSERT_EQ(stride, silhouette_stride); // the loop below indexes both with one stride
    ASSERT_NE(objects, nullptr);
    ASSERT_NE(silhouette, nullptr);
    int64_t set = 0;
    for (int32_t j = 0; j < e.mask.height; ++j)
      for (int32_t i = 0; i < e.mask.width; ++i)
        if (e.mask.at(i, j) != 0) {
          ++set;
          const size_t at = static_cast<size_t>(e.rect.y + j) * static_cast<size_t>(stride) +
                            static_cast<size_t>(e.rect.x + i);
          EXPECT_EQ(objects[at], c.grey);
          EXPECT_EQ(silhouette[at], c.grey);
        }
    EXPECT_GT(set, 0);
  }
}

// Integer parameters are used as given; extreme ones must not break a frame
// (the sanitizers watch the arithmetic).
TEST(ShardwatchApi, ExtremeIntegerParametersRunSafely) {
  const int32_t values[] = {INT32_MIN, -5, 0, 1, 1000, INT32_MAX};
  for (int field = 0; field < 2; ++field)
    for (int32_t v : values) {
      SCOPED_TRACE(std::string(field == 0 ? "min_size " : "amplification ") + std::to_string(v));
      shardwatch_param p = defaults();
      (field == 0 ? p.min_size : p.amplification) = v;
      Scene s(96, 72, kOneGrey, 9);
      s.add_object(16, 12, {{2, 10, 30}, {12, 70, 30}});
      s.add_object(16, 12, {{2, 70, 34}, {12, 10, 34}});
      SceneRun run(s, &p);
      for (int32_t f = 0; f <= 14; ++f)
        ASSERT_EQ(run.step(), 1) << "frame " << f;
      for (const Event &e : run.rec.events)
        EXPECT_GT(e.id, 0);
      // Pieces smaller than min_size never become objects.
      if (field == 0 && v >= 1000) {
        EXPECT_TRUE(run.rec.events.empty());
      }
      if (field == 1 || v <= 3) {
        EXPECT_GE(run.rec.object_ids().size(), 2u);
      }
    }
}

// ---- frames --------------------------------------------------------------------

// A valid frame pair of w x h at time t: a flat image and an empty motion mask.
struct Frame {
  Image image;
  Image motion;
};
Frame frame_at(int32_t w, int32_t h, uint64_t t, int32_t format = IX_FORMAT_MONO,
               int32_t type = IX_TYPE_UINT8, int32_t motion_type = IX_TYPE_BINARY) {
  Frame f;
  f.image.reset(
      ix_image_create(t, format, type, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0));
  f.motion.reset(ix_image_create(t, IX_FORMAT_MONO, motion_type, static_cast<uint32_t>(w),
                                 static_cast<uint32_t>(h), 0));
  return f;
}

TEST(ShardwatchApi, RejectedFrameChangesNothingAndLogsOneError) {
  struct Case {
    const char *name;
    bool null_tracker, null_image, null_motion;
    int32_t format, type, motion_type;
    const char *message;
  };
  const char *const kFormat = "Invalid image format on image. Use IX_FORMAT_MONO.";
  const char *const kType = "Invalid image type on input image. Use IX_TYPE_UINT8.";
  const char *const kMotion = "Invalid image type on motion. Use IX_TYPE_BINARY.";
  const Case cases[] = {
      {"null tracker", true, false, false, IX_FORMAT_MONO, IX_TYPE_UINT8, IX_TYPE_BINARY,
       "NULL tracker instance"},
      {"two-channel image", false, false, false, IX_FORMAT_DUAL, IX_TYPE_UINT8, IX_TYPE_BINARY,
       kFormat},
      {"three-channel image", false, false, false, IX_FORMAT_TRIPLE, IX_TYPE_UINT8, IX_TYPE_BINARY,
       kFormat},
      {"null image", false, true, false, IX_FORMAT_MONO, IX_TYPE_UINT8, IX_TYPE_BINARY, kFormat},
      {"binary image", false, false, false, IX_FORMAT_MONO, IX_TYPE_BINARY, IX_TYPE_BINARY, kType},
      {"grey motion", false, false, false, IX_FORMAT_MONO, IX_TYPE_UINT8, IX_TYPE_UINT8, kMotion},
      {"null motion", false, false, true, IX_FORMAT_MONO, IX_TYPE_UINT8, IX_TYPE_BINARY, kMotion},
      // Only the first failed check speaks.
      {"everything wrong", false, false, false, IX_FORMAT_DUAL, IX_TYPE_BINARY, IX_TYPE_UINT8,
       kFormat},
  };
  constexpr int32_t kRefused = 8; // the frame after this one is preceded by a refused call
  constexpr int32_t kLast = 18;

  // The same scene without refused calls.
  std::vector<Event> reference;
  {
    Scene s(160, 120, kOneGrey, 10);
    s.add_object(24, 18, {{2, 10, 50}, {kLast, 106, 50}});
    SceneRun run(s);
    run.run_to(kLast);
    reference = run.rec.events;
  }
  ASSERT_FALSE(reference.empty());

  for (int32_t level : {int32_t{LOGGER_ERROR}, int32_t{LOGGER_DEBUG}, int32_t{-3}})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", logger_level " + std::to_string(level));
      Scene s(160, 120, kOneGrey, 10);
      s.add_object(24, 18, {{2, 10, 50}, {kLast, 106, 50}});
      SceneRun run(s);
      run.run_to(kRefused);
      const uint64_t time = shardwatch_get_time(run.tracker.get());
      const int32_t step = run.tracker->time_step;
      ASSERT_GT(step, 0);
      // A later timestamp: had the clock moved, the next step would be off.
      Frame f = frame_at(160, 120, run.time_of(kRefused) + kFramePeriod / 2, c.format, c.type,
                         c.motion_type);
      {
        LogCapture log(level);
        EXPECT_EQ(shardwatch_analyze(c.null_tracker ? nullptr : run.tracker.get(),
                                     c.null_image ? nullptr : f.image.get(),
                                     c.null_motion ? nullptr : f.motion.get(), kOneGrey),
                  0);
        if (level < LOGGER_ERROR) {
          EXPECT_TRUE(g_log.empty());
        } else {
          ASSERT_EQ(g_log.size(), 1u);
          EXPECT_EQ(g_log[0].level, LOGGER_ERROR);
          EXPECT_EQ(g_log[0].file, "src/shardwatch.cpp");
          EXPECT_EQ(g_log[0].function, "initialize_tracker");
          EXPECT_GT(g_log[0].line, 0);
          EXPECT_EQ(g_log[0].text, c.message);
        }
      }
      EXPECT_EQ(shardwatch_get_time(run.tracker.get()), time);
      EXPECT_EQ(run.tracker->time_step, step);
      run.run_to(kLast);
      const std::vector<Event> &got = run.rec.events;
      ASSERT_EQ(got.size(), reference.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, reference[i].kind) << i;
        EXPECT_EQ(got[i].frame, reference[i].frame) << i;
        EXPECT_EQ(got[i].id, reference[i].id) << i;
        EXPECT_EQ(got[i].area, reference[i].area) << i;
        EXPECT_EQ(got[i].velocity.x, reference[i].velocity.x) << i;
      }
    }
}

TEST(ShardwatchApi, ClockFollowsTheFrames) {
  EXPECT_EQ(shardwatch_get_time(nullptr), 0u);
  Tracker t = create(64, 48);
  EXPECT_EQ(shardwatch_get_time(t.get()), 0u);
  struct Step {
    uint64_t time;
    int32_t time_step; // Q12 s
  };
  const Step steps[] = {
      {5000000000ull, 0},    // the first frame has no step
      {5250000000ull, 1024}, // 0.25 s
      {6250000000ull, 4096}, // 1 s
      // Earlier than the last: the tracker's clock moves on by the last
      // interval (1 s), and the timestamp becomes the time.
      {6000000000ull, 4096},
      {6500000000ull, 2048},
  };
  for (const Step &s : steps) {
    Frame f = frame_at(64, 48, s.time);
    ASSERT_EQ(shardwatch_analyze(t.get(), f.image.get(), f.motion.get(), kOneGrey), 1);
    EXPECT_EQ(shardwatch_get_time(t.get()), s.time);
    EXPECT_EQ(t->time_step, s.time_step) << s.time;
  }
  shardwatch_reset(t.get(), 9000000000ull);
  EXPECT_EQ(shardwatch_get_time(t.get()), 9000000000ull);
  Frame f = frame_at(64, 48, 9500000000ull);
  ASSERT_EQ(shardwatch_analyze(t.get(), f.image.get(), f.motion.get(), kOneGrey), 1);
  EXPECT_EQ(t->time_step, 2048); // measured from the reset

  // A reset before any frame: nothing to end, and the time is the reset's.
  Recorder rec;
  Tracker fresh = make_tracker(64, 48, rec);
  ASSERT_NE(fresh, nullptr);
  shardwatch_reset(fresh.get(), 4000000000ull);
  EXPECT_EQ(shardwatch_get_time(fresh.get()), 4000000000ull);
  EXPECT_TRUE(rec.events.empty());
}

// A timestamp that does not advance is warned about once per episode; the
// tracker's step is then the last interval seen (40 ms before any was seen).
TEST(ShardwatchApi, ClockFaultsAreWarnedOncePerEpisode) {
  struct Step {
    uint64_t time;
    int32_t time_step; // Q12 s
    bool warned;
  };
  const Step steps[] = {
      {0, 0, false},               // first frame at 0: nothing to measure from
      {0, 164, true},              // a repeat before any interval: 40 ms
      {0, 164, false},             // the same episode
      {250000000ull, 1024, false}, // advancing: 0.25 s from the last timestamp
      {500000000ull, 1024, false},
      {500000000ull, 1024, true}, // stalled: the last interval, 0.25 s
      {100000000ull, 1024, false},
      {200000000ull, 410, false}, // advancing again from the set-back time: 0.1 s
      {200000000ull, 410, true},  // a new episode
  };
  Tracker t = create(64, 48);
  for (const Step &s : steps) {
    SCOPED_TRACE(s.time);
    Frame f = frame_at(64, 48, s.time);
    LogCapture log;
    ASSERT_EQ(shardwatch_analyze(t.get(), f.image.get(), f.motion.get(), kOneGrey), 1);
    EXPECT_EQ(t->time_step, s.time_step);
    EXPECT_EQ(shardwatch_get_time(t.get()), s.time);
    ASSERT_EQ(g_log.size(), s.warned ? 1u : 0u);
    if (s.warned) {
      EXPECT_EQ(g_log[0].level, LOGGER_WARNING);
      EXPECT_NE(g_log[0].text.find("does not follow"), std::string::npos);
    }
  }
}

// The logarithmic scaling clamps its offset to 0..1024: offsets beyond the
// range track a scene exactly as the nearest end does.
TEST(ShardwatchApi, LogOffsetOutsideItsRangeTracksAsTheNearestEnd) {
  struct Case {
    int32_t offset, same_as;
  };
  const Case cases[] = {{-5, 0}, {INT32_MAX, 1024}};
  shardwatch_param p = defaults();
  p.log_scaling = 1;
  constexpr int32_t kLast = 16;
  auto track = [&p](int32_t log_offset) {
    Scene s(160, 120, kOneGrey, 12);
    s.add_object(24, 18, {{2, 10, 50}, {kLast, 106, 50}});
    SceneRun run(s, &p);
    run.tracker = Tracker(shardwatch_create(s.width, s.height, log_offset, Recorder::on_object,
                                            Recorder::on_split, Recorder::on_merge,
                                            Recorder::on_delete, &run.rec, &p));
    EXPECT_NE(run.tracker, nullptr);
    if (run.tracker == nullptr)
      return std::vector<Event>{};
    for (int32_t f = 0; f <= kLast; ++f)
      EXPECT_EQ(run.step(), 1) << "log_offset " << log_offset << " frame " << f;
    run.reset();
    return run.rec.events;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "log_offset " << c.offset << " vs " << c.same_as);
    const std::vector<Event> got = track(c.offset);
    const std::vector<Event> want = track(c.same_as);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].kind, want[i].kind);
      EXPECT_EQ(got[i].frame, want[i].frame);
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_EQ(got[i].ids, want[i].ids);
      EXPECT_EQ(got[i].rect.x, want[i].rect.x);
      EXPECT_EQ(got[i].rect.y, want[i].rect.y);
      EXPECT_EQ(got[i].rect.width, want[i].rect.width);
      EXPECT_EQ(got[i].rect.height, want[i].rect.height);
      EXPECT_EQ(got[i].area, want[i].area);
      EXPECT_EQ(got[i].mask.pixels, want[i].mask.pixels);
      EXPECT_EQ(got[i].velocity.x, want[i].velocity.x);
      EXPECT_EQ(got[i].velocity.y, want[i].velocity.y);
      EXPECT_EQ(got[i].stationary, want[i].stationary);
    }
  }
}

TEST(ShardwatchApi, NullTrackerIsHarmless) {
  LogCapture log;
  shardwatch_delete(nullptr);
  EXPECT_EQ(shardwatch_get_time(nullptr), 0u);
  EXPECT_TRUE(g_log.empty());
  shardwatch_reset(nullptr, 5);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0].level, LOGGER_ERROR);
}

// Frames that do not fit the tracker's frame (160 x 120 at (0, 0), level 0)
// in size, place, level or channels, and a negative noise level: refused
// with one logged error, and the tracker goes on as if the call had not
// happened.
TEST(ShardwatchApi, MisfitFramesAreRefusedAndChangeNothing) {
  struct Case {
    const char *name;
    int32_t iw, ih, ix, iy, ilevel; // image
    int32_t mw, mh, mx, my, mlevel; // motion mask
    int32_t mformat;
    int32_t noise;
    const char *message; // the start of the logged text
  };
  const char *const kImage = "Invalid image size or place";
  const char *const kMotion = "Invalid motion size or place";
  const int32_t M = IX_FORMAT_MONO;
  const Case cases[] = {
      {"10 x 10 frame", 10, 10, 0, 0, 0, 10, 10, 0, 0, 0, M, kOneGrey, kImage},
      {"640 x 480 frame", 640, 480, 0, 0, 0, 640, 480, 0, 0, 0, M, kOneGrey, kImage},
      {"1 x 1 frame", 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, M, kOneGrey, kImage},
      {"image one pixel narrower", 159, 120, 0, 0, 0, 159, 120, 0, 0, 0, M, kOneGrey, kImage},
      {"image placed near INT32_MAX", 160, 120, INT32_MAX - 100, 0, 0, 160, 120, INT32_MAX - 100, 0,
       0, M, kOneGrey, kImage},
      {"image moved back", 160, 120, -40, -30, 0, 160, 120, -40, -30, 0, M, kOneGrey, kImage},
      {"coarser image", 320, 240, 0, 0, 1, 320, 240, 0, 0, 1, M, kOneGrey, kImage},
      {"smaller motion", 160, 120, 0, 0, 0, 80, 60, 0, 0, 0, M, kOneGrey, kMotion},
      {"larger motion", 160, 120, 0, 0, 0, 320, 240, 0, 0, 0, M, kOneGrey, kMotion},
      {"motion moved in", 160, 120, 0, 0, 0, 160, 120, 40, 30, 0, M, kOneGrey, kMotion},
      {"motion far outside", 160, 120, 0, 0, 0, 160, 120, 5000, -5000, 0, M, kOneGrey, kMotion},
      {"empty motion", 160, 120, 0, 0, 0, 0, 0, 0, 0, 0, M, kOneGrey, kMotion},
      {"coarser motion", 160, 120, 0, 0, 0, 320, 240, 0, 0, 1, M, kOneGrey, kMotion},
      {"three-channel motion", 160, 120, 0, 0, 0, 160, 120, 0, 0, 0, IX_FORMAT_TRIPLE, kOneGrey,
       "Invalid image format on motion"},
      {"noise INT32_MIN", 160, 120, 0, 0, 0, 160, 120, 0, 0, 0, M, INT32_MIN,
       "Invalid noise level"},
      {"noise -1", 160, 120, 0, 0, 0, 160, 120, 0, 0, 0, M, -1, "Invalid noise level"},
  };
  constexpr int32_t kRefused = 8;
  constexpr int32_t kLast = 18;
  auto scene = [] {
    Scene s(160, 120, kOneGrey, 10);
    s.add_object(24, 18, {{2, 10, 50}, {kLast, 106, 50}});
    return s;
  };
  std::vector<Event> reference;
  {
    Scene s = scene();
    SceneRun run(s);
    run.run_to(kLast);
    reference = run.rec.events;
  }
  ASSERT_FALSE(reference.empty());
  // An image of w x h at `level` (a level-0 image of w x h made coarser),
  // set everywhere, placed at (x, y).
  auto make = [](int32_t format, int32_t type, int32_t w, int32_t h, int32_t x, int32_t y,
                 int32_t level, uint64_t time) {
    Image img(
        ix_image_create(time, format, type, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0));
    for (int32_t ch = 0; ch < ix_image_get_channels(img.get()); ++ch) {
      ix_logic_single(img.get(), ch, IX_LOGIC_CLEAR);
      ix_logic_single(img.get(), ch, IX_LOGIC_INVERT);
    }
    if (level > 0)
      img.reset(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + level, nullptr));
    ix_image_move(img.get(), x, y);
    return img;
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scene s = scene();
    SceneRun run(s);
    run.run_to(kRefused);
    const uint64_t time = shardwatch_get_time(run.tracker.get());
    const uint64_t t = run.time_of(kRefused) + kFramePeriod / 2;
    Image image = make(IX_FORMAT_MONO, IX_TYPE_UINT8, c.iw, c.ih, c.ix, c.iy, c.ilevel, t);
    Image motion = make(c.mformat, IX_TYPE_BINARY, c.mw, c.mh, c.mx, c.my, c.mlevel, t);
    ASSERT_NE(image, nullptr);
    ASSERT_NE(motion, nullptr);
    {
      LogCapture log;
      EXPECT_EQ(shardwatch_analyze(run.tracker.get(), image.get(), motion.get(), c.noise), 0);
      ASSERT_EQ(g_log.size(), 1u);
      EXPECT_EQ(g_log[0].level, LOGGER_ERROR);
      EXPECT_EQ(g_log[0].text.rfind(c.message, 0), 0u) << g_log[0].text;
    }
    EXPECT_EQ(shardwatch_get_time(run.tracker.get()), time);
    run.run_to(kLast);
    const std::vector<Event> &got = run.rec.events;
    ASSERT_EQ(got.size(), reference.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].kind, reference[i].kind) << i;
      EXPECT_EQ(got[i].frame, reference[i].frame) << i;
      EXPECT_EQ(got[i].id, reference[i].id) << i;
      EXPECT_EQ(got[i].area, reference[i].area) << i;
    }
  }
}

// ---- the bound on one frame's work ------------------------------------------------

TEST(ShardwatchLimits, ObjectLimitFollowsTheFrameSize) {
  struct Case {
    int32_t w, h, limit;
  };
  for (const Case &c : {Case{160, 120, 64}, Case{768, 576, 216}, Case{1920, 1080, 512},
                        Case{3840, 2160, 512}, Case{1, 1, 64}}) {
    EXPECT_EQ(sw_matcher_object_limit(c.w, c.h), c.limit) << c.w << "x" << c.h;
  }
}

// A field of 4 x 4 blobs every 6 px (520 at 160 x 120, against a limit of 64):
// no frame reports more objects than the limit, every frame is analysed, and
// the cut is logged once per episode of crowded frames.
TEST(ShardwatchLimits, CrowdedFramesAreCutToTheLimitAndLoggedOncePerEpisode) {
  constexpr int32_t kW = 160;
  constexpr int32_t kH = 120;
  const int32_t limit = sw_matcher_object_limit(kW, kH);
  Recorder rec;
  Tracker t = make_tracker(kW, kH, rec);
  ASSERT_NE(t, nullptr);
  auto field = [](int32_t shift, uint8_t on, uint8_t off) {
    Plane p(kW, kH, off);
    for (int32_t y = 0; y + 4 <= kH; y += 6)
      for (int32_t x = shift; x + 4 <= kW; x += 6)
        for (int32_t j = 0; j < 4; ++j)
          for (int32_t i = 0; i < 4; ++i)
            p.at(x + i, y + j) = on;
    return p;
  };
  LogCapture log;
  // Frames 0-7 crowded, 8-11 quiet, 12-15 crowded again.
  for (int32_t f = 0; f < 16; ++f) {
    const bool crowded = f < 8 || f >= 12;
    const uint64_t time = kStart + static_cast<uint64_t>(f) * kFramePeriod;
    Image grey = scene::to_image(field(f / 2 % 2, crowded ? 200 : 100, 100), time);
    Image motion = scene::to_image(field(f / 2 % 2, crowded ? 255 : 0, 0), time, IX_TYPE_BINARY);
    rec.frame = f;
    ASSERT_EQ(shardwatch_analyze(t.get(), grey.get(), motion.get(), kOneGrey), 1) << f;
    EXPECT_LE(t->tracks.count, limit) << f;
    if (f == 7) {
      EXPECT_GT(t->tracks.count, limit / 2); // the cut keeps a full set of tracks, not none
    }
  }
  std::vector<int32_t> per_frame(16, 0);
  for (const Event &e : rec.events)
    if (e.kind == Kind::Object)
      ++per_frame[static_cast<size_t>(e.frame)];
  for (int32_t f = 0; f < 16; ++f)
    EXPECT_LE(per_frame[static_cast<size_t>(f)], limit) << f;
  int32_t warnings = 0;
  for (const LogEntry &e : g_log)
    if (e.text.find("More than 64 objects") != std::string::npos) {
      ++warnings;
      EXPECT_EQ(e.level, LOGGER_WARNING);
    }
  EXPECT_EQ(warnings, 2);
}

} // namespace
