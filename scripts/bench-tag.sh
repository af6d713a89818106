#!/usr/bin/env bash
# Times changing one tag of a 1-hour 128 kbit/s stereo Ogg Opus file through
# the plug-in's COpusFileInfo against copying the same file (CopyFileW in the
# benchmark program, cp here). The file is made once with sox and opusenc and
# kept in build/bench-data (never committed).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
. "$root/scripts/wine-env.sh"
data="$build/bench-data"
file="$data/hour-128k-cbr.opus"
mkdir -p "$data"
if [ ! -s "$file" ]; then
  command -v sox >/dev/null && command -v opusenc >/dev/null || "$root/scripts/install-packages.sh"
  echo "making $file (one hour of stereo noise at 128 kbit/s; once)"
  # Raw samples: a WAV header on a pipe cannot carry the length.
  sox -q -n -r 48000 -b 16 -c 2 -e signed -t raw - synth 3600 pinknoise pinknoise gain -12 |
    opusenc --quiet --raw --raw-rate 48000 --raw-chan 2 --bitrate 128 --hard-cbr --comment TITLE=Bench \
      - "$file.part"
  mv "$file.part" "$file"
fi
exe=$(find "$build" -name opus_tag_save_bench.exe -print -quit)
[ -n "$exe" ] || { echo "bench-tag: opus_tag_save_bench.exe was not built" >&2; exit 1; }

rm -f "$data/cp-copy.opus"
start=$(date +%s%N)
cp "$file" "$data/cp-copy.opus"
end=$(date +%s%N)
rm -f "$data/cp-copy.opus"
awk -v ns=$((end - start)) 'BEGIN { printf "cp (outside Wine):      %8.3f s\n", ns / 1e9 }'

wine_start
wine "$exe" "$(winepath -w "$file" 2>/dev/null)" "${ROUNDS:-3}"
