// Binary morphology: erosion and dilation against a naive per-offset
// reference, the opening and closing laws, borders, element geometry and
// refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "ix.h"
#include "ix_internal.h"
#include "ix_morph_reference.h"

namespace {

using mref::ascii;
using mref::Image;
using mref::Mask;

// Feeds random and hand-drawn masks to the ix_morph_* functions and compares what comes back with
// naive references computed on the same mask. The usual path is a Mask wrapped into an image, one
// library call per operation, then checked(), which tests the result's properties and turns it
// back into a Mask for comparison as text. Generators have fixed seeds, so a traced case can be
// repeated exactly. The choice of bit or byte rows is library-wide state, which ForcedRows sets
// for a scope and then puts back to automatic.
struct Shape {
  int32_t code;
  // For a disc, w is the diameter and h must have no effect, which is why the tables give discs an
  // h of 0, -5 or 99.
  int32_t w, h;
};

// Rectangles: odd and even sides, one-sided ones, widths past one pass, past
// the levels (van Herk) and past the image, heights past direct combining;
// discs: the square ones (1, 3), even sizes (made odd), diameters past the
// image.
const Shape kShapes[] = {
    {IX_SHAPE_RECT, 1, 1},   {IX_SHAPE_RECT, 2, 2},   {IX_SHAPE_RECT, 3, 3},
    {IX_SHAPE_RECT, 1, 4},   {IX_SHAPE_RECT, 4, 1},   {IX_SHAPE_RECT, 5, 5},
    {IX_SHAPE_RECT, 2, 6},   {IX_SHAPE_RECT, 6, 2},   {IX_SHAPE_RECT, 7, 7},
    {IX_SHAPE_RECT, 8, 3},   {IX_SHAPE_RECT, 9, 9},   {IX_SHAPE_RECT, 15, 15},
    {IX_SHAPE_RECT, 16, 11}, {IX_SHAPE_RECT, 70, 2},  {IX_SHAPE_RECT, 67, 33},
    {IX_SHAPE_RECT, 2, 64},  {IX_SHAPE_RECT, 99, 3},  {IX_SHAPE_RECT, 40, 1},
    {IX_SHAPE_RECT, 12, 12}, {IX_SHAPE_RECT, 200, 1}, {IX_SHAPE_RECT, 1, 200},
    {IX_SHAPE_DISC, 1, 0},   {IX_SHAPE_DISC, 2, 0},   {IX_SHAPE_DISC, 3, 0},
    {IX_SHAPE_DISC, 4, -5},  {IX_SHAPE_DISC, 5, 0},   {IX_SHAPE_DISC, 7, 0},
    {IX_SHAPE_DISC, 9, 0},   {IX_SHAPE_DISC, 11, 0},  {IX_SHAPE_DISC, 19, 0},
    {IX_SHAPE_DISC, 26, 0},  {IX_SHAPE_DISC, 61, 0},
};

// Morphology runs on bit rows or byte rows, chosen by the image's width and
// the build; the reference tests run each path forced as well, so that both
// are checked on every build (without vector units only bit rows are ever
// chosen).
const ix::MorphRows kRows[] = {ix::MorphRows::kAuto, ix::MorphRows::kBits, ix::MorphRows::kBytes};

const char *rows_name(ix::MorphRows r) {
  return r == ix::MorphRows::kAuto ? "auto"
                                   : (r == ix::MorphRows::kBits ? "bit rows" : "byte rows");
}

// Forces the rows for its lifetime.
struct ForcedRows {
  // The setting is not an argument of the morphology calls, so it has to be in force before the
  // first call of a loop and stay until the last.
  explicit ForcedRows(ix::MorphRows r) { ix::set_morph_rows(r); }
  // Runs on early returns as well, so a test that stops at a failure does not leave its rows
  // forced for the tests after it. It restores kAuto rather than the former value, so these
  // objects must not be nested.
  ~ForcedRows() { ix::set_morph_rows(ix::MorphRows::kAuto); }
  // A copy would reset the rows at the end of its own life, while the original was still meant to
  // hold them.
  ForcedRows(const ForcedRows &) = delete;
  ForcedRows &operator=(const ForcedRows &) = delete;
};

// For a disc the ignored h is printed too, so a trace may read "disc 4x-5".
std::string name(const Shape &s) {
  return std::string(s.code == IX_SHAPE_RECT ? "rect " : "disc ") + std::to_string(s.w) + "x" +
         std::to_string(s.h);
}

// out is a new mono binary image of in's size, place, level and time,
// holding only 0 and 255; returns its pixels.
Mask checked(const ix_image *in, const ix_image *out) {
  // ASSERT_ macros need a function returning void, so the null case is reported here and then left
  // by hand with an empty mask.
  EXPECT_NE(out, nullptr);
  if (out == nullptr) {
    return {};
  }
  // Holds even for a 1x1 element, which changes nothing: the caller gets a separate image to own,
  // not its input back.
  EXPECT_NE(out, in);
  EXPECT_EQ(ix_image_get_format(out), IX_FORMAT_MONO);
  EXPECT_EQ(ix_image_get_type_c(out, 0), IX_TYPE_BINARY);
  EXPECT_EQ(ix_image_get_width(out), ix_image_get_width(in));
  EXPECT_EQ(ix_image_get_height(out), ix_image_get_height(in));
  EXPECT_EQ(ix_image_get_xpos(out), ix_image_get_xpos(in));
  EXPECT_EQ(ix_image_get_ypos(out), ix_image_get_ypos(in));
  EXPECT_EQ(ix_image_get_lod(out), ix_image_get_lod(in));
  EXPECT_EQ(ix_image_get_time(out), ix_image_get_time(in));
  const uint32_t w = ix_image_get_width(out), h = ix_image_get_height(out);
  // The rows are packed, so the stride passed to the export is the width. Widening before the
  // multiplication keeps the size out of 32-bit arithmetic.
  std::vector<uint8_t> raw(static_cast<size_t>(w) * h);
  // With no pixels the vector may have a null data pointer, so nothing is exported for an empty
  // image.
  if (!raw.empty()) {
    EXPECT_EQ(ix_image_export(out, 0, raw.data(), w), 1);
  }
  // Tests the exported bytes themselves, because a set pixel must be exactly 255 and not just
  // nonzero. One report per image is enough, hence the break.
  for (const uint8_t v : raw) {
    if (v != 0 && v != 255) {
      ADD_FAILURE() << "binary byte " << int(v);
      break;
    }
  }
  return mref::snapshot(out);
}

// The mask as one of the inputs the functions must read alike: binary, uint8
// with arbitrary nonzero values, channel 0 of a two-channel image whose
// other channel is noise (kinds 2 and 4), or binary with set bytes in its
// padding (3). Placed at a random position with a random timestamp.
Image input(std::mt19937 &rng, const Mask &m, int kind) {
  const size_t n = m.px.size();
  // Two planes of n bytes, one after the other. The one-channel import reads the first plane; the
  // two-channel import takes the second as its noise channel.
  std::vector<uint8_t> data(2 * n);
  for (size_t k = 0; k < n; ++k) {
    // 1 + rng() % 255 lies in 1..255, so a set pixel cannot turn into 0 by chance.
    data[k] = m.px[k] ? static_cast<uint8_t>(1 + rng() % 255) : 0;
    data[n + k] = static_cast<uint8_t>(rng());
  }
  const uint32_t w = static_cast<uint32_t>(m.w), h = static_cast<uint32_t>(m.h);
  Image img;
  switch (kind) {
  case 0:
  case 3:
    img = mref::make(m);
    break;
  case 1:
    img.reset(ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_UINT8, w, h, data.data(), w));
    break;
  // Kinds 2 and 4 are built alike; for kind 4 the caller then replaces the image by its next
  // coarser level.
  default:
    img.reset(ix_image_import(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, w, h, data.data(), w));
    break;
  }
  if (kind == 3) {
    // Padding must never be read: fill it with set bytes.
    EXPECT_EQ(ix_image_pad(img.get(), 0, IX_PAD_ZERO, 3), 1);
    int32_t stride = 0;
    uint8_t *p = ix_image_write_pixels_c(img.get(), 0, &stride);
    // p addresses pixel (0, 0), so negative i and j reach the frame of 3 pixels. The padding has
    // to be added before this loop, or these writes would land outside the pixel memory.
    for (int64_t j = -3; j < m.h + 3; ++j) {
      for (int64_t i = -3; i < m.w + 3; ++i) {
        if (!m.inside(i, j)) {
          p[j * stride + i] = 255;
        }
      }
    }
  }
  // x falls in -20..20 and y in 0..40. A nonzero place and time let checked() notice a result that
  // failed to take them over.
  ix_image_move(img.get(), static_cast<int32_t>(rng() % 41) - 20, static_cast<int32_t>(rng() % 41));
  ix_image_set_time(img.get(), rng());
  return img;
}

// Composite operations are derived from the simple references: opening is the dilation of an
// erosion, closing the erosion of a dilation. The mode matters just to the erosion step, so one
// dilation reference serves both closings.
TEST(Morph, ErodeDilateOpenCloseMatchNaiveReference) {
  const struct {
    int64_t w, h;
  } sizes[] = {{1, 1},   {1, 13}, {19, 1}, {2, 2},   {3, 7},  {8, 5},
               {13, 11}, {24, 9}, {33, 3}, {40, 30}, {150, 4}};
  for (const ix::MorphRows rows : kRows) {
    const ForcedRows forced(rows);
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      // Seeded again for each row setting, so automatic, bit and byte rows are given identical
      // masks and input kinds.
      std::mt19937 rng(seed);
      for (const auto &sz : sizes) {
        // Long windows see a lone set (clear) pixel only in sparse (dense) masks.
        const int densities[] = {1, 4, 15, 50, 85, 96, 99};
        // The modulus must match the number of densities, here 7.
        const int percent = densities[rng() % 7];
        Mask x = mref::random_mask(rng, sz.w, sz.h, percent);
        const int kind = static_cast<int>(rng() % 5);
        Image img = input(rng, x, kind);
        ASSERT_NE(img, nullptr);
        // The coarser level has another size and other pixels, so the expected mask is read back
        // from the image; the references would otherwise work on the full-size mask.
        if (kind == 4) {
          // One level coarser: results keep the level.
          img.reset(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
          x = mref::snapshot(img.get());
        }
        for (const Shape &s : kShapes) {
          // The trace carries the mask itself, so a failing case can be copied into a small test
          // without replaying the generator.
          SCOPED_TRACE(::testing::Message()
                       << rows_name(rows) << ", seed " << seed << ", " << sz.w << "x" << sz.h
                       << " at " << percent << "%, " << name(s) << "\n"
                       << ascii(x));
          const auto b = mref::element(s.code, s.w, s.h);
          // The flag selects neutral erosion: pixels outside the image then do not clear a result,
          // whereas in plain mode they count as clear.
          const Mask ep = mref::erode(x, b, false), en = mref::erode(x, b, true);
          const Mask d = mref::dilate(x, b);
          const int32_t c = s.code, w = s.w, h = s.h;
          const Image ep_out(ix_morph_erode(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_PLAIN));
          const Image en_out(ix_morph_erode(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
          const Image d_out(ix_morph_dilate(img.get(), c, w, h, IX_PAD_ZERO));
          const Image op_out(ix_morph_open(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_PLAIN));
          const Image on_out(ix_morph_open(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
          const Image cp_out(ix_morph_close(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_PLAIN));
          const Image cn_out(ix_morph_close(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
          EXPECT_EQ(ascii(checked(img.get(), ep_out.get())), ascii(ep)) << "erode plain";
          EXPECT_EQ(ascii(checked(img.get(), en_out.get())), ascii(en)) << "erode neutral";
          EXPECT_EQ(ascii(checked(img.get(), d_out.get())), ascii(d)) << "dilate";
          // The library's opening is compared with the reference dilation of the reference
          // erosion, not with its own two steps chained, so an error shared by both steps would
          // still show.
          EXPECT_EQ(ascii(checked(img.get(), op_out.get())), ascii(mref::dilate(ep, b)))
              << "open plain";
          EXPECT_EQ(ascii(checked(img.get(), on_out.get())), ascii(mref::dilate(en, b)))
              << "open neutral";
          EXPECT_EQ(ascii(checked(img.get(), cp_out.get())), ascii(mref::erode(d, b, false)))
              << "close plain";
          EXPECT_EQ(ascii(checked(img.get(), cn_out.get())), ascii(mref::erode(d, b, true)))
              << "close neutral";
          // Leaves at the first failing element. The loops span 3 * 4 * 11 * 32 = 4224
          // combinations with seven comparisons each, and one fault would otherwise fill the log.
          if (HasFailure()) {
            return;
          }
        }
      }
    }
  }
}

// Pairs pixels by index, so both masks must have the same width and height. An empty a is a subset
// of whatever it is compared with.
bool subset(const Mask &a, const Mask &b) {
  for (size_t k = 0; k < a.px.size(); ++k) {
    if (a.px[k] && !b.px[k]) {
      return false;
    }
  }
  return true;
}

// Laws that hold for any mask, checked without the reference on larger
// masks; dense random masks always touch the border.
TEST(Morph, OpeningAndClosingLaws) {
  for (uint32_t seed = 11; seed <= 14; ++seed) {
    std::mt19937 rng(seed);
    for (const int percent : {30, 70, 92}) {
      // Sides run from 1 to 64 and 1 to 48, so many elements of kShapes are larger than the image
      // and no mask is empty.
      const int64_t w = 1 + rng() % 64, h = 1 + rng() % 48;
      const Mask x = mref::random_mask(rng, w, h, percent);
      const Image img = mref::make(x);
      for (const Shape &s : kShapes) {
        SCOPED_TRACE(::testing::Message() << "seed " << seed << ", " << w << "x" << h << " at "
                                          << percent << "%, " << name(s));
        for (const int32_t mode : {IX_MORPH_PLAIN, IX_MORPH_NEUTRAL}) {
          // The second opening takes the first one's result as input. Idempotence means that it
          // finds nothing more to remove.
          const Image o(ix_morph_open(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, mode));
          const Image oo(ix_morph_open(o.get(), s.code, s.w, s.h, IX_PAD_ZERO, mode));
          const Mask om = checked(img.get(), o.get());
          EXPECT_TRUE(subset(om, x)) << "opening is anti-extensive, mode " << mode;
          EXPECT_EQ(checked(o.get(), oo.get()), om) << "opening is idempotent, mode " << mode;
        }
        // The closing laws are claimed for neutral mode alone. A plain closing can clear set
        // pixels at the border, so it does not contain its input.
        const Image c(ix_morph_close(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
        const Image cc(ix_morph_close(c.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
        const Mask cm = checked(img.get(), c.get());
        EXPECT_TRUE(subset(x, cm)) << "neutral closing is extensive";
        EXPECT_EQ(checked(c.get(), cc.get()), cm) << "neutral closing is idempotent";
        if (HasFailure()) {
          return;
        }
      }
    }
  }
}

// Takes a plain function pointer, to which the capture-free lambdas below convert. It owns both
// images, and only the mask leaves.
Mask run(const Mask &m, ix_image *(*f)(const ix_image *)) {
  const Image img = mref::make(m);
  const Image out(f(img.get()));
  return checked(img.get(), out.get());
}

TEST(Morph, OutsideCountsAsTheModeSays) {
  const Mask full = mref::parse({"######", "######", "######", "######"});
  // Plain erosion eats the border; neutral erosion leaves a full image full.
  EXPECT_EQ(ascii(run(full,
                      [](const ix_image *i) {
                        // A 3x3 window centred on a border pixel reaches outside, where plain mode
                        // sees clear pixels. Of the 6x4 image just the inner 4x2 block survives.
                        return ix_morph_erode(i, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN);
                      })),
            ascii(mref::parse({"......", ".####.", ".####.", "......"})));
  EXPECT_EQ(ascii(run(full,
                      [](const ix_image *i) {
                        return ix_morph_erode(i, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO,
                                              IX_MORPH_NEUTRAL);
                      })),
            ascii(full));
  // An object cut by the border: the plain closing eats its border pixels,
  // the neutral one keeps it and fills its notch.
  const Mask cut = mref::parse({"###...", "#.#...", "###...", "......", "......"});
  // Dilation grows the ring to columns 0-3 and rows 0-3. Neutral erosion then judges each window
  // by its part inside the image, which leaves columns 0-2 and rows 0-2 with the notch filled.
  EXPECT_EQ(ascii(run(cut,
                      [](const ix_image *i) {
                        return ix_morph_close(i, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO,
                                              IX_MORPH_NEUTRAL);
                      })),
            ascii(mref::parse({"###...", "###...", "###...", "......", "......"})));
  // Starting from the same 4x4 block, plain erosion also drops row 0 and column 0, whose windows
  // reach outside. Columns 1-2 of rows 1-2 remain.
  EXPECT_EQ(ascii(run(cut,
                      [](const ix_image *i) {
                        return ix_morph_close(i, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN);
                      })),
            ascii(mref::parse({"......", ".##...", ".##...", "......", "......"})));
}

TEST(Morph, ElementGeometry) {
  const Mask dot = mref::parse({".......", ".......", "...#...", ".......", "......."});
  // Even sides: the extra column and row lie left of and above the centre.
  EXPECT_EQ(ascii(run(dot,
                      [](const ix_image *i) {
                        // The dot is at column 3, row 2. Width 4 covers offsets -2..1 and height 2
                        // covers -1..0, giving columns 1-4 of rows 1-2.
                        return ix_morph_dilate(i, IX_SHAPE_RECT, 4, 2, IX_PAD_ZERO);
                      })),
            ascii(mref::parse({".......", ".####..", ".####..", ".......", "......."})));
  // Discs: centres within diameter / 2 of the centre; 3 is the full square,
  // an even size is made odd, h is ignored.
  EXPECT_EQ(ascii(run(dot,
                      [](const ix_image *i) {
                        return ix_morph_dilate(i, IX_SHAPE_DISC, 3, 0, IX_PAD_ZERO);
                      })),
            ascii(mref::parse({".......", "..###..", "..###..", "..###..", "......."})));
  // The radius is 2.5, so squared distances up to 6.25 belong: offset (2, 1) gives 5 and is in,
  // (2, 2) gives 8 and is out. This cuts just the four corners of the 5x5 square.
  const Mask disc5 = mref::parse({"..###..", ".#####.", ".#####.", ".#####.", "..###.."});
  EXPECT_EQ(ascii(run(dot,
                      [](const ix_image *i) {
                        return ix_morph_dilate(i, IX_SHAPE_DISC, 5, 99, IX_PAD_ZERO);
                      })),
            ascii(disc5));
  EXPECT_EQ(ascii(run(dot,
                      [](const ix_image *i) {
                        return ix_morph_dilate(i, IX_SHAPE_DISC, 4, -3, IX_PAD_ZERO);
                      })),
            ascii(disc5));
}

TEST(Morph, OpeningCutsAOnePixelBridge) {
  const Mask bridged = mref::parse({
      "................",
      ".#####....#####.",
      ".#####....#####.",
      ".##############.",
      ".#####....#####.",
      ".#####....#####.",
      "................",
  });
  const Mask apart = mref::parse({
      "................",
      ".#####....#####.",
      ".#####....#####.",
      ".#####....#####.",
      ".#####....#####.",
      ".#####....#####.",
      "................",
  });
  const Image img = mref::make(bridged);
  // The bridge is one row high, so no 3x3 window fits in columns 6-9 and erosion removes it. The
  // 5x5 blocks shrink to 3x3 and the dilation restores them whole.
  const Image opened(ix_morph_open(img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN));
  EXPECT_EQ(ascii(checked(img.get(), opened.get())), ascii(apart));
  for (const auto &[mask, pieces] : {std::pair{img.get(), 1}, std::pair{opened.get(), 2}}) {
    ix_image **list = nullptr;
    // Connected segmentation confirms the cut by count: one piece before the opening, two after.
    // The images in the list and the list array both belong to the caller and are released
    // separately below.
    const int32_t n = ix_segment(mask, IX_SEGMENT_CONNECTED, &list, 0);
    EXPECT_EQ(n, pieces);
    for (int32_t i = 0; i < n; ++i) {
      ix_image_delete(list[i]);
    }
    std::free(list);
  }
}

// Elements far larger than the image reduce to closed forms and stay cheap.
TEST(Morph, HugeElements) {
  std::mt19937 rng(5);
  Mask holed = mref::random_mask(rng, 7, 5, 60);
  // A certain hole keeps this mask from being full by chance, so its neutral erosion must differ
  // from that of the full mask.
  holed.at(3, 2) = 0;
  Mask full(7, 5);
  const Mask none(7, 5);
  for (auto &v : full.px) {
    v = 1;
  }
  // Such sizes rule out work in proportion to the element, and sums with them can overflow 32
  // bits. For discs, INT32_MAX is odd while 1 << 30 is even and so is enlarged by one first.
  for (const Shape s : {Shape{IX_SHAPE_RECT, INT32_MAX, INT32_MAX},
                        Shape{IX_SHAPE_RECT, INT32_MAX, 1}, Shape{IX_SHAPE_RECT, 1, INT32_MAX},
                        Shape{IX_SHAPE_DISC, INT32_MAX, 0}, Shape{IX_SHAPE_DISC, 1 << 30, 0}}) {
    SCOPED_TRACE(name(s));
    for (const Mask *m : {&holed, &full}) {
      const Image img = mref::make(*m);
      const Image d(ix_morph_dilate(img.get(), s.code, s.w, s.h, IX_PAD_ZERO));
      const Image ep(ix_morph_erode(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_PLAIN));
      const Image en(ix_morph_erode(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
      const Image cn(ix_morph_close(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
      const Image op(ix_morph_open(img.get(), s.code, s.w, s.h, IX_PAD_ZERO, IX_MORPH_PLAIN));
      // Every window reaches outside.
      EXPECT_EQ(ascii(checked(img.get(), ep.get())), ascii(none));
      EXPECT_EQ(ascii(checked(img.get(), op.get())), ascii(none));
      // Discs carry h = 0 and therefore take the other branch, where a disc of size 200 gives the
      // expected result.
      if (s.w > 1 && s.h > 1) {
        // Every window holds the whole image.
        EXPECT_EQ(ascii(checked(img.get(), d.get())), ascii(full));
        // A window over the whole image is entirely set just for the full mask, so a single hole
        // clears every pixel.
        EXPECT_EQ(ascii(checked(img.get(), en.get())), ascii(m == &full ? full : none));
        EXPECT_EQ(ascii(checked(img.get(), cn.get())), ascii(full));
      } else {
        // A whole row or column; 200 reaches past the image as far.
        const auto b = mref::element(s.code, s.w == 1 ? 1 : 200, s.h == 1 ? 1 : 200);
        EXPECT_EQ(ascii(checked(img.get(), d.get())), ascii(mref::dilate(*m, b)));
        EXPECT_EQ(ascii(checked(img.get(), en.get())), ascii(mref::erode(*m, b, true)));
        EXPECT_EQ(ascii(checked(img.get(), cn.get())),
                  ascii(mref::erode(mref::dilate(*m, b), b, true)));
      }
    }
  }
}

TEST(Morph, EmptyImagesGiveEmptyImages) {
  for (const auto &[w, h] : {std::pair{0u, 5u}, std::pair{4u, 0u}}) {
    const Image img(ix_image_create(3, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
    // Moves the empty image off the origin, so that checked() also tests that an empty result
    // keeps its place.
    ix_image_move(img.get(), -4, 9);
    for (const Image &out :
         {Image(ix_morph_dilate(img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO)),
          Image(ix_morph_erode(img.get(), IX_SHAPE_DISC, 5, 0, IX_PAD_ZERO, IX_MORPH_PLAIN)),
          Image(ix_morph_open(img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_NEUTRAL)),
          Image(ix_morph_close(img.get(), IX_SHAPE_DISC, 9, 0, IX_PAD_ZERO, IX_MORPH_NEUTRAL))}) {
      // The returned mask is not needed; the expectations on size, place, type and time inside the
      // call are the test.
      checked(img.get(), out.get());
    }
  }
}

TEST(Morph, Refusals) {
  const Image img = mref::make(mref::parse({"##.", ".##"}));
  const struct {
    const ix_image *img;
    int32_t shape, w, h, border, mode;
  } cases[] = {
      {nullptr, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), 71, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, 0, 3, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, -3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, 3, 0, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, 3, INT32_MIN, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_DISC, 0, 3, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_DISC, -5, 5, IX_PAD_ZERO, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_REPLICATE, IX_MORPH_PLAIN},
      {img.get(), IX_SHAPE_RECT, 3, 3, 0, IX_MORPH_PLAIN},
  };
  // Each row spoils one argument that the four functions share, and its mode is valid. Bad modes
  // are tried separately because dilation takes none.
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "shape " << c.shape << " " << c.w << "x" << c.h << " border " << c.border);
    EXPECT_EQ(ix_morph_dilate(c.img, c.shape, c.w, c.h, c.border), nullptr);
    EXPECT_EQ(ix_morph_erode(c.img, c.shape, c.w, c.h, c.border, c.mode), nullptr);
    EXPECT_EQ(ix_morph_open(c.img, c.shape, c.w, c.h, c.border, c.mode), nullptr);
    EXPECT_EQ(ix_morph_close(c.img, c.shape, c.w, c.h, c.border, c.mode), nullptr);
  }
  for (const int32_t mode : {-1, 2, 255}) {
    EXPECT_EQ(ix_morph_erode(img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, mode), nullptr);
    EXPECT_EQ(ix_morph_open(img.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, mode), nullptr);
    EXPECT_EQ(ix_morph_close(img.get(), IX_SHAPE_DISC, 3, 3, IX_PAD_ZERO, mode), nullptr);
  }
}

// Discs and rectangles of up to 16 rows run on bit rows of 32- or 64-bit
// words: widths on both sides of one and two words (and of a 32-byte block),
// chords and windows longer than a word, rows shorter than the element,
// every input kind, against the naive reference.
TEST(Morph, BitRowsMatchNaiveReferenceAcrossWords) {
  // Widths such as 63, 64 and 65 put the last pixel just before, at and just after a word
  // boundary, where carries between words and masks for the last word differ.
  const struct {
    int64_t w, h;
  } sizes[] = {{31, 5}, {32, 3},  {33, 6},  {63, 4},  {64, 7},  {65, 5},
               {96, 3}, {127, 4}, {128, 9}, {129, 6}, {200, 2}, {7, 40}};
  // Diameters 65 and 67 exceed one 64-bit word and 131 exceeds two. The 16x16 and 17x17 rectangles
  // lie on the two sides of the 16-row limit.
  const Shape shapes[] = {{IX_SHAPE_DISC, 5, 0},   {IX_SHAPE_DISC, 7, 0},   {IX_SHAPE_DISC, 13, 0},
                          {IX_SHAPE_DISC, 29, 0},  {IX_SHAPE_DISC, 65, 0},  {IX_SHAPE_DISC, 67, 0},
                          {IX_SHAPE_DISC, 131, 0}, {IX_SHAPE_RECT, 3, 3},   {IX_SHAPE_RECT, 2, 2},
                          {IX_SHAPE_RECT, 6, 1},   {IX_SHAPE_RECT, 1, 5},   {IX_SHAPE_RECT, 70, 3},
                          {IX_SHAPE_RECT, 16, 16}, {IX_SHAPE_RECT, 17, 17}, {IX_SHAPE_RECT, 130, 4},
                          {IX_SHAPE_DISC, 3, 0}};
  for (const ix::MorphRows rows : kRows) {
    const ForcedRows forced(rows);
    for (uint32_t seed = 21; seed <= 23; ++seed) {
      std::mt19937 rng(seed);
      for (const auto &sz : sizes) {
        const int densities[] = {2, 20, 60, 90, 98};
        const int percent = densities[rng() % 5];
        const Mask x = mref::random_mask(rng, sz.w, sz.h, percent);
        // Kinds 0 to 3 keep the image at full size, so x stays the right input for the references.
        const int kind = static_cast<int>(rng() % 4);
        const Image img = input(rng, x, kind);
        ASSERT_NE(img, nullptr);
        for (const Shape &e : shapes) {
          SCOPED_TRACE(::testing::Message()
                       << rows_name(rows) << ", seed " << seed << ", " << sz.w << "x" << sz.h
                       << " at " << percent << "%, kind " << kind << ", " << name(e));
          const int32_t c = e.code, w = e.w, h = e.h;
          const auto b = mref::element(c, w, h);
          const Mask ep = mref::erode(x, b, false), en = mref::erode(x, b, true);
          const Mask dl = mref::dilate(x, b);
          const Image ep_out(ix_morph_erode(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_PLAIN));
          const Image en_out(ix_morph_erode(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
          const Image d_out(ix_morph_dilate(img.get(), c, w, h, IX_PAD_ZERO));
          const Image op_out(ix_morph_open(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_PLAIN));
          const Image cn_out(ix_morph_close(img.get(), c, w, h, IX_PAD_ZERO, IX_MORPH_NEUTRAL));
          EXPECT_EQ(ascii(checked(img.get(), ep_out.get())), ascii(ep)) << "erode plain";
          EXPECT_EQ(ascii(checked(img.get(), en_out.get())), ascii(en)) << "erode neutral";
          EXPECT_EQ(ascii(checked(img.get(), d_out.get())), ascii(dl)) << "dilate";
          EXPECT_EQ(ascii(checked(img.get(), op_out.get())), ascii(mref::dilate(ep, b)))
              << "open plain";
          EXPECT_EQ(ascii(checked(img.get(), cn_out.get())), ascii(mref::erode(dl, b, true)))
              << "close neutral";
          if (HasFailure()) {
            return;
          }
        }
      }
    }
  }
}

} // namespace
