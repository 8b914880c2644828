#!/usr/bin/env bash
# Installs the build in BUILD into a scratch prefix, moves the prefix away,
# checks that every installed header compiles on its own, and builds and runs
# four C hosts against the moved package, as a user would:
# CMake with the shared and with the static library, pkg-config with the shared
# library and (fully static) with the static one. Each host must link the
# library it asked for. When BUILD holds the tools, shardwatch-track must be
# installed too. Leaves the moved prefix in WORK/prefix. Exits non-zero on any
# failure.
#   tests/consumer/run.sh BUILD WORK
set -euo pipefail
build=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
flags=(-std=c99 -Wall -Wextra -pedantic -Werror)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
cmake --install "$build" --prefix "$work/staging" >/dev/null
mv "$work/staging" "$work/prefix"
prefix=$work/prefix
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig

fail() {
  echo "consumer: $*" >&2
  exit 1
}
# The shared hosts must load the moved library, the static ones no library of ours.
# The listings are read whole before matching: with pipefail, grep -q leaving
# early could break the writer's pipe and turn a match into a failed pipeline.
links_moved() {
  local listing
  listing=$(ldd "$1") || fail "ldd cannot read $1"
  grep -q "libshardwatch.so.* => $prefix/lib/" <<<"$listing" || fail "$1 does not load $prefix/lib/libshardwatch.so"
}
links_none() {
  local listing
  listing=$(readelf -d "$1") || fail "readelf cannot read $1"
  ! grep -q 'NEEDED.*libshardwatch' <<<"$listing" || fail "$1 needs libshardwatch.so"
}

# Every installed header stands on its own, as C99 and as C++, with nothing but
# <prefix>/include on the path.
for h in "$prefix"/include/shardwatch/*.h; do
  inc="#include <shardwatch/$(basename "$h")>"
  src=$(printf "%s\ntypedef int not_empty;\n" "$inc") # C forbids an empty unit
  echo "$src" | "$cc" "${flags[@]}" -fsyntax-only -I"$prefix/include" -x c - ||
    fail "$inc does not compile as C99"
  echo "$src" | "${CXX:-c++}" -std=c++17 -Wall -Wextra -pedantic -Werror -fsyntax-only \
    -I"$prefix/include" -x c++ - || fail "$inc does not compile as C++"
done
echo "consumer: $(ls "$prefix"/include/shardwatch/*.h | wc -l) installed headers compile alone as C99 and C++"

for kind in shared static; do
  dir=$work/cmake-$kind
  static=OFF
  [ "$kind" = static ] && static=ON
  cmake -S "$here" -B "$dir" -DCMAKE_PREFIX_PATH="$prefix" -DCONSUMER_STATIC=$static >/dev/null
  cmake --build "$dir" >/dev/null
  "$dir/consumer"
  if [ "$kind" = shared ]; then links_moved "$dir/consumer"; else links_none "$dir/consumer"; fi
  echo "consumer: CMake, $kind library: ok"
done

read -r -a shared_flags <<<"$(pkg-config --cflags --libs shardwatch)"
"$cc" "${flags[@]}" "$here/main.c" "${shared_flags[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir shardwatch)" -o "$work/pc-shared"
"$work/pc-shared"
links_moved "$work/pc-shared"
echo "consumer: pkg-config, shared library: ok"

read -r -a static_flags <<<"$(pkg-config --static --cflags --libs shardwatch)"
"$cc" "${flags[@]}" -static "$here/main.c" "${static_flags[@]}" -o "$work/pc-static"
"$work/pc-static"
links_none "$work/pc-static"
echo "consumer: pkg-config --static, static executable: ok"

if [ -e "$build/tools/track/shardwatch-track" ]; then
  [ -x "$prefix/bin/shardwatch-track" ] || fail "shardwatch-track is not installed"
  "$prefix/bin/shardwatch-track" --help >/dev/null || fail "the installed shardwatch-track does not run"
  echo "consumer: shardwatch-track installed and runs"
fi
