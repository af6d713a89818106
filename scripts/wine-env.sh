# Sourced by the scripts that run Windows programs: a Wine prefix of the
# build's own and a persistent server, so each program starts quickly.
build=${BUILD_DIR:-$root/build}
export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64
# The tests pin the locale where a result depends on it; the rest run in this one.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
unset DISPLAY

wine_start() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    mkdir -p "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 || wine wineboot -i >/dev/null 2>&1
    wineserver -w
  fi
  # A server that outlives its last program by a minute, then ends by itself:
  # nobody stops it, since other scripts' programs may still run in it.
  # Answers 2 when a server for this prefix already runs; that one serves as well.
  wineserver -p60 || true
  # The first program in a new server starts Wine's services; programs started
  # in parallel while that happens can hang, so one goes first, alone.
  timeout 120 wine cmd /c exit >/dev/null 2>&1 || true
}
