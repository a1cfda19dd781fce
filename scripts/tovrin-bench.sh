#!/bin/bash
# Benchmark of the install launcher: a 200 MB package, and one of four 25 MB
# deflated members, installed with /S under
# Wine beside cp + unzip + sha1sum. Prints figures only.
#   QV_BENCH_ARCH=x64      the x64 build (build-x64/), where no 32-bit code runs
#   QV_BENCH_BASELINE=EXE  another build of the launcher (the code before a
#                          change) beside this one, round by round
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
arch=${QV_BENCH_ARCH:-x86}
case "$arch" in
    x86) toolchain=mingw32 default=build ;;
    x64) toolchain=mingw64 default=build-x64 ;;
    *) echo "tovrin-bench.sh: unknown architecture '$arch' (x86 or x64)" >&2; exit 2 ;;
esac
build=${QV_BUILD_DIR:-$root/$default}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${QV_JOBS:-4}" --target tovrin_32 qvclm launcher_bench_package
"$root/scripts/test-env" --arch "$arch" python3 "$root/tovrin/bench/install_bench.py" "$build" \
    ${QV_BENCH_BASELINE:+--baseline "$QV_BENCH_BASELINE"}
