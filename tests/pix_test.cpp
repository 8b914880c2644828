#include "pix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kGuard = 0x5a; // bytes between width and stride of dst

// A raster in a buffer that ends exactly after the last row's last pixel, so
// any access past it trips AddressSanitizer. Bytes between width and stride
// hold `pad`.
struct Raster {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> data;
  Raster(int32_t w, int32_t h, int32_t s, uint8_t pad) : width(w), height(h), stride(s) {
    const size_t size = h == 0 ? 0 : static_cast<size_t>(h - 1) * s + w;
    data.assign(size, 0);
    for (int32_t y = 0; y + 1 < h; ++y)
      for (int32_t x = w; x < s; ++x)
        data[static_cast<size_t>(y) * s + x] = pad;
  }
  uint8_t &at(int32_t x, int32_t y) { return data[static_cast<size_t>(y) * stride + x]; }
  uint8_t at(int32_t x, int32_t y) const { return data[static_cast<size_t>(y) * stride + x]; }
  uint8_t *ptr() { return data.empty() ? &empty_byte : data.data(); }
  uint8_t empty_byte = 0;
};

Raster from_art(const std::vector<std::string> &art) {
  const int32_t h = static_cast<int32_t>(art.size());
  const int32_t w = h == 0 ? 0 : static_cast<int32_t>(art[0].size());
  Raster r(w, h, w + 3, 255); // src padding set: it must not connect anything
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x)
      r.at(x, y) = art[y][x] == '#' ? 255 : 0;
  return r;
}

std::vector<std::string> to_art(const Raster &r) {
  std::vector<std::string> art(r.height, std::string(r.width, '.'));
  for (int32_t y = 0; y < r.height; ++y)
    for (int32_t x = 0; x < r.width; ++x)
      art[y][x] = r.at(x, y) == 255 ? '#' : (r.at(x, y) == 0 ? '.' : '?');
  return art;
}

// Breadth-first flood fill over the 4 neighbours: the reference.
Raster naive_fill(const Raster &src, int32_t x0, int32_t y0, int64_t *count) {
  Raster out(src.width, src.height, src.width, 0);
  *count = 0;
  if (x0 < 0 || y0 < 0 || x0 >= src.width || y0 >= src.height || src.at(x0, y0) == 0)
    return out;
  std::deque<std::pair<int32_t, int32_t>> queue{{x0, y0}};
  out.at(x0, y0) = 255;
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    ++*count;
    const int32_t nx[4] = {x - 1, x + 1, x, x}, ny[4] = {y, y, y - 1, y + 1};
    for (int k = 0; k < 4; ++k) {
      if (nx[k] < 0 || ny[k] < 0 || nx[k] >= src.width || ny[k] >= src.height)
        continue;
      if (src.at(nx[k], ny[k]) != 0 && out.at(nx[k], ny[k]) == 0) {
        out.at(nx[k], ny[k]) = 255;
        queue.emplace_back(nx[k], ny[k]);
      }
    }
  }
  return out;
}

// Fills from (x, y) into a fresh dst with a guard-filled stride gap and
// checks it against the reference: same pixels, same count, guard intact.
void expect_matches_reference(const Raster &src, int32_t x, int32_t y, int32_t dst_extra) {
  Raster dst(src.width, src.height, src.width + dst_extra, kGuard);
  int64_t want_count = 0;
  const Raster want = naive_fill(src, x, y, &want_count);
  const int32_t got = pix_fill_4conn_bin(dst.ptr(), dst.stride, src.data.data(), src.stride,
                                         src.width, src.height, x, y);
  ASSERT_EQ(got, want_count) << src.width << "x" << src.height << " seed " << x << "," << y;
  for (int32_t j = 0; j < src.height; ++j) {
    for (int32_t i = 0; i < src.width; ++i)
      ASSERT_EQ(dst.at(i, j), want.at(i, j)) << "pixel " << i << "," << j;
    for (int32_t i = src.width; i < dst.stride && j + 1 < src.height; ++i)
      ASSERT_EQ(dst.at(i, j), kGuard) << "stride gap written at " << i << "," << j;
  }
}

TEST(PixFill, MatchesNaiveFloodFillOnRandomRasters) {
  struct Size {
    int32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {1, 37}, {41, 1}, {2, 2}, {7, 5}, {16, 16}, {33, 19}, {64, 48}};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    for (const Size &sz : sizes) {
      // Densities around the 4-connected percolation threshold (0.59) give
      // tangled regions with many runs, holes and dead ends.
      for (int density : {40, 59, 75}) {
        Raster src(sz.w, sz.h, sz.w + static_cast<int32_t>(seed % 3), 255);
        std::uniform_int_distribution<int> pct(0, 99);
        for (int32_t y = 0; y < sz.h; ++y)
          for (int32_t x = 0; x < sz.w; ++x)
            src.at(x, y) = pct(rng) < density ? static_cast<uint8_t>(1 + pct(rng)) : 0;
        std::uniform_int_distribution<int32_t> px(0, sz.w - 1), py(0, sz.h - 1);
        for (int k = 0; k < 6; ++k)
          expect_matches_reference(src, px(rng), py(rng), static_cast<int32_t>(seed % 4));
        if (testing::Test::HasFatalFailure())
          return;
      }
    }
  }
}

// The renderer's use: the background of a ring, framed by one pixel of
// background, filled from the corner, leaves the hole unfilled.
TEST(PixFill, RingFilledFromOutsideLeavesTheHole) {
  const std::vector<std::string> art = {
      "#########", "##.....##", "##.###.##", "##.###.##", "##.###.##", "##.....##", "#########",
  };
  const Raster src = from_art(art);
  Raster dst(src.width, src.height, src.width, 0);
  EXPECT_EQ(pix_fill_4conn_bin(dst.ptr(), dst.stride, src.data.data(), src.stride, src.width,
                               src.height, 0, 0),
            63 - 16 - 9);
  std::vector<std::string> want = art;
  for (int32_t y = 2; y <= 4; ++y)
    want[y].replace(3, 3, "...");
  EXPECT_EQ(to_art(dst), want);
}

// 4-connectivity: pixels that touch only at corners are separate regions.
TEST(PixFill, DiagonalNeighboursAreNotConnected) {
  const Raster src = from_art({
      "#...#",
      ".#.#.",
      "..#..",
      ".#.##",
      "#....",
  });
  for (const auto &seed : std::vector<std::pair<int32_t, int32_t>>{{0, 0}, {2, 2}, {3, 3}}) {
    Raster dst(src.width, src.height, src.width, 0);
    const int32_t want = seed.first == 3 ? 2 : 1;
    EXPECT_EQ(pix_fill_4conn_bin(dst.ptr(), dst.stride, src.data.data(), src.stride, src.width,
                                 src.height, seed.first, seed.second),
              want);
    expect_matches_reference(src, seed.first, seed.second, 0);
  }
}

TEST(PixFill, RefusalsAndEmptyFills) {
  Raster src = from_art({"###", "###"});
  Raster dst(3, 2, 3, 0);
  struct Case {
    const char *what;
    bool null_dst, null_src;
    int32_t dst_stride, src_stride, w, h, x, y, want;
  };
  const Case cases[] = {
      {"null dst", true, false, 3, src.stride, 3, 2, 0, 0, -1},
      {"null src", false, true, 3, src.stride, 3, 2, 0, 0, -1},
      {"dst stride below width", false, false, 2, src.stride, 3, 2, 0, 0, -1},
      {"src stride below width", false, false, 3, 2, 3, 2, 0, 0, -1},
      {"negative width", false, false, 3, src.stride, -1, 2, 0, 0, -1},
      {"negative height", false, false, 3, src.stride, 3, -1, 0, 0, -1},
      {"negative stride", false, false, -3, src.stride, 3, 2, 0, 0, -1},
      {"negative source stride", false, false, 3, -3, 3, 2, 0, 0, -1},
      {"seed left", false, false, 3, src.stride, 3, 2, -1, 0, 0},
      {"seed right", false, false, 3, src.stride, 3, 2, 3, 0, 0},
      {"seed above", false, false, 3, src.stride, 3, 2, 0, -1, 0},
      {"seed below", false, false, 3, src.stride, 3, 2, 0, 2, 0},
      {"empty raster", false, false, 0, 0, 0, 0, 0, 0, 0},
      {"extreme seed", false, false, 3, src.stride, 3, 2, INT32_MAX, INT32_MIN, 0},
  };
  for (const Case &c : cases) {
    dst.data.assign(dst.data.size(), 0);
    EXPECT_EQ(pix_fill_4conn_bin(c.null_dst ? nullptr : dst.ptr(), c.dst_stride,
                                 c.null_src ? nullptr : src.data.data(), c.src_stride, c.w, c.h,
                                 c.x, c.y),
              c.want)
        << c.what;
    EXPECT_EQ(to_art(dst), (std::vector<std::string>{"...", "..."})) << c.what;
  }
  // A seed on a zero pixel fills nothing.
  src.at(1, 1) = 0;
  EXPECT_EQ(pix_fill_4conn_bin(dst.ptr(), 3, src.data.data(), src.stride, 3, 2, 1, 1), 0);
  EXPECT_EQ(to_art(dst), (std::vector<std::string>{"...", "..."}));
}

// Worst cases for a recursive or per-pixel-stack fill: a 2000 x 2000 snake
// (one region, one pixel wide turns, 2000 runs chained end to end) and a
// comb of one-pixel teeth (1000 runs per row).
TEST(PixFill, LargeSnakeAndCombWithoutRecursion) {
  constexpr int32_t n = 2000;
  Raster snake(n, n, n, 0);
  int64_t snake_pixels = 0;
  for (int32_t y = 0; y < n; ++y) {
    if (y % 2 == 0) {
      for (int32_t x = 0; x < n; ++x)
        snake.at(x, y) = 255;
      snake_pixels += n;
    } else {
      snake.at((y / 2) % 2 == 0 ? n - 1 : 0, y) = 255;
      ++snake_pixels;
    }
  }
  Raster comb(n, n, n, 0);
  int64_t comb_pixels = 0;
  for (int32_t x = 0; x < n; ++x) {
    comb.at(x, 0) = 255;
    ++comb_pixels;
  }
  for (int32_t y = 1; y < n; ++y)
    for (int32_t x = 0; x < n; x += 2) {
      comb.at(x, y) = 255;
      ++comb_pixels;
    }
  struct Case {
    const Raster *src;
    int64_t pixels;
    int32_t x, y;
  };
  for (const Case &c : {Case{&snake, snake_pixels, 0, 0}, Case{&comb, comb_pixels, 0, n - 1}}) {
    Raster dst(n, n, n, 0);
    EXPECT_EQ(pix_fill_4conn_bin(dst.ptr(), n, c.src->data.data(), n, n, n, c.x, c.y), c.pixels);
    EXPECT_EQ(dst.data, c.src->data);
  }
}

} // namespace
