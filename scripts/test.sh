#!/usr/bin/env bash
# Builds if needed, then runs every test program under Wine through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh"
. "$root/scripts/wine-env.sh"
wine_start
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" "$@"
