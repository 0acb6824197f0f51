#!/usr/bin/env bash
# Runs tools/demo as a user does and checks how it ends.
#
#   expect_demo.sh [--line N:VALUE]... STATUS PATTERN [DEMO-ARGUMENT]...
#
# Passes when the demo ends with STATUS and a line of its output matches the extended regular
# expression PATTERN. --line replaces line N of the sample's parameter file in a copy of samples/
# that the demo then takes (FWRITER_DEMO_SAMPLES).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

changes=()
while [ "${1:-}" = --line ]; do
    changes+=("$2")
    shift 2
done
expected_status=$1
pattern=$2
shift 2

if [ ${#changes[@]} -gt 0 ]; then
    samples=$(mktemp -d)
    trap 'rm -rf "$samples"' EXIT
    cp -r "$root/samples/." "$samples/"
    for change in "${changes[@]}"; do
        sed -i "s/^${change%%:*}:[^\r]*/$change/" "$samples/SAMPLE.DAT"
    done
    export FWRITER_DEMO_SAMPLES=$samples
fi

output=$("$root/tools/demo" "$@" 2>&1)
status=$?
printf '%s\n' "$output" | tail -n 40
if [ "$status" -ne "$expected_status" ]; then
    echo "expect_demo: the demo ended with status $status, not $expected_status" >&2
    exit 1
fi
if ! grep -Eq -- "$pattern" <<<"$output"; then
    echo "expect_demo: no line of the demo's output matches: $pattern" >&2
    exit 1
fi
