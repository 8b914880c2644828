// libFuzzer harness for the image layer (ix.h).
//
// The input is decoded as a small program: a few images are created or
// imported (at most 64 x 64 each, any format, type, padding and position),
// then up to kMaxOps operations run on them with fuzzer-chosen arguments, and
// everything is deleted at the end. Arguments deliberately include refused
// values (unknown codes, bad channels, null images, extreme coordinates).
//
// Besides ASan/UBSan, the harness aborts on a broken invariant of ix.h:
//  - binary channels hold only 0 or 255 after every operation;
//  - returned images have the size, place, level and time ix.h promises;
//  - ix_segment's pieces are tight, binary, and their pixel counts sum to
//    ix_stat_single(mask, 0, IX_STAT_ANY) when min_pixels is 0;
//  - a copy taken from a kept pyramid equals one derived on the fly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "fuzz_support.h"
#include "ix.h"

namespace {

constexpr size_t kMaxInput = 4096; // keeps the fuzzer on logic, not allocation
// Once the pool holds this many, keep() deletes the newcomer, not an older image, so early images
// stay in play until op_misc drops one.
constexpr size_t kMaxImages = 8;
constexpr int kMaxOps = 48;
// Bounds only what make_image() builds. Later steps can grow an image past it: op_upscale may take
// 64 x 64 to 128 x 128 and then to 256 x 256, which is exactly kMaxKeptPixels.
constexpr uint32_t kMaxSide = 64;
// Results bigger than this are deleted at once so that later operations stay
// cheap; ops that could build a bigger result from small inputs are capped.
constexpr uint64_t kMaxKeptPixels = 256 * 256;

// Hands the shared helper of the same name a source of extreme values. 2^30 fits int32 on its own,
// but two of them add up to 2^31, one more than int32 can hold, so sums of a position and an
// offset get stressed.
int32_t pick_int(FuzzedDataProvider &in, int32_t lo, int32_t hi) {
  return ::pick_int(in, lo, hi, [](FuzzedDataProvider &data) {
    return data.ConsumeBool() ? (1 << 30) : -(1 << 30);
  });
}

// Mono is listed twice to make it more frequent. The last three entries stand for unknown codes;
// make_image() judges validity against the named constants, so entries can be added here without
// touching it.
int32_t pick_format(FuzzedDataProvider &in) {
  static const int32_t k[] = {
      IX_FORMAT_MONO, IX_FORMAT_DUAL, IX_FORMAT_TRIPLE, IX_FORMAT_MONO, 0, 9, -1};
  return k[in.ConsumeIntegralInRange<size_t>(0, sizeof k / sizeof k[0] - 1)];
}

int32_t pick_type(FuzzedDataProvider &in) {
  static const int32_t k[] = {IX_TYPE_BINARY, IX_TYPE_UINT8, IX_TYPE_BINARY, IX_TYPE_UINT8, 6, 0};
  return k[in.ConsumeIntegralInRange<size_t>(0, sizeof k / sizeof k[0] - 1)];
}

// A quarter of the draws are out of range for every image: -1, 3 (one past the last channel of a
// triple image) and the int32 maximum. The others are 0 to 2, which can still exceed the channel
// count of a mono or dual image.
int32_t pick_channel(FuzzedDataProvider &in) {
  switch (in.ConsumeIntegralInRange<int>(0, 11)) {
  case 0:
    return -1;
  case 1:
    return 3;
  case 2:
    return std::numeric_limits<int32_t>::max();
  default:
    return in.ConsumeIntegralInRange<int32_t>(0, 2);
  }
}

// Q16 value: mostly in range, sometimes outside or extreme.
int32_t pick_q16(FuzzedDataProvider &in) {
  // The Q16 unit range is 0 to 65536, so these bounds leave some room below zero and above one.
  return pick_int(in, -1000, 70000);
}

// One rectangle in ten has sides from the full uint32 range, whatever max_side says. A caller
// whose operation allocates by rectangle size has to cap it first, as op_copy() does.
ix_rect pick_rect(FuzzedDataProvider &in, uint32_t max_side) {
  ix_rect r;
  r.x = pick_int(in, -80, 80);
  r.y = pick_int(in, -80, 80);
  if (in.ConsumeIntegralInRange<int>(0, 9) == 0) {
    r.width = in.ConsumeIntegral<uint32_t>();
    r.height = in.ConsumeIntegral<uint32_t>();
  } else {
    r.width = in.ConsumeIntegralInRange<uint32_t>(0, max_side);
    r.height = in.ConsumeIntegralInRange<uint32_t>(0, max_side);
  }
  return r;
}

// The width is widened before the multiplication, so two 32-bit sides cannot overflow.
// op_upscale() and op_stat() pass images straight from pick(), so this also relies on the getters
// accepting null.
uint64_t pixels_of(const ix_image *img) {
  return uint64_t{ix_image_get_width(img)} * ix_image_get_height(img);
}

// Every binary channel of img holds only 0 and 255.
void check_binary(const ix_image *img) {
  if (img == nullptr)
    return;
  const int32_t channels = ix_image_get_channels(img);
  FUZZ_CHECK(channels >= 1 && channels <= 3);
  const uint32_t w = ix_image_get_width(img);
  const uint32_t h = ix_image_get_height(img);
  for (int32_t ch = 0; ch < channels; ++ch) {
    const int32_t type = ix_image_get_type_c(img, ch);
    FUZZ_CHECK(type == IX_TYPE_BINARY || type == IX_TYPE_UINT8);
    // An empty plane has no pixel to look at, so nothing is demanded of its pointer or stride.
    if (type != IX_TYPE_BINARY || w == 0 || h == 0)
      continue;
    int32_t stride = 0;
    const uint8_t *p = ix_image_read_pixels_c(img, ch, &stride);
    FUZZ_CHECK(p != nullptr);
    // The sign is tested before the cast, because a negative stride turned into uint32 would be
    // huge and pass the comparison with w.
    FUZZ_CHECK(stride >= 0 && static_cast<uint32_t>(stride) >= w);
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t v = p[size_t{y} * static_cast<size_t>(stride) + x];
        FUZZ_CHECK(v == 0 || v == 255);
      }
  }
}

bool fits_int32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Halves towards minus infinity, where C++ division rounds towards zero. -3 gives -((3 + 1) / 2) =
// -2 and -1 gives -1. Plain division would send -1, 0 and 1 all to 0 and so merge two pixel pairs
// at the frame origin.
int64_t floor_half(int64_t v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

// Signed 64-bit fields let x + w be formed without overflow from an int32 position and a uint32
// side.
struct Geometry {
  int64_t x, y, w, h;
};

// One level coarser, frame aligned (see ix.h); only for non-empty extents.
Geometry coarser(Geometry g) {
  Geometry c;
  c.x = floor_half(g.x);
  c.y = floor_half(g.y);
  // Halves the last covered pixel, not the width, so the result depends on where the extent
  // starts: x = 3, w = 4 covers 3 to 6, which becomes 1 to 3, so w = 3. An empty extent breaks
  // this: x = 3, w = 0 would come out one pixel wide.
  c.w = floor_half(g.x + g.w - 1) - c.x + 1;
  c.h = floor_half(g.y + g.h - 1) - c.y + 1;
  return c;
}

// Compares channel count, size and pixel bytes. Position, level, time and channel type are left
// out, so a caller that cares about those has to compare them itself, as op_pyramid() does for the
// position.
bool same_pixels(const ix_image *a, const ix_image *b) {
  if (ix_image_get_channels(a) != ix_image_get_channels(b))
    return false;
  const uint32_t w = ix_image_get_width(a);
  const uint32_t h = ix_image_get_height(a);
  if (w != ix_image_get_width(b) || h != ix_image_get_height(b))
    return false;
  if (w == 0 || h == 0)
    return true;
  for (int32_t ch = 0; ch < ix_image_get_channels(a); ++ch) {
    int32_t sa = 0, sb = 0;
    const uint8_t *pa = ix_image_read_pixels_c(a, ch, &sa);
    const uint8_t *pb = ix_image_read_pixels_c(b, ch, &sb);
    if (pa == nullptr || pb == nullptr)
      return false;
    // Rows are compared one by one over w bytes only, since the two images may differ in stride
    // and in what lies beyond the row.
    for (uint32_t y = 0; y < h; ++y)
      if (std::memcmp(pa + size_t{y} * static_cast<size_t>(sa),
                      pb + size_t{y} * static_cast<size_t>(sb), w) != 0)
        return false;
  }
  return true;
}

// Guards the exact expectations on masks, such as pixel counts and box results. It looks at
// channel 0 only and is false for null, so callers can use it on a raw pick().
bool is_binary_c0(const ix_image *img) {
  return img != nullptr && ix_image_get_type_c(img, 0) == IX_TYPE_BINARY;
}

// Interprets the fuzz input as a sequence of steps over a shared pool of images and one mapper,
// both owned here. Each decision is drawn from in_, so adding, removing or reordering a draw
// changes what an existing corpus input does from that point on.
class Program {
public:
  explicit Program(FuzzedDataProvider &in) : in_(in) {}
  ~Program() {
    for (ix_image *img : pool_)
      ix_image_delete(img);
    ix_mapper_delete(mapper_);
  }

  void run() {
    // This counts attempts: a refused combination of arguments yields no image, so the pool can
    // still be empty when the steps start, and pick() then returns null.
    const int initial = in_.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < initial; ++i)
      make_image();
    for (int op = 0; op < kMaxOps && in_.remaining_bytes() > 0; ++op) {
      step();
      // The whole pool is checked after each step, not just the image worked on. That covers
      // in-place operations whose own op function checks nothing, and a write that lands in an
      // unrelated image.
      for (const ix_image *img : pool_)
        check_binary(img);
    }
  }

private:
  // An image of the pool, or sometimes null.
  ix_image *pick() {
    // The range includes pool_.size() itself, and that extra index stands for null: one pick in
    // nine with eight images, and each pick with an empty pool. The pool keeps ownership. Two
    // picks in one step can return the same image, so operations also see aliased arguments.
    const size_t i = in_.ConsumeIntegralInRange<size_t>(0, pool_.size());
    return i < pool_.size() ? pool_[i] : nullptr;
  }

  // Takes ownership of img; keeps it in the pool when small enough.
  void keep(ix_image *img) {
    if (img == nullptr)
      return;
    // Runs before the size test, so a result that is about to be thrown away is still verified.
    // After keep() the caller must not use img again, as it may have been deleted.
    check_binary(img);
    if (pool_.size() >= kMaxImages || pixels_of(img) > kMaxKeptPixels) {
      ix_image_delete(img);
      return;
    }
    pool_.push_back(img);
  }

  void make_image() {
    const uint64_t time = in_.ConsumeIntegral<uint64_t>();
    const int32_t format = pick_format(in_);
    const int32_t type = pick_type(in_);
    const uint32_t w = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxSide);
    const uint32_t h = in_.ConsumeIntegralInRange<uint32_t>(0, kMaxSide);
    ix_image *img = nullptr;
    // An unknown format counts as one channel, which gives the import branch a definite buffer
    // size to hand over.
    const int channels = format == IX_FORMAT_DUAL ? 2 : format == IX_FORMAT_TRIPLE ? 3 : 1;
    if (in_.ConsumeBool()) {
      int32_t padding = in_.ConsumeIntegralInRange<int32_t>(-2, 8);
      if (in_.ConsumeIntegralInRange<int>(0, 15) == 0)
        padding = pick_int(in_, -100, 100);
      img = ix_image_create(time, format, type, w, h, padding);
      // The expectation is one-sided: valid arguments must produce an image, while invalid ones
      // are not required to fail here. If they do produce one, it still has to pass the checks
      // below.
      const bool valid =
          (format == IX_FORMAT_MONO || format == IX_FORMAT_DUAL || format == IX_FORMAT_TRIPLE) &&
          (type == IX_TYPE_BINARY || type == IX_TYPE_UINT8) && padding >= 0 && padding <= 64;
      if (valid)
        FUZZ_CHECK(img != nullptr);
      if (img != nullptr) {
        FUZZ_CHECK(ix_image_get_width(img) == w && ix_image_get_height(img) == h);
        FUZZ_CHECK(ix_image_get_xpos(img) == 0 && ix_image_get_ypos(img) == 0);
        FUZZ_CHECK(ix_image_get_lod(img) == 0 && ix_image_get_time(img) == time);
        FUZZ_CHECK(ix_image_get_channels(img) == channels);
        // A created image must start out cleared, with no set pixel in channel 0.
        FUZZ_CHECK(ix_stat_single(img, 0, IX_STAT_ANY) == 0);
      }
    } else {
      // Stride usually >= width; sometimes one short, which must be refused
      // or at least stay inside the buffer handed in.
      size_t stride = w + in_.ConsumeIntegralInRange<size_t>(0, 3);
      // The test for w > 0 keeps w - 1 from wrapping to 4294967295, which would become the stride
      // and so the size of the buffer below.
      if (w > 0 && in_.ConsumeIntegralInRange<int>(0, 15) == 0)
        stride = w - 1;
      // Channel planes lie one after another, each h rows of stride bytes: 2 channels of 3 rows at
      // stride 5 take 30 bytes. The buffer has exactly that size, so a read past it is visible to
      // AddressSanitizer.
      std::vector<uint8_t> data(size_t(channels) * h * stride);
      // A few input bytes are stretched over the whole buffer, with 37 added per round so that
      // rounds differ. From bytes 10 and 20, index 2 becomes 10 + 37 = 47; sums wrap modulo 256.
      // With no bytes the buffer stays zero.
      const std::vector<uint8_t> bytes =
          in_.ConsumeBytes<uint8_t>(in_.ConsumeIntegralInRange<size_t>(0, 64));
      for (size_t i = 0; i < data.size() && !bytes.empty(); ++i)
        data[i] = static_cast<uint8_t>(bytes[i % bytes.size()] + (i / bytes.size()) * 37);
      img = ix_image_import(time, format, type, w, h, data.empty() ? nullptr : data.data(), stride);
      if (img != nullptr) {
        FUZZ_CHECK(ix_image_get_width(img) == w && ix_image_get_height(img) == h);
        FUZZ_CHECK(ix_image_get_channels(img) == channels);
        // With a stride one short, rows overlap in the buffer, so no pixel values are compared
        // then. Non-empty sides are needed for the w - 1 and h - 1 ranges below.
        if (stride >= w && w > 0 && h > 0) {
          for (int ch = 0; ch < channels; ++ch) {
            const uint32_t x = in_.ConsumeIntegralInRange<uint32_t>(0, w - 1);
            const uint32_t y = in_.ConsumeIntegralInRange<uint32_t>(0, h - 1);
            // Plane ch starts ch * h rows into the buffer. For h = 3, stride = 6, ch = 1, y = 2, x
            // = 1 the index is (3 + 2) * 6 + 1 = 31. A binary import turns any non-zero byte into
            // 255, so the expected value depends on the type.
            const uint8_t v = data[(size_t(ch) * h + y) * stride + x];
            const int32_t want = type == IX_TYPE_BINARY ? (v != 0 ? 255 : 0) : v;
            FUZZ_CHECK(ix_image_get_pixel_c(img, ch, static_cast<int32_t>(x),
                                            static_cast<int32_t>(y)) == want);
          }
        }
      }
    }
    // Images are created at (0, 0). Moving about half of them gives the two-image operations
    // partial overlaps and disjoint pairs, and gives copies odd and negative positions.
    if (img != nullptr && in_.ConsumeBool())
      ix_image_move(img, pick_int(in_, -100, 100), pick_int(in_, -100, 100));
    keep(img);
  }

  // Predicts from the level, rectangle and position whether ix_image_copy() must succeed, then
  // checks the geometry of what it returns. The prediction is made in 64 bits so that it stays
  // correct where an int32 position would overflow.
  void op_copy() {
    const ix_image *img = pick();
    const int32_t lod = ix_image_get_lod(img);
    int32_t level;
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      level = in_.ConsumeIntegralInRange<int32_t>(-2, IX_LEVEL_MAX + 2);
      break;
    case 1:
      level = pick_int(in_, -300, 300);
      break;
    default:
      level = IX_LEVEL_RELATIVE + in_.ConsumeIntegralInRange<int32_t>(0, IX_LEVEL_MAX + 1);
      break;
    }
    const bool whole = in_.ConsumeBool();
    ix_rect r = pick_rect(in_, 80);
    // A level from IX_LEVEL_RELATIVE upwards is an offset from the image's own level, anything
    // below it is absolute. For an image at level 2, IX_LEVEL_RELATIVE + 1 therefore means level
    // 3.
    const int64_t target =
        level >= IX_LEVEL_RELATIVE ? int64_t{lod} + (level - IX_LEVEL_RELATIVE) : int64_t{level};
    const uint64_t rw = whole ? ix_image_get_width(img) : r.width;
    const uint64_t rh = whole ? ix_image_get_height(img) : r.height;
    if (target < lod) {
      // Finer levels replicate pixels: cap the result.
      const int64_t d = lod - target;
      // Each finer level doubles both sides, so 10 x 10 two levels down becomes 40 x 40. The test
      // on d has to come first: an extreme level makes d far larger than 63, and shifting a 64-bit
      // value that far is undefined.
      if (d > 6 || (rw << d) * (rh << d) > kMaxKeptPixels)
        return;
    } else if (!whole && (rw > 4096 || rh > 4096 || rw * rh > kMaxKeptPixels)) {
      // The test on single sides also drops long thin rectangles: 5000 x 1 has a small area but is
      // skipped. A whole-image copy needs no such cap, since its size is bounded by the pool
      // image.
      return;
    }
    ix_image *out = ix_image_copy(img, level, whole ? nullptr : &r);
    // Also refusable: a position that does not fit int32 (offset or finer level).
    int64_t px = int64_t{ix_image_get_xpos(img)} + (whole ? 0 : r.x);
    int64_t py = int64_t{ix_image_get_ypos(img)} + (whole ? 0 : r.y);
    // Positions scale with the level like the sides do: x = -3 becomes -12 two levels finer.
    // Multiplying by a power of two, instead of shifting px, handles negative positions.
    if (target < lod) {
      px *= int64_t{1} << (lod - target);
      py *= int64_t{1} << (lod - target);
    }
    // A finer level multiplies the sides; one beyond IX_MAX_SIDE is refused
    // even when the other side is 0 (an empty result of no valid size).
    const int64_t finer = target < lod ? lod - target : 0;
    const bool sides_fit = (rw << finer) <= IX_MAX_SIDE && (rh << finer) <= IX_MAX_SIDE;
    const bool valid = img != nullptr && target >= 0 && target <= IX_LEVEL_MAX && fits_int32(px) &&
                       fits_int32(py) && sides_fit;
    // Printed before the checks so that an abort leaves its arguments in the log. It also fires
    // when a copy succeeds although valid is false, which the checks below tolerate for an
    // unrepresentable position.
    if (valid != (out != nullptr))
      std::fprintf(stderr, "copy: level %d of a level-%d %ux%u image at (%d, %d), rect %s\n", level,
                   lod, ix_image_get_width(img), ix_image_get_height(img), ix_image_get_xpos(img),
                   ix_image_get_ypos(img), whole ? "null" : "given");
    if (valid != (out != nullptr) && !whole)
      std::fprintf(stderr, "rect (%d, %d) %ux%u\n", r.x, r.y, r.width, r.height);
    if (valid)
      FUZZ_CHECK(out != nullptr);
    if (out != nullptr) {
      // Overflowing positions may be refused or clamped; a bad level never passes.
      FUZZ_CHECK(img != nullptr && target >= 0 && target <= IX_LEVEL_MAX);
      FUZZ_CHECK(ix_image_get_lod(out) == target);
      FUZZ_CHECK(ix_image_get_time(out) == ix_image_get_time(img));
      FUZZ_CHECK(ix_image_get_format(out) == ix_image_get_format(img));
      if (target == lod) {
        // The result has the size asked for even where the rectangle reaches outside the image; it
        // is not clipped to the source.
        FUZZ_CHECK(ix_image_get_width(out) == rw && ix_image_get_height(out) == rh);
        const int64_t x = int64_t{ix_image_get_xpos(img)} + (whole ? 0 : r.x);
        const int64_t y = int64_t{ix_image_get_ypos(img)} + (whole ? 0 : r.y);
        if (fits_int32(x) && fits_int32(y))
          FUZZ_CHECK(ix_image_get_xpos(out) == x && ix_image_get_ypos(out) == y);
      } else if (whole && target < lod) {
        const int64_t d = lod - target;
        FUZZ_CHECK(ix_image_get_width(out) == (rw << d) && ix_image_get_height(out) == (rh << d));
      } else if (whole && target > lod && rw > 0 && rh > 0) {
        // Coarser sizes depend on position, so the expected extent is walked down level by level.
        // x = 3, w = 2 covers 3 to 4, then 1 to 2, then 0 to 1: still two pixels wide after two
        // levels, where halving the width would give one. Empty images are excluded because
        // coarser() cannot handle them.
        Geometry g{ix_image_get_xpos(img), ix_image_get_ypos(img), int64_t(rw), int64_t(rh)};
        for (int64_t i = lod; i < target; ++i)
          g = coarser(g);
        FUZZ_CHECK(ix_image_get_width(out) == uint64_t(g.w));
        FUZZ_CHECK(ix_image_get_height(out) == uint64_t(g.h));
        FUZZ_CHECK(ix_image_get_xpos(out) == g.x && ix_image_get_ypos(out) == g.y);
      }
    }
    keep(out);
  }

  void op_pyramid() {
    ix_image *img = pick();
    const int32_t n = ix_image_pyramid(img);
    FUZZ_CHECK(n >= 0 && n <= IX_LEVEL_MAX);
    if (img == nullptr || n == 0)
      return;
    // A copy served from the kept levels equals one derived on the fly.
    ix_image *fresh = ix_image_copy(img, IX_LEVEL_RELATIVE, nullptr);
    FUZZ_CHECK(fresh != nullptr);
    // The coarser grid is aligned to the frame, so an image one pixel to the side can give
    // different levels. The two sources must sit at the same place for the comparison to hold.
    ix_image_move(fresh, ix_image_get_xpos(img), ix_image_get_ypos(img));
    // Whole images only: a rectangle reaching out would read padding, which
    // the fresh copy does not carry.
    const int32_t d = in_.ConsumeIntegralInRange<int32_t>(1, n);
    ix_image *a = ix_image_copy(img, IX_LEVEL_RELATIVE + d, nullptr);
    ix_image *b = ix_image_copy(fresh, IX_LEVEL_RELATIVE + d, nullptr);
    FUZZ_CHECK(a != nullptr && b != nullptr);
    FUZZ_CHECK(ix_image_get_xpos(a) == ix_image_get_xpos(b));
    FUZZ_CHECK(ix_image_get_ypos(a) == ix_image_get_ypos(b));
    FUZZ_CHECK(same_pixels(a, b));
    // These three are temporaries that never enter the pool, so they are deleted here.
    ix_image_delete(a);
    ix_image_delete(b);
    ix_image_delete(fresh);
  }

  void op_upscale() {
    ix_image *img = pick();
    // Upscaling changes a pool image in place and so bypasses the size cap in keep(); the growth
    // by four is checked beforehand. 128 x 128 just passes, as 4 * 16384 equals kMaxKeptPixels.
    if (pixels_of(img) * 4 > kMaxKeptPixels)
      return;
    const uint32_t w = ix_image_get_width(img);
    const uint32_t h = ix_image_get_height(img);
    const int32_t lod = ix_image_get_lod(img);
    const int32_t ok = ix_image_upscale(img);
    const bool fits = 2ull * w <= IX_MAX_SIDE && 2ull * h <= IX_MAX_SIDE;
    // The result is predicted exactly, refusals included. An image at level 0 has no finer level,
    // so only images that came from coarser copies can succeed here.
    FUZZ_CHECK(ok == ((img != nullptr && lod > 0 && fits) ? 1 : 0));
    if (ok) {
      FUZZ_CHECK(ix_image_get_lod(img) == lod - 1);
      FUZZ_CHECK(ix_image_get_width(img) == 2 * w && ix_image_get_height(img) == 2 * h);
    }
  }

  void op_logic_double() {
    ix_image *a = pick();
    const ix_image *b = pick();
    static const int32_t ops[] = {
        IX_LOGIC_COPY, IX_LOGIC_AND, IX_LOGIC_OR, IX_LOGIC_ANDNOT, IX_LOGIC_CLEAR, 0, 22, -1};
    // The upper bound is the last index of ops; it has to follow when an entry is added or
    // removed.
    const int32_t op = ops[in_.ConsumeIntegralInRange<size_t>(0, 7)];
    const int32_t ch = pick_channel(in_);
    const int32_t inplace = in_.ConsumeIntegralInRange<int32_t>(0, 2) == 0 ? 0 : 1;
    ix_image *out = ix_logic_double(a, b, ch, inplace, op);
    // An in-place call returns a itself or null. The pool already owns a, so passing the result to
    // keep() would store the pointer twice and delete it twice at the end.
    if (inplace) {
      FUZZ_CHECK(out == nullptr || out == a);
      return;
    }
    FUZZ_CHECK(out == nullptr || out != a);
    check_overlap(a, b, out);
    keep(out);
  }

  // A new-image result of a two-image operation lies on the overlap.
  void check_overlap(const ix_image *a, const ix_image *b, const ix_image *out) {
    if (out == nullptr)
      return;
    FUZZ_CHECK(a != nullptr && b != nullptr);
    FUZZ_CHECK(ix_image_get_lod(a) == ix_image_get_lod(b));
    FUZZ_CHECK(ix_image_get_lod(out) == ix_image_get_lod(a));
    FUZZ_CHECK(ix_image_get_time(out) == ix_image_get_time(a));
    const int64_t ax = ix_image_get_xpos(a), ay = ix_image_get_ypos(a);
    const int64_t bx = ix_image_get_xpos(b), by = ix_image_get_ypos(b);
    // The overlap runs from the larger start to the smaller end. With a covering x = 0 to 9 and b
    // starting at 6 with width 10, the result starts at 6 and is min(10, 16) - 6 = 4 wide. Images
    // that do not overlap must give null, hence the strict test that follows.
    const int64_t x0 = ax > bx ? ax : bx, y0 = ay > by ? ay : by;
    const int64_t ax1 = ax + ix_image_get_width(a), bx1 = bx + ix_image_get_width(b);
    const int64_t ay1 = ay + ix_image_get_height(a), by1 = by + ix_image_get_height(b);
    const int64_t x1 = ax1 < bx1 ? ax1 : bx1, y1 = ay1 < by1 ? ay1 : by1;
    FUZZ_CHECK(x1 > x0 && y1 > y0);
    FUZZ_CHECK(ix_image_get_xpos(out) == x0 && ix_image_get_ypos(out) == y0);
    FUZZ_CHECK(ix_image_get_width(out) == x1 - x0 && ix_image_get_height(out) == y1 - y0);
  }

  void op_pixop_double() {
    ix_image *a = pick();
    const ix_image *b = pick();
    static const int32_t ops[] = {
        IX_PIXOP_NORMALIZE, IX_PIXOP_ABSDIFF, IX_PIXOP_BLEND, IX_PIXOP_FADE, 39, 0};
    const int32_t op = ops[in_.ConsumeIntegralInRange<size_t>(0, 5)];
    const int32_t ch = pick_channel(in_);
    const int32_t inplace = in_.ConsumeBool() ? 1 : 0;
    int32_t p[2] = {pick_q16(in_), pick_q16(in_)};
    // Operations must also cope with missing parameters, so one call in eight passes null in place
    // of p.
    const bool null_p = in_.ConsumeIntegralInRange<int>(0, 7) == 0;
    ix_image *out = ix_pixop_double(a, b, ch, inplace, op, null_p ? nullptr : p);
    if (inplace) {
      FUZZ_CHECK(out == nullptr || out == a);
      return;
    }
    check_overlap(a, b, out);
    keep(out);
  }

  void op_pixop_single() {
    ix_image *img = pick();
    int32_t p[2] = {pick_q16(in_), pick_q16(in_)};
    // Half the draws use a known operation; the others come from a small code range, or an extreme
    // value, to reach the refusals. Nothing is checked here, so a broken binary channel is caught
    // by run() after the step.
    const int32_t op = in_.ConsumeBool() ? IX_PIXOP_FADE : pick_int(in_, 35, 45);
    ix_pixop_single(img, pick_channel(in_), op,
                    in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? nullptr : p);
  }

  void op_thresh() {
    const ix_image *img = pick();
    const int32_t ch = pick_channel(in_);
    int32_t t = pick_q16(in_);
    const int32_t op = in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? 44 : IX_THRESH_ABOVE;
    ix_image *out = ix_thresh(img, ch, op, in_.ConsumeIntegralInRange<int>(0, 9) ? &t : nullptr);
    if (out != nullptr) {
      // The mask is a one-channel binary image whatever the format of img and whichever channel
      // was compared.
      FUZZ_CHECK(ix_image_get_format(out) == IX_FORMAT_MONO);
      FUZZ_CHECK(ix_image_get_type_c(out, 0) == IX_TYPE_BINARY);
      check_same_place(img, out);
    }
    keep(out);
  }

  // For operations that keep the extent of their source. A result from a null source is itself an
  // error, so null fails the check instead of passing it.
  static void check_same_place(const ix_image *img, const ix_image *out) {
    FUZZ_CHECK(img != nullptr);
    FUZZ_CHECK(ix_image_get_width(out) == ix_image_get_width(img));
    FUZZ_CHECK(ix_image_get_height(out) == ix_image_get_height(img));
    FUZZ_CHECK(ix_image_get_xpos(out) == ix_image_get_xpos(img));
    FUZZ_CHECK(ix_image_get_ypos(out) == ix_image_get_ypos(img));
    FUZZ_CHECK(ix_image_get_lod(out) == ix_image_get_lod(img));
    FUZZ_CHECK(ix_image_get_time(out) == ix_image_get_time(img));
  }

  void op_cond() {
    ix_image *img = pick();
    const ix_image *mask = pick();
    int32_t v = pick_q16(in_);
    const int32_t op = in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? 31 : IX_COND_SET;
    // The mask can be the very image being written, as the two picks are independent. The effect
    // is checked only through the scan of the pool in run().
    ix_cond_single(img, mask, pick_channel(in_), op,
                   in_.ConsumeIntegralInRange<int>(0, 9) ? &v : nullptr);
  }

  void op_filter() {
    const ix_image *img = pick();
    const int32_t op = in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? 61 : IX_FILTER_EDGE;
    ix_image *out = ix_filter(img, pick_channel(in_), op);
    if (out != nullptr) {
      FUZZ_CHECK(ix_image_get_format(out) == IX_FORMAT_MONO);
      FUZZ_CHECK(ix_image_get_type_c(out, 0) == IX_TYPE_UINT8);
      FUZZ_CHECK(ix_image_get_width(out) == ix_image_get_width(img));
      FUZZ_CHECK(ix_image_get_height(out) == ix_image_get_height(img));
    }
    keep(out);
  }

  void op_stat() {
    const ix_image *img = pick();
    const int32_t ch = pick_channel(in_);
    const int32_t op = in_.ConsumeIntegralInRange<int32_t>(49, 52);
    const int32_t s = ix_stat_single(img, ch, op);
    // The sign is tested before the cast, since a negative count would turn into a huge unsigned
    // value. For a null image pixels_of() has to be 0, which leaves 0 as the only accepted count.
    if (op == IX_STAT_ANY)
      FUZZ_CHECK(s >= 0 && uint64_t(s) <= pixels_of(img));
    // A mean is a Q16 fraction, so 65536, which is 1.0, is the largest allowed value.
    if (op == IX_STAT_MEAN)
      FUZZ_CHECK(s >= 0 && s <= 65536);
  }

  void op_segment() {
    const ix_image *mask = pick();
    const int32_t min_pixels =
        in_.ConsumeIntegralInRange<int>(0, 2) == 0 ? pick_int(in_, -5, 20) : 0;
    const int32_t op = in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? 14 : IX_SEGMENT_CONNECTED;
    // Starts as null so that the check of n against list also holds when the call is refused and
    // writes nothing.
    ix_image **list = nullptr;
    const int32_t n = ix_segment(mask, op, &list, min_pixels);
    FUZZ_CHECK(n >= 0);
    FUZZ_CHECK((n == 0) == (list == nullptr));
    int64_t sum = 0;
    for (int32_t i = 0; i < n; ++i) {
      ix_image *piece = list[i];
      FUZZ_CHECK(piece != nullptr);
      FUZZ_CHECK(ix_image_get_format(piece) == IX_FORMAT_MONO);
      FUZZ_CHECK(is_binary_c0(piece));
      FUZZ_CHECK(ix_image_get_lod(piece) == ix_image_get_lod(mask));
      FUZZ_CHECK(ix_image_get_time(piece) == ix_image_get_time(mask));
      check_binary(piece);
      const int32_t count = ix_stat_single(piece, 0, IX_STAT_ANY);
      FUZZ_CHECK(count > 0);
      if (min_pixels > 0)
        FUZZ_CHECK(count >= min_pixels);
      ix_rect box;
      // The box is in the piece's own coordinates. Starting at (0, 0) with the full width and
      // height means that no border row or column of the piece is empty.
      FUZZ_CHECK(ix_geom_box(piece, &box) == 1);
      FUZZ_CHECK(box.x == 0 && box.y == 0 && box.width == ix_image_get_width(piece) &&
                 box.height == ix_image_get_height(piece));
      // Inside the mask's frame rectangle.
      const int64_t px = ix_image_get_xpos(piece), py = ix_image_get_ypos(piece);
      const int64_t mx = ix_image_get_xpos(mask), my = ix_image_get_ypos(mask);
      // Both corners are compared in frame coordinates and in 64 bits, because position plus width
      // can pass the int32 maximum.
      FUZZ_CHECK(px >= mx && py >= my);
      FUZZ_CHECK(px + ix_image_get_width(piece) <= mx + ix_image_get_width(mask));
      FUZZ_CHECK(py + ix_image_get_height(piece) <= my + ix_image_get_height(mask));
      sum += count;
    }
    // Pieces whose frame position would not fit int32 may be left out.
    const bool placeable =
        fits_int32(int64_t{ix_image_get_xpos(mask)} + ix_image_get_width(mask)) &&
        fits_int32(int64_t{ix_image_get_ypos(mask)} + ix_image_get_height(mask));
    // The sum covers the whole mask only if no piece was filtered out, the operation was a known
    // one and the mask was binary; in other cases pieces may be absent for good reason.
    if (min_pixels == 0 && op == IX_SEGMENT_CONNECTED && is_binary_c0(mask) && placeable)
      FUZZ_CHECK(sum == ix_stat_single(mask, 0, IX_STAT_ANY));
    // Keep one piece now and then; delete the rest.
    const int32_t kept =
        n > 0 && in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int32_t>(0, n - 1) : -1;
    // The caller owns each piece and the array separately. Each piece is either handed to keep()
    // or deleted, and kept = -1 matches none; the array itself is released with free() afterwards.
    for (int32_t i = 0; i < n; ++i) {
      if (i == kept)
        keep(list[i]);
      else
        ix_image_delete(list[i]);
    }
    std::free(list);
  }

  // Mostly 0 to 9, with one draw in ten at zero or below and one in ten at 60 to 200, apart from
  // the extreme values pick_int() can add. The property checks in op_morph() apply only to sizes 1
  // to 9.
  int32_t pick_morph_size() {
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
    case 0:
      return pick_int(in_, -3, 0);
    case 1:
      return pick_int(in_, 60, 200);
    default:
      return in_.ConsumeIntegralInRange<int32_t>(0, 9);
    }
  }

  void op_morph() {
    const ix_image *img = pick();
    static const int32_t shapes[] = {IX_SHAPE_RECT, IX_SHAPE_DISC, IX_SHAPE_RECT, 71, 0};
    const int32_t shape = shapes[in_.ConsumeIntegralInRange<size_t>(0, 4)];
    const int32_t w = pick_morph_size();
    const int32_t h = pick_morph_size();
    const int32_t border =
        in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? IX_PAD_REPLICATE : IX_PAD_ZERO;
    // Usually 0 or 1 from the boolean; one call in eight draws from a wider range that includes
    // unknown modes.
    const int32_t mode =
        in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? pick_int(in_, -2, 3) : in_.ConsumeBool();
    ix_image *out = nullptr;
    const int which = in_.ConsumeIntegralInRange<int>(0, 3);
    switch (which) {
    case 0:
      out = ix_morph_dilate(img, shape, w, h, border);
      break;
    case 1:
      out = ix_morph_erode(img, shape, w, h, border, mode);
      break;
    case 2:
      out = ix_morph_open(img, shape, w, h, border, mode);
      break;
    default:
      out = ix_morph_close(img, shape, w, h, border, mode);
      break;
    }
    if (out != nullptr) {
      check_same_place(img, out);
      FUZZ_CHECK(is_binary_c0(out));
      // With IX_MORPH_NEUTRAL, opening is anti-extensive and idempotent,
      // closing extensive and idempotent.
      const bool valid_args = (shape == IX_SHAPE_RECT || shape == IX_SHAPE_DISC) && w > 0 &&
                              w <= 9 && h > 0 && h <= 9 && border == IX_PAD_ZERO;
      if (is_binary_c0(img) && ix_image_get_format(img) == ix_image_get_format(out) &&
          pixels_of(img) > 0 && valid_args && (which == 2 || which == 3) &&
          mode == IX_MORPH_NEUTRAL) {
        // Both properties reduce to one subset test: an opening must lie inside its source, a
        // closing must contain it. inner is the image that has to be contained.
        const ix_image *inner = which == 2 ? out : img;
        const ix_image *outer = which == 2 ? img : out;
        ix_image *diff = ix_image_copy(inner, IX_LEVEL_RELATIVE, nullptr);
        FUZZ_CHECK(diff != nullptr);
        // Leaves in diff the pixels of inner that are not in outer, which must be none. The
        // operation writes into its first argument, so it works on a copy to keep img and out
        // intact.
        FUZZ_CHECK(ix_logic_double(diff, outer, 0, 1, IX_LOGIC_ANDNOT) == diff);
        FUZZ_CHECK(ix_stat_single(diff, 0, IX_STAT_ANY) == 0);
        ix_image_delete(diff);
        // Applying the same operation to its own result must change nothing.
        ix_image *again = which == 2 ? ix_morph_open(out, shape, w, h, border, mode)
                                     : ix_morph_close(out, shape, w, h, border, mode);
        FUZZ_CHECK(again != nullptr);
        FUZZ_CHECK(same_pixels(again, out));
        ix_image_delete(again);
      }
    }
    keep(out);
  }

  void op_geom() {
    const ix_image *img = pick();
    const bool any = is_binary_c0(img) && ix_stat_single(img, 0, IX_STAT_ANY) > 0;
    if (in_.ConsumeBool()) {
      // The sevens are a marker: when the call reports failure, the output must still hold them.
      // The centroid branch below uses the same scheme.
      ix_rect box{7, 7, 7, 7};
      const int32_t ok = ix_geom_box(img, &box);
      // Whether a box exists is predicted only for binary channel 0. For other images either
      // answer is accepted, but a reported box must still lie inside the image.
      if (is_binary_c0(img))
        FUZZ_CHECK(ok == (any ? 1 : 0));
      if (ok) {
        FUZZ_CHECK(box.width > 0 && box.height > 0 && box.x >= 0 && box.y >= 0);
        FUZZ_CHECK(uint64_t(box.x) + box.width <= ix_image_get_width(img));
        FUZZ_CHECK(uint64_t(box.y) + box.height <= ix_image_get_height(img));
      } else {
        FUZZ_CHECK(box.x == 7 && box.y == 7 && box.width == 7 && box.height == 7);
      }
    } else {
      ix_point c{7, 7};
      const int32_t ok = ix_geom_centroid(img, &c);
      if (is_binary_c0(img))
        FUZZ_CHECK(ok == (any ? 1 : 0));
      if (ok) {
        // The centroid is in Q16 pixels from the image's own corner. For a width of 64 the largest
        // value is 63 * 65536 = 4128768, the centre of the last column.
        FUZZ_CHECK(c.x >= 0 && int64_t(c.x) <= (int64_t(ix_image_get_width(img)) - 1) * 65536);
        FUZZ_CHECK(c.y >= 0 && int64_t(c.y) <= (int64_t(ix_image_get_height(img)) - 1) * 65536);
      } else {
        FUZZ_CHECK(c.x == 7 && c.y == 7);
      }
    }
  }

  // Unlike pick_rect(), each side has an even chance of being any uint32. That is affordable
  // because rectangle arithmetic and drawing allocate nothing by these sizes in this harness.
  ix_rect pick_any_rect() {
    ix_rect r;
    r.x = pick_int(in_, -100, 100);
    r.y = pick_int(in_, -100, 100);
    r.width = in_.ConsumeBool() ? in_.ConsumeIntegral<uint32_t>()
                                : in_.ConsumeIntegralInRange<uint32_t>(0, 100);
    r.height = in_.ConsumeBool() ? in_.ConsumeIntegral<uint32_t>()
                                 : in_.ConsumeIntegralInRange<uint32_t>(0, 100);
    return r;
  }

  void op_rect() {
    ix_rect a = pick_any_rect();
    ix_rect b = pick_any_rect();
    if (in_.ConsumeBool()) {
      // The output may be a or b itself, so the inputs are saved first; the containment check
      // below would otherwise compare the result with itself.
      const ix_rect a0 = a, b0 = b;
      const int32_t op = in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? pick_int(in_, 70, 80)
                         : in_.ConsumeBool()                        ? IX_RECT_INTERSECT
                                                                    : IX_RECT_UNION;
      ix_rect tmp{};
      ix_rect *out = &tmp;
      const int alias = in_.ConsumeIntegralInRange<int>(0, 2);
      if (alias == 1)
        out = &a;
      else if (alias == 2)
        out = &b;
      const int32_t ok = ix_rect_clip(&a, &b, op, out);
      // The return value has to agree with the rectangle that was written: 1 exactly when both its
      // sides are non-zero.
      if (op == IX_RECT_INTERSECT || op == IX_RECT_UNION)
        FUZZ_CHECK(ok == (out->width > 0 && out->height > 0 ? 1 : 0));
      if (op == IX_RECT_INTERSECT && ok) {
        const ix_rect *rs[2] = {&a0, &b0};
        for (const ix_rect *r : rs) {
          FUZZ_CHECK(out->x >= r->x && out->y >= r->y);
          // Right and bottom edges are formed in 64 bits, because an int32 position plus a uint32
          // side does not fit either type.
          FUZZ_CHECK(int64_t(out->x) + out->width <= int64_t(r->x) + r->width);
          FUZZ_CHECK(int64_t(out->y) + out->height <= int64_t(r->y) + r->height);
        }
      }
      // Null arguments are refused.
      ix_rect_clip(nullptr, &b0, op, &tmp);
      ix_rect_clip(&a0, nullptr, op, &tmp);
      ix_rect_clip(&a0, &b0, op, nullptr);
    } else {
      // The outcome is not checked here; the call is run for the sanitizers, with null and with
      // extreme growth values.
      ix_rect_resize(in_.ConsumeIntegralInRange<int>(0, 9) == 0 ? nullptr : &a,
                     pick_int(in_, -100, 100));
    }
  }

  // The mapper outlives the step that made it, so gather and scatter also run with a mapper whose
  // mask has since been changed or deleted, with sources of another size, and with no mapper at
  // all.
  void op_mapper() {
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: {
      // The previous mapper is released before its pointer is overwritten. If creation is refused,
      // mapper_ becomes null, and later gathers and scatters get null until another one succeeds.
      ix_mapper_delete(mapper_);
      const ix_image *mask = pick();
      mapper_ = ix_mapper_create(mask);
      if (mapper_ != nullptr && is_binary_c0(mask))
        FUZZ_CHECK(ix_mapper_get_count(mapper_) == ix_stat_single(mask, 0, IX_STAT_ANY));
      break;
    }
    case 1: {
      const ix_image *src = pick();
      const int32_t channels = in_.ConsumeIntegralInRange<int32_t>(-1, 4);
      ix_image *out = ix_mapper_gather(mapper_, src, channels, in_.ConsumeBool() ? 1 : 0);
      if (out != nullptr) {
        const int64_t count = ix_mapper_get_count(mapper_);
        FUZZ_CHECK(count > 0);
        // Gathered pixels are packed into rows of 4096. A count of 100 gives 100 x 1, and 5000
        // gives 4096 wide and (5000 + 4095) / 4096 = 2 high.
        FUZZ_CHECK(ix_image_get_width(out) == (count < 4096 ? count : 4096));
        FUZZ_CHECK(ix_image_get_height(out) == (count + 4095) / 4096);
        FUZZ_CHECK(ix_image_get_time(out) == ix_image_get_time(src));
      }
      keep(out);
      break;
    }
    default: {
      ix_image *dst = pick();
      const ix_image *values = pick();
      // Scatter writes into a pool image that may also be the source of the values; the scan in
      // run() then checks that binary channels stayed binary.
      ix_mapper_scatter(mapper_, dst, values, in_.ConsumeIntegralInRange<int32_t>(-1, 4));
      break;
    }
    }
  }

  void op_draw() {
    ix_image *img = pick();
    const int32_t ch = pick_channel(in_);
    const int32_t value = pick_q16(in_);
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      const int32_t x = pick_int(in_, -5, 70), y = pick_int(in_, -5, 70);
      // Writes and then reads the same place. Inside the image the read must give a byte value,
      // but not necessarily the one passed, as value can lie outside 0 to 255. A null image, a bad
      // channel or a place outside must read as -1.
      ix_image_set_pixel_c(img, ch, x, y, value);
      const int32_t v = ix_image_get_pixel_c(img, ch, x, y);
      const bool inside =
          img != nullptr && x >= 0 && y >= 0 && uint32_t(x) < ix_image_get_width(img) &&
          uint32_t(y) < ix_image_get_height(img) && ch >= 0 && ch < ix_image_get_channels(img);
      FUZZ_CHECK(inside ? (v >= 0 && v <= 255) : v == -1);
      break;
    }
    case 1:
      ix_image_set_line(img, ch, pick_int(in_, -5, 70), pick_int(in_, -5, 70),
                        pick_int(in_, -5, 70), pick_int(in_, -5, 70), value);
      break;
    case 2: {
      ix_rect r = pick_any_rect();
      ix_image_set_rect(img, ch, in_.ConsumeIntegralInRange<int>(0, 9) == 0 ? nullptr : &r, value);
      break;
    }
    default:
      ix_logic_single(img, ch,
                      in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? pick_int(in_, 15, 27)
                      : in_.ConsumeBool()                        ? IX_LOGIC_CLEAR
                                                                 : IX_LOGIC_INVERT);
      break;
    }
  }

  void op_raw() {
    ix_image *img = pick();
    const int32_t ch = pick_channel(in_);
    // The starting value of -1 makes a call that returns a pointer without setting the stride fail
    // the check below.
    int32_t stride = -1;
    if (in_.ConsumeBool()) {
      const uint8_t *p = ix_image_read_pixels_c(img, ch, &stride);
      // Leaves before the coordinate draws, whose upper bounds of width - 1 and height - 1 would
      // wrap on an empty image.
      if (p == nullptr || pixels_of(img) == 0)
        return;
      FUZZ_CHECK(stride >= 0 && uint32_t(stride) >= ix_image_get_width(img));
      const uint32_t x = in_.ConsumeIntegralInRange<uint32_t>(0, ix_image_get_width(img) - 1);
      const uint32_t y = in_.ConsumeIntegralInRange<uint32_t>(0, ix_image_get_height(img) - 1);
      FUZZ_CHECK(p[size_t(y) * size_t(stride) + x] ==
                 ix_image_get_pixel_c(img, ch, int32_t(x), int32_t(y)));
      // Export into a buffer of exactly the size asked for.
      const size_t out_stride = ix_image_get_width(img) + in_.ConsumeIntegralInRange<size_t>(0, 2);
      std::vector<uint8_t> buf(out_stride * ix_image_get_height(img));
      FUZZ_CHECK(ix_image_export(img, ch, buf.data(), out_stride) == 1);
      // One sampled pixel must agree along three paths: the raw plane, the single-pixel getter and
      // the export. Because the strides can differ, this also shows a row offset computed with the
      // wrong one.
      FUZZ_CHECK(buf[size_t(y) * out_stride + x] == p[size_t(y) * size_t(stride) + x]);
    } else {
      uint8_t *p = ix_image_write_pixels_c(img, ch, &stride);
      if (p == nullptr || pixels_of(img) == 0)
        return;
      const bool binary = ix_image_get_type_c(img, ch) == IX_TYPE_BINARY;
      const int n = in_.ConsumeIntegralInRange<int>(1, 16);
      for (int i = 0; i < n; ++i) {
        const uint32_t x = in_.ConsumeIntegralInRange<uint32_t>(0, ix_image_get_width(img) - 1);
        const uint32_t y = in_.ConsumeIntegralInRange<uint32_t>(0, ix_image_get_height(img) - 1);
        const uint8_t v = in_.ConsumeIntegral<uint8_t>();
        // Raw access bypasses the library, so keeping a binary plane at 0 or 255 is up to the
        // writer. The low bit decides: 6 gives 0 and 7 gives 255. Storing v as it is would make
        // check_binary() abort after this step.
        p[size_t(y) * size_t(stride) + x] = binary ? (v & 1 ? 255 : 0) : v;
      }
    }
  }

  void op_misc() {
    ix_image *img = pick();
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: {
      const int32_t mode = in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? 12
                           : in_.ConsumeBool()                        ? IX_PAD_ZERO
                                                                      : IX_PAD_REPLICATE;
      const int32_t n = in_.ConsumeIntegralInRange<int>(0, 5) == 0
                            ? pick_int(in_, -3, 70)
                            : in_.ConsumeIntegralInRange<int32_t>(0, 4);
      const int32_t ch = pick_channel(in_);
      const int32_t ok = ix_image_pad(img, ch, mode, n);
      // Success promises at least n pixels of padding, not exactly n, since the image may already
      // have had more.
      if (ok)
        FUZZ_CHECK(ix_image_get_padding(img) >= n);
      break;
    }
    case 1:
      ix_image_move(img, pick_int(in_, -100, 100), pick_int(in_, -100, 100));
      break;
    case 2: {
      const int32_t ch = pick_channel(in_);
      const int32_t type = pick_type(in_);
      ix_image *out = ix_convert_type(img, ch, type);
      if (out != nullptr) {
        FUZZ_CHECK(ix_image_get_type_c(out, ch) == type);
        FUZZ_CHECK(ix_image_get_width(out) == ix_image_get_width(img));
        FUZZ_CHECK(ix_image_get_height(out) == ix_image_get_height(img));
        // Conversion may change values but not which pixels are zero, so the count of non-zero
        // pixels stays the same in either direction.
        FUZZ_CHECK(ix_stat_single(out, ch, IX_STAT_ANY) == ix_stat_single(img, ch, IX_STAT_ANY));
      }
      keep(out);
      break;
    }
    case 3:
      ix_image_set_time(img, in_.ConsumeIntegral<uint64_t>());
      (void)ix_image_get_rect(img);
      (void)ix_image_get_padding(img);
      break;
    default:
      // Drop an image from the pool.
      for (size_t i = 0; i < pool_.size(); ++i)
        if (pool_[i] == img) {
          // A null pick matches nothing, as the pool holds no null. The loop must end after the
          // erase, which shifts the later entries; one match is enough because no pointer is
          // stored twice.
          ix_image_delete(img);
          pool_.erase(pool_.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      break;
    }
  }

  void step() {
    // Two of the twenty values lead to op_logic_double(), the others to one operation each, with
    // 19 falling to the default. A new operation needs a wider range here as well as its own case.
    switch (in_.ConsumeIntegralInRange<int>(0, 19)) {
    case 0:
      make_image();
      break;
    case 1:
      op_copy();
      break;
    case 2:
      op_pyramid();
      break;
    case 3:
      op_upscale();
      break;
    case 4:
    case 5:
      op_logic_double();
      break;
    case 6:
      op_pixop_double();
      break;
    case 7:
      op_pixop_single();
      break;
    case 8:
      op_thresh();
      break;
    case 9:
      op_cond();
      break;
    case 10:
      op_filter();
      break;
    case 11:
      op_stat();
      break;
    case 12:
      op_segment();
      break;
    case 13:
      op_morph();
      break;
    case 14:
      op_geom();
      break;
    case 15:
      op_rect();
      break;
    case 16:
      op_mapper();
      break;
    case 17:
      op_draw();
      break;
    case 18:
      op_raw();
      break;
    default:
      op_misc();
      break;
    }
  }

  // Only a reference is held, so the provider has to outlive the program.
  FuzzedDataProvider &in_;
  // Owns its images. Entries are non-null and distinct, which the destructor and op_misc() rely on
  // to delete each one once.
  std::vector<ix_image *> pool_;
  ix_mapper *mapper_ = nullptr;
};

} // namespace

// libFuzzer calls this many times in one process, so no state may carry over between inputs.
// Images and mapper belong to the Program object, and the statics in this harness are constant
// tables.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return run_input<Program>(data, size, kMaxInput);
}
