#!/usr/bin/env bash
# Cross-builds the library for 32-bit ARM without floating-point hardware
# (Debian's armel soft-float toolchain), runs the two C hosts under user-mode
# emulation, and checks that only the creation-time conversions call the
# compiler's float emulation. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)
build=$root/build/armel

bash scripts/deps.sh g++-arm-linux-gnueabi qemu-user
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armel.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DSHARDWATCH_TESTS=OFF -DSHARDWATCH_WERROR=ON >/dev/null
cmake --build "$build" -j"$jobs"

run=(qemu-arm -L /usr/arm-linux-gnueabi)
for host in c_host consumer motion_host motion_identity pipeline_c_host; do
  arm-linux-gnueabi-gcc -std=c99 -O2 -Wall -Wextra -pedantic -Werror -I include \
    "tests/$host/main.c" "$build/libshardwatch.a" \
    -lstdc++ -lpthread -lm -o "$build/$host"
  "${run[@]}" "$build/$host"
done
python3 tests/no_float_in_frame_path.py arm-linux-gnueabi-objdump "$build/libshardwatch.a"
