#!/usr/bin/env bash
# Builds, then runs the plug-in through the command-line host on a bundled
# sample: its information, then a decode into build/sample.wav.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build

"$root/scripts/build.sh" >/dev/null
host="$build/Plugins/Input/Opus/opushost.exe"
[ -f "$host" ] || { echo "play-sample: $host was not built" >&2; exit 1; }

. "$root/scripts/wine-env.sh"
wine_start
sample="$root/tests/data/stereo.opus"
wine "$host" info "$sample"
wine "$host" decode "$sample" "$build/sample.wav"
