#!/usr/bin/env bash
# Instructions per frame of shardwatch_motion_apply on vtest.avi (768 x 576), soft-float 32-bit
# ARM guest instructions under qemu-arm (the qemu-insn tool), past the warm-up:
# (count(FRAMES frames) - count(20 frames)) / (FRAMES - 20), FRAMES default 80, for the default
# settings (3 x 3 opening) and for "raw" (no clean-up: the model alone). HASH=1 also prints, for x86-64 and armel, a hash of every mask and
# background under each setting of bench/insn_motion.c (compare two versions of the detector).
# Usage: bash scripts/insn_motion.sh [FRAMES]; JOBS sets the build's parallel jobs (default 3);
# SETTINGS the settings of bench/insn_motion.c counted (default "default raw"; "mixture
# mixture_raw" for the adaptive mixture, method 1).
# Needs qemu-user, gcc-arm-linux-gnueabi / g++-arm-linux-gnueabi, python3-opencv.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
frames=${1:-80}
skip=20
jobs=${JOBS:-3}
tools=${SHARED_TOOLS:-}
if [ -z "$tools" ]; then
  for t in "$root/../shared/tools" /work/shared/tools; do
    [ -d "$t/qemu-insn" ] && tools=$t && break
  done
fi
[ -n "$tools" ] || { echo "insn_motion.sh: set SHARED_TOOLS to the folder with qemu-insn/" >&2; exit 2; }

# The input scripts/insn.sh prepares (300 frames; the host reads the first FRAMES).
raw=${TMPDIR:-/tmp}/core-events-input.300.raw
[ -s "$raw" ] || /usr/bin/python3 "$tools/core-events/make_core_input.py" \
  /usr/share/doc/opencv-doc/examples/data/vtest.avi "$raw" 7 300 >/dev/null
incs=(-I include)

arm=$root/build/insn-armel
cmake -S "$root" -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armel.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TESTS=OFF >/dev/null
cmake --build "$arm" -j"$jobs" --target shardwatch_static >"$arm.log" 2>&1 || { cat "$arm.log"; exit 1; }
arm-linux-gnueabi-gcc -std=c99 -O2 "${incs[@]}" bench/insn_motion.c "$arm/libshardwatch.a" \
  -lstdc++ -lm -lpthread -o "$arm/insn_motion"
count() {
  bash "$tools/qemu-insn/count.sh" "$arm/insn_motion" "$raw" "$1" apply "$2" 2>&1 >/dev/null |
    sed -n 's/.*guest instructions: \([0-9]*\).*/\1/p' | tail -n 1
}
for s in ${SETTINGS:-default raw}; do
  full=$(count "$frames" $s)
  base=$(count $skip $s)
  echo "armel qemu, $s: $(((full - base) / (frames - skip))) guest instructions per frame of" \
    "shardwatch_motion_apply (frames $((skip + 1))..$frames)"
done

if [ "${HASH:-0}" = 1 ]; then
  x86=$root/build/insn-x86
  cmake -S "$root" -B "$x86" -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TESTS=OFF >/dev/null
  cmake --build "$x86" -j"$jobs" --target shardwatch_static >"$x86.log" 2>&1 || { cat "$x86.log"; exit 1; }
  gcc -std=c99 -O2 "${incs[@]}" bench/insn_motion.c "$x86/libshardwatch.a" -lstdc++ -lm \
    -lpthread -o "$x86/insn_motion"
  for s in default noshadow clean raw gain2; do
    echo "x86-64 $("$x86/insn_motion" "$raw" "$frames" hash "$s")"
    echo "armel  $(qemu-arm -L /usr/arm-linux-gnueabi "$arm/insn_motion" "$raw" "$frames" hash "$s")"
  done
fi
