#!/usr/bin/env bash
# Tags your own files through the plug-in: runs the command-line host under
# Wine with Linux paths turned into Wine's (drive Z: is the root). Builds first
# what is missing or out of date, when you own the build. Examples:
#   scripts/tag.sh tags ~/Music/song.opus
#   scripts/tag.sh set ~/Music/song.opus "Artist=A; B" "Album=Live"
#   scripts/tag.sh cover-set ~/Music/song.opus ~/Pictures/front.jpg
#   scripts/tag.sh cover-get ~/Music/song.opus /tmp/front.jpg
# "scripts/tag.sh help" lists every verb and the exit codes. Messages name
# files as you typed them: the host gets your spelling beside Wine's (in
# OPUSHOST_TYPED_2 and OPUSHOST_TYPED_3, by argument position). A saved file
# keeps its mode, owner and group. Another user than the build's owner gets a
# Wine prefix of their own and builds nothing.
set -euo pipefail
# Through a link to it too (in a folder of commands), the checkout is the script's own.
root=$(cd "$(dirname "$(realpath -- "$0")")/.." && pwd)
build=${BUILD_DIR:-$root/build}
export BUILD_DIR=$build
host="$build/host/opushost.exe"

# Sets full to the absolute, resolved Linux path $1; the file need not exist.
# Whole: a command substitution alone drops the line breaks that end a name,
# which would then be another file's.
resolve() {
  full=$(realpath -m -- "$1"; echo .)
  full=${full%$'\n.'}
}

# A Linux path as Wine names it; the file need not exist yet.
wine_path() {
  local full
  resolve "$1"
  printf 'Z:%s' "${full//\//\\}"
}

# Windows names cannot hold these, nor a control character (a line break, a
# tab), so Wine cannot reach a Linux name that does.
unreachable=$'[?*"|\\\\<>\001-\037]'
# Wine opens a file of these names as a device, whatever its extension.
device='^(con|prn|aux|nul|com[1-9]|lpt[1-9]|conin\$|conout\$)$'

# Whether Wine reaches the absolute, resolved Linux path $1 by that name.
wine_reaches() {
  local full=$1 base LC_ALL=C  # the control characters are these bytes
  [[ ! $full =~ $unreachable ]] || return 1
  # Wine drops the dot that ends a folder's name, and every dot and blank that
  # ends the file's, then opens what is left: another file, or none.
  [[ $full != *./* && $full != *[.\ ] ]] || return 1
  base=${full##*/}
  base=${base%%.*}
  while [[ $base == *[\ :] ]]; do base=${base%?}; done
  [[ ! ${base,,} =~ $device ]]
}

# Whether a name in the new path $1 does not exist but Wine, ignoring case
# as Windows does, would take another beside it for it: then sets twin_part to
# the name and twin to the other.
case_twin() {
  local LC_ALL=C.UTF-8  # to fold every letter, as Wine does, not only ASCII
  local rest=${1#/} dir= part entry
  while [ -n "$rest" ]; do
    part=${rest%%/*}
    rest=${rest#"$part"}
    rest=${rest#/}
    if [ ! -e "$dir/$part" ] && [ ! -L "$dir/$part" ]; then
      for entry in "$dir"/* "$dir"/.*; do
        entry=${entry##*/}
        if [ "${entry,,}" = "${part,,}" ]; then
          twin_part=$part twin=$entry
          return 0
        fi
      done
      return 1
    fi
    dir=$dir/$part
  done
  return 1
}

# Argument i (0-based) as Wine names it, the user's spelling for the host.
# KIND is "in" for a file the verb reads, which must exist as typed (Wine would
# take another for a name that does not: ONLY.OPUS or Only.opus. for
# Only.opus), "out" for one it writes, which must not be taken for another;
# empty for any other argument.
as_wine_path() {
  local i=$1 kind=${2:-} typed=${args[$1]} full
  # An empty name stays empty, for the host to refuse.
  [ -n "$typed" ] || return 0
  if [ "$kind" = in ] && [ ! -e "$typed" ]; then
    # The host's words for a file it does not find.
    echo "opushost: $typed: no such file" >&2
    exit 3
  fi
  resolve "$typed"
  if ! wine_reaches "$full"; then
    echo "tag: $typed: cannot be reached through Wine (a name holding ? * \" | \\ < > or a control character, ending in a dot or a blank," \
      "or a device name such as CON, NUL or COM1, with any extension); rename it (or its folder)" >&2
    exit 3
  fi
  if [ "$kind" = out ] && case_twin "$full"; then
    echo "tag: $typed: not written: Wine takes \"$twin_part\" for \"$twin\", which is there already" \
      "(Windows names ignore case); type the name as it is spelt there, or choose another" >&2
    exit 3
  fi
  export "OPUSHOST_TYPED_$((i + 1))=$typed"
  args[$i]=$(wine_path "$typed")
}

args=("$@")
unset OPUSHOST_TYPED_2 OPUSHOST_TYPED_3
if [ ${#args[@]} -ge 2 ]; then
  case "${args[0]}" in
    identify|info|tags|get|set|clear) as_wine_path 1 in ;;
    cover-set) as_wine_path 1 in; [ ${#args[@]} -lt 3 ] || as_wine_path 2 in ;;
    cover-get|decode) as_wine_path 1 in; [ ${#args[@]} -lt 3 ] || as_wine_path 2 out ;;
    *) as_wine_path 1 ;;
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

# The build is its owner's: another user may read it, but a build of theirs
# fails on files they may not write, or leaves files that the owner may not
# replace. A test run has built everything before its first test; a build
# started from inside it would run beside the tests on the same build folder.
may_build() {
  [ -z "${KL_TAG_NO_BUILD:-}" ] && { [ -O "$build" ] || { [ ! -e "$build" ] && [ -w "$(dirname "$build")" ]; }; }
}
if ! may_build; then
  :
elif [ ! -f "$host" ]; then
  "$root/scripts/build.sh" >/dev/null
elif [ -f "$build/build.ninja" ]; then
  cmake --build "$build" >/dev/null
fi
if [ ! -f "$host" ]; then
  if [ -e "$build" ] && [ ! -O "$build" ]; then
    echo "tag: the host is not built ($host); run scripts/build.sh as the user who owns $build" >&2
  else
    echo "tag: $host was not built" >&2
  fi
  exit 3
fi

# A save writes a new file and renames it over the old one: the new file is
# the Wine server's, with its umask's mode and this user as owner. So the
# host and its server (wine_start) run under umask 077, which leaves group
# and others nothing, and what each written file was (mode, owner, group,
# inode) is set back on a file that was replaced. The owner's bits stay: the server makes folders with
# the same umask, and a file its owner may not both read and write is one
# the host does not save. An output that did not exist gets the mode that
# this user's umask gives new files.
user_umask=$(umask)
written=() before=()
case "${1:-}" in
  set|clear|cover-set) [ $# -lt 2 ] || written=("$2") ;;
  cover-get|decode) [ $# -lt 3 ] || written=("$3") ;;
esac
for path in "${written[@]}"; do
  if [ -f "$path" ]; then
    before+=("$(stat -L -c '%a %u %g %d:%i' -- "$path")")
  else
    before+=(new)
  fi
done

# Whether the server that runs for the prefix would give group or others a
# written file's bits that it does not give them now.
server_too_open() {
  local mask i
  mask=$(wine_server_umask)
  [ -n "$mask" ] || return 1
  for i in "${!written[@]}"; do
    [ "${before[$i]}" = new ] ||
      [ $(((8#666 & ~8#$mask) & ~8#${before[$i]%% *} & 8#066)) = 0 ] || return 0
  done
  return 1
}

# Sets back what file $1 was ("MODE UID GID DEVICE:INODE" or "new") when a
# verb replaced it; says so on standard error and answers 1 when it cannot.
restore_state() {
  local path=$1 mode uid gid inode
  [ -f "$path" ] || return 0
  if [ "$2" = new ]; then
    chmod -- "$(printf '%o' $((8#666 & ~8#$user_umask)))" "$path"
    return
  fi
  read -r mode uid gid inode <<<"$2"
  [ "$(stat -L -c %d:%i -- "$path")" != "$inode" ] || return 0
  # Only root gives a file away; a group of this user's may be given back.
  # Owner first: a change of owner clears the set-user-ID bits. A set-ID bit
  # on a file that is no longer its owner's or group's would run it as this
  # user or group, so it goes with them.
  if ! chown -- "$uid:$gid" "$path" 2>/dev/null; then
    if ! chgrp -- "$gid" "$path" 2>/dev/null; then
      mode=$(printf '%o' $((8#$mode & ~8#2070)))
      echo "tag: $path could not be given back its group (group $gid); its group bits are cleared" >&2
    fi
    if [ "$(stat -L -c %u -- "$path")" != "$uid" ]; then
      mode=$(printf '%o' $((8#$mode & ~8#4000)))
      echo "tag: $path is yours now: only root can give a saved file back to its owner (user $uid)" >&2
    fi
  fi
  chmod -- "$mode" "$path"
}

. "$root/scripts/wine-env.sh"
trap wine_end EXIT
wine_start || exit 3
if server_too_open; then
  echo "tag: waiting for the Wine server of $WINEPREFIX to end: it runs with umask $(wine_server_umask)," \
    "which would leave the saved file more open than it is for a moment" >&2
  wineserver -w
  wine_start || exit 3
  if server_too_open; then
    echo "tag: another Wine server with a looser umask started in $WINEPREFIX; nothing was done" >&2
    exit 3
  fi
fi
set +e
(umask 077; wine "$host" "${args[@]}")
rc=$?
for i in "${!written[@]}"; do
  restore_state "${written[$i]}" "${before[$i]}" || rc=3
done
exit $rc
