#!/usr/bin/env bash
# Tags your own files through the plug-in: runs the command-line host under
# Wine with Linux paths turned into Wine's (drive Z: is the root). Builds first
# when the host is missing. Examples:
#   scripts/tag.sh tags ~/Music/song.opus
#   scripts/tag.sh set ~/Music/song.opus "Artist=A; B" "Album=Live"
#   scripts/tag.sh cover-set ~/Music/song.opus ~/Pictures/front.jpg
#   scripts/tag.sh cover-get ~/Music/song.opus /tmp/front.jpg
# "scripts/tag.sh help" lists every verb and the exit codes. Messages name
# files as you typed them: the host gets your spelling beside Wine's (in
# OPUSHOST_TYPED_2 and OPUSHOST_TYPED_3, by argument position).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build
host="$build/host/opushost.exe"

# A Linux path as Wine names it; the file need not exist yet.
wine_path() {
  local full
  full=$(realpath -m -- "$1")
  printf 'Z:%s' "${full//\//\\}"
}

# Windows names cannot hold these, so Wine cannot reach a Linux name that does.
unreachable='[?*"|\\]'

# Argument i (0-based) as Wine names it, the user's spelling for the host.
as_wine_path() {
  local i=$1 typed=${args[$1]} full
  # An empty name stays empty, for the host to refuse.
  [ -n "$typed" ] || return 0
  full=$(realpath -m -- "$typed")
  if [[ $full =~ $unreachable ]]; then
    echo "tag: $typed: a name holding ? * \" | or \\ cannot be reached through Wine; rename it (or its folder)" >&2
    exit 3
  fi
  export "OPUSHOST_TYPED_$((i + 1))=$typed"
  args[$i]=$(wine_path "$typed")
}

args=("$@")
unset OPUSHOST_TYPED_2 OPUSHOST_TYPED_3
if [ ${#args[@]} -ge 2 ]; then
  as_wine_path 1
  case "${args[0]}" in
    cover-get|cover-set|decode)
      if [ ${#args[@]} -ge 3 ]; then as_wine_path 2; fi ;;
  esac
fi

# Windows takes a command line of fewer than 32767 characters, and Wine refuses
# a longer one without a word. Counted as Wine builds it, a little generously:
# the program's path, then each argument with a space before it, quotes round
# it, an escape for each quote or backslash, and two UTF-16 units for each
# character beyond U+FFFF.
command_line_length() {
  local total=0 argument escaped
  for argument in "$@"; do
    escaped=${argument//[^\"\\]/}
    total=$((total + ${#argument} + ${#escaped} + 3))
    total=$((total + $(printf '%s' "$argument" | LC_ALL=C tr -cd '\360-\364' | wc -c)))
  done
  echo "$total"
}
length=$(command_line_length "$(wine_path "$host")" "${args[@]}")
if [ "$length" -ge 32767 ]; then
  echo "tag: the command line is about $length characters long, and Windows takes fewer than 32767;" \
    "the file was not touched (a value that long cannot be passed on the command line)" >&2
  exit 2
fi

# A test run has built everything before its first test; a build started from
# inside it would run beside the tests on the same build folder.
if [ -n "${KL_TAG_NO_BUILD:-}" ]; then
  :
elif [ ! -f "$host" ]; then
  "$root/scripts/build.sh" >/dev/null
elif [ -f "$build/build.ninja" ]; then
  cmake --build "$build" >/dev/null
fi
[ -f "$host" ] || { echo "tag: $host was not built" >&2; exit 3; }

. "$root/scripts/wine-env.sh"
wine_start
set +e
wine "$host" "${args[@]}"
rc=$?
exit $rc
