#!/usr/bin/env bash
# Instructions per frame of shardwatch_analyze on the first FRAMES (default 300) frames of
# vtest.avi (768 x 576; MOG2 masks and noise levels prepared once by the core-events tool):
#   x86-64: callgrind Ir inside shardwatch_analyze (--toggle-collect), divided by FRAMES,
#           Release build (the project's default flags);
#   armel:  soft-float 32-bit ARM guest instructions under qemu-arm (the qemu-insn tool),
#           (count(analyze, FRAMES) - count(import only, FRAMES)) / FRAMES: the same host with
#           and without the analyze call, so decoding the input and importing the images do
#           not count.
# Instruction counts do not move with the machine's load: compare them before and after a
# change. Usage: bash scripts/insn.sh [FRAMES]; ONLY=x86 or ONLY=armel runs one of the two;
# JOBS sets the build's parallel jobs (default: the cores, at most 6).
# Needs valgrind, qemu-user, gcc-arm-linux-gnueabi / g++-arm-linux-gnueabi, python3-opencv.
# SHARED_TOOLS (default ../shared/tools beside the checkout, else /work/shared/tools) holds
# core-events/ and qemu-insn/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
frames=${1:-300}
jobs=$(nproc 2>/dev/null || echo 2)
jobs=${JOBS:-$((jobs > 6 ? 6 : jobs))}
tools=${SHARED_TOOLS:-}
if [ -z "$tools" ]; then
  for t in "$root/../shared/tools" /work/shared/tools; do
    [ -d "$t/qemu-insn" ] && tools=$t && break
  done
fi
[ -n "$tools" ] || { echo "insn.sh: set SHARED_TOOLS to the folder with qemu-insn/" >&2; exit 2; }

raw=${TMPDIR:-/tmp}/core-events-input.$frames.raw
[ -s "$raw" ] || /usr/bin/python3 "$tools/core-events/make_core_input.py" \
  /usr/share/doc/opencv-doc/examples/data/vtest.avi "$raw" 7 "$frames" >/dev/null
incs=(-I include -I include/shardwatch -I platform/ix -I platform/logger)

only=${ONLY:-both}

# x86-64, Release.
if [ "$only" != armel ]; then
x86=$root/build/insn-x86
cmake -S "$root" -B "$x86" -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TESTS=OFF >/dev/null
cmake --build "$x86" -j"$jobs" --target shardwatch_static >"$x86.log" 2>&1 || { cat "$x86.log"; exit 1; }
gcc -std=c99 -O2 "${incs[@]}" bench/insn_host.c "$x86/libshardwatch.a" -lstdc++ -lm -lpthread \
  -o "$x86/insn_host"
valgrind --tool=callgrind --toggle-collect=shardwatch_analyze \
  --callgrind-out-file="$x86/callgrind.out" "$x86/insn_host" "$raw" "$frames" analyze \
  >/dev/null 2>"$x86/callgrind.log"
ir=$(sed -n 's/.*Collected : \([0-9]*\).*/\1/p' "$x86/callgrind.log")
echo "x86-64 callgrind: $((ir / frames)) instructions per frame of shardwatch_analyze" \
  "($frames frames, $ir in all)"
fi
[ "$only" = x86 ] && exit 0

# armel (soft float), Release.
arm=$root/build/insn-armel
cmake -S "$root" -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armel.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TESTS=OFF >/dev/null
cmake --build "$arm" -j"$jobs" --target shardwatch_static >"$arm.log" 2>&1 || { cat "$arm.log"; exit 1; }
arm-linux-gnueabi-gcc -std=c99 -O2 "${incs[@]}" bench/insn_host.c "$arm/libshardwatch.a" \
  -lstdc++ -lm -lpthread -o "$arm/insn_host"
count() {
  bash "$tools/qemu-insn/count.sh" "$arm/insn_host" "$raw" "$frames" "$1" 2>&1 >/dev/null |
    sed -n 's/.*guest instructions: \([0-9]*\).*/\1/p' | tail -n 1
}
full=$(count analyze)
base=$(count import)
echo "armel qemu: $(((full - base) / frames)) guest instructions per frame of shardwatch_analyze" \
  "($frames frames: $full with it, $base without)"
