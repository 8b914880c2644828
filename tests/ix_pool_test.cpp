// Image pools give what the new-image forms give (copies at coarser levels,
// crops reaching into padding and beyond, upscaling by several levels, a
// host buffer imported into a kept image), with images reshaped across
// calls of every size, and refuse what they cannot make.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "ix.h"
#include "ix_morph_reference.h"

namespace {

using mref::Image;
using mref::Mask;

struct PoolDeleter {
  void operator()(ix_pool *p) const { ix_pool_delete(p); }
};
using Pool = std::unique_ptr<ix_pool, PoolDeleter>;

void expect_same_image(const ix_image *got, const ix_image *want) {
  ASSERT_NE(got, nullptr);
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(ix_image_get_width(got), ix_image_get_width(want));
  EXPECT_EQ(ix_image_get_height(got), ix_image_get_height(want));
  EXPECT_EQ(ix_image_get_xpos(got), ix_image_get_xpos(want));
  EXPECT_EQ(ix_image_get_ypos(got), ix_image_get_ypos(want));
  EXPECT_EQ(ix_image_get_lod(got), ix_image_get_lod(want));
  EXPECT_EQ(ix_image_get_time(got), ix_image_get_time(want));
  EXPECT_EQ(ix_image_get_type_c(got, 0), ix_image_get_type_c(want, 0));
  EXPECT_TRUE(mref::snapshot(got) == mref::snapshot(want))
      << "got\n"
      << mref::ascii(mref::snapshot(got)) << "want\n"
      << mref::ascii(mref::snapshot(want));
}

// A random grey or binary image at an odd or even frame position, padded.
Image random_image(std::mt19937 &rng, int32_t type) {
  const auto w = static_cast<int64_t>(1 + rng() % 40);
  const auto h = static_cast<int64_t>(1 + rng() % 30);
  Image img = type == IX_TYPE_BINARY
                  ? mref::make(mref::random_mask(rng, w, h, 40))
                  : Image(ix_image_create(7, IX_FORMAT_MONO, IX_TYPE_UINT8,
                                          static_cast<uint32_t>(w), static_cast<uint32_t>(h), 0));
  if (type == IX_TYPE_UINT8) {
    for (int32_t j = 0; j < h; ++j) {
      for (int32_t i = 0; i < w; ++i) {
        ix_image_set_pixel_c(img.get(), 0, i, j, static_cast<int32_t>(rng() % 65537));
      }
    }
  }
  ix_image_move(img.get(), static_cast<int32_t>(rng() % 9) - 4,
                static_cast<int32_t>(rng() % 9) - 4);
  ix_image_set_time(img.get(), 1000 + rng() % 1000);
  ix_image_pad(img.get(), 0, IX_PAD_REPLICATE, static_cast<int32_t>(rng() % 3));
  return img;
}

TEST(Pool, CopiesMatchImageCopyAcrossReusedImages) {
  std::mt19937 rng(5);
  const Pool pool(ix_pool_create());
  ASSERT_NE(pool, nullptr);
  for (int round = 0; round < 300; ++round) {
    const Image img = random_image(rng, round % 2 == 0 ? IX_TYPE_BINARY : IX_TYPE_UINT8);
    const auto w = static_cast<int32_t>(ix_image_get_width(img.get()));
    const auto h = static_cast<int32_t>(ix_image_get_height(img.get()));
    // Rectangles inside, reaching into the padding and beyond it, or none.
    const ix_rect r = {static_cast<int32_t>(rng() % 12) - 6, static_cast<int32_t>(rng() % 12) - 6,
                       static_cast<uint32_t>(rng() % (w + 8)),
                       static_cast<uint32_t>(rng() % (h + 8))};
    const ix_rect *rect = round % 3 == 0 ? nullptr : &r;
    const auto levels = static_cast<int32_t>(rng() % 4);
    ix_image *got = ix_pool_copy(pool.get(), img.get(), levels, rect);
    const Image want(ix_image_copy(img.get(), IX_LEVEL_RELATIVE + levels, rect));
    expect_same_image(got, want.get());
    // Given back in a shuffled order, so that later rounds reshape them.
    if (rng() % 2 == 0) {
      ix_pool_give(pool.get(), got);
    }
    if (HasFailure()) {
      return;
    }
  }
}

TEST(Pool, UpscaleCopyMatchesRepeatedUpscale) {
  std::mt19937 rng(9);
  for (int round = 0; round < 60; ++round) {
    const Image base = random_image(rng, IX_TYPE_BINARY);
    const auto levels = static_cast<int32_t>(rng() % 4);
    // At level 3, so that up to three levels of upscaling exist; asking for
    // four stops at level 0 as ix_image_upscale does.
    const Image coarse(ix_image_copy(base.get(), IX_LEVEL_RELATIVE + 3, nullptr));
    const Image got(ix_image_upscale_copy(coarse.get(), levels + (round % 5 == 0 ? 1 : 0)));
    const Image want(ix_image_copy(coarse.get(), IX_LEVEL_RELATIVE, nullptr));
    for (int32_t k = 0; k < levels + (round % 5 == 0 ? 1 : 0); ++k) {
      ix_image_upscale(want.get());
    }
    expect_same_image(got.get(), want.get());
    if (HasFailure()) {
      return;
    }
  }
}

TEST(Pool, ImportIntoAKeptImageMatchesImport) {
  const std::vector<uint8_t> data = {0, 3, 255, 0, 9, 9, 0, 0, 1, 200, 0, 7};
  for (const int32_t type : {IX_TYPE_BINARY, IX_TYPE_UINT8}) {
    const Image kept(ix_image_create(0, IX_FORMAT_MONO, type, 3, 2, 2));
    ix_image_move(kept.get(), 5, 6);
    // Rows of 4 bytes hold 3 pixels; imported twice, the second replaces.
    ASSERT_EQ(ix_image_import_into(kept.get(), 11, data.data() + 4, 4), 1);
    ASSERT_EQ(ix_image_import_into(kept.get(), 22, data.data(), 4), 1);
    const Image want(ix_image_import(22, IX_FORMAT_MONO, type, 3, 2, data.data(), 4));
    ix_image_move(want.get(), 5, 6);
    expect_same_image(kept.get(), want.get());
    EXPECT_EQ(ix_image_get_padding(kept.get()), 2);
    EXPECT_EQ(ix_image_import_into(kept.get(), 0, data.data(), 2), 0); // stride below width
    EXPECT_EQ(ix_image_import_into(kept.get(), 0, nullptr, 4), 0);
  }
}

TEST(Pool, RefusesWhatItCannotMake) {
  const Pool pool(ix_pool_create());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ix_pool_take(nullptr, IX_TYPE_BINARY, 4, 4, 0), nullptr);
  EXPECT_EQ(ix_pool_take(pool.get(), 99, 4, 4, 0), nullptr);
  EXPECT_EQ(ix_pool_take(pool.get(), IX_TYPE_BINARY, IX_MAX_SIDE + 1u, 4, 0), nullptr);
  EXPECT_EQ(ix_pool_take(pool.get(), IX_TYPE_BINARY, 4, 4, -1), nullptr);
  const Image dual(ix_image_create(0, IX_FORMAT_DUAL, IX_TYPE_UINT8, 4, 4, 0));
  EXPECT_EQ(ix_pool_copy(pool.get(), dual.get(), 0, nullptr), nullptr);
  EXPECT_EQ(ix_image_upscale_copy(dual.get(), 1), nullptr);
  const Image mono(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 4, 4, 0));
  EXPECT_EQ(ix_pool_copy(pool.get(), mono.get(), -1, nullptr), nullptr);
  EXPECT_EQ(ix_pool_get_buffer(pool.get(), 4, 8), nullptr);
  ix_pool_give(pool.get(), mono.get()); // not the pool's: ignored
  ix_pool_give(pool.get(), nullptr);
  ix_pool_delete(nullptr);
}

// Blocks given back while a pool is in use serve later requests they can
// hold, never larger ones; each list keeps a bounded number; without a pool
// in use nothing is kept.
TEST(Pool, BlockListsReuseOnlyBlocksThatHoldTheRequest) {
  EXPECT_EQ(ix_pool_block_size(1), 32u);
  EXPECT_EQ(ix_pool_block_size(100), 128u);
  EXPECT_EQ(ix_pool_block_size(IX_POOL_BLOCK_MAX + 1), IX_POOL_BLOCK_MAX + 1);
  EXPECT_EQ(ix_pool_in_use(), nullptr);
  ix_pool_block_give(std::malloc(64), 64); // freed: no pool in use
  EXPECT_EQ(ix_pool_block_reuse(64), nullptr);

  Pool pool(ix_pool_create());
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ix_pool_use(pool.get()), nullptr);
  void *exact = std::malloc(100); // 100 bytes hold requests up to 64 only
  ix_pool_block_give(exact, 100);
  EXPECT_EQ(ix_pool_block_reuse(100), nullptr);
  EXPECT_EQ(ix_pool_block_reuse(64), exact);
  std::free(exact);
  std::vector<void *> blocks;
  const int32_t keep = ix_pool_block_keep(ix_pool_block_size(100));
  EXPECT_EQ(keep, 32768);
  EXPECT_EQ(ix_pool_block_keep(IX_POOL_BLOCK_MAX), 16);
  for (int i = 0; i < keep + 1; ++i) {
    blocks.push_back(std::malloc(ix_pool_block_size(100)));
  }
  for (void *b : blocks) {
    ix_pool_block_give(b, ix_pool_block_size(100)); // the last one is freed
  }
  for (int i = 0; i < keep; ++i) {
    void *b = ix_pool_block_reuse(100);
    ASSERT_NE(b, nullptr) << i;
    std::free(b);
  }
  EXPECT_EQ(ix_pool_block_reuse(100), nullptr);

  // Images deleted while the pool is in use lend their planes to new ones,
  // which still start cleared.
  ix_image *a = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 40, 30, 2);
  ASSERT_NE(a, nullptr);
  const int32_t v = 65536;
  const ix_rect all = {-2, -2, 44, 34};
  ix_image_set_rect(a, 0, &all, v);
  ix_image_delete(a);
  ix_image *b = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_UINT8, 40, 30, 2);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ix_stat_single(b, 0, IX_STAT_ANY), 0);
  ix_pool_block_give(std::malloc(256), 256);
  // A pool being deleted stops being in use; its lists go with it.
  ix_pool_delete(pool.release());
  EXPECT_EQ(ix_pool_in_use(), nullptr);
  ix_image_delete(b); // freed, not kept
}

} // namespace
