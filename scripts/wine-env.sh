# Sourced by the scripts that run Windows programs: a Wine prefix of the
# build's own and a persistent server, so each program starts quickly.
# Wine takes only an absolute prefix; a build folder may be given relative.
build=$(realpath -m -- "${BUILD_DIR:-$root/build}")
# The build's prefix serves the user who owns the build (the test runs and
# their scripts/tag.sh). Wine refuses a prefix that another user owns, so
# anyone else gets one of their own: in their cache folder, or, with no home
# to keep it in, in a temporary folder that wine_start makes and wine_end
# removes.
wine_temporary=
if [ -O "$build" ] || [ ! -e "$build" ]; then
  export WINEPREFIX="$build/wineprefix"
elif [[ ${XDG_CACHE_HOME:-} == /* ]]; then
  export WINEPREFIX="$XDG_CACHE_HOME/opus-input/wineprefix"
elif [ -n "${HOME:-}" ] && [ -d "$HOME" ] && [ -w "$HOME" ]; then
  # A relative cache folder is none, as for the other programs that use one.
  export WINEPREFIX="$HOME/.cache/opus-input/wineprefix"
else
  wine_temporary=yes
  unset WINEPREFIX
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# The tests pin the locale where a result depends on it; the rest run in this one.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY

# wine_start [UMASK]: sets the prefix up on first use and starts its server.
# The server creates every file that a Windows program creates, with its own
# umask: 077 unless given, so that a file a program writes in place of
# another is never more open than that one was (scripts/tag.sh sets the mode
# it keeps afterwards). Returns 1, having said why on standard error, when
# the prefix cannot be set up.
wine_start() {
  local mask=${1:-077} said
  if [ -n "$wine_temporary" ] && [ -z "${WINEPREFIX:-}" ]; then
    said=$(mktemp -d "${TMPDIR:-/tmp}/opus-input-wine.XXXXXX" 2>&1) ||
      { echo "wine: cannot make a temporary folder for a Wine prefix: $said" >&2; return 1; }
    export WINEPREFIX="$said/wineprefix"
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    said=$( (umask "$mask"; mkdir -p "$WINEPREFIX" &&
      { wineboot -i >/dev/null 2>&1 || wine wineboot -i 2>&1 >/dev/null; } ; wineserver -w) 2>&1) || true
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine: cannot set up the Wine prefix $WINEPREFIX${said:+: $(tail -n 3 <<<"$said")}" >&2
      return 1
    fi
  fi
  # A server that outlives its last program by a minute, then ends by itself:
  # nobody stops it, since other scripts' programs may still run in it.
  # Answers 2 when a server for this prefix already runs; that one serves as
  # well (its umask is told by wine_server_umask). A temporary prefix's
  # server ends with its last program. The server keeps the standard error
  # it was given open while it runs, so a caller reading this script's would
  # wait for it: it gets a file in the prefix, read when it fails to start.
  local log rc=0
  log=$(mktemp "$WINEPREFIX/server-start.XXXXXX" 2>&1) ||
    { echo "wine: cannot start the Wine server of $WINEPREFIX: $log" >&2; return 1; }
  if [ -n "$wine_temporary" ]; then
    (umask "$mask"; wineserver) </dev/null >/dev/null 2>"$log" || rc=$?
  else
    (umask "$mask"; wineserver -p60) </dev/null >/dev/null 2>"$log" || rc=$?
  fi
  said=$(tail -n 3 "$log")
  rm -f "$log"
  if [ "$rc" != 0 ] && [ "$rc" != 2 ]; then
    echo "wine: cannot start the Wine server of $WINEPREFIX${said:+: $said}" >&2
    return 1
  fi
  # The first program in a new server starts Wine's services; programs started
  # in parallel while that happens can hang, so one goes first, alone.
  timeout 120 wine cmd /c exit >/dev/null 2>&1 || true
}

# The umask of the server that runs for this prefix (like 0077); nothing when
# none runs. The server works in a folder named after the prefix's device and
# inode, in /tmp/.wine-UID, or (Debian's Wine) in the folder of $TMPDIR that
# the prefix's file "wineserver" names.
wine_server_umask() {
  local device inode folder pid
  read -r device inode < <(stat -c '%D %i' "$WINEPREFIX" 2>/dev/null) || return 0
  if [ -f "$WINEPREFIX/wineserver" ]; then
    folder=${TMPDIR:-/tmp}/$(cat "$WINEPREFIX/wineserver")
  else
    folder=/tmp/.wine-$(id -u)
  fi
  folder=$(realpath -e "$folder/$(printf 'server-%s-%x' "$device" "$inode")" 2>/dev/null) || return 0
  pid=$(find /proc -mindepth 2 -maxdepth 2 -name cwd -user "$(id -u)" -lname "$folder" 2>/dev/null | head -n 1)
  [ -n "$pid" ] || return 0
  pid=${pid#/proc/}
  sed -n 's/^Umask:[[:space:]]*//p' "/proc/${pid%/cwd}/status" 2>/dev/null
}

# Ends the use of a temporary prefix: its server, then the folder.
# Debian's Wine names the server's folder in TMPDIR in the prefix's file
# "wineserver"; that folder goes too.
wine_end() {
  local server_folder=
  if [ -n "$wine_temporary" ] && [ -n "${WINEPREFIX:-}" ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    [ ! -f "$WINEPREFIX/wineserver" ] || server_folder=$(cat "$WINEPREFIX/wineserver")
    [[ $server_folder != wine-* || $server_folder == */* ]] || rm -rf "${TMPDIR:-/tmp}/$server_folder"
    rm -rf "$(dirname "$WINEPREFIX")"
  fi
}
