#!/bin/bash
# scripts/tag.sh as a user meets it, on a file in a folder whose names hold
# blanks and non-ASCII letters: a long value goes through whole, lines list
# without carriage returns, and a value that no Windows command line can
# carry is refused with a word, the file untouched.
# Usage: tag_script.sh BUILD_DIR WORK   (run by CTest)
set -euo pipefail
export BUILD_DIR=$1
work=$2
root=$(cd "$(dirname "$0")/.." && pwd)
tag=$root/scripts/tag.sh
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
echo "tag.sh: long values set, a value too long for a command line refused"
