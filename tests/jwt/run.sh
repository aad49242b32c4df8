#!/bin/sh
# Runs verify.mjs in WORKDIR (default: a folder in the build tree), installing jose there
# with `npm ci` from the lock file first when it is missing or out of date.
# Exit 77 with a reason on standard error when node or npm is not available.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=${1:?usage: run.sh WORKDIR}
command -v node >/dev/null 2>&1 || { echo "node is not installed" >&2; exit 77; }
command -v npm >/dev/null 2>&1 || { echo "npm is not installed" >&2; exit 77; }
mkdir -p "$work"
if ! cmp -s "$here/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/jose" ]; then
  cp "$here/package.json" "$here/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error >&2) || { echo "npm ci failed" >&2; exit 77; }
fi
cp "$here/verify.mjs" "$work/verify.mjs"
exec node "$work/verify.mjs"
