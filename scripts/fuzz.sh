#!/bin/sh
# Builds the libFuzzer targets under fuzz/ with clang-16 and runs each for a while.
#   scripts/fuzz.sh [seconds per target (default 30)] [target ...]
#   scripts/fuzz.sh --long [target ...]
#   scripts/fuzz.sh --build      only builds the targets
# The long form runs each target for a count of inputs instead of a time: $FUZZ_LONG_RUNS,
# at least 1,000,000 (the default).
# Targets default to every fuzz/*_fuzz.cpp. Seeds come from fuzz/corpus/<target>/ (the name
# may leave out "_fuzz"); what the fuzzer learns goes to build/fuzz/corpus/<target>/ (kept
# from run to run, never committed), crashes to build/fuzz/artifacts/. Exits non-zero when
# a target finds a crash.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build_only=""
long=""
secs=0
case "${1:-}" in
  --build)
    build_only=1
    shift
    ;;
  --long)
    long=${FUZZ_LONG_RUNS:-1000000}
    if [ "$long" -lt 1000000 ]; then
      echo "FUZZ_LONG_RUNS must be at least 1000000" >&2
      exit 2
    fi
    shift
    ;;
  *)
    secs=${1:-30}
    [ $# -gt 0 ] && shift
    ;;
esac

sh "$root/scripts/deps.sh"

build="$root/build/fuzz"
# A crash report needs file and line, which line tables (-g1) give at a fraction of the build
# time of full debug information.
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" >/dev/null
cmake --build "$build" -j2
[ -z "$build_only" ] || exit 0

targets="$*"
if [ -z "$targets" ]; then
  for f in "$root"/fuzz/*_fuzz.cpp; do
    targets="$targets $(basename "$f" .cpp)"
  done
fi

mkdir -p "$build/artifacts"
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  seeds=""
  # Seed folders are named after the target, with or without its "_fuzz".
  for d in "$root/fuzz/corpus/$t" "$root/fuzz/corpus/${t%_fuzz}"; do
    if [ -d "$d" ]; then seeds="$seeds $d"; fi
  done
  if [ -n "$long" ]; then
    limit="-runs=$long"
    echo "fuzzing $t for $long inputs" >&2
  else
    limit="-max_total_time=$secs"
    echo "fuzzing $t for ${secs}s" >&2
  fi
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/$t" "$limit" -timeout=10 -rss_limit_mb=2048 -max_len=70000 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$corpus" $seeds
done
