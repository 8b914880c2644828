// End-to-end scenes for the public API: moving textured objects over a
// textured, noisy background, the motion mask taken as the thresholded
// difference of consecutive frames, every frame handed to shardwatch_analyze
// and every callback recorded as an event in the order it arrived.
//
// Built on scene_fixture.h (textures, shapes); everything here goes
// through include/shardwatch/shardwatch.h and the image layer only.
#ifndef E2E_SCENE_H
#define E2E_SCENE_H

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "ix.h"
#include "scene_fixture.h"
#include "shardwatch.h"

namespace e2e {

using scene::Image;
using scene::Plane;
using scene::Shape;

constexpr int32_t kOneGrey = 65536;             // Q16 grey level
constexpr uint64_t kStart = 1000000000ull;      // first frame at 1 s
constexpr uint64_t kFramePeriod = 100000000ull; // 10 frames per second
constexpr int32_t kFps = 10;
constexpr int32_t kMotionThreshold = 12; // grey levels of change that count as motion

// ---- recorded events -------------------------------------------------------

enum class Kind { Object, Split, Merge, Delete };

struct Event {
  Kind kind = Kind::Object;
  int32_t frame = 0; // index of the frame (or reset) that produced it
  int32_t id = 0;
  std::vector<int32_t> ids; // split and merge
  ix_rect rect = {0, 0, 0, 0};
  int32_t area = 0; // set pixels of the mask
  Plane mask;       // the mask's pixels (0 / 255), placed at rect
  shardwatch_velocity velocity = {0, 0};
  int32_t stationary = 0;
};

class Recorder {
public:
  std::vector<Event> events;
  int32_t frame = 0;

  std::vector<Event> of(Kind k) const {
    std::vector<Event> out;
    for (const Event &e : events)
      if (e.kind == k)
        out.push_back(e);
    return out;
  }
  std::vector<Event> objects_of(int32_t id) const {
    std::vector<Event> out;
    for (const Event &e : events)
      if (e.kind == Kind::Object && e.id == id)
        out.push_back(e);
    return out;
  }
  // Ids of every object event, in order of first appearance.
  std::vector<int32_t> object_ids() const {
    std::vector<int32_t> out;
    std::set<int32_t> seen;
    for (const Event &e : events)
      if (e.kind == Kind::Object && seen.insert(e.id).second)
        out.push_back(e.id);
    return out;
  }
  std::vector<int32_t> deleted_ids() const {
    std::vector<int32_t> out;
    for (const Event &e : events)
      if (e.kind == Kind::Delete)
        out.push_back(e.id);
    return out;
  }

  static void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *v,
                        int32_t stationary, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    Event e;
    e.kind = Kind::Object;
    e.frame = r->frame;
    e.id = id;
    e.rect = ix_image_get_rect(mask);
    e.area = ix_stat_single(mask, 0, IX_STAT_ANY);
    e.mask = Plane(static_cast<int32_t>(e.rect.width), static_cast<int32_t>(e.rect.height));
    if (!e.mask.pixels.empty())
      ix_image_export(mask, 0, e.mask.pixels.data(), e.rect.width);
    e.velocity = *v;
    e.stationary = stationary;
    r->events.push_back(e);
  }
  static void on_split(int32_t id, const int32_t *ids, int32_t count, void *user) {
    push_group(Kind::Split, id, ids, count, user);
  }
  static void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user) {
    push_group(Kind::Merge, id, ids, count, user);
  }
  static void on_delete(int32_t id, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    Event e;
    e.kind = Kind::Delete;
    e.frame = r->frame;
    e.id = id;
    r->events.push_back(e);
  }

private:
  static void push_group(Kind k, int32_t id, const int32_t *ids, int32_t count, void *user) {
    Recorder *r = static_cast<Recorder *>(user);
    Event e;
    e.kind = k;
    e.frame = r->frame;
    e.id = id;
    e.ids.assign(ids, ids + count);
    r->events.push_back(e);
  }
};

// ---- scene -----------------------------------------------------------------

// A point of an object's path: at frame `frame` its box's top left corner is
// at (x, y); in between, the position is interpolated linearly.
struct Waypoint {
  int32_t frame;
  int32_t x;
  int32_t y;
};

struct Mover {
  Shape shape; // mask at (0, 0); moved along the path when drawn
  Plane texture;
  std::vector<Waypoint> path; // by increasing frame; before / after: first / last
  int32_t first_frame = 0;    // drawn from this frame on (the scene is empty before)
  bool blinking = false;      // drawn on even frames only
  int32_t hidden_from = 0;    // not drawn in hidden_from <= frame < hidden_to
  int32_t hidden_to = 0;

  ix_point at(int32_t frame) const {
    if (frame <= path.front().frame)
      return {path.front().x, path.front().y};
    for (size_t i = 1; i < path.size(); ++i) {
      const Waypoint &a = path[i - 1];
      const Waypoint &b = path[i];
      if (frame <= b.frame) {
        const int64_t span = b.frame - a.frame;
        const int64_t t = frame - a.frame;
        const auto lerp = [&](int32_t p, int32_t q) {
          const int64_t d = static_cast<int64_t>(q - p) * t;
          return static_cast<int32_t>(p +
                                      (d >= 0 ? (d + span / 2) / span : -((-d + span / 2) / span)));
        };
        return {lerp(a.x, b.x), lerp(a.y, b.y)};
      }
    }
    return {path.back().x, path.back().y};
  }
  // The object's box in the frame at `frame` (not clipped).
  ix_rect rect(int32_t frame) const {
    const ix_point p = at(frame);
    return {p.x, p.y, static_cast<uint32_t>(shape.mask.width),
            static_cast<uint32_t>(shape.mask.height)};
  }
  // Pixels of the object inside a frame of w x h at `frame`.
  int64_t visible_area(int32_t frame, int32_t w, int32_t h) const {
    if (frame < first_frame)
      return 0;
    Shape s = shape;
    const ix_point p = at(frame);
    s.x = p.x;
    s.y = p.y;
    int64_t n = 0;
    for (int32_t j = 0; j < s.mask.height; ++j)
      for (int32_t i = 0; i < s.mask.width; ++i)
        if (s.mask.at(i, j) != 0 && s.x + i >= 0 && s.y + j >= 0 && s.x + i < w && s.y + j < h)
          ++n;
    return n;
  }
};

class Scene {
public:
  // A w x h scene whose background is smooth texture in 60..140 and whose
  // frames carry sensor noise of noise_q16 (standard deviation, Q16 grey).
  Scene(int32_t w, int32_t h, int32_t noise_q16, uint64_t seed)
      : width(w), height(h), noise(noise_q16), rng_(seed) {
    background = scene::value_noise(w, h, 60, 140, 16, rng_);
    set_noise(noise_q16);
  }

  // Sensor noise of standard deviation noise_q16 (Q16 grey levels). The
  // samples are drawn once into a table; every row of a frame reads it from
  // a random offset, which keeps HD frames cheap to make.
  void set_noise(int32_t noise_q16) {
    noise = noise_q16;
    noise_table_.assign(kNoiseTable, 0);
    for (int16_t &v : noise_table_) {
      const int64_t n = static_cast<int64_t>(rng_.normal_q16()) * noise_q16;
      v = static_cast<int16_t>(n >= 0 ? (n + (INT64_C(1) << 31)) >> 32
                                      : -((-n + (INT64_C(1) << 31)) >> 32));
    }
  }

  // Adds an elliptic object of w x h with a bright checker texture; objects
  // added later are drawn in front of earlier ones.
  Mover &add_object(int32_t w, int32_t h, std::vector<Waypoint> path, int32_t dark = 170,
                    int32_t bright = 230) {
    Mover m;
    m.first_frame = path.front().frame;
    m.shape = scene::ellipse(0, 0, w, h);
    m.texture = scene::checker_texture(w, h, 6, dark, bright, 8, 3, rng_);
    m.path = std::move(path);
    movers.push_back(std::move(m));
    return movers.back();
  }

  Plane render(int32_t frame) {
    Plane p = background;
    for (const Mover &m : movers) {
      if (frame < m.first_frame || (m.blinking && frame % 2 != 0) ||
          (frame >= m.hidden_from && frame < m.hidden_to))
        continue;
      Shape s = m.shape;
      const ix_point at = m.at(frame);
      s.x = at.x;
      s.y = at.y;
      scene::paste(p, m.texture, s);
    }
    if (noise != 0)
      for (int32_t y = 0; y < height; ++y) {
        const size_t off = static_cast<size_t>(rng_.next() % (kNoiseTable - width));
        const int16_t *n = noise_table_.data() + off;
        uint8_t *row = p.pixels.data() + static_cast<size_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
          const int32_t v = row[x] + n[x];
          row[x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
      }
    return p;
  }

  int32_t width;
  int32_t height;
  int32_t noise;
  Plane background;
  std::deque<Mover> movers; // a deque: references to earlier objects stay valid

private:
  static constexpr size_t kNoiseTable = 1 << 16;
  scene::Rng rng_;
  std::vector<int16_t> noise_table_;
};

// ---- running a tracker -----------------------------------------------------

struct TrackerDeleter {
  void operator()(shardwatch_tracker *t) const { shardwatch_delete(t); }
};
using Tracker = std::unique_ptr<shardwatch_tracker, TrackerDeleter>;

// A tracker reporting into rec; without the object callback when
// `object_events` is false (the other three stay).
inline Tracker make_tracker(int32_t w, int32_t h, Recorder &rec,
                            const shardwatch_param *param = nullptr, bool object_events = true) {
  return Tracker(shardwatch_create(w, h, 32, object_events ? Recorder::on_object : nullptr,
                                   Recorder::on_split, Recorder::on_merge, Recorder::on_delete,
                                   &rec, param));
}

// Binary motion mask: pixels whose grey level changed by more than
// `threshold` since the previous frame (none for the first frame).
inline Plane motion_plane(const Plane &cur, const Plane *prev, int32_t threshold) {
  Plane m(cur.width, cur.height, 0);
  if (prev == nullptr)
    return m;
  const uint8_t *a = cur.pixels.data();
  const uint8_t *b = prev->pixels.data();
  uint8_t *out = m.pixels.data();
  for (size_t i = 0, n = m.pixels.size(); i < n; ++i) {
    const int32_t d = a[i] - b[i];
    out[i] = d > threshold || -d > threshold ? 255 : 0;
  }
  return m;
}

// Feeds a scene's frames to a tracker and records its events.
class SceneRun {
public:
  explicit SceneRun(Scene &s, const shardwatch_param *param = nullptr, bool object_events = true)
      : scene_(s) {
    tracker = make_tracker(s.width, s.height, rec, param, object_events);
  }

  uint64_t time_of(int32_t frame) const {
    return kStart + static_cast<uint64_t>(frame) * kFramePeriod;
  }

  // Analyses the next frame; returns shardwatch_analyze's result.
  int32_t step() {
    Plane cur = scene_.render(next_);
    Plane motion = motion_plane(cur, have_prev_ ? &prev_ : nullptr, kMotionThreshold);
    if (edit_motion)
      edit_motion(next_, motion);
    const uint64_t time = timestamp ? timestamp(next_) : time_of(next_);
    Image img = scene::to_image(cur, time);
    Image mot = scene::to_image(motion, time, IX_TYPE_BINARY);
    rec.frame = next_;
    motion_pixels.push_back(ix_stat_single(mot.get(), 0, IX_STAT_ANY));
    const int32_t r = shardwatch_analyze(tracker.get(), img.get(), mot.get(), scene_.noise);
    prev_ = std::move(cur);
    last_motion = std::move(motion);
    have_prev_ = true;
    ++next_;
    return r;
  }
  // Analyses frames up to and including `last`.
  void run_to(int32_t last) {
    while (next_ <= last)
      step();
  }
  // Analyses frames until one brings a delete event, or up to `last`; then
  // `more` frames after it. Returns whether a delete came.
  bool run_until_delete(int32_t last, int32_t more) {
    const size_t deletes = rec.of(Kind::Delete).size();
    while (next_ <= last && rec.of(Kind::Delete).size() == deletes)
      step();
    const bool came = rec.of(Kind::Delete).size() > deletes;
    for (int32_t i = 0; i < more; ++i)
      step();
    return came;
  }
  void reset() {
    rec.frame = next_;
    shardwatch_reset(tracker.get(), time_of(next_) - kFramePeriod / 2);
  }
  int32_t next_frame() const { return next_; }

  Recorder rec;
  Tracker tracker;
  std::vector<int32_t> motion_pixels; // set pixels of each frame's motion mask
  Plane last_motion;                  // the motion mask of the frame analysed last
  // Changes a frame's motion mask before it is analysed (a motion detector's
  // own mistakes).
  std::function<void(int32_t frame, Plane &motion)> edit_motion;
  // The timestamp a frame carries (a camera's clock); time_of when unset.
  std::function<uint64_t(int32_t frame)> timestamp;

private:
  Scene &scene_;
  int32_t next_ = 0;
  Plane prev_;
  bool have_prev_ = false;
};

// Sets the image layer's debug flag for one scope.
class DebugFlag {
public:
  explicit DebugFlag(uint8_t on) : saved_(ix_watch_debug) { ix_watch_debug = on; }
  ~DebugFlag() { ix_watch_debug = saved_; }
  DebugFlag(const DebugFlag &) = delete;
  DebugFlag &operator=(const DebugFlag &) = delete;

private:
  uint8_t saved_;
};

// ---- geometry helpers ------------------------------------------------------

inline int64_t overlap(const ix_rect &a, const ix_rect &b) {
  const int64_t x0 = a.x > b.x ? a.x : b.x;
  const int64_t y0 = a.y > b.y ? a.y : b.y;
  const int64_t ax1 = static_cast<int64_t>(a.x) + a.width,
                bx1 = static_cast<int64_t>(b.x) + b.width;
  const int64_t ay1 = static_cast<int64_t>(a.y) + a.height,
                by1 = static_cast<int64_t>(b.y) + b.height;
  const int64_t x1 = ax1 < bx1 ? ax1 : bx1;
  const int64_t y1 = ay1 < by1 ? ay1 : by1;
  return x1 > x0 && y1 > y0 ? (x1 - x0) * (y1 - y0) : 0;
}

// Intersection over union of two rectangles, in 1/100.
inline int64_t iou_percent(const ix_rect &a, const ix_rect &b) {
  const int64_t i = overlap(a, b);
  const int64_t u =
      static_cast<int64_t>(a.width) * a.height + static_cast<int64_t>(b.width) * b.height - i;
  return u > 0 ? i * 100 / u : 0;
}

} // namespace e2e

#endif
