#!/bin/bash
# Builds a text corpus and a binary corpus of 48 MB each from files on this
# machine and runs inflate_bench under Wine on them.
#   run_inflate_bench.sh BUILD-DIR
set -eu
build=$(cd "$1" && pwd)
root=$(cd "$(dirname "$0")/../../.." && pwd)
work=$(mktemp -d /tmp/inflate-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
size=$((48 * 1000 * 1000))
find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $size > "$work/text.corpus"
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c $size > "$work/binary.corpus"
cd "$build/archive/tests/decoders"
"$root/scripts/test-env" "$root/scripts/wine-run" ./inflate_bench.exe "$work/text.corpus" "$work/binary.corpus"
