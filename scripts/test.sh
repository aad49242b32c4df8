#!/bin/sh
# Installs what is needed, builds the default and sanitizer builds, and runs every test.
set -eu
cd "$(dirname "$0")/.."

./scripts/deps.sh

jobs="${JOBS:-$(nproc)}"
for preset in default asan; do
  echo "== $preset: configure and build" >&2
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: tests" >&2
  ctest --preset "$preset" -j "$jobs"
done

# The Windows cross build and its tests under Wine, in a fresh prefix each run.
echo "== windows-cross: configure, build and tests under Wine" >&2
rm -rf build/windows-cross/wineprefix
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross -j "$jobs"
status=0
ctest --preset windows-cross || status=$?
WINEPREFIX="$PWD/build/windows-cross/wineprefix" wineserver -k 2>/dev/null || true
exit $status
