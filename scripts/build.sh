#!/bin/bash
# Configures and builds one architecture's tree.
#   scripts/build.sh x86|x64 BUILD-DIR [cmake --build arguments...]
# x86 is the deliverables' architecture (32-bit programs); x64 builds the same
# programs and tests as 64-bit code, for machines that run no 32-bit code.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
arch=$1 dir=$2
shift 2
case "$arch" in
    x86) toolchain=$root/cmake/mingw32.cmake ;;
    x64) toolchain=$root/cmake/mingw64.cmake ;;
    *) echo "build.sh: unknown architecture '$arch' (x86 or x64)" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$dir" -j"${QV_JOBS:-$(nproc)}" "$@"
