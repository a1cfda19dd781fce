#!/bin/bash
# Instructions per output byte of whole-member reads as the i686 build
# compiles them (g++ -m32 -march=pentiumpro -O3, no position-independent
# code), counted under qemu-i386 by a TCG plugin: a figure that shows the
# direction of a change on a machine without 32-bit execution, not a timing.
#   count_reads.sh ARCHIVE...           one line per archive
#   QV_COUNT_FUNCTIONS=N count_reads.sh  also the N functions that ran most
#   QV_COUNT_ROOT=DIR                    counts another tree's library (a
#                                        baseline checkout, for a before/after)
#   QV_COUNT_WORK=DIR                    keeps the builds there
# Needs qemu-user, lib32stdc++-12-dev, libc6-dev-i386 and zlib1g-dev:i386.
# A peer counted the same way (its i386 package unpacked with dpkg-deb -x,
# run as qemu-i386 -L / -plugin .../libinsn_count.so -d plugin PROGRAM ...) gives the
# comparison.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=${QV_COUNT_ROOT:-$(cd "$here/../../../.." && pwd)}
work=${QV_COUNT_WORK:-$(mktemp -d /tmp/i686-count.XXXXXX)}
mkdir -p "$work"

gcc -O2 -shared -fPIC -o "$work/libinsn_count.so" "$root/archive/tests/decoders/insn_count_plugin.c"
mapfile -t sources < <(ls "$root"/archive/src/*.cpp "$root"/archive/src/*/*.cpp | grep -v '/platform.cpp$')
g++ -m32 -march=pentiumpro -O3 -fno-pie -no-pie -static -DNDEBUG -std=c++17 -w \
    -I"$root/archive/include" -I"$root/archive/src" -I"$root/archive/fuzz" -I"$root/archive/fuzz/compat" \
    "$here/member_reads.cpp" "${sources[@]}" "$root/archive/fuzz/posix_platform.cpp" \
    /usr/lib/i386-linux-gnu/libz.a -lpthread -o "$work/member_reads32"

for f in "$@"; do
    plugin=$work/libinsn_count.so
    [ -n "${QV_COUNT_FUNCTIONS:-}" ] && plugin="$plugin,dump=$work/sites.txt"
    out=$(qemu-i386 -plugin "$plugin" -d plugin "$work/member_reads32" "$f" 2>&1)
    insns=$(echo "$out" | sed -n 's/^insns \([0-9]*\) stack.*$/\1/p')
    line=$(echo "$out" | grep ' bytes, ')
    bytes=${line%% *}
    if [ "${bytes:-0}" -gt 0 ]; then
        echo "$(basename "$f"): $(echo "scale=2; $insns / $bytes" | bc) instructions/byte ($insns; $line)"
    else
        echo "$(basename "$f"): $insns instructions ($line)"
    fi
    if [ -n "${QV_COUNT_FUNCTIONS:-}" ]; then
        python3 - "$work/member_reads32" "$work/sites.txt" "$QV_COUNT_FUNCTIONS" <<'PY'
import bisect, collections, subprocess, sys
exe, sites, top = sys.argv[1], sys.argv[2], int(sys.argv[3])
syms = []
for line in subprocess.run(['nm', '-C', '--defined-only', exe], capture_output=True, text=True).stdout.splitlines():
    p = line.split(' ', 2)
    if len(p) == 3 and p[1] in 'tTwW':
        syms.append((int(p[0], 16), p[2]))
syms.sort()
starts = [a for a, _ in syms]
total = collections.Counter()
for line in open(sites):
    a, c = line.split()[:2]
    i = bisect.bisect_right(starts, int(a, 16)) - 1
    total[syms[i][1] if i >= 0 else '?'] += int(c)
s = sum(total.values())
for name, v in total.most_common(top):
    print(f"  {v / s * 100:6.2f}% {v:12d} {name[:100]}")
PY
    fi
done
