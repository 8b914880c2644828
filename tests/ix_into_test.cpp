// The write-into-caller forms of morphology and segmentation give exactly
// what the new-image forms give, into a caller's image (bordered, or the
// input itself) with one scratch reused across calls of every size, and
// refuse what they cannot write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "ix.h"
#include "ix_morph_reference.h"

namespace {

using mref::ascii;
using mref::Image;
using mref::Mask;

// Lets a unique_ptr release the scratch through the library's own delete function, also when an
// ASSERT leaves the test early.
struct ScratchDeleter {
  void operator()(ix_scratch *s) const { ix_scratch_delete(s); }
};
using Scratch = std::unique_ptr<ix_scratch, ScratchDeleter>;

// The image starts at position (0, 0) and time 0, so a call that forgets to carry these over from
// its input is noticed. The padding gives the output a row layout that differs from an unpadded
// input.
Image blank_like(const Mask &m, int32_t pad) {
  return Image(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(m.w),
                               static_cast<uint32_t>(m.h), pad));
}

// The mask of the pieces ix_segment keeps, painted into one image.
Mask kept_pieces(const ix_image *mask, int32_t min_pixels) {
  Image all(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, ix_image_get_width(mask),
                            ix_image_get_height(mask), 0));
  ix_image **list = nullptr;
  // The caller owns the result: the loop deletes the images one by one, and the array that held
  // them goes to std::free afterwards.
  const int32_t n = ix_segment(mask, IX_SEGMENT_CONNECTED, &list, min_pixels);
  for (int32_t i = 0; i < n; ++i) {
    // Pieces carry frame positions, while the target image sits at (0, 0). Subtracting the mask's
    // position puts them back where they were within the mask. For a mask at (-4, 9), a piece at
    // (1, 12) moves to (5, 3).
    ix_image_move(list[i], ix_image_get_xpos(list[i]) - ix_image_get_xpos(mask),
                  ix_image_get_ypos(list[i]) - ix_image_get_ypos(mask));
    // The boxes of separate pieces can overlap, as when a ring surrounds a dot. OR keeps what is
    // already painted, where a plain copy of the box would wipe it out.
    ix_logic_double(all.get(), list[i], 0, 1, IX_LOGIC_OR);
    ix_image_delete(list[i]);
  }
  std::free(list);
  return mref::snapshot(all.get());
}

void expect_placed_like(const ix_image *out, const ix_image *in) {
  EXPECT_EQ(ix_image_get_xpos(out), ix_image_get_xpos(in));
  EXPECT_EQ(ix_image_get_ypos(out), ix_image_get_ypos(in));
  EXPECT_EQ(ix_image_get_time(out), ix_image_get_time(in));
}

TEST(Into, MorphologyMatchesTheNewImageForms) {
  std::mt19937 rng(11);
  const Scratch scratch(ix_scratch_create());
  ASSERT_NE(scratch, nullptr);
  // Discs take their diameter from w, and their h is left at 0. The 70 x 2 rectangle is wider than
  // any image in the test, so its reach passes both side borders at once.
  const struct {
    int32_t shape, w, h;
  } shapes[] = {{IX_SHAPE_RECT, 3, 3},  {IX_SHAPE_RECT, 7, 7}, {IX_SHAPE_RECT, 70, 2},
                {IX_SHAPE_RECT, 2, 12}, {IX_SHAPE_DISC, 5, 0}, {IX_SHAPE_DISC, 19, 0}};
  // Sizes in an order that makes the scratch grow and then serve smaller
  // calls.
  for (const auto &sz : {std::pair<int, int>{17, 9}, {64, 40}, {5, 3}, {33, 70}}) {
    for (const auto &e : shapes) {
      for (const int32_t mode : {IX_MORPH_PLAIN, IX_MORPH_NEUTRAL}) {
        SCOPED_TRACE(::testing::Message() << sz.first << "x" << sz.second << " shape " << e.shape
                                          << " " << e.w << "x" << e.h << " mode " << mode);
        const Mask m = mref::random_mask(rng, sz.first, sz.second, 45);
        const Image in = mref::make(m);
        // Position and time are set to values a blank output does not have, which gives
        // expect_placed_like something to detect.
        ix_image_move(in.get(), 7, -3);
        ix_image_set_time(in.get(), 1234);
        for (const bool open : {true, false}) {
          const auto fresh = open ? ix_morph_open : ix_morph_close;
          const auto into = open ? ix_morph_open_into : ix_morph_close_into;
          const Image want(fresh(in.get(), e.shape, e.w, e.h, IX_PAD_ZERO, mode));
          ASSERT_NE(want, nullptr);
          // A new output is made for both operations, so the closing cannot pass on pixels left by
          // the opening.
          const Image out = blank_like(m, 2);
          ASSERT_EQ(into(in.get(), e.shape, e.w, e.h, IX_PAD_ZERO, mode, out.get(), scratch.get()),
                    1);
          // Comparing the text forms prints both masks as pictures on failure, which a plain
          // equality of masks would not.
          EXPECT_EQ(ascii(mref::snapshot(out.get())), ascii(mref::snapshot(want.get())));
          expect_placed_like(out.get(), in.get());
          // In place, and without a scratch.
          const Image self = mref::make(m);
          // The input is rebuilt from m because an in-place call destroys it. Writing a result
          // pixel before its old value has been read for its neighbours would show up here as a
          // difference. The null scratch must be accepted too.
          ASSERT_EQ(into(self.get(), e.shape, e.w, e.h, IX_PAD_ZERO, mode, self.get(), nullptr), 1);
          EXPECT_EQ(ascii(mref::snapshot(self.get())), ascii(mref::snapshot(want.get())));
        }
      }
    }
  }
}

TEST(Into, KeptPiecesMatchSegmentation) {
  std::mt19937 rng(12);
  const Scratch scratch(ix_scratch_create());
  for (const auto &sz : {std::pair<int, int>{40, 30}, {7, 90}, {120, 4}, {1, 1}}) {
    // 0 percent gives no pieces and 100 percent one piece that fills the image, the two extremes
    // for both the count and the painting.
    for (const int percent : {0, 20, 55, 100}) {
      const Mask m = mref::random_mask(rng, sz.first, sz.second, percent);
      const Image in = mref::make(m);
      ix_image_move(in.get(), -4, 9);
      ix_image_set_time(in.get(), 99);
      for (const int32_t min_pixels : {0, 2, 5, 40}) {
        SCOPED_TRACE(::testing::Message() << sz.first << "x" << sz.second << " at " << percent
                                          << "% min " << min_pixels);
        const Mask want = kept_pieces(in.get(), min_pixels);
        int32_t want_count = 0;
        // The count comes from the flood fill, independent of ix_segment, while the wanted pixels
        // come from ix_segment itself. A piece of exactly min_pixels is kept, and a minimum of 0
        // keeps every piece.
        for (const auto &p : mref::pieces(m)) {
          want_count += p.pixels >= min_pixels ? 1 : 0;
        }
        const Image out = blank_like(m, 2);
        // Stale set pixels must go.
        ix_logic_single(out.get(), 0, IX_LOGIC_CLEAR);
        // Inverting a cleared image sets every pixel, so a call that merely adds the kept pieces
        // would leave the background set and fail.
        ix_logic_single(out.get(), 0, IX_LOGIC_INVERT);
        // The return value is the number of pieces kept, so 0 is a normal answer for an empty mask
        // and not a refusal.
        EXPECT_EQ(ix_segment_keep_into(in.get(), IX_SEGMENT_CONNECTED, min_pixels, out.get(),
                                       scratch.get()),
                  want_count);
        EXPECT_EQ(ascii(mref::snapshot(out.get())), ascii(want));
        expect_placed_like(out.get(), in.get());
        const Image self = mref::make(m);
        EXPECT_EQ(
            ix_segment_keep_into(self.get(), IX_SEGMENT_CONNECTED, min_pixels, self.get(), nullptr),
            want_count);
        EXPECT_EQ(ascii(mref::snapshot(self.get())), ascii(want));
      }
    }
  }
}

TEST(Into, RefusalsLeaveTheOutputAlone) {
  std::mt19937 rng(13);
  const Mask m = mref::random_mask(rng, 20, 10, 50);
  const Image in = mref::make(m);
  // One column short of the 20 x 10 input, so the size check has to be exact. The grey image below
  // has the right size and fails on type alone.
  const Image small(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 19, 10, 0));
  const Image grey(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 20, 10, 0));
  const Image out = blank_like(m, 0);
  ix_logic_single(out.get(), 0, IX_LOGIC_CLEAR);
  ix_logic_single(out.get(), 0, IX_LOGIC_INVERT);
  // The output is fully set beforehand, so even a refused call that just cleared it would be
  // caught by the comparison at the end.
  const std::string before = ascii(mref::snapshot(out.get()));
  for (const auto into : {ix_morph_open_into, ix_morph_close_into}) {
    EXPECT_EQ(into(in.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, nullptr, nullptr),
              0);
    EXPECT_EQ(
        into(in.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, small.get(), nullptr), 0);
    EXPECT_EQ(into(in.get(), IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, grey.get(), nullptr),
              0);
    EXPECT_EQ(into(nullptr, IX_SHAPE_RECT, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, out.get(), nullptr),
              0);
    // An element of zero width, and below it an unknown shape, are refused although both images
    // are valid.
    EXPECT_EQ(into(in.get(), IX_SHAPE_RECT, 0, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, out.get(), nullptr),
              0);
    EXPECT_EQ(into(in.get(), 99, 3, 3, IX_PAD_ZERO, IX_MORPH_PLAIN, out.get(), nullptr), 0);
  }
  // Refusal is -1 here and not 0 as in the morphology calls, because 0 is a valid count of kept
  // pieces.
  EXPECT_EQ(ix_segment_keep_into(in.get(), IX_SEGMENT_CONNECTED, 0, nullptr, nullptr), -1);
  EXPECT_EQ(ix_segment_keep_into(in.get(), IX_SEGMENT_CONNECTED, 0, small.get(), nullptr), -1);
  EXPECT_EQ(ix_segment_keep_into(in.get(), IX_SEGMENT_CONNECTED, 0, grey.get(), nullptr), -1);
  EXPECT_EQ(ix_segment_keep_into(nullptr, IX_SEGMENT_CONNECTED, 0, out.get(), nullptr), -1);
  EXPECT_EQ(ix_segment_keep_into(in.get(), 99, 0, out.get(), nullptr), -1);
  EXPECT_EQ(ascii(mref::snapshot(out.get())), before);
  // Deleting a null scratch must do nothing.
  ix_scratch_delete(nullptr);
}

} // namespace
