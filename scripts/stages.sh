# Stage timings for scripts/test.sh (sourced, POSIX sh): `stage NAME COMMAND...` runs one stage
# and notes how long it took, on the clock and in processor time (the second stays meaningful
# on a busy machine); `stages_summary` prints every stage and the total, and warns when
# the run comes near CI's limit; `stages_fail` prints what ran so far and exits non-zero.
# `cache_zero` and `cache_stats` bracket a build with the compiler cache's hits and misses.

stages_start=$(date +%s)
stages_table=""
# CI stops a run at 90 minutes; past 75 the run is too close to it.
stages_warn_after=${STAGES_WARN_AFTER:-4500}

stages_clock() {
  s=$1
  printf '%dm%02ds' $((s / 60)) $((s % 60))
}

# Whole seconds of processor time that this shell's finished children have used so far, in
# $stages_cpu_now. `times` speaks of the shell that runs it, so it runs here, not in a subshell.
stages_times=$(mktemp)
trap 'rm -f "$stages_times"' EXIT
stages_cpu() {
  times >"$stages_times"
  stages_cpu_now=$(awk 'NR == 2 {
    n = split($0, f, /[ms ]+/); t = 0
    for (i = 1; i + 1 <= n; i += 2) if (f[i] != "") t += f[i] * 60 + f[i + 1]
    printf "%d\n", t }' "$stages_times")
}

stage() {
  stage_name=$1
  shift
  echo "== $stage_name" >&2
  stage_t0=$(date +%s)
  stages_cpu
  stage_c0=$stages_cpu_now
  stage_rc=0
  "$@" || stage_rc=$?
  stage_took=$(($(date +%s) - stage_t0))
  stages_cpu
  stage_cpu=$((stages_cpu_now - stage_c0))
  stage_mark=""
  [ "$stage_rc" -eq 0 ] || stage_mark="  (failed: exit $stage_rc)"
  stage_line=$(printf '%-40s %8s  cpu %8s%s' "$stage_name" "$(stages_clock "$stage_took")" \
    "$(stages_clock "$stage_cpu")" "$stage_mark")
  stages_table="$stages_table$stage_line
"
  echo "== $stage_line" >&2
  return "$stage_rc"
}

stages_summary() {
  total=$(($(date +%s) - stages_start))
  echo "" >&2
  echo "== stage timings" >&2
  printf '%s' "$stages_table" >&2
  stages_cpu
  printf '%-40s %8s  cpu %8s\n' "total" "$(stages_clock "$total")" "$(stages_clock "$stages_cpu_now")" >&2
  if [ "$total" -gt "$stages_warn_after" ]; then
    echo "WARNING: this run took $(stages_clock "$total"), past $(stages_clock "$stages_warn_after");" \
      "CI stops a run at 90 minutes: make the slow stages faster" >&2
  fi
}

stages_fail() {
  stages_summary
  exit 1
}

cache_zero() {
  if command -v ccache >/dev/null 2>&1; then
    ccache --zero-stats >/dev/null 2>&1 || true
  fi
}

cache_stats() {
  if command -v ccache >/dev/null 2>&1; then
    echo "-- compiler cache:" >&2
    ccache --show-stats 2>&1 | sed -n '/Hits\|Misses\|Uncacheable\|Errors\|Cache size/p' >&2 || true
  fi
}
