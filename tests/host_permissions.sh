#!/bin/bash
# Permissions as a user who is not root meets them (root may write anything):
# a tag verb on a file of another owner that this user may not write, in a
# folder this user may write, says "permission denied" and leaves the file as
# it was, its owner too (the save's rename would have replaced it with a file
# of this user's). Runs the host as "nobody" in a Wine prefix of its own, so
# needs root to switch user: exit code 77 (skipped) otherwise.
# Usage: host_permissions.sh BUILD_DIR WORK   (run by CTest)
set -euo pipefail
build=$1
work=$2
root=$(cd "$(dirname "$0")/.." && pwd)
data=$root/tests/data
user=nobody
fail() { echo "permissions: $*" >&2; exit 1; }

if [ "$(id -u)" != 0 ] || ! id "$user" >/dev/null 2>&1 || ! su -s /bin/sh "$user" -c true 2>/dev/null; then
  echo "skipped: needs root, to run the host as $user"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/home"
# The host's folder copied where that user may read it.
cp -r "$build/host" "$work/host"
cp "$data/tagged.opus" "$work/home/theirs.opus"
chmod 644 "$work/home/theirs.opus"
chown -R "$user" "$work/home" "$work/host"
chown root "$work/home/theirs.opus"
before=$(sha256sum <"$work/home/theirs.opus")

as_user() {
  su -s /bin/bash "$user" -c "export HOME='$work/home' WINEPREFIX='$work/home/prefix' WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64 LANG=C.UTF-8 LC_ALL=C.UTF-8; unset DISPLAY; cd '$work/home'; $1"
}
as_user "wineboot -i >/dev/null 2>&1; wineserver -w"
for verb in "set theirs.opus Artist=X" "clear theirs.opus" "cover-set theirs.opus '$data/image-16x8.png'"; do
  rc=0
  as_user "wine '$work/host/opushost.exe' $verb" >"$work/out" 2>&1 || rc=$?
  cat "$work/out"
  [ "$rc" = 3 ] || fail "$verb: exit code $rc, expected 3"
  grep -qx "opushost: theirs.opus may not be written: permission denied; nothing was written" "$work/out" ||
    fail "$verb: no word that the file may not be written"
  [ "$(sha256sum <"$work/home/theirs.opus")" = "$before" ] || fail "$verb: the file changed"
  [ "$(stat -c %U "$work/home/theirs.opus")" = root ] || fail "$verb: the file was replaced by one of $user's"
done
as_user "wineserver -k" || true
echo "permissions: a file this user may not write is left as it was, and said so"
