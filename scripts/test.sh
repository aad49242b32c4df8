#!/bin/sh
# Installs what is needed and runs every test: the default and sanitizer builds, the thread
# sanitizer over the concurrent areas, the Windows cross build under Wine, and a short run of
# every fuzz target. Prints how long each stage took, and the total.
set -eu
cd "$(dirname "$0")/.."
. scripts/stages.sh

stage "packages" ./scripts/deps.sh
# The public MCP server the StudioMCP client is checked against, from npm; without the
# registry that one check is skipped.
stage "public MCP server" sh scripts/mcp-reference.sh ||
  echo "the public MCP server is not installed: its check will be skipped" >&2

jobs="${JOBS:-$(nproc)}"
for preset in default asan; do
  stage "$preset: configure" cmake --preset "$preset" >/dev/null || stages_fail
  cache_zero
  stage "$preset: build" cmake --build --preset "$preset" -j "$jobs" || stages_fail
  cache_stats
  stage "$preset: tests" ctest --preset "$preset" -j "$jobs" || stages_fail
done

# ThreadSanitizer over the concurrent areas: the sync primitives, the control channel and its
# server, the daemon, pairing, the service client, the host link, the tunnel router with its
# session routes and writer leases, the StudioMCP client, and the picture scaler and converters
# (their rows run on worker tasks). Only the unit test program is built, with the programs it
# starts (corvantis and the stand-ins under tools/). The test preset sets TSAN_OPTIONS so that a
# race fails its test (halt_on_error=1) and names scripts/tsan.supp, the library reports known
# to be false. Reports go to files here, so that a race in a stand-in the tests start (whose
# exit code and output no test looks at) fails the run too. The reply-size case of the StudioMCP
# client is left out: it parses lines of up to 40 MB, which takes longer than its bound under
# tsan, and checks no concurrency.
stage "tsan: configure" cmake --preset tsan >/dev/null || stages_fail
cache_zero
stage "tsan: build" cmake --build --preset tsan -j "$jobs" --target corvantis_tests || stages_fail
cache_stats
reports="$PWD/build/tsan/reports"
rm -rf "$reports"
mkdir -p "$reports"
status=0
stage "tsan: tests" env TSAN_OPTIONS="log_path=$reports/tsan" ctest --preset tsan -j "$jobs" \
  -R '^(Context|Signal|Chan|Control[A-Za-z]*|Daemon|StudioWatch|Pair[A-Za-z]*|Api[A-Za-z]*|HostLink[A-Za-z]*|StudioMCP[A-Za-z]*|Leases|ViewScale|ViewYuv|Rtc[A-Za-z]*)\.' \
  -E '^StudioMCP\.ReplyLinesAtAndPastTheLimit$' || status=$?
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "-- $f" >&2
    cat "$f" >&2
  done
  echo "ThreadSanitizer reported the races above" >&2
  [ "$status" -ne 0 ] || status=1
fi
[ "$status" -eq 0 ] || stages_fail

# The Windows cross build and its tests under Wine, in a fresh prefix each run. Setting a prefix
# up takes Wine a while, so a new one is made once per Wine version, kept in the user's cache
# folder, and copied for each run.
fresh_wineprefix() {
  prefix="$PWD/build/windows-cross/wineprefix"
  template="${XDG_CACHE_HOME:-$HOME/.cache}/corvantis/wineprefix-$(wine --version | tr -c 'A-Za-z0-9.\n-' _)"
  rm -rf "$prefix"
  mkdir -p "$(dirname "$prefix")"
  if [ ! -d "$template" ]; then
    making="$template.$$"
    rm -rf "$making"
    mkdir -p "$(dirname "$making")"
    WINEPREFIX="$making" WINEDEBUG=-all wineboot --init >/dev/null 2>&1 || true
    WINEPREFIX="$making" wineserver -w 2>/dev/null || true
    if [ -f "$making/system.reg" ]; then
      mv "$making" "$template" 2>/dev/null || rm -rf "$making"
    else
      rm -rf "$making"
    fi
  fi
  # Without a template Wine makes the prefix itself when the tests start.
  [ ! -d "$template" ] || cp -a "$template" "$prefix"
}
stage "windows-cross: configure" cmake --preset windows-cross >/dev/null || stages_fail
cache_zero
stage "windows-cross: build" cmake --build --preset windows-cross -j "$jobs" || stages_fail
cache_stats
stage "windows-cross: Wine prefix" fresh_wineprefix || stages_fail
status=0
stage "windows-cross: tests under Wine" ctest --preset windows-cross || status=$?
WINEPREFIX="$PWD/build/windows-cross/wineprefix" wineserver -k 2>/dev/null || true
[ "$status" -eq 0 ] || stages_fail

cache_zero
stage "fuzz: build" sh scripts/fuzz.sh --build || stages_fail
cache_stats
stage "fuzz: every target for ${FUZZ_SECONDS:-30}s" sh scripts/fuzz.sh "${FUZZ_SECONDS:-30}" || stages_fail

stages_summary
