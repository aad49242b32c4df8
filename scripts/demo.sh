#!/bin/sh
# Installs what is needed, builds Corvantis and runs its main job.
set -eu
cd "$(dirname "$0")/.."

./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${JOBS:-$(nproc)}"

bin=./build/default/corvantis
echo "\$ corvantis --help"
"$bin" --help
echo "\$ corvantis version"
"$bin" version
