#!/usr/bin/env bash
# Builds, then runs one benchmark program under Wine: scripts/bench.sh NAME [ARGS...]
# (NAME as built, e.g. opus_save_bench). Benchmarks print figures; they are
# not tests and CI does not run them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
. "$root/scripts/wine-env.sh"
[ $# -ge 1 ] || { echo "usage: scripts/bench.sh NAME [ARGS...]" >&2; exit 2; }
name=$1; shift
exe=$(find "$build" -name "$name.exe" -print -quit)
[ -n "$exe" ] || { echo "bench: $name.exe was not built" >&2; exit 1; }
wine_start
wine "$exe" "$@"
