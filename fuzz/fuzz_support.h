// Shared by the fuzz targets: the invariant check, the integer picker, the
// silent log reporter and the entry points' scaffolding.
#ifndef SHARDWATCH_FUZZ_SUPPORT_H
#define SHARDWATCH_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "logger.h"

// Aborts (a finding for libFuzzer) when an invariant does not hold.
#define FUZZ_CHECK(cond)                                                                           \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond);          \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)

// A logger_reporter that formats every message (so bad format arguments
// still run under the sanitizers) but prints none.
inline void quiet_reporter(int32_t, const char *file, const char *function, int32_t,
                           const char *format, ...) {
  FUZZ_CHECK(file != nullptr && function != nullptr && format != nullptr);
  char buf[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
}

// For LLVMFuzzerInitialize: every log message formatted, none printed.
inline void quiet_logging() {
  logger_reporter = quiet_reporter;
  logger_level = LOGGER_DEBUG;
  logger_backtrace = 0;
}

// The body of LLVMFuzzerTestOneInput for a target whose input drives one
// Run(in).run(). Inputs above max_input bytes are skipped: the fuzzer is to
// explore the logic, not the input's size.
template <typename Run> int run_input(const uint8_t *data, size_t size, size_t max_input) {
  if (size > max_input) {
    return 0;
  }
  FuzzedDataProvider in(data, size);
  Run run(in);
  run.run();
  return 0;
}

// The two entry points of a target whose input drives one Run(in).run(),
// logging quietly.
#define FUZZ_ENTRY_POINTS(Run, max_input)                                                          \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) {                                           \
    quiet_logging();                                                                               \
    return 0;                                                                                      \
  }                                                                                                \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {                        \
    return run_input<Run>(data, size, max_input);                                                  \
  }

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
