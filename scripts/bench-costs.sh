#!/usr/bin/env bash
# How the costs grow with the input: long tag lists through the plug-in's
# exports, downloads of unknown and of announced size, gzip decoding against
# zlib alone, and the size query of a picture whose header declares
# 16,000 x 16,000 pixels. Extra arguments pick parts: picture gzip download tags.
# The program runs from a portable installation laid out in
# build/bench-data/costs (the plug-in and the stand-in libraries beside it);
# the loopback server of scripts/http-test-server.py serves the downloads.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
. "$root/scripts/wine-env.sh"
exe=$(find "$build" -path "$build/bench-data" -prune -o -name opus_costs_bench.exe -print -quit)
[ -n "$exe" ] || { echo "bench-costs: opus_costs_bench.exe was not built" >&2; exit 1; }
install="$build/bench-data/costs"
mkdir -p "$install"
cp "$exe" "$build"/host/*.dll "$install/"
touch "$install/Portable.dat"
cp "$root/tests/data/stereo.opus" "$install/sample.opus"

port_file="$install/http-port"
python3 "$root/scripts/http-test-server.py" start --port-file "$port_file" >/dev/null
trap 'python3 "$root/scripts/http-test-server.py" stop --port-file "$port_file"' EXIT
export KL_HTTP_PORT_FILE="Z:$port_file"

wine_start
wine "$install/opus_costs_bench.exe" "$(winepath -w "$install" 2>/dev/null)" "$@"
