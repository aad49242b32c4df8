#!/bin/sh
# Installs what is needed and runs every test: the default and sanitizer builds, the
# Windows cross build under Wine, and a short run of every fuzz target.
set -eu
cd "$(dirname "$0")/.."

./scripts/deps.sh
# The public MCP server the StudioMCP client is checked against, from npm; without the
# registry that one check is skipped.
sh scripts/mcp-reference.sh || echo "the public MCP server is not installed: its check will be skipped" >&2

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
[ "$status" -eq 0 ] || exit "$status"

echo "== fuzz: every target for ${FUZZ_SECONDS:-30}s" >&2
sh scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
