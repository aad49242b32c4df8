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
