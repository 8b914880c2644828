// Pools of mono images for a frame loop's temporaries (ix_pool_*, ix.h).
//
// A pool image is reshaped in place: its plane is reused whenever its
// allocation holds the requested size, and grown by half again otherwise,
// so that after the first frames a busy scene takes its temporaries without
// allocating. The pool keeps every image it ever made (taken or given back)
// and frees them all with itself.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ix_internal.h"
#include "ix_rows.h"

namespace {

// Row alignment of ix_image.cpp's planes (one byte in tight-stride builds).
#ifdef IX_TIGHT_STRIDES
constexpr int64_t kAlign = 1;
#else
constexpr int64_t kAlign = 16;
#endif

constexpr int32_t kBuffers = 4;

// Free lists of blocks by power of two: list k holds blocks of at least
// 2^k bytes, from 2^kBinMin up to IX_POOL_BLOCK_MAX.
constexpr int32_t kBinMin = 5;
constexpr int32_t kBins = 21 - kBinMin;
static_assert(IX_POOL_BLOCK_MAX == 1u << (kBinMin + kBins - 1), "one list per power of two");

thread_local ix_pool *t_in_use = nullptr;

// floor(log2(n)) for n >= 1.
int32_t log2_floor(size_t n) {
  int32_t k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

struct Entry {
  ix_image *img;
  size_t capacity; // bytes of img's plane allocation
  bool used;
};

int32_t clamp_i32(int64_t v) {
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
}

// p's allocation grown to at least bytes (contents dropped); false when out
// of memory (p unchanged).
bool grow(void **p, size_t *capacity, size_t bytes) {
  if (*capacity >= bytes && *p != nullptr) {
    return true;
  }
  const size_t want = bytes + bytes / 2 + 64;
  void *q = std::malloc(want);
  if (q == nullptr) {
    return false;
  }
  std::free(*p);
  *p = q;
  *capacity = want;
  return true;
}

} // namespace

struct ix_pool {
  Entry *entries = nullptr;
  int32_t count = 0;
  int32_t slots = 0;
  ix_scratch *scratch = nullptr;
  void *buffer[kBuffers] = {};
  size_t buffer_bytes[kBuffers] = {};
  void *bin[kBins] = {}; // free lists, linked through each block's first bytes
  int32_t bin_count[kBins] = {};
};

namespace {

// One level coarser of channel 0 of src into dst (reshaped from the pool):
// the pyramid's rule, as ix_image_copy derives it.
ix_image *reduce_into_pool(ix_pool *pool, const ix_image *src) {
  const ix::Coarser g = ix::coarser_of(src);
  ix_image *dst = ix_pool_take(pool, src->type[0], g.nw, g.nh, 0);
  if (dst == nullptr) {
    return nullptr;
  }
  dst->x = static_cast<int32_t>(g.x0);
  dst->y = static_cast<int32_t>(g.y0);
  dst->lod = src->lod + 1;
  dst->time = src->time;
  if (ix::empty(dst)) {
    return dst;
  }
  // Scratch row for binary channels.
  auto *votes = static_cast<uint8_t *>(ix_pool_get_buffer(pool, kBuffers - 1, src->width + 2u));
  if (votes == nullptr) {
    ix_pool_give(pool, dst);
    return nullptr;
  }
  ix::reduce_channel(dst, src, 0, g, votes);
  return dst;
}

// rect of img at img's level into a pool image, reading the padding and then
// zeros outside, as ix_image_copy crops.
ix_image *crop_into_pool(ix_pool *pool, const ix_image *img, const ix_rect &r) {
  const int64_t px = static_cast<int64_t>(img->x) + r.x, py = static_cast<int64_t>(img->y) + r.y;
  if (px < INT32_MIN || px > INT32_MAX || py < INT32_MIN || py > INT32_MAX) {
    return nullptr;
  }
  ix_image *out = ix_pool_take(pool, img->type[0], r.width, r.height, 0);
  if (out == nullptr) {
    return nullptr;
  }
  out->x = static_cast<int32_t>(px);
  out->y = static_cast<int32_t>(py);
  out->lod = img->lod;
  out->time = img->time;
  if (ix::empty(out)) {
    return out;
  }
  const int64_t pad = img->pad;
  const int64_t lo_x = -pad, hi_x = static_cast<int64_t>(img->width) + pad;
  const int64_t lo_y = -pad, hi_y = static_cast<int64_t>(img->height) + pad;
  const int64_t width = r.width;
  const int64_t d0 = lo_x - r.x > 0 ? (lo_x - r.x < width ? lo_x - r.x : width) : 0;
  const int64_t e = hi_x - r.x < width ? hi_x - r.x : width;
  const int64_t d1 = e > d0 ? e : d0;
  const bool readable = img->plane[0].data != nullptr;
  for (int64_t j = 0; j < r.height; ++j) {
    uint8_t *d = ix::mrow(out, 0, j);
    const int64_t sy = r.y + j;
    if (!readable || sy < lo_y || sy >= hi_y || d1 == d0) {
      std::memset(d, 0, static_cast<size_t>(width));
      continue;
    }
    std::memset(d, 0, static_cast<size_t>(d0));
    std::memcpy(d + d0, ix::row(img, 0, sy) + (r.x + d0), static_cast<size_t>(d1 - d0));
    std::memset(d + d1, 0, static_cast<size_t>(width - d1));
  }
  return out;
}

} // namespace

extern "C" {

ix_pool *ix_pool_create(void) {
  auto *pool = new (std::nothrow) ix_pool;
  if (pool == nullptr) {
    return nullptr;
  }
  pool->scratch = ix_scratch_create();
  if (pool->scratch == nullptr) {
    delete pool;
    return nullptr;
  }
  return pool;
}

void ix_pool_delete(ix_pool *pool) {
  if (pool == nullptr) {
    return;
  }
  if (t_in_use == pool) {
    t_in_use = nullptr;
  }
  for (void *&head : pool->bin) {
    while (head != nullptr) {
      void *next;
      std::memcpy(&next, head, sizeof next);
      std::free(head);
      head = next;
    }
  }
  for (int32_t i = 0; i < pool->count; ++i) {
    ix_image_delete(pool->entries[i].img);
  }
  std::free(pool->entries);
  for (void *b : pool->buffer) {
    std::free(b);
  }
  ix_scratch_delete(pool->scratch);
  delete pool;
}

ix_image *ix_pool_take(ix_pool *pool, int32_t type, uint32_t width, uint32_t height,
                       int32_t padding) {
  if (pool == nullptr || !ix::valid_type(type) || padding < 0 || padding > ix::kMaxPadding ||
      width > IX_MAX_SIDE || height > IX_MAX_SIDE ||
      static_cast<uint64_t>(width) * height > static_cast<uint64_t>(IX_MAX_PIXELS)) {
    return nullptr;
  }
  const int64_t stride = (static_cast<int64_t>(width) + 2 * padding + kAlign - 1) / kAlign * kAlign;
  const size_t need = static_cast<size_t>(stride * (static_cast<int64_t>(height) + 2 * padding));
  // The free image that fits most tightly; else the largest free one, grown.
  int32_t best = -1;
  for (int32_t i = 0; i < pool->count; ++i) {
    const Entry &e = pool->entries[i];
    if (e.used) {
      continue;
    }
    if (best < 0) {
      best = i;
      continue;
    }
    const Entry &b = pool->entries[best];
    const bool e_fits = e.capacity >= need, b_fits = b.capacity >= need;
    if ((e_fits && (!b_fits || e.capacity < b.capacity)) ||
        (!e_fits && !b_fits && e.capacity > b.capacity)) {
      best = i;
    }
  }
  if (best < 0) {
    if (pool->count == pool->slots) {
      const int32_t slots = pool->slots > 0 ? 2 * pool->slots : 16;
      void *p = std::realloc(pool->entries, sizeof(Entry) * static_cast<size_t>(slots));
      if (p == nullptr) {
        return nullptr;
      }
      pool->entries = static_cast<Entry *>(p);
      pool->slots = slots;
    }
    ix_image *img = ix::new_record();
    if (img == nullptr) {
      return nullptr;
    }
    best = pool->count++;
    pool->entries[best] = Entry{img, 0, false};
  }
  Entry &e = pool->entries[best];
  ix_image *img = e.img;
  if (need > 0) {
    void *base = img->plane[0].base;
    if (!grow(&base, &e.capacity, need)) {
      return nullptr;
    }
    img->plane[0].base = static_cast<uint8_t *>(base);
  }
  ix::drop_pyramid(img);
  ++img->version;
  img->format = IX_FORMAT_MONO;
  img->channels = 1;
  img->type[0] = img->type[1] = img->type[2] = type;
  img->width = width;
  img->height = height;
  img->x = 0;
  img->y = 0;
  img->lod = 0;
  img->time = 0;
  img->pad = padding;
  ix::Plane &p = img->plane[0];
  p.stride = static_cast<int32_t>(stride);
  p.data = p.base != nullptr ? p.base + padding * stride + padding : nullptr;
  e.used = true;
  return img;
}

void ix_pool_give(ix_pool *pool, ix_image *img) {
  if (pool == nullptr || img == nullptr) {
    return;
  }
  for (int32_t i = 0; i < pool->count; ++i) {
    if (pool->entries[i].img == img) {
      pool->entries[i].used = false;
      return;
    }
  }
}

ix_scratch *ix_pool_get_scratch(ix_pool *pool) {
  return pool != nullptr ? pool->scratch : nullptr;
}

void *ix_pool_get_buffer(ix_pool *pool, int32_t slot, size_t bytes) {
  if (pool == nullptr || slot < 0 || slot >= kBuffers) {
    return nullptr;
  }
  return grow(&pool->buffer[slot], &pool->buffer_bytes[slot], bytes > 0 ? bytes : 1)
             ? pool->buffer[slot]
             : nullptr;
}

ix_image *ix_pool_copy(ix_pool *pool, const ix_image *img, int32_t levels, const ix_rect *rect) {
  if (pool == nullptr || img == nullptr || img->format != IX_FORMAT_MONO || levels < 0 ||
      levels > IX_LEVEL_MAX || img->lod + levels > IX_LEVEL_MAX) {
    return nullptr;
  }
  ix_image *out;
  int32_t reduced = 0;
  if (rect == nullptr && levels > 0) {
    // The whole image: reduced straight from it.
    out = reduce_into_pool(pool, img);
    reduced = 1;
  } else {
    const ix_rect r = rect != nullptr ? *rect : ix_rect{0, 0, img->width, img->height};
    out = crop_into_pool(pool, img, r);
  }
  for (int32_t i = reduced; out != nullptr && i < levels; ++i) {
    ix_image *next = reduce_into_pool(pool, out);
    ix_pool_give(pool, out);
    out = next;
  }
  return out;
}

ix_pool *ix_pool_use(ix_pool *pool) {
  ix_pool *previous = t_in_use;
  t_in_use = pool;
  return previous;
}

ix_pool *ix_pool_in_use(void) {
  return t_in_use;
}

size_t ix_pool_block_size(size_t bytes) {
  if (bytes > IX_POOL_BLOCK_MAX) {
    return bytes;
  }
  size_t s = size_t{1} << kBinMin;
  while (s < bytes) {
    s <<= 1;
  }
  return s;
}

int32_t ix_pool_block_keep(size_t size) {
  constexpr size_t kKeepBytes = size_t{4} << 20;
  constexpr int32_t kKeepMin = 16;
  const size_t n = size > 0 ? kKeepBytes / size : kKeepBytes;
  return n > static_cast<size_t>(kKeepMin) ? static_cast<int32_t>(n) : kKeepMin;
}

void *ix_pool_block_reuse(size_t bytes) {
  ix_pool *pool = t_in_use;
  if (pool == nullptr || bytes > IX_POOL_BLOCK_MAX) {
    return nullptr;
  }
  const int32_t k = log2_floor(ix_pool_block_size(bytes)) - kBinMin;
  void *p = pool->bin[k];
  if (p != nullptr) {
    std::memcpy(&pool->bin[k], p, sizeof p);
    --pool->bin_count[k];
  }
  return p;
}

void ix_pool_block_give(void *p, size_t capacity) {
  if (p == nullptr) {
    return;
  }
  ix_pool *pool = t_in_use;
  const size_t lowest = size_t{1} << kBinMin;
  if (pool == nullptr || capacity < lowest) {
    std::free(p);
    return;
  }
  const int32_t k = log2_floor(capacity) - kBinMin;
  if (k >= kBins || pool->bin_count[k] >= ix_pool_block_keep(size_t{1} << (k + kBinMin))) {
    std::free(p);
    return;
  }
  std::memcpy(p, &pool->bin[k], sizeof p);
  pool->bin[k] = p;
  ++pool->bin_count[k];
}

int32_t ix_image_place_as(ix_image *img, const ix_image *model) {
  if (img == nullptr || model == nullptr) {
    return 0;
  }
  ix::touch(img);
  img->x = model->x;
  img->y = model->y;
  img->lod = model->lod;
  img->time = model->time;
  return 1;
}

ix_image *ix_image_upscale_copy(const ix_image *img, int32_t levels) {
  if (img == nullptr || img->format != IX_FORMAT_MONO || levels < 0) {
    return nullptr;
  }
  // The levels ix_image_upscale would take one by one: it stops at level 0
  // and where the finer image would exceed the size limits.
  int32_t k = 0;
  int64_t x = img->x, y = img->y;
  uint64_t w = img->width, h = img->height;
  while (k < levels && img->lod - k > 0 && w * 2 <= IX_MAX_SIDE && h * 2 <= IX_MAX_SIDE) {
    w *= 2;
    h *= 2;
    x = clamp_i32(x * 2);
    y = clamp_i32(y * 2);
    ++k;
  }
  // Every pixel is written below.
  ix_image *out = ix::alloc_image(img->time, IX_FORMAT_MONO, img->type, static_cast<uint32_t>(w),
                                  static_cast<uint32_t>(h), 0, img->lod - k, false);
  if (out == nullptr) {
    return nullptr;
  }
  out->x = static_cast<int32_t>(x);
  out->y = static_cast<int32_t>(y);
  if (ix::empty(out)) {
    return out;
  }
  const int64_t n = int64_t{1} << k;
  for (int64_t j = 0; j < img->height; ++j) {
    const uint8_t *in = ix::row(img, 0, j);
    uint8_t *o = ix::mrow(out, 0, j * n);
    if (n == 1) {
      std::memcpy(o, in, img->width);
    } else if (n == 2) {
      for (int64_t i = 0; i < img->width; ++i) {
        o[2 * i] = in[i];
        o[2 * i + 1] = in[i];
      }
    } else {
      for (int64_t i = 0; i < img->width; ++i) {
        std::memset(o + i * n, in[i], static_cast<size_t>(n));
      }
    }
    for (int64_t r = 1; r < n; ++r) {
      std::memcpy(ix::mrow(out, 0, j * n + r), o, static_cast<size_t>(w));
    }
  }
  return out;
}

} // extern "C"
