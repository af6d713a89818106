#!/bin/bash
# Permissions as a user who is not root meets them (root may write anything):
# a tag verb on a file of another owner that this user may not write, in a
# folder this user may write, says "permission denied" and leaves the file as
# it was, its owner too (the save's rename would have replaced it with a file
# of this user's). Runs the host as "nobody" in a Wine prefix of its own, in a
# work folder outside the checkout that nobody may enter, so needs root to
# switch user: exit code 77 (skipped) otherwise.
# Usage: host_permissions.sh BUILD_DIR   (run by CTest)
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/other-user.sh"
fail() { echo "permissions: $*" >&2; exit 1; }

other_user_work nobody
user=$other_user
mkdir -p "$work/home"
# The host's folder and the picture copied where that user may read them.
cp -r "$build/host" "$work/host"
cp "$root/tests/data/tagged.opus" "$work/home/theirs.opus"
cp "$root/tests/data/image-16x8.png" "$work/image.png"
chmod 644 "$work/home/theirs.opus" "$work/image.png"
chown -R "$user" "$work/home" "$work/host"
chown root "$work/home/theirs.opus"
before=$(sha256sum <"$work/home/theirs.opus")

as_user() {
  as_other_user "export HOME='$work/home' WINEPREFIX='$work/home/prefix' WINEDEBUG=-all \
    WINEDLLOVERRIDES='mscoree,mshtml=' WINEARCH=win64 LANG=C.UTF-8 LC_ALL=C.UTF-8; cd '$work/home'; $1"
}
as_user "wineboot -i >/dev/null 2>&1; wineserver -w"
for verb in "set theirs.opus Artist=X" "clear theirs.opus" "cover-set theirs.opus '$work/image.png'"; do
  rc=0
  as_user "wine '$work/host/opushost.exe' $verb" >"$work/out" 2>&1 || rc=$?
  cat "$work/out"
  [ "$rc" = 3 ] || fail "$verb: exit code $rc, expected 3"
  grep -qx "opushost: theirs.opus may not be written: permission denied; nothing was written" "$work/out" ||
    fail "$verb: no word that the file may not be written"
  [ "$(sha256sum <"$work/home/theirs.opus")" = "$before" ] || fail "$verb: the file changed"
  [ "$(stat -c %U "$work/home/theirs.opus")" = root ] || fail "$verb: the file was replaced by one of $user's"
done
echo "permissions: a file this user may not write is left as it was, and said so"
