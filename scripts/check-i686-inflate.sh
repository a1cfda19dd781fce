#!/bin/bash
# Checks the inflate core as the 32-bit (i686) build compiles it, on a
# 64-bit Linux machine that cannot run 32-bit x86 Windows programs: the
# decoder and its tests are built for the host with -m32 and run under
# qemu-i386 (user-mode emulation). Not part of CI; repeat it after changing
# archive/src/decoders/inflate.cpp.
#   scripts/check-i686-inflate.sh [WORKDIR]
# INFLATE_SOURCE=FILE checks another copy of inflate.cpp (e.g. one with a
# fault planted on purpose, to see that the check catches it).
# 1. inflate_test.cpp (the Windows test program's cases) with GoogleTest
#    built -m32, the zlib oracle answered by a 32-bit zlib linked in;
# 2. inflate_differential.cpp built 64-bit and -m32: both must print the
#    same lines (result, count, CRC per case, damaged streams included).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d /tmp/i686-inflate.XXXXXX)}
mkdir -p "$work"
cd "$work"

need=()
command -v qemu-i386 > /dev/null || need+=(qemu-user)
[ -e /usr/lib/gcc/x86_64-linux-gnu/12/32/libstdc++.so ] || need+=(lib32stdc++-12-dev)
[ -e /usr/include/x86_64-linux-gnu/gnu/stubs-32.h ] || [ -e /usr/include/i386-linux-gnu/gnu/stubs-32.h ] ||
    need+=(libc6-dev-i386)
[ -e /usr/lib/i386-linux-gnu/libz.a ] || need+=(zlib1g-dev:i386)
[ -d /usr/src/googletest ] || need+=(googletest)
# (no recommends: qemu-user-binfmt would make every 32-bit x86 program on
# the machine run under emulation; this script calls qemu-i386 itself)
if [ ${#need[@]} -gt 0 ]; then
    dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
    apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" > /dev/null
fi

src=$root/archive/src
dec=$root/archive/tests/decoders
gt=/usr/src/googletest/googletest
cxx=${CXX:-g++}
flags=(-O2 -std=c++17 -Wall -Wextra -Werror -I"$dec/host" -I"$src" -I"$src/decoders" -I"$dec")
core=("${INFLATE_SOURCE:-$src/decoders/inflate.cpp}" "$dec/plain_table_pool.cpp")
z32=/usr/lib/i386-linux-gnu/libz.a

[ -e "$work/gtest32.a" ] || {
    g++ -m32 -O1 -std=c++17 -I"$gt/include" -I"$gt" -c "$gt/src/gtest-all.cc" -o gtest-all.o
    g++ -m32 -O1 -std=c++17 -I"$gt/include" -c "$gt/src/gtest_main.cc" -o gtest_main.o
    ar rcs gtest32.a gtest-all.o gtest_main.o
}
"$dec/make_inflate_fixtures.sh" "$work/fixtures" > /dev/null

echo "== inflate_test -m32 under qemu-i386"
$cxx -m32 -static "${flags[@]}" -I"$gt/include" -DINFLATE_FIXTURES="\"$work/fixtures\"" \
    "$dec/inflate_test.cpp" "${core[@]}" gtest32.a "$z32" -lpthread -o inflate_test32
qemu-i386 ./inflate_test32 --gtest_brief=1

echo "== differential: 64-bit and -m32 outputs"
corpora=("$work/text" "$work/binary")
find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat 2>/dev/null | head -c 1048576 > "$work/text" || true
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort | xargs cat 2>/dev/null |
    head -c 1048576 > "$work/binary" || true
$cxx "${flags[@]}" "$dec/inflate_differential.cpp" "${core[@]}" -lz -o diff64
$cxx -m32 -static "${flags[@]}" "$dec/inflate_differential.cpp" "${core[@]}" "$z32" -o diff32
./diff64 -m "$work/fixtures" "${corpora[@]}" > out64.txt || true
qemu-i386 ./diff32 -m "$work/fixtures" "${corpora[@]}" > out32.txt || true
tail -1 out64.txt
tail -1 out32.txt
if ! cmp -s out64.txt out32.txt; then
    echo "FAIL: the -m32 build decodes differently:"
    diff out64.txt out32.txt | head -20
    exit 1
fi
grep -q "wrong answer: 0$" out32.txt || { echo "FAIL: wrong answers"; grep " bad$" out32.txt | head; exit 1; }
echo "OK: $(wc -l < out32.txt) cases decode alike in both builds ($work)"
