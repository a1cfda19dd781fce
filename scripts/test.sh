#!/bin/bash
# Sets up, builds and runs the whole test suite under Wine.
#   scripts/test.sh [ctest arguments...]
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
cd "$build"
"$root/scripts/test-env" ctest --output-on-failure -j"$(nproc)" "$@"
