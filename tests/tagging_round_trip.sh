#!/bin/bash
# Tagging round trip, judged by tools nobody here wrote: fields and a cover
# set through the plug-in (opushost set, cover-set) must read back the same
# in mutagen and TagLib, opusinfo must find nothing wrong, and the audio must
# decode to the same PCM as before.
# Usage: tagging_round_trip.sh EMULATOR HOST WORK   (run by CTest)
set -euo pipefail
emulator=$1 host=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
data=$here/data
python=/usr/bin/python3   # Debian's, which has python3-mutagen
fail() { echo "round trip: $*" >&2; exit 1; }
run_host() { "$emulator" "$host" "$@"; }

rm -rf "$work"
mkdir -p "$work"
"$here/judges/build-taglib-judge.sh" "$work/../judges/taglib-tags"
taglib="$work/../judges/taglib-tags"

# tagged.opus has tags and a JPEG front cover: the PNG must replace it.
file=$work/round-trip.opus
cp "$data/tagged.opus" "$file"
run_host decode "$file" "$work/before.wav" >/dev/null

# Day 43531 is 2019-03-07.
run_host set "$file" "Artist=A; B;C" "Replay Gain=-6.5" "Peak Level=0.98765" "Date=43531" \
    "Album Artist=Björk 日本" "Name=Björk 日本" "Genre=Pop;Rock" "Track #=7" "Disc #=2" \
    "Comment=ünïcödé ✓ 😀" || fail "opushost set failed"
run_host cover-set "$file" "$data/image-16x8.png" || fail "opushost cover-set failed"

# The plug-in reads its own writing back.
[ "$(run_host get "$file" Artist)" = "A;B;C" ] || fail "Artist reads back as '$(run_host get "$file" Artist)'"
[ "$(run_host get "$file" Name)" = "Björk 日本" ] || fail "Name reads back as '$(run_host get "$file" Name)'"
[ "$(run_host get "$file" Date)" = "43531" ] || fail "Date reads back as '$(run_host get "$file" Date)'"

run_host decode "$file" "$work/after.wav" >/dev/null
cmp -s "$work/before.wav" "$work/after.wav" || fail "the audio decodes differently after the save"

info=$(opusinfo "$file" 2>&1) || { echo "$info"; fail "opusinfo failed"; }
if grep -Eiq 'warning|error' <<<"$info"; then echo "$info"; fail "opusinfo reports a problem"; fi

"$taglib" "$file" "$work/taglib.pic" >"$work/taglib.txt" || fail "TagLib cannot read the file"
"$python" "$here/judges/mutagen_tags.py" "$file" "$work/mutagen.pic" >"$work/mutagen.txt" ||
    fail "mutagen cannot read the file"
diff -u "$work/taglib.txt" "$work/mutagen.txt" || fail "TagLib and mutagen read different tags"
cmp "$work/taglib.pic" "$data/image-16x8.png" || fail "TagLib's front cover is not the PNG's bytes"
cmp "$work/mutagen.pic" "$data/image-16x8.png" || fail "mutagen's front cover is not the PNG's bytes"

# What both read: each value as set, lists as repeated comments in order, the
# old tags that were not touched, and one picture (the old cover is gone).
expected=$(cat <<'LINES'
ALBUM=Test Tones
ALBUM ARTIST=Björk 日本
ALBUMARTIST=Björk 日本
ARTIST=A
ARTIST=B
ARTIST=C
COMMENT=ünïcödé ✓ 😀
DATE=2019-03-07
DISCNUMBER=2
GENRE=Pop
GENRE=Rock
KL_DATE=43531
REPLAYGAIN_TRACK_GAIN=-6.50 dB
REPLAYGAIN_TRACK_PEAK=0.987650
TITLE=Björk 日本
TRACKNUMBER=7
PICTURE type=3 mime=image/png size=16x8 depth=24 bytes=158
LINES
)
got=$(grep -Ev '^(ENCODER|ENCODER_OPTIONS)=' "$work/mutagen.txt")
if [ "$got" != "$expected" ]; then
    diff -u <(echo "$expected") <(echo "$got") || true
    fail "the judges read other tags than were set"
fi

# A bitmap cover is stored as a JPEG the image library encodes; it replaces
# the PNG, and both judges find a complete JPEG file of the bitmap's size.
run_host cover-set "$file" "$data/image-16x8.bmp" || fail "opushost cover-set of a bitmap failed"
for judge in taglib mutagen; do
    if [ $judge = taglib ]; then "$taglib" "$file" "$work/$judge.pic"; else
        "$python" "$here/judges/mutagen_tags.py" "$file" "$work/$judge.pic"; fi >"$work/$judge-bmp.txt"
    [ "$(grep '^PICTURE' "$work/$judge-bmp.txt")" = "PICTURE type=3 mime=image/jpeg size=16x8 depth=24 bytes=$(stat -c %s "$work/$judge.pic")" ] ||
        fail "$judge reads the bitmap cover as: $(grep '^PICTURE' "$work/$judge-bmp.txt")"
    [ "$(od -An -tx1 -N2 "$work/$judge.pic" | tr -d ' ')" = ffd8 ] &&
        [ "$(tail -c 2 "$work/$judge.pic" | od -An -tx1 | tr -d ' ')" = ffd9 ] ||
        fail "$judge's cover from the bitmap is no complete JPEG file"
done
cmp -s "$work/taglib.pic" "$work/mutagen.pic" || fail "TagLib and mutagen read different JPEG covers"
run_host decode "$file" "$work/after-bmp.wav" >/dev/null
cmp -s "$work/before.wav" "$work/after-bmp.wav" || fail "the audio decodes differently after the second save"

echo "round trip: mutagen and TagLib agree with what was set; opusinfo clean; PCM unchanged"
