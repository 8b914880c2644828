// libFuzzer harness for the public tracker API (shardwatch.h).
//
// The input chooses the frame size (at most 96 x 72, sometimes invalid), the
// parameter block (including NaN, infinities, negative and huge values), the
// debug setting, and then up to kMaxFrames steps: frames built from a few
// moving rectangles plus fuzzer-chosen pixels, with motion masks that are
// sometimes of the wrong size, place, format or type, or null; timestamps that
// may stall, jump or go backwards; noise levels of any value; resets.
//
// The callbacks check what they receive and abort on a violation; the
// harness checks the timestamp contract of shardwatch_analyze and
// shardwatch_reset.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "ix.h"
#include "logger.h"
#include "shardwatch.h"

namespace {

constexpr size_t kMaxInput = 8192;
// This is a ceiling only: run() also stops stepping as soon as the input bytes are used up.
constexpr int kMaxFrames = 40;
constexpr int32_t kMaxWidth = 96;
constexpr int32_t kMaxHeight = 72;
constexpr int kMaxObjects = 4;

// The tracker gets a pointer to this as user_data. in_call is true only around shardwatch_reset
// and shardwatch_analyze, so a callback arriving at another moment, such as during creation or
// deletion, aborts.
struct Host {
  bool in_call = false;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t events = 0;
};

void check_binary_mask(const ix_image *mask) {
  FUZZ_CHECK(mask != nullptr);
  FUZZ_CHECK(ix_image_get_type_c(mask, 0) == IX_TYPE_BINARY);
  const uint32_t w = ix_image_get_width(mask);
  const uint32_t h = ix_image_get_height(mask);
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(mask, 0, &stride);
  // An empty mask has no pixels to look at, so it passes without a demand on the pointer or the
  // stride.
  if (w == 0 || h == 0)
    return;
  // The sign test must come before the cast: a stride of -1 would turn into 4294967295 and pass
  // the width comparison.
  FUZZ_CHECK(p != nullptr && stride >= 0 && uint32_t(stride) >= w);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = p[size_t(y) * size_t(stride) + x];
      FUZZ_CHECK(v == 0 || v == 255);
    }
}

void on_object(int32_t id, const ix_image *mask, const shardwatch_velocity *velocity,
               int32_t stationary, void *user_data) {
  Host *host = static_cast<Host *>(user_data);
  FUZZ_CHECK(host != nullptr && host->in_call);
  FUZZ_CHECK(id > 0);
  FUZZ_CHECK(velocity != nullptr);
  FUZZ_CHECK(stationary >= 0);
  check_binary_mask(mask);
  ++host->events;
}

// Shared by splits and merges, which both have to name at least two objects besides id. The null
// test precedes the loop that reads ids.
void check_ids(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  Host *host = static_cast<Host *>(user_data);
  FUZZ_CHECK(host != nullptr && host->in_call);
  FUZZ_CHECK(id > 0);
  FUZZ_CHECK(count >= 2);
  FUZZ_CHECK(ids != nullptr);
  for (int32_t i = 0; i < count; ++i)
    FUZZ_CHECK(ids[i] > 0);
  ++host->events;
}

void on_split(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  check_ids(id, ids, count, user_data);
}

void on_merge(int32_t id, const int32_t *ids, int32_t count, void *user_data) {
  check_ids(id, ids, count, user_data);
}

void on_delete(int32_t id, void *user_data) {
  Host *host = static_cast<Host *>(user_data);
  FUZZ_CHECK(host != nullptr && host->in_call);
  FUZZ_CHECK(id > 0);
  ++host->events;
}

// Nine of the sixteen draws give a special value; the other seven scale normal by 0 to 4, so a
// normal of 0.5 yields 0 to 2. FuzzedDataProvider returns the lower bound once its bytes run out,
// so an exhausted input yields NaN here.
float pick_float(FuzzedDataProvider &in, float normal) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
  case 0:
    return std::numeric_limits<float>::quiet_NaN();
  case 1:
    return std::numeric_limits<float>::infinity();
  case 2:
    return -std::numeric_limits<float>::infinity();
  case 3:
    return -normal;
  case 4:
    return 0.0f;
  case 5:
    return std::numeric_limits<float>::max();
  case 6:
    return in.ConsumeFloatingPoint<float>();
  case 7:
    return std::numeric_limits<float>::denorm_min();
  case 8:
    return 1e12f;
  default:
    return normal * in.ConsumeFloatingPointInRange<float>(0.0f, 4.0f);
  }
}

// The special value is a fixed -1, which takes no input bytes. The result can lie outside lo and
// hi, so callers must not treat them as bounds.
int32_t pick_int(FuzzedDataProvider &in, int32_t lo, int32_t hi) {
  return ::pick_int(in, lo, hi, [](FuzzedDataProvider &) { return -1; });
}

struct Object {
  int32_t x, y, w, h, vx, vy;
  uint8_t grey;
};

// Turns one input into the whole life of one tracker. Every choice is drawn from in_ in sequence,
// so the same bytes replay the same run, and adding or removing a draw changes what the later
// bytes of saved inputs mean.
class Session {
public:
  explicit Session(FuzzedDataProvider &in) : in_(in) {}

  void run() {
    ix_watch_debug = in_.ConsumeBool() ? 1 : 0;
    int32_t w = in_.ConsumeIntegralInRange<int32_t>(1, kMaxWidth);
    int32_t h = in_.ConsumeIntegralInRange<int32_t>(1, kMaxHeight);
    // An empty input lands here: each draw returns its lower bound, so this one is 0, pick_int
    // takes its case 0, and both sizes become the int32 minimum.
    if (in_.ConsumeIntegralInRange<int>(0, 31) == 0) {
      // Invalid sizes must give null.
      w = pick_int(in_, -5, 0);
      h = pick_int(in_, -5, 0);
    }
    shardwatch_param param;
    // The defaults must be loaded first, because the picks below scale the values already in
    // param. A run passes null, the plain defaults or altered values, depending on use_param and
    // the draw after it.
    shardwatch_get_default_param(&param);
    const bool use_param = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
    if (use_param && in_.ConsumeBool()) {
      param.log_scaling = in_.ConsumeIntegral<uint8_t>();
      param.threshold = pick_float(in_, param.threshold);
      param.threshold_greedy = pick_float(in_, param.threshold_greedy);
      param.threshold_edges = pick_float(in_, param.threshold_edges);
      param.threshold_noise = pick_float(in_, param.threshold_noise);
      param.min_size = pick_int(in_, 0, 20);
      param.amplification = pick_int(in_, 0, 8);
      param.stationary_max = pick_float(in_, param.stationary_max);
      param.silhouette_expand = pick_float(in_, param.silhouette_expand);
    }
    const int32_t log_offset = pick_int(in_, 0, 64);
    const bool callbacks = in_.ConsumeIntegralInRange<int>(0, 7) != 0;
    host_.width = w;
    host_.height = h;
    shardwatch_tracker *tracker =
        shardwatch_create(w, h, log_offset, callbacks ? on_object : nullptr,
                          callbacks ? on_split : nullptr, callbacks ? on_merge : nullptr,
                          callbacks ? on_delete : nullptr, &host_, use_param ? &param : nullptr);
    // The sizes themselves are tested, not the branch taken above, since pick_int may return a
    // positive number there too. A null tracker for positive sizes is accepted and takes the path
    // below.
    if (w <= 0 || h <= 0)
      FUZZ_CHECK(tracker == nullptr);
    if (tracker == nullptr) {
      // Null is accepted everywhere.
      shardwatch_reset(nullptr, 1);
      FUZZ_CHECK(shardwatch_get_time(nullptr) == 0);
      FUZZ_CHECK(shardwatch_analyze(nullptr, nullptr, nullptr, 0) == 0);
      shardwatch_delete(nullptr);
      return;
    }

    const int n_objects = in_.ConsumeIntegralInRange<int>(0, kMaxObjects);
    for (int i = 0; i < n_objects; ++i) {
      Object o;
      // Objects may start up to 20 pixels off the frame and move at most 6 per step, so 40 steps
      // shift them by at most 240 pixels; they can enter, leave and cross one another.
      o.x = in_.ConsumeIntegralInRange<int32_t>(-20, w + 20);
      o.y = in_.ConsumeIntegralInRange<int32_t>(-20, h + 20);
      o.w = in_.ConsumeIntegralInRange<int32_t>(1, 30);
      o.h = in_.ConsumeIntegralInRange<int32_t>(1, 30);
      o.vx = in_.ConsumeIntegralInRange<int32_t>(-6, 6);
      o.vy = in_.ConsumeIntegralInRange<int32_t>(-6, 6);
      o.grey = in_.ConsumeIntegral<uint8_t>();
      objects_.push_back(o);
    }
    background_ = in_.ConsumeIntegral<uint8_t>();

    uint64_t time = in_.ConsumeIntegralInRange<uint64_t>(0, 1000000000);
    for (int frame = 0; frame < kMaxFrames && in_.remaining_bytes() > 0; ++frame) {
      switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
      case 0: {
        // About half of the resets keep the current time; the others jump to an arbitrary one.
        // Either way the tracker must report exactly the value it was given.
        const uint64_t t = in_.ConsumeBool() ? in_.ConsumeIntegral<uint64_t>() : time;
        host_.in_call = true;
        shardwatch_reset(tracker, t);
        host_.in_call = false;
        FUZZ_CHECK(shardwatch_get_time(tracker) == t);
        time = t;
        break;
      }
      default:
        // This clock belongs to the harness and advances even when the tracker refuses the frame,
        // so it can differ from shardwatch_get_time.
        time = next_time(time);
        analyze(tracker, w, h, time);
        break;
      }
      // Objects move after resets as well, so the first frame after one shows them displaced.
      for (Object &o : objects_) {
        o.x += o.vx;
        o.y += o.vy;
      }
    }
    // in_call is false here, so a callback raised by the deletion aborts the run.
    shardwatch_delete(tracker);
  }

private:
  uint64_t next_time(uint64_t t) {
    switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
    case 0:
      return t; // same timestamp again
    case 1:
      // Unsigned subtraction wraps by definition: 5 - 10 becomes 2^64 - 5, a timestamp far in the
      // future.
      return t - in_.ConsumeIntegralInRange<uint64_t>(1, 1000000000); // backwards (may wrap)
    case 2:
      return in_.ConsumeIntegral<uint64_t>();
    case 3:
      return t + in_.ConsumeIntegralInRange<uint64_t>(1000000000, 100000000000000);
    default:
      // The usual step is 10 to 200 ms in nanoseconds; case 3 above leaps from one second to
      // 100000 seconds.
      return t + in_.ConsumeIntegralInRange<uint64_t>(10000000, 200000000);
    }
  }

  // A mono image of w x h: background, the objects drawn in, and a few bytes
  // from the input.
  ix_image *draw(int32_t format, int32_t type, uint32_t w, uint32_t h, bool mask, uint64_t time) {
    ix_image *img = ix_image_create(time, format, type, w, h, 0);
    if (img == nullptr)
      return nullptr;
    const int32_t full = 65536;
    // Multiplying a grey byte by 257 gives a Q16 value that converts back to the same byte: 128 *
    // 257 = 32896, and (32896 * 255 + 32768) >> 16 = 128. A mask skips this fill and keeps the
    // zeros from creation.
    if (!mask)
      ix_image_set_rect(img, 0, nullptr, background_ * 257);
    // Image and mask draw the same rectangles, so motion lies where the objects are until the
    // edits below, drawn separately for each, make them differ. Where objects overlap, the later
    // one wins.
    for (const Object &o : objects_) {
      ix_rect r{o.x, o.y, uint32_t(o.w), uint32_t(o.h)};
      ix_image_set_rect(img, 0, &r, mask ? full : o.grey * 257);
    }
    const int edits = in_.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < edits && w > 0 && h > 0; ++i) {
      if (in_.ConsumeBool()) {
        // Initializers in braces are evaluated left to right, which fixes which bytes become which
        // field. The rectangle may overrun the image: in a width of 96, x = 90 with width 20 draws
        // only 6 columns.
        ix_rect r{in_.ConsumeIntegralInRange<int32_t>(-4, int32_t(w)),
                  in_.ConsumeIntegralInRange<int32_t>(-4, int32_t(h)),
                  in_.ConsumeIntegralInRange<uint32_t>(0, w),
                  in_.ConsumeIntegralInRange<uint32_t>(0, h)};
        ix_image_set_rect(img, 0, &r, in_.ConsumeIntegralInRange<int32_t>(0, full));
      } else {
        ix_image_set_line(img, 0, in_.ConsumeIntegralInRange<int32_t>(-2, int32_t(w) + 2),
                          in_.ConsumeIntegralInRange<int32_t>(-2, int32_t(h) + 2),
                          in_.ConsumeIntegralInRange<int32_t>(-2, int32_t(w) + 2),
                          in_.ConsumeIntegralInRange<int32_t>(-2, int32_t(h) + 2),
                          in_.ConsumeIntegralInRange<int32_t>(0, full));
      }
    }
    return img;
  }

  // Six of the 24 draws each alter one property or give null; the other 18 leave the frame
  // matching the tracker. The caller owns the result and must expect null.
  ix_image *make_frame(int32_t w, int32_t h, bool mask, uint64_t time) {
    int32_t format = IX_FORMAT_MONO;
    int32_t type = mask ? IX_TYPE_BINARY : IX_TYPE_UINT8;
    uint32_t fw = uint32_t(w), fh = uint32_t(h);
    int32_t x = 0, y = 0;
    int64_t image_time = int64_t(time);
    switch (in_.ConsumeIntegralInRange<int>(0, 23)) {
    case 0:
      return nullptr;
    case 1:
      format = in_.ConsumeBool() ? IX_FORMAT_DUAL : IX_FORMAT_TRIPLE;
      break;
    case 2:
      type = mask ? IX_TYPE_UINT8 : IX_TYPE_BINARY;
      break;
    case 3:
      // The range includes 0 and the correct size, so this can produce an empty frame, a smaller
      // or larger one, or by chance a valid one.
      fw = uint32_t(in_.ConsumeIntegralInRange<int32_t>(0, w + 2));
      fh = uint32_t(in_.ConsumeIntegralInRange<int32_t>(0, h + 2));
      break;
    case 4:
      x = pick_int(in_, -3, 3);
      y = pick_int(in_, -3, 3);
      break;
    case 5:
      // Image and mask are made by separate calls, so this can give the two different timestamps.
      image_time = int64_t(in_.ConsumeIntegral<uint64_t>());
      break;
    default:
      break;
    }
    ix_image *img = draw(format, type, fw, fh, mask, uint64_t(image_time));
    if (img != nullptr) {
      ix_image_move(img, x, y);
      if (in_.ConsumeIntegralInRange<int>(0, 31) == 0) {
        // A coarser level of a valid frame.
        ix_image *coarse = ix_image_copy(img, IX_LEVEL_RELATIVE + 1, nullptr);
        // The finer image is released only after the copy has been made from it. If the copy
        // failed, null is returned like any other missing frame.
        ix_image_delete(img);
        img = coarse;
      }
    }
    return img;
  }

  void analyze(shardwatch_tracker *tracker, int32_t w, int32_t h, uint64_t time) {
    ix_image *image = make_frame(w, h, false, time);
    ix_image *motion = make_frame(w, h, true, time);
    // Padding can make the row stride larger than the width, which exercises code that must step
    // by stride. 64 is the most ix_image_pad accepts.
    if (motion != nullptr && in_.ConsumeIntegralInRange<int>(0, 15) == 0)
      ix_image_pad(motion, 0, IX_PAD_ZERO, in_.ConsumeIntegralInRange<int32_t>(0, 64));
    int32_t noise;
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      noise = pick_int(in_, -65536, 0);
      break;
    case 1:
      noise = pick_int(in_, 0, 255 * 65536);
      break;
    default:
      noise = in_.ConsumeIntegralInRange<int32_t>(0, 8 * 65536);
      break;
    }
    // Read before the call, because a refused frame must leave the tracker's time exactly as it
    // was.
    const uint64_t before = shardwatch_get_time(tracker);
    host_.in_call = true;
    const int32_t ok = shardwatch_analyze(tracker, image, motion, noise);
    host_.in_call = false;
    FUZZ_CHECK(ok == 0 || ok == 1);
    if (ok == 1) {
      FUZZ_CHECK(image != nullptr && motion != nullptr);
      // The comparison uses the image's own timestamp, since make_frame may have replaced the time
      // passed in.
      FUZZ_CHECK(shardwatch_get_time(tracker) == ix_image_get_time(image));
    } else {
      FUZZ_CHECK(shardwatch_get_time(tracker) == before);
    }
    // The images still belong to the harness after the call and are released only once the checks
    // have read the timestamp. Null frames need no test here.
    ix_image_delete(image);
    ix_image_delete(motion);
  }

  // Only a reference: the provider lives in run_input and must outlive the session.
  FuzzedDataProvider &in_;
  // The tracker holds this member's address, so the session must stay in place until the tracker
  // is deleted.
  Host host_;
  std::vector<Object> objects_;
  uint8_t background_ = 0;
};

} // namespace

// This has to stay outside the unnamed namespace, whose names have internal linkage, because
// libFuzzer finds both functions at link time.
FUZZ_ENTRY_POINTS(Session, kMaxInput)
