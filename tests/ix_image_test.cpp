// Image records: copies across rectangles, padding and pyramid levels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "ix.h"
#include "ix_own.h"

namespace {

using Image = ix::ImagePtr;

// Builds a mono test image from one rng draw per pixel and places its top-left corner at (x, y) in
// the frame. For binary images density is the percent chance that a pixel is 255, so 50 sets about
// half of them; for other types it is ignored and the low byte of the draw becomes the value.
// Drawing from the caller's generator keeps a run repeatable from its seed.
Image random_image(std::mt19937 &rng, int32_t type, uint32_t w, uint32_t h, int32_t x, int32_t y,
                   int density = 50) {
  std::vector<uint8_t> data(static_cast<size_t>(w) * h);
  for (auto &v : data)
    v = type == IX_TYPE_BINARY ? (static_cast<int>(rng() % 100) < density ? 255 : 0)
                               : static_cast<uint8_t>(rng());
  Image img(ix_image_import(7, IX_FORMAT_MONO, type, w, h, data.data(), w));
  ix_image_move(img.get(), x, y);
  return img;
}

// Takes coordinates counted from the image's own top-left corner, not frame positions. Callers
// that work in the frame subtract the image position first.
int px(const ix_image *img, int32_t x, int32_t y) {
  return ix_image_get_pixel_c(img, 0, x, y);
}

// Rounds towards minus infinity, where C++ division truncates towards zero. With a = -3 and b = 2
// it computes -((3 + 1) / 2) = -2, while -3 / 2 gives -1. Negative image positions need this to
// land in the right coarse pixel. b must be positive.
int64_t floor_div(int64_t a, int64_t b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Naive one-level reduction: coarse pixel (X, Y) averages / votes over the
// finer frame pixels (2X + dx, 2Y + dy) that lie inside the image.
void expect_reduced(const ix_image *fine, const ix_image *coarse) {
  // Held in 64 bits so that the sums and differences below mix positions and sizes without
  // unsigned wraparound. A failing ASSERT in this helper leaves just the helper, and the calling
  // test goes on.
  const int64_t fx = ix_image_get_xpos(fine), fy = ix_image_get_ypos(fine);
  const int64_t w = ix_image_get_width(fine), h = ix_image_get_height(fine);
  ASSERT_EQ(ix_image_get_xpos(coarse), floor_div(fx, 2));
  ASSERT_EQ(ix_image_get_ypos(coarse), floor_div(fy, 2));
  // The coarse size counts the 2-wide cells that the fine span touches, which depends on position
  // and not just on w / 2. With fx = 3 and w = 8 the span is 3..10, touching cells 1..5, so the
  // width is 5; at fx = 0 it would be 4.
  ASSERT_EQ(ix_image_get_width(coarse), floor_div(fx + w - 1, 2) - floor_div(fx, 2) + 1);
  ASSERT_EQ(ix_image_get_height(coarse), floor_div(fy + h - 1, 2) - floor_div(fy, 2) + 1);
  ASSERT_EQ(ix_image_get_lod(coarse), ix_image_get_lod(fine) + 1);
  const bool binary = ix_image_get_type_c(fine, 0) == IX_TYPE_BINARY;
  for (int32_t j = 0; j < static_cast<int32_t>(ix_image_get_height(coarse)); ++j) {
    for (int32_t i = 0; i < static_cast<int32_t>(ix_image_get_width(coarse)); ++i) {
      const int64_t cx = ix_image_get_xpos(coarse) + i, cy = ix_image_get_ypos(coarse) + j;
      int n = 0, sum = 0;
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          // Finds the fine pixel in the frame, then shifts it into the image's own coordinates.
          // With fx = -3, the first coarse column is -2 and covers frame columns -4 and -3, which
          // give lx = -1, skipped, and lx = 0, counted. Border cells can therefore rest on fewer
          // than four samples.
          const int64_t lx = 2 * cx + dx - fx, ly = 2 * cy + dy - fy;
          if (lx < 0 || ly < 0 || lx >= w || ly >= h)
            continue;
          ++n;
          const int v = px(fine, static_cast<int32_t>(lx), static_cast<int32_t>(ly));
          sum += binary ? (v != 0) : v;
        }
      // The size checks above admit just those cells that overlap the fine image, so at least one
      // sample is present. This also guards the division by n.
      ASSERT_GT(n, 0);
      // A tie sets a binary pixel: 2 of 4 gives 4 >= 4 and so 255, while 1 of 4 gives 2 >= 4 and
      // so 0. Grey averages round half up: a sum of 10 over 4 samples gives (10 + 2) / 4 = 3. Both
      // use n, not 4, so pixels outside the image do not darken the border.
      const int want = binary ? (2 * sum >= n ? 255 : 0) : (sum + n / 2) / n;
      ASSERT_EQ(px(coarse, i, j), want) << "at " << i << "," << j;
    }
  }
}

TEST(IxImage, CreateRefusesBadRequests) {
  // The failing rows break one rule at a time: unknown format, unknown type, padding out of range,
  // one side too long, and too large an area from sides that pass alone (40000 x 40000). In the
  // last row the product of the sides wraps to 1 in 32-bit arithmetic, so a limit checked on a
  // wrapped area would let it through.
  struct Case {
    int32_t format, type;
    uint32_t w, h;
    int32_t pad;
    bool ok;
  } cases[] = {
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 3, 0, true},
      {IX_FORMAT_DUAL, IX_TYPE_BINARY, 4, 3, 2, true},
      {IX_FORMAT_TRIPLE, IX_TYPE_UINT8, 0, 3, 0, true}, // empty images are valid
      {9, IX_TYPE_UINT8, 4, 3, 0, false},
      {IX_FORMAT_MONO, 6, 4, 3, 0, false},
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 3, -1, false},
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 3, 65, false},
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 65536, 1, 0, false},
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 40000, 40000, 0, false},
      {IX_FORMAT_MONO, IX_TYPE_UINT8, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, false},
  };
  for (const Case &c : cases) {
    Image img(ix_image_create(5, c.format, c.type, c.w, c.h, c.pad));
    EXPECT_EQ(img != nullptr, c.ok) << c.format << " " << c.type << " " << c.w << "x" << c.h;
    if (img) {
      EXPECT_EQ(ix_image_get_time(img.get()), 5u);
      EXPECT_EQ(ix_image_get_xpos(img.get()), 0);
      // A new image must read as zero throughout, and the statistic must also give 0 for the empty
      // 0 x 3 image.
      EXPECT_EQ(ix_stat_single(img.get(), 0, IX_STAT_ANY), 0);
    }
  }
  // The accessors must answer a null image with 0 and the delete must ignore it, so callers can
  // pass on a failed result without checking it first.
  EXPECT_EQ(ix_image_get_width(nullptr), 0u);
  EXPECT_EQ(ix_image_get_type_c(nullptr, 0), 0);
  ix_image_delete(nullptr);
}

// Rows are padded to 16 bytes; the sanitizer option SHARDWATCH_TIGHT_STRIDES
// (IX_TIGHT_STRIDES here) makes them exactly width + 2 * padding bytes, with
// the plane's last byte (of the padding, when there is one) ending the
// allocation. Under AddressSanitizer a read one byte past it must then fault:
// this is what lets the primitive tests catch row over-reads.
TEST(IxImage, RowLayout) {
  // The sizes sit around the 16-byte step: a row of 16 stays 16, 17 grows to 32, and 30 with
  // padding 1 on both sides is exactly 32 already.
  const struct {
    uint32_t w, h;
    int32_t pad;
  } cases[] = {{1, 1, 0}, {5, 3, 0}, {16, 2, 0}, {17, 4, 0}, {5, 3, 2}, {30, 2, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " pad " << c.pad);
    Image img(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, c.w, c.h, c.pad));
    ASSERT_NE(img, nullptr);
    int32_t stride = 0;
    // p addresses pixel (0, 0), not the corner of the padding, and the end computed below relies
    // on that. With tight strides, 5 x 3 with padding 2 has 7 rows of 9 bytes, 63 in total. p lies
    // 2 * 9 + 2 = 20 bytes in, and the end is (3 - 1 + 2) * 9 + 5 + 2 = 43 further, which is 63,
    // the first byte past the allocation.
    const uint8_t *p = ix_image_read_pixels_c(img.get(), 0, &stride);
    ASSERT_NE(p, nullptr);
    const int32_t row = static_cast<int32_t>(c.w) + 2 * c.pad;
#ifdef IX_TIGHT_STRIDES
    EXPECT_EQ(stride, row);
#if defined(__SANITIZE_ADDRESS__)
    // One past the bottom-right padding pixel, the allocation's last byte.
    const uint8_t *end = p + (static_cast<int64_t>(c.h) - 1 + c.pad) * stride + c.w + c.pad;
    EXPECT_DEATH((void)*static_cast<const volatile uint8_t *>(end), "heap-buffer-overflow");
#endif
#else
    EXPECT_EQ(stride, (row + 15) / 16 * 16);
#endif
  }
}

TEST(IxImage, CopyReadsPaddingThenZeros) {
  // 3 x 2 image of values 1..6, replicate-padded by 1.
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  Image img(ix_image_import(9, IX_FORMAT_MONO, IX_TYPE_UINT8, 3, 2, data, 3));
  ix_image_move(img.get(), 10, 20);
  ASSERT_EQ(ix_image_pad(img.get(), 0, IX_PAD_REPLICATE, 1), 1);
  // The rectangle counts from the image's corner, so it begins at (10 - 2, 20 - 1) = (8, 19) in
  // the frame. Its first column is two pixels left of the image, beyond the 1-pixel border, and
  // must read 0. The other five columns and all four rows fall on pixels or border.
  const ix_rect r = {-2, -1, 6, 4};
  Image c(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, &r));
  ASSERT_TRUE(c);
  EXPECT_EQ(ix_image_get_xpos(c.get()), 8);
  EXPECT_EQ(ix_image_get_ypos(c.get()), 19);
  EXPECT_EQ(ix_image_get_time(c.get()), 9u);
  const int want[4][6] = {
      {0, 1, 1, 2, 3, 3}, {0, 1, 1, 2, 3, 3}, {0, 4, 4, 5, 6, 6}, {0, 4, 4, 5, 6, 6}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x)
      EXPECT_EQ(px(c.get(), x, y), want[y][x]) << x << "," << y;

  // A rectangle entirely outside reads zeros; an empty one gives an empty image.
  const ix_rect far = {1000, -1000, 4, 4};
  Image z(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, &far));
  ASSERT_TRUE(z);
  EXPECT_EQ(ix_stat_single(z.get(), 0, IX_STAT_ANY), 0);
  const ix_rect none = {1, 1, 0, 5};
  Image e(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, &none));
  ASSERT_TRUE(e);
  EXPECT_EQ(ix_image_get_width(e.get()), 0u);
  // Positions that would leave the int32 range are refused.
  ix_image_move(img.get(), INT32_MAX - 1, 0);
  const ix_rect beyond = {5, 0, 1, 1};
  EXPECT_EQ(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, &beyond), nullptr);
}

TEST(IxImage, ZeroPaddingAndGrowthKeepPixels) {
  std::mt19937 rng(3);
  Image img = random_image(rng, IX_TYPE_UINT8, 7, 5, 0, 0);
  // A null rectangle copies the whole image. The copy is taken before any padding, so it holds the
  // pixels that the reallocation must preserve.
  Image before(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, nullptr));
  // The replicated border comes first so that nonzero bytes surround the pixels. If growing to 4
  // kept that old ring instead of refilling it, the zero check below would fail.
  ASSERT_EQ(ix_image_pad(img.get(), 0, IX_PAD_REPLICATE, 2), 1);
  ASSERT_EQ(ix_image_pad(img.get(), 0, IX_PAD_ZERO, 4), 1); // grows, refills with zeros
  EXPECT_EQ(ix_image_get_padding(img.get()), 4);
  // Covers the 7 x 5 image plus 4 pixels on each side, 15 x 13 in all, so the image begins at (4,
  // 4) of the copy.
  const ix_rect r = {-4, -4, 15, 13};
  Image c(ix_image_copy(img.get(), IX_LEVEL_RELATIVE, &r));
  for (int y = 0; y < 13; ++y)
    for (int x = 0; x < 15; ++x) {
      const bool inside = x >= 4 && x < 11 && y >= 4 && y < 9;
      EXPECT_EQ(px(c.get(), x, y), inside ? px(before.get(), x - 4, y - 4) : 0);
    }
  EXPECT_EQ(ix_image_pad(img.get(), 1, IX_PAD_ZERO, 1), 0); // no channel 1
  EXPECT_EQ(ix_image_pad(img.get(), 0, 12, 1), 0);
  EXPECT_EQ(ix_image_pad(img.get(), 0, IX_PAD_ZERO, 65), 0);
}

TEST(IxImage, CoarserLevelsAreFrameAligned) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t type = trial % 2 ? IX_TYPE_BINARY : IX_TYPE_UINT8;
    const uint32_t w = 1 + static_cast<uint32_t>(rng() % 13),
                   h = 1 + static_cast<uint32_t>(rng() % 11);
    // Positions from -10 to 10 bring in odd and negative origins, where a reduction aligned to the
    // image corner instead of the frame would differ.
    const int32_t x = static_cast<int32_t>(rng() % 21) - 10,
                  y = static_cast<int32_t>(rng() % 21) - 10;
    Image img = random_image(rng, type, w, h, x, y);
    // Adding n to IX_LEVEL_RELATIVE asks for n levels coarser than the image itself, while a bare
    // number such as the 2 below names an absolute level. They agree here because the source is at
    // level 0.
    Image one(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    ASSERT_TRUE(one);
    expect_reduced(img.get(), one.get());
    // Two levels at once equal two single steps, with or without a kept pyramid.
    Image two(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 2, nullptr));
    Image step(ix_image_copy(one.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    ix_image_pyramid(img.get());
    Image kept(ix_image_copy(img.get(), 2, nullptr)); // absolute level
    for (const ix_image *c : {two.get(), kept.get()}) {
      ASSERT_EQ(ix_image_get_rect(c).x, ix_image_get_rect(step.get()).x);
      ASSERT_EQ(ix_image_get_rect(c).y, ix_image_get_rect(step.get()).y);
      ASSERT_EQ(ix_image_get_width(c), ix_image_get_width(step.get()));
      ASSERT_EQ(ix_image_get_height(c), ix_image_get_height(step.get()));
      for (uint32_t j = 0; j < ix_image_get_height(c); ++j)
        for (uint32_t i = 0; i < ix_image_get_width(c); ++i)
          ASSERT_EQ(px(c, i, j), px(step.get(), i, j));
    }
  }
}

TEST(IxImage, WritesDropTheKeptPyramid) {
  std::mt19937 rng(5);
  Image img = random_image(rng, IX_TYPE_BINARY, 8, 8, 0, 0);
  ASSERT_GT(ix_image_pyramid(img.get()), 0);
  // After the clear, a level left over from the random pixels would still contain set pixels and
  // make the statistic below nonzero.
  ix_logic_single(img.get(), 0, IX_LOGIC_CLEAR);
  Image c(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
  EXPECT_EQ(ix_stat_single(c.get(), 0, IX_STAT_ANY), 0);
  ix_logic_single(img.get(), 0, IX_LOGIC_INVERT);
  ix_image_pyramid(img.get());
  ix_image_move(img.get(), 3, 0); // kept levels would carry the old position
  Image m(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
  // Columns 3..10 touch coarse columns 1..5, hence position 1 and width 5. Levels kept from
  // position 0 would have given position 0 and width 4.
  EXPECT_EQ(ix_image_get_xpos(m.get()), 1);
  EXPECT_EQ(ix_image_get_width(m.get()), 5u);
}

TEST(IxImage, DownAndUpCoversTheOriginalWithoutDrift) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 40; ++trial) {
    const uint32_t w = 1 + static_cast<uint32_t>(rng() % 12),
                   h = 1 + static_cast<uint32_t>(rng() % 12);
    const int32_t x = static_cast<int32_t>(rng() % 15) - 7,
                  y = static_cast<int32_t>(rng() % 15) - 7;
    Image img = random_image(rng, IX_TYPE_BINARY, w, h, x, y);
    Image up(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + 1, nullptr));
    // The upscale below works in place, so the coarse pixels are saved here for the comparison.
    // Adding nothing to IX_LEVEL_RELATIVE copies at the same level.
    Image coarse(ix_image_copy(up.get(), IX_LEVEL_RELATIVE, nullptr));
    ASSERT_EQ(ix_image_upscale(up.get()), 1);
    EXPECT_EQ(ix_image_get_lod(up.get()), 0);
    const ix_rect r = ix_image_get_rect(up.get()), o = ix_image_get_rect(img.get());
    // The upscaled image covers whole cells, so it may stick out by at most one pixel per side. An
    // original at -3 of width 4 spans -3..0 and touches cells -2..0, which come back as -4..1.
    EXPECT_LE(r.x, o.x);
    EXPECT_GE(r.x, o.x - 1);
    EXPECT_GE(int64_t(r.x) + r.width, int64_t(o.x) + o.width);
    EXPECT_LE(int64_t(r.x) + r.width, int64_t(o.x) + o.width + 1);
    // Every fine pixel takes the value of the coarse pixel that covers it.
    for (uint32_t j = 0; j < r.height; ++j)
      for (uint32_t i = 0; i < r.width; ++i) {
        const int64_t cx = floor_div(r.x + int64_t(i), 2) - ix_image_get_xpos(coarse.get());
        const int64_t cy = floor_div(r.y + int64_t(j), 2) - ix_image_get_ypos(coarse.get());
        ASSERT_EQ(px(up.get(), i, j), px(coarse.get(), int32_t(cx), int32_t(cy)));
      }
  }
  Image full(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 4, 4, 0));
  EXPECT_EQ(ix_image_upscale(full.get()), 0); // already full resolution
  // An empty coarse image stays empty; one whose finer level would exceed
  // the size limits is refused and left as it was.
  const ix_rect none = {0, 0, 0, 3};
  // Zero width still carries a height: rows 0..2 touch two coarse rows, and upscaling doubles them
  // to the 4 checked below.
  Image empty(ix_image_copy(full.get(), IX_LEVEL_RELATIVE + 1, &none));
  ASSERT_EQ(ix_image_upscale(empty.get()), 1);
  EXPECT_EQ(ix_image_get_height(empty.get()), 4u);
  // Zero height tests the side limit without needing pixels. Columns 0..65534 reduce to 32768, and
  // doubling that gives 65536, one of the widths that creation refuses.
  const ix_rect wide = {0, 0, 65535, 0};
  Image huge(ix_image_copy(full.get(), IX_LEVEL_RELATIVE + 1, &wide));
  ASSERT_EQ(ix_image_get_width(huge.get()), 32768u);
  EXPECT_EQ(ix_image_copy(huge.get(), 0, nullptr), nullptr); // 65536 wide: refused
  EXPECT_EQ(ix_image_upscale(huge.get()), 0);
  EXPECT_EQ(ix_image_get_lod(huge.get()), 1);
}

TEST(IxImage, FinerAbsoluteLevelReplicates) {
  const uint8_t data[] = {10, 20, 30, 40};
  Image img(ix_image_import(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 2, 2, data, 2));
  EXPECT_EQ(ix_image_upscale(img.get()), 0); // level 0: refused
  Image coarse(ix_image_copy(img.get(), 1, nullptr));
  Image fine(ix_image_copy(coarse.get(), 0, nullptr));
  EXPECT_EQ(px(coarse.get(), 0, 0), 25);
  EXPECT_EQ(ix_image_get_width(fine.get()), 2u);
  EXPECT_EQ(px(fine.get(), 1, 1), 25);
  // Levels outside the range are refused at both ends, below 0 when absolute and above
  // IX_LEVEL_MAX when relative.
  EXPECT_EQ(ix_image_copy(img.get(), -1, nullptr), nullptr);
  EXPECT_EQ(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + IX_LEVEL_MAX + 1, nullptr), nullptr);
}

TEST(IxImage, ImportExportAndConvert) {
  // With stride 4 and width 3, the rows are 0 7 0 and 1 0 0. The 99 is the gap byte after the
  // first row; it would show up as a set pixel if the import ignored the stride.
  const uint8_t data[] = {0, 7, 0, 99, 1, 0, 0, 0, 0};
  Image bin(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_BINARY, 3, 2, data, 4)); // stride 4
  ASSERT_TRUE(bin);
  uint8_t out[6] = {};
  ASSERT_EQ(ix_image_export(bin.get(), 0, out, 3), 1);
  // Binary import stores any nonzero byte as 255, so 7 and 1 both come out as 255.
  const uint8_t want[] = {0, 255, 0, 255, 0, 0};
  EXPECT_EQ(0, memcmp(out, want, 6));
  EXPECT_EQ(ix_image_export(bin.get(), 0, out, 2), 0); // stride below width
  EXPECT_EQ(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_BINARY, 3, 2, nullptr, 3), nullptr);

  Image grey(ix_convert_type(bin.get(), 0, IX_TYPE_UINT8));
  EXPECT_EQ(ix_image_get_type_c(grey.get(), 0), IX_TYPE_UINT8);
  EXPECT_EQ(px(grey.get(), 1, 0), 255);
  // The 3 shows that conversion to binary tests for nonzero and does not threshold at mid-grey.
  const uint8_t g[] = {0, 3, 200};
  Image src(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 3, 1, g, 3));
  Image b(ix_convert_type(src.get(), 0, IX_TYPE_BINARY));
  EXPECT_EQ(px(b.get(), 0, 0), 0);
  EXPECT_EQ(px(b.get(), 1, 0), 255);
  EXPECT_EQ(ix_convert_type(src.get(), 1, IX_TYPE_BINARY), nullptr);
}

} // namespace
