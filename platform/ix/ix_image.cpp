// Image records: allocation, copies across rectangles and pyramid levels,
// padding, properties and raw access. See ix.h for the data model.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "ix_internal.h"
#include "ix_kernels.h"
#include "ix_rows.h"
#include "ix_words.h"

namespace ix {
namespace {

// Rows start on 16-byte boundaries (relative to the allocation) for the
// vector kernels. The sanitizer option SHARDWATCH_TIGHT_STRIDES (IX_TIGHT_STRIDES)
// drops the rounding: a row is then width + 2 * pad bytes and the allocation is
// exactly rows * stride, so the last row's last byte (of the padding when there
// is one) is the allocation's last byte and a read past a row end at the bottom
// of a plane lands in AddressSanitizer's redzone instead of in rounding slack.
#ifdef IX_TIGHT_STRIDES
constexpr int32_t kAlign = 1;
#else
constexpr int32_t kAlign = 16;
#endif

// Two adjacent bytes read as one unaligned 16-bit lane.
typedef uint16_t Pair __attribute__((may_alias, aligned(1)));

// Calls f(i) for i in [begin, end): whole blocks of kBlock in loops of fixed
// trip count, which GCC vectorises at -O2, then the rest one by one.
template <typename F> inline void for_blocks(int64_t begin, int64_t end, const F &f) {
  int64_t i = begin;
  for (; i + kBlock <= end; i += kBlock) {
    IX_ELEMENTWISE
    for (int j = 0; j < kBlock; ++j) {
      f(i + j);
    }
  }
  for (; i < end; ++i) {
    f(i);
  }
}

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
}

bool alloc_plane(Plane &p, uint32_t width, uint32_t height, int32_t pad, bool zero) {
  const int64_t stride = (static_cast<int64_t>(width) + 2 * pad + kAlign - 1) / kAlign * kAlign;
  const int64_t rows = static_cast<int64_t>(height) + 2 * pad;
  const int64_t bytes = stride * rows;
  p.stride = static_cast<int32_t>(stride);
  if (bytes == 0) {
    p.base = p.data = nullptr;
    p.capacity = 0;
    return true;
  }
  // With a pool in use the plane is sized to be kept by it, and may come
  // from its lists.
  const auto n = static_cast<size_t>(bytes);
  const bool keepable = ix_pool_in_use() != nullptr && n <= IX_POOL_BLOCK_MAX;
  p.capacity = keepable ? ix_pool_block_size(n) : n;
  p.base = keepable ? static_cast<uint8_t *>(ix_pool_block_reuse(n)) : nullptr;
  if (p.base != nullptr) {
    if (zero) {
      std::memset(p.base, 0, n);
    }
  } else {
    p.base = static_cast<uint8_t *>(zero ? std::calloc(p.capacity, 1) : std::malloc(p.capacity));
  }
  if (p.base == nullptr) {
    return false;
  }
  p.data = p.base + pad * stride + pad;
  return true;
}

void free_planes(ix_image *img) {
  for (auto &p : img->plane) {
    ix_pool_block_give(p.base, p.capacity);
    p.base = p.data = nullptr;
    p.capacity = 0;
  }
}

} // namespace

namespace {

// Coarse grey pixels [i0, i1) of two full finer rows fa, fb (coarse pixel i
// averages fa[2i], fa[2i + 1], fb[2i], fb[2i + 1], rounded), for cores
// without vector units: the byte rule until the finer pair is word aligned
// in both rows, then two coarse pixels per word of each row (the four sums
// in 16-bit lanes, at most 1022: no carry between them).
void reduce_grey_words(uint8_t *po, const uint8_t *fa, const uint8_t *fb, int64_t i0, int64_t i1) {
  const auto one = [&](int64_t i) {
    po[i] = static_cast<uint8_t>((fa[2 * i] + fa[2 * i + 1] + fb[2 * i] + fb[2 * i + 1] + 2) >> 2);
  };
  auto i = static_cast<ptrdiff_t>(i0);
  const auto end = static_cast<ptrdiff_t>(i1);
  for (; i < end && (misalign(fa + 2 * i) != 0 || misalign(fb + 2 * i) != 0); ++i) {
    one(i);
  }
  constexpr Word kLow = 0x00ff00ffu;
  for (; i + 2 <= end; i += 2) {
    const Word wa = load_word(fa + 2 * i), wb = load_word(fb + 2 * i);
    const Word sum =
        (wa & kLow) + ((wa >> 8) & kLow) + (wb & kLow) + ((wb >> 8) & kLow) + 0x00020002u;
    po[i] = static_cast<uint8_t>(sum >> 2);
    po[i + 1] = static_cast<uint8_t>(sum >> 18);
  }
  for (; i < end; ++i) {
    one(i);
  }
}

} // namespace

// The pyramid's rule for one coarse row (see ix_rows.h and reduce).
IX_DISPATCH
void reduce_row(uint8_t *out, const uint8_t *a, const uint8_t *b, int rows_in, int64_t ox,
                int64_t iw, int64_t nw, bool binary, uint8_t *votes) {
  // General rule for one coarse pixel; used at the image's edges, where a
  // coarse pixel may cover one finer column or row only.
  auto edge = [&](int64_t i) {
    const int64_t c0 = 2 * i - ox, c1 = c0 + 1;
    int n = 0, sum = 0;
    for (const int64_t cc : {c0, c1}) {
      if (cc < 0 || cc >= iw) {
        continue;
      }
      n += rows_in;
      if (binary) {
        sum += (a[cc] != 0) + (rows_in == 2 && b[cc] != 0);
      } else {
        sum += a[cc] + (rows_in == 2 ? b[cc] : 0);
      }
    }
    out[i] = static_cast<uint8_t>(binary ? ((2 * sum >= n) ? 255 : 0) : (sum + n / 2) / n);
  };
  // Coarse pixels [i0, i1) have both finer columns inside the image.
  const int64_t i0 = ox == 0 ? 0 : 1;
  const int64_t i1 = std::min<int64_t>(nw, std::max<int64_t>(i0, (iw + ox) / 2));
  for (int64_t i = 0; i < std::min<int64_t>(i0, nw); ++i) {
    edge(i);
  }
  if (rows_in == 2) {
    // Each coarse pixel reads two adjacent bytes of both rows; loading
    // them as one 16-bit lane keeps the loads contiguous so the loop
    // vectorises. The sum of a lane's two bytes does not depend on the
    // byte order.
    const Pair *__restrict pa = reinterpret_cast<const Pair *>(a - ox);
    const Pair *__restrict pb = reinterpret_cast<const Pair *>(b - ox);
    uint8_t *__restrict po = out;
    if (binary) {
      // Set finer pixels per column of the row pair (0..2), then per
      // coarse pixel: two contiguous passes instead of eight compares.
      uint8_t *__restrict v = votes;
      for_blocks(0, iw, [&](int64_t k) { v[k] = static_cast<uint8_t>((a[k] != 0) + (b[k] != 0)); });
      const Pair *__restrict pv = reinterpret_cast<const Pair *>(votes - ox);
      for_blocks(i0, i1, [&](int64_t i) {
        const uint32_t w2 = pv[i];
        po[i] = ((w2 & 255u) + (w2 >> 8)) >= 2 ? 255 : 0;
      });
    } else if (kWordRows) {
      reduce_grey_words(po, a - ox, b - ox, i0, i1);
    } else {
      for_blocks(i0, i1, [&](int64_t i) {
        const uint32_t wa = pa[i], wb = pb[i];
        po[i] = static_cast<uint8_t>(((wa & 255u) + (wa >> 8) + (wb & 255u) + (wb >> 8) + 2) >> 2);
      });
    }
  } else {
    for (int64_t i = i0; i < i1; ++i) {
      edge(i);
    }
  }
  for (int64_t i = i1; i < nw; ++i) {
    edge(i);
  }
}

void reduce_channel(ix_image *dst, const ix_image *src, int32_t c, const Coarser &g,
                    uint8_t *votes) {
  const bool binary = src->type[c] == IX_TYPE_BINARY;
  const int64_t ih = src->height;
  for (int64_t j = 0; j < g.nh; ++j) {
    const int64_t r0 = 2 * j - g.oy, r1 = r0 + 1;
    const bool v0 = r0 >= 0, v1 = r1 < ih;
    const uint8_t *a = v0 ? row(src, c, r0) : row(src, c, r1);
    const uint8_t *b = v1 ? row(src, c, r1) : a;
    // One byte in front of the votes for the odd offset.
    reduce_row(mrow(dst, c, j), a, b, (v0 ? 1 : 0) + (v1 ? 1 : 0), g.ox, src->width, g.nw, binary,
               votes + 1);
  }
}

namespace {

// One level coarser, frame aligned: coarse pixel X covers the finer frame
// pixels 2X and 2X + 1. Only finer pixels inside the image count.
ix_image *reduce(const ix_image *src) {
  const Coarser g = coarser_of(src);
  // Every coarse pixel is written below.
  ix_image *dst =
      alloc_image(src->time, src->format, src->type, g.nw, g.nh, 0, src->lod + 1, false);
  if (dst == nullptr) {
    return nullptr;
  }
  dst->x = static_cast<int32_t>(g.x0);
  dst->y = static_cast<int32_t>(g.y0);
  if (empty(dst)) {
    return dst;
  }
  // Scratch row for binary channels.
  uint8_t *scratch = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(src->width) + 2));
  if (scratch == nullptr) {
    ix_image_delete(dst);
    return nullptr;
  }
  for (int32_t c = 0; c < src->channels; ++c) {
    reduce_channel(dst, src, c, g, scratch);
  }
  std::free(scratch);
  return dst;
}

// One level finer: every pixel becomes 2 x 2. Returns null when the result
// would exceed the size limits.
ix_image *enlarge(const ix_image *src) {
  const uint64_t nw = static_cast<uint64_t>(src->width) * 2,
                 nh = static_cast<uint64_t>(src->height) * 2;
  if (nw > IX_MAX_SIDE || nh > IX_MAX_SIDE) {
    return nullptr;
  }
  // Every finer pixel is written below.
  ix_image *dst = alloc_image(src->time, src->format, src->type, static_cast<uint32_t>(nw),
                              static_cast<uint32_t>(nh), 0, src->lod - 1, false);
  if (dst == nullptr) {
    return nullptr;
  }
  dst->x = clamp_i32(static_cast<int64_t>(src->x) * 2);
  dst->y = clamp_i32(static_cast<int64_t>(src->y) * 2);
  if (empty(src)) {
    return dst;
  }
  for (int32_t c = 0; c < src->channels; ++c) {
    for (uint32_t j = 0; j < src->height; ++j) {
      const uint8_t *in = row(src, c, j);
      uint8_t *o0 = mrow(dst, c, 2 * static_cast<int64_t>(j));
      // A 16-bit lane of the byte twice: contiguous stores that vectorise.
      Pair *__restrict o = reinterpret_cast<Pair *>(o0);
      for_blocks(0, src->width, [&](int64_t i) { o[i] = static_cast<uint16_t>(in[i] * 0x0101u); });
      std::memcpy(mrow(dst, c, 2 * static_cast<int64_t>(j) + 1), o0, static_cast<size_t>(nw));
    }
  }
  return dst;
}

// Fills the border of `pad` pixels around the w x h image proper of plane p:
// zeros, or the nearest edge pixel (replicate, for a nonempty image).
void fill_border(Plane &p, int64_t w, int64_t h, int64_t pad, bool replicate) {
  if (p.data == nullptr || pad == 0) {
    return;
  }
  replicate = replicate && w > 0 && h > 0;
  // Side borders of the rows of the image proper.
  for (int64_t j = 0; j < h; ++j) {
    uint8_t *r = p.data + j * p.stride;
    std::memset(r - pad, replicate ? r[0] : 0, static_cast<size_t>(pad));
    std::memset(r + w, replicate ? r[w - 1] : 0, static_cast<size_t>(pad));
  }
  // Top and bottom borders, side borders included.
  const size_t full = static_cast<size_t>(w + 2 * pad);
  for (int64_t j = 1; j <= pad; ++j) {
    uint8_t *top = p.data - j * p.stride - pad;
    uint8_t *bottom = p.data + (h - 1 + j) * p.stride - pad;
    if (replicate) {
      std::memcpy(top, p.data - pad, full);
      std::memcpy(bottom, p.data + (h - 1) * p.stride - pad, full);
    } else {
      std::memset(top, 0, full);
      std::memset(bottom, 0, full);
    }
  }
}

// Moves the planes and geometry of `from` into `to` and deletes `from`.
void adopt(ix_image *to, ix_image *from) {
  free_planes(to);
  for (int c = 0; c < kMaxChannels; ++c) {
    to->plane[c] = from->plane[c];
    from->plane[c] = Plane{};
  }
  to->width = from->width;
  to->height = from->height;
  to->x = from->x;
  to->y = from->y;
  to->lod = from->lod;
  to->pad = from->pad;
  ix_image_delete(from);
}

// Crop of rect at img's own level, reading padding and then zeros outside.
ix_image *crop(const ix_image *img, const ix_rect &r) {
  const int64_t px = static_cast<int64_t>(img->x) + r.x, py = static_cast<int64_t>(img->y) + r.y;
  if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX) {
    return nullptr;
  }
  // Every byte of the rectangle is written below: copied or zeroed.
  ix_image *out =
      alloc_image(img->time, img->format, img->type, r.width, r.height, 0, img->lod, false);
  if (out == nullptr) {
    return nullptr;
  }
  out->x = static_cast<int32_t>(px);
  out->y = static_cast<int32_t>(py);
  if (empty(out)) {
    return out;
  }
  const int64_t pad = img->pad;
  const int64_t lo_x = -pad, hi_x = static_cast<int64_t>(img->width) + pad;
  const int64_t lo_y = -pad, hi_y = static_cast<int64_t>(img->height) + pad;
  // Readable source columns for this rectangle, in destination columns.
  const int64_t width = r.width;
  const int64_t d0 = std::min<int64_t>(width, std::max<int64_t>(0, lo_x - r.x));
  const int64_t d1 = std::max<int64_t>(d0, std::min<int64_t>(width, hi_x - r.x));
  for (int32_t c = 0; c < out->channels; ++c) {
    const bool readable = img->plane[c].data != nullptr;
    for (int64_t j = 0; j < r.height; ++j) {
      uint8_t *d = mrow(out, c, j);
      const int64_t sy = r.y + j;
      if (!readable || sy < lo_y || sy >= hi_y || d1 == d0) {
        std::memset(d, 0, static_cast<size_t>(width));
        continue;
      }
      std::memset(d, 0, static_cast<size_t>(d0));
      std::memcpy(d + d0, row(img, c, sy) + (r.x + d0), static_cast<size_t>(d1 - d0));
      std::memset(d + d1, 0, static_cast<size_t>(width - d1));
    }
  }
  return out;
}

} // namespace

int32_t format_channels(int32_t format) {
  switch (format) {
  case IX_FORMAT_MONO:
    return 1;
  case IX_FORMAT_DUAL:
    return 2;
  case IX_FORMAT_TRIPLE:
    return 3;
  default:
    return 0;
  }
}

bool valid_type(int32_t type) {
  return type == IX_TYPE_BINARY || type == IX_TYPE_UINT8;
}

ix_image *new_record() {
  const size_t bytes = sizeof(ix_image);
  void *m = ix_pool_block_reuse(bytes);
  if (m == nullptr) {
    m = std::malloc(ix_pool_block_size(bytes));
  }
  return m != nullptr ? new (m) ix_image : nullptr;
}

ix_image *alloc_image(uint64_t time, int32_t format, const int32_t *types, uint32_t width,
                      uint32_t height, int32_t pad, int32_t lod, bool zero) {
  const int32_t n = format_channels(format);
  if (n == 0 || types == nullptr || pad < 0 || pad > kMaxPadding || width > IX_MAX_SIDE ||
      height > IX_MAX_SIDE ||
      static_cast<uint64_t>(width) * height > static_cast<uint64_t>(IX_MAX_PIXELS)) {
    return nullptr;
  }
  for (int32_t c = 0; c < n; ++c) {
    if (!valid_type(types[c])) {
      return nullptr;
    }
  }
  ix_image *img = new_record();
  if (img == nullptr) {
    return nullptr;
  }
  img->format = format;
  img->channels = n;
  for (int32_t c = 0; c < n; ++c) {
    img->type[c] = types[c];
  }
  img->width = width;
  img->height = height;
  img->pad = pad;
  img->lod = lod;
  img->time = time;
  for (int32_t c = 0; c < n; ++c) {
    if (!alloc_plane(img->plane[c], width, height, pad, zero)) {
      ix_image_delete(img);
      return nullptr;
    }
  }
  return img;
}

void drop_pyramid(ix_image *img) {
  for (int32_t i = 0; i < img->pyramid_count; ++i) {
    ix_image_delete(img->pyramid[i]);
    img->pyramid[i] = nullptr;
  }
  img->pyramid_count = 0;
}

void touch(ix_image *img) {
  if (img == nullptr) {
    return;
  }
  ++img->version;
  if (img->pyramid_count > 0) {
    drop_pyramid(img);
  }
}

uint8_t q16_to_byte(int32_t v) {
  const int64_t b = (static_cast<int64_t>(v) * 255 + 32768) >> 16;
  return static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, b)));
}

Overlap overlap(const ix_image *a, const ix_image *b) {
  Overlap o;
  const int64_t ax0 = a->x, ay0 = a->y, bx0 = b->x, by0 = b->y;
  const int64_t x0 = std::max(ax0, bx0), y0 = std::max(ay0, by0);
  const int64_t x1 = std::min(ax0 + a->width, bx0 + b->width);
  const int64_t y1 = std::min(ay0 + a->height, by0 + b->height);
  if (x1 <= x0 || y1 <= y0) {
    return o;
  }
  o.ax = x0 - ax0;
  o.ay = y0 - ay0;
  o.bx = x0 - bx0;
  o.by = y0 - by0;
  o.w = x1 - x0;
  o.h = y1 - y0;
  return o;
}

} // namespace ix

using namespace ix;

extern "C" {

ix_image *ix_image_create(uint64_t time, int32_t format, int32_t type, uint32_t width,
                          uint32_t height, int32_t padding) {
  const int32_t types[kMaxChannels] = {type, type, type};
  return alloc_image(time, format, types, width, height, padding, 0);
}

void ix_image_delete(ix_image *img) {
  if (img == nullptr) {
    return;
  }
  drop_pyramid(img);
  free_planes(img);
  img->~ix_image();
  ix_pool_block_give(img, ix_pool_block_size(sizeof(ix_image)));
}

ix_image *ix_image_copy(const ix_image *img, int32_t level, const ix_rect *rect) {
  if (img == nullptr) {
    return nullptr;
  }
  int64_t target;
  if (level >= IX_LEVEL_RELATIVE) {
    const int64_t d = static_cast<int64_t>(level) - IX_LEVEL_RELATIVE;
    if (d > IX_LEVEL_MAX) {
      return nullptr;
    }
    target = img->lod + d;
  } else {
    target = level;
  }
  if (target < 0 || target > IX_LEVEL_MAX) {
    return nullptr;
  }
  const int64_t d = target - img->lod;

  if (rect == nullptr && d > 0 && d <= img->pyramid_count) {
    ix_image *kept = img->pyramid[d - 1];
    const ix_rect whole = {0, 0, kept->width, kept->height};
    ix_image *out = crop(kept, whole);
    if (out != nullptr) {
      out->time = img->time;
    }
    return out;
  }

  ix_image *out;
  int64_t reduced = 0;
  if (rect == nullptr && d > 0) {
    // The whole image: reduce straight from it, no full-size copy first.
    out = reduce(img);
    reduced = 1;
  } else {
    const ix_rect r = rect != nullptr ? *rect : ix_rect{0, 0, img->width, img->height};
    out = crop(img, r);
  }
  for (int64_t i = reduced; out != nullptr && i < d; ++i) {
    ix_image *next = reduce(out);
    ix_image_delete(out);
    out = next;
  }
  for (int64_t i = 0; out != nullptr && i < -d; ++i) {
    ix_image *next = enlarge(out);
    ix_image_delete(out);
    out = next;
  }
  return out;
}

ix_image *ix_convert_type(const ix_image *img, int32_t ch, int32_t type) {
  if (!has_channel(img, ch) || !valid_type(type)) {
    return nullptr;
  }
  const ix_rect whole = {0, 0, img->width, img->height};
  ix_image *out = crop(img, whole);
  if (out == nullptr) {
    return nullptr;
  }
  out->pad = 0;
  if (type == IX_TYPE_BINARY && img->type[ch] != IX_TYPE_BINARY) {
    for (uint32_t j = 0; j < out->height; ++j) {
      uint8_t *p = mrow(out, ch, j);
      for (uint32_t i = 0; i < out->width; ++i) {
        p[i] = p[i] != 0 ? 255 : 0;
      }
    }
  }
  out->type[ch] = type;
  return out;
}

ix_image *ix_image_import(uint64_t time, int32_t format, int32_t type, uint32_t width,
                          uint32_t height, const uint8_t *data, size_t stride) {
  if (data == nullptr || stride < width) {
    return nullptr;
  }
  ix_image *img = ix_image_create(time, format, type, width, height, 0);
  if (img == nullptr) {
    return nullptr;
  }
  const uint8_t *src = data;
  for (int32_t c = 0; c < img->channels; ++c) {
    for (uint32_t j = 0; j < height; ++j, src += stride) {
      uint8_t *dst = mrow(img, c, j);
      if (type == IX_TYPE_BINARY) {
        for (uint32_t i = 0; i < width; ++i) {
          dst[i] = src[i] != 0 ? 255 : 0;
        }
      } else if (width > 0) {
        std::memcpy(dst, src, width);
      }
    }
  }
  return img;
}

int32_t ix_image_export(const ix_image *img, int32_t ch, uint8_t *dst, size_t stride) {
  if (!has_channel(img, ch) || dst == nullptr || stride < img->width) {
    return 0;
  }
  for (uint32_t j = 0; j < img->height; ++j) {
    if (img->width > 0) {
      std::memcpy(dst + j * stride, row(img, ch, j), img->width);
    }
  }
  return 1;
}

int32_t ix_image_get_format(const ix_image *img) {
  return img ? img->format : 0;
}
int32_t ix_image_get_channels(const ix_image *img) {
  return img ? img->channels : 0;
}
int32_t ix_image_get_type_c(const ix_image *img, int32_t ch) {
  return has_channel(img, ch) ? img->type[ch] : 0;
}
uint32_t ix_image_get_width(const ix_image *img) {
  return img ? img->width : 0;
}
uint32_t ix_image_get_height(const ix_image *img) {
  return img ? img->height : 0;
}
int32_t ix_image_get_xpos(const ix_image *img) {
  return img ? img->x : 0;
}
int32_t ix_image_get_ypos(const ix_image *img) {
  return img ? img->y : 0;
}
ix_rect ix_image_get_rect(const ix_image *img) {
  if (img == nullptr) {
    return ix_rect{0, 0, 0, 0};
  }
  return ix_rect{img->x, img->y, img->width, img->height};
}
int32_t ix_image_get_lod(const ix_image *img) {
  return img ? img->lod : 0;
}
int32_t ix_image_get_padding(const ix_image *img) {
  return img ? img->pad : 0;
}
uint64_t ix_image_get_time(const ix_image *img) {
  return img ? img->time : 0;
}
void ix_image_set_time(ix_image *img, uint64_t time) {
  if (img != nullptr) {
    img->time = time;
  }
}
void ix_image_move(ix_image *img, int32_t x, int32_t y) {
  if (img == nullptr) {
    return;
  }
  if (img->x != x || img->y != y) {
    touch(img); // kept levels carry the old position
  }
  img->x = x;
  img->y = y;
}

int32_t ix_image_pad(ix_image *img, int32_t ch, int32_t mode, int32_t n) {
  if (!has_channel(img, ch) || n < 0 || n > kMaxPadding ||
      (mode != IX_PAD_ZERO && mode != IX_PAD_REPLICATE)) {
    return 0;
  }
  if (n > img->pad) {
    // The image proper is copied and every border filled below (zeros for
    // the channels other than ch).
    ix_image *grown =
        alloc_image(img->time, img->format, img->type, img->width, img->height, n, img->lod, false);
    if (grown == nullptr) {
      return 0;
    }
    for (int32_t c = 0; c < img->channels; ++c) {
      for (uint32_t j = 0; j < img->height; ++j) {
        if (img->width > 0) {
          std::memcpy(mrow(grown, c, j), row(img, c, j), img->width);
        }
      }
      if (c != ch) {
        fill_border(grown->plane[c], grown->width, grown->height, n, false);
      }
    }
    grown->x = img->x;
    grown->y = img->y;
    // The pyramid is still valid: the image proper has not changed.
    ix_image *kept[IX_LEVEL_MAX];
    const int32_t count = img->pyramid_count;
    std::copy(img->pyramid, img->pyramid + count, kept);
    img->pyramid_count = 0;
    adopt(img, grown);
    std::copy(kept, kept + count, img->pyramid);
    img->pyramid_count = count;
  }
  if (img->pad == 0) {
    return 1;
  }
  fill_border(img->plane[ch], img->width, img->height, img->pad, mode == IX_PAD_REPLICATE);
  return 1;
}

int32_t ix_image_pyramid(ix_image *img) {
  if (img == nullptr) {
    return 0;
  }
  drop_pyramid(img);
  const ix_image *from = img;
  while (img->pyramid_count < IX_LEVEL_MAX && img->lod + img->pyramid_count < IX_LEVEL_MAX &&
         (from->width > 1 || from->height > 1)) {
    ix_image *next = reduce(from);
    if (next == nullptr) {
      break;
    }
    img->pyramid[img->pyramid_count++] = next;
    from = next;
  }
  return img->pyramid_count;
}

int32_t ix_image_upscale(ix_image *img) {
  if (img == nullptr || img->lod <= 0) {
    return 0;
  }
  ix_image *finer = enlarge(img);
  if (finer == nullptr) {
    return 0;
  }
  drop_pyramid(img);
  ++img->version;
  adopt(img, finer);
  return 1;
}

uint8_t *ix_image_write_pixels_c(ix_image *img, int32_t ch, int32_t *stride) {
  if (!has_channel(img, ch)) {
    return nullptr;
  }
  touch(img);
  if (stride != nullptr) {
    *stride = img->plane[ch].stride;
  }
  return img->plane[ch].data;
}

const uint8_t *ix_image_read_pixels_c(const ix_image *img, int32_t ch, int32_t *stride) {
  if (!has_channel(img, ch)) {
    return nullptr;
  }
  if (stride != nullptr) {
    *stride = img->plane[ch].stride;
  }
  return img->plane[ch].data;
}

} // extern "C"
