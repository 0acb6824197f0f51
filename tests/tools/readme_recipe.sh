#!/usr/bin/env bash
# The README's recipe for trying a parameter file against the simulator ("Running against a real
# unit"), as a user types it: the sample in a scratch folder, fwtarget on a pseudo-terminal at the
# pace of 38400 bit/s, and fwriter13 on the device it printed, scripted through items 5, 3, 4 and
# 8. The write range is cut to 32 Kbyte (about 9 s of line time) and line 51 to 3000 ticks (about
# 3 s), so that a writer that ran ahead of the line would fail with "Cannot receive
# Write-Completion." instead of waiting.
#
#   readme_recipe.sh BIN-FOLDER
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$1

try=$(mktemp -d)
target_pid=""
cleanup() {
    [ -n "$target_pid" ] && kill "$target_pid" 2>/dev/null
    wait 2>/dev/null || true
    rm -rf "$try"
}
trap cleanup EXIT
cp -r "$root/samples/." "$try/" && cd "$try"
sed -i -e 's/^51:[^\r]*/51:3000/' -e 's/^63:[^\r]*/63:0 8000/' SAMPLE.DAT

"$bin/fwtarget" --pty --pace --rate 38400 --quiet --flash flash.bin --log target.log >com1.txt &
target_pid=$!
for _ in $(seq 200); do
    [ -s com1.txt ] && break
    sleep 0.05
done
# 5 Enter Enter ESC, 3 Enter, 4 Enter Enter ESC, 8 Enter; a space holds each ESC back.
printf '5\n\n \e3\n4\n\n \e8\n' |
    FWRITER_COM1=$(head -n 1 com1.txt) timeout 60 "$bin/fwriter13" SAMPLE.DAT >screen.txt 2>&1 ||
    { echo "readme_recipe: fwriter13 ended with status $?" >&2; cat screen.txt >&2; exit 1; }
kill "$target_pid"
wait "$target_pid" || true
target_pid=""

fail() {
    echo "readme_recipe: $1" >&2
    tr -d '\033' <screen.txt | tail -n 20 >&2
    exit 1
}
grep -q 'Flash Memory was written successfully' screen.txt ||
    fail "no \"Flash Memory was written successfully\" on the screen"
cmp -n $((0x8000)) FLASH/IMAGE.BIN flash.bin || fail "the flash differs from the write-data file in 0..8000H"
sum=$(od -An -v -tu1 -N $((0x8000)) FLASH/IMAGE.BIN | awk '{ for (i = 1; i <= NF; i++) s += $i } END { printf "%08X", s }')
grep -aq "^00000000-00008000:$sum" SAMPLE.SUM || fail "SAMPLE.SUM holds no record 00000000-00008000:$sum"
grep -q '^rx 84 ' target.log || fail "the target's log shows no end-of-data frame"
echo "readme_recipe: 32 Kbyte written at 38400 bit/s, flash and SAMPLE.SUM as expected"
