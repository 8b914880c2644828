// Logic, pixel, threshold, filter, statistics, geometry, drawing and mapper
// operations of ix, checked against the naive references of
// ix_ops_reference.h on random images in every relative placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ix.h"
#include "ix_ops_reference.h"
#include "ix_own.h"

namespace {

using Image = ix::ImagePtr;

// Runs ix operations on small random images and compares the results, byte by byte, with naive
// references. A typical test draws shapes, lets place() and maybe_far() set their relative and
// absolute positions, builds the images with make_image() and takes snapshots before the call,
// since in-place operations overwrite their input. same_image() then compares the outcome with the
// reference computed from those snapshots. Tests with hand-worked numbers cover rounding, limits
// and refusals. Seeds are fixed and traced together with the case number, so a failure can be
// replayed.
struct MapperDeleter {
  void operator()(ix_mapper *m) const { ix_mapper_delete(m); }
};
using Mapper = std::unique_ptr<ix_mapper, MapperDeleter>;

// A fixed seed fixes the whole sequence of draws. Adding or removing one draw in a helper changes
// the later cases of the tests using it.
const uint32_t kSeeds[] = {1, 2, 3, 4, 5};

// Both bounds are inclusive, and lo must not exceed hi.
int rnd(std::mt19937 &rng, int lo, int hi) {
  return std::uniform_int_distribution<int>(lo, hi)(rng);
}

int32_t channels_of(int32_t format) {
  return format == IX_FORMAT_MONO ? 1 : format == IX_FORMAT_DUAL ? 2 : 3;
}

// What a random test image looks like.
struct Shape {
  int32_t format = IX_FORMAT_MONO;
  // One type per channel, so a binary channel may sit beside a grey one in the same image. Entries
  // beyond the format's channel count are ignored.
  int32_t type[3] = {IX_TYPE_UINT8, IX_TYPE_UINT8, IX_TYPE_UINT8};
  uint32_t w = 0, h = 0;
  int32_t x = 0, y = 0;
  // Width of the padding in pixels; with 0 make_image() adds none.
  int32_t pad = 0;
  // random_shape() leaves this at 0, so a test that needs a coarser image sets it by hand.
  int32_t lod = 0;
};

// Gives each side a one in ten chance of being 0, so empty images turn up in the random tests
// without a case of their own.
Shape random_shape(std::mt19937 &rng, int32_t format) {
  Shape s;
  s.format = format;
  for (auto &t : s.type) {
    t = rnd(rng, 0, 1) ? IX_TYPE_BINARY : IX_TYPE_UINT8;
  }
  s.w = static_cast<uint32_t>(rnd(rng, 0, 9) == 0 ? 0 : rnd(rng, 1, 13));
  s.h = static_cast<uint32_t>(rnd(rng, 0, 9) == 0 ? 0 : rnd(rng, 1, 11));
  // Positions differ by up to 24 while sides reach 13 and 11, so two independent shapes may
  // overlap, touch or miss each other.
  s.x = rnd(rng, -12, 12);
  s.y = rnd(rng, -12, 12);
  const int32_t pads[] = {0, 1, 3};
  s.pad = pads[rnd(rng, 0, 2)];
  return s;
}

// Random pixels. Binary channels hold 0 / 255, and with `raw_binary` also
// other nonzero bytes (written through the raw pointer), which every
// operation must read as set.
void fill_random(std::mt19937 &rng, ix_image *img, bool raw_binary) {
  // Writes the pixels through the raw pointer, row by row with the image's own stride, and leaves
  // the padding alone.
  for (int32_t c = 0; c < ix_image_get_channels(img); ++c) {
    int32_t stride = 0;
    uint8_t *p = ix_image_write_pixels_c(img, c, &stride);
    const bool binary = ix_image_get_type_c(img, c) == IX_TYPE_BINARY;
    for (uint32_t j = 0; j < ix_image_get_height(img); ++j) {
      for (uint32_t i = 0; i < ix_image_get_width(img); ++i) {
        uint8_t v = static_cast<uint8_t>(rnd(rng, 0, 255));
        if (rnd(rng, 0, 3) == 0) {
          v = 0; // runs of zeros matter to masks and thresholds
        }
        // With raw_binary about one byte in five keeps its drawn value: 77 stays 77 and must be
        // read as set. Otherwise 77 is below 128 and becomes 0, and 200 becomes 255.
        if (binary && !(raw_binary && rnd(rng, 0, 4) == 0)) {
          v = v >= 128 ? 255 : 0;
        }
        p[static_cast<size_t>(j) * static_cast<size_t>(stride) + i] = v;
      }
    }
  }
}

// The steps depend on their order. Types are converted before the fill so that odd bytes in binary
// channels survive, padding follows the fill because replication copies finished pixels, and the
// move comes last.
Image make_image(std::mt19937 &rng, const Shape &s, bool raw_binary = true) {
  Image img;
  if (s.lod == 0) {
    img.reset(ix_image_create(rnd(rng, 1, 1000), s.format, IX_TYPE_UINT8, s.w, s.h, 0));
  } else {
    // A level-1 image of w x h is derived from a 2w x 2h one at (0, 0).
    Image base(ix_image_create(rnd(rng, 1, 1000), s.format, IX_TYPE_UINT8, 2 * s.w, 2 * s.h, 0));
    // The base is deleted at the end of this block, so from here on the coarser copy has to stand
    // alone.
    img.reset(ix_image_copy(base.get(), s.lod, nullptr));
  }
  for (int32_t c = 0; c < channels_of(s.format); ++c) {
    if (s.type[c] == IX_TYPE_BINARY) {
      // The conversion runs before reset() deletes the old image, so its input is still alive
      // during the call.
      img.reset(ix_convert_type(img.get(), c, IX_TYPE_BINARY));
    }
  }
  fill_random(rng, img.get(), raw_binary);
  // Each channel draws its own padding mode, so zero and replicated padding can occur within one
  // image.
  for (int32_t c = 0; c < channels_of(s.format) && s.pad > 0; ++c) {
    ix_image_pad(img.get(), c, rnd(rng, 0, 1) ? IX_PAD_ZERO : IX_PAD_REPLICATE, s.pad);
  }
  ix_image_move(img.get(), s.x, s.y);
  return img;
}

// Image from ASCII art: '#' set, '.' clear; rows of equal length.
Image from_art(const std::vector<std::string> &art, int32_t type = IX_TYPE_BINARY) {
  const uint32_t h = static_cast<uint32_t>(art.size());
  // The first row is looked at after the check that there is one; an empty drawing gives a 0x0
  // image.
  const uint32_t w = h > 0 ? static_cast<uint32_t>(art[0].size()) : 0;
  std::vector<uint8_t> data;
  for (const auto &r : art) {
    for (char ch : r) {
      data.push_back(ch == '#' ? 255 : 0);
    }
  }
  // Rows are packed without gaps, so the stride equals the width. With the uint8 type the same
  // drawing gives a grey image of 0 and 255.
  return Image(ix_image_import(1, IX_FORMAT_MONO, type, w, h, data.data(), w));
}

// Placements of b relative to a that must all work.
enum class Place { Random, Identical, BInsideA, AInsideB, Touching, PartlyOutside, Disjoint };
// Tests index this list with n % 7, so the placements take turns instead of being left to chance.
// A new entry needs that modulus changed too.
const Place kPlaces[] = {Place::Random,   Place::Identical,     Place::BInsideA, Place::AInsideB,
                         Place::Touching, Place::PartlyOutside, Place::Disjoint};

// Positions are formed in 64 bits and clamped: a may lie near the int32 ends.
int32_t pos(int64_t v) {
  // The sum of a position and a side can pass the int32 range, for instance when the mapper test
  // places another image against a mask already moved far out.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Rewrites the position of b, and for some placements the sizes, relative to a. It works on
// shapes, so it must run before the images are built. Widths changed afterwards can undo the
// placement.
void place(std::mt19937 &rng, Shape &a, Shape &b, Place p) {
  switch (p) {
  case Place::Random:
    break;
  case Place::Identical:
    b.w = a.w;
    b.h = a.h;
    b.x = a.x;
    b.y = a.y;
    break;
  case Place::BInsideA:
    // Makes a at least 7 wide and high, even when it was drawn empty, so there is room for a
    // smaller b.
    a.w = std::max(a.w, 3u) + 4;
    a.h = std::max(a.h, 3u) + 4;
    // b is at least two columns narrower than a. With a.w = 17 it gets 1 to 15 columns and then an
    // offset of 0 to 17 - b.w, which keeps its last column inside.
    b.w = static_cast<uint32_t>(rnd(rng, 1, static_cast<int>(a.w) - 2));
    b.h = static_cast<uint32_t>(rnd(rng, 1, static_cast<int>(a.h) - 2));
    b.x = pos(int64_t{a.x} + rnd(rng, 0, static_cast<int>(a.w - b.w)));
    b.y = pos(int64_t{a.y} + rnd(rng, 0, static_cast<int>(a.h - b.h)));
    break;
  case Place::AInsideB:
    // The same rule with the roles exchanged: now b is enlarged and a is shrunk and moved into it.
    place(rng, b, a, Place::BInsideA);
    break;
  case Place::Touching: // sharing an edge, no pixel
    if (rnd(rng, 0, 1)) {
      // The first column of b is the one just after the last column of a, so an off-by-one in the
      // overlap would show as one shared column.
      b.x = pos(int64_t{a.x} + a.w);
      b.y = pos(int64_t{a.y} + rnd(rng, -2, 2));
    } else {
      // The last row of b is the one just above the first row of a.
      b.y = pos(int64_t{a.y} - b.h);
      b.x = pos(int64_t{a.x} + rnd(rng, -2, 2));
    }
    break;
  case Place::PartlyOutside:
    // b sticks out at the left and at the bottom. With b of 5x5 and a large enough, two columns
    // lie left of a and two rows below it, which leaves a 3x3 overlap.
    b.x = pos(int64_t{a.x} - b.w / 2);
    b.y = pos(int64_t{a.y} + a.h - (b.h + 1) / 2);
    break;
  case Place::Disjoint:
    // At least one free column separates the two, whatever the rows do.
    b.x = pos(int64_t{a.x} + a.w + rnd(rng, 1, 5));
    b.y = pos(int64_t{a.y} - rnd(rng, 0, 5));
    break;
  }
}

// Moves both images, keeping their relative placement, to the far ends of
// the int32 range in one case of four: pixels then lie past INT32_MAX.
void maybe_far(std::mt19937 &rng, Shape &a, Shape &b) {
  // Two of the eight values, 0 and 1, lead to a move.
  const int pick = rnd(rng, 0, 7);
  if (pick > 1) {
    return;
  }
  // The margin of 40 keeps positions representable: a disjoint b starts at most at 12 + 13 + 5 =
  // 30. Its columns may still run past INT32_MAX, which forces the library to form ends in more
  // than 32 bits.
  const int32_t to = pick == 0 ? INT32_MAX - 40 : INT32_MIN + 40;
  a.x += to;
  b.x += to;
  // Subtracting sends y to the opposite end of the range from x, so one case exercises both ends.
  a.y -= to;
  b.y -= to;
}

// Geometry and types for the traces. The pixels are left out because the seed and case number
// reproduce them.
std::string describe(const ref::Image &img) {
  std::ostringstream s;
  s << "format " << img.format << " at (" << img.x << "," << img.y << ") " << img.w << "x" << img.h
    << " lod " << img.lod << " types";
  for (int c = 0; c < img.channels; ++c) {
    s << " " << img.type[c];
  }
  return s.str();
}

// Size and position come before the pixels, because the loop below indexes both images with the
// wanted size. A fatal assertion leaves just this function, so callers go through ASSERT_SAME.
void same_image(const ref::Image &got, const ref::Image &want) {
  ASSERT_EQ(got.format, want.format);
  ASSERT_EQ(got.w, want.w);
  ASSERT_EQ(got.h, want.h);
  ASSERT_EQ(got.x, want.x);
  ASSERT_EQ(got.y, want.y);
  ASSERT_EQ(got.lod, want.lod);
  ASSERT_EQ(got.time, want.time);
  for (int c = 0; c < want.channels; ++c) {
    ASSERT_EQ(got.type[c], want.type[c]) << "channel " << c;
    for (int64_t j = 0; j < want.h; ++j) {
      for (int64_t i = 0; i < want.w; ++i) {
        // Compares raw bytes, not their set or clear meaning. Where an operation writes a binary
        // channel it must store 0 or 255, and where it does not write, an odd byte such as 77 must
        // survive. The int conversion makes failures print numbers instead of characters.
        ASSERT_EQ(int{got.raw(c, i, j)}, int{want.raw(c, i, j)})
            << "channel " << c << " pixel " << i << "," << j;
      }
    }
  }
}

// Stops the calling test at the first difference.
#define ASSERT_SAME(got, want) ASSERT_NO_FATAL_FAILURE(same_image(got, want))

// The result of a two-image operation (logic or pixop) against the
// reference's whole-frame result `want` (ra, rb: a and b before the call).
// In place, the result is a itself, holding want; otherwise a new image of
// the overlap (none when a and b do not overlap) and a unchanged. b never
// changes. A new result is deleted here.
void expect_double_result(ix_image *out, ix_image *a, const ix_image *b, const ref::Image &ra,
                          const ref::Image &rb, int32_t inplace, const ref::Image &want) {
  if (inplace) {
    // In place, the pointer returned is a itself, which the caller already owns, so it must not be
    // deleted here.
    ASSERT_EQ(out, a);
    ASSERT_SAME(ref::snapshot(a), want);
  } else {
    // Taken over before the first assertion, so that a failing one still frees the image.
    Image result(out);
    const ref::Rect64 o = ref::overlap(ra, rb);
    if (!o.any()) {
      ASSERT_EQ(out, nullptr);
    } else {
      ASSERT_NE(out, nullptr);
      // The reference covers the whole of a, the new image just the overlap. The crop keeps a's
      // format, level, time and other channels, so the result has to carry those as well.
      ASSERT_SAME(ref::snapshot(out), ref::crop(want, o.x, o.y, o.w, o.h));
    }
    ASSERT_SAME(ref::snapshot(a), ra);
  }
  // Tested for both ways of calling, since b is an input in each.
  ASSERT_SAME(ref::snapshot(b), rb);
}
// Passes a fatal failure in the helper on to the calling test, which would otherwise carry on with
// images already known to differ.
#define ASSERT_DOUBLE_RESULT(...) ASSERT_NO_FATAL_FAILURE(expect_double_result(__VA_ARGS__))

// ---- logic ------------------------------------------------------------------

TEST(IxLogic, DoubleMatchesReferenceInEveryPlacement) {
  const int32_t ops[] = {IX_LOGIC_COPY, IX_LOGIC_AND, IX_LOGIC_OR, IX_LOGIC_ANDNOT};
  const int32_t formats[] = {IX_FORMAT_MONO, IX_FORMAT_DUAL, IX_FORMAT_TRIPLE};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    // 600 cases over 7 placements give each placement at least 85 cases per seed, spread over
    // operations, formats and channels.
    for (int n = 0; n < 600; ++n) {
      const int32_t format = formats[rnd(rng, 0, 2)];
      Shape sa = random_shape(rng, format), sb = random_shape(rng, format);
      // The placement is set first and the joint move second, so the relation between the two
      // images also holds at the far ends.
      place(rng, sa, sb, kPlaces[n % 7]);
      maybe_far(rng, sa, sb);
      const int32_t op = ops[rnd(rng, 0, 3)], ch = rnd(rng, 0, channels_of(format) - 1);
      const int32_t inplace = rnd(rng, 0, 1);
      Image a = make_image(rng, sa), b = make_image(rng, sb);
      // Snapshots are taken before the call, because an in-place operation destroys the old pixels
      // of a.
      const ref::Image ra = ref::snapshot(a.get()), rb = ref::snapshot(b.get());
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " op " << op << " ch "
                                      << ch << " inplace " << inplace << "\n a: " << describe(ra)
                                      << "\n b: " << describe(rb));
      // One reference serves both ways of calling: it describes all of a, and the helper crops it
      // when a new image was asked for.
      const ref::Image want = ref::logic_double(ra, rb, ch, op);
      ix_image *out = ix_logic_double(a.get(), b.get(), ch, inplace, op);
      ASSERT_DOUBLE_RESULT(out, a.get(), b.get(), ra, rb, inplace, want);
    }
  }
}

// The count of an AND equals the set pixels of the AND image, and its size
// that image's; no count where that image would not be binary.
TEST(IxLogic, CountAndMatchesTheAndImage) {
  const int32_t formats[] = {IX_FORMAT_MONO, IX_FORMAT_DUAL, IX_FORMAT_TRIPLE};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 300; ++n) {
      const int32_t format = formats[rnd(rng, 0, 2)];
      Shape sa = random_shape(rng, format), sb = random_shape(rng, format);
      place(rng, sa, sb, kPlaces[n % 7]);
      maybe_far(rng, sa, sb);
      const int32_t ch = rnd(rng, 0, channels_of(format) - 1);
      Image a = make_image(rng, sa), b = make_image(rng, sb);
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " ch " << ch);
      // Starts from 7x7, so a call that reports no overlap but leaves the outputs untouched fails
      // the test for area 0.
      uint32_t w = 7, h = 7;
      const int64_t got = ix_logic_count_and(a.get(), b.get(), ch, &w, &h);
      // The AND image has the type of a, so a grey channel in a rules out a count, whatever the
      // type of b.
      if (ix_image_get_type_c(a.get(), ch) != IX_TYPE_BINARY) {
        ASSERT_EQ(got, -1);
        continue;
      }
      Image both(ix_logic_double(a.get(), b.get(), ch, 0, IX_LOGIC_AND));
      // A null image means no overlap. That is a valid count of 0, not the refusal value -1.
      if (both == nullptr) {
        ASSERT_EQ(got, 0);
        // Just the product is tested, so the call may report either side as 0.
        ASSERT_EQ(w * h, 0u);
        continue;
      }
      // IX_STAT_ANY counts nonzero pixels, which gives a second route to the same number through a
      // real AND image.
      ASSERT_EQ(got, ix_stat_single(both.get(), ch, IX_STAT_ANY));
      ASSERT_EQ(w, ix_image_get_width(both.get()));
      ASSERT_EQ(h, ix_image_get_height(both.get()));
    }
  }
  Image a = from_art({"#.#"});
  // One level coarser than a; images of different levels have no common frame positions, so the
  // count is refused.
  Image coarse(ix_image_copy(a.get(), IX_LEVEL_RELATIVE + 1, nullptr));
  EXPECT_EQ(ix_logic_count_and(a.get(), coarse.get(), 0, nullptr, nullptr), -1);
  // The two set pixels of "#.#" match themselves, and both size outputs may be null.
  EXPECT_EQ(ix_logic_count_and(a.get(), a.get(), 0, nullptr, nullptr), 2);
  EXPECT_EQ(ix_logic_count_and(nullptr, a.get(), 0, nullptr, nullptr), -1);
}

// Source and destination are the same memory here, so a kernel must read both operands of a block
// before it writes. AND-NOT of an image with itself has to clear it.
TEST(IxLogic, ImageWithItself) {
  std::mt19937 rng(7);
  for (int32_t op : {IX_LOGIC_COPY, IX_LOGIC_AND, IX_LOGIC_OR, IX_LOGIC_ANDNOT}) {
    Shape s = random_shape(rng, IX_FORMAT_MONO);
    s.w = 37; // one full kernel block and a tail
    s.h = 3;
    Image a = make_image(rng, s);
    const ref::Image ra = ref::snapshot(a.get());
    ASSERT_EQ(ix_logic_double(a.get(), a.get(), 0, 1, op), a.get());
    ASSERT_SAME(ref::snapshot(a.get()), ref::logic_double(ra, ra, 0, op));
  }
}

// AND in place clears a outside b; a far-away b clears all of a.
TEST(IxLogic, AndInPlaceClearsOutsideTheSource) {
  Image a = from_art({"#####", "#####", "#####"});
  Image b = from_art({"##", "#."});
  // b now covers columns 2-3 of rows 1-2. Since a is fully set, the result repeats the pattern of
  // b there and is clear elsewhere.
  ix_image_move(b.get(), 2, 1);
  ASSERT_EQ(ix_logic_double(a.get(), b.get(), 0, 1, IX_LOGIC_AND), a.get());
  const ref::Image got = ref::snapshot(a.get());
  const char *want[] = {".....", "..##.", "..#.."};
  for (int j = 0; j < 3; ++j) {
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(int{got.raw(0, i, j)}, want[j][i] == '#' ? 255 : 0) << i << "," << j;
    }
  }

  Image c = from_art({"###"});
  Image far = from_art({"#"});
  // There is no overlap at all, yet the call must still clear the row, so an early return on an
  // empty overlap would be wrong for AND in place.
  ix_image_move(far.get(), 100, 100);
  ASSERT_EQ(ix_logic_double(c.get(), far.get(), 0, 1, IX_LOGIC_AND), c.get());
  EXPECT_EQ(ix_stat_single(c.get(), 0, IX_STAT_ANY), 0);
}

TEST(IxLogic, SingleClearsAndInverts) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 60; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      // At least 33 columns, so no row is empty and each has room for a kernel block and a tail.
      s.w += 33;
      Image img = make_image(rng, s);
      const ref::Image before = ref::snapshot(img.get());
      const int32_t ch = rnd(rng, 0, 1), op = rnd(rng, 0, 1) ? IX_LOGIC_CLEAR : IX_LOGIC_INVERT;
      ref::Image want = before;
      for (int64_t j = 0; j < want.h; ++j) {
        for (int64_t i = 0; i < want.w; ++i) {
          want.at(ch, i, j) =
              static_cast<uint8_t>(op == IX_LOGIC_CLEAR ? 0 : 255 - before.read(ch, i, j));
        }
      }
      ix_logic_single(img.get(), ch, op);
      ASSERT_SAME(ref::snapshot(img.get()), want);
    }
  }
}

TEST(IxLogic, CondSetsValueUnderTheMask) {
  // Values are in units of 1/65536 of full brightness. 1 and 128 round to byte 0, 32768 gives
  // (32768 * 255 + 32768) >> 16 = 128, and values outside 0..65536 are clamped to 0 or 255.
  const int32_t values[] = {0, 1, 128, 32768, 65536, -7, 1 << 30};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 300; ++n) {
      Shape si = random_shape(rng, IX_FORMAT_TRIPLE), sm = random_shape(rng, IX_FORMAT_MONO);
      place(rng, si, sm, kPlaces[n % 7]);
      maybe_far(rng, si, sm);
      Image img = make_image(rng, si), mask = make_image(rng, sm);
      const int32_t ch = rnd(rng, 0, 2), v = values[rnd(rng, 0, 6)];
      const ref::Image ri = ref::snapshot(img.get()), rm = ref::snapshot(mask.get());
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " v " << v);
      ref::Image want = ri;
      int byte = ref::q16_byte(v);
      // The value is first rounded to a byte and then reduced to clear or set. So 128 clears a
      // binary pixel, as its byte is 0, while 32768 sets it.
      if (ri.binary(ch)) {
        byte = byte != 0 ? 255 : 0;
      }
      for (int64_t j = 0; j < ri.h; ++j) {
        for (int64_t i = 0; i < ri.w; ++i) {
          const int64_t fx = ri.x + i, fy = ri.y + j;
          // Mask and image meet at frame positions, and any nonzero mask byte counts as set.
          // Pixels outside the mask's rectangle are left alone.
          if (rm.holds(fx, fy) && rm.raw(0, fx - rm.x, fy - rm.y) != 0) {
            want.at(ch, i, j) = static_cast<uint8_t>(byte);
          }
        }
      }
      ix_cond_single(img.get(), mask.get(), ch, IX_COND_SET, &v);
      ASSERT_SAME(ref::snapshot(img.get()), want);
    }
  }
}

// ---- pixel operations -----------------------------------------------------

TEST(IxPixop, DoubleMatchesReferenceInEveryPlacement) {
  const int32_t ops[] = {IX_PIXOP_ABSDIFF, IX_PIXOP_BLEND, IX_PIXOP_NORMALIZE};
  // 65536 is the full rate, and the values below 0 and above it test the clamping. 3277 and 6554
  // are about 0.05 and 0.1.
  const int32_t rates[] = {-5, 0, 1, 100, 3277, 6554, 32768, 40000, 65535, 65536, 70000};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 600; ++n) {
      const int32_t format = rnd(rng, 0, 1) ? IX_FORMAT_MONO : IX_FORMAT_DUAL;
      Shape sa = random_shape(rng, format), sb = random_shape(rng, format);
      place(rng, sa, sb, kPlaces[n % 7]);
      maybe_far(rng, sa, sb);
      if (rnd(rng, 0, 2) == 0) { // wide enough for whole kernel blocks
        // Widened after the placement, so the two images may now overlap where they were meant to
        // touch or be apart. The reference uses their actual rectangles and is not affected.
        sa.w = sb.w = static_cast<uint32_t>(rnd(rng, 32, 70));
      }
      const int32_t op = ops[rnd(rng, 0, 2)], ch = rnd(rng, 0, channels_of(format) - 1);
      const int32_t inplace = rnd(rng, 0, 1), rate = rates[rnd(rng, 0, 10)];
      Image a = make_image(rng, sa), b = make_image(rng, sb);
      const ref::Image ra = ref::snapshot(a.get()), rb = ref::snapshot(b.get());
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " op " << op
                                      << " rate " << rate << " inplace " << inplace
                                      << "\n a: " << describe(ra) << "\n b: " << describe(rb));
      // A binary channel of a takes the value of b at any positive rate, and the absolute
      // difference and the quotient are reduced to 0 or 255 there as well.
      const ref::Image want = ref::pixop_double(ra, rb, ch, op, rate);
      ix_image *out = ix_pixop_double(a.get(), b.get(), ch, inplace, op, &rate);
      ASSERT_DOUBLE_RESULT(out, a.get(), b.get(), ra, rb, inplace, want);
    }
  }
}

// The masked blend equals the plain blend where the mask is set and leaves a
// alone elsewhere, for any placement of the three images.
TEST(IxPixop, MaskedBlendEqualsBlendUnderTheMask) {
  const int32_t rates[] = {-5, 0, 1, 3277, 6554, 32768, 65535, 65536, 70000};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 400; ++n) {
      const int32_t format = rnd(rng, 0, 1) ? IX_FORMAT_MONO : IX_FORMAT_DUAL;
      Shape sa = random_shape(rng, format), sb = random_shape(rng, format);
      Shape sm = random_shape(rng, IX_FORMAT_MONO);
      place(rng, sa, sb, kPlaces[n % 7]);
      // The mask's placement advances once b has gone through its seven, so 49 cases cover the
      // pairs. This second call may resize or move a again, and the first relation then need not
      // hold.
      place(rng, sa, sm, kPlaces[(n / 7) % 7]);
      if (rnd(rng, 0, 1) == 0) { // wide enough for whole kernel blocks, some mask blocks clear
        sa.w = sb.w = sm.w = static_cast<uint32_t>(rnd(rng, 32, 100));
      }
      const int32_t ch = rnd(rng, 0, channels_of(format) - 1), rate = rates[rnd(rng, 0, 8)];
      Image a = make_image(rng, sa), b = make_image(rng, sb), mask = make_image(rng, sm);
      if (rnd(rng, 0, 2) == 0 && ix_image_get_width(mask.get()) > 40) {
        // The rectangle is relative to the mask, not the frame. Clearing its first 40 columns
        // gives whole blocks without a set pixel, next to ones that have some.
        const ix_rect left = {0, 0, 40, ix_image_get_height(mask.get())};
        ix_image_set_rect(mask.get(), 0, &left, 0);
      }
      const ref::Image ra = ref::snapshot(a.get()), rb = ref::snapshot(b.get());
      const ref::Image rm = ref::snapshot(mask.get());
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " rate " << rate
                                      << "\n a: " << describe(ra) << "\n b: " << describe(rb)
                                      << "\n mask: " << describe(rm));
      // A third of the cases restricted to a rectangle around a's.
      const bool restricted = rnd(rng, 0, 2) == 0;
      // Given in frame coordinates. It may start before a, end inside or beyond it, or be empty,
      // in which case nothing may change.
      const ix_rect within = {static_cast<int32_t>(ra.x) + rnd(rng, -3, 6),
                              static_cast<int32_t>(ra.y) + rnd(rng, -3, 6),
                              static_cast<uint32_t>(rnd(rng, 0, 40)),
                              static_cast<uint32_t>(rnd(rng, 0, 30))};
      auto inside = [&](int64_t fx, int64_t fy) {
        // The ends are formed in 64 bits, because position plus width can exceed the int32 range.
        const int64_t x1 = int64_t{within.x} + within.width, y1 = int64_t{within.y} + within.height;
        return !restricted || (fx >= within.x && fy >= within.y && fx < x1 && fy < y1);
      };
      // Outside b the reference already leaves a as it was, so the loop below need not ask whether
      // b holds the position.
      const ref::Image blended = ref::pixop_double(ra, rb, ch, IX_PIXOP_BLEND, rate);
      ref::Image want = ra;
      for (int64_t j = 0; j < ra.h; ++j) {
        for (int64_t i = 0; i < ra.w; ++i) {
          const int64_t fx = ra.x + i, fy = ra.y + j;
          if (rm.holds(fx, fy) && rm.raw(0, fx - rm.x, fy - rm.y) != 0 && inside(fx, fy)) {
            want.at(ch, i, j) = blended.raw(ch, i, j);
          }
        }
      }
      // A null rectangle means no restriction. The call works in place and returns a.
      ASSERT_EQ(ix_pixop_masked_within(a.get(), b.get(), mask.get(), ch, IX_PIXOP_BLEND, &rate,
                                       restricted ? &within : nullptr),
                a.get());
      ASSERT_SAME(ref::snapshot(a.get()), want);
      ASSERT_SAME(ref::snapshot(b.get()), rb);
    }
  }
}

// The blend over a list of disjoint rectangles equals the plain blend inside
// them and leaves a alone elsewhere, for any placement of the two images,
// rows shorter and longer than a kernel block, odd widths and rectangles
// reaching past the images' borders.
TEST(IxPixop, BlendRectsEqualsBlendInsideTheRectangles) {
  const int32_t rates[] = {-5, 0, 1, 3277, 6554, 32768, 65535, 65536, 70000};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 300; ++n) {
      const int32_t format = rnd(rng, 0, 1) ? IX_FORMAT_MONO : IX_FORMAT_DUAL;
      Shape sa = random_shape(rng, format), sb = random_shape(rng, format);
      place(rng, sa, sb, kPlaces[n % 7]);
      if (rnd(rng, 0, 1) == 0) { // wide enough for whole kernel blocks
        sa.w = sb.w = static_cast<uint32_t>(rnd(rng, 32, 100));
      }
      const int32_t ch = rnd(rng, 0, channels_of(format) - 1), rate = rates[rnd(rng, 0, 8)];
      Image a = make_image(rng, sa), b = make_image(rng, sb);
      const ref::Image ra = ref::snapshot(a.get()), rb = ref::snapshot(b.get());
      // Disjoint rectangles: one per cell of a 3 x 3 grid of 40 x 30 cells
      // around a's corner, each somewhere inside its cell (some empty).
      std::vector<ix_rect> rects;
      for (int cell = 0; cell < 9; ++cell) {
        // Leaves out about a third of the cells, so the list is sometimes short and may even be
        // empty.
        if (rnd(rng, 0, 2) == 0) {
          continue;
        }
        // The grid starts 10 columns left of a and 8 rows above it, so some rectangles cross its
        // border or miss it.
        const int32_t cx = static_cast<int32_t>(ra.x) - 10 + 40 * (cell % 3);
        const int32_t cy = static_cast<int32_t>(ra.y) - 8 + 30 * (cell / 3);
        // The size drawn below is limited by the space left in the cell: with x0 = cx + 39 the
        // width is 0 or 1. That keeps the rectangles disjoint. A pixel covered twice could be
        // blended twice, while the reference blends it once.
        const int32_t x0 = cx + rnd(rng, 0, 39), y0 = cy + rnd(rng, 0, 29);
        rects.push_back({x0, y0, static_cast<uint32_t>(rnd(rng, 0, cx + 40 - x0)),
                         static_cast<uint32_t>(rnd(rng, 0, cy + 30 - y0))});
      }
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " rate " << rate
                                      << " rects " << rects.size() << "\n a: " << describe(ra)
                                      << "\n b: " << describe(rb));
      auto inside = [&](int64_t fx, int64_t fy) {
        // A rectangle of zero width or height contains no point, so it needs no special case.
        for (const ix_rect &r : rects) {
          if (fx >= r.x && fy >= r.y && fx < int64_t{r.x} + r.width &&
              fy < int64_t{r.y} + r.height) {
            return true;
          }
        }
        return false;
      };
      const ref::Image blended = ref::pixop_double(ra, rb, ch, IX_PIXOP_BLEND, rate);
      ref::Image want = ra;
      for (int64_t j = 0; j < ra.h; ++j) {
        for (int64_t i = 0; i < ra.w; ++i) {
          const int64_t fx = ra.x + i, fy = ra.y + j;
          if (rb.holds(fx, fy) && inside(fx, fy)) {
            want.at(ch, i, j) = blended.raw(ch, i, j);
          }
        }
      }
      ASSERT_EQ(ix_pixop_blend_rects(a.get(), b.get(), ch, &rate, rects.data(),
                                     static_cast<int32_t>(rects.size())),
                a.get());
      ASSERT_SAME(ref::snapshot(a.get()), want);
      ASSERT_SAME(ref::snapshot(b.get()), rb);
    }
  }
  // Refusals leave a as it was.
  std::mt19937 rng(1);
  Shape s = random_shape(rng, IX_FORMAT_MONO);
  Image a = make_image(rng, s), b = make_image(rng, s);
  const ref::Image ra = ref::snapshot(a.get());
  const int32_t rate = 6554;
  const ix_rect all = {-100, -100, 1000, 1000};
  // A null list is refused when the count is positive.
  EXPECT_EQ(ix_pixop_blend_rects(a.get(), b.get(), 0, &rate, nullptr, 1), nullptr);
  EXPECT_EQ(ix_pixop_blend_rects(a.get(), b.get(), 0, &rate, &all, -1), nullptr);
  EXPECT_EQ(ix_pixop_blend_rects(a.get(), b.get(), 0, nullptr, &all, 1), nullptr);
  EXPECT_EQ(ix_pixop_blend_rects(nullptr, b.get(), 0, &rate, &all, 1), nullptr);
  // A null list with count 0 is not a refusal: there is nothing to blend and a comes back
  // unchanged.
  EXPECT_EQ(ix_pixop_blend_rects(a.get(), b.get(), 0, &rate, nullptr, 0), a.get());
  ASSERT_SAME(ref::snapshot(a.get()), ra);
}

// Every pair (a, b) of bytes in one 256 x 256 image pair.
std::pair<Image, Image> all_byte_pairs() {
  // Pixel (i, j) holds i in the first image and j in the second, so its position names the
  // operands: column is a, row is b.
  std::vector<uint8_t> da(65536), db(65536);
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      da[static_cast<size_t>(j * 256 + i)] = static_cast<uint8_t>(i);
      db[static_cast<size_t>(j * 256 + i)] = static_cast<uint8_t>(j);
    }
  }
  return {Image(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 256, 256, da.data(), 256)),
          Image(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 256, 256, db.data(), 256))};
}

TEST(IxPixop, BlendRoundsHalfAwayFromZeroForEveryBytePair) {
  auto [a, b] = all_byte_pairs();
  std::vector<int32_t> rates = {1, 2, 127, 128, 255, 256, 257, 32767, 32768, 32769, 65535};
  // Adds 33 rates spread over the range, on top of the hand-picked ones around powers of two.
  for (int32_t r = 3; r < 65536; r += 2039) {
    rates.push_back(r);
  }
  for (int32_t rate : rates) {
    Image out(ix_pixop_double(a.get(), b.get(), 0, 0, IX_PIXOP_BLEND, &rate));
    ASSERT_NE(out, nullptr);
    const ref::Image got = ref::snapshot(out.get());
    for (int j = 0; j < 256; ++j) {
      for (int i = 0; i < 256; ++i) {
        // Worked example: a = 10, b = 200, rate 257 gives 190 * 257 = 48830. Adding 32768 and
        // dividing by 65536 yields 1, so the result is 11.
        ASSERT_EQ(int{got.raw(0, i, j)}, ref::blend(i, j, rate))
            << "a " << i << " b " << j << " rate " << rate;
      }
    }
  }
  // The documented roundings, one pixel each.
  struct Case {
    int a, b;
    int32_t rate;
    int want;
  } cases[] = {
      {0, 255, 32768, 128},  // 127.5 rounds away from zero
      {255, 0, 32768, 127},  // -127.5 likewise
      {10, 11, 1, 11},       // at least one step toward b
      {10, 9, 1, 9},         //
      {10, 200, 0, 10},      // rate 0 leaves a
      {10, 200, -100, 10},   // clamped to 0
      {10, 200, 65536, 200}, // full rate gives b
      {10, 200, 1 << 30, 200}, {100, 100, 65535, 100},
  };
  for (const Case &c : cases) {
    const uint8_t va = static_cast<uint8_t>(c.a), vb = static_cast<uint8_t>(c.b);
    Image pa(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 1, 1, &va, 1));
    Image pb(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 1, 1, &vb, 1));
    // One pixel, blended in place. With b = 255 over a = 0 at half rate the sum is 255 * 32768 +
    // 32768 = 128 * 65536, a step of 128; in the other direction the step is -128 and leaves 127.
    ASSERT_EQ(ix_pixop_double(pa.get(), pb.get(), 0, 1, IX_PIXOP_BLEND, &c.rate), pa.get());
    EXPECT_EQ(ix_image_get_pixel_c(pa.get(), 0, 0, 0), c.want)
        << c.a << " toward " << c.b << " at " << c.rate;
  }
}

TEST(IxPixop, NormalizeDividesExactlyForEveryBytePair) {
  auto [a, b] = all_byte_pairs();
  // Normalizing takes no parameter, so a null pointer is accepted here, unlike for a blend.
  Image out(ix_pixop_double(a.get(), b.get(), 0, 0, IX_PIXOP_NORMALIZE, nullptr));
  ASSERT_NE(out, nullptr);
  const ref::Image got = ref::snapshot(out.get());
  for (int j = 0; j < 256; ++j) {
    for (int i = 0; i < 256; ++i) {
      // The quotient is scaled so that 64 stands for one and is rounded to nearest: a = 10, b =
      // 100 gives (640 + 50) / 100 = 6.
      ASSERT_EQ(int{got.raw(0, i, j)}, ref::normalize(i, j)) << "a " << i << " b " << j;
    }
  }
  EXPECT_EQ(int{got.raw(0, 77, 64)}, 77);  // b = 64 is neutral
  EXPECT_EQ(int{got.raw(0, 3, 0)}, 192);   // b = 0 counts as 1
  EXPECT_EQ(int{got.raw(0, 200, 1)}, 255); // saturates
}

TEST(IxPixop, FadeMatchesReferenceAndReachesTheTarget) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 100; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      s.w += static_cast<uint32_t>(rnd(rng, 0, 40));
      Image img = make_image(rng, s);
      // p holds the target in 1/65536 units and then the rate. One case in six draws a rate from
      // -9 to 0, which must leave the image untouched.
      const int32_t p[2] = {rnd(rng, -1000, 70000),
                            rnd(rng, 0, 5) ? rnd(rng, 1, 70000) : rnd(rng, -9, 0)};
      const int32_t ch = rnd(rng, 0, 1);
      ref::Image want = ref::snapshot(img.get());
      int target = ref::q16_byte(p[0]);
      if (want.binary(ch)) {
        target = target != 0 ? 255 : 0;
      }
      // The loop condition skips the whole image for a rate of 0 or less, so odd bytes in a binary
      // channel stay as they were.
      for (int64_t j = 0; j < want.h && p[1] > 0; ++j) { // rate 0 changes nothing
        for (int64_t i = 0; i < want.w; ++i) {
          const int v = want.read(ch, i, j);
          int f = ref::blend(v, target, p[1]);
          if (want.binary(ch)) { // two levels: any step reaches the target
            f = target;
          }
          want.at(ch, i, j) = static_cast<uint8_t>(f);
        }
      }
      ix_pixop_single(img.get(), ch, IX_PIXOP_FADE, p);
      ASSERT_SAME(ref::snapshot(img.get()), want);
    }
  }
  // The debug trace fades by 0.05 toward 0; small rates fade to the end.
  for (const int32_t target : {0, 65536, 25700}) {
    for (const int32_t rate : {1, 3277, 40000}) {
      std::vector<uint8_t> ramp(256);
      for (int i = 0; i < 256; ++i) {
        ramp[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
      }
      Image img(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 256, 1, ramp.data(), 256));
      const int32_t p[2] = {target, rate};
      // Target 25700 becomes byte 100, so parts of the ramp rise to it and parts fall. The other
      // two targets lie at the ends of the range.
      const int t = ref::q16_byte(target);
      int steps = 0;
      // The bound of 300 ends the loop even if a pixel got stuck. The slowest ramp moves one level
      // per call and needs 255 calls.
      for (; steps < 300; ++steps) {
        std::vector<uint8_t> before(256), after(256);
        ix_image_export(img.get(), 0, before.data(), 256);
        ix_pixop_single(img.get(), 0, IX_PIXOP_FADE, p);
        ix_image_export(img.get(), 0, after.data(), 256);
        bool done = true;
        for (int i = 0; i < 256; ++i) {
          const int d0 = std::abs(before[static_cast<size_t>(i)] - t);
          const int d1 = std::abs(after[static_cast<size_t>(i)] - t);
          // A pixel at the target must stay there, and one away from it must come strictly closer.
          // Together these rule out overshoot, swinging around the target and standing still.
          ASSERT_TRUE(d0 == 0 ? d1 == 0 : d1 < d0) << "pixel " << i << " step " << steps;
          done = done && d1 == 0;
        }
        if (done) {
          break;
        }
      }
      EXPECT_LE(steps, 255) << "target " << target << " rate " << rate;
    }
  }
}

TEST(IxPixop, ThresholdIsStrictlyAbove) {
  // 257 and 1799 lie just below the values at which bytes 1 and 7 stop passing: 7 * 65536 = 458752
  // is still above 1799 * 255 = 458745. The int32 limits test the product for overflow.
  const int32_t thresholds[] = {INT32_MIN, -1, 0, 1, 257, 1799, 32768, 65535, 65536, INT32_MAX};
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 150; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      s.w += static_cast<uint32_t>(rnd(rng, 0, 40));
      Image img = make_image(rng, s);
      const int32_t ch = rnd(rng, 0, 1);
      const int32_t t = rnd(rng, 0, 1) ? thresholds[rnd(rng, 0, 9)] : rnd(rng, 0, 65536);
      const ref::Image ri = ref::snapshot(img.get());
      Image out(ix_thresh(img.get(), ch, IX_THRESH_ABOVE, &t));
      ASSERT_NE(out, nullptr);
      // The result keeps size, position, level and time of the source but has a single binary
      // channel, so just those fields are replaced.
      ref::Image want = ri;
      want.format = IX_FORMAT_MONO;
      want.channels = 1;
      want.type[0] = IX_TYPE_BINARY;
      for (int64_t j = 0; j < ri.h; ++j) {
        for (int64_t i = 0; i < ri.w; ++i) {
          want.at(0, i, j) = ref::above(ri.read(ch, i, j), t) ? 255 : 0;
        }
      }
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " t " << t);
      ASSERT_SAME(ref::snapshot(out.get()), want);
    }
  }
  // v * 65536 == t * 255 exactly only at (0, 0) and (255, 65536); 257 * 255
  // is just below 65536 and 258 * 255 just above.
  const uint8_t row[] = {0, 1, 254, 255};
  Image img(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 1, row, 4));
  const struct {
    int32_t t;
    const char *want;
  } cases[] = {{0, ".###"},  {65536, "...."}, {65535, "...#"},
               {-1, "####"}, {257, ".###"},   {258, "..##"}};
  // For t = 65535 the bound is 65535 * 255 = 16711425. Byte 255 gives 16711680 and passes, byte
  // 254 gives 16646144 and does not.
  for (const auto &c : cases) {
    Image out(ix_thresh(img.get(), 0, IX_THRESH_ABOVE, &c.t));
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(ix_image_get_pixel_c(out.get(), 0, i, 0), c.want[i] == '#' ? 255 : 0)
          << "t " << c.t << " pixel " << i;
    }
  }
}

// ---- filter -------------------------------------------------------------------

// Byte at (i, j) of img's channel: the image, its padding, zeros beyond.
int padded_read(const ix_image *img, int32_t ch, int64_t i, int64_t j) {
  const int64_t pad = ix_image_get_padding(img);
  const int64_t w = ix_image_get_width(img), h = ix_image_get_height(img);
  // Padding belongs to the readable area on all four sides. Beyond it no memory may be touched, so
  // 0 is returned before the pointer is used.
  if (i < -pad || j < -pad || i >= w + pad || j >= h + pad) {
    return 0;
  }
  int32_t stride = 0;
  const uint8_t *p = ix_image_read_pixels_c(img, ch, &stride);
  // The pointer refers to pixel (0, 0), so a negative i or j steps back into the padding.
  const uint8_t v = p[j * stride + i];
  if (ix_image_get_type_c(img, ch) == IX_TYPE_BINARY) {
    return v != 0 ? 255 : 0;
  }
  return v;
}

// A pixel's gradient needs one neighbour on each side. With padding 1 or 3 the border pixels take
// theirs from the padding, with none they see zeros, and the reference must follow the same rule.
TEST(IxFilter, SobelMatchesReferenceWithAndWithoutPadding) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 150; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      s.w += static_cast<uint32_t>(rnd(rng, 0, 40));
      Image img = make_image(rng, s);
      const int32_t ch = rnd(rng, 0, 1);
      const ref::Image ri = ref::snapshot(img.get());
      Image out(ix_filter(img.get(), ch, IX_FILTER_EDGE));
      ASSERT_NE(out, nullptr);
      ref::Image want = ri;
      want.format = IX_FORMAT_MONO;
      want.channels = 1;
      // The result is a single grey channel whatever the type of the source channel. Binary input
      // enters the sum as 0 or 255.
      want.type[0] = IX_TYPE_UINT8;
      want.px[0] = ref::sobel(
          ri.w, ri.h, [&](int64_t i, int64_t j) { return padded_read(img.get(), ch, i, j); });
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << " pad "
                                      << ix_image_get_padding(img.get()) << " " << describe(ri));
      ASSERT_SAME(ref::snapshot(out.get()), want);
    }
  }
}

TEST(IxFilter, StepEdgeGivesTheStepHeight) {
  for (const int height : {1, 2, 37, 128, 255}) {
    for (const bool vertical : {true, false}) {
      // A 40 x 9 image (one kernel block and a tail), dark left / top half.
      const uint32_t w = vertical ? 40 : 9, h = vertical ? 9 : 40;
      std::vector<uint8_t> data(w * h);
      for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
          data[j * w + i] = static_cast<uint8_t>(((vertical ? i : j) >= 20) ? height : 0);
        }
      }
      Image img(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, data.data(), w));
      // Replicated padding continues the flat areas outwards. Without it the zeros beyond the
      // border would give edges of their own along the bright side.
      ASSERT_EQ(ix_image_pad(img.get(), 0, IX_PAD_REPLICATE, 1), 1);
      Image out(ix_filter(img.get(), 0, IX_FILTER_EDGE));
      for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
          const uint32_t along = vertical ? i : j;
          // At 19 and 20 one side of the kernel is bright and the other dark, so the gradient is
          // (1 + 2 + 1) * height, and (4 * height + 2) / 4 is height again. Farther away both
          // sides are equal.
          const int want = (along == 19 || along == 20) ? height : 0;
          ASSERT_EQ(
              ix_image_get_pixel_c(out.get(), 0, static_cast<int32_t>(i), static_cast<int32_t>(j)),
              want)
              << "height " << height << " vertical " << vertical << " at " << i << "," << j;
        }
      }
    }
  }
}

// ---- statistics -----------------------------------------------------------------

TEST(IxStat, CountAndMeanMatchReference) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 150; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      s.w += static_cast<uint32_t>(rnd(rng, 0, 300)); // whole and partial sum blocks
      Image img = make_image(rng, s);
      const ref::Image ri = ref::snapshot(img.get());
      for (int32_t ch = 0; ch < 2; ++ch) {
        int64_t count = 0, sum = 0;
        for (int64_t j = 0; j < ri.h; ++j) {
          for (int64_t i = 0; i < ri.w; ++i) {
            // The count takes raw nonzero bytes, while the sum below takes values as read. A
            // binary byte 77 therefore counts once and adds 255.
            count += ri.raw(ch, i, j) != 0;
            sum += ri.read(ch, i, j);
          }
        }
        const int64_t den = 255 * ri.w * ri.h;
        // The mean is a fraction of full brightness in 1/65536 units: a completely bright image
        // gives 65536. Half the divisor is added to round to nearest, and an image without pixels
        // gives 0.
        const int64_t mean = den == 0 ? 0 : (sum * 65536 + den / 2) / den;
        EXPECT_EQ(ix_stat_single(img.get(), ch, IX_STAT_ANY), count) << describe(ri);
        EXPECT_EQ(ix_stat_single(img.get(), ch, IX_STAT_MEAN), mean) << describe(ri);
      }
    }
  }
}

TEST(IxStat, MeanRoundsToNearest) {
  const struct {
    uint32_t w, h, set;
    int32_t want;
  } cases[] = {{10, 10, 37, 24248}, {200, 100, 1, 3},  {3, 1, 1, 21845},
               {3, 1, 2, 43691},    {7, 5, 35, 65536}, {7, 5, 0, 0}};
  for (const auto &c : cases) {
    Image img(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_BINARY, c.w, c.h, 0));
    // Sets the first c.set pixels in raster order. Their positions do not matter to the mean, just
    // their number.
    for (uint32_t k = 0; k < c.set; ++k) {
      ix_image_set_pixel_c(img.get(), 0, static_cast<int32_t>(k % c.w),
                           static_cast<int32_t>(k / c.w), 65536);
    }
    EXPECT_EQ(ix_stat_single(img.get(), 0, IX_STAT_MEAN), c.want)
        << c.w << "x" << c.h << " with " << c.set;
    EXPECT_EQ(ix_stat_single(img.get(), 0, IX_STAT_ANY), static_cast<int32_t>(c.set));
  }
  // No pixels means no divisor, and the mean is defined as 0.
  Image empty(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 0, 5, 0));
  EXPECT_EQ(ix_stat_single(empty.get(), 0, IX_STAT_MEAN), 0);
}

// ---- geometry ---------------------------------------------------------------------

TEST(IxGeom, BoxAndCentroidMatchReference) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 300; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_MONO);
      s.w += static_cast<uint32_t>(rnd(rng, 0, 70));
      Image img = make_image(rng, s);
      // Sparse masks: keep about one pixel in `keep`.
      const int keep = rnd(rng, 1, 60);
      {
        int32_t stride = 0;
        uint8_t *p = ix_image_write_pixels_c(img.get(), 0, &stride);
        for (uint32_t j = 0; j < s.h; ++j) {
          for (uint32_t i = 0; i < s.w; ++i) {
            // With keep = 1 no pixel is cleared; with 60 about one in sixty stays, and small
            // images then often end up without a set pixel.
            if (rnd(rng, 1, keep) != 1) {
              p[static_cast<size_t>(j) * static_cast<size_t>(stride) + i] = 0;
            }
          }
        }
      }
      // Taken after the thinning, so that the reference sees the same pixels as the library.
      const ref::Image ri = ref::snapshot(img.get());
      int64_t n_set = 0, sx = 0, sy = 0, x0 = INT64_MAX, y0 = INT64_MAX, x1 = -1, y1 = -1;
      for (int64_t j = 0; j < ri.h; ++j) {
        for (int64_t i = 0; i < ri.w; ++i) {
          if (ri.raw(0, i, j) != 0) {
            ++n_set;
            sx += i;
            sy += j;
            x0 = std::min(x0, i);
            x1 = std::max(x1, i);
            y0 = std::min(y0, j);
            y1 = std::max(y1, j);
          }
        }
      }
      // Recognisable start values show whether a call that returns 0 has written to its output.
      ix_rect box = {-5, -5, 5, 5};
      ix_point c = {-5, -5};
      SCOPED_TRACE(describe(ri));
      if (n_set == 0) {
        EXPECT_EQ(ix_geom_box(img.get(), &box), 0);
        EXPECT_EQ(ix_geom_centroid(img.get(), &c), 0);
        EXPECT_EQ(box.x, -5); // left alone
        EXPECT_EQ(c.x, -5);
        continue;
      }
      ASSERT_EQ(ix_geom_box(img.get(), &box), 1);
      EXPECT_EQ(box.x, x0);
      EXPECT_EQ(box.y, y0);
      // The extremes are inclusive, hence the + 1. The sums use 64 bits so they cannot wrap before
      // the comparison.
      EXPECT_EQ(int64_t{box.width}, x1 - x0 + 1);
      EXPECT_EQ(int64_t{box.height}, y1 - y0 + 1);
      ASSERT_EQ(ix_geom_centroid(img.get(), &c), 1);
      // The centroid is measured from the image's corner in 1/65536 pixel, and half the count is
      // added for rounding. The frame position of the image does not enter.
      EXPECT_EQ(c.x, (sx * 65536 + n_set / 2) / n_set);
      EXPECT_EQ(c.y, (sy * 65536 + n_set / 2) / n_set);
    }
  }
}

TEST(IxGeom, CentroidRoundsToNearest) {
  Image a = from_art({"##.", "#.."});
  // The set pixels have columns 0, 1, 0 and rows 0, 0, 1, so both averages are 1/3, or 21845.33 in
  // 1/65536 units.
  ix_point c = {0, 0};
  ASSERT_EQ(ix_geom_centroid(a.get(), &c), 1);
  EXPECT_EQ(c.x, 21845); // 1/3
  EXPECT_EQ(c.y, 21845);
  // Columns 1, 2, 2 average 5/3 and rows 0, 0, 1 average 1/3.
  Image b = from_art({".##", "..#"});
  ASSERT_EQ(ix_geom_centroid(b.get(), &c), 1);
  EXPECT_EQ(c.x, 109227); // 5/3 = 109226.67
  EXPECT_EQ(c.y, 21845);
  ix_image_move(b.get(), -50, 70); // relative to the image, not the frame
  ASSERT_EQ(ix_geom_centroid(b.get(), &c), 1);
  EXPECT_EQ(c.x, 109227);
}

// The set of integer points of a small rectangle.
std::set<std::pair<int, int>> points(const ix_rect &r) {
  // Lists each point, so it suits small rectangles alone; an empty rectangle gives an empty set.
  std::set<std::pair<int, int>> s;
  for (uint32_t j = 0; j < r.height; ++j) {
    for (uint32_t i = 0; i < r.width; ++i) {
      s.insert({r.x + static_cast<int>(i), r.y + static_cast<int>(j)});
    }
  }
  return s;
}

TEST(IxGeom, RectClipMatchesPointSets) {
  std::mt19937 rng(11);
  for (int n = 0; n < 3000; ++n) {
    // Positions from -6 to 6 with sides from 0 to 6 make empty, nested, touching and separate
    // pairs common in 3000 draws.
    const ix_rect a = {rnd(rng, -6, 6), rnd(rng, -6, 6), static_cast<uint32_t>(rnd(rng, 0, 6)),
                       static_cast<uint32_t>(rnd(rng, 0, 6))};
    const ix_rect b = {rnd(rng, -6, 6), rnd(rng, -6, 6), static_cast<uint32_t>(rnd(rng, 0, 6)),
                       static_cast<uint32_t>(rnd(rng, 0, 6))};
    const auto pa = points(a), pb = points(b);
    // Filled with 99 so that a call which fails to write its output cannot match the expected
    // points.
    ix_rect out = {99, 99, 99, 99};
    const int32_t any = ix_rect_clip(&a, &b, IX_RECT_INTERSECT, &out);
    std::set<std::pair<int, int>> common;
    for (const auto &p : pa) {
      if (pb.count(p)) {
        common.insert(p);
      }
    }
    ASSERT_EQ(points(out), common);
    ASSERT_EQ(any, common.empty() ? 0 : 1);
    if (common.empty()) {
      // Even an empty intersection has a defined place: the larger of the two left edges and the
      // larger of the two top edges, with both sides set to 0.
      EXPECT_EQ(out.x, std::max(a.x, b.x));
      EXPECT_EQ(out.y, std::max(a.y, b.y));
      EXPECT_EQ(out.width, 0u);
      EXPECT_EQ(out.height, 0u);
    }
    // Union: the smallest rectangle holding both (an empty one is absent).
    const int32_t got = ix_rect_clip(&a, &b, IX_RECT_UNION, &out);
    std::set<std::pair<int, int>> both = pa;
    both.insert(pb.begin(), pb.end());
    if (both.empty()) {
      EXPECT_EQ(got, 0);
      // With both inputs empty the call returns 0 and hands back a unchanged.
      EXPECT_TRUE(out.x == a.x && out.y == a.y && out.width == a.width && out.height == a.height);
      continue;
    }
    ASSERT_EQ(got, 1);
    // The bounding box is found from the points, so an empty rectangle contributes nothing and
    // cannot stretch the union towards its position.
    int x0 = INT_MAX, y0 = INT_MAX, x1 = INT_MIN, y1 = INT_MIN;
    for (const auto &p : both) {
      x0 = std::min(x0, p.first);
      x1 = std::max(x1, p.first);
      y0 = std::min(y0, p.second);
      y1 = std::max(y1, p.second);
    }
    EXPECT_EQ(out.x, x0);
    EXPECT_EQ(out.y, y0);
    EXPECT_EQ(out.width, static_cast<uint32_t>(x1 - x0 + 1));
    EXPECT_EQ(out.height, static_cast<uint32_t>(y1 - y0 + 1));
  }
}

TEST(IxGeom, RectClipClampsAndAliases) {
  // Its exclusive right end is INT32_MIN + UINT32_MAX = INT32_MAX, the widest rectangle a 32-bit
  // width allows from there.
  const ix_rect wide = {INT32_MIN, 0, UINT32_MAX, 1};
  const ix_rect right = {INT32_MAX - 1, 0, 10, 1};
  ix_rect out;
  ASSERT_EQ(ix_rect_clip(&wide, &right, IX_RECT_UNION, &out), 1);
  EXPECT_EQ(out.x, INT32_MIN);
  EXPECT_EQ(out.width, UINT32_MAX); // 2^32 + 9 clamped
  // wide's last column is INT32_MAX - 1, right's first.
  ASSERT_EQ(ix_rect_clip(&wide, &right, IX_RECT_INTERSECT, &out), 1);
  EXPECT_TRUE(out.x == INT32_MAX - 1 && out.y == 0 && out.width == 1 && out.height == 1);
  // Starts one column after the last one of wide. The two share no column, and the empty result
  // takes its x from this rectangle.
  const ix_rect beyond = {INT32_MAX, 0, 10, 1};
  ASSERT_EQ(ix_rect_clip(&wide, &beyond, IX_RECT_INTERSECT, &out), 0);
  EXPECT_TRUE(out.x == INT32_MAX && out.y == 0 && out.width == 0 && out.height == 0);
  // Both ends of this rectangle lie far past INT32_MAX. The columns overlap those of right, but
  // right has just row 0.
  const ix_rect big = {INT32_MAX - 5, INT32_MAX - 5, UINT32_MAX, UINT32_MAX};
  ASSERT_EQ(ix_rect_clip(&big, &right, IX_RECT_INTERSECT, &out), 0); // rows miss
  ix_rect r = {0, 0, 10, 10};
  const ix_rect s = {5, 5, 10, 10};
  // Requires the call to read both inputs before it writes its output: storing x first would spoil
  // the width computed from it.
  ASSERT_EQ(ix_rect_clip(&r, &s, IX_RECT_INTERSECT, &r), 1); // out aliases a
  EXPECT_TRUE(r.x == 5 && r.y == 5 && r.width == 5 && r.height == 5);
  ix_rect t = {0, 0, 2, 2};
  ASSERT_EQ(ix_rect_clip(&s, &t, IX_RECT_UNION, &t), 1); // out aliases b
  EXPECT_TRUE(t.x == 0 && t.y == 0 && t.width == 15 && t.height == 15);
  // An unknown operation code returns 0, as does a null input below.
  EXPECT_EQ(ix_rect_clip(&r, &s, 78, &out), 0);
  EXPECT_EQ(ix_rect_clip(nullptr, &s, IX_RECT_UNION, &out), 0);
}

TEST(IxGeom, RectResize) {
  // Growing by n moves the corner by -n and adds 2n to each side, each value being clamped on its
  // own. In the row starting at INT32_MIN the x cannot move, yet the width still grows from 10 to
  // 16.
  const struct {
    ix_rect in;
    int32_t n;
    ix_rect want;
  } cases[] = {
      {{10, 20, 30, 40}, 5, {5, 15, 40, 50}},
      {{10, 20, 30, 40}, -5, {15, 25, 20, 30}},
      {{10, 20, 3, 40}, -5, {15, 25, 0, 30}}, // never below 0
      {{0, 0, 0, 0}, 0, {0, 0, 0, 0}},
      {{INT32_MIN, INT32_MAX, 10, 10}, 3, {INT32_MIN, INT32_MAX - 3, 16, 16}},
      {{0, 0, UINT32_MAX - 2, 1}, 8, {-8, -8, UINT32_MAX, 17}},
      {{0, 0, 5, 5}, INT32_MIN, {INT32_MAX, INT32_MAX, 0, 0}},
  };
  for (const auto &c : cases) {
    ix_rect r = c.in;
    ix_rect_resize(&r, c.n);
    EXPECT_TRUE(r.x == c.want.x && r.y == c.want.y && r.width == c.want.width &&
                r.height == c.want.height)
        << "n " << c.n << " gave " << r.x << "," << r.y << " " << r.width << "x" << r.height;
  }
  ix_rect_resize(nullptr, 3); // no crash
}

// ---- drawing ------------------------------------------------------------------------

TEST(IxDraw, PixelsAndRectanglesAreClipped) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 200; ++n) {
      Shape s = random_shape(rng, IX_FORMAT_DUAL);
      Image img = make_image(rng, s);
      ref::Image want = ref::snapshot(img.get());
      const int32_t ch = rnd(rng, 0, 1);
      // Half of the cases use full brightness; the others reach beyond both ends of the valid
      // range to test clamping.
      const int32_t value = rnd(rng, 0, 1) ? rnd(rng, -100, 70000) : 65536;
      int byte = ref::q16_byte(value);
      if (want.binary(ch)) {
        byte = byte != 0 ? 255 : 0;
      }
      // The rectangle is relative to the image, not to the frame, and may begin up to 8 pixels
      // before it or end beyond it.
      ix_rect r = {rnd(rng, -8, 14), rnd(rng, -8, 14), static_cast<uint32_t>(rnd(rng, 0, 12)),
                   static_cast<uint32_t>(rnd(rng, 0, 12))};
      if (n % 10 == 0) {
        // Its right end is INT32_MIN + UINT32_MAX = INT32_MAX, which is lost if the end is
        // computed in 32 bits. Rows -3 to 2 are covered, so whole image rows must be filled.
        r = {INT32_MIN, -3, UINT32_MAX, 6}; // reaches from far left to far right
      }
      for (int64_t j = 0; j < want.h; ++j) {
        for (int64_t i = 0; i < want.w; ++i) {
          if (i >= r.x && j >= r.y && i < int64_t{r.x} + r.width && j < int64_t{r.y} + r.height) {
            want.at(ch, i, j) = static_cast<uint8_t>(byte);
          }
        }
      }
      ix_image_set_rect(img.get(), ch, &r, value);
      const int32_t px = rnd(rng, -3, 15), py = rnd(rng, -3, 15);
      // holds() expects frame coordinates, so the image position is added to the relative pixel
      // position.
      if (want.holds(want.x + px, want.y + py)) {
        want.at(ch, px, py) = static_cast<uint8_t>(byte);
      }
      ix_image_set_pixel_c(img.get(), ch, px, py, value);
      const ref::Image got = ref::snapshot(img.get());
      ASSERT_SAME(got, want);
      // Reads a rim of two pixels around the image too, where the getter must return -1 and not a
      // padding byte.
      for (int32_t j = -2; j < static_cast<int32_t>(s.h) + 2; ++j) {
        for (int32_t i = -2; i < static_cast<int32_t>(s.w) + 2; ++i) {
          ASSERT_EQ(ix_image_get_pixel_c(img.get(), ch, i, j),
                    want.holds(want.x + i, want.y + j) ? want.read(ch, i, j) : -1);
        }
      }
    }
  }
  EXPECT_EQ(ix_image_get_pixel_c(nullptr, 0, 0, 0), -1);
}

// The pixels of plain Bresenham between the end points that fall inside a
// w x h image, as a 0 / 255 plane.
std::vector<uint8_t> bresenham_plane(int64_t w, int64_t h, int64_t x1, int64_t y1, int64_t x2,
                                     int64_t y2) {
  // Walks every step of the line and keeps those inside the plane. The cost grows with the length
  // of the line, not with the size of the image.
  std::vector<uint8_t> plane(static_cast<size_t>(w * h), 0);
  ref::bresenham(x1, y1, x2, y2, [&](int64_t x, int64_t y) {
    if (x >= 0 && y >= 0 && x < w && y < h) {
      plane[static_cast<size_t>(y * w + x)] = 255;
    }
  });
  return plane;
}

std::vector<uint8_t> drawn_line(uint32_t w, uint32_t h, int32_t x1, int32_t y1, int32_t x2,
                                int32_t y2) {
  Image img(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
  ix_image_set_line(img.get(), 0, x1, y1, x2, y2, 65536);
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
  ix_image_export(img.get(), 0, plane.data(), w);
  return plane;
}

TEST(IxDraw, LineEqualsBresenhamRestrictedToTheImage) {
  std::mt19937 rng(3);
  for (int n = 0; n < 4000; ++n) {
    const uint32_t w = static_cast<uint32_t>(rnd(rng, 1, 17)),
                   h = static_cast<uint32_t>(rnd(rng, 1, 17));
    // Short lines in and around the image, and long ones whose clipped part
    // starts thousands of steps from the first end point.
    const int reach = n % 2 ? 25 : 5000;
    const int32_t x1 = rnd(rng, -reach, reach), y1 = rnd(rng, -reach, reach);
    const int32_t x2 = rnd(rng, -reach, reach), y2 = rnd(rng, -reach, reach);
    ASSERT_EQ(drawn_line(w, h, x1, y1, x2, y2), bresenham_plane(w, h, x1, y1, x2, y2))
        << w << "x" << h << " from " << x1 << "," << y1 << " to " << x2 << "," << y2;
  }
  // Through the image from far away: each line passes near a pixel of the
  // image, about 10^5 steps of the plain loop from either end point.
  int crossing = 0;
  for (int n = 0; n < 100; ++n) {
    const int32_t px = rnd(rng, 0, 8), py = rnd(rng, 0, 8);
    const int32_t dx = rnd(rng, -100000, 100000), dy = rnd(rng, -100000, 100000);
    // Mirrors the two end points around the chosen pixel, so the middle of the line falls on it.
    // The shift of up to 3 at one end moves the middle by at most 1.5.
    const int32_t x1 = px - dx, y1 = py - dy;
    const int32_t x2 = px + dx + rnd(rng, -3, 3), y2 = py + dy + rnd(rng, -3, 3);
    const auto want = bresenham_plane(9, 9, x1, y1, x2, y2);
    ASSERT_EQ(drawn_line(9, 9, x1, y1, x2, y2), want)
        << x1 << "," << y1 << " to " << x2 << "," << y2;
    // The reference is walked backwards as well, because ties between two pixels may be resolved
    // differently in the other direction. A line and its reverse need not cover the same pixels.
    ASSERT_EQ(drawn_line(9, 9, x2, y2, x1, y1), bresenham_plane(9, 9, x2, y2, x1, y1))
        << x2 << "," << y2 << " to " << x1 << "," << y1;
    crossing += std::count(want.begin(), want.end(), 255) > 0;
  }
  // Without this check the loop could pass by comparing empty planes alone.
  EXPECT_GT(crossing, 80); // the cases do reach the image
}

TEST(IxDraw, LineBetweenExtremeEndPoints) {
  // Lines of up to 2^32 steps are too long for the plain walk, so their expected pixels are drawn
  // by hand. The rows of the drawing must have equal length.
  auto expect_art = [](const std::vector<uint8_t> &plane, const std::vector<std::string> &art) {
    const size_t w = art[0].size();
    for (size_t j = 0; j < art.size(); ++j) {
      for (size_t i = 0; i < w; ++i) {
        EXPECT_EQ(int{plane[j * w + i]}, art[j][i] == '#' ? 255 : 0) << i << "," << j;
      }
    }
  };
  // Horizontal and vertical lines over the whole int32 range.
  expect_art(drawn_line(4, 3, INT32_MIN, 1, INT32_MAX, 1), {"....", "####", "...."});
  // Drawn upwards, from the largest y to the smallest. The difference does not fit in 32 bits.
  expect_art(drawn_line(4, 3, 2, INT32_MAX, 2, INT32_MIN), {"..#.", "..#.", "..#."});
  // The diagonal through the origin.
  expect_art(drawn_line(4, 3, INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX),
             {"#...", ".#..", "..#."});
  // Rising by one row over 2^32 - 1 columns: the step happens at x = 0
  // (k = 2^31 of 2^32 - 1 steps, a tie rounded toward the end point), in
  // both directions.
  expect_art(drawn_line(4, 3, INT32_MIN, 0, INT32_MAX, 1), {"....", "####", "...."});
  expect_art(drawn_line(4, 3, INT32_MAX, 1, INT32_MIN, 0), {"....", "####", "...."});
  // Entirely outside.
  expect_art(drawn_line(4, 3, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MAX),
             {"....", "....", "...."});
  // Both end points coincide, so the line is one pixel: here outside the image, in the next case
  // its last corner.
  expect_art(drawn_line(4, 3, -1, -1, -1, -1), {"....", "....", "...."});
  expect_art(drawn_line(4, 3, 3, 2, 3, 2), {"....", "....", "...#"});
}

// ---- mappers ------------------------------------------------------------------------

TEST(IxMapper, GatherAndScatterMatchReference) {
  for (uint32_t seed : kSeeds) {
    std::mt19937 rng(seed);
    for (int n = 0; n < 300; ++n) {
      Shape sm = random_shape(rng, IX_FORMAT_MONO), ss = random_shape(rng, IX_FORMAT_TRIPLE);
      place(rng, sm, ss, kPlaces[n % 7]);
      maybe_far(rng, sm, ss);
      // Widened after the placement and the far move, so the mask may extend farther over the
      // source than the placement says.
      sm.w += static_cast<uint32_t>(rnd(rng, 0, 70)); // blocks of runs
      Image mask = make_image(rng, sm), src = make_image(rng, ss);
      const ref::Image rm = ref::snapshot(mask.get()), rs = ref::snapshot(src.get());
      std::vector<std::pair<int64_t, int64_t>> pixels; // frame positions, raster order
      for (int64_t j = 0; j < rm.h; ++j) {
        for (int64_t i = 0; i < rm.w; ++i) {
          if (rm.raw(0, i, j) != 0) {
            pixels.push_back({rm.x + i, rm.y + j});
          }
        }
      }
      SCOPED_TRACE(testing::Message() << "seed " << seed << " case " << n << "\n mask "
                                      << describe(rm) << "\n src " << describe(rs));
      Mapper m(ix_mapper_create(mask.get()));
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(ix_mapper_get_count(m.get()), static_cast<int32_t>(pixels.size()));
      // frame selects how the source is addressed: 1 means by frame position, 0 uses the same
      // numbers directly as column and row of the source.
      const int32_t channels = rnd(rng, 1, 3), frame = rnd(rng, 0, 1);
      Image values(ix_mapper_gather(m.get(), src.get(), channels, frame));
      // The mapper itself exists for an empty mask, but there is no image without values, so
      // gathering returns null.
      if (pixels.empty()) {
        EXPECT_EQ(values, nullptr);
        continue;
      }
      ASSERT_NE(values, nullptr);
      const ref::Image rv = ref::snapshot(values.get());
      ASSERT_EQ(rv.w, static_cast<int64_t>(pixels.size()));
      ASSERT_EQ(rv.h, 1);
      ASSERT_EQ(rv.format, rs.format);
      ASSERT_EQ(rv.time, rs.time);
      for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(rv.type[c], rs.type[c]);
        for (size_t k = 0; k < pixels.size(); ++k) {
          // For a mask pixel at frame (5, 4) and a source at (1, 2), frame = 1 reads column 4, row
          // 2, and frame = 0 reads column 5, row 4.
          const int64_t i = pixels[k].first - (frame ? rs.x : 0);
          const int64_t j = pixels[k].second - (frame ? rs.y : 0);
          const bool in = i >= 0 && j >= 0 && i < rs.w && j < rs.h;
          // Channels that were not asked for and positions outside the source give 0. The result
          // still has the source's format with three channels.
          const int want = c < channels && in ? rs.read(c, i, j) : 0;
          ASSERT_EQ(int{rv.raw(c, static_cast<int64_t>(k), 0)}, want)
              << "channel " << c << " pixel " << k;
        }
      }
      // Scatter other values into another image at frame positions.
      Shape sd = random_shape(rng, IX_FORMAT_DUAL);
      // May also change sm, which no longer matters because the mask has been built. sd is clamped
      // into the int32 range if the mask lies at its end.
      place(rng, sm, sd, kPlaces[rnd(rng, 0, 6)]);
      Image dst = make_image(rng, sd);
      // Builds a shape fitting this mapper: one row with a value for each mapped pixel and no
      // padding. The channel types stay random, so type conversion is tested too.
      Image vals = make_image(rng, [&] {
        Shape v = random_shape(rng, IX_FORMAT_DUAL);
        v.w = static_cast<uint32_t>(pixels.size());
        v.h = 1;
        v.pad = 0;
        return v;
      }());
      const ref::Image rd = ref::snapshot(dst.get()), rval = ref::snapshot(vals.get());
      ref::Image want = rd;
      const int32_t sc = rnd(rng, 1, 2);
      for (size_t k = 0; k < pixels.size(); ++k) {
        const int64_t i = pixels[k].first - rd.x, j = pixels[k].second - rd.y;
        // Values for pixels outside the destination are skipped, but they still use up their index
        // k.
        if (i < 0 || j < 0 || i >= rd.w || j >= rd.h) {
          continue;
        }
        for (int c = 0; c < sc; ++c) {
          const int v = rval.read(c, static_cast<int64_t>(k), 0);
          // The value is read by the rules of its own type and stored by those of the destination:
          // a grey 77 becomes 255 in a binary channel.
          want.at(c, i, j) = static_cast<uint8_t>(rd.binary(c) ? (v != 0 ? 255 : 0) : v);
        }
      }
      ix_mapper_scatter(m.get(), dst.get(), vals.get(), sc);
      ASSERT_SAME(ref::snapshot(dst.get()), want);
    }
  }
}

TEST(IxMapper, GatherScatterRoundTripAndRefusals) {
  Image mask = from_art({"..#..", ".###.", "#...#"});
  ix_image_move(mask.get(), 3, 4);
  std::vector<uint8_t> grey(8 * 8);
  for (size_t i = 0; i < grey.size(); ++i) {
    // The values are multiples of 3 up to 189, all different, so a pixel read from the wrong place
    // cannot match by accident.
    grey[i] = static_cast<uint8_t>(i * 3);
  }
  Image src(ix_image_import(9, IX_FORMAT_MONO, IX_TYPE_UINT8, 8, 8, grey.data(), 8));
  ix_image_move(src.get(), 1, 2);
  Mapper m(ix_mapper_create(mask.get()));
  ASSERT_EQ(ix_mapper_get_count(m.get()), 6);
  Image v(ix_mapper_gather(m.get(), src.get(), 1, 1));
  // Raster order: frame (5,4), (4,5), (5,5), (6,5), (3,6), (7,6).
  const int want[] = {grey[2 * 8 + 4], grey[3 * 8 + 3], grey[3 * 8 + 4],
                      grey[3 * 8 + 5], grey[4 * 8 + 2], grey[4 * 8 + 6]};
  for (int k = 0; k < 6; ++k) {
    EXPECT_EQ(ix_image_get_pixel_c(v.get(), 0, k, 0), want[k]) << k;
  }
  const ref::Image before = ref::snapshot(src.get());
  // Putting the values back where they came from must leave the source as it was.
  ix_mapper_scatter(m.get(), src.get(), v.get(), 1);
  ASSERT_SAME(ref::snapshot(src.get()), before);

  // A mask without a set pixel still yields a mapper, with count 0. That differs from a null mask,
  // which yields none.
  Image other = from_art({"."});
  Mapper none(ix_mapper_create(other.get()));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(ix_mapper_get_count(none.get()), 0);
  EXPECT_EQ(ix_mapper_gather(none.get(), src.get(), 1, 1), nullptr);
  EXPECT_EQ(ix_mapper_create(nullptr), nullptr);
  EXPECT_EQ(ix_mapper_get_count(nullptr), 0);
  EXPECT_EQ(ix_mapper_gather(m.get(), src.get(), 2, 1), nullptr); // src has one channel
  EXPECT_EQ(ix_mapper_gather(m.get(), src.get(), 0, 1), nullptr);
  EXPECT_EQ(ix_mapper_gather(m.get(), nullptr, 1, 1), nullptr);
  Image short_values(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 5, 1, 0));
  // Sets the values to 255, which does not occur in src, so a scatter carried out in spite of the
  // wrong width would be noticed.
  ix_logic_single(short_values.get(), 0, IX_LOGIC_INVERT);
  ix_mapper_scatter(m.get(), src.get(), short_values.get(), 1); // width != count: refused
  ASSERT_SAME(ref::snapshot(src.get()), before);
  ix_mapper_delete(nullptr);
}

// A mask of more set pixels than one image row may hold: the values wrap into
// rows of 4096, blending works on them as on any image, and scatter puts every
// value back at its pixel.
TEST(IxMapper, LargeMasksWrapIntoRows) {
  const uint32_t w = 300, h = 300; // 90000 set pixels > IX_MAX_SIDE
  std::vector<uint8_t> grey(w * h), target(w * h);
  // The product is cut to a byte, so the values repeat. Its complement can never equal it, so each
  // pixel must change on the way to the target.
  for (size_t i = 0; i < grey.size(); ++i) {
    grey[i] = static_cast<uint8_t>(i * 7);
    target[i] = static_cast<uint8_t>(255 - grey[i]);
  }
  Image mask(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
  // Inverting a clear mask sets all its pixels, so the mapper holds the whole image.
  ix_logic_single(mask.get(), 0, IX_LOGIC_INVERT);
  Image bg(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, grey.data(), w));
  Image img(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, target.data(), w));
  Mapper m(ix_mapper_create(mask.get()));
  ASSERT_EQ(ix_mapper_get_count(m.get()), 90000);
  Image a(ix_mapper_gather(m.get(), bg.get(), 1, 1));
  Image b(ix_mapper_gather(m.get(), img.get(), 1, 1));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ix_image_get_width(a.get()), 4096u);
  EXPECT_EQ(ix_image_get_height(a.get()), 22u);
  // 21 full rows hold 86016 values, leaving 3984 for the last one. The final value is therefore at
  // column 3983 of row 21.
  EXPECT_EQ(ix_image_get_pixel_c(a.get(), 0, 90000 % 4096 - 1, 21), grey[89999]);
  // At full rate the blend returns b, so scattering the result must turn the background into the
  // target.
  const int32_t all = 65536;
  Image blended(ix_pixop_double(a.get(), b.get(), 0, 0, IX_PIXOP_BLEND, &all));
  ix_mapper_scatter(m.get(), bg.get(), blended.get(), 1);
  std::vector<uint8_t> out(w * h);
  ix_image_export(bg.get(), 0, out.data(), w);
  EXPECT_EQ(out, target);

  // Scattering an image into itself reads the values as they were: the same
  // result as scattering them into a copy.
  Image values(ix_mapper_gather(m.get(), img.get(), 1, 1));
  ix_image_move(values.get(), 0, 0);
  // Uses the value image as its own mask. Some values are 0 and are skipped, so value k can land
  // at a later pixel than k, and a loop without a buffer would then overwrite values it has yet to
  // read.
  Mapper row(ix_mapper_create(values.get()));
  Image copy(ix_image_copy(values.get(), IX_LEVEL_RELATIVE, nullptr));
  // The copy is a separate destination, so this scatter gives the expected result. It has to run
  // first, while the values are still unchanged.
  ix_mapper_scatter(row.get(), copy.get(), values.get(), 1);
  ix_mapper_scatter(row.get(), values.get(), values.get(), 1);
  std::vector<uint8_t> want(4096 * 22), got(4096 * 22);
  ix_image_export(copy.get(), 0, want.data(), 4096);
  ix_image_export(values.get(), 0, got.data(), 4096);
  EXPECT_EQ(got, want);
}

// ---- refusals and kept pyramids --------------------------------------------------------

TEST(IxOps, RefusalsLeaveImagesUnchanged) {
  std::mt19937 rng(5);
  Shape s;
  s.w = 6;
  s.h = 5;
  Image a = make_image(rng, s), b = make_image(rng, s), mask = make_image(rng, s);
  Shape sd = s;
  sd.format = IX_FORMAT_DUAL;
  Image dual = make_image(rng, sd);
  Shape sc = s;
  // The level-1 image is derived from a 12x10 one and so has the same 6x5 size as a. Just the
  // level differs, and a refusal can have no other cause.
  sc.lod = 1;
  Image coarse = make_image(rng, sc);
  ASSERT_EQ(ix_image_get_lod(coarse.get()), 1);
  ASSERT_EQ(ix_image_get_width(coarse.get()), 6u);
  // These parameters are valid and would alter pixels, so a call wrongly carried out would be
  // visible in the snapshots.
  const int32_t rate = 30000, fade[2] = {0, 30000}, v = 65536;

  struct Case {
    const char *what;
    std::function<bool()> call; // true when the call reported a refusal
  } cases[] = {
      {"logic null a", [&] { return !ix_logic_double(nullptr, b.get(), 0, 1, IX_LOGIC_OR); }},
      {"logic null b", [&] { return !ix_logic_double(a.get(), nullptr, 0, 1, IX_LOGIC_AND); }},
      {"logic bad channel", [&] { return !ix_logic_double(a.get(), b.get(), 1, 1, IX_LOGIC_OR); }},
      {"logic negative channel",
       [&] { return !ix_logic_double(a.get(), b.get(), -1, 1, IX_LOGIC_OR); }},
      {"logic bad op", [&] { return !ix_logic_double(a.get(), b.get(), 0, 1, 22); }},
      {"logic single op", [&] { return !ix_logic_double(a.get(), b.get(), 0, 1, IX_LOGIC_CLEAR); }},
      {"logic inplace 2", [&] { return !ix_logic_double(a.get(), b.get(), 0, 2, IX_LOGIC_AND); }},
      {"logic levels", [&] { return !ix_logic_double(a.get(), coarse.get(), 0, 1, IX_LOGIC_AND); }},
      {"logic levels new",
       [&] { return !ix_logic_double(a.get(), coarse.get(), 0, 0, IX_LOGIC_AND); }},
      {"logic formats", [&] { return !ix_logic_double(a.get(), dual.get(), 0, 1, IX_LOGIC_AND); }},
      {"pixop null b",
       [&] { return !ix_pixop_double(a.get(), nullptr, 0, 1, IX_PIXOP_ABSDIFF, 0); }},
      {"pixop bad op", [&] { return !ix_pixop_double(a.get(), b.get(), 0, 1, 39, &rate); }},
      {"pixop blend null p",
       [&] { return !ix_pixop_double(a.get(), b.get(), 0, 1, IX_PIXOP_BLEND, nullptr); }},
      {"pixop bad channel",
       [&] { return !ix_pixop_double(a.get(), b.get(), 3, 1, IX_PIXOP_ABSDIFF, nullptr); }},
      {"pixop levels",
       [&] { return !ix_pixop_double(a.get(), coarse.get(), 0, 1, IX_PIXOP_BLEND, &rate); }},
      {"pixop formats",
       [&] { return !ix_pixop_double(a.get(), dual.get(), 0, 0, IX_PIXOP_ABSDIFF, nullptr); }},
      {"fade null p",
       [&] {
         // The fade returns nothing, so the case reports true and the comparison of snapshots
         // afterwards is the real test. The other void calls below are handled alike.
         ix_pixop_single(a.get(), 0, IX_PIXOP_FADE, nullptr);
         return true;
       }},
      {"fade bad op",
       [&] {
         ix_pixop_single(a.get(), 0, IX_PIXOP_BLEND, fade);
         return true;
       }},
      {"fade bad channel",
       [&] {
         ix_pixop_single(a.get(), 1, IX_PIXOP_FADE, fade);
         return true;
       }},
      {"single bad op",
       [&] {
         ix_logic_single(a.get(), 0, IX_LOGIC_AND);
         return true;
       }},
      {"single bad channel",
       [&] {
         ix_logic_single(a.get(), 2, IX_LOGIC_CLEAR);
         return true;
       }},
      {"cond null mask",
       [&] {
         ix_cond_single(a.get(), nullptr, 0, IX_COND_SET, &v);
         return true;
       }},
      {"cond null value",
       [&] {
         ix_cond_single(a.get(), mask.get(), 0, IX_COND_SET, nullptr);
         return true;
       }},
      {"cond bad op",
       [&] {
         ix_cond_single(a.get(), mask.get(), 0, 31, &v);
         return true;
       }},
      {"cond levels",
       [&] {
         ix_cond_single(a.get(), coarse.get(), 0, IX_COND_SET, &v);
         return true;
       }},
      {"thresh bad op", [&] { return !ix_thresh(a.get(), 0, 46, &v); }},
      {"thresh null t", [&] { return !ix_thresh(a.get(), 0, IX_THRESH_ABOVE, nullptr); }},
      {"thresh bad channel", [&] { return !ix_thresh(a.get(), 1, IX_THRESH_ABOVE, &v); }},
      {"filter bad op", [&] { return !ix_filter(a.get(), 0, 61); }},
      {"filter null", [&] { return !ix_filter(nullptr, 0, IX_FILTER_EDGE); }},
      {"stat bad op", [&] { return ix_stat_single(a.get(), 0, 52) == 0; }},
      {"stat bad channel", [&] { return ix_stat_single(a.get(), 1, IX_STAT_ANY) == 0; }},
      {"stat null", [&] { return ix_stat_single(nullptr, 0, IX_STAT_ANY) == 0; }},
      {"box null out", [&] { return ix_geom_box(a.get(), nullptr) == 0; }},
      {"centroid null",
       [&] {
         ix_point p;
         return ix_geom_centroid(nullptr, &p) == 0;
       }},
      {"pixel bad channel",
       [&] {
         ix_image_set_pixel_c(a.get(), 1, 0, 0, v);
         // Reading the missing channel gives the same -1 as a position outside the image.
         return ix_image_get_pixel_c(a.get(), 1, 0, 0) == -1;
       }},
      {"line bad channel",
       [&] {
         ix_image_set_line(a.get(), 1, 0, 0, 5, 5, v);
         return true;
       }},
      {"rect null",
       [&] {
         ix_image_set_rect(a.get(), 0, nullptr, v);
         return true;
       }},
  };
  // Taken once, before the first case. Since each case must leave the images unchanged, the same
  // snapshots serve the whole loop.
  const ref::Image ra = ref::snapshot(a.get()), rb = ref::snapshot(b.get());
  const ref::Image rc = ref::snapshot(coarse.get()), rd = ref::snapshot(dual.get());
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(c.call());
    ASSERT_SAME(ref::snapshot(a.get()), ra);
    ASSERT_SAME(ref::snapshot(b.get()), rb);
    ASSERT_SAME(ref::snapshot(coarse.get()), rc);
    ASSERT_SAME(ref::snapshot(dual.get()), rd);
  }
  // Empty images: nothing to do, nothing to crash on.
  Image empty(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 0, 4, 0));
  // In place, an empty image is still a valid a and is returned as such. Asking for a new image in
  // the next line gives null, because there is no overlap to fill.
  EXPECT_EQ(ix_logic_double(empty.get(), a.get(), 0, 1, IX_LOGIC_AND), empty.get());
  EXPECT_EQ(ix_logic_double(a.get(), empty.get(), 0, 0, IX_LOGIC_OR), nullptr);
  EXPECT_EQ(ix_pixop_double(empty.get(), a.get(), 0, 1, IX_PIXOP_ABSDIFF, nullptr), empty.get());
  ix_logic_single(empty.get(), 0, IX_LOGIC_INVERT);
  ix_pixop_single(empty.get(), 0, IX_PIXOP_FADE, fade);
  ix_image_set_line(empty.get(), 0, 0, 0, 9, 9, v);
  Image t(ix_thresh(empty.get(), 0, IX_THRESH_ABOVE, &v));
  // An empty result keeps the source's size of 0x4 instead of collapsing to 0x0.
  EXPECT_EQ(ix_image_get_height(t.get()), 4u);
  Image f(ix_filter(empty.get(), 0, IX_FILTER_EDGE));
  EXPECT_EQ(ix_image_get_width(f.get()), 0u);
  ix_rect box;
  EXPECT_EQ(ix_geom_box(empty.get(), &box), 0);
}

// Every writer must drop the kept pyramid: after the write, the coarser copy
// equals one derived from the new pixels.
TEST(IxOps, WritesDropTheKeptPyramid) {
  std::mt19937 rng(9);
  Shape s;
  s.w = 12;
  s.h = 10;
  Image b = make_image(rng, s, false);
  // Smaller than the 12x10 images, so the masked writers change a part of them and leave the rest.
  Image mask = from_art({"#.#.#.#.", "########", "#.#.#.#."});
  Mapper m(ix_mapper_create(mask.get()));
  const int32_t rate = 40000, fade[2] = {65536, 40000}, v = 65536;
  struct Case {
    const char *what;
    std::function<void(ix_image *)> write;
  } cases[] = {
      {"clear", [](ix_image *img) { ix_logic_single(img, 0, IX_LOGIC_CLEAR); }},
      {"invert", [](ix_image *img) { ix_logic_single(img, 0, IX_LOGIC_INVERT); }},
      {"copy", [&](ix_image *img) { ix_logic_double(img, b.get(), 0, 1, IX_LOGIC_COPY); }},
      {"and", [&](ix_image *img) { ix_logic_double(img, b.get(), 0, 1, IX_LOGIC_AND); }},
      {"or", [&](ix_image *img) { ix_logic_double(img, b.get(), 0, 1, IX_LOGIC_OR); }},
      {"andnot", [&](ix_image *img) { ix_logic_double(img, b.get(), 0, 1, IX_LOGIC_ANDNOT); }},
      {"cond", [&](ix_image *img) { ix_cond_single(img, mask.get(), 0, IX_COND_SET, &v); }},
      {"absdiff",
       [&](ix_image *img) { ix_pixop_double(img, b.get(), 0, 1, IX_PIXOP_ABSDIFF, nullptr); }},
      {"blend", [&](ix_image *img) { ix_pixop_double(img, b.get(), 0, 1, IX_PIXOP_BLEND, &rate); }},
      {"normalize",
       [&](ix_image *img) { ix_pixop_double(img, b.get(), 0, 1, IX_PIXOP_NORMALIZE, nullptr); }},
      {"fade", [&](ix_image *img) { ix_pixop_single(img, 0, IX_PIXOP_FADE, fade); }},
      {"pixel",
       [](ix_image *img) {
         // Sets every other pixel of row 3, enough for the coarser level to differ.
         for (int32_t i = 0; i < 12; i += 2) {
           ix_image_set_pixel_c(img, 0, i, 3, 65536);
         }
       }},
      {"line", [](ix_image *img) { ix_image_set_line(img, 0, -4, 0, 14, 9, 65536); }},
      {"rect",
       [](ix_image *img) {
         const ix_rect r = {2, 2, 5, 4};
         ix_image_set_rect(img, 0, &r, 65536);
       }},
      {"scatter",
       [&](ix_image *img) {
         Image vals(ix_image_create(1, IX_FORMAT_MONO, IX_TYPE_UINT8,
                                    static_cast<uint32_t>(ix_mapper_get_count(m.get())), 1, 0));
         // Turns the values to 255, one for each of the 16 mapped pixels, so that the scatter
         // brightens them.
         ix_logic_single(vals.get(), 0, IX_LOGIC_INVERT);
         ix_mapper_scatter(m.get(), img, vals.get(), 1);
       }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    Image img = make_image(rng, s, false);
    // The pyramid has to exist before the write; otherwise there would be no kept level that could
    // go stale and the test would show nothing.
    ASSERT_GT(ix_image_pyramid(img.get()), 0);
    const ref::Image before = ref::snapshot(img.get());
    c.write(img.get());
    const ref::Image after = ref::snapshot(img.get());
    // Compared first, since a write that changed nothing would let a stale level pass as correct.
    ASSERT_NE(before.px[0], after.px[0]) << "the write must change pixels to show anything";
    Image kept(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    // A second route to the coarser level: copy the written pixels at the same level, then derive
    // the next level from that copy. A stale level kept in img would differ from it.
    Image fresh_base(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, nullptr));
    Image fresh(ix_image_copy(fresh_base.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    ASSERT_SAME(ref::snapshot(kept.get()), ref::snapshot(fresh.get()));
  }
}

} // namespace
