#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, replays
# the saved regression inputs, then fuzzes each target for SECONDS (default
# 30) from its seed corpus. Exits nonzero when a target fails.
#   scripts/fuzz.sh [SECONDS] [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${2:-1}
root=$PWD
build=$root/build-fuzz

bash scripts/deps.sh clang libclang-rt-14-dev
cxx=$(command -v clang++-14 || command -v clang++)
cc=$(command -v clang-14 || command -v clang)
cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in fuzz_ix_ops fuzz_tracker fuzz_motion; do
  bin=$build/$target
  regress=$root/fuzz/regressions/$target
  if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
    echo "== $target: regression inputs"
    "$bin" -runs=1 "$regress"/* || status=1
  fi
  # Found inputs go to a scratch corpus; the seeds in fuzz/corpus stay small.
  work=$(mktemp -d)
  artifacts=$build/artifacts/$target/
  mkdir -p "$artifacts"
  echo "== $target: fuzzing for ${seconds}s (jobs: $jobs)"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024
        -print_final_stats=1 -artifact_prefix="$artifacts")
  if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs" -ignore_crashes=0)
  fi
  "$bin" "${args[@]}" "$work" "$root/fuzz/corpus/$target" || status=1
  rm -rf "$work"
done
exit $status
