#!/bin/sh
# What an idle, paired `corvantis host run` costs while it watches Roblox Studio, in three
# cases: the stand-in Studio installed and closed, no Studio at all, and one editor open.
# 300 idle processes run meanwhile, as on a desktop, because the host looks through
# the process list. Each host is measured over IDLE_SECONDS (default 60) from
# /proc/<pid>/stat (user + system time) and /proc/<pid>/status (VmHWM, the peak resident
# size). Budget: 0.1 % of one core and 15 MB. Prints the figures; exits 1 over budget.
#   scripts/idle-cost.sh            (after a build of the default preset)
set -eu
unset CORVANTIS_STUDIO_MCP
cd "$(dirname "$0")/.."
root=$PWD
build="$root/${BUILD_DIR:-build/default}"
bin="$build/corvantis"
service="$build/tools/devservice/corvantis-devservice"
fake="$build/tools/fakestudio/corvantis-fakestudio"
ctl="$build/tools/studioctl/corvantis-studioctl"
secs=${IDLE_SECONDS:-60}
for p in "$bin" "$service" "$fake" "$ctl"; do
  [ -x "$p" ] || { echo "missing $p: build the default preset first" >&2; exit 2; }
done

. scripts/workdir.sh

"$service" --listen 127.0.0.1:0 --interval 1 >"$work/service.out" 2>"$work/service.err" &
pids="$pids $!"
await has_line '^listening on ' "$work/service.out"
origin=$(sed -n 's/^listening on //p' "$work/service.out" | head -n 1)

i=0
while [ "$i" -lt 300 ]; do
  sleep 100000 &
  pids="$pids $!"
  i=$((i + 1))
done

# Runs a command in the folders of one case.
in_case() {
  c=$1
  shift
  env CORVANTIS_STUDIO_HOST_HOME="$work/$c/home" XDG_RUNTIME_DIR="$work/$c/run" \
    APPDATA="$work/$c/roaming" LOCALAPPDATA="$work/$c/local" CORVANTIS_SERVER="$origin" \
    COMPUTERNAME="idle-$c" "$@"
}

studio_open() { in_case "$1" "$bin" host status --json | grep -q '"open": 1'; }

# Starts the host of one case and pairs it; the open case then opens a place in Studio.
start_case() {
  c=$1
  mkdir -p "$work/$c/run"
  chmod 700 "$work/$c/run"
  case $c in
    installed | open) in_case "$c" "$fake" install >/dev/null ;;
  esac
  # Through env, which becomes the host: $! is the host's own process id.
  env CORVANTIS_STUDIO_HOST_HOME="$work/$c/home" XDG_RUNTIME_DIR="$work/$c/run" \
    APPDATA="$work/$c/roaming" LOCALAPPDATA="$work/$c/local" CORVANTIS_SERVER="$origin" \
    COMPUTERNAME="idle-$c" "$bin" host run 2>"$work/$c/host.log" &
  echo $! >"$work/$c/pid"
  pids="$pids $!"
  await in_case "$c" "$bin" host status
  in_case "$c" "$bin" host pair >"$work/$c/pair.out" 2>&1 &
  pair=$!
  await has_line 'Code:' "$work/$c/pair.out"
  code=$(sed -n 's/.*Code: //p' "$work/$c/pair.out" | tr -d '-')
  curl -fsS -X POST "$origin/dev/approve" -d "{\"userCode\":\"$code\",\"robloxUserId\":\"4242\"}" >/dev/null
  wait "$pair"
  if [ "$c" = open ]; then
    in_case "$c" "$fake" sign-in 4242
    in_case "$c" "$ctl" open-place 1818 13058 >/dev/null
    await studio_open "$c"
  fi
}

online() { in_case "$1" "$bin" host status --json | grep -q '"kind": "online"'; }
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
fail=0

# Measures the hosts of the cases given over the same IDLE_SECONDS and prints a line each.
measure() {
  for c in "$@"; do await online "$c"; done
  for c in "$@"; do ticks "$(cat "$work/$c/pid")" >"$work/$c/t0"; done
  sleep "$secs"
  for c in "$@"; do
    pid=$(cat "$work/$c/pid")
    [ -d "/proc/$pid" ] || { echo "$c: the host ended; its log:" >&2; cat "$work/$c/host.log" >&2; exit 1; }
    used=$(($(ticks "$pid") - $(cat "$work/$c/t0")))
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status")
    awk -v c="$c" -v used="$used" -v hz="$hz" -v secs="$secs" -v hwm="$hwm" 'BEGIN {
      ms = used * 1000 / hz; pct = ms / (secs * 1000) * 100; mb = hwm * 1024 / 1000000
      printf "%-10s %10.0f %10.3f %10.1f\n", c, ms, pct, mb
      exit (pct > 0.1 || mb > 15) ? 1 : 0
    }' || fail=1
  done
}

printf '%-10s %10s %10s %10s\n' case cpu-ms cpu-% peak-MB
# A running Studio is one of the places the host looks for an installation, and all cases
# run as one user: the open case's Studio would show the other hosts a Studio. So the
# closed cases are measured first, together, and the open case once they are done.
start_case installed
start_case absent
measure installed absent
start_case open
measure open
[ "$fail" -eq 0 ] || { echo "over budget: at most 0.1 % of one core and 15 MB" >&2; exit 1; }
echo "within budget: at most 0.1 % of one core and 15 MB"
