#!/bin/sh
# Installs every Debian package that building, testing and running Corvantis need.
# This is the only place that lists packages. Safe to run again: it installs only
# what is missing and stays quiet when everything is there.
set -eu

PACKAGES="
  g++
  cmake
  ninja-build
  pkg-config
  git
  ca-certificates
  openssl
  libssl-dev
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libfmt-dev
  libcpp-httplib-dev
  libre2-dev
  clang-16
  libclang-rt-16-dev
  googletest
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libproc2-dev
  libavcodec-dev
  libavutil-dev
  libswscale-dev
  libyuv-dev
  ffmpeg
  libspng-dev
  libturbojpeg0-dev
  libgif-dev
  libnice-dev
  libsrtp2-dev
  coturn
  chromium
  python3-aiortc
  nftables
  iproute2
  clang-16
  libclang-rt-16-dev
  python3
  curl
  g++-mingw-w64-x86-64-posix
  wine
  wine64
  nodejs
  npm
"

# A command that is already there stands for its package: Node.js from another source
# brings its own npm, and Debian's npm package would conflict with it.
provided() {
  case "$1" in
    nodejs) command -v node >/dev/null 2>&1 ;;
    npm) command -v npm >/dev/null 2>&1 ;;
    *) return 1 ;;
  esac
}

missing=""
for p in $PACKAGES; do
  if provided "$p"; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing="$missing $p"
  fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi

echo "Installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
