#include "sw_model.h"

#include <cstdlib>
#include <cstring>

#include "fx.h"
#include "sw_fixed.h"
#include "sw_renderer.h"
#include "sw_tools.h"

namespace {

constexpr int32_t kAreaSmoothing = 205;   // Q12 step toward a new area (0.05)
constexpr int32_t kHoldMax = 2048;        // Q12 s an unseen object keeps its mask (0.5 s)
constexpr int32_t kOneThird = 1365;       // Q12 1/3 (rounded down): a cube root's exponent
constexpr int32_t kMissingDamping = 2048; // Q12 0.5: a missing object coasts at half speed

// An area in pixels as a Q12 value; areas of 2^19 pixels and more no longer
// fit int32 in Q12 and saturate instead of wrapping.
int32_t area_q12(int32_t area) {
  return q_sat32(static_cast<int64_t>(area) * 4096);
}

void release_crops(ix_image **crops, int32_t count) {
  if (crops != nullptr) {
    for (int32_t i = 0; i < count; ++i) {
      ix_image_delete(crops[i]);
    }
  }
  std::free(crops);
}

int64_t magnitude(int64_t v) {
  return v < 0 ? -v : v;
}

// The model's shift in one coordinate: the alignment when it moves less
// than the area-weighted centroid displacement, else that displacement.
int32_t choose_shift(int32_t align, int32_t displacement) {
  return magnitude(align) < magnitude(displacement) ? align : displacement;
}

// Q12 share of the model's rectangle that n pixels cover. The divisor is
// formed in 64 bits so that frames of 2^19 pixels and more stay exact.
int32_t coverage_of(const sw_model *model, int32_t n) {
  ix_rect r;
  sw_model_get_rect(model, &r);
  const int64_t d = static_cast<int64_t>(r.width) * r.height * 4096;
  if (d <= 0) {
    return 0;
  }
  return q12_div(static_cast<int64_t>(n) * 4096, d);
}

struct Observation {
  ix_image *crop;   // pool image: foreground inside the rectangle
  ix_image *motion; // pool image: union of the fragment masks on the same rectangle
  ix_image *object; // owned: object mask grown from motion within crop
};

void observation_delete(ix_pool *pool, Observation *o) {
  ix_pool_give(pool, o->crop);
  ix_pool_give(pool, o->motion);
  ix_image_delete(o->object);
  *o = Observation{nullptr, nullptr, nullptr};
}

// Renders the object inside r (frame pixels; the foreground lies at the
// frame origin) and stores the number of pieces in the model.
Observation observe(sw_model *model, const sw_renderer *renderer, ix_pool *pool,
                    ix_image *const *crops, int32_t count, const ix_image *foreground,
                    const ix_rect &r) {
  Observation o{nullptr, nullptr, nullptr};
  o.crop = ix_pool_copy(pool, foreground, 0, &r);
  o.motion = o.crop != nullptr ? ix_pool_take(pool, IX_TYPE_BINARY, r.width, r.height, 0) : nullptr;
  if (o.motion == nullptr) {
    sw_tools_note_alloc_failure();
    model->mask_segment_count = -1;
    return o;
  }
  ix_image_place_as(o.motion, o.crop);
  ix_logic_single(o.motion, 0, IX_LOGIC_CLEAR);
  // A later crop overwrites an earlier one where their rectangles overlap.
  for (int32_t i = 0; crops != nullptr && i < count; ++i) {
    ix_logic_double(o.motion, crops[i], 0, 1, IX_LOGIC_COPY);
  }
  model->mask_segment_count = sw_renderer_object_mask(renderer, o.motion, o.crop, 0, &o.object);
  return o;
}

bool rects_equal(const ix_rect &a, const ix_rect &b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The observation of rectangle r (inside the frame); a small object that
// shrank may have slipped partly out of its rectangle: it is looked at again
// 2 pixels further on every short side. The crop goes back to the pool.
Observation observe_again_if_slipped(sw_model *model, const sw_renderer *renderer, ix_pool *pool,
                                     ix_image *const *crops, int32_t count,
                                     const ix_image *foreground, ix_rect r) {
  const uint32_t fw = ix_image_get_width(foreground);
  const uint32_t fh = ix_image_get_height(foreground);
  const ix_rect frame = {0, 0, fw, fh};
  Observation o = observe(model, renderer, pool, crops, count, foreground, r);
  if (r.width <= fw / 3 && r.height <= fh / 3) {
    ix_rect r2 = r;
    if (r.width < 7) {
      r2.x = r.x - 2;
      r2.width = r.width + 4;
    }
    if (r.height < 7) {
      r2.y = r.y - 2;
      r2.height = r.height + 4;
    }
    ix_rect_clip(&r2, &frame, IX_RECT_INTERSECT, &r2);
    if (!rects_equal(r2, r) && sw_tools_get_pixel_area(o.object) < (2 * model->area) / 3) {
      observation_delete(pool, &o);
      o = observe(model, renderer, pool, crops, count, foreground, r2);
    }
  }
  ix_pool_give(pool, o.crop);
  o.crop = nullptr;
  return o;
}

// The observed object becomes the model's mask, unless it is too little
// object despite enough motion, or nothing at all: that is not trusted for
// up to hold_max, and the old (predicted) mask stands in for it. Deletes the
// observation.
void take_observation(sw_model *model, ix_pool *pool, Observation *o, int32_t min_area) {
  const uint64_t t = ix_image_get_time(o->object);
  const int32_t a_o = sw_tools_get_pixel_area(o->object);
  const int32_t a_v = sw_tools_get_pixel_area(o->motion);
  const bool candidate = (a_o < min_area && a_v >= min_area) || (a_o == 0 && a_v == 0);
  if (candidate && sw_tools_duration(model->time_observed, t) <= model->hold_max) {
    ix_image_set_time(model->mask, t);
    observation_delete(pool, o);
    return;
  }
  model->time_observed = t;
  sw_tools_tighten_around_object(&o->object);
  ix_image_delete(model->mask);
  model->mask = o->object;
  o->object = nullptr;
  observation_delete(pool, o);
  model->area = a_o;
  if (a_v > 0) {
    model->area_during_motion =
        sw_tools_lerp(model->area_during_motion, area_q12(a_o), model->area_smoothing);
  }
  model->rect = ix_image_get_rect(model->mask);
}

// The mask's centroid after dt (Q12 s) and, with time passed, the filtered
// velocity from the step to it.
void follow_centroid(sw_model *model, int32_t dt) {
  ix_point c = model->centroid;
  sw_tools_get_centroid(model->mask, &c);
  if (dt > 0) {
    const int32_t n = model->velocity_samples + 1 < SW_MODEL_VELOCITY_HISTORY
                          ? model->velocity_samples + 1
                          : SW_MODEL_VELOCITY_HISTORY;
    model->velocity_samples = n;
    // Q12 pixels over Q12 seconds: Q12 pixels per second.
    model->velocity.x = sw_model_filter_velocity(
        model->velocity_history_x, q12_div(static_cast<int64_t>(c.x) - model->centroid.x, dt), n);
    model->velocity.y = sw_model_filter_velocity(
        model->velocity_history_y, q12_div(static_cast<int64_t>(c.y) - model->centroid.y, dt), n);
  }
  model->centroid_previous = model->centroid;
  model->centroid = c;
}

} // namespace

extern "C" {

sw_model *sw_model_create(const ix_image *image) {
  if (image == nullptr) {
    return nullptr;
  }
  ix_image *mask = ix_image_copy(image, IX_LEVEL_RELATIVE, nullptr);
  if (mask == nullptr) {
    sw_tools_note_alloc_failure(); // the copy of a valid image found no memory
    return nullptr;
  }
  return sw_model_create_adopting(mask);
}

sw_model *sw_model_create_adopting(ix_image *image) {
  if (image == nullptr) {
    return nullptr;
  }
  auto *model = static_cast<sw_model *>(sw_tools_record_calloc(sizeof(sw_model)));
  if (model == nullptr) {
    ix_image_delete(image);
    return nullptr;
  }
  std::memset(model, 0, sizeof(*model));
  model->mask = image;
  model->mask_segment_count = -1;
  model->rect = ix_image_get_rect(image);
  sw_tools_get_centroid(model->mask, &model->centroid); // stays (0, 0) without set pixels
  model->centroid_previous = model->centroid;
  model->area = sw_tools_get_pixel_area(image);
  model->area_during_motion = area_q12(model->area);
  model->area_smoothing = kAreaSmoothing;
  model->area_motion = model->area;
  model->time_observed = ix_image_get_time(model->mask);
  model->hold_max = kHoldMax;
  return model;
}

void sw_model_delete(sw_model *model) {
  if (model == nullptr) {
    return;
  }
  ix_image_delete(model->mask);
  sw_tools_record_free(model, sizeof(sw_model));
}

sw_model *sw_model_copy(const sw_model *model) {
  if (model == nullptr) {
    return nullptr;
  }
  sw_model *copy = sw_model_create(model->mask);
  if (copy == nullptr) {
    return nullptr;
  }
  copy->mask_segment_count = model->mask_segment_count;
  copy->rect = model->rect;
  copy->centroid_previous = model->centroid_previous;
  copy->centroid = model->centroid;
  copy->area = model->area;
  copy->area_during_motion = model->area_during_motion;
  copy->area_motion = model->area_motion;
  copy->velocity_samples = model->velocity_samples;
  std::memcpy(copy->velocity_history_x, model->velocity_history_x,
              sizeof(copy->velocity_history_x));
  std::memcpy(copy->velocity_history_y, model->velocity_history_y,
              sizeof(copy->velocity_history_y));
  copy->velocity = model->velocity;
  copy->time_observed = model->time_observed;
  return copy;
}

ix_image *sw_model_get_mask(const sw_model *model) {
  return model != nullptr ? model->mask : nullptr;
}

int32_t sw_model_get_mask_segment_count(const sw_model *model) {
  return model != nullptr ? model->mask_segment_count : 0;
}

void sw_model_set_mask_segment_count(sw_model *model, int32_t count) {
  if (model != nullptr) {
    model->mask_segment_count = count;
  }
}

int32_t sw_model_get_rect(const sw_model *model, ix_rect *out) {
  if (model == nullptr || out == nullptr) {
    return 0;
  }
  *out = ix_image_get_rect(model->mask);
  ix_rect_clip(out, &model->rect, IX_RECT_UNION, out);
  return 1;
}

uint64_t sw_model_get_time(const sw_model *model) {
  return model != nullptr ? ix_image_get_time(model->mask) : 0;
}

int32_t sw_model_get_area(const sw_model *model) {
  return model != nullptr ? model->area : 0;
}

int32_t sw_model_get_area_motion(const sw_model *model) {
  return model != nullptr ? model->area_motion : 0;
}

int32_t sw_model_get_area_during_motion(const sw_model *model) {
  return model != nullptr ? q12_round(model->area_during_motion) : 0;
}

int32_t sw_model_get_coverage(const sw_model *model) {
  return model != nullptr ? coverage_of(model, model->area) : 0;
}

int32_t sw_model_get_coverage_motion(const sw_model *model) {
  return model != nullptr ? coverage_of(model, model->area_motion) : 0;
}

void sw_model_get_centroid(const sw_model *model, ix_point *out) {
  if (out != nullptr) {
    *out = model != nullptr ? model->centroid : ix_point{0, 0};
  }
}

void sw_model_get_centroid_previous(const sw_model *model, ix_point *out) {
  if (out != nullptr) {
    *out = model != nullptr ? model->centroid_previous : ix_point{0, 0};
  }
}

void sw_model_get_velocity(const sw_model *model, ix_point *out, uint8_t filtered) {
  if (out == nullptr) {
    return;
  }
  if (model == nullptr) {
    *out = ix_point{0, 0};
  } else if (filtered != 0) {
    *out = model->velocity;
  } else {
    *out = ix_point{model->velocity_history_x[0], model->velocity_history_y[0]};
  }
}

int32_t sw_model_is_inside(const sw_model *a, const sw_model *b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  ix_rect ra;
  ix_rect rb;
  ix_rect r;
  sw_model_get_rect(a, &ra);
  sw_model_get_rect(b, &rb);
  ix_rect_clip(&ra, &rb, IX_RECT_UNION, &r);
  return (r.x >= ra.x && r.y >= ra.y && r.width <= ra.width && r.height <= ra.height) ? 1 : 0;
}

uint8_t sw_model_is_missing(const sw_model *model) {
  if (model == nullptr) {
    return 1;
  }
  return model->time_observed < sw_model_get_time(model) ? 1 : 0;
}

void sw_model_inherit_velocity(sw_model *dst, const sw_model *src) {
  if (dst == nullptr || src == nullptr) {
    return;
  }
  std::memcpy(dst->velocity_history_x, src->velocity_history_x, sizeof(dst->velocity_history_x));
  std::memcpy(dst->velocity_history_y, src->velocity_history_y, sizeof(dst->velocity_history_y));
  dst->velocity_samples = src->velocity_samples;
  sw_model_get_velocity(src, &dst->velocity, 1);
}

void sw_model_predict(sw_model *model, int32_t dt) {
  if (model == nullptr) {
    return;
  }
  // Q12 damping: a missing object coasts at half speed; one that only
  // partly moved is slowed by the cube root of its moving share.
  int32_t f = 4096;
  if (sw_model_is_missing(model) != 0) {
    f = kMissingDamping;
  } else if (model->area_motion < model->area && model->area > 0) {
    f = fx_powx(q12_div(model->area_motion, model->area), 12, kOneThird, 12);
  }
  const int32_t dx = q12_round(q12_mul(q12_mul(model->velocity.x, dt), f));
  const int32_t dy = q12_round(q12_mul(q12_mul(model->velocity.y, dt), f));
  ix_image_move(model->mask, q_sat32(static_cast<int64_t>(ix_image_get_xpos(model->mask)) + dx),
                q_sat32(static_cast<int64_t>(ix_image_get_ypos(model->mask)) + dy));
  model->rect.x = q_sat32(static_cast<int64_t>(model->rect.x) + dx);
  model->rect.y = q_sat32(static_cast<int64_t>(model->rect.y) + dy);
}

void sw_model_update_using_motion(sw_model *model, const sw_model *motion) {
  if (model == nullptr) {
    return;
  }
  if (motion == nullptr) {
    model->area_motion = 0;
    return;
  }
  const int32_t a_m = model->area;
  const int32_t a_f = motion->area;
  model->area_motion = a_f;
  const bool inside = sw_model_is_inside(model, motion) != 0;
  sw_model_get_rect(motion, &model->rect);
  if (inside) {
    return;
  }

  // Q12 pixels; a smaller motion pulls the mask only by its share of the area.
  int32_t dx = q_sat32(static_cast<int64_t>(motion->centroid.x) - model->centroid.x);
  int32_t dy = q_sat32(static_cast<int64_t>(motion->centroid.y) - model->centroid.y);
  if (a_m > 0 && a_f < a_m) {
    const int32_t ratio =
        q12_div(static_cast<int64_t>(a_f) * 4096, static_cast<int64_t>(a_m) * 4096);
    dx = q12_mul(ratio, dx);
    dy = q12_mul(ratio, dy);
  }
  const ix_rect r = ix_image_get_rect(model->mask);
  ix_rect aligned = r;
  sw_tools_align_rects(&aligned, &model->rect);
  const int32_t sx = choose_shift(aligned.x - r.x, q12_round(dx));
  const int32_t sy = choose_shift(aligned.y - r.y, q12_round(dy));
  ix_image_move(model->mask, r.x + sx, r.y + sy);
}

void sw_model_update_from_masks(sw_model *model, ix_image *const *crops, int32_t count,
                                int32_t min_area, const ix_image *foreground) {
  if (model == nullptr || foreground == nullptr) {
    return;
  }
  const int32_t dt =
      sw_tools_duration(ix_image_get_time(model->mask), ix_image_get_time(foreground));
  const uint32_t fw = ix_image_get_width(foreground);
  const uint32_t fh = ix_image_get_height(foreground);
  const ix_rect frame = {0, 0, fw, fh};
  ix_rect r;
  sw_model_get_rect(model, &r);
  ix_rect_clip(&r, &frame, IX_RECT_INTERSECT, &r);

  if (r.width == 0 || r.height == 0) {
    // Outside the frame: emptied, and missing since time_observed stays.
    ix_logic_single(model->mask, 0, IX_LOGIC_CLEAR);
    model->area = 0;
    ix_image_set_time(model->mask, ix_image_get_time(foreground));
    model->rect = ix_image_get_rect(model->mask);
    return;
  }
  sw_renderer renderer;
  sw_renderer_init(&renderer, static_cast<int32_t>(fw), static_cast<int32_t>(fh));
  const sw::CallPool call_pool;
  ix_pool *pool = call_pool.get();
  Observation o = observe_again_if_slipped(model, &renderer, pool, crops, count, foreground, r);
  take_observation(model, pool, &o, min_area);
  if (model->area >= 1) {
    follow_centroid(model, dt);
  }
}

void sw_model_update_using_foreground(sw_model *model, ix_image **crops, int32_t count,
                                      int32_t min_area, const ix_image *foreground) {
  sw_model_update_from_masks(model, crops, count, min_area, foreground);
  release_crops(crops, count);
}

int32_t sw_model_filter_velocity(int32_t *history, int32_t sample, int32_t n) {
  if (history == nullptr) {
    return 0;
  }
  for (int32_t i = SW_MODEL_VELOCITY_HISTORY - 1; i > 0; --i) {
    history[i] = history[i - 1];
  }
  history[0] = sample;

  if (n >= SW_MODEL_VELOCITY_HISTORY) {
    // Mean of the three middle values: a median that still averages.
    int32_t sorted[SW_MODEL_VELOCITY_HISTORY];
    std::memcpy(sorted, history, sizeof(sorted));
    sw_tools_sort7(sorted);
    const int64_t sum = static_cast<int64_t>(sorted[2]) + sorted[3] + sorted[4];
    return q12_div(sum, 3 * 4096);
  }
  if (n < 4) {
    // Unwritten entries are 0, so the first samples are damped.
    const int64_t sum = static_cast<int64_t>(history[0]) + history[1] + history[2];
    return q12_div(sum, 3 * 4096);
  }
  // The oldest of the n samples is left out.
  const int32_t m = n - 1;
  int64_t sum = 0;
  for (int32_t i = 0; i < m; ++i) {
    sum += history[i];
  }
  return q12_div(sum, static_cast<int64_t>(m) * 4096);
}

void sw_model_merge(sw_model *dst, const sw_model *src) {
  if (dst == nullptr || src == nullptr) {
    return;
  }
  // Q12 weights by area; two empty models count equally.
  const int64_t a_d = static_cast<int64_t>(dst->area) * 4096;
  const int64_t a_s = static_cast<int64_t>(src->area) * 4096;
  const int64_t total = a_d + a_s;
  int32_t w_d = 2048;
  int32_t w_s = 2048;
  if (total > 0) {
    w_d = q12_div(a_d, total);
    w_s = q12_div(a_s, total);
  }

  const int32_t n_d = dst->velocity_samples;
  const int32_t n_s = src->velocity_samples;
  int32_t *dst_history[2] = {dst->velocity_history_x, dst->velocity_history_y};
  const int32_t *src_history[2] = {src->velocity_history_x, src->velocity_history_y};
  for (int32_t h = 0; h < 2; ++h) {
    for (int32_t i = 0; i < SW_MODEL_VELOCITY_HISTORY; ++i) {
      int32_t &d = dst_history[h][i];
      const int32_t s = src_history[h][i];
      if (i < n_d && i < n_s) {
        d = q_sat32(static_cast<int64_t>(q12_mul(d, w_d)) + q12_mul(s, w_s));
      } else if (i < n_s) {
        d = s;
      } else if (i >= n_d) {
        d = 0;
      }
    }
  }
  dst->velocity.x =
      q_sat32(static_cast<int64_t>(q12_mul(dst->velocity.x, w_d)) + q12_mul(src->velocity.x, w_s));
  dst->velocity.y =
      q_sat32(static_cast<int64_t>(q12_mul(dst->velocity.y, w_d)) + q12_mul(src->velocity.y, w_s));
  dst->velocity_samples = n_d > n_s ? n_d : n_s;

  ix_image *merged = sw_tools_merge_images(dst->mask, src->mask);
  if (merged != nullptr) { // null only for masks that are not mono
    ix_image_delete(dst->mask);
    dst->mask = merged;
  }
  dst->mask_segment_count = -1;
  dst->area = sw_tools_get_pixel_area(dst->mask);

  dst->area_during_motion = static_cast<int32_t>(
      (static_cast<int64_t>(dst->area_during_motion) + src->area_during_motion) / 2);
  dst->area_motion = q_sat32(static_cast<int64_t>(dst->area_motion) + src->area_motion);
  ix_rect_clip(&dst->rect, &src->rect, IX_RECT_UNION, &dst->rect);

  dst->centroid_previous = dst->centroid;
  sw_tools_get_centroid(dst->mask, &dst->centroid);
  if (src->time_observed < dst->time_observed) {
    dst->time_observed = src->time_observed;
  }
}

int32_t sw_model_get_index_of_dominant(sw_model *const *models, int32_t count, int32_t factor) {
  if (models == nullptr || count <= 0) {
    return -1;
  }
  if (count == 1) {
    return 0;
  }
  for (int32_t i = 0; i < count; ++i) {
    const int64_t area = sw_model_get_area(models[i]);
    bool dominant = true;
    for (int32_t j = 0; j < count && dominant; ++j) {
      if (j != i && static_cast<int64_t>(factor) * sw_model_get_area(models[j]) >= area) {
        dominant = false;
      }
    }
    if (dominant) {
      return i;
    }
  }
  return -1;
}

} // extern "C"
