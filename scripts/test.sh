#!/usr/bin/env bash
# Runs everything: the test suite in a normal optimised build (with the tools
# and benchmarks) and in an AddressSanitizer + UndefinedBehaviorSanitizer
# build; four C hosts against the installed package after its prefix was moved
# (CMake and pkg-config, shared and static) and the README's usage example as
# it stands; the soft-float ARM cross-build with the C hosts under emulation;
# the fuzz targets (saved regressions, then 10 s each).
#
# Quiet: one line per step; a failed step's output in full; every step's
# output in build/test-logs/. The last line is "N passed, M failed", counting
# the tests of the CTest suites and every other step as one; the exit status
# is non-zero when M > 0.
#
# Adding a step is one line:  step NAME command [args...]
# (a CTest suite:             suite NAME BUILD_DIR [CTEST_ARGS...]). JOBS sets
# the parallelism.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$root/build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
passed=0
failed=0
start=$SECONDS

log_of() { echo "$logs/${1//[^A-Za-z0-9_.-]/_}.log"; }

# step NAME command...: runs the command with its output in the step's log.
step() {
  local name=$1 t0=$SECONDS log
  shift
  log=$(log_of "$name")
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    printf 'ok    %-32s %4ds\n' "$name" $((SECONDS - t0))
  else
    failed=$((failed + 1))
    printf 'FAIL  %-32s %4ds  (log: %s)\n' "$name" $((SECONDS - t0)) "${log#"$root"/}"
    cat "$log"
  fi
}

# suite NAME BUILD_DIR [CTEST_ARGS...]: the CTest suite of a build (or the
# part the extra ctest arguments select); each test counts. A failure shows
# every line of the log but those of passed tests.
suite() {
  local name=$1 dir=$2 t0=$SECONDS log status n_pass n_fail
  shift 2
  log=$(log_of "$name")
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "$@") >"$log" 2>&1
  status=$?
  n_pass=$(grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +' "$log")
  n_fail=$(sed -n 's/.*tests passed, \([0-9]*\) tests\{0,1\} failed out of.*/\1/p' "$log" | tail -n 1)
  # No summary (ctest did not run) or a failed run without failed tests: one failure.
  if [ -z "$n_fail" ] || { [ "$status" -ne 0 ] && [ "$n_fail" -eq 0 ]; }; then
    n_fail=$((${n_fail:-0} + 1))
  fi
  passed=$((passed + n_pass))
  failed=$((failed + n_fail))
  if [ "$n_fail" -eq 0 ]; then
    printf 'ok    %-32s %4ds  %d tests\n' "$name" $((SECONDS - t0)) "$n_pass"
  else
    printf 'FAIL  %-32s %4ds  %d passed, %d failed  (log: %s)\n' "$name" $((SECONDS - t0)) \
      "$n_pass" "$n_fail" "${log#"$root"/}"
    grep -vE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +|^ *Start +[0-9]+: ' "$log"
  fi
}

configure_and_build() { # build-dir, extra cmake args...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHARDWATCH_WERROR=ON "$@" &&
    cmake --build "$dir" -j"$jobs"
}

step "dependencies" bash scripts/deps.sh opencv-doc python3-opencv clang-format-16
# The house style (.clang-format: // comments, braces always) over the core, the
# platform layer and the modules, with one pinned clang-format: versions format
# differently.
style_check() {
  local files=(src/*.cpp src/*.h platform/*/*.cpp platform/*/*.h modules/*/*.cpp modules/*/*.h)
  echo "checking ${#files[@]} files"
  clang-format-16 --dry-run --Werror "${files[@]}" || return 1
  # One comment dialect: // (clang-format leaves /* */ as it is).
  ! grep -n '/\*' "${files[@]}"
}
step "style (clang-format-16)" style_check
step "release build" configure_and_build "$root/build/release" -DSHARDWATCH_BENCH=ON \
  -DSHARDWATCH_TOOLS=ON
suite "release tests" "$root/build/release"
step "Python package, pytest" bash python/test.sh
step "sanitize build" configure_and_build "$root/build/sanitize" -DSHARDWATCH_SANITIZE=ON
suite "sanitize tests" "$root/build/sanitize"
# The image primitives again with rows exactly width + padding apart and each
# plane ending its allocation: a read past a row end reaches ASan's redzone
# instead of the 16-byte rounding slack.
tight_stride_build() {
  local dir=$root/build/tight targets
  targets=$(cd tests && ls ix_*_test.cpp | sed 's/\.cpp$//')
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSHARDWATCH_WERROR=ON \
    -DSHARDWATCH_SANITIZE=ON -DSHARDWATCH_TIGHT_STRIDES=ON &&
    cmake --build "$dir" -j"$jobs" --target $targets
}
step "tight-stride sanitize build" tight_stride_build
suite "tight-stride primitive tests" "$root/build/tight" -L primitives
step "installed package, 4 C hosts" bash tests/consumer/run.sh "$root/build/release" \
  "$root/build/package"
step "README usage example" bash tests/consumer/readme.sh "$root/build/package/prefix" \
  "$root/build/package/readme"
step "ARM soft-float, C hosts" bash scripts/armel.sh
step "fuzz: regressions + 10 s each" bash scripts/fuzz.sh 10

echo "total time $((SECONDS - start)) s; logs in ${logs#"$root"/}/"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
