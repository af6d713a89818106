# Sourced by the tests that run something as another user. The checkout may
# lie where only its owner may enter (a clone in root's home, mode 700 on
# Debian), so such a test works in a folder of its own outside it, reachable
# by that user, with copies of all it needs; the folder is removed when the
# test ends, with the Wine servers of any prefix inside it.

# other_user_work USER: sets $work to such a folder (mode 755, root's), and
# $other_user to USER. Exits 77 (skipped) when this is not root, the user
# cannot be switched to, or no folder that the user may enter can be made.
other_user_work() {
  other_user=$1
  if [ "$(id -u)" != 0 ] || ! id "$other_user" >/dev/null 2>&1 || ! su -s /bin/sh "$other_user" -c true 2>/dev/null; then
    echo "skipped: needs root, to run as $other_user"
    exit 77
  fi
  local place
  for place in "${TMPDIR:-/tmp}" /tmp /var/tmp /dev/shm; do
    work=$(mktemp -d "$place/opus-input-test.XXXXXX" 2>/dev/null) || continue
    chmod 755 "$work"
    if su -s /bin/sh "$other_user" -c "cd '$work'" 2>/dev/null; then
      trap other_user_cleanup EXIT
      mkdir "$work/tmp"
      chown "$other_user" "$work/tmp"
      return 0
    fi
    rm -rf "$work"
  done
  echo "skipped: no folder that $other_user may enter could be made (tried ${TMPDIR:-/tmp}, /tmp, /var/tmp, /dev/shm)"
  exit 77
}

# Runs the shell command $1 as the user (with bash, without a display). Its
# temporary files go to the work folder: Debian's Wine keeps the servers'
# folders there, where the cleanup finds them.
as_other_user() {
  su -s /bin/bash "$other_user" -c "unset DISPLAY; export TMPDIR='$work/tmp'; $1"
}

other_user_cleanup() {
  local prefix
  # A prefix's server keeps files open in it; ended first, then removed.
  find "$work" -name system.reg -printf '%h\n' 2>/dev/null | while read -r prefix; do
    as_other_user "export WINEPREFIX='$prefix'; wineserver -k; wineserver -w" >/dev/null 2>&1 || true
  done
  rm -rf "$work"
}
