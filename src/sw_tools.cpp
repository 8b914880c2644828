#include "sw_tools.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fx.h"
#include "sw_fixed.h"

namespace {

thread_local uint32_t g_alloc_failures = 0;
sw_tools_alloc_hook g_alloc_hook = nullptr;
void *g_alloc_hook_user = nullptr;

// The hook's verdict; true when the request is to fail.
bool injected_failure(size_t bytes) {
  return g_alloc_hook != nullptr && g_alloc_hook(bytes, g_alloc_hook_user) != 0;
}

void *counted(void *p, size_t bytes) {
  if (p == nullptr && bytes != 0) {
    ++g_alloc_failures;
  }
  return p;
}

// Q12 areas of whole images are formed as width * height * 4096 and then
// multiplied by a Q12 mean (<= 4096); the image library's size limit keeps
// that product inside int64.
static_assert(static_cast<int64_t>(IX_MAX_PIXELS) * 4096 * 4096 < INT64_MAX / 2,
              "pixel-area product must fit in int64");

// One direction of the gap between two rectangles, in pixels, 0 when they
// overlap or touch. Widths are unsigned; the 64-bit difference cannot wrap.
int64_t gap(int32_t a_pos, uint32_t a_len, int32_t b_pos, uint32_t b_len) {
  const int64_t g = b_pos < a_pos ? static_cast<int64_t>(a_pos) - b_len - b_pos
                                  : static_cast<int64_t>(b_pos) - a_len - a_pos;
  return std::max<int64_t>(g, 0);
}

// Rounded Q10 square of a gap: ((X * X >> 9) + 1) >> 1 with X = gap * 1024.
// gap < 2^19, so X * X < 2^58.
int64_t q10_square(int64_t gap_px) {
  const int64_t x = gap_px * 1024;
  return (((x * x) >> 9) + 1) >> 1;
}

// floor(sqrt(n) + 1/2) for any uint64 n: the root rounds up when the
// remainder n - r * r exceeds r (a tie cannot occur for an integer n).
uint64_t sqrt_round_u64(uint64_t n) {
  const uint64_t root = fx_isqrt64(n);
  return n - root * root > root ? root + 1 : root;
}

// One direction of the tightening cut: equal margins on both sides, then
// the one-sided leftover kept only while it is at most a quarter of the cut.
// start and len describe the box inside an image of `size` pixels.
void tighten_span(int32_t start, uint32_t len, uint32_t size, int32_t *cut_pos, uint32_t *cut_len) {
  const int64_t lead = start;
  const int64_t trail = static_cast<int64_t>(size) - start - len;
  const int64_t margin = std::min(lead, trail);
  int64_t pos = margin;
  int64_t span = static_cast<int64_t>(size) - 2 * margin;
  if (span >= 5) {
    int64_t quarter = span / 4;
    if (lead - margin > quarter) {
      pos += lead - margin;
      span -= lead - margin;
      quarter = span / 4;
    }
    if (trail - margin > quarter) {
      span -= trail - margin;
    }
  }
  *cut_pos = static_cast<int32_t>(pos);
  *cut_len = static_cast<uint32_t>(span);
}

// One direction of sw_tools_align_rects.
int32_t align_span(int32_t pos, uint32_t len, int32_t target_pos, uint32_t target_len) {
  int64_t p = pos;
  const int64_t target_end = static_cast<int64_t>(target_pos) + target_len;
  if (target_len < len) {
    p = std::min<int64_t>(p, target_pos);
    const int64_t d = target_end - (p + len);
    if (d > 0) {
      p += d;
    }
  } else {
    p = std::max<int64_t>(p, target_pos);
    const int64_t d = target_end - (p + len);
    if (d < 0) {
      p += d;
    }
  }
  return q_sat32(p);
}

void sort_network(int32_t *v, const int (*pairs)[2], int count) {
  for (int i = 0; i < count; ++i) {
    sw_tools_sort(&v[pairs[i][0]], &v[pairs[i][1]]);
  }
}

constexpr int kSort5[][2] = {{0, 1}, {3, 4}, {0, 3}, {1, 4}, {1, 2},
                             {2, 3}, {1, 2}, {0, 1}, {3, 4}};
constexpr int kSort7[][2] = {{0, 5}, {0, 3}, {1, 6}, {2, 4}, {0, 1}, {3, 5}, {2, 6},
                             {2, 3}, {3, 6}, {4, 5}, {1, 4}, {1, 3}, {3, 4}, {0, 1},
                             {1, 2}, {0, 1}, {4, 5}, {5, 6}, {4, 5}};

} // namespace

extern "C" {

int32_t sw_tools_duration(uint64_t from, uint64_t to) {
  if (to < from) {
    return 0;
  }
  const uint64_t us = (to - from) / 1000;
  // 2^40 us (12.7 days) is past saturation and keeps us * 4096 inside uint64.
  if (us >= (uint64_t{1} << 40)) {
    return INT32_MAX;
  }
  const uint64_t q12 = (us * 4096 + 500000) / 1000000;
  return q12 > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(q12);
}

int32_t sw_tools_lerp(int32_t a, int32_t b, int32_t t) {
  // |b - a| < 2^32 and |t| <= 2^31: the product stays inside int64.
  return q_sat32(static_cast<int64_t>(a) + q12_mul64(static_cast<int64_t>(b) - a, t));
}

void sw_tools_sort(int32_t *p, int32_t *q) {
  if (p == nullptr || q == nullptr) {
    return;
  }
  if (*q < *p) {
    std::swap(*p, *q);
  }
}

void sw_tools_sort5(int32_t *values) {
  if (values != nullptr) {
    sort_network(values, kSort5, 9);
  }
}

void sw_tools_sort7(int32_t *values) {
  if (values != nullptr) {
    sort_network(values, kSort7, 19);
  }
}

int32_t sw_tools_get_score(int32_t value, int32_t reference, int32_t factor) {
  if (factor == 0) {
    return 0;
  }
  const int64_t v = value;
  const int64_t r = reference;
  const int64_t k = factor;
  // r / k truncates toward zero as an int32 division would; 64 bits keep
  // INT32_MIN / -1 and k * r defined.
  if (r / k < v && v < k * r) {
    return 4096;
  }
  const int32_t ratio = q12_div(v * 4096, r * 4096);
  int64_t s;
  if (v > r) {
    // Slope -1 / (2k): 1.0 at v = k * r down to 0 at v = 3k * r.
    constexpr int32_t kOneAndHalf = 6144; // Q12 1.5: the line at ratio 0
    const int32_t slope = q12_div(4096, -static_cast<int64_t>(SW_Q12_HALF_DIVISOR) * k);
    s = static_cast<int64_t>(q12_mul(slope, ratio)) + kOneAndHalf;
  } else {
    s = q12_mul64(k * 4096, ratio);
  }
  return static_cast<int32_t>(std::clamp<int64_t>(s, 0, 4096));
}

int32_t sw_tools_get_next_id(int32_t *counter) {
  if (counter == nullptr) {
    return 0;
  }
  const int32_t next = (*counter >= 0 && *counter < INT32_MAX) ? *counter + 1 : 1;
  *counter = next;
  return next;
}

int32_t sw_tools_get_distance(const ix_rect *a, const ix_rect *b) {
  if (a == nullptr || b == nullptr) {
    return 0;
  }
  const int64_t gx = gap(a->x, a->width, b->x, b->width);
  const int64_t gy = gap(a->y, a->height, b->y, b->height);
  // The distance is at least the larger gap; 2^19 pixels is 2^31 in Q12.
  constexpr int64_t kSaturatingGap = int64_t{1} << 19;
  if (gx >= kSaturatingGap || gy >= kSaturatingGap) {
    return INT32_MAX;
  }
  const int64_t sum = q10_square(gx) + q10_square(gy); // Q10 px^2, < 2^49
  int64_t root_q10;
  if (sum <= INT32_MAX) {
    root_q10 = fx_sqrtx(static_cast<int32_t>(sum), 10);
  } else {
    // sqrt in Q10 of a Q10 value x is sqrt(x * 1024); x * 1024 < 2^59.
    root_q10 = static_cast<int64_t>(sqrt_round_u64(static_cast<uint64_t>(sum) * 1024));
  }
  return q_sat32(root_q10 * 4);
}

int32_t sw_tools_downscale(int32_t value, int32_t levels) {
  int64_t x = static_cast<int64_t>(value) * 4096; // Q12
  // Halving stops changing x once |x| <= 1 (halves round away from zero), so
  // the loop ends early for any level count.
  for (int32_t i = 0; i < levels && (x > 1 || x < -1); ++i) {
    if (x > INT32_MAX || x < INT32_MIN) {
      // Only for |value| >= 2^19 and before the 12th halving, while x is
      // still a multiple of 2: the halving is exact, as q12_div's would be.
      x /= 2;
    } else {
      x = q12_div(x, SW_Q12_HALF_DIVISOR);
    }
  }
  return q12_round64(x);
}

namespace {

// The count from a Q16 mean over a width x height box.
int32_t area_from_mean(int32_t mean_q16, uint64_t box) {
  return q12_round64(q12_mul64(q16_to_q12(mean_q16), static_cast<int64_t>(box) * 4096));
}

} // namespace

int32_t sw_tools_get_binary_mean_of(int64_t pixels, uint64_t box) {
  if (box == 0 || pixels <= 0) {
    return 0;
  }
  // A set pixel counts 255, as in ix_stat_single.
  const uint64_t den = 255u * box;
  const uint64_t sum = static_cast<uint64_t>(pixels) * 255;
  return static_cast<int32_t>((sum * 65536 + den / 2) / den);
}

int32_t sw_tools_get_pixel_area_of(int64_t pixels, uint32_t width, uint32_t height) {
  const uint64_t box = static_cast<uint64_t>(width) * height;
  if (box == 0 || pixels <= 0) {
    return 0;
  }
  return area_from_mean(sw_tools_get_binary_mean_of(pixels, box), box);
}

int32_t sw_tools_get_pixel_area(const ix_image *image) {
  if (image == nullptr) {
    return 0;
  }
  const uint64_t box =
      static_cast<uint64_t>(ix_image_get_width(image)) * ix_image_get_height(image);
  return area_from_mean(ix_stat_single(image, 0, IX_STAT_MEAN), box);
}

int32_t sw_tools_get_pixel_area_max(ix_image *const *images, int32_t count) {
  if (images == nullptr) {
    return 0;
  }
  int32_t best = 0;
  for (int32_t i = 0; i < count; ++i) {
    best = std::max(best, sw_tools_get_pixel_area(images[i]));
  }
  return best;
}

void *sw_tools_malloc(size_t bytes) {
  if (injected_failure(bytes)) {
    return counted(nullptr, 1);
  }
  return counted(std::malloc(bytes), bytes);
}

void *sw_tools_calloc(size_t count, size_t size) {
  if (injected_failure(count * size)) {
    return counted(nullptr, 1);
  }
  return counted(std::calloc(count, size), count * size);
}

void *sw_tools_record_calloc(size_t bytes) {
  // A request like any other for the fault injection, also when a kept
  // block serves it, so that every such request can be made to fail.
  if (injected_failure(bytes)) {
    return counted(nullptr, 1);
  }
  void *p = ix_pool_block_reuse(bytes);
  if (p != nullptr) {
    std::memset(p, 0, bytes);
    return p;
  }
  const size_t size = ix_pool_block_size(bytes);
  return counted(std::calloc(1, size), size);
}

void sw_tools_record_free(void *record, size_t bytes) {
  ix_pool_block_give(record, ix_pool_block_size(bytes));
}

void *sw_tools_realloc(void *p, size_t bytes) {
  if (injected_failure(bytes)) {
    return counted(nullptr, 1); // p stays valid, as with a failed realloc
  }
  return counted(std::realloc(p, bytes), bytes);
}

uint32_t sw_tools_get_alloc_failures(void) {
  return g_alloc_failures;
}

void sw_tools_note_alloc_failure(void) {
  ++g_alloc_failures;
}

void sw_tools_set_alloc_hook(sw_tools_alloc_hook hook, void *user) {
  g_alloc_hook = hook;
  g_alloc_hook_user = user;
}

void sw_tools_get_centroid(const ix_image *image, ix_point *out) {
  if (image == nullptr || out == nullptr) {
    return;
  }
  ix_point c = {-1, -1}; // Q16 pixels within the image; untouched when empty
  ix_geom_centroid(image, &c);
  if (c.x < 0 && c.y < 0) {
    return;
  }
  out->x = q_sat32(static_cast<int64_t>(ix_image_get_xpos(image)) * 4096 + q16_to_q12(c.x));
  out->y = q_sat32(static_cast<int64_t>(ix_image_get_ypos(image)) * 4096 + q16_to_q12(c.y));
}

void sw_tools_tighten_around_object(ix_image **image) {
  if (image == nullptr || *image == nullptr) {
    return;
  }
  ix_image *const img = *image;
  ix_rect box = {0, 0, 0, 0};
  ix_geom_box(img, &box);
  if (box.width == 0 || box.height == 0) {
    return;
  }
  const uint32_t w = ix_image_get_width(img);
  const uint32_t h = ix_image_get_height(img);
  if (std::max(w - box.width, h - box.height) < 3) {
    return;
  }
  ix_rect cut;
  tighten_span(box.x, box.width, w, &cut.x, &cut.width);
  tighten_span(box.y, box.height, h, &cut.y, &cut.height);
  ix_image *const tight = ix_image_copy(img, IX_LEVEL_RELATIVE, &cut);
  if (tight == nullptr) {
    return;
  }
  ix_image_delete(img);
  *image = tight;
}

ix_image *sw_tools_merge_images(const ix_image *a, const ix_image *b) {
  const int32_t format = ix_image_get_format(a);
  if (format != IX_FORMAT_MONO || ix_image_get_format(b) != format) {
    return nullptr;
  }
  const ix_rect ra = ix_image_get_rect(a);
  const ix_rect rb = ix_image_get_rect(b);
  ix_rect u;
  ix_rect_clip(&ra, &rb, IX_RECT_UNION, &u);
  ix_image *const out = ix_image_create(ix_image_get_time(a), IX_FORMAT_MONO,
                                        ix_image_get_type_c(a, 0), u.width, u.height, 0);
  ix_logic_single(out, 0, IX_LOGIC_CLEAR);
  ix_image_move(out, u.x, u.y);
  ix_logic_double(out, a, 0, 1, IX_LOGIC_OR);
  ix_logic_double(out, b, 0, 1, IX_LOGIC_OR);
  return out;
}

void sw_tools_align_rects(ix_rect *r, const ix_rect *target) {
  if (r == nullptr || target == nullptr) {
    return;
  }
  r->x = align_span(r->x, r->width, target->x, target->width);
  r->y = align_span(r->y, r->height, target->y, target->height);
}

ix_image *sw_tools_get_hybrid(const ix_image *image, int32_t channel_a, const ix_image *mask_b,
                              int32_t channel_b) {
  if (image == nullptr) {
    return nullptr;
  }
  ix_image *const out = ix_image_create(ix_image_get_time(image), IX_FORMAT_TRIPLE, IX_TYPE_UINT8,
                                        ix_image_get_width(image), ix_image_get_height(image), 0);
  for (int32_t ch = 0; ch < 3; ++ch) {
    ix_logic_single(out, ch, IX_LOGIC_CLEAR);
  }
  ix_image_move(out, ix_image_get_xpos(image), ix_image_get_ypos(image));
  const int32_t above = 0;
  ix_image *const set = ix_image_get_type_c(image, 0) == IX_TYPE_BINARY
                            ? ix_image_copy(image, 0, nullptr)
                            : ix_thresh(image, 0, IX_THRESH_ABOVE, &above);
  const int32_t full = 65536; // Q16 full scale
  ix_cond_single(out, set, channel_a, IX_COND_SET, &full);
  ix_cond_single(out, mask_b, channel_b, IX_COND_SET, &full);
  ix_image_delete(set);
  return out;
}

} // extern "C"
