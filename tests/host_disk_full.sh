#!/bin/bash
# A full disk as a user meets it through scripts/tag.sh: a decode that runs
# out of room deletes its partial WAV file, so does a cover copied out, a tag
# save that finds no room leaves the file as it was, and all say that the
# disk is full.
# Needs a small tmpfs of its own, so root: exit code 77 (skipped) otherwise.
# Usage: host_disk_full.sh BUILD_DIR WORK   (run by CTest)
. "$(dirname "$0")/tag-test.sh"
fail() { echo "disk full: $*" >&2; exit 1; }

if mountpoint -q "$work/disk" 2>/dev/null; then umount "$work/disk"; fi
rm -rf "$work"
mkdir -p "$work/disk"
# 16 KB: room for tagged.opus (12 KB) once, not for its temporary copy.
if ! mount -t tmpfs -o size=16k opushost-disk-full "$work/disk" 2>"$work/mount-error"; then
  echo "skipped: cannot mount a small tmpfs ($(cat "$work/mount-error")); this needs root"
  exit 77
fi
trap 'umount "$work/disk"' EXIT

# 1.5 s of stereo as 32-bit float is 576 KB.
rc=0
"$tag" decode "$data/stereo.opus" "$work/disk/out.wav" >"$work/out" 2>"$work/err" || rc=$?
cat "$work/out" "$work/err"
[ "$rc" = 3 ] || fail "decode: exit code $rc, expected 3"
grep -Eq "^opushost: cannot (write|complete) $work/disk/out.wav: the disk is full; the partial file was deleted$" "$work/err" ||
  fail "decode: no word that the disk is full"
[ ! -e "$work/disk/out.wav" ] || fail "decode: the partial WAV file was left ($(stat -c %s "$work/disk/out.wav") bytes)"

cp "$data/tagged.opus" "$work/disk/song.opus"
before=$(sha256sum <"$work/disk/song.opus")
rc=0
"$tag" set "$work/disk/song.opus" Artist=X 2>"$work/err" || rc=$?
cat "$work/err"
[ "$rc" = 3 ] || fail "set: exit code $rc, expected 3"
grep -q "^opushost: the disk is full: saving $work/disk/song.opus needs about [0-9]* KB, and [0-9]* KB are free; the file keeps its old tags$" \
  "$work/err" || fail "set: no word that the disk is full"
[ "$(sha256sum <"$work/disk/song.opus")" = "$before" ] || fail "set: the file changed"
[ "$(ls -A "$work/disk")" = song.opus ] || fail "set: files left beside it: $(ls -A "$work/disk")"

# The rest of the disk filled: a cover copied out finds no room and leaves no
# partial picture behind.
dd if=/dev/zero of="$work/disk/filler" bs=1k 2>/dev/null || true
rc=0
"$tag" cover-get "$data/tagged.opus" "$work/disk/cover.jpg" 2>"$work/err" || rc=$?
cat "$work/err"
[ "$rc" = 3 ] || fail "cover-get: exit code $rc, expected 3"
grep -q "^opushost: cannot write the cover to $work/disk/cover.jpg: the disk is full; the partial file was deleted$" \
  "$work/err" || fail "cover-get: no word that the disk is full"
[ ! -e "$work/disk/cover.jpg" ] || fail "cover-get: a partial picture was left ($(stat -c %s "$work/disk/cover.jpg") bytes)"
echo "disk full: the decode left no WAV file, the save left the file as it was, cover-get left no partial picture"
