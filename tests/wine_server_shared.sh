#!/bin/bash
# One Wine server serves every script that runs programs in the build's
# prefix (a test run, scripts/tag.sh, a benchmark). A script that ends must
# not stop it under the programs that another script still runs: a tag save
# cut off between its two renames leaves the file under its backup name.
# Usage: wine_server_shared.sh BUILD_DIR WORK   (run by CTest, alone)
set -euo pipefail
export BUILD_DIR=$1
work=$2
root=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "wine server: $*" >&2; exit 1; }
. "$root/scripts/wine-env.sh"

rm -rf "$work"
mkdir -p "$work"
wine_path() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
# Another script's program: it runs until told to end.
cat >"$work/wait.bat" <<EOF
@echo off
echo waiting
:again
if not exist $(wine_path "$work/go") goto again
echo finished
EOF
wine cmd /c "$(wine_path "$work/wait.bat")" >"$work/out" 2>&1 &
program=$!
for _ in $(seq 1 200); do
  grep -q waiting "$work/out" 2>/dev/null && break
  sleep 0.1
done
grep -q waiting "$work/out" || { kill "$program" 2>/dev/null; fail "the waiting program did not start"; }

# A script that starts Wine the way the others do, and ends.
( wine_start )

touch "$work/go"
rc=0
wait "$program" || rc=$?
grep -q finished "$work/out" || fail "the other script's program was stopped (exit code $rc): $(cat "$work/out")"
echo "the other script's program ran to its end"
