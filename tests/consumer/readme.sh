#!/usr/bin/env bash
# Compiles the C block of README.md's "Using the library" section as it
# stands, against the installed package in PREFIX, runs it and checks that it
# told the story the README promises: an object reported, then ended.
#   tests/consumer/readme.sh PREFIX WORK
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$(cd "$1" && pwd)
work=$2
mkdir -p "$work"
src=$work/readme_example.c
awk '/^## /{in_section = ($0 == "## Using the library")}
     in_section && /^```c$/ && !done {copy = 1; next}
     copy && /^```$/ {copy = 0; done = 1}
     copy {print}' "$root/README.md" >"$src"
[ -s "$src" ] || { echo "readme: no C block in README.md's Using the library" >&2; exit 1; }
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
read -r -a pc <<<"$(pkg-config --cflags --libs shardwatch)"
"${CC:-cc}" -std=c99 -Wall -Wextra -pedantic -Werror "$src" "${pc[@]}" \
  -Wl,-rpath,"$(pkg-config --variable=libdir shardwatch)" -o "$work/readme_example"
"$work/readme_example" >"$work/readme_example.out"
cat "$work/readme_example.out"
grep -q '^object 1: box ' "$work/readme_example.out" && grep -q '^object 1 ended$' "$work/readme_example.out" ||
  { echo "readme: the example did not report and end object 1" >&2; exit 1; }
echo "readme: example compiled from README.md and ran: $(wc -l <"$work/readme_example.out") lines"
