#!/bin/bash
# A save through scripts/tag.sh puts a new file in the old one's place; the
# file keeps its mode, owner and group, and no file that the save makes in
# its folder is more open than the old one, not even for a moment (each is
# looked at as it appears). A cover copied onto a picture keeps the
# picture's mode, and a new output gets the mode of the user's umask. Root
# saving another user's file leaves it theirs (only root can give a file
# away, so without root that case is skipped, and said so).
# Usage: tag_keeps_mode.sh BUILD_DIR WORK   (run by CTest)
. "$(dirname "$0")/tag-test.sh"
fail() { echo "tag keeps mode: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"

# Prints "mode name" for each file created in or renamed into folder $1,
# as soon as it appears, until killed; "ready" once it watches.
watch_folder() {
  python3 -u - "$1" <<'EOF'
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
IN_CREATE, IN_MOVED_TO = 0x100, 0x80
fd = libc.inotify_init1(0)
folder = sys.argv[1].encode()
if fd < 0 or libc.inotify_add_watch(fd, folder, IN_CREATE | IN_MOVED_TO) < 0:
    sys.exit("cannot watch " + sys.argv[1])
print("ready")
while True:
    events = os.read(fd, 65536)
    at = 0
    while at < len(events):
        _, _, _, length = struct.unpack_from("iIII", events, at)
        name = events[at + 16:at + 16 + length].rstrip(b"\0")
        at += 16 + length
        try:
            mode = os.lstat(os.path.join(folder, name)).st_mode & 0o7777
            print("%o %s" % (mode, name.decode(errors="replace")))
        except FileNotFoundError:
            pass
EOF
}

# mode|owner:group ("" for this user's)|verb and its arguments after FILE
cases=(
  "600||set|Artist=Private"
  "640|root:nogroup|clear"
  "664||cover-set|$data/image-16x8.png"
  "755||set|Title=Runnable"
  "600|nobody:nogroup|set|Artist=Theirs"
)
is_root=$([ "$(id -u)" = 0 ] && echo yes || true)
for case in "${cases[@]}"; do
  IFS='|' read -r mode owner verb arguments <<<"$case"
  if [ -n "$owner" ] && [ -z "$is_root" ]; then
    echo "skipped: $mode $owner: only root can give a file to another user"
    continue
  fi
  folder="$work/$mode-${owner//:/-}-$verb"
  mkdir -p "$folder"
  file="$folder/song.opus"
  cp "$data/tagged.opus" "$file"
  [ -z "$owner" ] || chown "$owner" "$file"
  chmod "$mode" "$file"
  was=$(stat -c '%a %U:%G' "$file")
  inode=$(stat -c %i "$file")

  watch_folder "$folder" >"$work/seen" 2>&1 &
  watcher=$!
  for _ in $(seq 1 100); do grep -q ready "$work/seen" && break; sleep 0.05; done
  grep -q ready "$work/seen" || fail "the folder watcher did not start: $(cat "$work/seen")"
  rc=0
  "$tag" "$verb" "$file" ${arguments:+"$arguments"} || rc=$?
  sleep 0.2
  kill "$watcher"
  wait "$watcher" 2>/dev/null || true
  [ "$rc" = 0 ] || fail "$case: exit code $rc"
  [ "$(stat -c %i "$file")" != "$inode" ] || fail "$case: the save did not replace the file"
  [ "$(stat -c '%a %U:%G' "$file")" = "$was" ] || fail "$case: was $was, is $(stat -c '%a %U:%G' "$file") after the save"
  grep -q "^[0-7]* song.opus$" "$work/seen" || fail "$case: the renamed file was not seen: $(cat "$work/seen")"
  while read -r seen name; do
    [ "$seen" != ready ] || continue
    [ $((8#$seen & ~8#$mode)) = 0 ] || fail "$case: $name appeared with mode $seen, more open than $mode"
  done <"$work/seen"
  echo "$case: kept $was; seen while saving: $(grep -v ready "$work/seen" | tr '\n' ' ')"
done

# The outputs of cover-get and decode: one that exists is written in place,
# keeping its mode; a new one has the mode that the user's umask gives.
mkdir -p "$work/outputs"
touch "$work/outputs/kept.jpg"
chmod 640 "$work/outputs/kept.jpg"
"$tag" cover-get "$data/tagged.opus" "$work/outputs/kept.jpg" >/dev/null || fail "cover-get onto a picture failed"
[ "$(stat -c %a "$work/outputs/kept.jpg")" = 640 ] || fail "cover-get made the picture $(stat -c %a "$work/outputs/kept.jpg"), not 640"
(umask 027 && "$tag" decode "$data/stereo.opus" "$work/outputs/new.wav" >/dev/null) || fail "decode failed"
[ "$(stat -c %a "$work/outputs/new.wav")" = 640 ] || fail "a new WAV under umask 027 is $(stat -c %a "$work/outputs/new.wav"), not 640"
echo "tag keeps mode: saved files keep mode, owner and group, outputs theirs or the umask's"
