#!/usr/bin/env bash
# The tag-save benchmark in one run: makes (once, cached in build/bench-data,
# never committed) a 10-minute and a 1-hour 128 kbit/s stereo file with sox and
# opusenc and a 1 MB cover image, then for each file, with and without the
# cover added, sets the comment-header editor's save (open, change TITLE,
# write the new file; opus_save_bench under Wine) against cp of the same file
# and against TagLib's in-place save (a small native judge built here with
# g++ against libtag1-dev). Prints figures; it is not a test.
# Needs sox, opus-tools, g++, pkg-config and libtag1-dev.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repeat=${REPEAT:-5}

missing=()
for tool in sox opusenc g++ pkg-config winepath; do command -v "$tool" >/dev/null || missing+=("$tool"); done
pkg-config --exists taglib 2>/dev/null || missing+=("libtag1-dev")
[ ${#missing[@]} -eq 0 ] || { echo "bench-save: missing ${missing[*]}" >&2; exit 1; }

"$root/scripts/build.sh" >/dev/null
. "$root/scripts/wine-env.sh"
data="$build/bench-data"
mkdir -p "$data"
exe=$(find "$build" -name opus_save_bench.exe -print -quit)
[ -n "$exe" ] || { echo "bench-save: opus_save_bench.exe was not built" >&2; exit 1; }

# Inputs, made once.
for minutes in 10 60; do
    file="$data/stereo-${minutes}min.opus"
    [ -s "$file" ] && continue
    echo "making $file ..." >&2
    sox -n -r 48000 -b 16 -c 2 -t wav - synth $((minutes * 60)) pinknoise gain -6 |
        opusenc --quiet --bitrate 128 --hard-cbr --comment TITLE=Noise - "$file.part"
    mv "$file.part" "$file"
done
image="$data/cover-1MB.png"
if [ ! -s "$image" ]; then
    python3 - "$image" <<'PY'
import os, struct, sys, zlib
# Random pixels stored without compression: about 1 MB however it is packed.
width, height = 600, 582
rows = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(rows, 0)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
fi
judge="$build/taglib_judge"
if [ ! -x "$judge" ] || [ "$root/Plugins/Input/Opus/bench/taglib_judge.cpp" -nt "$judge" ]; then
    # shellcheck disable=SC2046
    g++ -O2 -std=c++17 -o "$judge" "$root/Plugins/Input/Opus/bench/taglib_judge.cpp" $(pkg-config --cflags --libs taglib)
fi

wine_start
now_us() { echo $(($(date +%s%N) / 1000)); }
best_of() {  # best_of N COMMAND...: the fastest of N runs, in seconds
    local n=$1 best=""
    shift
    for _ in $(seq "$n"); do
        local start end
        start=$(now_us)
        "$@"
        end=$(now_us)
        [ -z "$best" ] || [ $((end - start)) -lt "$best" ] && best=$((end - start))
    done
    awk -v us="$best" 'BEGIN { printf "%.3f", us / 1e6 }'
}

work="$data/work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
declare -A editor_best
printf '%-8s %-7s %8s %8s %6s %8s %9s %8s %10s\n' file cover cp editor x_cp taglib peak_MB tl_MB "editor/cp*"
for minutes in 10 60; do
    file="$data/stereo-${minutes}min.opus"
    for cover in none 1MB; do
        picture=()
        taglib_image=()
        if [ "$cover" = 1MB ]; then
            picture=(--picture "$(winepath -w "$image")")
            taglib_image=("$image")
        fi
        cat "$file" >/dev/null
        cp_s=$(best_of "$repeat" cp "$file" "$work/copy.opus")
        report=$(wine "$exe" "$(winepath -w "$file")" "$(winepath -w "$work/saved.opus")" "${picture[@]}" \
            --repeat "$repeat")
        save_s=$(awk '/^save/ { print $3 }' <<<"$report")
        wine_copy_s=$(awk '/^copy/ { print $3 }' <<<"$report")
        peak=$(awk '/^peak/ { print $4 }' <<<"$report")
        taglib_best=""
        taglib_peak=""
        for _ in $(seq "$repeat"); do
            cp "$file" "$work/taglib.opus"
            read -r seconds rss < <("$judge" "$work/taglib.opus" "${taglib_image[@]}")
            if [ -z "$taglib_best" ] || awk -v a="$seconds" -v b="$taglib_best" 'BEGIN { exit !(a < b) }'; then
                taglib_best=$seconds
            fi
            taglib_peak=$rss
        done
        editor_best[$minutes-$cover]=$save_s
        printf '%-8s %-7s %8s %8s %6s %8s %9s %8s %10s\n' "${minutes}min" "$cover" "$cp_s" "$save_s" \
            "$(awk -v a="$save_s" -v b="$cp_s" 'BEGIN { printf "%.1f", a / b }')" "$taglib_best" "$peak" \
            "$taglib_peak" "$(awk -v a="$save_s" -v b="$wine_copy_s" 'BEGIN { printf "%.1f", a / b }')"
    done
done
for cover in none 1MB; do
    awk -v a="${editor_best[60-$cover]}" -v b="${editor_best[10-$cover]}" -v c="$cover" \
        'BEGIN { printf "scaling 10 -> 60 min, cover %s: %.1fx\n", c, a / b }'
done
echo "Seconds are the best of $repeat runs. x_cp: the editor's save against cp; editor/cp*: against a copy"
echo "through the same readers under Wine; peak_MB: the editor process's peak working set (Wine's own"
echo "share included); tl_MB: TagLib's peak resident set."
