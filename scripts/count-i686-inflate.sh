#!/bin/bash
# The speed proxy of the 32-bit inflate code on a machine without 32-bit
# execution: instructions (and among them stack operands, memory operands
# addressed through esp) executed per output byte by raw inflate built -m32
# as scripts/bench.sh builds it (-march=pentiumpro -O3, no position-
# independent code), beside the 32-bit zlib counted the same way, under
# qemu-i386 with a counting plugin (archive/tests/decoders/insn_count_plugin.c).
# Counts of emulated code, not timings; not part of CI.
#   scripts/count-i686-inflate.sh [WORKDIR]
# A rep-prefixed string instruction counts once per repetition (this build
# copies runs of the window with rep movsb).
# Corpora: 4 MB of text and of binary code from this machine, deflated by
# zlib at level 6. Each row: our decoder on the default processor model
# (with BMI2: the loop's BMI2 build) and on one without BMI2 (its plain
# build), and zlib. Needs what scripts/check-i686-inflate.sh installs.
# INFLATE_SOURCE=FILE counts another copy of inflate.cpp. PROFILE=CORPUS
# also writes our decoder's per-instruction counts (BMI2 build) of that
# corpus to WORKDIR/profile.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/i686-count.XXXXXX)}
mkdir -p "$work"
cd "$work"
src=$root/archive/src
dec=$root/archive/tests/decoders
core=("${INFLATE_SOURCE:-$src/decoders/inflate.cpp}" "$dec/plain_table_pool.cpp")
plain_cpu=max,-bmi2   # the default model less BMI2 (same string functions in libc)

gcc -O2 -shared -fPIC -Wall -Wextra -o insn_count.so "$dec/insn_count_plugin.c"
for c in text binary; do
    [ -s $c ] && continue
    case $c in
    text) find /usr/include -type f -name '*.h' ;;
    binary) find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' ;;
    esac | LC_ALL=C sort | xargs cat 2>/dev/null | head -c 4000000 > $c || true
done
g++ -O2 -std=c++17 -I"$src" -I"$src/decoders" -I"$dec" "$dec/inflate_count.cpp" "${core[@]}" -lz -o count64
g++ -m32 -march=pentiumpro -O3 -fno-pie -no-pie -std=c++17 -I"$src" -I"$src/decoders" -I"$dec" \
    "$dec/inflate_count.cpp" "${core[@]}" /usr/lib/i386-linux-gnu/libz.a -o count32
# "instructions stack-operands" of one run
count() {
    local cpu=$1
    shift
    qemu-i386 ${cpu:+-cpu $cpu} -plugin "$work/insn_count.so" -d plugin ./count32 "$@" 2>&1 |
        awk '/^insns /{print $2, $4; found=1} END{exit !found}'
}
echo "instructions (stack operands) per output byte, -m32 under qemu-i386; ratio = zlib / ours"
for c in text binary; do
    [ -s $c.z ] || ./count64 pack $c $c.z
    size=$(stat -c %s $c)
    read -r bi bs < <(count "" none $c.z $c)
    read -r oi os < <(count "" ours $c.z $c)
    read -r pi ps < <(count $plain_cpu ours $c.z $c)
    read -r pb pbs < <(count $plain_cpu none $c.z $c)
    read -r zi zs < <(count "" zlib $c.z $c)
    python3 - "$c" "$size" "$bi" "$bs" "$oi" "$os" "$pb" "$pbs" "$pi" "$ps" "$zi" "$zs" <<'PY'
import sys
c, n = sys.argv[1], int(sys.argv[2])
bi, bs, oi, os, pb, pbs, pi, ps, zi, zs = map(int, sys.argv[3:])
o, p, z = (oi - bi) / n, (pi - pb) / n, (zi - bi) / n
print("%-6s ours BMI2 %6.2f (%.2f)  ours plain %6.2f (%.2f)  zlib %6.2f (%.2f)  ratio %.2f / %.2f"
      % (c, o, (os - bs) / n, p, (ps - pbs) / n, z, (zs - bs) / n, z / o, z / p))
PY
done
if [ -n "${PROFILE:-}" ]; then
    qemu-i386 -plugin "$work/insn_count.so,dump=$work/profile.raw" -d plugin ./count32 ours "$PROFILE.z" "$PROFILE" > /dev/null 2>&1
    awk '{c[$1] += $2; $2 = ""; t[$1] = $0} END {for (a in c) print a, c[a], t[a]}' profile.raw | sort > profile.txt
    echo "per-instruction counts: $work/profile.txt (nm -C count32 names the functions)"
fi
