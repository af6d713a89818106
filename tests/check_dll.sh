#!/usr/bin/env bash
# The plug-in must be a 64-bit PE DLL that needs nothing but Windows system DLLs.
set -euo pipefail
dll=$1
dump=$(x86_64-w64-mingw32-objdump -p "$dll")
grep -q 'file format pei-x86-64' <<<"$dump" || { echo "not a PE32+ x86-64 image: $dll"; exit 1; }
grep -qE '^Magic[[:space:]]+020b' <<<"$dump" || { echo "not PE32+: $dll"; exit 1; }
sed -n '/^Characteristics/,/^$/p' <<<"$dump" | grep -qw DLL || { echo "not a DLL: $dll"; exit 1; }
allowed='^(kernel32|user32|advapi32|shell32|ole32|oleaut32|msvcrt|ws2_32|shlwapi|gdi32|version|bcrypt|ntdll)\.dll$'
bad=0
while read -r name; do
  if ! grep -qiE "$allowed" <<<"$name"; then echo "imports a non-system DLL: $name"; bad=1; fi
done < <(awk '/DLL Name:/ {print $3}' <<<"$dump")
[ $bad -eq 0 ] && echo "ok: $(awk '/DLL Name:/ {printf "%s ", $3}' <<<"$dump")"
exit $bad
