#!/bin/bash
# Makes a ZIP with one 50 MiB deflated text member, reads it through the
# archive API under Wine (inflate_read_bench) and times `unzip -p` beside it.
#   run_read_bench.sh BUILD-DIR
set -eu
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d /tmp/inflate-read.XXXXXX)
trap 'rm -rf "$work"' EXIT
find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $((50 << 20)) > "$work/member.txt"
(cd "$work" && zip -q -6 member.zip member.txt)
cd "$build/archive/tests/decoders"
"$root/scripts/test-env" "$root/scripts/wine-run" ./inflate_read_bench.exe "$work/member.zip" member.txt
start=$(date +%s.%N)
unzip -p "$work/member.zip" member.txt > /dev/null
end=$(date +%s.%N)
echo "  unzip -p (native Linux):             $(echo "$end - $start" | bc) s"
