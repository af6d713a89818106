#!/bin/bash
# scripts/tag.sh used by another user than the build's owner ("nobody", who
# may read the checkout but write nothing in it): they read and tag their
# own files in a Wine prefix of their own (in their cache folder, or in a
# temporary folder, removed afterwards, when they have no home), and no build
# is tried. A host that is not built, or a prefix that cannot be set up, is
# said so with exit code 3. A server of theirs that would make the saved file
# more open for a moment is waited for, and a file of another owner that they
# save loses its set-ID bits with its owner or group. Works on copies of the scripts and
# the built host in a folder of its own that nobody may enter, since the
# checkout may lie where they cannot; needs root to switch user: exit code 77
# (skipped) otherwise.
# Each first use of a prefix takes some seconds, so the two halves run as
# tests of their own: "home" (a cache folder) and "no-home".
# Usage: tag_other_user.sh BUILD_DIR home|no-home   (run by CTest)
set -euo pipefail
build=$1
part=$2
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/tests/other-user.sh"
fail() { echo "tag as another user: $*" >&2; exit 1; }

other_user_work nobody
# A checkout as built by root: the scripts, the host, the build's files.
mkdir -p "$work/checkout/build" "$work/unbuilt/build" "$work/home"
cp -r "$root/scripts" "$work/checkout/scripts"
cp -r "$root/scripts" "$work/unbuilt/scripts"
cp -r "$build/host" "$work/checkout/build/host"
cp "$build/build.ninja" "$build/CMakeCache.txt" "$work/checkout/build/"
cp "$build/CMakeCache.txt" "$work/unbuilt/build/"
chmod -R go+rX,go-w "$work/checkout" "$work/unbuilt"
cp "$root/tests/data/tagged.opus" "$work/home/mine.opus"
chmod 600 "$work/home/mine.opus"
chown -R nobody "$work/home"

# Runs the command $1 as nobody, in their home, with no variable of this
# run's that names a build or a prefix; sets rc, and its output in $work/out
# and $work/err.
tag_as_nobody() {
  rc=0
  as_other_user "cd '$work/home' && env -u BUILD_DIR -u WINEPREFIX -u XDG_CACHE_HOME $1" \
    >"$work/out" 2>"$work/err" || rc=$?
}
tag=$work/checkout/scripts/tag.sh

case $part in
  home)
    # With a home: the prefix in their cache folder.
    tag_as_nobody "HOME='$work/home' '$tag' tags mine.opus"
    [ "$rc" = 0 ] || fail "tags as nobody: exit code $rc: $(cat "$work/err")"
    # That run started the prefix's server, which outlives it: holding the
    # run's output open, it would keep a caller reading it waiting a minute.
    holders=$(find /proc/[0-9]*/fd \( -lname "$work/out" -o -lname "$work/err" \) 2>/dev/null || true)
    [ -z "$holders" ] || fail "what tags left running holds its output open: $holders"
    grep -qx "Artist: The Oscillators" "$work/out" || fail "tags as nobody listed: $(cat "$work/out")"
    tag_as_nobody "HOME='$work/home' '$tag' set mine.opus Artist=Mine"
    [ "$rc" = 0 ] || fail "set as nobody: exit code $rc: $(cat "$work/err")"
    [ -f "$work/home/.cache/opus-input/wineprefix/system.reg" ] || fail "no prefix in nobody's cache folder"
    [ "$(stat -c %U "$work/home/.cache/opus-input/wineprefix")" = nobody ] || fail "the prefix is not nobody's"
    [ ! -e "$work/checkout/build/wineprefix" ] || fail "nobody's tag.sh made a prefix in the build folder"

    # A server of theirs that runs with a looser umask is waited for: the save
    # would otherwise be readable by others for a moment.
    as_other_user "export WINEPREFIX='$work/home/.cache/opus-input/wineprefix'; wineserver -k; wineserver -w; umask 022 && wineserver -p1"
    tag_as_nobody "HOME='$work/home' '$tag' set mine.opus Album=Private"
    [ "$rc" = 0 ] || fail "set beside a looser server: exit code $rc: $(cat "$work/err")"
    grep -q "^tag: waiting for the Wine server of .* it runs with umask 0022" "$work/err" ||
      fail "set beside a looser server said: $(cat "$work/err")"
    [ "$(stat -c '%a %U' "$work/home/mine.opus")" = "600 nobody" ] ||
      fail "the saved file is $(stat -c '%a %U' "$work/home/mine.opus"), not 600 nobody"

    # A file of another owner that they may write becomes theirs; its
    # set-user-ID bit would run it as them now, and a set-group-ID bit kept
    # where its group could not be would do so with their group: both go.
    # Rows: owner:group before, mode before, mode after.
    for row in "root:nogroup 4775 775" "root:root 6757 707"; do
      read -r owner mode after <<<"$row"
      cp "$root/tests/data/tagged.opus" "$work/home/theirs.opus"
      chown "$owner" "$work/home/theirs.opus"
      chmod "$mode" "$work/home/theirs.opus"
      tag_as_nobody "HOME='$work/home' '$tag' set theirs.opus Album=Taken"
      [ "$rc" = 0 ] || fail "set of a file of $owner, mode $mode: exit code $rc: $(cat "$work/err")"
      grep -q "^tag: theirs.opus is yours now" "$work/err" || fail "set of a file of $owner, mode $mode, said: $(cat "$work/err")"
      [ "$(stat -c '%a %U' "$work/home/theirs.opus")" = "$after nobody" ] ||
        fail "a file of $owner, mode $mode, saved by nobody is $(stat -c '%a %U' "$work/home/theirs.opus"), not $after nobody"
    done
    # A relative cache folder is none (Wine takes only an absolute prefix): the home's serves.
    tag_as_nobody "HOME='$work/home' XDG_CACHE_HOME=relative '$tag' get mine.opus Album"
    [ "$rc" = 0 ] && [ ! -e "$work/home/relative" ] ||
      fail "a relative XDG_CACHE_HOME: exit code $rc, left: $(ls "$work/home"), said: $(cat "$work/err")"
    echo "tag as another user: their own files read and tagged in a prefix in their cache folder, no build tried" ;;
  no-home)
    # Without a home: a temporary prefix, gone afterwards, made for a save
    # of a private file as well (whose mode the save's umask follows).
    tag_as_nobody "HOME=/nonexistent '$tag' set mine.opus Album=Nowhere"
    [ "$rc" = 0 ] || fail "set without a home: exit code $rc, said: $(cat "$work/out" "$work/err")"
    grep -aq "ALBUM=Nowhere" "$work/home/mine.opus" || fail "set without a home did not store the album"
    [ "$(stat -c '%a %U' "$work/home/mine.opus")" = "600 nobody" ] ||
      fail "the file saved without a home is $(stat -c '%a %U' "$work/home/mine.opus"), not 600 nobody"
    # Nothing of the run is left in TMPDIR: neither the prefix nor the folder its server worked in.
    [ -z "$(ls -A "$work/tmp")" ] || fail "the temporary prefix left in TMPDIR: $(ls -A "$work/tmp")"

    # What cannot be done is said, with exit code 3.
    tag_as_nobody "HOME='$work/home' XDG_CACHE_HOME=/proc/no-cache '$tag' tags mine.opus"
    [ "$rc" = 3 ] && grep -q "^wine: cannot set up the Wine prefix /proc/no-cache/opus-input/wineprefix: .*" "$work/err" ||
      fail "a cache folder that cannot be made: exit code $rc, said: $(cat "$work/err")"
    tag_as_nobody "HOME='$work/home' '$work/unbuilt/scripts/tag.sh' tags mine.opus"
    [ "$rc" = 3 ] && grep -qx "tag: the host is not built ($work/unbuilt/build/host/opushost.exe); run scripts/build.sh as the user who owns $work/unbuilt/build" "$work/err" ||
      fail "an unbuilt checkout: exit code $rc, said: $(cat "$work/err")"
    echo "tag as another user: a temporary prefix without a home, for a save too; an unbuilt host and a prefix that cannot be made said so" ;;
  *) fail "no part \"$part\"" ;;
esac
