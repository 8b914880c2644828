/*
 * Checks Q12 fixed-point helpers, where 4096 stands for 1.0, and the numeric and image tools above
 * them against hand-worked tables and separate references. The numeric tests compare with __int128
 * or double arithmetic, then with narrow 32-bit forms fed only inputs those forms can hold. The
 * image tests turn rows of text into masks, run a tool and turn the pixels back into text. The
 * last tests set a bounded segmentation beside a full one that is cut down by keep_largest. Random
 * inputs come from generators with constant seeds, so a failure repeats.
 */
#include "sw_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "fx.h"
#include "ix.h"
#include "sw_fixed.h"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMs = 1000000; // ns
constexpr uint64_t kSec = 1000000000;

using i128 = __int128;

// The clamp has to come before the cast. Casting first would keep just the low 32 bits, so 2^31
// would come out as kMin instead of kMax.
int32_t clamp32(i128 v) {
  return static_cast<int32_t>(std::clamp<i128>(v, kMin, kMax));
}

// floor(n / d) for d > 0 in 128 bits (C++ division truncates).
i128 floor_div(i128 n, i128 d) {
  i128 q = n / d;
  // Truncation differs from floor only for a negative, inexact quotient. For -1 / 4096, q is 0
  // with remainder -1, so q steps down to -1.
  if (n % d != 0 && n < 0) {
    --q;
  }
  return q;
}

// Random int64 of random magnitude (1 to 63 bits) and sign, plus the edges.
std::vector<int64_t> wide_values(std::mt19937_64 &rng, int count) {
  // 2^51 is an edge because 2^51 * 4096 = 2^63 no longer fits in int64, while -2^51 * 4096 = -2^63
  // just does. The values on both sides of it reach both ways of dividing.
  std::vector<int64_t> v = {0,
                            1,
                            -1,
                            2048,
                            -2048,
                            4096,
                            -4096,
                            kMax,
                            kMin,
                            kMax64,
                            kMin64,
                            kMax64 - 1,
                            kMin64 + 1,
                            int64_t{1} << 51,
                            -(int64_t{1} << 51),
                            (int64_t{1} << 51) + 1,
                            -(int64_t{1} << 51) - 1};
  for (int i = 0; i < count; ++i) {
    // The shift below runs from 63 down to 1, so x lies in 0 to 2^63 - 1 and negating it cannot
    // overflow. A shift of 64 or 0 would be undefined or let the sign bit in.
    const int bits = static_cast<int>(rng() % 63) + 1;
    int64_t x = static_cast<int64_t>(rng() >> (64 - bits));
    v.push_back((rng() & 1) != 0 ? -x : x);
  }
  return v;
}

// ---- fixed-point helpers -------------------------------------------------

TEST(FixedPoint, MulRoundsHalfUpAndSaturates) {
  // Operands and results are raw Q12. 2048 * 3 is 1.5 steps and rounds to 2, while -1 * 2048 is
  // -0.5 and rounds up to 0. -4096 * kMin would be 2^31, so it saturates.
  struct Case {
    int32_t a, b, want;
  } cases[] = {
      {4096, 4096, 4096},  {2048, 3, 2},       {-1, 2048, 0},      {-1, 2049, -1},
      {614, 40960, 6140},  {kMax, kMax, kMax}, {kMin, kMax, kMin}, {kMin, kMin, kMax},
      {-4096, kMin, kMax}, {4096, kMin, kMin},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(q12_mul(c.a, c.b), c.want) << c.a << " * " << c.b;
  }
}

TEST(FixedPoint, Mul64MatchesWideReference) {
  std::mt19937_64 rng(12);
  const std::vector<int64_t> v = wide_values(rng, 300);
  for (int64_t a : v) {
    for (int64_t b : v) {
      // Adding half a step before the floor rounds halves upward for both signs. Even kMin64 *
      // kMin64 = 2^126 leaves room in 128 bits for the extra 2048.
      const i128 exact = floor_div(static_cast<i128>(a) * b + 2048, 4096);
      // The limits are the int64 limits shifted right by 12, that is -2^51 and 2^51 - 1, not the
      // full int64 range. Callers of q12_mul64 see saturation there.
      const int64_t want =
          static_cast<int64_t>(std::clamp<i128>(exact, kMin64 >> 12, kMax64 >> 12));
      ASSERT_EQ(q12_mul64(a, b), want) << a << " * " << b;
    }
  }
}

TEST(FixedPoint, DivMatchesWideReference) {
  std::mt19937_64 rng(7);
  const std::vector<int64_t> v = wide_values(rng, 300);
  for (int64_t a : v) {
    for (int64_t b : v) {
      // The wide reference would itself divide by zero; the next test covers that divisor.
      if (b == 0) {
        continue;
      }
      // b is widened before it is negated, since -kMin64 does not fit in int64. Giving the half
      // the sign of a makes the truncating division round halves away from zero: -1 / 8192 becomes
      // (-4096 - 4096) / 8192 = -1.
      const i128 half = (b < 0 ? -static_cast<i128>(b) : static_cast<i128>(b)) / 2;
      const i128 want = (static_cast<i128>(a) * 4096 + (a < 0 ? -half : half)) / b;
      ASSERT_EQ(q12_div(a, b), clamp32(want)) << a << " / " << b;
    }
  }
}

TEST(FixedPoint, DivWorkedValuesAndZeroDivisor) {
  // With a zero divisor the sign of a picks the limit, and 0 / 0 gives 0. 2^19 / 1 is the smallest
  // whole quotient whose Q12 form, 2^31, overflows. (2^51 + 2^20) / 2^33 is 2^30 + 0.5 in Q12 and
  // rounds to 2^30 + 1; a dividend one lower falls short of the half.
  struct Case {
    int64_t a, b;
    int32_t want;
  } cases[] = {
      {1, 2, 2048},
      {1, 3, 1365},
      {2, 3, 2731},
      {-2, 3, -2731},
      {2, -3, -2731},
      {-2, -3, 2731},
      {1, 8192, 1},
      {-1, 8192, -1},
      {4096, -16384, -1024},
      {20480, 40960, 2048},
      {1, 0, kMax},
      {-1, 0, kMin},
      {0, 0, 0},
      {kMin64, 0, kMin},
      {int64_t{1} << 19, 1, kMax},
      {-(int64_t{1} << 19), 1, kMin},
      // |a| > 2^51: exact halves of the long-division path round away from zero.
      {(int64_t{1} << 51) + (1 << 20), int64_t{1} << 33, (1 << 30) + 1},
      {-(int64_t{1} << 51) - (1 << 20), int64_t{1} << 33, -(1 << 30) - 1},
      {(int64_t{1} << 51) + (1 << 20) - 1, int64_t{1} << 33, 1 << 30},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(q12_div(c.a, c.b), c.want) << c.a << " / " << c.b;
  }
}

TEST(FixedPoint, RoundingToIntegerAndQ16ToQ12) {
  // Halves go up here, unlike in q12_div: 6144 (1.5) gives 2 but -6144 gives -1. kMax must give
  // 524288, so the added 2048 may not wrap in int32.
  struct Case {
    int32_t x, want;
  } rounds[] = {{0, 0},     {2047, 0},   {2048, 1},   {4096, 1},      {6144, 2},
                {-2048, 0}, {-2049, -1}, {-6144, -1}, {kMax, 524288}, {kMin, -524288}};
  for (const Case &c : rounds) {
    EXPECT_EQ(q12_round(c.x), c.want) << c.x;
    EXPECT_EQ(q12_round64(c.x), c.want) << c.x;
  }
  // 2^50 in Q12 is the whole number 2^38, beyond int32, so the 64-bit form must saturate its
  // result. The last value has a Q12 form too big for int32 but a result that fits.
  EXPECT_EQ(q12_round64(int64_t{1} << 50), kMax);
  EXPECT_EQ(q12_round64(-(int64_t{1} << 50)), kMin);
  EXPECT_EQ(q12_round64(int64_t{2073600} * 4096), 2073600);

  // Sixteen Q16 steps make one Q12 step, with halves going up: 24 is 1.5 and gives 2, -8 is -0.5
  // and gives 0, -9 gives -1.
  const Case q16[] = {{65536, 4096}, {8, 1}, {7, 0}, {24, 2}, {-8, 0}, {-9, -1}, {0, 0}};
  for (const Case &c : q16) {
    EXPECT_EQ(q16_to_q12(c.x), c.want) << c.x;
  }
}

// ---- numeric tools -------------------------------------------------------

TEST(Duration, WorkedValues) {
  const uint64_t t0 = 1700000000ull * kSec; // a wall-clock sized timestamp
  // Nanoseconds are cut to whole microseconds before scaling: 40 ms is 40000 us, and 40000 * 4096
  // / 1000000 = 163.84 rounds to 164. For the row ending at t0 - 1 a plain unsigned difference
  // would wrap to almost 2^64 and saturate, so the order of the two times must be tested first.
  struct Case {
    uint64_t from, to;
    int32_t want;
  } cases[] = {
      {0, 40 * kMs, 164},
      {t0, t0 + 40 * kMs, 164},
      {0, 33333333, 137},
      {0, kSec, 4096},
      {0, 30 * kSec, 122880},
      {t0, t0 + 3600 * kSec, 14745600},
      {0, 999, 0},    // below a microsecond
      {0, 122000, 0}, // 122 us is 0.4997 Q12
      {0, 123000, 1}, // 123 us is 0.5038 Q12
      {t0, t0, 0},
      {t0, t0 - 1, 0}, // earlier
      {t0 + kSec, t0, 0},
      {~0ull, 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sw_tools_duration(c.from, c.to), c.want) << c.from << " -> " << c.to;
  }
}

TEST(Duration, KeepsGrowingPastInt32MicrosecondsThenSaturates) {
  // 2^31 us is about 35.8 minutes; a 32-bit microsecond count turns negative
  // there. Spans up to the int32 Q12 range (about 6.07 days) stay exact.
  const uint64_t spans_s[] = {35 * 60, 36 * 60, 3600, 86400, 6 * 86400};
  int32_t previous = 0;
  // Whole seconds have an exact Q12 form, so equality holds without a tolerance. Six days give
  // 518400 * 4096 = 2123366400, still below kMax.
  for (uint64_t s : spans_s) {
    const int32_t d = sw_tools_duration(5, 5 + s * kSec);
    EXPECT_EQ(d, static_cast<int64_t>(s) * 4096) << s << " s";
    EXPECT_GT(d, previous);
    previous = d;
  }
  // Seven days would need 604800 * 4096 = 2477260800, which is past int32.
  EXPECT_EQ(sw_tools_duration(0, 7 * 86400 * kSec), kMax);
  EXPECT_EQ(sw_tools_duration(0, ~0ull), kMax);

  // Exact against a wide reference everywhere, and never decreasing.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t span = rng() >> (rng() % 64);
    // Both from and span >> 2 stay below 2^62, so neither their sum nor the later to + 1000 can
    // wrap and make `to` the earlier time.
    const uint64_t from = rng() >> 2;
    const uint64_t to = from + (span >> 2);
    const i128 us = (to - from) / 1000;
    ASSERT_EQ(sw_tools_duration(from, to), clamp32((us * 4096 + 500000) / 1000000)) << span;
    // 1000 ns moves the span on by exactly one microsecond, the smallest change the result can
    // react to.
    ASSERT_LE(sw_tools_duration(from, to), sw_tools_duration(from, to + 1000));
  }
}

TEST(Lerp, StepsRoundedHalfUp) {
  // The expected value is a + (b - a) * t / 4096, with only the step rounded. From kMin to kMax at
  // 2048 the step is (2^32 - 1) / 2 = 2^31 - 0.5, which rounds up to 2^31 and lands on 0.
  struct Case {
    int32_t a, b, t, want;
  } cases[] = {
      {0, 4096 * 100, 205, 20500},
      {10, 20, 0, 10},
      {10, 20, 4096, 20},
      {10, 20, 2048, 15},
      {-20, -10, 2048, -15},
      {0, 1, 2048, 1},  // +0.5 rounds up
      {0, -1, 2048, 0}, // -0.5 rounds up as well
      {0, -1, 2049, -1},
      {100, 0, 1024, 75},
      {0, 100, 8192, 200}, // extrapolation
      {kMin, kMax, 2048, 0},
      {kMin, kMax, 4096, kMax}, // b - a does not fit in int32
      {kMax, kMin, 4096, kMin},
      {0, kMax, 8192, kMax}, // saturates
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sw_tools_lerp(c.a, c.b, c.t), c.want) << c.a << " " << c.b << " " << c.t;
  }
  // With equal ends the step is zero, so even the most extreme t must leave a unchanged.
  for (int32_t a : {kMin, -7, 0, 12345, kMax}) {
    for (int32_t t : {kMin, -4096, 0, 1, 2048, 4096, kMax}) {
      EXPECT_EQ(sw_tools_lerp(a, a, t), a) << a << " " << t;
    }
  }
}

TEST(Sort, CompareExchange) {
  struct Case {
    int32_t p, q, want_p, want_q;
  } cases[] = {{1, 2, 1, 2}, {2, 1, 1, 2}, {3, 3, 3, 3}, {kMax, kMin, kMin, kMax}, {-1, 0, -1, 0}};
  for (const Case &c : cases) {
    int32_t p = c.p;
    int32_t q = c.q;
    sw_tools_sort(&p, &q);
    EXPECT_EQ(p, c.want_p);
    EXPECT_EQ(q, c.want_q);
  }
  // A null on either side makes the call do nothing, and the other value must stay as it was.
  int32_t x = 5;
  sw_tools_sort(&x, nullptr);
  sw_tools_sort(nullptr, &x);
  EXPECT_EQ(x, 5);
}

// std::sort serves as the oracle. The vector is taken by value because the tool sorts in place. A
// failed ASSERT returns from this helper only, so the caller's loop goes on.
template <size_t N> void expect_sorts(void (*sort)(int32_t *), std::vector<int32_t> values) {
  ASSERT_EQ(values.size(), N);
  std::vector<int32_t> want = values;
  std::sort(want.begin(), want.end());
  sort(values.data());
  ASSERT_EQ(values, want);
}

template <size_t N> void check_network(void (*sort)(int32_t *)) {
  // Every permutation of distinct values, and of values with repeats.
  for (const std::vector<int32_t> &base : {[] {
                                             std::vector<int32_t> v(N);
                                             std::iota(v.begin(), v.end(), 0);
                                             return v;
                                           }(),
                                           [] {
                                             std::vector<int32_t> v(N);
                                             for (size_t i = 0; i < N; ++i) {
                                               v[i] = static_cast<int32_t>(i / 2);
                                             }
                                             return v;
                                           }()}) {
    // next_permutation visits the whole set only when it starts from ascending order, which both
    // bases have. For N = 7 that makes 5040 orders of distinct values and 7! / 8 = 630 of the base
    // 0 0 1 1 2 2 3.
    std::vector<int32_t> perm = base;
    do {
      expect_sorts<N>(sort, perm);
    } while (std::next_permutation(perm.begin(), perm.end()));
  }
  // Random values: few distinct ones (many repeats) and the full int32 range.
  std::mt19937 rng(static_cast<uint32_t>(N));
  for (int i = 0; i < 20000; ++i) {
    std::vector<int32_t> v(N);
    for (int32_t &x : v) {
      // Even rounds draw from -1, 0 and 1, odd rounds from the full range.
      x = (i % 2 == 0) ? static_cast<int32_t>(rng() % 3) - 1 : static_cast<int32_t>(rng());
    }
    expect_sorts<N>(sort, v);
  }
  expect_sorts<N>(sort, std::vector<int32_t>(N, kMin));
  // There is no result to compare: the test passes if the null pointer is not dereferenced.
  sort(nullptr);
}

TEST(Sort, FiveElementNetworkSortsEverything) {
  check_network<5>(sw_tools_sort5);
}
TEST(Sort, SevenElementNetworkSortsEverything) {
  check_network<7>(sw_tools_sort7);
}

TEST(Score, BandAndSlopesForFactorTwo) {
  // With factor k the score is 1 strictly between r / k and k * r, k * v / r below that and 1.5 -
  // v / (2 * k * r) above. 40 against 10 gives 1.5 - 1 = 0.5, or 2048, and 60 reaches 0. Both
  // slopes meet the band at 1, so there is no jump at its edges. In the last row 2 * r is 2^31,
  // which the band test must not compute in int32.
  struct Case {
    int32_t v, r, want;
  } cases[] = {
      {10, 10, 4096},   {6, 10, 4096},      {19, 10, 4096},
      {5, 10, 4096},  // v = r / k: step 4
      {20, 10, 4096}, // v = k * r: step 3
      {0, 10, 0},       {60, 10, 0},        {1000, 10, 0},
      {40, 10, 2048},   {30, 10, 3072},     {25, 100, 2048},
      {400, 100, 2048}, {300, 100, 3072},   {600, 100, 0},
      {-5, 10, 0},      {0, 0, 0},          {7, 0, 0},
      {-7, 0, 0},       {kMax, kMax, 4096}, {kMax, kMax / 2 + 1, 4096},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sw_tools_get_score(c.v, c.r, 2), c.want) << c.v << " vs " << c.r;
  }
}

TEST(Score, FollowsPiecewiseLinearShape) {
  // k = 2: 1 in (r/2, 2r), 2v/r below, 1.5 - v/(4r) above, clamped to [0, 1].
  for (int32_t r : {10, 1000, 100000, 500000}) {
    // In steps of a hundredth, v / r runs from 0 to 8, past 6 where the falling slope reaches
    // zero.
    for (int32_t i = 0; i <= 800; ++i) {
      const int32_t v = static_cast<int32_t>(static_cast<int64_t>(r) * i / 100);
      const double x = static_cast<double>(v) / r;
      double want = (r / 2 < v && v < 2 * r) ? 1.0 : (x <= 1.0 ? 2.0 * x : 1.5 - x / 4.0);
      want = std::clamp(want, 0.0, 1.0) * 4096.0;
      // The tolerance of one Q12 step allows for rounding in the tool that the double reference
      // does not have.
      ASSERT_NEAR(sw_tools_get_score(v, r, 2), want, 1.0) << v << " vs " << r;
    }
  }
}

TEST(Score, AnyInputsStayInRangeAndFactorZeroGivesZero) {
  // A factor of zero would put a zero in a divisor, so it must give 0 whatever the other two
  // inputs are, r = 0 included.
  for (int32_t v : {0, 1, 10, -10, kMax, kMin}) {
    for (int32_t r : {0, 1, 10, -10, kMax, kMin}) {
      EXPECT_EQ(sw_tools_get_score(v, r, 0), 0) << v << " vs " << r;
    }
  }
  // Under UBSan this also proves no intermediate overflows.
  std::mt19937 rng(5);
  const int32_t edges[] = {kMin, kMin + 1, -1, 0, 1, 2, kMax - 1, kMax};
  for (int i = 0; i < 100000; ++i) {
    // The strides 4, 3 and 2 mix edge and random values in changing combinations; when i is a
    // multiple of 12 all three inputs are edges.
    const int32_t v = (i % 4 == 0) ? edges[rng() % 8] : static_cast<int32_t>(rng());
    const int32_t r = (i % 3 == 0) ? edges[rng() % 8] : static_cast<int32_t>(rng());
    // Shifting by 0 to 31 bits makes small factors common. Unshifted random ones would nearly all
    // be huge.
    const int32_t k = (i % 2 == 0) ? edges[rng() % 8] : static_cast<int32_t>(rng()) >> (rng() % 32);
    const int32_t s = sw_tools_get_score(v, r, k);
    ASSERT_GE(s, 0);
    ASSERT_LE(s, 4096);
  }
}

TEST(NextId, CountsFromOneAndWraps) {
  // The counter holds the last id given out. kMax restarts at 1, and so does a negative counter,
  // so the ids stay positive.
  struct Case {
    int32_t counter, want;
  } cases[] = {{0, 1}, {1, 2}, {41, 42}, {kMax - 1, kMax}, {kMax, 1}, {-1, 1}, {kMin, 1}};
  for (const Case &c : cases) {
    int32_t counter = c.counter;
    EXPECT_EQ(sw_tools_get_next_id(&counter), c.want) << c.counter;
    EXPECT_EQ(counter, c.want);
  }
  int32_t counter = 0;
  for (int32_t want = 1; want <= 3; ++want) {
    EXPECT_EQ(sw_tools_get_next_id(&counter), want);
  }
  // Without a counter the result is 0, a value that none of the counters above produces.
  EXPECT_EQ(sw_tools_get_next_id(nullptr), 0);
}

// Free pixels between two spans on one axis, where pos + len is the first pixel past a span.
// Touching or overlapping spans make both differences zero or negative, so the result is 0. For
// spans at 0 and 13, both 10 long, it is 3. The 64-bit arguments keep sums near the int32 limits
// from wrapping.
int64_t rect_gap(int64_t a_pos, int64_t a_len, int64_t b_pos, int64_t b_len) {
  return std::max<int64_t>({0, b_pos - (a_pos + a_len), a_pos - (b_pos + b_len)});
}

TEST(Distance, GapsBetweenRectangles) {
  // Results are Q12 pixels: gaps of 3 and 4 give 5 * 4096 = 20480. The rectangle at kMin with
  // width 2^32 - 1 ends exactly at kMax, so its gap is 0. A gap of 2^19 - 1 is the longest
  // straight one that fits, as 2^19 * 4096 = 2^31.
  struct Case {
    ix_rect a, b;
    int32_t want;
  } cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 0},
      {{0, 0, 10, 10}, {13, 0, 10, 10}, 12288},
      {{13, 0, 10, 10}, {0, 0, 10, 10}, 12288},
      {{0, 0, 10, 10}, {13, 14, 5, 5}, 20480}, // gaps 3 and 4
      {{0, 0, 10, 10}, {-8, -9, 5, 5}, 20480},
      {{0, 0, 10, 10}, {10, 0, 5, 5}, 0}, // touching
      {{0, 0, 10, 10}, {0, 10, 5, 5}, 0},
      {{0, 0, 10, 10}, {5, 5, 20, 20}, 0}, // overlapping
      {{0, 0, 10, 10}, {2, 30, 3, 3}, 20 * 4096},
      {{0, 0, 1, 1}, {2, 2, 1, 1}, 4 * 1448}, // sqrt(2) in Q10 is 1448
      {{kMin, 0, 1, 1}, {kMax, 0, 1, 1}, kMax},
      {{kMin, 0, 0xffffffffu, 1}, {kMax, 0, 1, 1}, 0}, // wide rect reaches it
      {{0, 0, 1, 1}, {(1 << 19) + 1, 0, 1, 1}, kMax},
      {{0, 0, 1, 1}, {1 << 19, 0, 1, 1}, kMax - 4095}, // gap 2^19 - 1
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sw_tools_get_distance(&c.a, &c.b), c.want)
        << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
  }
  const ix_rect r = {0, 0, 1, 1};
  EXPECT_EQ(sw_tools_get_distance(&r, nullptr), 0);
  EXPECT_EQ(sw_tools_get_distance(nullptr, &r), 0);
}

TEST(Distance, LargeGapsMatchReference) {
  // Diagonal of a 4096 x 4096 frame: the squared sum no longer fits in int32.
  const ix_rect corner_a = {0, 0, 1, 1};
  // Both gaps are 4094, because the first rectangle's own pixel is not counted. The squared sum in
  // Q10 is 2 * 4094^2 * 1024, about 3.4 * 10^10.
  const ix_rect corner_b = {4095, 4095, 1, 1};
  EXPECT_EQ(sw_tools_get_distance(&corner_a, &corner_b),
            4 * std::llround(std::sqrt(2.0) * 4094.0 * 1024.0));

  std::mt19937_64 rng(11);
  for (int i = 0; i < 50000; ++i) {
    // Positions get 20 - shift random bits, so they range from below 2^20 down to 0 or 1. That
    // gives tiny and overlapping cases as well as gaps beyond 2^19 that saturate.
    const int shift = static_cast<int>(rng() % 20);
    const ix_rect a = {
        static_cast<int32_t>(rng() >> (44 + shift)), static_cast<int32_t>(rng() >> (44 + shift)),
        static_cast<uint32_t>(rng() % 64 + 1), static_cast<uint32_t>(rng() % 64 + 1)};
    ix_rect b = {static_cast<int32_t>(rng() >> (44 + shift)),
                 static_cast<int32_t>(rng() >> (44 + shift)), static_cast<uint32_t>(rng() % 64),
                 static_cast<uint32_t>(rng() % 64)};
    // Negating x in odd rounds puts b on the left of a, which exercises the other branch of the
    // gap.
    if ((i & 1) != 0) {
      b.x = -b.x;
    }
    const int64_t gx = rect_gap(a.x, a.width, b.x, b.width);
    const int64_t gy = rect_gap(a.y, a.height, b.y, b.height);
    const int32_t d = sw_tools_get_distance(&a, &b);
    ASSERT_EQ(d, sw_tools_get_distance(&b, &a));
    if (gx < 65536 && gy < 65536) {
      const double exact = std::sqrt(static_cast<double>(gx * gx + gy * gy)) * 1024.0;
      ASSERT_EQ(d, clamp32(4 * static_cast<i128>(std::llround(exact)))) << gx << " " << gy;
    }
    // Exact check over the whole range: d / 4 is the root of n = (gx^2 + gy^2)
    // * 2^20 rounded to nearest, i.e. (2r - 1)^2 < 4n < (2r + 1)^2.
    if (d != kMax) {
      // The result is a root with 10 fraction bits times 4. kMax is odd, so it cannot be mistaken
      // for an ordinary result and marks saturation without doubt.
      ASSERT_EQ(d % 4, 0);
      const i128 root = d / 4;
      // Multiplication binds tighter than the shift, so the whole product is shifted and n4 is 4n.
      // 128 bits are needed: gaps near 2^21 give about 2^65.
      const i128 n4 = 4 * (static_cast<i128>(gx) * gx + static_cast<i128>(gy) * gy) << 20;
      // At root 0 the lower bound would demand 1 < n4, which fails for a gap of zero. Elsewhere
      // strict comparison is enough, since the squares are odd and n4 is even.
      if (root > 0) {
        ASSERT_LT((2 * root - 1) * (2 * root - 1), n4) << gx << " " << gy;
      }
      ASSERT_GT((2 * root + 1) * (2 * root + 1), n4) << gx << " " << gy;
    } else {
      // A saturated result is right only if the real distance reaches the top of the range. The
      // slack of 4 is one step of the root in Q12.
      ASSERT_GE(std::sqrt(static_cast<double>(gx * gx + gy * gy)) * 4096.0, kMax - 4.0);
    }
  }
}

TEST(Downscale, HalvesPerLevelWithRounding) {
  // Halves go up: 30 over 4 is 7.5 and gives 8, -30 over 4 gives -7. A negative level count leaves
  // the value alone, and a huge one ends at 0.
  struct Case {
    int32_t v, levels, want;
  } cases[] = {
      {30, 2, 8},
      {5, 1, 3},
      {7, 0, 7},
      {4, 3, 1},
      {7, -3, 7},
      {0, 9, 0},
      {-5, 1, -2},
      {-30, 2, -7},
      {1, 13, 0},
      {-1, 13, 0},
      {1 << 20, 1, 1 << 19},
      {kMax, 1, 1 << 30},
      {kMin, 0, kMin},
      {kMin, 1, -(1 << 30)},
      {kMax, 40, 0},
      {kMax, kMax, 0},
      {kMin, kMax, 0},
      {3, 1, 2},
      {1 << 30, 12, 1 << 18},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(sw_tools_downscale(c.v, c.levels), c.want) << c.v << " " << c.levels;
  }
  // Up to 12 levels no halving rounds, so the result is v / 2^l rounded half up.
  std::mt19937 rng(9);
  for (int i = 0; i < 20000; ++i) {
    const int32_t v = static_cast<int32_t>(rng());
    const int32_t levels = static_cast<int32_t>(rng() % 13);
    const i128 scale = i128{1} << levels;
    // floor((2v + s) / (2s)) is v / s rounded half up. Doubling both sides keeps the half a whole
    // number even for s = 1, where (2v + 1) / 2 floors back to v.
    ASSERT_EQ(sw_tools_downscale(v, levels),
              clamp32(floor_div(2 * static_cast<i128>(v) + scale, 2 * scale)))
        << v << " " << levels;
  }
}

// The 32-bit forms the numeric tools were widened from. Inside the ranges
// where none of their intermediates overflows, the tools must agree with
// them bit for bit.
int32_t duration32(uint64_t from, uint64_t to) {
  if (to < from) {
    return 0;
  }
  // The count fits only for spans below 2^31 us; the comparison test draws its spans under that
  // limit.
  const int32_t us = static_cast<int32_t>((to - from) / 1000);
  const int64_t n = static_cast<int64_t>(us) * 4096;
  return static_cast<int32_t>(us >= 0 ? (n + 500000) / 1000000 : (n - 500000) / 1000000);
}

// Needs b - a to fit in int32. Shifting by 11, adding 1 and shifting once more divides by 4096
// with halves going up: a difference of 1 at t = 2048 gives 1, then 2, then 1, while -1 gives -1,
// then 0, then 0.
int32_t lerp32(int32_t a, int32_t b, int32_t t) {
  const int32_t d = b - a;
  return a + static_cast<int32_t>((((static_cast<int64_t>(d) * t) >> 11) + 1) >> 1);
}

// Needs k above zero, and v and r below 2^19 so that their products with 4096 fit in int32.
int32_t score32(int32_t v, int32_t r, int32_t k) {
  if (r / k < v && v < k * r) {
    return 4096;
  }
  const int32_t b = q12_div(v * 4096, r * 4096);
  // Above r the slope is -1 / (2k) with an offset of 1.5 (6144). For v = 40, r = 10, k = 2, b is
  // 16384 and the slope -1024, so the product is -4096 and s is 2048. At or below r, s is k * v /
  // r.
  const int32_t s = v > r ? q12_mul(q12_div(4096, -8192 * k), b) + 6144 : q12_mul(k * 4096, b);
  return std::clamp(s, 0, 4096);
}

int32_t distance32(const ix_rect &a, const ix_rect &b) {
  // As in C: int32 minus uint32 is unsigned arithmetic, taken back as int32.
  int32_t gx = static_cast<int32_t>(b.x < a.x ? a.x - b.width - b.x : b.x - a.width - a.x);
  int32_t gy = static_cast<int32_t>(b.y < a.y ? a.y - b.height - b.y : b.y - a.height - a.y);
  // A negative gap means the rectangles overlap on that axis. Unless it is cut to 0 here, squaring
  // would turn the overlap into a distance.
  gx = std::max(gx, 0);
  gy = std::max(gy, 0);
  // The product is computed in int32 and widened afterwards, so the gap must stay below 2^21.
  const int64_t x = gx * 1024;
  const int64_t y = gy * 1024;
  // Squaring doubles the fraction bits to 20; these shifts bring them back to 10 with rounding.
  // Gaps of 3 and 4 give 9216 and 16384, whose sum 25600 is 25.0. Its root 5120 times 4 is 20480.
  const int32_t x2 = static_cast<int32_t>((((x * x) >> 9) + 1) >> 1);
  const int32_t y2 = static_cast<int32_t>((((y * y) >> 9) + 1) >> 1);
  return fx_sqrtx(x2 + y2, 10) * 4;
}

// Needs v within -2^19 to 2^19 - 1, or v * 4096 overflows.
int32_t downscale32(int32_t v, int32_t levels) {
  int32_t x = v * 4096;
  for (int32_t i = 0; i < levels; ++i) {
    // Dividing by 8192, which is 2.0, rounds halves away from zero, so a positive x settles at 1
    // and a negative one at -1, never at 0. The final rounding turns both into 0, which is why
    // extra levels do no harm.
    x = q12_div(x, 8192);
  }
  return q12_round(x);
}

TEST(NumericTools, AgreeWithThirtyTwoBitFormsInTheirRange) {
  std::mt19937_64 rng(21);
  // Returns 0 to limit - 1. The limit may be at most 2^31 for the result to fit in int32.
  auto below = [&rng](int64_t limit) { return static_cast<int32_t>(rng() % limit); };
  for (int i = 0; i < 100000; ++i) {
    const uint64_t from = rng() >> 2;
    // At most 2^31 - 1 whole microseconds plus 999 ns, the longest span duration32 can count.
    const uint64_t span = rng() % (uint64_t{1} << 31) * 1000 + rng() % 1000;
    ASSERT_EQ(sw_tools_duration(from, from + span), duration32(from, from + span)) << span;

    // Ends within -2^30 to 2^30 - 1 keep b - a inside int32, and t from 0 to 4096 keeps the result
    // between them.
    const int32_t a = below(int64_t{1} << 31) - (1 << 30);
    const int32_t b = below(int64_t{1} << 31) - (1 << 30);
    const int32_t t = below(4097);
    ASSERT_EQ(sw_tools_lerp(a, b, t), lerp32(a, b, t)) << a << " " << b << " " << t;

    // Staying below 2^19 keeps v * 4096 and r * 4096 in int32 for score32. The extra random shift
    // makes small values frequent.
    const int32_t r = below(1 << 19) >> below(19);
    const int32_t v = below(1 << 19) >> below(19);
    const int32_t k = below(4) + 1;
    if (r > 0) {
      ASSERT_EQ(sw_tools_get_score(v, r, k), score32(v, r, k)) << v << " " << r << " " << k;
    }

    // Positions from -500 to 499 limit a gap to 999, so the Q10 squared sum in distance32 is at
    // most 2 * 999^2 * 1024 = 2043906048 and still fits in int32.
    const ix_rect ra = {below(1000) - 500, below(1000) - 500, static_cast<uint32_t>(below(200)),
                        static_cast<uint32_t>(below(200))};
    const ix_rect rb = {below(1000) - 500, below(1000) - 500, static_cast<uint32_t>(below(200)),
                        static_cast<uint32_t>(below(200))};
    ASSERT_EQ(sw_tools_get_distance(&ra, &rb), distance32(ra, rb))
        << ra.x << "," << ra.y << " " << rb.x << "," << rb.y;

    // From -2^19 to 2^19 - 1, exactly the range whose product with 4096 fits. Levels run from -4
    // to 35, so negative counts and values halved to nothing are both compared.
    const int32_t len = below(1 << 20) - (1 << 19);
    const int32_t levels = below(40) - 4;
    ASSERT_EQ(sw_tools_downscale(len, levels), downscale32(len, levels)) << len << " " << levels;
  }
}

// ---- image tools ---------------------------------------------------------

using Image = ix::ImagePtr;
using Art = std::vector<std::string>;

// Mono binary mask from rows of '#' (set) and '.' placed at (x, y).
Image mask_from_art(const Art &rows, int32_t x = 0, int32_t y = 0, uint64_t time = 77) {
  // The first row sets the width and the stride, so the rows must all have its length; a shorter
  // one would shift the pixels after it.
  const size_t w = rows.empty() ? 0 : rows[0].size();
  std::vector<uint8_t> data;
  for (const std::string &row : rows) {
    for (char c : row) {
      data.push_back(c == '#' ? 255 : 0);
    }
  }
  Image img(ix_image_import(time, IX_FORMAT_MONO, IX_TYPE_BINARY, static_cast<uint32_t>(w),
                            static_cast<uint32_t>(rows.size()), data.data(), w));
  ix_image_move(img.get(), x, y);
  return img;
}

Image filled_mask(uint32_t w, uint32_t h, uint32_t set_rows) {
  Image img(ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, 0));
  // Filling whole rows from the top makes the expected area w * set_rows. Zero rows give an empty
  // rectangle that sets nothing.
  const ix_rect r = {0, 0, w, set_rows};
  ix_image_set_rect(img.get(), 0, &r, 65536);
  return img;
}

// Reverse of mask_from_art for one channel. Any nonzero level becomes '#', so the level, position
// and time are lost, and tests that care about them check them separately.
Art art_of(const ix_image *img, int32_t ch = 0) {
  const uint32_t w = ix_image_get_width(img);
  const uint32_t h = ix_image_get_height(img);
  std::vector<uint8_t> data(static_cast<size_t>(w) * h);
  EXPECT_EQ(ix_image_export(img, ch, data.data(), w), 1);
  Art rows(h, std::string(w, '.'));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      rows[y][x] = data[y * w + x] != 0 ? '#' : '.';
    }
  }
  return rows;
}

void expect_rect(const ix_rect &r, int32_t x, int32_t y, uint32_t w, uint32_t h) {
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  EXPECT_EQ(r.width, w);
  EXPECT_EQ(r.height, h);
}

TEST(PixelArea, CountsSetPixelsThroughQ12Mean) {
  // The area is recovered from the mean, so it is exact only where the mean has an exact Q12 form.
  // 25 of 64 rows give 1600 / 4096 and hence 1600; a completely set image has a mean of 1.0.
  struct Case {
    uint32_t w, h, set_rows;
    int32_t want;
  } cases[] = {
      {10, 10, 10, 100},           {10, 10, 5, 50},           {10, 10, 0, 0},
      {64, 64, 25, 1600},          // mean exactly 1600 / 4096
      {1024, 1024, 1024, 1048576}, // 2^20 pixels: beyond a 32-bit area x 4096
      {1920, 1080, 1080, 2073600}, {1920, 1080, 270, 518400},
  };
  for (const Case &c : cases) {
    Image img = filled_mask(c.w, c.h, c.set_rows);
    EXPECT_EQ(sw_tools_get_pixel_area(img.get()), c.want) << c.w << "x" << c.h;
  }
  // One set pixel in 200 x 100 is below the Q12 mean's resolution.
  Image one = filled_mask(200, 100, 0);
  // The mean is 1 / 20000, or 0.2 Q12 steps, which rounds to 0. An area of 0 therefore does not
  // prove that a mask is empty.
  ix_image_set_pixel_c(one.get(), 0, 17, 3, 65536);
  EXPECT_EQ(sw_tools_get_pixel_area(one.get()), 0);
  EXPECT_EQ(sw_tools_get_pixel_area(nullptr), 0);
}

TEST(PixelArea, MaxOverImages) {
  Image full = filled_mask(10, 10, 10);
  Image half = filled_mask(10, 10, 5);
  // A null entry counts as area 0 and does not end the search, so the full mask behind it is still
  // found. Starting at images + 1 with a count of 1 sees only the null.
  ix_image *const images[] = {half.get(), nullptr, full.get(), half.get()};
  EXPECT_EQ(sw_tools_get_pixel_area_max(images, 4), 100);
  EXPECT_EQ(sw_tools_get_pixel_area_max(images, 2), 50);
  EXPECT_EQ(sw_tools_get_pixel_area_max(images + 1, 1), 0);
  EXPECT_EQ(sw_tools_get_pixel_area_max(images, 0), 0);
  EXPECT_EQ(sw_tools_get_pixel_area_max(images, -3), 0);
  EXPECT_EQ(sw_tools_get_pixel_area_max(nullptr, 4), 0);
}

TEST(Centroid, Q12FramePixels) {
  // Pixel indexes are averaged without a half-pixel offset: columns 3 and 4 give 3.5 and row 1
  // gives exactly 1.
  const Art art = {
      ".....",
      "...##",
      ".....",
  };
  Image img = mask_from_art(art);
  ix_point c = {0, 0};
  sw_tools_get_centroid(img.get(), &c);
  EXPECT_EQ(c.x, 3 * 4096 + 2048);
  EXPECT_EQ(c.y, 4096);

  // Moving the image shifts the centroid by whole pixels, so the fraction must stay the same for
  // negative positions too.
  for (const ix_point shift : {ix_point{17, -5}, ix_point{-300, 1000}}) {
    Image moved = mask_from_art(art, shift.x, shift.y);
    ix_point m = {0, 0};
    sw_tools_get_centroid(moved.get(), &m);
    EXPECT_EQ(m.x, c.x + shift.x * 4096);
    EXPECT_EQ(m.y, c.y + shift.y * 4096);
  }

  // Thirds: (0 + 1 + 1) / 3 rounds to 2731 in Q12.
  Image third = mask_from_art({"##", ".#"}, 4, 0);
  sw_tools_get_centroid(third.get(), &c);
  EXPECT_EQ(c.x, 4 * 4096 + 2731);
  EXPECT_EQ(c.y, 1365);

  // A position whose Q12 form does not fit in int32 saturates.
  Image far = mask_from_art({"#"}, 600000, -600000);
  // 600000 * 4096 = 2457600000 is beyond int32 in both directions.
  sw_tools_get_centroid(far.get(), &c);
  EXPECT_EQ(c.x, kMax);
  EXPECT_EQ(c.y, kMin);
}

TEST(Centroid, LeavesOutputAloneWithoutSetPixels) {
  Image empty = mask_from_art({"...", "..."}, 3, 3);
  // Arbitrary start values show that nothing is written when there is no centroid, so a caller has
  // to set the point before the call.
  ix_point c = {1234, -5678};
  sw_tools_get_centroid(empty.get(), &c);
  sw_tools_get_centroid(nullptr, &c);
  EXPECT_EQ(c.x, 1234);
  EXPECT_EQ(c.y, -5678);
  sw_tools_get_centroid(empty.get(), nullptr);
}

TEST(Tighten, CutsToBoxWithBalancedMargins) {
  // Margins present on both sides are removed first; what is left on one side goes only if it
  // exceeds a quarter of the image: 3 of 13 columns stay, 4 of 14 go. In the last case 3 rows lie
  // above the box and 4 below, so 3 go on each side and the odd row stays, giving height 6 for a
  // box of 5. Across, 2 and 12 columns leave 10 over, which are cut.
  struct Case {
    const char *name;
    Art art;
    ix_rect want; // frame rectangle of the result; the source lies at (100, 50)
  } cases[] = {
      {"box at left edge, 20 px slack right: leftover over a quarter is cut",
       {std::string(10, '#') + std::string(20, '.'), std::string(10, '#') + std::string(20, '.')},
       {100, 50, 10, 2}},
      {"box at right edge: left leftover cut",
       {std::string(20, '.') + std::string(10, '#')},
       {120, 50, 10, 1}},
      {"leftover of a quarter is kept",
       {std::string(10, '#') + "...", std::string(10, '#') + "..."},
       {100, 50, 13, 2}},
      {"leftover just over a quarter is cut",
       {std::string(10, '#') + "....", std::string(10, '#') + "...."},
       {100, 50, 10, 2}},
      {"centred box keeps equal margins",
       {"..........", "..........", "....##....", "....##....", "..........", ".........."},
       {104, 52, 2, 2}},
      {"balanced margins; a one-sided leftover within a quarter stays",
       {"....................", "....................", "....................",
        "..######............", "..######............", "..######............",
        "..######............", "..######............", "....................",
        "....................", "....................", "...................."},
       {102, 53, 6, 6}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Image img = mask_from_art(c.art, 100, 50, 999);
    const int32_t area = sw_tools_get_pixel_area(img.get());
    // Ownership is released first so that just `out` deletes what the handle points to afterwards,
    // whether or not the call replaced it.
    ix_image *handle = img.release();
    sw_tools_tighten_around_object(&handle);
    Image out(handle);
    const ix_rect r = ix_image_get_rect(out.get());
    expect_rect(r, c.want.x, c.want.y, c.want.width, c.want.height);
    EXPECT_EQ(ix_image_get_time(out.get()), 999u);
    EXPECT_EQ(ix_image_get_type_c(out.get(), 0), IX_TYPE_BINARY);
    // Equal area before and after shows that the cut lost no set pixel.
    EXPECT_EQ(sw_tools_get_pixel_area(out.get()), area);
    // The content is the source's pixels under the cut rectangle.
    const Art got = art_of(out.get());
    for (uint32_t y = 0; y < r.height; ++y) {
      // The source lies at (100, 50), so subtracting that turns the frame position of the result
      // into row and column indexes of the source art.
      EXPECT_EQ(got[y], c.art[static_cast<size_t>(r.y - 50) + y].substr(
                            static_cast<size_t>(r.x - 100), r.width));
    }
  }
}

TEST(Tighten, LeavesImageAloneWithoutSlackOrObject) {
  const Art untouched[] = {
      {"#####", "#####", "#####"},              // box fills the image
      {"......", ".####.", ".####.", "......"}, // 2 px of slack each way
      {"....", "...."},                         // no set pixel
  };
  for (const Art &art : untouched) {
    SCOPED_TRACE(art[0]);
    Image img = mask_from_art(art, 7, 8);
    // get() instead of release(): these inputs must come back as the very same pointer, so img
    // stays the owner.
    ix_image *handle = img.get();
    sw_tools_tighten_around_object(&handle);
    EXPECT_EQ(handle, img.get());
    expect_rect(ix_image_get_rect(handle), 7, 8, ix_image_get_width(img.get()),
                ix_image_get_height(img.get()));
  }
  ix_image *null_image = nullptr;
  sw_tools_tighten_around_object(&null_image);
  EXPECT_EQ(null_image, nullptr);
  sw_tools_tighten_around_object(nullptr);
}

TEST(Tighten, SlackInOneDirectionAlsoTightensTheOther) {
  // 7 px of horizontal slack triggers the cut; the 2 px of vertical slack
  // (one row above, one below) are balanced away as well.
  Image img = mask_from_art({"........", "#.......", "........"}, 7, 8);
  ix_image *handle = img.release();
  sw_tools_tighten_around_object(&handle);
  Image out(handle);
  // The pixel sits in column 0, so x stays 7, and in row 1, so y becomes 8 + 1.
  expect_rect(ix_image_get_rect(out.get()), 7, 9, 1, 1);
  EXPECT_EQ(art_of(out.get()), Art({"#"}));
}

TEST(Merge, UnionOfDisjointMasksOnCommonRectangle) {
  // The first mask covers columns 2 to 4 and rows 1 to 2, the second columns 6 to 7 and rows 3 to
  // 4. Their common rectangle is therefore 6 by 4 at (2, 1), with the uncovered part unset. The
  // expected time 500 belongs to the first argument.
  Image a = mask_from_art({"##.", "#.."}, 2, 1, 500);
  Image b = mask_from_art({".#", "##"}, 6, 3, 600);
  Image out(sw_tools_merge_images(a.get(), b.get()));
  ASSERT_NE(out, nullptr);
  expect_rect(ix_image_get_rect(out.get()), 2, 1, 6, 4);
  EXPECT_EQ(ix_image_get_format(out.get()), IX_FORMAT_MONO);
  EXPECT_EQ(ix_image_get_type_c(out.get(), 0), IX_TYPE_BINARY);
  EXPECT_EQ(ix_image_get_time(out.get()), 500u);
  EXPECT_EQ(art_of(out.get()), Art({
                                   "##....",
                                   "#.....",
                                   ".....#",
                                   "....##",
                               }));
  // Inputs are unchanged.
  EXPECT_EQ(art_of(a.get()), Art({"##.", "#.."}));
  expect_rect(ix_image_get_rect(b.get()), 6, 3, 2, 2);
}

TEST(Merge, OverlappingAndNestedMasks) {
  Image a = mask_from_art({"###", "#.#", "###"}, -1, -1);
  Image b = mask_from_art({"#..", ".#.", "..#"}, 0, 0);
  // The mask lying further up and left is passed second, so the result's corner has to be the
  // minimum of both positions and not that of the first argument.
  Image out(sw_tools_merge_images(b.get(), a.get()));
  ASSERT_NE(out, nullptr);
  expect_rect(ix_image_get_rect(out.get()), -1, -1, 4, 4);
  EXPECT_EQ(art_of(out.get()), Art({
                                   "###.",
                                   "###.",
                                   "###.",
                                   "...#",
                               }));
  // A single pixel at (0, 0) falls in the hole of the ring at (-1, -1) and fills it without
  // growing the rectangle.
  Image inner = mask_from_art({"#"}, 0, 0);
  Image nested(sw_tools_merge_images(inner.get(), a.get()));
  expect_rect(ix_image_get_rect(nested.get()), -1, -1, 3, 3);
  EXPECT_EQ(art_of(nested.get()), Art({"###", "###", "###"}));
}

TEST(Merge, RefusesNonMonoAndMismatchedFormats) {
  Image mono = mask_from_art({"#"});
  Image triple(ix_image_create(0, IX_FORMAT_TRIPLE, IX_TYPE_UINT8, 2, 2, 0));
  // Equal formats are not enough: two TRIPLE images match each other and are still refused.
  EXPECT_EQ(sw_tools_merge_images(triple.get(), triple.get()), nullptr);
  EXPECT_EQ(sw_tools_merge_images(mono.get(), triple.get()), nullptr);
  EXPECT_EQ(sw_tools_merge_images(triple.get(), mono.get()), nullptr);
  EXPECT_EQ(sw_tools_merge_images(mono.get(), nullptr), nullptr);
  EXPECT_EQ(sw_tools_merge_images(nullptr, mono.get()), nullptr);
}

TEST(AlignRects, MovesLeastAmount) {
  // The axes are handled separately and the size never changes. A narrower rectangle moves inside
  // the target: x = 500 with width 4 becomes 10 - 4 = 6. A wider one moves until it covers the
  // target: x = -50 with width 20 becomes 10 - 20 = -10.
  struct Case {
    const char *name;
    ix_rect r, target, want;
  } cases[] = {
      {"equal", {3, 4, 10, 8}, {3, 4, 10, 8}, {3, 4, 10, 8}},
      {"narrower, partly left and above", {-3, -2, 4, 4}, {0, 0, 10, 10}, {0, 0, 4, 4}},
      {"narrower, partly right and below", {8, 9, 4, 4}, {0, 0, 10, 10}, {6, 6, 4, 4}},
      {"narrower, inside", {2, 3, 4, 4}, {0, 0, 10, 10}, {2, 3, 4, 4}},
      {"narrower, far away", {500, -500, 4, 4}, {0, 0, 10, 10}, {6, 0, 4, 4}},
      {"same size, shifted", {3, -3, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}},
      {"wider, already covering", {-5, -1, 20, 12}, {0, 0, 10, 10}, {-5, -1, 20, 12}},
      {"wider, right of target", {2, 4, 20, 12}, {0, 0, 10, 10}, {0, 0, 20, 12}},
      {"wider, far left and above", {-50, -40, 20, 12}, {0, 0, 10, 10}, {-10, -2, 20, 12}},
      {"wider in x, narrower in y", {-50, 20, 20, 2}, {0, 0, 10, 10}, {-10, 8, 20, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ix_rect r = c.r;
    sw_tools_align_rects(&r, &c.target);
    expect_rect(r, c.want.x, c.want.y, c.want.width, c.want.height);
  }
  ix_rect r = {1, 2, 3, 4};
  sw_tools_align_rects(&r, nullptr);
  expect_rect(r, 1, 2, 3, 4);
  sw_tools_align_rects(nullptr, &r);
}

TEST(Hybrid, ChannelsShowImageAndMask) {
  // Grey source: every nonzero level counts as set.
  const uint8_t grey[] = {0, 1, 200, 0, 255, 0, 0, 0, 3};
  Image image(ix_image_import(4242, IX_FORMAT_MONO, IX_TYPE_UINT8, 3, 3, grey, 3));
  ix_image_move(image.get(), 7, 9);
  Image mask = mask_from_art({"##", "##"}, 9, 10); // reaches one column beyond
  // The result takes its rectangle from the image, not the mask. The image covers columns 7 to 9
  // and the mask 9 to 10, so only the mask's first column shows, in the last column of channel 2.
  Image out(sw_tools_get_hybrid(image.get(), 0, mask.get(), 2));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(ix_image_get_format(out.get()), IX_FORMAT_TRIPLE);
  for (int32_t ch = 0; ch < 3; ++ch) {
    EXPECT_EQ(ix_image_get_type_c(out.get(), ch), IX_TYPE_UINT8);
  }
  expect_rect(ix_image_get_rect(out.get()), 7, 9, 3, 3);
  EXPECT_EQ(ix_image_get_time(out.get()), 4242u);
  EXPECT_EQ(art_of(out.get(), 0), Art({".##", ".#.", "..#"}));
  EXPECT_EQ(art_of(out.get(), 1), Art({"...", "...", "..."}));
  EXPECT_EQ(art_of(out.get(), 2), Art({"...", "..#", "..#"}));
  // art_of treats all nonzero levels alike, so the level needs its own check: a source level of 1
  // must come out as 255.
  EXPECT_EQ(ix_image_get_pixel_c(out.get(), 0, 1, 0), 255);
  EXPECT_EQ(ix_image_get_pixel_c(out.get(), 2, 2, 2), 255);

  // Binary source, both in one channel.
  Image bin = mask_from_art({"#..", "...", "..."}, 7, 9);
  // With both in one channel the result is their union, so drawing the second must not clear the
  // first.
  Image same(sw_tools_get_hybrid(bin.get(), 1, mask.get(), 1));
  EXPECT_EQ(art_of(same.get(), 1), Art({"#..", "..#", "..#"}));
  EXPECT_EQ(art_of(same.get(), 0), Art({"...", "...", "..."}));

  EXPECT_EQ(sw_tools_get_hybrid(nullptr, 0, mask.get(), 2), nullptr);
}

// Reference for the frame's bound on its pieces (what the frame cycle did
// before the segmentation bounded itself): keeps the `limit` images of the
// largest sw_tools_get_pixel_area, of equal areas the earlier, in their order;
// deletes the others and nulls the rest of the array. Returns the new count.
int32_t keep_largest(ix_image **images, int32_t count, int32_t limit) {
  if (images == nullptr || count <= 0)
    return 0;
  limit = std::max(limit, 0);
  // Nothing is dropped here, so the array stays untouched, null entries included, and they count
  // towards the result.
  if (count <= limit)
    return count;
  std::vector<int32_t> order(static_cast<size_t>(count));
  std::iota(order.begin(), order.end(), 0);
  // Areas are measured once, before any image is deleted, and the sort compares these stored
  // values.
  std::vector<int32_t> area(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i)
    area[static_cast<size_t>(i)] = sw_tools_get_pixel_area(images[i]);
  // Strict comparison in a stable sort leaves equal areas in array order. Areas 5 9 9 2 7 rank as
  // indexes 1, 2, 4, 0, 3, so a limit of 3 drops indexes 0 and 3.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return area[static_cast<size_t>(a)] > area[static_cast<size_t>(b)];
  });
  // Dropped slots are set to null by rank, and the loop below then closes the gaps by position.
  // That is how the survivors keep their first order instead of being sorted by size.
  for (size_t r = static_cast<size_t>(limit); r < order.size(); ++r) {
    ix_image_delete(images[order[r]]);
    images[order[r]] = nullptr;
  }
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i)
    if (images[i] != nullptr)
      images[kept++] = images[i];
  for (int32_t i = kept; i < count; ++i)
    images[i] = nullptr;
  return kept;
}

// The largest images stay, in their order; equal areas keep the earlier.
TEST(SwToolsKeepLargest, KeepsTheLargestInTheirOrder) {
  struct Case {
    std::vector<int32_t> areas; // pixels set in a 1-row image of that width
    int32_t limit;
    std::vector<int32_t> kept; // areas left, in order
  };
  const Case cases[] = {
      {{5, 9, 9, 2, 7}, 3, {9, 9, 7}},
      {{4, 4, 4, 4}, 2, {4, 4}},
      {{3, 1, 2}, 5, {3, 1, 2}},
      {{3, 1, 2}, 0, {}},
      {{6, 8}, -1, {}},
  };
  for (const Case &c : cases) {
    std::vector<ix_image *> images;
    for (int32_t a : c.areas) {
      ix_image *img = ix_image_create(0, IX_FORMAT_MONO, IX_TYPE_BINARY, 16, 1, 0);
      // Clearing first makes the rectangle the only source of set pixels. With a width of 16, a
      // set pixels have a mean of exactly 256 * a in Q12, so the areas are not rounded.
      ix_logic_single(img, 0, IX_LOGIC_CLEAR);
      const ix_rect r = {0, 0, static_cast<uint32_t>(a), 1};
      ix_image_set_rect(img, 0, &r, 65536);
      ix_image_move(img, a, 0); // tells the images apart
      images.push_back(img);
    }
    const int32_t n =
        keep_largest(images.data(), static_cast<int32_t>(images.size()), c.limit);
    std::vector<int32_t> kept;
    for (int32_t i = 0; i < n; ++i)
      kept.push_back(sw_tools_get_pixel_area(images[static_cast<size_t>(i)]));
    EXPECT_EQ(kept, c.kept);
    // Slots past the count must be null, or they would still hold pointers to deleted images.
    for (size_t i = static_cast<size_t>(n); i < images.size(); ++i)
      EXPECT_EQ(images[i], nullptr);
    for (int32_t i = 0; i < n; ++i)
      ix_image_delete(images[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(keep_largest(nullptr, 4, 2), 0);
}

// Ranking callback for ix_segment_largest. It must give the same rounded area that keep_largest
// sorts by; ranking by the raw pixel count could keep other pieces. The context pointer is not
// needed.
int64_t area_rank(int64_t pixels, uint32_t width, uint32_t height, void *) {
  return sw_tools_get_pixel_area_of(pixels, width, height);
}

// The pieces of ix_segment followed by keep_largest against
// ix_segment_largest ranked by sw_tools_get_pixel_area_of. Returns the kept
// count; *total receives all pieces.
int32_t expect_same_survivors(const ix_image *mask, int32_t limit, int32_t *total) {
  ix_image **want = nullptr;
  const int32_t n = ix_segment(mask, IX_SEGMENT_CONNECTED, &want, 0);
  *total = n;
  const int32_t m = keep_largest(want, n, limit);
  ix_image **got = nullptr;
  // Starts at an impossible count, so the comparison with n fails if the call does not write it.
  int32_t found = -1;
  const int32_t k =
      ix_segment_largest(mask, IX_SEGMENT_CONNECTED, &got, 0, limit, area_rank, nullptr, &found);
  EXPECT_EQ(found, n);
  EXPECT_EQ(k, m);
  // Stopping at the smaller count lets a count mismatch show up as a failed expectation instead of
  // a read past the kept pieces.
  for (int32_t i = 0; i < std::min(k, m); ++i) {
    const ix_image *a = want[i], *b = got[i];
    EXPECT_EQ(ix_image_get_xpos(b), ix_image_get_xpos(a)) << "piece " << i;
    EXPECT_EQ(ix_image_get_ypos(b), ix_image_get_ypos(a)) << "piece " << i;
    EXPECT_EQ(ix_image_get_time(b), ix_image_get_time(a));
    EXPECT_EQ(ix_image_get_lod(b), ix_image_get_lod(a));
    EXPECT_EQ(ix_image_get_type_c(b, 0), ix_image_get_type_c(a, 0));
    EXPECT_EQ(art_of(b), art_of(a)) << "piece " << i;
  }
  for (int32_t i = 0; i < m; ++i) {
    ix_image_delete(want[i]);
  }
  for (int32_t i = 0; i < k; ++i) {
    ix_image_delete(got[i]);
  }
  // The pieces and the arrays holding them are released separately, and the pieces go first
  // because they are reached through the arrays.
  std::free(want);
  std::free(got);
  return k;
}

// Under and over the bound: random fields near the 8-connected percolation
// density (large sparse pieces whose area is rounded) and blob fields with
// holes (many equal areas), then a fixture where the rounded area and the
// pixel count disagree at the cut.
TEST(SwToolsKeepLargest, BoundedSegmentationMatchesSegmentThenKeepLargest) {
  std::mt19937 rng(17);
  // These count how often rounding changed an area and how often a limit dropped pieces. They are
  // checked after the loop so that the test cannot pass on data that never reached those cases.
  int32_t rounded = 0, cut = 0;
  for (int round = 0; round < 60; ++round) {
    const uint32_t w = 20 + static_cast<uint32_t>(rng() % 220);
    const uint32_t h = 10 + static_cast<uint32_t>(rng() % 160);
    const bool blobs = round % 2 == 1;
    const uint32_t percent = static_cast<uint32_t>(blobs ? 70 + rng() % 30 : 30 + rng() % 30);
    std::vector<uint8_t> data(static_cast<size_t>(w) * h, 0);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Blobs are 4 by 4 blocks on a 6-pixel grid. The 2-pixel gaps keep neighbouring blocks
        // apart even across corners, and the first column of a block is always set, so random
        // holes cannot empty it.
        const bool on = blobs ? (x % 6 < 4 && y % 6 < 4 && (rng() % 100 < percent || x % 6 == 0))
                              : rng() % 100 < percent;
        data[static_cast<size_t>(y) * w + x] = on ? 255 : 0;
      }
    }
    Image mask(ix_image_import(1000 + round, IX_FORMAT_MONO, IX_TYPE_BINARY, w, h, data.data(), w));
    ix_image_move(mask.get(), static_cast<int32_t>(rng() % 400) - 200,
                  static_cast<int32_t>(rng() % 9));
    ix_image **all = nullptr;
    const int32_t n = ix_segment(mask.get(), IX_SEGMENT_CONNECTED, &all, 0);
    ASSERT_GT(n, 0);
    for (int32_t i = 0; i < n; ++i) {
      const ix_image *p = all[i];
      const int32_t area = sw_tools_get_pixel_area(p);
      // The bounded segmentation ranks from a pixel count and a box size without a finished image,
      // so this form has to agree with the one that reads the image.
      ASSERT_EQ(sw_tools_get_pixel_area_of(ix_stat_single(p, 0, IX_STAT_ANY), ix_image_get_width(p),
                                           ix_image_get_height(p)),
                area);
      rounded += area != ix_stat_single(p, 0, IX_STAT_ANY);
      ix_image_delete(all[i]);
    }
    std::free(all);
    // The limits depend on the number of pieces: 0 drops all, n - 1 drops just one, n and n + 7
    // drop none.
    for (const int32_t limit : {0, 1, n / 3, n - 1, n, n + 7}) {
      SCOPED_TRACE(::testing::Message() << "round " << round << ", " << w << "x" << h << ", " << n
                                        << " pieces, limit " << limit);
      int32_t total = 0;
      cut += expect_same_survivors(mask.get(), limit, &total) < total;
      // Failed expectations inside the helper do not end this test. Stopping here keeps one bad
      // case from being repeated for the other limits and rounds.
      if (HasFailure()) {
        return;
      }
    }
  }
  EXPECT_GT(rounded, 0);
  EXPECT_GT(cut, 100);

  // A diagonal of 150 pixels counts 148 (its 150 x 150 box resolves about 3
  // pixels); a row of 149 counts 149 and so is the larger.
  std::vector<uint8_t> data(200 * 160, 0);
  for (size_t i = 0; i < 150; ++i) {
    data[i * 200 + i] = 255;
    // The index stops at 148, so the last step writes the same pixel again and the row has 149.
    // Row 155 is clear of the diagonal's last row 149, so they stay two pieces. For the diagonal,
    // 150 / 22500 is 27.3 Q12 steps, kept as 27, and 27 * 22500 / 4096 = 148.3 gives 148.
    data[155 * 200 + std::min<size_t>(i, 148)] = 255;
  }
  const Image mask(ix_image_import(5, IX_FORMAT_MONO, IX_TYPE_BINARY, 200, 160, data.data(), 200));
  ix_image **all = nullptr;
  ASSERT_EQ(ix_segment(mask.get(), IX_SEGMENT_CONNECTED, &all, 0), 2);
  EXPECT_EQ(sw_tools_get_pixel_area(all[0]), 148);
  EXPECT_EQ(sw_tools_get_pixel_area(all[1]), 149);
  ix_image_delete(all[0]);
  ix_image_delete(all[1]);
  std::free(all);
  int32_t total = 0;
  // With one place left, raw counts would keep the diagonal (150 against 149) but rounded areas
  // keep the row (149 against 148), so a ranking by raw count would show here.
  EXPECT_EQ(expect_same_survivors(mask.get(), 1, &total), 1);
  EXPECT_EQ(total, 2);
}

} // namespace
