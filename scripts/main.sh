#!/usr/bin/env bash
# Builds the plug-in and shows what the host will find in it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" >/dev/null
build=${BUILD_DIR:-$root/build}
dll="$build/Plugins/Input/Opus/OpusInput.dll"
file "$dll" 2>/dev/null || true
echo "Exports:"
x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed '1d'
echo "Imports:"
x86_64-w64-mingw32-objdump -p "$dll" | awk '/DLL Name:/ {print "  " $3}'
