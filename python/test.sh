#!/usr/bin/env bash
# Installs the Python package the way the README does (a fresh venv over
# Debian's packages, pip install --no-build-isolation .) and runs its pytest
# suite. The identity tests compare the binding with the C library that CMake
# built (SHARDWATCH_C_LIBRARY, default build/release/libshardwatch.so).
# Exits with pytest's status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh g++ python3-dev python3-venv python3-pip python3-setuptools python3-wheel \
  python3-pybind11 python3-pytest python3-numpy python3-scipy python3-opencv
venv=build/python-venv
rm -rf "$venv" build/python # a clean build, as on a fresh machine
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/pip" install -q --no-build-isolation .
export SHARDWATCH_C_LIBRARY=${SHARDWATCH_C_LIBRARY:-$PWD/build/release/libshardwatch.so}
[ -f "$SHARDWATCH_C_LIBRARY" ] || { echo "python/test.sh: no $SHARDWATCH_C_LIBRARY" >&2; exit 1; }
PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs python/tests "$@"
