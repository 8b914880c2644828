// The tracker instance, the per-frame cycle and the debug views.
#include "shardwatch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ix.h"
#include "logger.h"
#include "shardwatch_tracker.h"
#include "sw_background.h"
#include "sw_fragment.h"
#include "sw_list.h"
#include "sw_matcher.h"
#include "sw_model.h"
#include "sw_renderer.h"
#include "sw_reporter.h"
#include "sw_splitter.h"
#include "sw_tools.h"
#include "sw_track.h"

namespace {

// Source file under which the tracker registers its watches.
constexpr const char *kWatchFile = "src/shardwatch";

const shardwatch_param kDefaults = {
    1,              // log_scaling
    7.0f / 255.0f,  // threshold
    18.0f / 255.0f, // threshold_greedy
    10.0f / 255.0f, // threshold_edges
    2.5f,           // threshold_noise
    3,              // min_size
    3,              // amplification
    30.0f,          // stationary_max
    0.133f,         // silhouette_expand
};

// A float parameter times `scale`, rounded half away from zero, both steps in
// single precision. Values the int32 range cannot hold saturate, and a
// parameter that is not a number converts to 0 (both are logged): a float
// to int conversion of such a value would be undefined.
int32_t to_fixed(float p, float scale, const char *name) {
  const float product = p * scale;
  const float rounded = p > 0.0f ? product + 0.5f : product - 0.5f;
  if (std::isnan(rounded)) {
    LOGGER_EMIT(LOGGER_WARNING, "shardwatch_create", "Parameter %s is not a number; using 0.",
                name);
    return 0;
  }
  if (!(rounded > -2147483648.0f && rounded < 2147483648.0f)) {
    LOGGER_EMIT(LOGGER_WARNING, "shardwatch_create", "Parameter %s is out of range; saturated.",
                name);
    return rounded > 0.0f ? INT32_MAX : INT32_MIN;
  }
  return static_cast<int32_t>(rounded);
}

// A parameter's value as the warnings print it.
struct ParamText {
  char s[32];
};
ParamText text_of(float v) {
  ParamText t;
  std::snprintf(t.s, sizeof t.s, "%g", static_cast<double>(v));
  return t;
}
ParamText text_of(int32_t v) {
  ParamText t;
  std::snprintf(t.s, sizeof t.s, "%d", static_cast<int>(v));
  return t;
}

// Parameters outside their meaningful range are clamped to its nearest end,
// with a warning. Not-a-number passes (to_fixed turns it into 0, logged).
template <typename T> T clamp_param(T v, T lo, T hi, const char *name) {
  if (!(v < lo || v > hi)) {
    return v;
  }
  const T c = v < lo ? lo : hi;
  LOGGER_EMIT(LOGGER_WARNING, "shardwatch_create",
              "Parameter %s = %s is outside [%s, %s]; using %s.", name, text_of(v).s, text_of(lo).s,
              text_of(hi).s, text_of(c).s);
  return c;
}

// How far a track may leave the frame before it ends: this share of the
// shorter frame side, px (double: used at creation only).
constexpr double kFrameMarginShare = 0.075;

// The trace view fades toward 0 by 0.05 of full scale per redraw (Q16).
constexpr int32_t kTraceFade = 3277;

// The log offset's range: the logarithmic scaling uses 0..1024 grey levels.
constexpr int32_t kLogOffsetMax = 1024;

shardwatch_param clamped(const shardwatch_param &p, int32_t width, int32_t height) {
  const float kHuge = std::numeric_limits<float>::max();
  shardwatch_param q = p;
  q.threshold = clamp_param(p.threshold, 0.0f, 1.0f, "threshold");
  q.threshold_greedy = clamp_param(p.threshold_greedy, 0.0f, 1.0f, "threshold_greedy");
  q.threshold_edges = clamp_param(p.threshold_edges, 0.0f, 1.0f, "threshold_edges");
  q.threshold_noise = clamp_param(p.threshold_noise, 0.0f, kHuge, "threshold_noise");
  q.min_size = clamp_param(p.min_size, 1, std::min(width, height), "min_size");
  q.amplification = clamp_param(p.amplification, 1, INT32_MAX, "amplification");
  q.stationary_max = clamp_param(p.stationary_max, 0.0f, kHuge, "stationary_max");
  q.silhouette_expand = clamp_param(p.silhouette_expand, 0.0f, 1.0f, "silhouette_expand");
  return q;
}

// Truncation toward zero of a float product, saturating as above.
int32_t truncate_saturating(float v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (!(v > -2147483648.0f && v < 2147483648.0f)) {
    return v > 0.0f ? INT32_MAX : INT32_MIN;
  }
  return static_cast<int32_t>(v);
}

// The tracker's clock. While the frames' timestamps advance it is their
// time line; a timestamp that repeats, is 0 or goes back moves it on by the
// last interval seen (at most kPeriodMax, kNominalPeriod before one was
// seen), so that durations never stall or freeze: a vanished object ends
// after its usual number of frames, a still one is timed as usual.
constexpr uint64_t kNominalPeriod = 40000000; // ns, 25 frames per second
constexpr uint64_t kPeriodMax = 1000000000;   // ns

struct ClockStep {
  uint64_t now;    // ns, the frame's time on the tracker's clock
  uint64_t period; // ns, the interval to keep
  int32_t step;    // Q12 s since the previous frame
  bool fault;      // the timestamp did not advance
};

uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

ClockStep next_clock(const shardwatch_tracker *t, uint64_t stamp) {
  ClockStep c = {stamp, t->period, 0, false};
  if (t->clock == 0 && (stamp != 0 || t->started == 0)) {
    // The first frame, or the first after a tracker time of 0 (a reset to
    // 0): nothing to measure a step from.
    return c;
  }
  if (stamp > t->time) {
    c.period = stamp - t->time;
    c.now = add_saturating(t->clock, c.period);
  } else {
    c.fault = true;
    const uint64_t d = t->period == 0 ? kNominalPeriod : std::min(t->period, kPeriodMax);
    c.now = add_saturating(t->clock, d);
  }
  c.step = sw_tools_duration(t->clock, c.now);
  return c;
}

// The grey frame carrying the tracker's clock as its timestamp: the host's
// image when they agree, else the tracker's reused copy (null when it
// cannot be made).
const ix_image *on_clock(shardwatch_tracker *t, const ix_image *image, uint64_t now) {
  if (ix_image_get_time(image) == now) {
    return image;
  }
  ix_image *r = t->restamped;
  if (r == nullptr || ix_image_get_width(r) != ix_image_get_width(image) ||
      ix_image_get_height(r) != ix_image_get_height(image)) {
    ix_image_delete(r);
    r = ix_image_copy(image, IX_LEVEL_RELATIVE, nullptr);
    t->restamped = r;
  } else if (ix_logic_double(r, image, 0, 1, IX_LOGIC_COPY) == nullptr) {
    return nullptr;
  }
  if (r == nullptr) {
    return nullptr;
  }
  ix_image_set_time(r, now);
  return r;
}

struct Watched {
  void *address;
  int32_t kind;
  int32_t line;
  const char *name;
};

// The tracker's watched fields, in registration (and unregistration) order.
std::array<Watched, 11> watched(shardwatch_tracker *t) {
  return {{
      {&t->param.threshold, IX_WATCH_FLOAT, __LINE__, "tracker->param.threshold"},
      {&t->param.threshold_noise, IX_WATCH_FLOAT, __LINE__, "tracker->param.threshold_noise"},
      {&t->param.min_size, IX_WATCH_INT, __LINE__, "tracker->param.min_size"},
      {&t->param.amplification, IX_WATCH_INT, __LINE__, "tracker->param.amplification"},
      {&t->param.stationary_max, IX_WATCH_FLOAT, __LINE__, "tracker->param.stationary_max"},
      {&t->param.silhouette_expand, IX_WATCH_FLOAT, __LINE__, "tracker->param.silhouette_expand"},
      {&t->silhouette, IX_WATCH_IMAGE, __LINE__, "tracker->silhouette"},
      {&t->fragments, IX_WATCH_IMAGE, __LINE__, "tracker->fragments"},
      {&t->objects, IX_WATCH_IMAGE, __LINE__, "tracker->objects"},
      {&t->velocity, IX_WATCH_IMAGE, __LINE__, "tracker->velocity"},
      {&t->trace, IX_WATCH_IMAGE, __LINE__, "tracker->trace"},
  }};
}

void free_track_list(sw_track_list *tracks) {
  while (tracks->head != nullptr) {
    sw_track *t = tracks->head;
    sw_track_list_unlink(tracks, t);
    sw_track_delete(t);
  }
}

// Q16 grey of an object's id: distinct for ids that differ in the low byte.
int32_t shade(int32_t id) {
  if (id == 0) {
    return 65536;
  }
  const int64_t low = static_cast<uint32_t>(id) & 255u;
  return static_cast<int32_t>((low * 65536 + 127) / 255);
}

int32_t clamp32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

bool debug_views_exist(const shardwatch_tracker *t) {
  return t->silhouette != nullptr && t->fragments != nullptr && t->objects != nullptr &&
         t->velocity != nullptr && t->trace != nullptr;
}

// Everything the tracker owns, then the record; for deletion and for a
// creation that ran out of memory (parts not made yet are null).
void free_parts(shardwatch_tracker *t) {
  sw_reporter_delete(t->reporter);
  sw_matcher_delete(t->matcher);
  free_track_list(&t->tracks);
  sw_background_delete(t->background);
  ix_image_delete(t->silhouette);
  ix_image_delete(t->fragments);
  ix_image_delete(t->objects);
  ix_image_delete(t->velocity);
  ix_image_delete(t->trace);
  ix_image_delete(t->restamped);
  ix_pool_delete(t->pool);
  std::free(t);
}

// Creation made every part the frame cycle relies on. The debug views are
// optional: without memory for all of them the tracker draws none.
bool complete(shardwatch_tracker *t) {
  const sw_background *bg = t->background;
  if (t->reporter == nullptr || t->matcher == nullptr || t->pool == nullptr || bg == nullptr ||
      bg->background == nullptr || bg->foreground == nullptr || bg->object_union == nullptr ||
      bg->surroundings == nullptr || bg->diff == nullptr || bg->edges == nullptr ||
      bg->diff_edges == nullptr || bg->foreground_edges == nullptr ||
      bg->foreground_update == nullptr || bg->blocks == nullptr) {
    return false;
  }
  if (!debug_views_exist(t)) {
    for (ix_image **v : {&t->silhouette, &t->fragments, &t->objects, &t->velocity, &t->trace}) {
      ix_image_delete(*v);
      *v = nullptr;
    }
  }
  return true;
}

// One split pass: visits the fragments from the head up to the fragment that
// was the tail when the pass began (pieces appended meanwhile are not
// visited), reading `next` first. split(f, &pieces) returns the number of
// pieces; with 2 or more they are appended in place of f, and with 1 the
// single piece is thrown away. Returns the first piece appended (the start
// of the next association), or null.
template <typename Split> sw_fragment *split_pass(sw_fragment_list *fragments, const Split &split) {
  sw_fragment *start = nullptr;
  sw_fragment *last = fragments->tail;
  for (sw_fragment *f = fragments->head; f != nullptr;) {
    sw_fragment *next = f->next;
    const bool was_last = f == last;
    ix_image **pieces = nullptr;
    const int32_t k = split(f, &pieces);
    if (k >= 2) {
      sw_fragment_delete_matches(f);
      for (int32_t i = 0; i < k; ++i) {
        sw_fragment *nf = sw_fragment_create_adopting(pieces[i]);
        pieces[i] = nullptr;
        if (nf == nullptr) {
          sw_tools_note_alloc_failure(); // the piece is lost; the frame reports it
          continue;
        }
        sw_fragment_list_append(fragments, nf);
        if (start == nullptr) {
          start = nf;
        }
      }
      sw_fragment_list_unlink(fragments, f);
      sw_fragment_delete(f);
    }
    for (int32_t i = 0; i < k; ++i) {
      ix_image_delete(pieces[i]);
    }
    std::free(pieces);
    if (was_last) {
      break;
    }
    f = next;
  }
  return start;
}

// Motion pieces compete for the object limit by the area the rest of the
// frame cycle sees (sw_tools_get_pixel_area), computed from the segmentation's
// own counts so that the pieces left out never become images.
int64_t rank_by_area(int64_t pixels, uint32_t width, uint32_t height, void *) {
  return sw_tools_get_pixel_area_of(pixels, width, height);
}

// The tracker's pool serves the frame cycle's temporary images while it runs.
class PoolScope {
public:
  explicit PoolScope(ix_pool *pool) : previous_(sw_renderer_use_pool(pool)) {}
  ~PoolScope() { sw_renderer_use_pool(previous_); }
  PoolScope(const PoolScope &) = delete;
  PoolScope &operator=(const PoolScope &) = delete;

private:
  ix_pool *previous_;
};

// ---- the frame cycle's steps, in the order shardwatch_analyze takes them ----

// A frame the tracker can analyse: a grey image and a binary mask, both on
// the tracker's frame at (0, 0), level 0 (the background, the tracks and
// the frame margin all live there), and a noise level >= 0. A refusal is
// logged and changes nothing.
bool frame_fits(const shardwatch_tracker *tracker, const ix_image *image, const ix_image *motion,
                int32_t noise) {
  if (tracker == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker", "NULL tracker instance");
    return false;
  }
  if (ix_image_get_format(image) != IX_FORMAT_MONO) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid image format on image. Use IX_FORMAT_MONO.");
    return false;
  }
  if (ix_image_get_type_c(image, 0) != IX_TYPE_UINT8) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid image type on input image. Use IX_TYPE_UINT8.");
    return false;
  }
  if (ix_image_get_type_c(motion, 0) != IX_TYPE_BINARY) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid image type on motion. Use IX_TYPE_BINARY.");
    return false;
  }
  // Frames that do not fit the tracker: the background, the tracks and the
  // frame margin all live on the tracker's frame at (0, 0), level 0.
  const ix_rect in = ix_image_get_rect(image);
  if (in.x != 0 || in.y != 0 || in.width != static_cast<uint32_t>(tracker->width) ||
      in.height != static_cast<uint32_t>(tracker->height) || ix_image_get_lod(image) != 0) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid image size or place: %ux%u at (%d, %d), level %d; the tracker's frame "
                "is %dx%d at (0, 0), level 0.",
                static_cast<unsigned>(in.width), static_cast<unsigned>(in.height),
                static_cast<int>(in.x), static_cast<int>(in.y),
                static_cast<int>(ix_image_get_lod(image)), static_cast<int>(tracker->width),
                static_cast<int>(tracker->height));
    return false;
  }
  if (ix_image_get_format(motion) != IX_FORMAT_MONO) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid image format on motion. Use IX_FORMAT_MONO.");
    return false;
  }
  const ix_rect mr = ix_image_get_rect(motion);
  if (mr.x != in.x || mr.y != in.y || mr.width != in.width || mr.height != in.height ||
      ix_image_get_lod(motion) != 0) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid motion size or place: %ux%u at (%d, %d), level %d; the image is %ux%u "
                "at (0, 0), level 0.",
                static_cast<unsigned>(mr.width), static_cast<unsigned>(mr.height),
                static_cast<int>(mr.x), static_cast<int>(mr.y),
                static_cast<int>(ix_image_get_lod(motion)), static_cast<unsigned>(in.width),
                static_cast<unsigned>(in.height));
    return false;
  }
  if (noise < 0) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker",
                "Invalid noise level %d. It is a standard deviation, Q16 grey levels, >= 0.",
                static_cast<int>(noise));
    return false;
  }

  return true;
}

// Moves the tracker's clock to this frame and stamps the frame with it (the
// motion mask is the host's to change; the grey frame is copied when its
// timestamp differs). Returns the grey frame on the clock, or null when the
// copy cannot be made (nothing changed then).
const ix_image *advance_clock(shardwatch_tracker *tracker, const ix_image *image,
                              ix_image *motion) {
  const uint64_t stamp = ix_image_get_time(image);
  const ClockStep clock = next_clock(tracker, stamp);
  const uint64_t now = clock.now;
  image = on_clock(tracker, image, now);
  if (image == nullptr) {
    return nullptr;
  }
  if (clock.fault && tracker->clock_fault == 0) {
    LOGGER_EMIT(LOGGER_WARNING, "initialize_tracker",
                "Frame timestamp %llu ns does not follow %llu ns; the tracker's clock moves on "
                "by the last frame interval while that lasts.",
                static_cast<unsigned long long>(stamp),
                static_cast<unsigned long long>(tracker->time));
  }
  tracker->clock_fault = clock.fault ? 1 : 0;
  tracker->time = stamp;
  ix_image_set_time(motion, now);
  tracker->time_step = clock.step;
  tracker->clock = now;
  tracker->period = clock.period;
  tracker->started = 1;
  return image;
}

void stamp_debug_views(shardwatch_tracker *tracker, uint64_t now) {
  ix_image_set_time(tracker->silhouette, now);
  ix_image_set_time(tracker->fragments, now);
  ix_image_set_time(tracker->objects, now);
  ix_image_set_time(tracker->velocity, now);
}

void predict_tracks(shardwatch_tracker *tracker) {
  if (tracker->time_step > 0) {
    for (sw_track *t = tracker->tracks.head; t != nullptr; t = t->next) {
      sw_track_predict(t, tracker->time_step);
    }
  }
}

// Ends the tracks whose rectangle left the frame grown by the margin.
void end_tracks_outside(shardwatch_tracker *tracker, const ix_rect &frame) {
  ix_rect area = frame;
  ix_rect_resize(&area, tracker->frame_margin);
  for (sw_track *t = tracker->tracks.head; t != nullptr;) {
    sw_track *next = t->next;
    ix_rect r = {0, 0, 0, 0};
    sw_model_get_rect(t->model, &r);
    ix_rect_clip(&r, &area, IX_RECT_INTERSECT, &r);
    if (r.width == 0 || r.height == 0) {
      sw_track_list_unlink(&tracker->tracks, t);
      sw_reporter_signal_delete(tracker->reporter, t);
      sw_track_delete(t);
    }
    t = next;
  }
}

// One fragment per piece of the motion mask; pieces no larger than twice
// min_size must survive an opening by it. Beyond the object limit the
// smallest pieces (sw_tools_get_pixel_area, of equal areas the later) are
// left out before any image is made of them: the frame's cost stays bounded.
sw_fragment_list fragments_from_motion(shardwatch_tracker *tracker, ix_image *motion) {
  const int32_t min_size = tracker->param.min_size;
  const int64_t small = 2 * static_cast<int64_t>(min_size);
  sw_fragment_list fragments = {nullptr, nullptr, 0};
  ix_image **segments = nullptr;
  int32_t found = 0;
  int32_t n = ix_segment_largest(motion, IX_SEGMENT_CONNECTED, &segments, 0,
                                 tracker->matcher->object_limit, rank_by_area, nullptr, &found);
  const ix::Array<ix_image *> owned(segments);
  if (found > n) {
    sw_matcher_note_limit(tracker->matcher, "the smallest motion pieces");
  }
  for (int32_t i = 0; i < n; ++i) {
    ix::ImagePtr segment(segments[i]);
    bool keep =
        ix_image_get_width(segment.get()) > small && ix_image_get_height(segment.get()) > small;
    if (!keep) {
      // The opening goes into an image of the tracker's pool.
      ix_pool *pool = tracker->pool;
      ix_image *opened = ix_pool_take(pool, IX_TYPE_BINARY, ix_image_get_width(segment.get()),
                                      ix_image_get_height(segment.get()), 0);
      keep = opened != nullptr &&
             ix_morph_open_into(segment.get(), IX_SHAPE_DISC, min_size | 1, 0, IX_PAD_ZERO,
                                IX_MORPH_PLAIN, opened, ix_pool_get_scratch(pool)) != 0 &&
             sw_tools_get_pixel_area(opened) >= min_size;
      ix_pool_give(pool, opened);
    }
    if (keep) {
      sw_fragment *f = sw_fragment_create_adopting(segment.release());
      if (f == nullptr) {
        sw_tools_note_alloc_failure(); // the piece is lost; the frame reports it
      }
      sw_fragment_list_append(&fragments, f);
    }
  }
  return fragments;
}

// Association, then two split passes that each replace fragments by their
// pieces and associate again from the first piece: fragments too big for
// the tracks they overlap are split by the foreground, fragments claimed by
// two or more tracks by morphology.
void associate_and_split(shardwatch_tracker *tracker, sw_fragment_list *fragments,
                         const ix_image *image, int32_t noise) {
  sw_matcher_associate_indexed(tracker->matcher, &tracker->tracks, fragments, nullptr);
  sw_fragment *start = split_pass(fragments, [&](sw_fragment *f, ix_image ***pieces) {
    if (sw_fragment_too_big_vs_tracks(f) == 0) {
      return 0;
    }
    return sw_splitter_foreground_split(sw_model_get_mask(f->model), tracker->background, image,
                                        noise, sw_fragment_get_tracks_scale(f), pieces);
  });
  sw_matcher_associate_indexed(tracker->matcher, &tracker->tracks, fragments, start);
  const uint32_t w = ix_image_get_width(image), h = ix_image_get_height(image);
  const int32_t half_min = static_cast<int32_t>((w < h ? w : h) / 2);
  start = split_pass(fragments, [&](sw_fragment *f, ix_image ***pieces) {
    if (sw_fragment_get_match_count(f) < 2) {
      return 0;
    }
    return sw_splitter_morph_split(sw_model_get_mask(f->model), sw_fragment_get_tracks_size_min(f),
                                   half_min, pieces);
  });
  sw_matcher_associate_indexed(tracker->matcher, &tracker->tracks, fragments, start);
}

// The background learns outside the tracks' silhouettes (clipped to the
// frame), the foreground is found inside them.
void update_background_and_foreground(shardwatch_tracker *tracker, const ix_image *image,
                                      int32_t noise) {
  const ix_rect frame = ix_image_get_rect(image);
  const int32_t c = tracker->tracks.count;
  if (c <= 0) {
    sw_background_update(tracker->background, image, nullptr, 0);
    sw_background_update_foreground(tracker->background, image, nullptr, 0, noise,
                                    tracker->expand_pixels);
    return;
  }
  // Out of memory for the list: no learning and no foreground this frame
  // (learning without the silhouettes would take the objects into the
  // background); the failure is counted and reported.
  const ix::Array<ix_rect> boxes = sw_scratch<ix_rect>(c);
  const ix::Array<ix_rect *> rects = sw_scratch<ix_rect *>(c);
  if (boxes == nullptr || rects == nullptr) {
    return;
  }
  int32_t i = 0;
  for (sw_track *t = tracker->tracks.head; t != nullptr && i < c; t = t->next, ++i) {
    rects[i] = &boxes[i];
    sw_track_get_silhouette(t, tracker->expand_pixels, rects[i]);
    ix_rect_clip(rects[i], &frame, IX_RECT_INTERSECT, rects[i]);
  }
  sw_background_update(tracker->background, image, rects.get(), i);
  sw_background_update_foreground(tracker->background, image, rects.get(), i, noise,
                                  tracker->expand_pixels);
}

// Background finetuning around the objects' masks (borrowed from the models).
void finetune_background(shardwatch_tracker *tracker, const ix_image *image) {
  const int32_t c = tracker->tracks.count;
  if (c <= 0) {
    return;
  }
  const ix::Array<ix_image *> masks = sw_scratch<ix_image *>(c);
  if (masks == nullptr) {
    return;
  }
  int32_t i = 0;
  for (sw_track *t = tracker->tracks.head; t != nullptr && i < c; t = t->next) {
    masks[i++] = sw_model_get_mask(t->model);
  }
  sw_background_finetune(tracker->background, image, masks.get(), i, tracker->expand_pixels);
}

void draw_debug_views(shardwatch_tracker *tracker, const sw_fragment_list &fragments) {
  ix_logic_single(tracker->fragments, 0, IX_LOGIC_CLEAR);
  for (sw_fragment *f = fragments.head; f != nullptr; f = f->next) {
    ix_logic_double(tracker->fragments, sw_model_get_mask(f->model), 0, 1, IX_LOGIC_OR);
  }
  shardwatch_draw_debug_views(tracker);
}

// Reports every track off hold; no match outlives the frame (the
// fragments' matches go with the tracks' lists), and then no fragment.
void report_and_end_frame(shardwatch_tracker *tracker, sw_fragment_list *fragments, uint64_t now) {
  for (sw_track *t = tracker->tracks.head; t != nullptr; t = t->next) {
    if (t->on_hold == 0) {
      sw_reporter_signal_object(tracker->reporter, t, now);
    }
    sw_track_delete_matches(t);
  }
  while (fragments->head != nullptr) {
    sw_fragment *f = fragments->head;
    sw_fragment_list_unlink(fragments, f);
    sw_fragment_delete(f);
  }
}

} // namespace

extern "C" {

void shardwatch_get_default_param(shardwatch_param *out) {
  if (out != nullptr) {
    *out = kDefaults;
  }
}

shardwatch_tracker *shardwatch_create(int32_t width, int32_t height, int32_t log_offset,
                                      shardwatch_object_callback object_callback,
                                      shardwatch_split_callback split_callback,
                                      shardwatch_merge_callback merge_callback,
                                      shardwatch_delete_callback delete_callback, void *user_data,
                                      const shardwatch_param *param) {
  // A tracker without a frame would index nothing; one larger than the image
  // layer can hold would have no images.
  if (width <= 0 || height <= 0 || width > IX_MAX_SIDE || height > IX_MAX_SIDE ||
      static_cast<int64_t>(width) * height > IX_MAX_PIXELS) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_create", "Invalid frame size %dx%d.",
                static_cast<int>(width), static_cast<int>(height));
    return nullptr;
  }
  const shardwatch_param q = clamped(param != nullptr ? *param : kDefaults, width, height);
  const shardwatch_param *p = &q;
  log_offset = clamp_param(log_offset, 0, kLogOffsetMax, "log_offset");
  auto *t = static_cast<shardwatch_tracker *>(sw_tools_calloc(1, sizeof(shardwatch_tracker)));
  if (t == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_create", "Out of memory.");
    return nullptr;
  }
  t->param = *p;
  t->reporter = sw_reporter_create(object_callback, split_callback, merge_callback, delete_callback,
                                   user_data);
  const int32_t thresh = to_fixed(p->threshold, 65536.0f, "threshold");
  const int32_t thresh_greedy = to_fixed(p->threshold_greedy, 65536.0f, "threshold_greedy");
  const int32_t thresh_edges = to_fixed(p->threshold_edges, 65536.0f, "threshold_edges");
  const int32_t thresh_noise = to_fixed(p->threshold_noise, 65536.0f, "threshold_noise");
  t->background = sw_background_create(width, height, p->log_scaling, log_offset, thresh,
                                       thresh_greedy, thresh_edges, thresh_noise);
  const int32_t stationary_max = to_fixed(p->stationary_max, 4096.0f, "stationary_max");
  t->matcher = sw_matcher_create(width, height, p->amplification, stationary_max, t->reporter);
  t->tracks = sw_track_list{nullptr, nullptr, 0};
  t->id_counter = 0;
  t->time = 0;
  t->time_step = 0;
  const int32_t longer = width > height ? width : height;
  const int32_t shorter = width < height ? width : height;
  t->expand_pixels = truncate_saturating(p->silhouette_expand * static_cast<float>(longer));
  t->frame_margin = static_cast<int32_t>(static_cast<double>(shorter) * kFrameMarginShare);
  t->reserved = 0;
  t->width = width;
  t->height = height;
  t->clock = 0;
  t->period = 0;
  t->started = 0;
  t->clock_fault = 0;
  t->restamped = nullptr;
  t->pool = ix_pool_create();

  if (ix_watch_debug != 0) {
    const ix::ImagePtr base(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY,
                                            static_cast<uint32_t>(width),
                                            static_cast<uint32_t>(height), 0));
    ix_logic_single(base.get(), 0, IX_LOGIC_CLEAR);
    t->silhouette = ix_convert_type(base.get(), 0, IX_TYPE_UINT8);
    t->fragments = ix_image_copy(base.get(), IX_LEVEL_RELATIVE, nullptr);
    t->objects = ix_convert_type(base.get(), 0, IX_TYPE_UINT8);
    t->velocity = ix_convert_type(base.get(), 0, IX_TYPE_UINT8);
    t->trace = ix_image_create(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, static_cast<uint32_t>(width),
                               static_cast<uint32_t>(height), 0);
    ix_logic_single(t->trace, 0, IX_LOGIC_CLEAR);
    ix_logic_single(t->trace, 1, IX_LOGIC_CLEAR);
  }

  if (!complete(t)) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_create", "Out of memory.");
    free_parts(t);
    return nullptr;
  }
  for (const Watched &w : watched(t)) {
    ix_watch_register(w.address, w.kind, 4, 0, 0, 1, w.line, kWatchFile, w.name);
  }
  return t;
}

void shardwatch_delete(shardwatch_tracker *tracker) {
  if (tracker == nullptr) {
    return;
  }
  for (const Watched &w : watched(tracker)) {
    ix_watch_unregister(w.address);
  }
  free_parts(tracker);
}

void shardwatch_reset(shardwatch_tracker *tracker, uint64_t time) {
  if (tracker == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_reset", "NULL tracker instance");
    return;
  }
  tracker->time = time;
  tracker->clock = time;
  tracker->clock_fault = 0;
  for (sw_track *t = tracker->tracks.head; t != nullptr; t = t->next) {
    sw_reporter_signal_delete(tracker->reporter, t);
  }
  free_track_list(&tracker->tracks);
  sw_background_clear(tracker->background);
  if (ix_watch_debug != 0 && debug_views_exist(tracker)) {
    ix_logic_single(tracker->fragments, 0, IX_LOGIC_CLEAR);
    shardwatch_draw_debug_views(tracker);
  }
}

uint64_t shardwatch_get_time(const shardwatch_tracker *tracker) {
  return tracker != nullptr ? tracker->time : 0;
}

void shardwatch_draw_debug_views(shardwatch_tracker *tracker) {
  ix_logic_single(tracker->objects, 0, IX_LOGIC_CLEAR);
  ix_logic_single(tracker->velocity, 0, IX_LOGIC_CLEAR);
  ix_logic_single(tracker->silhouette, 0, IX_LOGIC_CLEAR);
  const int32_t fade[2] = {0, kTraceFade};
  ix_pixop_single(tracker->trace, 0, IX_PIXOP_FADE, fade);
  for (sw_track *t = tracker->tracks.head; t != nullptr; t = t->next) {
    if (t->on_hold != 0) {
      continue;
    }
    const int32_t s = shade(t->id);
    ix_image *mask = sw_model_get_mask(t->model);
    const ix::ImagePtr u(ix_convert_type(mask, 0, IX_TYPE_UINT8));
    ix_cond_single(u.get(), mask, 0, IX_COND_SET, &s);
    ix_logic_double(tracker->objects, u.get(), 0, 1, IX_LOGIC_COPY);

    ix_rect r = {0, 0, 0, 0};
    sw_model_get_rect(t->model, &r);
    const int32_t x0 = r.x, y0 = r.y;
    const int32_t x1 = clamp32(static_cast<int64_t>(r.x) + r.width);
    const int32_t y1 = clamp32(static_cast<int64_t>(r.y) + r.height);
    ix_image_set_line(tracker->objects, 0, x0, y0, x1, y0, s);
    ix_image_set_line(tracker->objects, 0, x0, y0, x0, y1, s);
    ix_image_set_line(tracker->objects, 0, x0, y1, x1, y1, s);
    ix_image_set_line(tracker->objects, 0, x1, y0, x1, y1, s);

    ix_rect silhouette = {0, 0, 0, 0};
    sw_track_get_silhouette(t, tracker->expand_pixels, &silhouette);
    ix_image_set_rect(tracker->silhouette, 0, &silhouette, s);

    ix_point p = {0, 0}, c = {0, 0};
    sw_model_get_centroid_previous(t->model, &p);
    sw_model_get_centroid(t->model, &c);
    ix_image_set_line(tracker->trace, 0, p.x >> 12, p.y >> 12, c.x >> 12, c.y >> 12, 65536);
    ix_image_set_line(tracker->trace, 1, p.x >> 12, p.y >> 12, c.x >> 12, c.y >> 12, s);

    ix_point v = {0, 0};
    sw_model_get_velocity(t->model, &v, 1);
    const int32_t cx = c.x >> 12, cy = c.y >> 12;
    ix_image_set_line(tracker->velocity, 0, cx, cy, clamp32(static_cast<int64_t>(cx) + (v.x >> 12)),
                      clamp32(static_cast<int64_t>(cy) + (v.y >> 12)), s);
  }
}

int32_t shardwatch_analyze(shardwatch_tracker *tracker, const ix_image *image, ix_image *motion,
                           int32_t noise) {
  if (!frame_fits(tracker, image, motion, noise)) {
    return 0;
  }
  // Allocation failures below this call, counted for its result.
  const uint32_t failures = sw_tools_get_alloc_failures();
  image = advance_clock(tracker, image, motion);
  if (image == nullptr) {
    LOGGER_EMIT(LOGGER_ERROR, "initialize_tracker", "Out of memory; frame not analysed.");
    return 0;
  }
  const uint64_t now = tracker->clock;
  const PoolScope pool_scope(tracker->pool);
  const bool debug = ix_watch_debug != 0 && debug_views_exist(tracker);
  if (debug) {
    stamp_debug_views(tracker, now);
  }
  ix_image_pad(motion, 0, IX_PAD_ZERO, 2);
  sw_background_clear_foreground(tracker->background);

  predict_tracks(tracker);
  end_tracks_outside(tracker, ix_image_get_rect(image));
  sw_fragment_list fragments = fragments_from_motion(tracker, motion);
  associate_and_split(tracker, &fragments, image, noise);
  sw_matcher_resolve(tracker->matcher, &tracker->tracks, &fragments, &tracker->id_counter, now);
  update_background_and_foreground(tracker, image, noise);
  sw_matcher_update_models(tracker->matcher, &tracker->tracks, &tracker->id_counter, now,
                           sw_background_get_foreground(tracker->background));
  finetune_background(tracker, image);
  if (debug) {
    draw_debug_views(tracker, fragments);
  }
  report_and_end_frame(tracker, &fragments, now);

  if (sw_tools_get_alloc_failures() != failures) {
    LOGGER_EMIT(LOGGER_ERROR, "shardwatch_analyze",
                "Out of memory: part of the frame's work was skipped; the tracker goes on with "
                "the next frame.");
    return 0;
  }
  return 1;
}

} // extern "C"
