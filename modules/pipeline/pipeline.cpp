// The pipeline: the host-mask path and the frame cycle (see
// include/shardwatch/pipeline.h). The mask closing lives in
// pipeline_closing.cpp, the noise level in pipeline_noise.cpp, the built-in
// motion detector's part in pipeline_motion.cpp.
#include "pipeline.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "fx.h"
#include "ix.h"
#include "logger.h"
#include "pipeline_internal.h"

namespace swpipeline {

namespace {

int32_t isqrt(int64_t v) {
  return v <= 0 ? 0 : static_cast<int32_t>(fx_isqrt64(static_cast<uint64_t>(v)));
}

} // namespace

int32_t default_open_size(int32_t width, int32_t height) {
  // The largest 4:3 (or 3:4) frame inside the view: a wider or taller view
  // shows more of the scene beside, not larger people, and a square opening
  // must keep what is thin in either direction.
  const int64_t s = std::min(width, height), l = std::max(width, height);
  const int64_t area = std::min({s * l, s * s * 4 / 3, l * l * 3 / 4});
  const int64_t person_q8 = isqrt(area * 65536) / 19;
  // 2 floor(P / 24) + 1: the odd size nearest P / 12 (ties up).
  const int32_t odd = nearest_odd_q8(person_q8 / 12);
  return odd == 1 && person_q8 >= 12 * 256 ? 2 : odd;
}

int32_t nearest_odd_q8(int64_t v_q8) {
  // 2 floor(v / 2) + 1 is the odd number nearest to v (ties go up).
  return static_cast<int32_t>(2 * (std::max<int64_t>(0, v_q8) >> 9) + 1);
}

bool copy_plane(ix_image *img, const uint8_t *src, int32_t stride, uint64_t time, bool binary) {
  int32_t dst_stride = 0;
  uint8_t *dst = ix_image_write_pixels_c(img, 0, &dst_stride);
  if (dst == nullptr) {
    return false;
  }
  const auto w = static_cast<int32_t>(ix_image_get_width(img));
  const auto h = static_cast<int32_t>(ix_image_get_height(img));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t *in = src + static_cast<ptrdiff_t>(y) * stride;
    uint8_t *out = dst + static_cast<ptrdiff_t>(y) * dst_stride;
    if (binary) {
      for (int32_t x = 0; x < w; ++x) {
        out[x] = in[x] != 0 ? 255 : 0;
      }
    } else {
      std::memcpy(out, in, static_cast<size_t>(w));
    }
  }
  ix_image_set_time(img, time);
  return true;
}

int32_t run_frame(shardwatch_pipeline *p, const uint8_t *frame, int32_t stride, const uint8_t *mask,
                  int32_t mask_stride, int32_t noise, uint64_t time,
                  shardwatch_pipeline_frame *out) {
  if (out != nullptr) {
    *out = shardwatch_pipeline_frame{};
  }
  if (p->frames > 0 && time <= p->time) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_process",
                "Frame time does not increase; frame refused.");
    return 0;
  }
  if (!copy_plane(p->image, frame, stride, time, false)) {
    return 0;
  }
  int32_t mstride = 0;
  uint8_t *m = ix_image_write_pixels_c(p->motion, 0, &mstride);
  if (m == nullptr) {
    return 0;
  }
  if (p->config.mask_close_learn != 0 && p->closing.pad > 0) {
    // Once the refiner knows the person width at the middle row, a fifth
    // of it, odd, as the prior's P / 5 (pipeline.h).
    // Until then (and after a reset) the prior's.
    const int32_t learned = shardwatch_refine_typical_width(p->refine, p->height / 2, nullptr);
    p->closing.radius =
        learned > 0 ? std::min(p->closing.pad, nearest_odd_q8((int64_t{learned} << 8) / 5) / 2)
                    : p->closing.prior;
  }
  if (p->closing.radius > 0) {
    close_mask(&p->closing, mask, mask_stride, m, mstride); // the copy, closed
    ix_image_set_time(p->motion, time);
  } else if (!copy_plane(p->motion, mask, mask_stride, time, true)) {
    return 0;
  }
  if (p->config.measure_noise != 0) {
    noise = p->noise.measure(frame, stride, m, mstride, noise);
  }
  p->noise.level = noise;
  shardwatch_refine_begin(p->refine, time, p->image, p->motion, noise);
  const int32_t ok = shardwatch_analyze(p->tracker, p->image, p->motion, noise);
  const shardwatch_refine_object *objects = nullptr;
  const shardwatch_refine_event *events = nullptr;
  int32_t object_count = 0, event_count = 0;
  shardwatch_refine_end(p->refine, &objects, &object_count, &events, &event_count);
  if (ok == 0) {
    return 0;
  }
  p->time = time;
  ++p->frames;
  if (!p->ended_at_reset.empty()) {
    p->events.assign(p->ended_at_reset.begin(), p->ended_at_reset.end());
    p->events.insert(p->events.end(), events, events + event_count);
    p->ended_at_reset.clear();
    events = p->events.data();
    event_count = static_cast<int32_t>(p->events.size());
  }
  if (out != nullptr) {
    out->objects = objects;
    out->object_count = object_count;
    out->events = events;
    out->event_count = event_count;
  }
  return 1;
}

bool check_frame(const shardwatch_pipeline *p, const uint8_t *frame, int32_t stride,
                 const char *what) {
  if (p == nullptr || frame == nullptr || stride < p->width) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_process", "Invalid %s (null or stride %d < %d).",
                what, stride, p != nullptr ? p->width : 0);
    return false;
  }
  return true;
}

} // namespace swpipeline

using swpipeline::check_frame;

extern "C" {

void shardwatch_pipeline_get_default_config(int32_t width, int32_t height,
                                            shardwatch_pipeline_config *out) {
  if (out == nullptr || width <= 0 || height <= 0) {
    return;
  }
  shardwatch_pipeline_config c{};
  shardwatch_get_default_param(&c.tracker);
  // The view's mean side S = sqrt(width * height) px and the person prior
  // P = S / 19 px (pipeline.h), in Q8 so that the rounding below is exact.
  const int32_t side_q8 = swpipeline::isqrt(int64_t{width} * height * 65536);
  const int64_t person_q8 = side_q8 / 19;
  // A motion piece must survive an opening of a seventh of a person's width,
  // rounded down: rounding up would drop pieces as wide as that.
  c.tracker.min_size = std::max<int32_t>(2, static_cast<int32_t>((person_q8 / 7) >> 8));
  c.log_offset = 16;
  // Gaps up to a fifth of a person's width are joined: the nearest odd side.
  c.mask_close = swpipeline::nearest_odd_q8(person_q8 / 5);
  c.mask_close_learn = 1;
  c.measure_noise = 1;
  shardwatch_refine_get_default_config(width, height, &c.refine);
  // An id is reported once its mask covered P^2 / 2 px in a frame: the
  // head and shoulders of a person in mid-view, a third of one entering it;
  // a speck or a thin moving structure stays below.
  c.refine.confirm_area =
      static_cast<int32_t>(std::max<int64_t>(c.refine.confirm_area, (person_q8 * person_q8) >> 17));
  shardwatch_motion_get_default_config(width, height, &c.motion);
  c.motion.open_size = swpipeline::default_open_size(width, height);
  *out = c;
}

shardwatch_pipeline *shardwatch_pipeline_create(int32_t width, int32_t height,
                                                const shardwatch_pipeline_config *config) {
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_create", "Invalid frame size %dx%d.", width,
                height);
    return nullptr;
  }
  shardwatch_pipeline_config cfg{};
  shardwatch_pipeline_get_default_config(width, height, &cfg);
  if (config != nullptr) {
    cfg = *config;
  }
  if (cfg.mask_close < 0 || cfg.mask_close > 255 || cfg.log_offset < 0) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_create",
                "Invalid mask_close %d or log_offset %d.", cfg.mask_close, cfg.log_offset);
    return nullptr;
  }
  auto *p = new (std::nothrow) shardwatch_pipeline;
  if (p == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_create", "Out of memory.");
    return nullptr;
  }
  p->width = width;
  p->height = height;
  p->config = cfg;
  p->refine = shardwatch_refine_create(width, height, &cfg.refine);
  if (p->refine != nullptr) {
    p->tracker = shardwatch_create(width, height, cfg.log_offset, &shardwatch_refine_on_object,
                                   &shardwatch_refine_on_split, &shardwatch_refine_on_merge,
                                   &shardwatch_refine_on_delete, p->refine, &cfg.tracker);
  }
  const auto w = static_cast<uint32_t>(width), h = static_cast<uint32_t>(height);
  p->image = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, 0);
  p->motion = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0);
  bool ok = p->tracker != nullptr && p->image != nullptr && p->motion != nullptr;
  // A learned width may widen the closing up to side 2 mask_close + 1.
  const int32_t close_radius = cfg.mask_close > 1 ? cfg.mask_close / 2 : 0;
  ok = ok && p->closing.create(width, height, close_radius,
                               cfg.mask_close_learn != 0 && close_radius > 0 ? cfg.mask_close : 0);
  ok = ok && p->noise.create(width, height);
  ok = ok && swpipeline::create_motion(p);
  if (!ok) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_pipeline_create", "Cannot create its parts.");
    shardwatch_pipeline_delete(p);
    return nullptr;
  }
  return p;
}

void shardwatch_pipeline_delete(shardwatch_pipeline *p) {
  if (p == nullptr) {
    return;
  }
  swpipeline::delete_motion(p);
  shardwatch_delete(p->tracker);
  shardwatch_refine_delete(p->refine);
  ix_image_delete(p->image);
  ix_image_delete(p->motion);
  delete p;
}

void shardwatch_pipeline_reset(shardwatch_pipeline *p, uint64_t time) {
  if (p == nullptr) {
    return;
  }
  // The tracker's delete events go to the refiner, which ends every id it
  // reported (also those waiting for a take-up) and then forgets all; the
  // ENDED events come with the next frame.
  shardwatch_refine_begin(p->refine, time, nullptr, nullptr, 0);
  shardwatch_reset(p->tracker, time);
  shardwatch_refine_end_all(p->refine);
  const shardwatch_refine_event *events = nullptr;
  int32_t event_count = 0;
  shardwatch_refine_end(p->refine, nullptr, nullptr, &events, &event_count);
  for (int32_t i = 0; i < event_count; ++i) {
    if (events[i].type == SHARDWATCH_REFINE_ENDED) {
      p->ended_at_reset.push_back(events[i]);
    }
  }
  shardwatch_refine_reset(p->refine);
  swpipeline::reset_motion(p);
  p->noise.reset();
  p->time = time;
  p->frames = 0;
}

int32_t shardwatch_pipeline_process_mask(shardwatch_pipeline *p, const uint8_t *frame,
                                         int32_t stride, const uint8_t *mask, int32_t mask_stride,
                                         int32_t noise, uint64_t time,
                                         shardwatch_pipeline_frame *out) {
  if (out != nullptr) {
    *out = shardwatch_pipeline_frame{};
  }
  if (!check_frame(p, frame, stride, "frame") || !check_frame(p, mask, mask_stride, "mask")) {
    return 0;
  }
  return swpipeline::run_frame(p, frame, stride, mask, mask_stride, noise, time, out);
}

const uint8_t *shardwatch_pipeline_get_mask(const shardwatch_pipeline *p, int32_t index, int32_t *x,
                                            int32_t *y, int32_t *width, int32_t *height,
                                            int32_t *stride) {
  return p != nullptr ? shardwatch_refine_get_mask(p->refine, index, x, y, width, height, stride)
                      : nullptr;
}

int32_t shardwatch_pipeline_get_noise(const shardwatch_pipeline *p) {
  return p != nullptr ? p->noise.level : 0;
}

const shardwatch_refine *shardwatch_pipeline_get_refine(const shardwatch_pipeline *p) {
  return p != nullptr ? p->refine : nullptr;
}

} // extern "C"
