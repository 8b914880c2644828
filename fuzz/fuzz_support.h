// Shared by the fuzz targets: the invariant check and the integer picker.
#ifndef SHARDWATCH_FUZZ_SUPPORT_H
#define SHARDWATCH_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

// Aborts (a finding for libFuzzer) when an invariant does not hold.
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond);          \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// Mostly a value in [lo, hi]; sometimes an extreme one, or the target's own
// special value special(in).
template <typename Special>
int32_t pick_int(FuzzedDataProvider &in, int32_t lo, int32_t hi, const Special &special) {
  switch (in.ConsumeIntegralInRange<int>(0, 15)) {
  case 0:
    return std::numeric_limits<int32_t>::min();
  case 1:
    return std::numeric_limits<int32_t>::max();
  case 2:
    return in.ConsumeIntegral<int32_t>();
  case 3:
    return special(in);
  default:
    return in.ConsumeIntegralInRange<int32_t>(lo, hi);
  }
}

#endif
