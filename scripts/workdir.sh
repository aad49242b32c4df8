# Sourced by scripts that start several programs: a temporary folder `work` for them, the
# process ids in `pids` ended when the script ends (with anything else still running from
# `work`, such as a detached stand-in Studio), and waiting helpers.
work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  pkill -f "$work/" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Waits (up to 30 s) until the command given succeeds.
await() {
  i=0
  until "$@" >/dev/null 2>&1; do
    i=$((i + 1))
    [ "$i" -le 300 ] || { echo "gave up waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}
has_line() { grep -q "$1" "$2"; }
