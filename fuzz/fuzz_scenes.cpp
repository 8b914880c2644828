// Stateful libFuzzer harness: one to three trackers, frames up to 1280 x 720,
// many frames per input, and a check of the event sequence each host hears.
//
// The input is a compact description, not pixels: per tracker a frame size
// (a camera size or any size up to 1280 x 720) and optionally a parameter
// block; then up to kMaxSteps steps, each picking a tracker and an action:
//   - a frame of the tracker's scene: moving rectangles (that appear, stop,
//     turn and vanish) drawn into the grey frame and the motion mask, plus
//     optionally a field of small blobs (spacing, blob size, phase, region:
//     rain, snow, flicker) and a few stray motion pixels;
//   - a frame that does not fit (wrong size, place or level, a mask of
//     three channels, negative noise), which must be refused;
//   - a clock fault on the next frame: the timestamp repeats, is 0, goes back
//     or jumps ahead;
//   - a reset.
// After the steps every tracker sees a quiet tail (empty motion, the flat
// background, frames 4 s apart) long enough for stationary_max and the hold
// rules to end everything.
//
// Checks, aborting on a violation:
//   - a frame that fits, with noise >= 0, is analysed (1); one that does not
//     is refused (0) and leaves the time as it was;
//   - per host: no event names an id after its delete; an id is deleted at
//     most once and only if the host saw it; merge events name only ids the
//     host sees (a merge's result counts as seen from then on); a split's
//     parent is one the host sees; an id is seen at most
//     once per frame; a reset ends every object the host sees;
//   - after the quiet tail no object is left that the host was not told
//     ended (the vanished object is deleted within a bound);
//   - no frame takes more than kFrameSecondsMax of CPU time (a loose bound:
//     the sanitizers and coverage slow the library ten-fold).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "ix.h"
#include "logger.h"
#include "shardwatch.h"

namespace {

constexpr size_t kMaxInput = 16384;
constexpr int kMaxSteps = 300;
constexpr int kMaxTrackers = 3;
constexpr int32_t kMaxWidth = 1280;
constexpr int32_t kMaxHeight = 720;
constexpr int kMaxObjects = 6;
constexpr uint64_t kSecond = 1000000000ull;
constexpr double kFrameSecondsMax = 20.0;

// What one host knows from the events it heard.
struct Host {
  bool in_call = false;
  std::set<int32_t> seen;  // ids reported and not ended
  std::set<int32_t> ended; // ids deleted
  std::set<int32_t> frame; // ids seen in the current call
};

// FUZZ_TRACE=1 in the environment prints every event (for reading a finding).
const bool g_trace = std::getenv("FUZZ_TRACE") != nullptr;

void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
               int32_t stationary, void *user) {
  Host *h = static_cast<Host *>(user);
  if (g_trace)
    std::fprintf(stderr, "%p object %d\n", user, id);
  FUZZ_CHECK(h->in_call);
  FUZZ_CHECK(id > 0 && mask != nullptr && velocity != nullptr && stationary >= 0);
  FUZZ_CHECK(ix_image_get_type_c(mask, 0) == IX_TYPE_BINARY);
  FUZZ_CHECK(h->ended.count(id) == 0);    // no event after its delete
  FUZZ_CHECK(h->frame.insert(id).second); // once per frame
  h->seen.insert(id);
}

void trace_ids(const char *what, void *user, int32_t id, const int32_t *ids, int32_t count) {
  if (!g_trace)
    return;
  std::fprintf(stderr, "%p %s %d [", user, what, id);
  for (int32_t i = 0; i < count; ++i)
    std::fprintf(stderr, " %d", ids[i]);
  std::fprintf(stderr, " ]\n");
}

void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user) {
  Host *h = static_cast<Host *>(user);
  trace_ids("merge", user, id, ids, count);
  FUZZ_CHECK(h->in_call && id > 0 && ids != nullptr && count >= 2);
  FUZZ_CHECK(h->ended.count(id) == 0);
  for (int32_t i = 0; i < count; ++i)
    FUZZ_CHECK(h->seen.count(ids[i]) == 1); // merged ids are known to the host
  h->seen.insert(id);                       // the event names the result: the host knows it now
}

void on_split(int32_t id, const int32_t *ids, int32_t count, void *user) {
  Host *h = static_cast<Host *>(user);
  trace_ids("split", user, id, ids, count);
  FUZZ_CHECK(h->in_call && id > 0 && ids != nullptr && count >= 2);
  FUZZ_CHECK(h->seen.count(id) == 1); // the parent is known to the host
  for (int32_t i = 0; i < count; ++i)
    FUZZ_CHECK(ids[i] > 0 && h->ended.count(ids[i]) == 0);
}

void on_delete(int32_t id, void *user) {
  Host *h = static_cast<Host *>(user);
  if (g_trace)
    std::fprintf(stderr, "%p delete %d\n", user, id);
  FUZZ_CHECK(h->in_call && id > 0);
  FUZZ_CHECK(h->ended.insert(id).second); // deleted at most once
  FUZZ_CHECK(h->seen.erase(id) == 1);     // only ids the host saw
}

struct Box {
  int32_t x, y, w, h, vx, vy;
  uint8_t grey;
  bool shown;
};

struct Blobs {
  bool on = false;
  int32_t spacing = 6, size = 4, phase = 0;
  int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0; // region
};

// Grey and mask of the frame, as host buffers (stride = width).
struct Planes {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> grey, mask;
  void fill_rect(int32_t x, int32_t y, int32_t rw, int32_t rh, uint8_t g, bool motion) {
    const int32_t xa = std::max(0, x), ya = std::max(0, y);
    const auto xb = static_cast<int32_t>(std::min<int64_t>(w, int64_t(x) + rw));
    const auto yb = static_cast<int32_t>(std::min<int64_t>(h, int64_t(y) + rh));
    for (int32_t r = ya; r < yb; ++r) {
      std::memset(&grey[size_t(r) * size_t(w) + size_t(xa)], g, size_t(std::max(0, xb - xa)));
      if (motion)
        std::memset(&mask[size_t(r) * size_t(w) + size_t(xa)], 255, size_t(std::max(0, xb - xa)));
    }
  }
};

struct Camera {
  std::unique_ptr<Host> host;
  shardwatch_tracker *tracker = nullptr;
  int32_t w = 0, h = 0;
  float stationary_max = 30.0f;
  uint8_t background = 100;
  uint64_t time = 0; // the last timestamp handed in
  int pending = 0;   // clock fault for the next frame: 0 none, 1 repeat, 2 zero, 3 back, 4 jump
  std::vector<Box> boxes;
  Blobs blobs;
  Planes planes;
};

double cpu_seconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

class Session {
public:
  explicit Session(FuzzedDataProvider &in) : in_(in) {}
  ~Session() {
    for (Camera &c : cams_)
      shardwatch_delete(c.tracker);
  }

  void run() {
    const int n = in_.ConsumeIntegralInRange<int>(1, kMaxTrackers);
    for (int i = 0; i < n; ++i)
      if (!add_camera())
        return;
    for (int step = 0; step < kMaxSteps && in_.remaining_bytes() > 0; ++step) {
      Camera &c = cams_[in_.ConsumeIntegralInRange<size_t>(0, cams_.size() - 1)];
      switch (in_.ConsumeIntegralInRange<int>(0, 31)) {
      case 0:
        misfit(c);
        break;
      case 1:
        c.pending = in_.ConsumeIntegralInRange<int>(1, 4);
        break;
      case 2: {
        c.time = in_.ConsumeBool() ? c.time : in_.ConsumeIntegral<uint64_t>() >> 8;
        reset(c);
        break;
      }
      case 3:
        edit_scene(c);
        break;
      default:
        frame(c, false);
        break;
      }
    }
    for (Camera &c : cams_)
      quiet_tail(c);
  }

private:
  bool add_camera() {
    static const int32_t kSizes[][2] = {{64, 48},   {96, 72},   {160, 120}, {320, 240},
                                        {352, 288}, {640, 480}, {768, 576}, {1280, 720}};
    Camera c;
    // Mostly small frames (fast); sometimes a camera size, sometimes any.
    switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
    case 0: {
      const auto &s = kSizes[in_.ConsumeIntegralInRange<size_t>(0, 7)];
      c.w = s[0];
      c.h = s[1];
      break;
    }
    case 1:
      c.w = in_.ConsumeIntegralInRange<int32_t>(1, kMaxWidth);
      c.h = in_.ConsumeIntegralInRange<int32_t>(1, kMaxHeight);
      break;
    default:
      c.w = in_.ConsumeIntegralInRange<int32_t>(8, 160);
      c.h = in_.ConsumeIntegralInRange<int32_t>(8, 120);
      break;
    }
    shardwatch_param p;
    shardwatch_get_default_param(&p);
    if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
      p.min_size = in_.ConsumeIntegralInRange<int32_t>(-2, 12);
      p.amplification = in_.ConsumeIntegralInRange<int32_t>(-1, 6);
      p.stationary_max = in_.ConsumeFloatingPointInRange<float>(-1.0f, 40.0f);
      p.threshold = in_.ConsumeFloatingPointInRange<float>(-0.1f, 0.3f);
      p.silhouette_expand = in_.ConsumeFloatingPointInRange<float>(-0.1f, 0.5f);
    }
    c.stationary_max = std::max(0.0f, p.stationary_max);
    c.host = std::make_unique<Host>();
    c.tracker = shardwatch_create(c.w, c.h, in_.ConsumeIntegralInRange<int32_t>(-4, 64), on_object,
                                  on_split, on_merge, on_delete, c.host.get(), &p);
    FUZZ_CHECK(c.tracker != nullptr);
    c.background = in_.ConsumeIntegral<uint8_t>();
    c.time = in_.ConsumeIntegralInRange<uint64_t>(0, 1000) * kSecond / 10;
    c.planes.w = c.w;
    c.planes.h = c.h;
    c.planes.grey.assign(size_t(c.w) * size_t(c.h), c.background);
    c.planes.mask.assign(size_t(c.w) * size_t(c.h), 0);
    const int boxes = in_.ConsumeIntegralInRange<int>(0, kMaxObjects);
    for (int i = 0; i < boxes; ++i)
      c.boxes.push_back(new_box(c));
    cams_.push_back(std::move(c));
    return true;
  }

  Box new_box(const Camera &c) {
    Box b;
    b.w = in_.ConsumeIntegralInRange<int32_t>(1, std::max(2, c.w / 3));
    b.h = in_.ConsumeIntegralInRange<int32_t>(1, std::max(2, c.h / 3));
    b.x = in_.ConsumeIntegralInRange<int32_t>(-b.w, c.w);
    b.y = in_.ConsumeIntegralInRange<int32_t>(-b.h, c.h);
    b.vx = in_.ConsumeIntegralInRange<int32_t>(-8, 8);
    b.vy = in_.ConsumeIntegralInRange<int32_t>(-8, 8);
    b.grey = in_.ConsumeIntegral<uint8_t>();
    b.shown = true;
    return b;
  }

  void edit_scene(Camera &c) {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      if (c.boxes.size() < size_t(kMaxObjects))
        c.boxes.push_back(new_box(c));
      break;
    case 1: // an object vanishes or comes back
      if (!c.boxes.empty()) {
        Box &b = c.boxes[in_.ConsumeIntegralInRange<size_t>(0, c.boxes.size() - 1)];
        b.shown = !b.shown;
      }
      break;
    case 2: // it stops or turns
      if (!c.boxes.empty()) {
        Box &b = c.boxes[in_.ConsumeIntegralInRange<size_t>(0, c.boxes.size() - 1)];
        b.vx = in_.ConsumeIntegralInRange<int32_t>(-8, 8);
        b.vy = in_.ConsumeIntegralInRange<int32_t>(-8, 8);
      }
      break;
    default: { // a blob field starts, changes or stops
      Blobs &f = c.blobs;
      f.on = in_.ConsumeIntegralInRange<int>(0, 3) != 0;
      f.spacing = in_.ConsumeIntegralInRange<int32_t>(2, 16);
      f.size = in_.ConsumeIntegralInRange<int32_t>(1, f.spacing);
      f.phase = in_.ConsumeIntegralInRange<int32_t>(0, f.spacing - 1);
      f.x0 = in_.ConsumeIntegralInRange<int32_t>(0, c.w - 1);
      f.y0 = in_.ConsumeIntegralInRange<int32_t>(0, c.h - 1);
      f.x1 = in_.ConsumeBool() ? c.w : in_.ConsumeIntegralInRange<int32_t>(f.x0, c.w);
      f.y1 = in_.ConsumeBool() ? c.h : in_.ConsumeIntegralInRange<int32_t>(f.y0, c.h);
      break;
    }
    }
  }

  void draw(Camera &c, bool quiet) {
    Planes &p = c.planes;
    std::fill(p.grey.begin(), p.grey.end(), c.background);
    std::fill(p.mask.begin(), p.mask.end(), 0);
    if (quiet)
      return;
    for (Box &b : c.boxes) {
      b.x += b.vx;
      b.y += b.vy;
      if (b.shown)
        p.fill_rect(b.x, b.y, b.w, b.h, b.grey, b.vx != 0 || b.vy != 0);
    }
    const Blobs &f = c.blobs;
    if (f.on) {
      const int32_t shift = (f.phase + static_cast<int32_t>(c.time / (kSecond / 10))) % f.spacing;
      for (int32_t y = f.y0; y < f.y1; y += f.spacing)
        for (int32_t x = f.x0 + shift; x < f.x1; x += f.spacing)
          p.fill_rect(x, y, std::min(f.size, f.x1 - x), std::min(f.size, f.y1 - y),
                      static_cast<uint8_t>(c.background + 90), true);
    }
    const int stray = in_.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < stray; ++i) {
      const int32_t x = in_.ConsumeIntegralInRange<int32_t>(0, c.w - 1);
      const int32_t y = in_.ConsumeIntegralInRange<int32_t>(0, c.h - 1);
      p.fill_rect(x, y, in_.ConsumeIntegralInRange<int32_t>(1, 8),
                  in_.ConsumeIntegralInRange<int32_t>(1, 8), in_.ConsumeIntegral<uint8_t>(), true);
    }
  }

  uint64_t next_time(Camera &c, uint64_t period) {
    const int fault = c.pending;
    c.pending = 0;
    switch (fault) {
    case 1:
      return c.time;
    case 2:
      return 0;
    case 3:
      return c.time - std::min(c.time, in_.ConsumeIntegralInRange<uint64_t>(1, 3600) * kSecond);
    case 4:
      return c.time + in_.ConsumeIntegralInRange<uint64_t>(1, 3600) * kSecond;
    default:
      return c.time + period;
    }
  }

  int32_t call(Camera &c, const ix_image *image, ix_image *motion, int32_t noise) {
    c.host->in_call = true;
    c.host->frame.clear();
    const double start = cpu_seconds();
    const int32_t r = shardwatch_analyze(c.tracker, image, motion, noise);
    FUZZ_CHECK(cpu_seconds() - start < kFrameSecondsMax);
    c.host->in_call = false;
    return r;
  }

  void frame(Camera &c, bool quiet, uint64_t period = kSecond / 10) {
    const uint64_t t = next_time(c, period);
    draw(c, quiet);
    ix_image *image = ix_image_import(t, IX_FORMAT_MONO, IX_TYPE_UINT8, uint32_t(c.w),
                                      uint32_t(c.h), c.planes.grey.data(), size_t(c.w));
    ix_image *motion = ix_image_import(t, IX_FORMAT_MONO, IX_TYPE_BINARY, uint32_t(c.w),
                                       uint32_t(c.h), c.planes.mask.data(), size_t(c.w));
    FUZZ_CHECK(image != nullptr && motion != nullptr);
    const int32_t noise = quiet ? 65536 : in_.ConsumeIntegralInRange<int32_t>(0, 8 * 65536);
    FUZZ_CHECK(call(c, image, motion, noise) == 1);
    FUZZ_CHECK(shardwatch_get_time(c.tracker) == t);
    c.time = t;
    ix_image_delete(image);
    ix_image_delete(motion);
  }

  // A frame that does not fit the tracker: refused, the time unchanged.
  void misfit(Camera &c) {
    uint32_t iw = uint32_t(c.w), ih = uint32_t(c.h), mw = iw, mh = ih;
    int32_t ix = 0, iy = 0, mx = 0, my = 0, mformat = IX_FORMAT_MONO, noise = 65536;
    bool coarse = false;
    switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
    case 0:
      iw = mw = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxWidth);
      ih = mh = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxHeight);
      if (iw == uint32_t(c.w) && ih == uint32_t(c.h))
        iw = mw = iw + 1;
      break;
    case 1:
      mw = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxWidth);
      mh = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxHeight);
      if (mw == iw && mh == ih)
        mh = mh + 1;
      break;
    case 2:
      ix = mx = pick_int(in_, -4, 4, [](FuzzedDataProvider &) { return INT32_MAX - 2; });
      iy = my = in_.ConsumeIntegralInRange<int32_t>(1, 4);
      break;
    case 3:
      mx = in_.ConsumeIntegralInRange<int32_t>(1, 64);
      break;
    case 4:
      mformat = IX_FORMAT_TRIPLE;
      break;
    case 5:
      noise = pick_int(in_, INT32_MIN, -1, [](FuzzedDataProvider &) { return -1; });
      if (noise >= 0)
        noise = -1;
      break;
    default:
      coarse = true;
      break;
    }
    if (size_t(iw) * ih > size_t(kMaxWidth) * kMaxHeight ||
        size_t(mw) * mh > size_t(kMaxWidth) * kMaxHeight)
      return;
    ix_image *image = ix_image_create(c.time + kSecond, IX_FORMAT_MONO, IX_TYPE_UINT8, iw, ih, 0);
    ix_image *motion = ix_image_create(c.time + kSecond, mformat, IX_TYPE_BINARY, mw, mh, 0);
    FUZZ_CHECK(image != nullptr && motion != nullptr);
    for (int32_t ch = 0; ch < ix_image_get_channels(motion); ++ch)
      ix_logic_single(motion, ch, IX_LOGIC_CLEAR);
    ix_logic_single(image, 0, IX_LOGIC_CLEAR);
    if (coarse) {
      ix_image *a = ix_image_copy(image, IX_LEVEL_RELATIVE + 1, nullptr);
      ix_image *b = ix_image_copy(motion, IX_LEVEL_RELATIVE + 1, nullptr);
      ix_image_delete(image);
      ix_image_delete(motion);
      image = a;
      motion = b;
      FUZZ_CHECK(image != nullptr && motion != nullptr);
    }
    ix_image_move(image, ix, iy);
    ix_image_move(motion, mx, my);
    const uint64_t before = shardwatch_get_time(c.tracker);
    FUZZ_CHECK(call(c, image, motion, noise) == 0);
    FUZZ_CHECK(shardwatch_get_time(c.tracker) == before);
    FUZZ_CHECK(c.host->frame.empty());
    ix_image_delete(image);
    ix_image_delete(motion);
  }

  void reset(Camera &c) {
    c.host->in_call = true;
    shardwatch_reset(c.tracker, c.time);
    c.host->in_call = false;
    FUZZ_CHECK(c.host->seen.empty()); // every known object ended
    FUZZ_CHECK(shardwatch_get_time(c.tracker) == c.time);
  }

  // Empty motion over the flat background, frames 4 s apart: every object
  // ends within stationary_max plus the hold and presence rules' few seconds
  // (32 s of margin).
  void quiet_tail(Camera &c) {
    c.pending = 0;
    const int frames = 8 + static_cast<int>(c.stationary_max / 4.0f) + 1;
    for (int i = 0; i < frames; ++i)
      frame(c, true, 4 * kSecond);
    FUZZ_CHECK(c.host->seen.empty());
  }

  FuzzedDataProvider &in_;
  std::vector<Camera> cams_;
};

} // namespace

FUZZ_ENTRY_POINTS(Session, kMaxInput)
