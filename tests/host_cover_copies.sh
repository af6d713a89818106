#!/bin/bash
# The copies of covers that the plug-in extracts for the host (tags, get
# "Image File", cover-get) are deleted when the verb ends, and when the host
# cannot make a path for a copy it says why. Runs alone: it looks at, and for
# a moment replaces, the image folder that every run of the host shares.
# Usage: host_cover_copies.sh BUILD_DIR WORK   (run by CTest)
set -euo pipefail
export BUILD_DIR=$1
work=$2
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/wine-env.sh"
host=$BUILD_DIR/host/opushost.exe
tagged=$root/tests/data/tagged.opus
fail() { echo "cover copies: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
wine_start
temp=$(wine cmd /c echo %TEMP% | tr -d '\r')
folder="$(winepath -u "$temp" | tr -d '\r')/opushost images"
folder=${folder//\/\//\/}
mkdir -p "$folder"
listing() { ls -A "$folder"; }
before=$(listing)

wine "$host" tags "$tagged" >/dev/null
wine "$host" get "$tagged" "Image File" >/dev/null
wine "$host" cover-get "$tagged" "$work/cover.jpg" >/dev/null
wine "$host" cover-get "$tagged" "$work/cover.png" 2>/dev/null && fail "cover-get onto a misnamed file succeeded"
[ -s "$work/cover.jpg" ] || fail "cover-get wrote no cover"
[ "$(listing)" = "$before" ] || fail "copies were left in $folder: $(diff <(echo "$before") <(listing) | grep '^>')"

# No path can be made for a copy when a file stands where the folder should.
mv "$folder" "$folder.saved"
trap 'rm -f "$folder"; mv "$folder.saved" "$folder"' EXIT
touch "$folder"
rc=0
wine "$host" cover-get "$tagged" "$work/none.jpg" 2>"$work/err" || rc=$?
cat "$work/err"
[ "$rc" = 3 ] || fail "cover-get without an image folder: exit code $rc, expected 3"
grep -q "^opushost: no copy of the cover of $tagged can be made: .*opushost images is not a folder$" "$work/err" ||
  fail "cover-get without an image folder: no word why"
[ ! -e "$work/none.jpg" ] || fail "cover-get without an image folder wrote a file"
echo "cover copies: none left behind; a path that cannot be made is named"
