#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
set -euo pipefail

packages=(
  cmake ninja-build make pkg-config dpkg-dev autoconf automake libtool
  mingw-w64 gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix
  libz-mingw-w64-dev googletest wine wine64 binutils-mingw-w64-x86-64 file
  python3
  # opusinfo and ogginfo judge the files the editor's tests save; sox, opusenc,
  # g++ and TagLib serve the save benchmark (scripts/bench-save.sh).
  opus-tools vorbis-tools sox g++ libtag1-dev
  # mutagen judges the tagging round trip, beside TagLib.
  python3-mutagen
  libstb-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
