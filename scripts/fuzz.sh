#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build-fuzz/, replays
# the saved regression inputs, then fuzzes each target (every
# fuzz/fuzz_*.cpp) for SECONDS (default 30) from its seed corpus with JOBS
# workers (default 1). A finding does not stop the run: every regression
# input is replayed, fuzzing goes on past a crash, and the end lists every
# failing input and every new finding. Exits nonzero when there was any.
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
findings=()
for src in "$root"/fuzz/fuzz_*.cpp; do
  target=$(basename "$src" .cpp)
  bin=$build/$target
  regress=$root/fuzz/regressions/$target
  if [ -d "$regress" ] && [ -n "$(ls -A "$regress")" ]; then
    echo "== $target: regression inputs"
    for input in "$regress"/*; do
      "$bin" -runs=1 "$input" >/dev/null 2>&1 || findings+=("$target: regression $input fails")
    done
  fi
  # Found inputs go to a scratch corpus; the seeds in fuzz/corpus stay small.
  # Each run has its own artifact folder, so that only its findings are listed.
  work=$(mktemp -d)
  mkdir -p "$build/artifacts/$target"
  artifacts=$(mktemp -d "$build/artifacts/$target/run.XXXXXX")
  corpus=$root/fuzz/corpus/$target
  mkdir -p "$corpus"
  echo "== $target: fuzzing for ${seconds}s (jobs: $jobs)"
  # Fork mode with ignored crashes keeps fuzzing after a finding; the
  # artifacts are collected below.
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=1024
        -max_len=16384 -print_final_stats=1 -artifact_prefix="$artifacts/"
        -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  "$bin" "${args[@]}" "$work" "$corpus" > "$artifacts/log.txt" 2>&1 ||
    findings+=("$target: fuzzer exited with status $? (log: $artifacts/log.txt)")
  grep -E '^(#[0-9]+|INFO: fuzzed|stat::|.*DONE)' "$artifacts/log.txt" | tail -n 3 || true
  for a in "$artifacts"/crash-* "$artifacts"/timeout-* "$artifacts"/oom-* "$artifacts"/leak-*; do
    [ -e "$a" ] && findings+=("$target: finding $a")
  done
  rm -rf "$work"
done
if [ ${#findings[@]} -gt 0 ]; then
  echo "== ${#findings[@]} finding(s):"
  printf '  %s\n' "${findings[@]}"
  exit 1
fi
echo "== no findings"
