// libFuzzer harness for the motion detector and the noise estimate
// (shardwatch/motion.h).
//
// The input chooses the frame size (at most 80 x 60, sometimes invalid), the
// configuration (any value of every field, NaN and infinities for the
// shadow ratio), and then up to kMaxFrames steps: frames of fuzzer-chosen
// pixels (a base level plus bytes), sometimes of the wrong size, format, type
// or level, or null; timestamps that may stall, jump or go backwards; resets;
// and every mask goes through shardwatch_analyze, which pads it in place.
//
// Checked: a refused frame returns null and changes nothing that the host can
// see (the mask pointer and the background stay as they were); an accepted one
// returns the same bordered mask every time, binary, frame-sized at 0,0 with
// the frame's timestamp; the background stays frame-sized; the noise estimate
// is -1 exactly for what it refuses and otherwise within its range.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "ix.h"
#include "logger.h"
#include "shardwatch.h"
#include "shardwatch/motion.h"

namespace {

constexpr size_t kMaxInput = 8192;
constexpr int kMaxFrames = 40;
constexpr int32_t kMaxWidth = 80;
constexpr int32_t kMaxHeight = 60;

void check_mask(const ix_image *mask, int32_t w, int32_t h, uint64_t t) {
  FUZZ_CHECK(ix_image_get_type_c(mask, 0) == IX_TYPE_BINARY);
  FUZZ_CHECK(ix_image_get_width(mask) == static_cast<uint32_t>(w));
  FUZZ_CHECK(ix_image_get_height(mask) == static_cast<uint32_t>(h));
  FUZZ_CHECK(ix_image_get_xpos(mask) == 0 && ix_image_get_ypos(mask) == 0);
  FUZZ_CHECK(ix_image_get_time(mask) == t);
  FUZZ_CHECK(ix_image_get_padding(mask) >= 2);
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(mask, 0, &stride);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t v = p[static_cast<int64_t>(y) * stride + x];
      FUZZ_CHECK(v == 0 || v == 255);
    }
}

float pick_ratio(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
  case 0:
    return std::numeric_limits<float>::quiet_NaN();
  case 1:
    return std::numeric_limits<float>::infinity();
  case 2:
    return -1.0f;
  case 3:
    return 0.0f;
  default:
    return in.ConsumeFloatingPointInRange<float>(0.0f, 1.0f);
  }
}

ix_image *make_frame(FuzzedDataProvider &in, int32_t w, int32_t h, uint64_t t) {
  int32_t fw = w, fh = h, format = IX_FORMAT_MONO, type = IX_TYPE_UINT8;
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
  case 0:
    return nullptr;
  case 1:
    fw = in.ConsumeIntegralInRange<int32_t>(0, kMaxWidth + 1);
    break;
  case 2:
    fh = in.ConsumeIntegralInRange<int32_t>(0, kMaxHeight + 1);
    break;
  case 3:
    type = IX_TYPE_BINARY;
    break;
  case 4:
    format = IX_FORMAT_DUAL;
    break;
  default:
    break;
  }
  ix_image *f = ix_image_create(t, format, type, static_cast<uint32_t>(fw),
                                static_cast<uint32_t>(fh), in.ConsumeIntegralInRange<int>(0, 3));
  if (f == nullptr)
    return nullptr;
  int32_t stride = 0;
  uint8_t *p = ix_image_write_pixels_c(f, 0, &stride);
  const uint8_t base = in.ConsumeIntegral<uint8_t>();
  const int noise = in.ConsumeIntegralInRange<int>(0, 64);
  for (int32_t y = 0; y < fh; ++y)
    for (int32_t x = 0; x < fw; ++x) {
      const int v = base + (noise > 0 ? in.ConsumeIntegralInRange<int>(-noise, noise) : 0);
      p[static_cast<int64_t>(y) * stride + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  if (in.ConsumeIntegralInRange<int>(0, 15) == 0) {
    ix_image *coarse = ix_image_copy(f, IX_LEVEL_RELATIVE + 1, nullptr);
    ix_image_delete(f);
    return coarse;
  }
  ix_image_move(f, in.ConsumeIntegralInRange<int32_t>(-5, 5), in.ConsumeIntegralInRange<int32_t>(-5, 5));
  return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > kMaxInput)
    return 0;
  logger_reporter = quiet_reporter;
  FuzzedDataProvider in(data, size);
  const auto side = [&](int32_t max) {
    return pick_int(in, 1, max, [](FuzzedDataProvider &p) { return p.ConsumeIntegralInRange<int32_t>(-2, 0); });
  };
  const int32_t w = side(kMaxWidth), h = side(kMaxHeight);
  shardwatch_motion_config c;
  shardwatch_motion_get_default_config(w, h, &c);
  const auto small = [](FuzzedDataProvider &p) { return p.ConsumeIntegralInRange<int32_t>(-1, 3); };
  if (in.ConsumeBool()) {
    c.absorb_ms = pick_int(in, 1, 5000, small);
    c.warm_up_ms = pick_int(in, 0, 2000, small);
    c.gain = pick_int(in, 1, 8, small);
    c.min_threshold = pick_int(in, 0, 255, small);
    c.max_threshold = pick_int(in, 1, 255, small);
    c.shadow_ratio = pick_ratio(in);
    c.open_size = pick_int(in, 1, 9, small);
    c.close_size = pick_int(in, 1, 9, small);
    c.min_area = pick_int(in, 0, 50, small);
    c.method = pick_int(in, 0, 1, small); // either model, and bad values
  }
  shardwatch_motion *m = shardwatch_motion_create(w, h, in.ConsumeBool() ? &c : nullptr);
  const bool size_ok = w >= 1 && h >= 1 && w <= kMaxWidth && h <= kMaxHeight;
  if (m == nullptr) {
    // Only a bad size or a bad configuration may be refused.
    shardwatch_motion_delete(m);
    return 0;
  }
  FUZZ_CHECK(size_ok);
  shardwatch_tracker *tracker =
      shardwatch_create(w, h, 16, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  FUZZ_CHECK(shardwatch_motion_is_warm(m) == 0);
  const ix_image *mask = nullptr;
  uint64_t t = 1;
  uint64_t tracker_time = 0;
  for (int k = 0; k < kMaxFrames && in.remaining_bytes() > 0; ++k) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
      t = t > 1000 ? t - 1000 : 0; // backwards
      break;
    case 1:
      break; // stalls
    case 2:
      t += in.ConsumeIntegral<uint32_t>() * uint64_t{1000000}; // jumps
      break;
    default:
      t += 100000000;
    }
    if (in.ConsumeIntegralInRange<int>(0, 19) == 0) {
      shardwatch_motion_reset(m);
      FUZZ_CHECK(shardwatch_motion_is_warm(m) == 0);
    }
    ix_image *frame = make_frame(in, w, h, t);
    const int32_t noise = shardwatch_noise_estimate(frame);
    const bool grey = frame != nullptr && ix_image_get_format(frame) == IX_FORMAT_MONO &&
                      ix_image_get_type_c(frame, 0) == IX_TYPE_UINT8;
    FUZZ_CHECK(grey ? (noise >= 0 && noise <= 4080 * 13690) : noise == -1);
    const bool fits = grey && ix_image_get_lod(frame) == 0 &&
                      ix_image_get_width(frame) == static_cast<uint32_t>(w) &&
                      ix_image_get_height(frame) == static_cast<uint32_t>(h);
    std::vector<uint8_t> before(static_cast<size_t>(w) * h), after(before.size());
    const ix_image *bg = shardwatch_motion_get_background(m);
    FUZZ_CHECK(bg != nullptr && ix_image_get_width(bg) == static_cast<uint32_t>(w) &&
               ix_image_get_height(bg) == static_cast<uint32_t>(h));
    ix_image_export(bg, 0, before.data(), static_cast<size_t>(w));
    ix_image *out = shardwatch_motion_apply(m, frame);
    if (!fits) {
      FUZZ_CHECK(out == nullptr);
      ix_image_export(bg, 0, after.data(), static_cast<size_t>(w));
      FUZZ_CHECK(before == after);
    } else {
      FUZZ_CHECK(out != nullptr);
      FUZZ_CHECK(mask == nullptr || out == mask);
      mask = out;
      check_mask(out, w, h, t);
      if (tracker != nullptr && t > tracker_time) {
        ix_image_move(frame, 0, 0);
        shardwatch_analyze(tracker, frame, out, noise);
        tracker_time = t;
        FUZZ_CHECK(ix_image_get_width(out) == static_cast<uint32_t>(w));
      }
    }
    ix_image_delete(frame);
  }
  shardwatch_delete(tracker);
  shardwatch_motion_delete(m);
  return 0;
}
