#!/usr/bin/env bash
# How the costs grow with the input: long tag lists through the plug-in's
# exports, downloads of unknown and of announced size, gzip decoding against
# zlib alone, the size query of a picture whose header declares
# 16,000 x 16,000 pixels, and files whose front cover (put in by mutagen) is
# 8.7 and 35 MB, read and tagged through scripts/tag.sh against opusinfo.
# Extra arguments pick parts: picture gzip download tags covers.
# The program runs from a portable installation laid out in
# build/bench-data/costs (the plug-in and the stand-in libraries beside it);
# the loopback server of scripts/http-test-server.py serves the downloads.
# The cover files are made once in build/bench-data (a noise JPEG encoded by
# a small native program against Debian's stb headers); REPEAT (default 5)
# rounds of every command, the median counts.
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

# The parts that the program runs; "covers" is this script's own.
program_parts=() run_covers=0
for part in "$@"; do
  if [ "$part" = covers ]; then run_covers=1; else program_parts+=("$part"); fi
done
if [ $# -eq 0 ]; then run_covers=1; fi
if [ $# -eq 0 ] || [ ${#program_parts[@]} -gt 0 ]; then
  wine "$install/opus_costs_bench.exe" "$(winepath -w "$install" 2>/dev/null)" "${program_parts[@]}"
fi
[ "$run_covers" = 1 ] || exit 0

data="$build/bench-data"
maker="$data/noise_jpeg"
maker_source="$root/Plugins/Input/Opus/bench/noise_jpeg.c"
if [ ! -x "$maker" ] || [ "$maker_source" -nt "$maker" ]; then
  gcc -O2 -o "$maker" "$maker_source"
fi
# name, picture width and height (noise at quality 100: about 4 bytes a pixel)
covers=("none 0" "8.7MB 1460" "35MB 2920")
for entry in "${covers[@]}"; do
  read -r name side <<<"$entry"
  file="$data/cover-$name.opus"
  [ -s "$file" ] && continue
  echo "making $file ..." >&2
  cp "$root/tests/data/stereo.opus" "$file.part"
  image=""
  if [ "$side" -gt 0 ]; then
    image="$data/cover-$name.jpg"
    "$maker" "$image" "$side" "$side"
  fi
  # Debian's python3 carries mutagen (python3-mutagen).
  /usr/bin/python3 - "$file.part" "$side" "$image" <<'PY'
import base64, sys
from mutagen.flac import Picture
from mutagen.oggopus import OggOpus
path, side, image = sys.argv[1], int(sys.argv[2]), sys.argv[3]
audio = OggOpus(path)
audio["ARTIST"] = ["Bench"]
if image:
    picture = Picture()
    picture.type, picture.mime, picture.desc = 3, "image/jpeg", "Front"
    picture.width, picture.height, picture.depth = side, side, 24
    picture.data = open(image, "rb").read()
    audio["METADATA_BLOCK_PICTURE"] = [base64.b64encode(picture.write()).decode("ascii")]
audio.save()
PY
  mv "$file.part" "$file"
done

repeat=${REPEAT:-5}
now_ns() { date +%s%N; }
# Sets a picture onto a fresh copy of the file without a cover.
cover_set() {
  cp "$data/cover-none.opus" "$data/cover-set.opus"
  "$root/scripts/tag.sh" cover-set "$data/cover-set.opus" "$1"
}
trap 'rm -f "$data/cover-set.opus"; python3 "$root/scripts/http-test-server.py" stop --port-file "$port_file"' EXIT
export KL_TAG_NO_BUILD=1  # built above

# Each round runs every command once, so that the load of the machine at one
# moment weighs on every file alike; the median of the rounds counts rather
# than the fastest, since the goals subtract the time without a cover and one
# lucky run of either side would swing the ratio.
declare -A runs
timed() {  # timed KEY COMMAND...: one run of COMMAND, output dropped, its time added to KEY's
  local key=$1 start
  shift
  start=$(now_ns)
  "$@" >/dev/null || { echo "bench-costs: failed: $*" >&2; exit 1; }
  runs[$key]+=" $(($(now_ns) - start))"
}
median() {  # median KEY: in seconds
  printf '%s\n' ${runs[$1]} | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f", t[int((NR + 1) / 2)] / 1e9 }'
}
for _ in $(seq "$repeat"); do
  for entry in "${covers[@]}"; do
    read -r name _ <<<"$entry"
    file="$data/cover-$name.opus"
    timed "get $name" "$root/scripts/tag.sh" get "$file" Artist
    timed "tags $name" "$root/scripts/tag.sh" tags "$file"
    [ "$name" = none ] || timed "set $name" cover_set "$data/cover-$name.jpg"
  done
  timed opusinfo opusinfo "$data/cover-35MB.opus"
done

echo "Front covers put in by mutagen: scripts/tag.sh get FILE Artist, tags FILE and cover-set (onto the file without one)"
printf '  %-8s %12s %8s %8s %10s\n' cover "file bytes" "get s" "tags s" "cover-set s"
declare -A get tags set
for entry in "${covers[@]}"; do
  read -r name _ <<<"$entry"
  get[$name]=$(median "get $name")
  tags[$name]=$(median "tags $name")
  set[$name]=-
  [ "$name" = none ] || set[$name]=$(median "set $name")
  printf '  %-8s %12s %8s %8s %10s\n' "$name" "$(stat -c %s "$data/cover-$name.opus")" "${get[$name]}" "${tags[$name]}" \
    "${set[$name]}"
done
opusinfo_s=$(median opusinfo)
echo "  opusinfo on the 35 MB file: $opusinfo_s s"
awk -v g0="${get[none]}" -v g8="${get[8.7MB]}" -v g35="${get[35MB]}" -v t0="${tags[none]}" -v t8="${tags[8.7MB]}" \
  -v t35="${tags[35MB]}" -v s8="${set[8.7MB]}" -v s35="${set[35MB]}" -v oi="$opusinfo_s" '
  function ratio(what, x, y, goal) { printf "  %-52s %7.2f   (goal: at most about %s)\n", what, (y > 0 ? x / y : 0), goal }
  BEGIN {
    ratio("get: (35 MB - none) / (8.7 MB - none)", g35 - g0, g8 - g0, "6; linear is 4")
    ratio("tags: (35 MB - none) / (8.7 MB - none)", t35 - t0, t8 - t0, "6; linear is 4")
    ratio("cover-set: (35 MB - get none) / (8.7 MB - get none)", s35 - g0, s8 - g0, "6; linear is 4")
    ratio("get 35 MB / opusinfo on it", g35, oi, "10")
  }'
