#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal optimised build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build. Then installs the
# library into a scratch prefix and builds a C host against the installed
# CMake package, cross-builds for soft-float ARM and runs the C hosts there
# under emulation, and replays and briefly runs the fuzz targets. Exits
# non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

run_suite() { # build-dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHARDWATCH_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 | tee ctest.log)
}

echo "== normal build =="
run_suite "$root/build/release" -DSHARDWATCH_BENCH=ON -DSHARDWATCH_TOOLS=ON
echo "== Python package: pip install . in a fresh venv, pytest =="
bash python/test.sh
echo "== ASan + UBSan build =="
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite "$root/build/sanitize" -DSHARDWATCH_SANITIZE=ON

echo "== installed package =="
prefix="$root/build/prefix"
rm -rf "$prefix" "$root/build/consumer"
cmake --install "$root/build/release" --prefix "$prefix" >/dev/null
cmake -S "$root/tests/consumer" -B "$root/build/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$root/build/consumer" -j"$jobs"
"$root/build/consumer/consumer"
PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs shardwatch >/dev/null
echo "== ARM soft-float build, C hosts under emulation =="
bash scripts/armel.sh

echo "== fuzz targets: saved regressions, then 10 s each =="
bash scripts/fuzz.sh 10

# One closing line over both suites: "N passed, N failed".
total=0
for log in "$root/build/release/ctest.log" "$root/build/sanitize/ctest.log"; do
  n=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  total=$((total + ${n:-0}))
done
echo "all suites passed"
echo "tests: $total passed, 0 failed"
