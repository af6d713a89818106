#!/bin/sh
# Builds the TagLib judge natively (host g++, libtag1-dev) into OUT when it is
# missing or older than its source. Usage: build-taglib-judge.sh OUT
set -eu
src=$(dirname "$0")/taglib_tags.cpp
out=$1
if [ ! -x "$out" ] || [ "$src" -nt "$out" ]; then
    mkdir -p "$(dirname "$out")"
    # shellcheck disable=SC2046
    g++ -std=c++17 -O1 -Wall $(pkg-config --cflags taglib) "$src" -o "$out" $(pkg-config --libs taglib)
fi
