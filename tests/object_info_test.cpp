// shardwatch_get_object_info against a naive count over the ASCII art it was
// drawn from, at several frame positions, and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "logger.h"
#include "object_info.h"
#include "test_masks.h"

namespace {

using sw_test::Rows;

// A file-level counter because the logger takes a plain function pointer, which can't carry state;
// the test using it sets it to zero first.
int g_errors = 0;
void count_errors(int32_t level, const char *, const char *, int32_t, const char *, ...) {
  g_errors += level == LOGGER_ERROR;
}

// What the function must find, counted pixel by pixel in frame coordinates.
shardwatch_object_info reference(const Rows &rows, int32_t x0, int32_t y0) {
  shardwatch_object_info r = {};
  // The minima start at the largest value and the maxima at -1, so the first set pixel replaces
  // all four; this relies on frame coordinates not being negative.
  int64_t n = 0, sx = 0, sy = 0, left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
  for (size_t j = 0; j < rows.size(); ++j) {
    // The first row sets the width: longer rows are cut to it, and shorter ones count as clear
    // beyond their end.
    for (size_t i = 0; i < rows[0].size() && i < rows[j].size(); ++i) {
      if (rows[j][i] != '#') {
        continue;
      }
      const int64_t x = x0 + static_cast<int64_t>(i), y = y0 + static_cast<int64_t>(j);
      ++n;
      sx += x;
      sy += y;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  // Rounds the mean to the nearest 1/65536 and caps it at INT32_MAX. For x values 3, 4 and 3 the
  // sum is 10, giving (655360 + 1) / 3 = 218453. It divides by n, so the art needs at least one
  // '#'.
  const auto q16 = [n](int64_t sum) {
    return static_cast<int32_t>(std::min<int64_t>((sum * 65536 + n / 2) / n, INT32_MAX));
  };
  r.x = static_cast<int32_t>(left);
  r.y = static_cast<int32_t>(top);
  // Both edges are inclusive, hence the + 1: pieces covering columns 100-101 and 108-109 give a
  // width of 10.
  r.width = static_cast<int32_t>(right - left + 1);
  r.height = static_cast<int32_t>(bottom - top + 1);
  r.area = static_cast<int32_t>(n);
  r.centroid_x = q16(sx);
  r.centroid_y = q16(sy);
  return r;
}

TEST(ObjectInfo, BoxAreaAndCentroidInFramePixels) {
  struct Case {
    const char *what;
    Rows rows;
    int32_t x, y;
  };
  const Case cases[] = {
      {"one pixel at the origin", {"#"}, 0, 0},
      {"an L, box tighter than the crop", {"....", ".#..", ".#..", ".###", "...."}, 37, 5},
      {"two pieces, centroid between them", {"##......##", "##......##"}, 100, 200},
      {"centroid off the pixel grid (thirds)", {"##.", "#.."}, 3, 4},
      {"far out: still exact below 32768 px", {"###", "#.#"}, 32000, 31000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const sw_test::Image mask = sw_test::art(c.rows, c.x, c.y, 1);
    const shardwatch_object_info want = reference(c.rows, c.x, c.y);
    shardwatch_object_info got;
    // The assertion ends the test on any other result, before the uninitialised fields of got are
    // read.
    ASSERT_EQ(1, shardwatch_get_object_info(mask.get(), &got));
    EXPECT_EQ(want.x, got.x);
    EXPECT_EQ(want.y, got.y);
    EXPECT_EQ(want.width, got.width);
    EXPECT_EQ(want.height, got.height);
    EXPECT_EQ(want.area, got.area);
    EXPECT_EQ(want.centroid_x, got.centroid_x);
    EXPECT_EQ(want.centroid_y, got.centroid_y);
  }
}

TEST(ObjectInfo, CentroidSaturatesBeyondTheQ16Range) {
  // 40000 * 65536 is 2621440000, above INT32_MAX, while y = 7 still fits; each coordinate must
  // saturate on its own.
  const sw_test::Image mask = sw_test::art({"#"}, 40000, 7, 1);
  shardwatch_object_info got;
  ASSERT_EQ(1, shardwatch_get_object_info(mask.get(), &got));
  EXPECT_EQ(40000, got.x);
  EXPECT_EQ(INT32_MAX, got.centroid_x);
  EXPECT_EQ(7 * 65536, got.centroid_y);
}

TEST(ObjectInfo, EmptyMaskGivesZeroAtItsPosition) {
  const sw_test::Image mask = sw_test::art({"...", "..."}, 12, 34, 1);
  shardwatch_object_info got;
  // Filled with a nonzero pattern so that the zeros expected below must have been written by the
  // call.
  std::fill_n(reinterpret_cast<unsigned char *>(&got), sizeof got, 0xAB);
  EXPECT_EQ(0, shardwatch_get_object_info(mask.get(), &got));
  EXPECT_EQ(12, got.x);
  EXPECT_EQ(34, got.y);
  EXPECT_EQ(0, got.width);
  EXPECT_EQ(0, got.height);
  EXPECT_EQ(0, got.area);
  EXPECT_EQ(0, got.centroid_x);
  EXPECT_EQ(0, got.centroid_y);
}

TEST(ObjectInfo, RefusalsAreLoggedAndLeaveInfoAlone) {
  // The logger settings are global, so they are saved here and put back at the end. The checks
  // between are EXPECTs, which don't return early and skip the restore.
  const int32_t level = logger_level;
  const logger_reporter_fn reporter = logger_reporter;
  logger_level = LOGGER_ERROR;
  logger_reporter = count_errors;
  g_errors = 0;

  const uint8_t px[4] = {255, 255, 0, 255};
  const sw_test::Image grey(ix_image_import(1, IX_FORMAT_MONO, IX_TYPE_UINT8, 2, 2, px, 2));
  const sw_test::Image mask = sw_test::art({"#"}, 0, 0, 1);
  // Distinct nonzero values make an overwritten field show up in the checks below.
  shardwatch_object_info info = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(-1, shardwatch_get_object_info(nullptr, &info));
  EXPECT_EQ(-1, shardwatch_get_object_info(grey.get(), &info));
  EXPECT_EQ(-1, shardwatch_get_object_info(mask.get(), nullptr));
  EXPECT_EQ(3, g_errors);
  EXPECT_EQ(1, info.x);
  EXPECT_EQ(5, info.area);
  EXPECT_EQ(7, info.centroid_y);

  logger_level = level;
  logger_reporter = reporter;
}

} // namespace
