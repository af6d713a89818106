#!/bin/bash
# scripts/tag.sh as a user meets it, on a file in a folder whose names hold
# blanks and non-ASCII letters: a long value goes through whole, lines list
# without carriage returns, and a value that no Windows command line can
# carry is refused with a word, the file untouched. Messages name files as the
# user typed them; a name that Wine cannot reach is called so, and one that it
# would take for another file is refused; a list of nothing but separators is
# refused with why, and an empty name as no file. It runs through a link to
# it and with a relative build folder; a Wine server that cannot start is said so.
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
# The script run through a link to it (in a folder of commands, say) finds its checkout.
ln -sf "$tag" "$work/tag-link"
answer=$("$work/tag-link" get "$file" Artist 2>&1) || fail "get through a link to the script failed: $answer"
[ "$answer" = "The Oscillators" ] || fail "get through a link to the script answered: $answer"
# A build folder given relative to where the script runs.
answer=$(cd "$BUILD_DIR/.." && BUILD_DIR=$(basename "$BUILD_DIR") "$tag" get "$file" Artist 2>&1) ||
  fail "get with a relative BUILD_DIR failed: $answer"
[ "$answer" = "The Oscillators" ] || fail "get with a relative BUILD_DIR answered: $answer"
# A Wine server that cannot start (TMPDIR, where it works, cannot be written)
# is said so, not answered as a field without a value (exit code 1).
rc=0
TMPDIR=/proc/no-tmp "$tag" get "$file" Composer 2>"$work/err" || rc=$?
[ "$rc" = 3 ] && grep -q "^wine: cannot start the Wine server of .*: wineserver: mkdir /proc/no-tmp/" "$work/err" ||
  fail "get with no server that can start: exit code $rc, said: $(cat "$work/err")"
(cd "$work" && "$tag" cover-get "Björk – 日本/01 ä.opus" front.jpg) >"$work/out" || fail "cover-get failed"
grep -q "copied to front.jpg$" "$work/out" || fail "cover-get said: $(cat "$work/out")"

# Names that Windows cannot hold, in a file's name or its folder's.
unreachable="cannot be reached through Wine (a name holding ? * \" | \\ < > or a control character, ending in a dot or a blank, or a device name"\
" such as CON, NUL or COM1, with any extension); rename it (or its folder)"
mkdir -p "$work/why?"
cp "$root/tests/data/tagged.opus" "$work/why?/song.opus"
for bad in 'what?.opus' 'a*b.opus' 'say "hi".opus' 'a|b.opus' 'back\slash.opus' 'why?/song.opus'; do
  cp "$root/tests/data/tagged.opus" "$work/$bad" 2>/dev/null || true
  rc=0
  "$tag" get "$work/$bad" Artist 2>"$work/err" || rc=$?
  [ "$rc" = 3 ] || fail "get of '$bad': exit code $rc, expected 3"
  grep -qxF "tag: $work/$bad: $unreachable" "$work/err" ||
    fail "get of '$bad' said: $(cat "$work/err")"
done
rc=0
"$tag" cover-get "$file" "$work/what?.jpg" 2>"$work/err" || rc=$?
[ "$rc" = 3 ] && grep -qF "what?.jpg: cannot be reached" "$work/err" || fail "cover-get to an unreachable name: exit code $rc"

# Wine takes some names for others: without a trailing dot or blank, ignoring
# case, or as a device. A file a verb reads must exist as typed; one that
# exists but that Wine cannot reach is called so; an output that Wine would
# take for another file is refused. Each leaves every file as it was.
names=$work/names
mkdir -p "$names/dir." "$names/NUL" "$names/dir " "$names/sub"
for song in Only.opus Case.opus case.opus COM0.opus COM¹.opus NUL/song.opus "dir /song.opus" x.opus. "x.opus " \
  nul.opus CON Com1.txt lpt9 'CONIN$' 'conout$.opus' aux.tar.opus "nul .opus" dir./song.opus $'Only.opus\n' \
  'a<b.opus' 'a>b.opus' $'tab\tbed.opus'; do
  cp "$root/tests/data/tagged.opus" "$names/$song"
done
for picture in front.jpg ä.jpg nul.jpg; do cp "$root/tests/data/image-16x8.jpg" "$names/$picture"; done
echo "not to be written over" >"$names/out.wav"
echo "not to be written over" >"$names/"$'out.wav\n'
"$tag" set "$names/case.opus" Album=lower >/dev/null
snapshot() { (cd "$names" && find . -type f -exec sha256sum {} + | sort -k2); }
before=$(snapshot)
# Rows: what it says (missing, unreachable, or twin:NAME:OTHER), of which name, then the verb and its arguments;
# \n and \t stand for a line break and a tab.
while IFS='|' read -ra row; do
  for k in "${!row[@]}"; do printf -v "row[$k]" '%b' "${row[$k]}"; done
  said=${row[0]} name=${row[1]}
  case $said in
    missing) words="opushost: $name: no such file" ;;
    unreachable) words="tag: $name: $unreachable" ;;
    twin:*)
      IFS=: read -r _ part other <<<"$said"
      words="tag: $name: not written: Wine takes \"$part\" for \"$other\", which is there already (Windows names ignore case);"\
" type the name as it is spelt there, or choose another" ;;
  esac
  rc=0
  (cd "$names" && "$tag" "${row[@]:2}") >/dev/null 2>"$work/err" || rc=$?
  [ "$rc" = 3 ] && [ "$(cat "$work/err")" = "$words" ] || fail "${row[*]:2}: exit code $rc, said: $(cat "$work/err")"
  [ "$(snapshot)" = "$before" ] || fail "${row[*]:2} changed a file: $(diff <(echo "$before") <(snapshot))"
done <<'ROWS'
missing|Only.opus.|set|Only.opus.|Album=X
missing|ONLY.OPUS|set|ONLY.OPUS|Album=X
missing|Only.opus |set|Only.opus |Album=X
missing|ONLY.OPUS|identify|ONLY.OPUS
missing|ONLY.OPUS|info|ONLY.OPUS
missing|ONLY.OPUS|tags|ONLY.OPUS
missing|only.opus|get|only.opus|Artist
missing|ONLY.OPUS|clear|ONLY.OPUS
missing|ONLY.OPUS|decode|ONLY.OPUS|new.wav
missing|ONLY.OPUS|cover-get|ONLY.OPUS|new.jpg
missing|ONLY.OPUS|cover-set|ONLY.OPUS|front.jpg
missing|FRONT.JPG|cover-set|Only.opus|FRONT.JPG
unreachable|x.opus.|get|x.opus.|Artist
unreachable|x.opus |set|x.opus |Album=X
unreachable|nul.opus|clear|nul.opus
unreachable|CON|info|CON
unreachable|Com1.txt|identify|Com1.txt
unreachable|lpt9|tags|lpt9
unreachable|CONIN$|get|CONIN$|Artist
unreachable|conout$.opus|tags|conout$.opus
unreachable|aux.tar.opus|get|aux.tar.opus|Artist
unreachable|nul .opus|tags|nul .opus
unreachable|dir./song.opus|set|dir./song.opus|Album=X
unreachable|Only.opus\n|set|Only.opus\n|Album=X
unreachable|a<b.opus|get|a<b.opus|Artist
unreachable|a>b.opus|clear|a>b.opus
unreachable|tab\tbed.opus|tags|tab\tbed.opus
unreachable|out.wav\n|decode|Only.opus|out.wav\n
unreachable|new\n.wav|decode|Only.opus|new\n.wav
unreachable|nul.jpg|cover-set|Only.opus|nul.jpg
unreachable|out.wav.|decode|Only.opus|out.wav.
unreachable|new.wav |decode|Only.opus|new.wav |
unreachable|NUL.jpg|cover-get|Only.opus|NUL.jpg
twin:Out.wav:out.wav|Out.wav|decode|Only.opus|Out.wav
twin:FRONT.JPG:front.jpg|FRONT.JPG|cover-get|Only.opus|FRONT.JPG
twin:Ä.jpg:ä.jpg|Ä.jpg|cover-get|Only.opus|Ä.jpg
twin:SUB:sub|SUB/new.wav|decode|Only.opus|SUB/new.wav
ROWS
# Names Wine does reach stay usable: COM0 and COM¹ are no devices, a folder
# may be named NUL or end in a blank, and of twins Wine opens the one typed.
for song in COM0.opus COM¹.opus NUL/song.opus "dir /song.opus" Case.opus; do
  [ "$(cd "$names" && "$tag" get "$song" Artist)" = "The Oscillators" ] || fail "get of '$song' did not answer the artist"
done
(cd "$names" && "$tag" set Case.opus Album=upper) || fail "set of Case.opus beside case.opus failed"
[ "$("$tag" get "$names/case.opus" Album)" = lower ] || fail "set of Case.opus changed case.opus"
echo "tag.sh: long values set, a value too long for a command line refused, paths named as typed"
