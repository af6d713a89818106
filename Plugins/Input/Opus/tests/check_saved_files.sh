#!/bin/sh
# Runs opusinfo and ogginfo on what the comment-header editor's tests saved
# (NAME.in.opus, the input, beside NAME.out.opus, the saved file) and fails
# when a saved file says more than its input: a tool that accepted the input
# must accept the output, with the same playback length and no warning the
# input did not already give (numbers in warnings aside: page numbers move
# when the header grows). An input a tool refuses is not compared by it.
# Answers 77 (skipped) when neither tool is installed.
set -u
dir=${1:?usage: check_saved_files.sh DIR}
tools=""
for tool in opusinfo ogginfo; do
    command -v "$tool" >/dev/null 2>&1 && tools="$tools $tool"
done
[ -n "$tools" ] || { echo "neither opusinfo nor ogginfo is installed: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What is compared: warnings with their numbers blanked, and the lengths.
facts() {
    "$1" "$2" >"$work/report" 2>&1
    echo "exit $?"
    grep 'WARNING' "$work/report" | sed 's/[0-9][0-9]*/N/g' | sort -u
    grep 'Playback length' "$work/report"
}

checked=0
failed=0
for out in "$dir"/*.out.opus; do
    [ -e "$out" ] || break
    in=${out%.out.opus}.in.opus
    name=$(basename "${out%.out.opus}")
    for tool in $tools; do
        facts "$tool" "$in" >"$work/in"
        facts "$tool" "$out" >"$work/out"
        read -r _ in_status <"$work/in"
        read -r _ out_status <"$work/out"
        [ "$in_status" = 0 ] || continue
        extra=$(grep -v '^exit' "$work/out" | grep -vxF -f "$work/in")
        lengths_in=$(grep 'Playback length' "$work/in")
        lengths_out=$(grep 'Playback length' "$work/out")
        if [ "$out_status" != 0 ] || [ -n "$extra" ] ||
            [ "$lengths_in" != "$lengths_out" ]; then
            echo "FAILED $tool $name (exit $in_status before, $out_status after)"
            [ -n "$extra" ] && printf '  new: %s\n' "$extra"
            [ "$lengths_in" != "$lengths_out" ] && printf '  lengths before: %s\n  after: %s\n' "$lengths_in" "$lengths_out"
            failed=$((failed + 1))
        fi
        checked=$((checked + 1))
    done
done
[ "$checked" -gt 0 ] || { echo "no saved files in $dir"; exit 1; }
echo "$checked checks of saved files with$tools, $failed failed"
[ "$failed" -eq 0 ]
