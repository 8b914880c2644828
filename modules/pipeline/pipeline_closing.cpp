// The pipeline's closing of the motion mask on bit-packed rows, 64 pixels a
// word, so that a frame-sized closing costs a small share of the tracker's
// frame. Dilation and erosion each take a row pass (shifted copies of a row
// ORed, or ANDed, together) and a column pass (the same over rows); windows
// are built by doubling, in log2(side) steps. Outside the frame counts as
// clear in both: a closing never grows a piece out to the frame's edge, and
// the band of `radius` pixels along the edge ends up cleared. The planes
// are made for the largest radius the closing may take (`pad`).
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

#include "pipeline_internal.h"

namespace swpipeline {

namespace {

// row[x] = row[x] op row[x - d] (bit i of word k is pixel 64 k + i); pixels
// before the row are clear.
template <bool kOr> void combine_shifted(uint64_t *row, int32_t words, int32_t d) {
  const int32_t q = d / 64, s = d % 64;
  if (q == 0 && s != 0) {
    // The usual case, a shift within a word: no word offsets to check.
    for (int32_t k = words - 1; k >= 1; --k) { // high to low: the sources are not yet updated
      const uint64_t v = (row[k] << s) | (row[k - 1] >> (64 - s));
      row[k] = kOr ? (row[k] | v) : (row[k] & v);
    }
    row[0] = kOr ? (row[0] | (row[0] << s)) : (row[0] & (row[0] << s));
    return;
  }
  for (int32_t k = words - 1; k >= 0; --k) {
    const int32_t from = k - q;
    const uint64_t hi = from >= 0 ? row[from] : 0;
    const uint64_t lo = from >= 1 ? row[from - 1] : 0;
    const uint64_t v = s == 0 ? hi : (hi << s) | (lo >> (64 - s));
    row[k] = kOr ? (row[k] | v) : (row[k] & v);
  }
}

// row[x] = row[x + d]; beyond the row is clear.
void move_down(uint64_t *row, int32_t words, int32_t d) {
  const int32_t q = d / 64, s = d % 64;
  for (int32_t k = 0; k < words; ++k) {
    const int32_t from = k + q;
    const uint64_t lo = from < words ? row[from] : 0;
    const uint64_t hi = from + 1 < words ? row[from + 1] : 0;
    row[k] = s == 0 ? lo : (lo >> s) | (hi << (64 - s));
  }
}

// Pixel x of each row becomes the op over pixels x - r .. x + r of the row.
template <bool kOr> void row_pass(Closing *c) {
  const int32_t side = 2 * c->radius + 1;
  const size_t wz = static_cast<size_t>(c->words);
  for (int32_t y = 0; y < c->height; ++y) {
    uint64_t *row = c->bits.data() + (static_cast<size_t>(y) + static_cast<size_t>(c->pad)) * wz;
    uint64_t any = 0;
    for (size_t k = 0; k < wz; ++k) {
      any |= row[k];
    }
    if (any == 0) {
      continue; // an empty row stays empty under both
    }
    for (int32_t len = 1; len < side;) { // the window x - len + 1 .. x
      const int32_t step = std::min(len, side - len);
      combine_shifted<kOr>(row, c->words, step);
      len += step;
    }
    move_down(row, c->words, c->radius);
    // Beyond the width is outside: clear (a dilation spills into it).
    for (int32_t k = c->width / 64; k < c->words; ++k) {
      const int32_t inside = c->width - 64 * k; // pixels of word k in the frame
      row[k] &= inside >= 64 ? ~uint64_t{0} : inside <= 0 ? 0 : (uint64_t{1} << inside) - 1;
    }
  }
}

// Row y becomes the op over rows y - r .. y + r. The plane keeps `pad` >= r
// clear rows above and below the frame, so every window lies inside it.
template <bool kOr> void column_pass(Closing *c) {
  const int32_t side = 2 * c->radius + 1;
  const size_t wz = static_cast<size_t>(c->words);
  const int32_t rows = c->height + 2 * c->pad;
  uint64_t *t = c->tmp.data();
  std::copy(c->bits.begin(), c->bits.end(), c->tmp.begin());
  // t[j] = op over plane rows j - len + 1 .. j; complete for j >= len - 1,
  // and only j >= side - 1 is read.
  for (int32_t len = 1; len < side;) {
    const int32_t step = std::min(len, side - len);
    for (int32_t j = rows - 1; j >= step; --j) {
      uint64_t *dst = t + static_cast<size_t>(j) * wz;
      const uint64_t *src = t + static_cast<size_t>(j - step) * wz;
      for (size_t k = 0; k < wz; ++k) {
        dst[k] = kOr ? (dst[k] | src[k]) : (dst[k] & src[k]);
      }
    }
    len += step;
  }
  // Frame row y is plane row y + pad; its window ends at plane row
  // y + pad + r (>= side - 1: pad >= r).
  for (int32_t y = 0; y < c->height; ++y) {
    const uint64_t *src =
        t + (static_cast<size_t>(y) + static_cast<size_t>(c->pad + c->radius)) * wz;
    std::copy(src, src + wz,
              c->bits.data() + (static_cast<size_t>(y) + static_cast<size_t>(c->pad)) * wz);
  }
}

} // namespace

bool Closing::create(int32_t frame_width, int32_t frame_height, int32_t close_radius,
                     int32_t max_radius) {
  width = frame_width;
  height = frame_height;
  radius = std::max(0, close_radius);
  prior = radius;
  pad = std::max(radius, max_radius);
  // Room for the window's reach beyond the last pixel.
  words = (width + pad + 63) / 64;
  if (pad == 0) {
    return true;
  }
  for (int32_t b = 0; b < 256; ++b) {
    uint8_t bytes[8];
    for (int32_t i = 0; i < 8; ++i) {
      bytes[i] = ((b >> i) & 1) != 0 ? 255 : 0;
    }
    std::memcpy(&spread[b], bytes, 8);
  }
  const uint16_t one = 1;
  uint8_t first = 0;
  std::memcpy(&first, &one, 1);
  little_endian = first == 1;
  try {
    const size_t n =
        static_cast<size_t>(words) * (static_cast<size_t>(height) + 2 * static_cast<size_t>(pad));
    bits.assign(n, 0);
    tmp.assign(n, 0);
  } catch (const std::bad_alloc &) {
    return false;
  }
  return true;
}

void close_mask(Closing *c, const uint8_t *in_mask, int32_t in_stride, uint8_t *out_mask,
                int32_t out_stride) {
  if (c->radius <= 0) {
    return;
  }
  const size_t wz = static_cast<size_t>(c->words);
  for (int32_t y = 0; y < c->height; ++y) {
    const uint8_t *in = in_mask + static_cast<std::ptrdiff_t>(y) * in_stride;
    uint64_t *row = c->bits.data() + (static_cast<size_t>(y) + static_cast<size_t>(c->pad)) * wz;
    std::fill(row, row + wz, 0);
    int32_t x = 0;
    for (; c->little_endian && x + 64 <= c->width; x += 64) {
      uint64_t v[8];
      std::memcpy(v, in + x, 64);
      if ((v[0] | v[1] | v[2] | v[3] | v[4] | v[5] | v[6] | v[7]) == 0) {
        continue; // most of a mask is empty
      }
      uint64_t word = 0;
      for (int32_t i = 0; i < 8; ++i) {
        // Each byte's bits ORed into its lowest bit (byte j of v[i] is pixel
        // x + 8 i + j), then the eight lowest bits gathered into one byte.
        uint64_t t = v[i] | (v[i] >> 4);
        t |= t >> 2;
        t |= t >> 1;
        t &= UINT64_C(0x0101010101010101);
        word |= ((t * UINT64_C(0x0102040810204080)) >> 56) << (8 * i);
      }
      row[x >> 6] = word;
    }
    for (; x < c->width; ++x) {
      row[x >> 6] |= static_cast<uint64_t>(in[x] != 0 ? 1 : 0) << (x & 63);
    }
  }
  row_pass<true>(c);
  column_pass<true>(c);
  row_pass<false>(c);
  column_pass<false>(c);
  for (int32_t y = 0; y < c->height; ++y) {
    uint8_t *out = out_mask + static_cast<std::ptrdiff_t>(y) * out_stride;
    const uint64_t *row =
        c->bits.data() + (static_cast<size_t>(y) + static_cast<size_t>(c->pad)) * wz;
    int32_t x = 0;
    for (; x + 64 <= c->width; x += 64) {
      const uint64_t word = row[x >> 6];
      if (word == 0) {
        std::memset(out + x, 0, 64);
        continue;
      }
      for (int32_t i = 0; i < 8; ++i) {
        std::memcpy(out + x + 8 * i, &c->spread[(word >> (8 * i)) & 0xff], 8);
      }
    }
    for (; x < c->width; ++x) {
      out[x] = ((row[x >> 6] >> (x & 63)) & 1) != 0 ? 255 : 0;
    }
  }
}

} // namespace swpipeline
