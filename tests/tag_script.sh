#!/bin/bash
# scripts/tag.sh as a user meets it, on a file in a folder whose names hold
# blanks and non-ASCII letters: a long value goes through whole, lines list
# without carriage returns, and a value that no Windows command line can
# carry is refused with a word, the file untouched. Messages name files as the
# user typed them, and a name that Wine cannot reach is called so; a list of
# nothing but separators is refused with why, and an empty name as no file.
# Usage: tag_script.sh BUILD_DIR WORK   (run by CTest)
. "$(dirname "$0")/tag-test.sh"
fail() { echo "tag.sh: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/Björk – 日本"
file="$work/Björk – 日本/01 ä.opus"
cp "$root/tests/data/tagged.opus" "$file"

[ "$("$tag" get "$file" Artist)" = "The Oscillators" ] || fail "get did not answer the artist"

long=$(head -c 30000 /dev/zero | tr '\0' 'l')
"$tag" set "$file" "Lyrics=$long" || fail "a value of 30000 characters was not set"
[ "$("$tag" get "$file" Lyrics)" = "$long" ] || fail "the value of 30000 characters did not read back whole"

# A comment written on Windows ends its lines in CR LF: the listing shows lines.
"$tag" set "$file" $'Comment=one\r\ntwo' || fail "a comment of two lines was not set"
"$tag" tags "$file" >"$work/tags"
! grep -q $'\r' "$work/tags" || fail "the listing holds a carriage return: $(grep -a $'\r' "$work/tags" | od -c | head -3)"
grep -qx "Comment: one" "$work/tags" || fail "the listing does not show the comment's first line"

before=$(sha256sum <"$file")
rc=0
"$tag" set "$file" "Lyrics=${long}${long}" 2>"$work/err" || rc=$?
cat "$work/err"
[ "$rc" = 2 ] || fail "a value of 60000 characters: exit code $rc, expected 2"
grep -q "takes fewer than 32767" "$work/err" || fail "a value of 60000 characters: no word on why"
[ "$(sha256sum <"$file")" = "$before" ] || fail "the refused set changed the file"

# As typed: a relative path, not Wine's "Z:\...".
rc=0
(cd "$work/Björk – 日本" && "$tag" get "01 ä.opus" Composer) 2>"$work/err" || rc=$?
[ "$rc" = 1 ] || fail "get of a field without value: exit code $rc, expected 1"
[ "$(cat "$work/err")" = 'opushost: 01 ä.opus has no value for "Composer"' ] || fail "get of a field without value said: $(cat "$work/err")"
rc=0
(cd "$work" && "$tag" get missing.opus Artist) 2>"$work/err" || rc=$?
[ "$rc" = 3 ] || fail "get of a missing file: exit code $rc, expected 3"
[ "$(cat "$work/err")" = "opushost: missing.opus: no such file" ] || fail "get of a missing file said: $(cat "$work/err")"
# A list of nothing but separators is refused with why, the file untouched.
before=$(sha256sum <"$file")
rc=0
"$tag" set "$file" "Artist= ; " 2>"$work/err" || rc=$?
[ "$rc" = 2 ] || fail "set of a list of separators: exit code $rc, expected 2"
grep -qF "\"Artist= ; \" was refused: the list holds no item, only ';' and blanks; an empty value (\"Artist=\") removes the field" \
  "$work/err" || fail "set of a list of separators said: $(cat "$work/err")"
[ "$(sha256sum <"$file")" = "$before" ] || fail "the refused list changed the file"
# An empty name is no file: a wrong argument, said so.
rc=0
"$tag" tags "" 2>"$work/err" || rc=$?
[ "$rc" = 2 ] && grep -q "^opushost: tags takes FILE: a file name given is empty$" "$work/err" ||
  fail "tags of an empty name: exit code $rc, said: $(cat "$work/err")"
(cd "$work" && "$tag" cover-get "Björk – 日本/01 ä.opus" front.jpg) >"$work/out" || fail "cover-get failed"
grep -q "copied to front.jpg$" "$work/out" || fail "cover-get said: $(cat "$work/out")"

# Names that Windows cannot hold, in a file's name or its folder's.
mkdir -p "$work/why?"
cp "$root/tests/data/tagged.opus" "$work/why?/song.opus"
for bad in 'what?.opus' 'a*b.opus' 'say "hi".opus' 'a|b.opus' 'back\slash.opus' 'why?/song.opus'; do
  cp "$root/tests/data/tagged.opus" "$work/$bad" 2>/dev/null || true
  rc=0
  "$tag" get "$work/$bad" Artist 2>"$work/err" || rc=$?
  [ "$rc" = 3 ] || fail "get of '$bad': exit code $rc, expected 3"
  grep -qF "tag: $work/$bad: a name holding ? * \" | or \\ cannot be reached through Wine" "$work/err" ||
    fail "get of '$bad' said: $(cat "$work/err")"
done
rc=0
"$tag" cover-get "$file" "$work/what?.jpg" 2>"$work/err" || rc=$?
[ "$rc" = 3 ] && grep -q "what?.jpg: a name holding" "$work/err" || fail "cover-get to an unreachable name: exit code $rc"
echo "tag.sh: long values set, a value too long for a command line refused, paths named as typed"
