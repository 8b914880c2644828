// Mappers: the set pixels of a mask as horizontal runs, to gather values of
// an image at those pixels into one row and to scatter them back.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ix_internal.h"

struct ix_mapper {
  // One run of set pixels: frame row y, frame columns [x, x + n). Frame
  // positions are int64: a mask near INT32_MAX reaches past the int32 range.
  struct Run {
    int64_t y;
    int64_t x;
    int64_t n;
  };
  std::vector<Run> runs; // raster order
  int64_t count = 0;     // pixels, at most IX_MAX_PIXELS
  int32_t lod = 0;       // level of the mask the positions are in
};

namespace {

constexpr int kBlock = 32;

uint8_t or_block(const uint8_t *r) {
  uint8_t acc = 0;
  for (int j = 0; j < kBlock; ++j)
    acc = static_cast<uint8_t>(acc | r[j]);
  return acc;
}

uint8_t min_block(const uint8_t *r) {
  uint8_t acc = 255;
  for (int j = 0; j < kBlock; ++j)
    acc = std::min(acc, r[j]);
  return acc;
}

// Number of runs in a block: set pixels whose left neighbour (left[j] is
// r[j - 1]) is clear.
uint32_t starts_block(const uint8_t *r, const uint8_t *left) {
  uint8_t c = 0;
  for (int j = 0; j < kBlock; ++j)
    c = static_cast<uint8_t>(c + ((r[j] != 0) & (left[j] == 0)));
  return c;
}

int64_t count_runs(const uint8_t *r, int64_t w) {
  // The first and the last partial block go through a copy that holds the
  // left neighbour (clear before the row) and zeros after the row.
  uint8_t t[kBlock + 1] = {};
  int64_t i = std::min<int64_t>(w, kBlock);
  std::memcpy(t + 1, r, static_cast<size_t>(i));
  int64_t n = starts_block(t + 1, t);
  for (; i + kBlock <= w; i += kBlock)
    n += starts_block(r + i, r + i - 1);
  if (i < w) {
    std::memset(t, 0, sizeof t);
    t[0] = r[i - 1];
    std::memcpy(t + 1, r + i, static_cast<size_t>(w - i));
    n += starts_block(t + 1, t);
  }
  return n;
}

// Appends the runs of set pixels of row r (w pixels) as [start, end) pairs.
// Blocks wholly clear outside a run or wholly set inside one are skipped
// with a vectorised test; elsewhere every pixel stores its index as a
// possible start or end and advances the count by the transition it sees,
// so random masks cost no branch mispredictions. starts and ends hold at
// least w / 2 + 1 entries.
int64_t row_runs(const uint8_t *r, int64_t w, int64_t *starts, int64_t *ends) {
  int64_t ns = 0, ne = 0, i = 0;
  bool prev = false;
  while (i < w) {
    if (i + kBlock <= w) {
      const bool skip = prev ? min_block(r + i) != 0 : or_block(r + i) == 0;
      if (skip) {
        i += kBlock;
        continue;
      }
    }
    const int64_t end = std::min<int64_t>(i + kBlock, w);
    for (; i < end; ++i) {
      const bool cur = r[i] != 0;
      starts[ns] = i;
      ns += cur && !prev;
      ends[ne] = i;
      ne += !cur && prev;
      prev = cur;
    }
  }
  if (prev)
    ends[ne++] = w;
  return ns;
}

// Copies n bytes; with `binary` every nonzero byte becomes 255. Runs of
// fragmented masks are short: they skip the call to memcpy.
void copy_values(uint8_t *d, const uint8_t *s, int64_t n, bool binary) {
  if (binary) {
    for (int64_t i = 0; i < n; ++i)
      d[i] = s[i] != 0 ? 255 : 0;
  } else if (n <= 16) {
    for (int64_t i = 0; i < n; ++i)
      d[i] = s[i];
  } else {
    std::memcpy(d, s, static_cast<size_t>(n));
  }
}

} // namespace

extern "C" {

ix_mapper *ix_mapper_create(const ix_image *mask) {
  if (!ix::has_channel(mask, 0))
    return nullptr;
  ix_mapper *m = new (std::nothrow) ix_mapper;
  if (m == nullptr)
    return nullptr;
  m->lod = mask->lod;
  if (ix::empty(mask))
    return m;
  const int64_t w = mask->width;
  try {
    // Counted first so that the runs are allocated once, at their size.
    int64_t total = 0;
    for (int64_t y = 0; y < mask->height; ++y)
      total += count_runs(ix::row(mask, 0, y), w);
    m->runs.reserve(static_cast<size_t>(total));
    std::vector<int64_t> starts(static_cast<size_t>(w / 2 + 1)), ends(starts.size());
    for (int64_t y = 0; y < mask->height; ++y) {
      const int64_t n = row_runs(ix::row(mask, 0, y), w, starts.data(), ends.data());
      for (int64_t k = 0; k < n; ++k) {
        m->runs.push_back({mask->y + y, mask->x + starts[k], ends[k] - starts[k]});
        m->count += ends[k] - starts[k];
      }
    }
  } catch (...) {
    delete m;
    return nullptr;
  }
  return m;
}

void ix_mapper_delete(ix_mapper *mapper) {
  delete mapper;
}

int32_t ix_mapper_get_count(const ix_mapper *mapper) {
  return mapper != nullptr ? static_cast<int32_t>(mapper->count) : 0;
}

ix_image *ix_mapper_gather(const ix_mapper *mapper, const ix_image *src, int32_t channels,
                           int32_t frame_positions) {
  if (mapper == nullptr || src == nullptr || mapper->count == 0 || channels < 1 ||
      channels > src->channels || (frame_positions != 0 && frame_positions != 1) ||
      (frame_positions == 1 && src->lod != mapper->lod))
    return nullptr;
  ix_image *out = ix::alloc_image(src->time, src->format, src->type,
                                  static_cast<uint32_t>(mapper->count), 1, 0, src->lod);
  if (out == nullptr)
    return nullptr;
  // Positions are taken relative to src's corner: at frame positions the
  // corner is src's position, otherwise the frame origin.
  const int64_t ox = frame_positions ? src->x : 0, oy = frame_positions ? src->y : 0;
  const int64_t w = src->width, h = src->height;
  for (int32_t c = 0; c < channels; ++c) {
    const bool binary = src->type[c] == IX_TYPE_BINARY;
    uint8_t *d = ix::mrow(out, c, 0);
    int64_t at = 0;
    for (const ix_mapper::Run &run : mapper->runs) {
      const int64_t y = run.y - oy, x = run.x - ox;
      const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + run.n, w);
      // Pixels outside src keep the zeros of the new plane.
      if (y >= 0 && y < h && x0 < x1)
        copy_values(d + at + (x0 - x), ix::row(src, c, y) + x0, x1 - x0, binary);
      at += run.n;
    }
  }
  return out;
}

void ix_mapper_scatter(const ix_mapper *mapper, ix_image *dst, const ix_image *values,
                       int32_t channels) {
  if (mapper == nullptr || dst == nullptr || values == nullptr || mapper->count == 0 ||
      channels < 1 || channels > dst->channels || channels > values->channels ||
      values->height < 1 || static_cast<int64_t>(values->width) != mapper->count ||
      dst->lod != mapper->lod || ix::empty(dst))
    return;
  ix::touch(dst);
  const int64_t w = dst->width, h = dst->height;
  for (int32_t c = 0; c < channels; ++c) {
    const bool binary = dst->type[c] == IX_TYPE_BINARY || values->type[c] == IX_TYPE_BINARY;
    const uint8_t *s = ix::row(values, c, 0);
    int64_t at = 0;
    for (const ix_mapper::Run &run : mapper->runs) {
      const int64_t y = run.y - dst->y, x = run.x - dst->x;
      const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + run.n, w);
      if (y >= 0 && y < h && x0 < x1)
        copy_values(ix::mrow(dst, c, y) + x0, s + at + (x0 - x), x1 - x0, binary);
      at += run.n;
    }
  }
}

} // extern "C"
