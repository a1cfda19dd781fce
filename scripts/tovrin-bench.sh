#!/bin/bash
# Benchmark of the install launcher: a 200 MB package installed with /S under
# Wine beside cp + unzip + sha1sum. Prints figures only.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j4 --target tovrin_32 qvclm launcher_bench_package
"$root/scripts/test-env" python3 "$root/tovrin/bench/install_bench.py" "$build"
