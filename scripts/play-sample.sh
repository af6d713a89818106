#!/usr/bin/env bash
# Builds, then runs the plug-in through the command-line host on a bundled
# sample: its stream information, its tags, its cover (copied to
# build/sample-cover.jpg), then a decode into build/sample.wav.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build

"$root/scripts/build.sh" >/dev/null
host="$build/host/opushost.exe"
[ -f "$host" ] || { echo "play-sample: $host was not built" >&2; exit 1; }

. "$root/scripts/wine-env.sh"
wine_start
sample="$root/tests/data/tagged.opus"
echo "== Stream information of tests/data/tagged.opus"
wine "$host" info "$sample"
echo
echo "== Tags"
wine "$host" tags "$sample"
echo
echo "== Cover"
wine "$host" cover-get "$sample" "$build/sample-cover.jpg"
echo
echo "== Decode"
wine "$host" decode "$sample" "$build/sample.wav"
