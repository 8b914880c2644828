#!/usr/bin/env bash
# Builds the benchmarks (Release at -O2, tests off) in build/bench, runs
# bench_primitives with JSON output into build/bench/primitives.json and
# prints the markdown table of ours next to OpenCV (bench/table.py), then
# runs bench_tracker (the frame cycle on vtest.avi; JSON into
# build/bench/tracker.json).
# Extra arguments go to bench_primitives, e.g. --benchmark_filter=open_.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir="$root/build/bench"
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
  -DSHARDWATCH_BENCH=ON -DSHARDWATCH_TESTS=OFF >/dev/null
cmake --build "$dir" -j"$jobs" --target bench_primitives bench_tracker bench_motion

# Five repetitions of at least 0.2 s each; the table uses their medians.
"$dir/bench/bench_primitives" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 "$@" \
  >"$dir/primitives.json"
echo "wrote $dir/primitives.json" >&2
python3 "$root/bench/table.py" "$dir/primitives.json"

# The frame cycle: one repetition is one pass over the 795 frames with a new
# tracker; five of them. About a minute, plus ~10 s of untimed preparation.
"$dir/bench/bench_tracker" --benchmark_repetitions=5 --benchmark_out_format=json \
  --benchmark_out="$dir/tracker.json"
echo "wrote $dir/tracker.json" >&2

# The motion detector and noise estimate next to MOG2 and filter2D + sum, at
# five frame sizes (bench/README.md, "Motion detector and noise estimate").
"$dir/bench/bench_motion" --benchmark_min_time=0.3 --benchmark_out_format=json \
  --benchmark_out="$dir/motion.json"
echo "wrote $dir/motion.json" >&2
