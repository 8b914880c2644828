// fx checked against a double reference over the callers' input ranges, in
// the manner of libfixmath's tests: every sweep reports the largest error in
// output LSBs and asserts a stated bound.
#include "fx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

double clamp_i32(double v, double lo, double hi) {
  return std::min(hi, std::max(lo, v));
}

// Exact log2(x / 2^q) in Q(q) as a double, saturated as fx_log2x saturates.
double ref_log2(int32_t x, int32_t q) {
  const double v = (std::log2(static_cast<double>(x)) - q) * std::ldexp(1.0, q);
  return clamp_i32(v, -INT32_MAX, INT32_MAX);
}

double ref_pow(int32_t x, int32_t qx, int32_t y, int32_t qy) {
  const double v = std::pow(std::ldexp(x, -qx), std::ldexp(y, -qy)) * std::ldexp(1.0, qx);
  return clamp_i32(v, 0.0, INT32_MAX);
}

// True when r is sqrt(n) rounded to nearest: (2r - 1)^2 < 4n < (2r + 1)^2.
// n < 2^61, so every term fits in uint64_t.
bool is_rounded_sqrt(uint64_t n, uint64_t r) {
  const uint64_t n4 = 4 * n;
  if (n4 >= (2 * r + 1) * (2 * r + 1))
    return false;
  return r == 0 || (2 * r - 1) * (2 * r - 1) < n4;
}

// Positive int32 values spread over every octave, plus the ends of each.
std::vector<int32_t> log_spread(uint32_t seed, int per_octave) {
  std::mt19937 rng(seed);
  std::vector<int32_t> v;
  for (int k = 0; k < 31; ++k) {
    const int64_t lo = int64_t{1} << k, hi = (int64_t{1} << (k + 1)) - 1;
    std::uniform_int_distribution<int64_t> d(lo, hi);
    v.push_back(static_cast<int32_t>(lo));
    v.push_back(static_cast<int32_t>(hi));
    for (int i = 0; i < per_octave; ++i)
      v.push_back(static_cast<int32_t>(d(rng)));
  }
  return v;
}

struct ErrorTracker {
  double max_err = 0;
  int32_t worst_x = 0;
  void add(double err, int32_t x) {
    if (err > max_err) {
      max_err = err;
      worst_x = x;
    }
  }
};

// ---- fx_log2x ---------------------------------------------------------------

// Q12 over every x up to 2^22, a stride through the rest of int32, a window
// around every power of two, and every (m << 12) the pyramid-level callers
// form. The error is against the exact value, so rounding to nearest shows as
// at most 0.5 LSB.
TEST(FxLog2, Q12SweepIsRoundedToNearest) {
  ErrorTracker t;
  auto check = [&](int32_t x) { t.add(std::fabs(fx_log2x(x, 12) - ref_log2(x, 12)), x); };
  for (int32_t x = 1; x <= (1 << 22); ++x)
    check(x);
  for (int64_t x = (1 << 22) + 1; x <= INT32_MAX; x += 509)
    check(static_cast<int32_t>(x));
  for (int k = 0; k < 31; ++k)
    for (int32_t d = -64; d <= 64; ++d) {
      const int64_t x = (int64_t{1} << k) + d;
      if (x >= 1 && x <= INT32_MAX)
        check(static_cast<int32_t>(x));
    }
  for (int32_t m = 1; m < (1 << 19); ++m)
    check(m << 12);
  check(INT32_MAX);
  std::printf("fx_log2x q=12: max error %.6f LSB at x=%d\n", t.max_err, t.worst_x);
  EXPECT_LE(t.max_err, 0.5 + 1e-6);
}

// Every q the header allows, including the saturating ones (q >= 27, where
// log2 of a small x does not fit Q(q)): rounded to nearest, so well within
// the 1 LSB bound.
TEST(FxLog2, EveryQWithinOneLsb) {
  const std::vector<int32_t> xs = log_spread(7, 2000);
  for (int32_t q = 0; q <= 30; ++q) {
    ErrorTracker t;
    for (int32_t x : xs)
      t.add(std::fabs(fx_log2x(x, q) - ref_log2(x, q)), x);
    // The internal Q40 log leaves 40 - q guard bits: a value within
    // 2^(q - 40) LSB of a half may round either way.
    EXPECT_LE(t.max_err, 0.5 + std::ldexp(1.0, q - 39) + 1e-6)
        << "q=" << q << " worst x=" << t.worst_x;
    std::printf("fx_log2x q=%d: max error %.6f LSB\n", q, t.max_err);
  }
}

// The pyramid-level callers take (n / 5) * 4096 and keep the integer part:
// it must be floor(log2(n / 5)) for every object size in use.
TEST(FxLog2, IntegerPartOfQ12IsFloorLog2) {
  for (int32_t m = 1; m <= 16000; ++m) {
    int32_t floor_log2 = 0;
    while ((m >> (floor_log2 + 1)) != 0)
      ++floor_log2;
    ASSERT_EQ(fx_log2x(m * 4096, 12) >> 12, floor_log2) << "m=" << m;
  }
}

// ---- fx_powx ----------------------------------------------------------------

// The damping caller: every Q12 ratio in [0, 1] to the power 1365/4096.
TEST(FxPow, CallerRangeQ12ExponentOneThird) {
  ErrorTracker t;
  for (int32_t x = 0; x <= 4096; ++x)
    t.add(std::fabs(fx_powx(x, 12, 1365, 12) - ref_pow(x, 12, 1365, 12)), x);
  std::printf("fx_powx x in [0,4096] Q12, y=1365 Q12: max error %.6f LSB at x=%d\n", t.max_err,
              t.worst_x);
  EXPECT_LE(t.max_err, 0.5 + 1e-6);
}

// Other formats and exponents of a few units, saturation included.
TEST(FxPow, OtherFormatsAndExponents) {
  std::mt19937 rng(11);
  const int32_t qs[] = {0, 8, 12, 16, 24, 30};
  for (int32_t qx : qs) {
    for (int32_t qy : {4, 12, 16}) {
      const int32_t ymax = 4 << qy;
      std::uniform_int_distribution<int32_t> dy(-ymax, ymax);
      ErrorTracker t;
      for (int32_t x : log_spread(static_cast<uint32_t>(qx * 31 + qy), 200)) {
        const int32_t y = dy(rng);
        t.add(std::fabs(fx_powx(x, qx, y, qy) - ref_pow(x, qx, y, qy)), x);
      }
      std::printf("fx_powx qx=%d qy=%d |y|<=4: max error %.6f LSB\n", qx, qy, t.max_err);
      EXPECT_LE(t.max_err, 1.0) << "qx=" << qx << " qy=" << qy << " worst x=" << t.worst_x;
    }
  }
}

TEST(FxPow, EdgeValuesAndRefusals) {
  struct Case {
    int32_t x, qx, y, qy, want;
  };
  const Case cases[] = {
      {0, 12, 1365, 12, 0},                   // 0^y, y > 0
      {0, 12, 0, 12, 4096},                   // 0^0 = 1.0
      {0, 12, -4096, 12, 4096},               // 0^y, y < 0: 1.0 as documented
      {12345, 12, 0, 12, 4096},               // x^0
      {4096, 12, 123456, 12, 4096},           // 1^y
      {2048, 12, -4096, 12, 8192},            // 0.5^-1
      {8192, 12, 8192, 12, 16384},            // 2^2
      {16384, 12, 2048, 12, 8192},            // sqrt(4)
      {1 << 20, 12, 4096 * 8, 12, INT32_MAX}, // 256^8 saturates
      {1, 12, -4096 * 30, 12, INT32_MAX},     // tiny^-big saturates
      {1, 12, 4096, 12, 1},                   // identity on the smallest value
      {1, 12, 8192, 12, 0},                   // below half an LSB
      {INT32_MAX, 0, INT32_MAX, 0, INT32_MAX},
      {-1, 12, 1365, 12, 0},   // refused: x < 0
      {4096, 31, 1365, 12, 0}, // refused: qx
      {4096, 12, 1365, -1, 0}, // refused: qy
  };
  for (const Case &c : cases)
    EXPECT_EQ(fx_powx(c.x, c.qx, c.y, c.qy), c.want)
        << "x=" << c.x << " qx=" << c.qx << " y=" << c.y << " qy=" << c.qy;
}

// Monotone in x for the caller's exponent: a larger moving share never damps
// more.
TEST(FxPow, CallerRangeIsMonotone) {
  int32_t prev = fx_powx(0, 12, 1365, 12);
  for (int32_t x = 1; x <= 4096; ++x) {
    const int32_t cur = fx_powx(x, 12, 1365, 12);
    ASSERT_GE(cur, prev) << "x=" << x;
    prev = cur;
  }
  EXPECT_EQ(prev, 4096);
}

// ---- fx_sqrtx ---------------------------------------------------------------

// Q10 (the distance caller): every x up to 2^24, the two inputs on either
// side of every rounding boundary of the whole output range (r + 1/2 for
// every r the function can return), and a stride through int32. Checked
// exactly in integers and against the double reference (exact here: sqrt of
// an integer below 2^41 is never within 2^-30 of a half).
TEST(FxSqrt, Q10ExactlyRoundedOverInt32) {
  int64_t checked = 0;
  int32_t worst = 0;
  auto check = [&](int64_t x) {
    if (x < 0 || x > INT32_MAX)
      return;
    const int32_t r = fx_sqrtx(static_cast<int32_t>(x), 10);
    const uint64_t n = static_cast<uint64_t>(x) << 10;
    const double ref = std::sqrt(static_cast<double>(n));
    const int32_t err = std::abs(r - static_cast<int32_t>(std::llround(ref)));
    worst = std::max(worst, err);
    if (!is_rounded_sqrt(n, static_cast<uint64_t>(r)))
      ADD_FAILURE() << "x=" << x << " got " << r;
    ++checked;
  };
  for (int64_t x = 0; x <= (1 << 24); ++x)
    check(x);
  // Smallest n rounding up past r is r^2 + r + 1.
  const uint64_t rmax = static_cast<uint64_t>(std::sqrt(static_cast<double>(INT32_MAX) * 1024));
  for (uint64_t r = 0; r <= rmax; ++r) {
    const uint64_t n = r * r + r + 1;
    const int64_t xb = static_cast<int64_t>((n + 1023) / 1024);
    check(xb - 1);
    check(xb);
  }
  for (int64_t x = (1 << 24); x <= INT32_MAX; x += 997)
    check(x);
  check(INT32_MAX);
  std::printf("fx_sqrtx q=10: %lld inputs, max error %d LSB vs rounded double\n",
              static_cast<long long>(checked), worst);
  EXPECT_EQ(worst, 0);
}

TEST(FxSqrt, EveryQExactlyRounded) {
  const std::vector<int32_t> xs = log_spread(3, 3000);
  for (int32_t q = 0; q <= 30; ++q)
    for (int32_t x : xs) {
      const int32_t r = fx_sqrtx(x, q);
      ASSERT_TRUE(is_rounded_sqrt(static_cast<uint64_t>(x) << q, static_cast<uint64_t>(r)))
          << "x=" << x << " q=" << q << " got " << r;
    }
}

// The floor root over the whole uint64 range: r * r <= n < (r + 1)^2 at
// every square, its neighbours and random values, up to UINT64_MAX.
TEST(FxSqrt, FloorRootOfAnyUint64) {
  // In divisions, so that nothing overflows: r <= n / r and n / (r + 1) < r + 1.
  auto floor_root = [](uint64_t n, uint64_t r) {
    return r <= 0xFFFFFFFFu && (r == 0 || r <= n / r) && n / (r + 1) < r + 1;
  };
  std::vector<uint64_t> ns = {0, 1, 2, 3, 4, 5, 8, 9, UINT64_MAX, UINT64_MAX - 1};
  for (uint64_t r : {uint64_t{2}, uint64_t{1000}, uint64_t{65536}, uint64_t{0xFFFFFFFF}}) {
    ns.insert(ns.end(), {r * r - 1, r * r, r * r + 1});
  }
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    ns.push_back(rng() >> (i % 64));
  }
  for (uint64_t n : ns) {
    ASSERT_TRUE(floor_root(n, fx_isqrt64(n))) << n << " gives " << fx_isqrt64(n);
  }
  EXPECT_EQ(0xFFFFFFFFu, fx_isqrt64(UINT64_MAX));
}

// Exact values, saturation and refusals of the two functions of one Q value,
// fx_log2x (refusal: INT32_MIN) and fx_sqrtx (refusal: 0), from one table each.
struct UnaryCase {
  int32_t x, q, want;
};
struct UnaryFunction {
  const char *name;
  int32_t (*f)(int32_t x, int32_t q);
  std::vector<UnaryCase> cases;
};
void PrintTo(const UnaryFunction &u, std::ostream *os) {
  *os << u.name;
}

class FxUnary : public ::testing::TestWithParam<UnaryFunction> {};

TEST_P(FxUnary, ExactValuesAndRefusals) {
  for (const UnaryCase &c : GetParam().cases) {
    EXPECT_EQ(GetParam().f(c.x, c.q), c.want) << "x=" << c.x << " q=" << c.q;
  }
}

const std::vector<UnaryCase> kLog2Cases = {
    {4096, 12, 0},
    {8192, 12, 4096},
    {2048, 12, -4096},
    {1, 12, -12 * 4096},
    {1, 0, 0},
    {INT32_MAX, 0, 31},
    {1, 30, -INT32_MAX},
    {INT32_MAX, 30, (1 << 30) - 1},
    {1 << 30, 30, 0},
    {0, 12, INT32_MIN},
    {-1, 12, INT32_MIN},
    {INT32_MIN, 12, INT32_MIN},
    {4096, -1, INT32_MIN},
    {4096, 31, INT32_MIN},
};
const std::vector<UnaryCase> kSqrtCases = {
    {0, 10, 0},  {1024, 10, 1024},   {4096, 10, 2048},      {25 << 10, 10, 5 << 10},
    {2, 0, 1},   {3, 0, 2},          {INT32_MAX, 0, 46341}, {INT32_MAX, 30, 1518500250},
    {-1, 10, 0}, {INT32_MIN, 10, 0}, {1024, -1, 0},         {1024, 31, 0},
};
INSTANTIATE_TEST_SUITE_P(Functions, FxUnary,
                         ::testing::Values(UnaryFunction{"log2", fx_log2x, kLog2Cases},
                                           UnaryFunction{"sqrt", fx_sqrtx, kSqrtCases}),
                         [](const ::testing::TestParamInfo<UnaryFunction> &p) {
                           return std::string(p.param.name);
                         });

} // namespace
