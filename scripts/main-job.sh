#!/bin/bash
# Sets up and builds every deliverable (32-bit Windows programs and libraries),
# then installs a sample signed package with the launcher under Wine.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw32.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
echo "Built deliverables:"
find "$build" -maxdepth 4 \( -name 'tovrin_32.exe' -o -name 'qv_brel_channel_handler_32.exe' -o -name 'qvzep-*_32.exe' -o -name 'libqvoptparse.a' -o -name 'libqvarchive.a' \) -printf '  %P\n' | sort
# The launcher end to end: the sample signed package (package generator,
# fake setup program, crypto DLL double) installed with /S and /R.
cmake --build "$build" -j"$(nproc)" --target test_packages
"$root/scripts/test-env" "$root/scripts/tovrin-demo.sh" "$build"
