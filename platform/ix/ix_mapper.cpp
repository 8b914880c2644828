// Mappers: the set pixels of a mask as horizontal runs, to gather values of
// an image at those pixels into one row and to scatter them back.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "ix_internal.h"
#include "ix_kernels.h"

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

using ix::kBlock;
using ix::or_block;

uint8_t min_block(const uint8_t *r) {
  uint8_t acc = 255;
  for (int j = 0; j < kBlock; ++j) {
    acc = std::min(acc, r[j]);
  }
  return acc;
}

// Number of runs in a block: set pixels whose left neighbour (left[j] is
// r[j - 1]) is clear.
uint32_t starts_block(const uint8_t *r, const uint8_t *left) {
  uint8_t c = 0;
  for (int j = 0; j < kBlock; ++j) {
    c = static_cast<uint8_t>(c + ((r[j] != 0) & (left[j] == 0)));
  }
  return c;
}

int64_t count_runs(const uint8_t *r, int64_t w) {
  // The first and the last partial block go through a copy that holds the
  // left neighbour (clear before the row) and zeros after the row.
  uint8_t t[kBlock + 1] = {};
  int64_t i = std::min<int64_t>(w, kBlock);
  std::memcpy(t + 1, r, static_cast<size_t>(i));
  int64_t n = starts_block(t + 1, t);
  for (; i + kBlock <= w; i += kBlock) {
    n += starts_block(r + i, r + i - 1);
  }
  if (i < w) {
    std::memset(t, 0, sizeof t);
    t[0] = r[i - 1];
    std::memcpy(t + 1, r + i, static_cast<size_t>(w - i));
    n += starts_block(t + 1, t);
  }
  return n;
}

// Bit k of the result is set when byte k of the 8 bytes at p (n of them
// valid, the rest read as 0) is nonzero. The bytes are assembled in an
// explicit order, so this does not depend on the machine's byte order.
uint32_t nonzero_bits(const uint8_t *p, int64_t n) {
  uint8_t b[8] = {};
  if (n == 8) {
    std::memcpy(b, p, 8);
  } else {
    std::memcpy(b, p, static_cast<size_t>(n));
  }
  // GCC folds this into one load on a little-endian machine.
  const uint64_t x = static_cast<uint64_t>(b[0]) | static_cast<uint64_t>(b[1]) << 8 |
                     static_cast<uint64_t>(b[2]) << 16 | static_cast<uint64_t>(b[3]) << 24 |
                     static_cast<uint64_t>(b[4]) << 32 | static_cast<uint64_t>(b[5]) << 40 |
                     static_cast<uint64_t>(b[6]) << 48 | static_cast<uint64_t>(b[7]) << 56;
  // Bit 7 of every byte: set when the low seven bits or bit 7 are.
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  const uint64_t t = (((x & kLow7) + kLow7) | x) & kHigh;
  // Gathers the bits at 8k into bit k (no two partial products collide).
  return static_cast<uint32_t>(((t >> 7) * 0x0102040810204080ull) >> 56);
}

// Appends the runs of set pixels of row r (w pixels) as [start, end) pairs.
// Blocks wholly clear outside a run or wholly set inside one are skipped
// with a vectorised test, words of 8 pixels without a transition with a bit
// mask. starts and ends hold at least w / 2 + 2 entries.
int64_t row_runs(const uint8_t *r, int64_t w, int64_t *starts, int64_t *ends) {
  int64_t ns = 0, ne = 0, i = 0;
  bool inside = false;
  while (i < w) {
    if (i + kBlock <= w && (inside ? min_block(r + i) != 0 : or_block(r + i) == 0)) {
      i += kBlock;
      continue;
    }
    const int64_t n = std::min<int64_t>(8, w - i);
    const uint32_t m = nonzero_bits(r + i, n);
    // Bit k: pixel k differs from pixel k - 1; bytes past the row are ignored.
    if (((m ^ ((m << 1) | (inside ? 1u : 0u))) & ((1u << n) - 1)) != 0) {
      // Every pixel stores its index as a possible start or end and counts
      // the transition it sees: no branch to mispredict on ragged masks.
      // Bytes past the row read as clear: a run reaching the row's end ends
      // at w there.
      for (int k = 0; k < 8; ++k) {
        const bool set = ((m >> k) & 1u) != 0;
        starts[ns] = i + k;
        ns += set && !inside;
        ends[ne] = i + k;
        ne += !set && inside;
        inside = set;
      }
    }
    i += n;
  }
  if (inside) {
    ends[ne++] = w;
  }
  return ns;
}

// Copies n bytes; with `binary` every nonzero byte becomes 255. Runs of
// fragmented masks are short: they skip the call to memcpy.
void copy_values(uint8_t *d, const uint8_t *s, int64_t n, bool binary) {
  if (binary) {
    for (int64_t i = 0; i < n; ++i) {
      d[i] = s[i] != 0 ? 255 : 0;
    }
  } else if (n <= 16) {
    for (int64_t i = 0; i < n; ++i) {
      d[i] = s[i];
    }
  } else {
    std::memcpy(d, s, static_cast<size_t>(n));
  }
}

// Gathered values lie in rows of kValuesRow: value k at (k % width, k / width),
// so masks of any size fit within the image size limits.
constexpr int64_t kValuesRow = 4096;

int64_t values_width(int64_t count) {
  return std::min(count, kValuesRow);
}
int64_t values_rows(int64_t count) {
  return (count + kValuesRow - 1) / kValuesRow;
}

// Calls f(row, column, length, offset) for the pieces of the value span
// [at, at + n) that lie on one row of a values image `width` wide; offset
// counts from the span's start.
template <typename F> void for_value_rows(int64_t at, int64_t n, int64_t width, const F &f) {
  int64_t offset = 0;
  while (n > 0) {
    const int64_t row = at / width, col = at % width;
    const int64_t len = std::min(n, width - col);
    f(row, col, len, offset);
    at += len;
    n -= len;
    offset += len;
  }
}

} // namespace

extern "C" {

ix_mapper *ix_mapper_create(const ix_image *mask) {
  if (!ix::has_channel(mask, 0)) {
    return nullptr;
  }
  ix_mapper *m = new (std::nothrow) ix_mapper;
  if (m == nullptr) {
    return nullptr;
  }
  m->lod = mask->lod;
  if (ix::empty(mask)) {
    return m;
  }
  const int64_t w = mask->width;
  try {
    // Counted first so that the runs are allocated once, at their size.
    int64_t total = 0;
    for (int64_t y = 0; y < mask->height; ++y) {
      total += count_runs(ix::row(mask, 0, y), w);
    }
    m->runs.reserve(static_cast<size_t>(total));
    std::vector<int64_t> starts(static_cast<size_t>(w / 2 + 2)), ends(starts.size());
    for (int64_t y = 0; y < mask->height; ++y) {
      const int64_t n = row_runs(ix::row(mask, 0, y), w, starts.data(), ends.data());
      for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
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
      (frame_positions == 1 && src->lod != mapper->lod)) {
    return nullptr;
  }
  const int64_t vw = values_width(mapper->count);
  ix_image *out = ix::alloc_image(src->time, src->format, src->type, static_cast<uint32_t>(vw),
                                  static_cast<uint32_t>(values_rows(mapper->count)), 0, src->lod);
  if (out == nullptr) {
    return nullptr;
  }
  // Positions are taken relative to src's corner: at frame positions the
  // corner is src's position, otherwise the frame origin.
  const int64_t ox = frame_positions ? src->x : 0, oy = frame_positions ? src->y : 0;
  const int64_t w = src->width, h = src->height;
  for (int32_t c = 0; c < channels; ++c) {
    const bool binary = src->type[c] == IX_TYPE_BINARY;
    int64_t at = 0;
    for (const ix_mapper::Run &run : mapper->runs) {
      const int64_t y = run.y - oy, x = run.x - ox;
      const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + run.n, w);
      // Pixels outside src keep the zeros of the new plane.
      if (y >= 0 && y < h && x0 < x1) {
        const uint8_t *from = ix::row(src, c, y) + x0;
        for_value_rows(at + (x0 - x), x1 - x0, vw,
                       [&](int64_t r, int64_t col, int64_t n, int64_t o) {
                         copy_values(ix::mrow(out, c, r) + col, from + o, n, binary);
                       });
      }
      at += run.n;
    }
  }
  return out;
}

void ix_mapper_scatter(const ix_mapper *mapper, ix_image *dst, const ix_image *values,
                       int32_t channels) {
  if (mapper == nullptr || dst == nullptr || values == nullptr || mapper->count == 0 ||
      channels < 1 || channels > dst->channels || channels > values->channels ||
      static_cast<int64_t>(values->width) != values_width(mapper->count) ||
      static_cast<int64_t>(values->height) != values_rows(mapper->count) ||
      dst->lod != mapper->lod || ix::empty(dst)) {
    return;
  }
  // Scattering an image into itself would copy between overlapping rows.
  ix_image *own = nullptr;
  if (values == dst) {
    own = ix_image_copy(values, IX_LEVEL_RELATIVE, nullptr);
    if (own == nullptr) {
      return;
    }
    values = own;
  }
  ix::touch(dst);
  const int64_t w = dst->width, h = dst->height;
  for (int32_t c = 0; c < channels; ++c) {
    const bool binary = dst->type[c] == IX_TYPE_BINARY || values->type[c] == IX_TYPE_BINARY;
    const int64_t vw = values->width;
    int64_t at = 0;
    for (const ix_mapper::Run &run : mapper->runs) {
      const int64_t y = run.y - dst->y, x = run.x - dst->x;
      const int64_t x0 = std::max<int64_t>(x, 0), x1 = std::min<int64_t>(x + run.n, w);
      if (y >= 0 && y < h && x0 < x1) {
        uint8_t *to = ix::mrow(dst, c, y) + x0;
        for_value_rows(at + (x0 - x), x1 - x0, vw,
                       [&](int64_t r, int64_t col, int64_t n, int64_t o) {
                         copy_values(to + o, ix::row(values, c, r) + col, n, binary);
                       });
      }
      at += run.n;
    }
  }
  ix_image_delete(own);
}

} // extern "C"
